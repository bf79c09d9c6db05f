// SPDX-License-Identifier: MIT
#include "bench_runs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench_fast_server.h"
#include "bench_floor.h"
#include "proto/cipher_key.h"
#include "proto/msg_format.h"

namespace dovi_bench {

namespace {

// Read afresh by each call of say(), so a change applies to the output that follows it.
bool g_progress_to_stderr = false;

enum class client { library, floor };

// Rounds of one client against the gateway.
class round_runner {
 public:
  // body_bytes is the length both clients must see in a reply, so it has to match the body the
  // gateway was started with. server_threads is the divisor of the busy share; 0 leaves that share
  // at zero.
  round_runner(const options &opt, std::string host, std::string conf_dir, size_t body_bytes,
               int server_threads)
      : opt_(opt),
        host_(std::move(host)),
        conf_dir_(std::move(conf_dir)),
        expect_body_(static_cast<uint32_t>(body_bytes)),
        server_threads_(server_threads) {}

  // Zero figures when the client is left out (--only) or the library could
  // not be loaded (failed() then tells why).
  figures run(client who, int threads, double seconds) {
    // A failed load sticks: later rounds return zero figures at once, which lets compare() run its
    // loops to the end and ask failed() once.
    if (!why_.empty()) return figures{};
    if (opt_.only == "floor" && who == client::library) return figures{};
    if (opt_.only == "library" && who == client::floor) return figures{};
    figures f;
    if (who == client::library) {
      // The library reads its gateway name when it is loaded, so it is
      // loaded afresh for each of its rounds.
      if (!lib_.load(opt_.library, library_env{host_, conf_dir_, ""}, &why_)) return figures{};
      // All measuring threads call through the one lib_. request() is const and keeps its buffers
      // on the caller's stack, so the threads share just the function pointers here.
      f = measure(threads, seconds, [this](int) { return lib_.request(expect_body_); });
    } else {
      f = measure(threads, seconds, [this](int) { return floor_once(); });
    }
    // Comes after measure() because the share is worked out from the request count, CPU time and
    // wall time it returns.
    set_server_busy(&f);
    return f;
  }

  // Both sides in turns on the same threads (measure_paired), fb first
  // when b_first.
  void run_pair(int threads, double seconds, bool b_first, figures *fa, figures *fb) {
    *fa = figures{};
    *fb = figures{};
    // Both outputs are already zeroed here, so the caller may store them even when nothing ran.
    if (!why_.empty()) return;
    if (!lib_.load(opt_.library, library_env{host_, conf_dir_, ""}, &why_)) return;
    measure_paired(
        threads, seconds, opt_.slice, b_first, [this](int) { return lib_.request(expect_body_); },
        [this](int) { return floor_once(); }, fa, fb);
    set_server_busy(fa);
    set_server_busy(fb);
  }

  bool floor_once() const {
    // These bytes repeat by hand what library::request() passes: QUERY_VALUE in the last of four
    // bytes, then the parts of CLIENT_IP. A change to either constant's meaning needs the same
    // change here and in run_syscall_child(), or the two sides no longer ask the same thing.
    const floor_query q{OPERATION, {0, 0, 0, QUERY_VALUE, 10, 1, 2, 3}};
    // The floor's result counts the message head too, while the library reports the body length
    // alone, hence the added MSG_HEAD_LEN.
    return floor_request(host_.c_str(), q, CIPHER_KEY_DEFAULT) ==
           static_cast<int>(MSG_HEAD_LEN + expect_body_);
  }

  const std::string &failed() const { return why_; }

 private:
  // The gateway threads' busy share over the side's window.
  void set_server_busy(figures *f) const {
    // CPU time per request times requests gives the CPU seconds used, set against the seconds all
    // gateway threads had. With 50 us, 40000 requests, 0.5 s and 8 threads that is 2 s of 4 s, a
    // share of 0.5. The test keeps an empty round from dividing by zero.
    if (f->wall_s > 0 && server_threads_ > 0) {
      f->server_busy =
          f->server_cpu_us * static_cast<double>(f->requests) / 1e6 / (f->wall_s * server_threads_);
    }
  }

  const options &opt_;
  std::string host_;
  std::string conf_dir_;
  uint32_t expect_body_;
  int server_threads_;
  library lib_;
  std::string why_;
};

// The lowest and highest of the rounds' own ratios, library over floor.
void round_spread(const std::vector<figures> &a, const std::vector<figures> &b, cell *c) {
  // The cell's limits start at 0, which std::min would never leave, so the first usable round sets
  // all four outright.
  bool first = true;
  for (size_t r = 0; r < a.size() && r < b.size(); ++r) {
    // A round without floor figures, as under --only library, has no ratio. If no round is usable,
    // the limits stay 0. Otherwise ratios of 1.00 and 1.03, for example, lie 0.03 apart, more than
    // ROUND_SPREAD_MAX, and rounds_agree() turns the row down.
    if (b[r].p50_us <= 0 || b[r].rps <= 0) continue;
    const double p50 = a[r].p50_us / b[r].p50_us;
    const double rps = a[r].rps / b[r].rps;
    c->round_p50_lo = first ? p50 : std::min(c->round_p50_lo, p50);
    c->round_p50_hi = first ? p50 : std::max(c->round_p50_hi, p50);
    c->round_rps_lo = first ? rps : std::min(c->round_rps_lo, rps);
    c->round_rps_hi = first ? rps : std::max(c->round_rps_hi, rps);
    first = false;
  }
}

// One body size, every thread count. False with *why when the library
// cannot be loaded.
bool compare(const options &opt, const std::string &host, const std::string &conf_dir,
             size_t body_bytes, int server_threads, std::vector<cell> *cells, std::string *why) {
  round_runner runner(opt, host, conf_dir, body_bytes, server_threads);
  auto run_a = [&](int threads, double seconds) {
    return runner.run(client::library, threads, seconds);
  };
  auto run_b = [&](int threads, double seconds) {
    return runner.run(client::floor, threads, seconds);
  };

  for (int threads : opt.threads) {
    say("  %3d thread%s, body %3zu bytes:", threads, threads == 1 ? " " : "s", body_bytes);
    // A short untimed round on each side first: thread stacks, the
    // simulator's pools and the kernel's socket caches warm up.
    const bool paired = opt.only.empty() && opt.slice > 0;
    figures warm_a, warm_b;
    // Taking turns needs both sides and a slice above 0. Under --only the other branch is used,
    // where run() returns at once for the side left out. The warm-up lasts a quarter of a round,
    // 0.075 s at the default 0.3 s, and its figures are dropped.
    if (paired) {
      runner.run_pair(threads, opt.seconds / 4, false, &warm_a, &warm_b);
    } else {
      run_a(threads, opt.seconds / 4);
      run_b(threads, opt.seconds / 4);
    }

    // a[r] and b[r] must come from the same round, since round_spread() pairs them by index; that
    // is why both are pushed even when one is all zeros.
    std::vector<figures> a, b;
    double busiest = 0;
    for (int r = 0; r < opt.rounds; ++r) {
      // A B, B A, A B, ...: a drift of the machine's speed falls on both
      // sides; within a round the sides take turns of opt.slice seconds.
      figures fa, fb;
      if (paired) {
        runner.run_pair(threads, opt.seconds, r % 2 == 1, &fa, &fb);
      } else if (r % 2 == 0) {
        fa = run_a(threads, opt.seconds);
        fb = run_b(threads, opt.seconds);
      } else {
        fb = run_b(threads, opt.seconds);
        fa = run_a(threads, opt.seconds);
      }
      a.push_back(fa);
      b.push_back(fb);
      // The maximum, not the median, is kept: one round with a saturated gateway is enough to mark
      // the whole row.
      busiest = std::max({busiest, fa.server_busy, fb.server_busy});
      say(" .");
    }
    // Tested before the cell is built, as the zero figures of a failed load would otherwise pass
    // for a result. Cells of earlier thread counts stay in *cells.
    if (!runner.failed().empty()) {
      *why = runner.failed();
      return false;
    }
    cell c;
    c.threads = threads;
    c.body_bytes = body_bytes;
    c.lib = median_of(a);
    c.flo = median_of(b);
    c.lib_errors = c.lib.errors;
    c.flo_errors = c.flo.errors;
    // A ratio of 0 means that the floor has no figure to divide by, or that the library side was
    // left out.
    c.ratio_p50 = c.flo.p50_us > 0 ? c.lib.p50_us / c.flo.p50_us : 0;
    c.ratio_rps = c.flo.rps > 0 ? c.lib.rps / c.flo.rps : 0;
    c.server_threads = server_threads;
    c.server_busy = busiest;
    round_spread(a, b, &c);
    say(" p50 %.2f (rounds %.2f-%.2f), rps %.2f (rounds %.2f-%.2f), server busy %.2f%s\n",
        c.ratio_p50, c.round_p50_lo, c.round_p50_hi, c.ratio_rps, c.round_rps_lo, c.round_rps_hi,
        busiest, busiest >= SERVER_SATURATED ? " (saturated)" : "");
    cells->push_back(c);
  }
  return true;
}

// The calls column of the "total" line of an `strace -c` summary, or -1.
long total_calls(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  long calls = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // A line such as "100.00 0.000100 2 50 total" has five words and yields 50. An error count,
    // when present, stands after the calls and leaves index 3 unchanged. The size test keeps w[3]
    // in range.
    if (w.size() >= 5 && w.back() == "total") calls = std::atol(w[3].c_str());
  }
  return calls;
}

// Runs this program as a syscall child under strace; the total of its calls,
// or -1.
long traced_calls(const options &opt, const std::string &side, int requests,
                  const std::string &conf_dir) {
  const std::string out = conf_dir + "/strace-" + side + "-" + std::to_string(requests) + ".txt";
  // Names the parent by its pid, because /proc/self/exe would be strace itself by the time it is
  // resolved. The parent waits below, so the link stays valid.
  const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
  const std::string n = std::to_string(requests);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Keeps the child's and strace's messages out of the report or the JSON document; the summary
    // itself goes to the file given with -o.
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execlp("strace", "strace", "-f", "-c", "-o", out.c_str(), self.c_str(), "--syscall-child",
           side.c_str(), "--syscall-requests", n.c_str(), "--address", opt.address.c_str(),
           "--library", opt.library.c_str(), "--conf-dir", conf_dir.c_str(),
           static_cast<char *>(nullptr));
    // Reached only when strace could not be started. _exit skips the exit handlers and stdio
    // buffers copied from the parent, and the non-zero status becomes -1 below.
    _exit(127);
  }
  int status = 0;
  // strace passes on the exit status of the program it traces, so a request that fails in
  // run_syscall_child() also ends here as -1 instead of giving a misleading count.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  const long calls = total_calls(out);
  std::remove(out.c_str());
  return calls;
}

}  // namespace

void set_progress_to_stderr(bool on) { g_progress_to_stderr = on; }

void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_progress_to_stderr ? stderr : stdout, fmt, ap);
  va_end(ap);
  // Flushed each time so that the dots of compare(), which end no line, show while the rounds are
  // still running.
  std::fflush(g_progress_to_stderr ? stderr : stdout);
}

// 0 selects the simulator's own body, so an empty body cannot be asked for.
std::vector<uint8_t> body_of(size_t n) {
  if (n == 0) return gateway_sim::default_body();
  std::vector<uint8_t> body(n);
  // The cast wraps at 256: index 36 gives 253 and index 37 gives 4. As 7 is odd, the pattern
  // repeats only after 256 bytes.
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
  return body;
}

// The caller owns the simulator and must hold the pointer for as long as requests are sent. Null
// means that it did not start.
std::unique_ptr<gateway_sim::server> start_sim(const std::string &address,
                                               const std::vector<uint8_t> &body, int threads,
                                               std::string *why) {
  gateway_sim::config cfg;
  cfg.address = address;
  cfg.port = GATEWAY_PORT_NUMBER;
  cfg.body = body;
  cfg.threads = threads;
  cfg.quiet = true;
  cfg.record_limit = 0;
  auto sim = std::make_unique<gateway_sim::server>(cfg);
  if (!sim->start(why)) return nullptr;
  return sim;
}

figures median_of(const std::vector<figures> &rounds) {
  // Each field is picked on its own, so the result need not match any single round: p50 of 10, 12,
  // 11 with rps of 900, 1000, 800 gives 11 and 900.
  auto pick = [&rounds](double figures::*field) {
    std::vector<double> v;
    for (const figures &f : rounds) v.push_back(f.*field);
    return dovi_bench::median(v);
  };
  figures m;
  m.rps = pick(&figures::rps);
  m.p50_us = pick(&figures::p50_us);
  m.p90_us = pick(&figures::p90_us);
  m.p99_us = pick(&figures::p99_us);
  m.max_us = pick(&figures::max_us);
  m.cpu_us = pick(&figures::cpu_us);
  m.ctx_per_request = pick(&figures::ctx_per_request);
  m.server_cpu_us = pick(&figures::server_cpu_us);
  m.server_ctx_per_request = pick(&figures::server_ctx_per_request);
  // Picked like the others rather than worked out again from m, where requests is a sum over the
  // rounds but wall_s is the time of one.
  m.server_busy = pick(&figures::server_busy);
  m.wall_s = pick(&figures::wall_s);
  for (const figures &f : rounds) {
    m.requests += f.requests;
    m.errors += f.errors;
  }
  return m;
}

config_result run_config(const options &opt, const std::string &host, const std::string &address,
                         const std::vector<size_t> &bodies, const std::string &conf_dir) {
  config_result res;
  res.host = host;
  res.address = address;
  for (size_t body : bodies) {
    const std::vector<uint8_t> b = body_of(body);
    std::string why;
    // Both gateways are declared but one is started. They live for one turn of the loop, so each
    // body size gets its own on the same address and port.
    std::unique_ptr<gateway_sim::server> sim;
    fast_server fast;
    int server_threads = opt.sim_threads;
    if (opt.server == "fast") {
      if (!fast.start(address, GATEWAY_PORT_NUMBER, b, static_cast<uint32_t>(OPERATION),
                      opt.server_threads, &why)) {
        res.why_not = why;
        return res;
      }
      // The option may be 0 for one loop per core; the busy share needs the real number.
      server_threads = fast.threads();
    } else {
      sim = start_sim(address, b, opt.sim_threads, &why);
      if (!sim) {
        res.why_not = why;
        return res;
      }
    }
    // The gateway answers before anything is measured.
    library lib;
    if (!lib.load(opt.library, library_env{host, conf_dir, ""}, &why)) {
      res.why_not = why;
      return res;
    }
    const std::string first = lib.request_text();
    if (!first.empty()) {
      res.why_not = "the library's first request to " + host + " failed: " + first;
      return res;
    }
    // Taken from b, not from body, which is 0 when the default body is meant.
    const auto expect = static_cast<uint32_t>(b.size());
    const std::string what = host + ", " + std::to_string(b.size()) + "-byte body";
    res.stacks.push_back(
        stack_path{"success, " + what, request_stack([&lib, expect] { lib.request(expect); })});
    res.stacks.push_back(stack_path{"success, 7-argument form, " + what,
                                    request_stack([&lib, expect] { lib.request_short(expect); })});
    // Must precede compare(): while this handle is open, dlopen would hand the runner the copy
    // already loaded, and the library would not start afresh for its rounds.
    lib.unload();

    say("%s -> %s (port 5692), reply body %zu bytes\n", host.c_str(), address.c_str(), b.size());
    if (!compare(opt, host, conf_dir, b.size(), server_threads, &res.cells, &why)) {
      res.why_not = why;
      return res;
    }
  }
  res.ran = true;
  return res;
}

syscall_counts count_syscalls(const options &opt, const std::string &conf_dir) {
  syscall_counts res;
  constexpr int REQUESTS = 200;
  std::string why;
  // The bundled simulator serves here whatever opt.server says. It has to send the default body,
  // whose length the child expects, and sim stays in scope until both sides are counted.
  const auto sim = start_sim(opt.address, body_of(0), opt.sim_threads, &why);
  if (!sim) {
    res.why_not = why;
    return res;
  }
  double *into[2] = {&res.library, &res.floor};
  const char *sides[2] = {"library", "floor"};
  for (int i = 0; i < 2; ++i) {
    // The run without requests measures start-up and loading alone, which the subtraction removes:
    // 1000 calls without and 5000 with 200 requests give 20 per request.
    const long none = traced_calls(opt, sides[i], 0, conf_dir);
    const long many = traced_calls(opt, sides[i], REQUESTS, conf_dir);
    if (none < 0 || many < 0) {
      res.why_not = "strace -f -c did not run (is strace installed?)";
      return res;
    }
    *into[i] = static_cast<double>(many - none) / REQUESTS;
  }
  res.ran = true;
  return res;
}

int run_syscall_child(const options &opt, const std::string &side, int requests,
                      const std::string &conf_dir) {
  const auto expect = static_cast<uint32_t>(gateway_sim::default_body().size());
  if (side == "library") {
    library lib;
    std::string why;
    // Loaded even for 0 requests, so that the cost of loading is in both runs and cancels out.
    if (!lib.load(opt.library, library_env{opt.address, conf_dir, ""}, &why)) return 1;
    for (int i = 0; i < requests; ++i) {
      if (!lib.request(expect)) return 1;
    }
    return 0;
  }
  const floor_query q{OPERATION, {0, 0, 0, QUERY_VALUE, 10, 1, 2, 3}};
  for (int i = 0; i < requests; ++i) {
    if (floor_request(opt.address.c_str(), q, CIPHER_KEY_DEFAULT) !=
        static_cast<int>(MSG_HEAD_LEN + expect)) {
      return 1;
    }
  }
  return 0;
}

}  // namespace dovi_bench
