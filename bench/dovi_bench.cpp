// SPDX-License-Identifier: MIT
// dovi-bench: the library against the floor of this machine, side by side in
// one run. Gateway simulators answer on loopback addresses of their own (port
// 5692); in alternating rounds the library's extended request function,
// called through the real shared library loaded with dlopen, and a raw POSIX
// client that does only the unavoidable work (the same fresh name look-up,
// connect, send a ready-made frame, receive the reply, close) run the same
// closed loop. On one thread a third client, the raw one with the library's
// socket waits added, shows how much of the difference those waits make. It
// also measures the cost of failing over past a refused and past a silent
// server, the stack a request touches, and the message layer's
// micro-benchmarks.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_floor.h"
#include "bench_measure.h"
#include "gateway_sim.h"
#include "proto/cipher_key.h"
#include "proto/msg_format.h"

namespace {

using dovi_bench::figures;

constexpr uint16_t GATEWAY_PORT_NUMBER = 5692;
constexpr uint32_t REPLY_CAPACITY = 512;
constexpr size_t LONG_BODY = 474;  // the longest body a 512-byte reply frame carries
constexpr int32_t OPERATION = 7;
constexpr uint32_t QUERY_VALUE = 42;
const char CLIENT_IP[] = "10.1.2.3";

using req_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                           uint32_t);
using req_ext_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                               uint32_t, int32_t *, uint32_t *);

struct options {
  std::vector<int> threads{1, 8, 64, 128};
  int rounds = 8;
  double seconds = 0.3;
  int sim_threads = 8;
  std::string address = "127.0.0.81";  // and the two after it
  std::string refused_address = "127.0.0.91";
  std::string silent_address = "127.0.0.92";
  std::string library = DOVI_BENCH_LIBRARY_PATH;
  bool json = false;
  bool quick = false;
  bool localhost = true;
  bool micro = true;
  std::string bodies = "both";
  std::string only;  // "library" or "floor": run one side alone, for profiling
  int budget_s = 900;
};

// Progress and the plain report go to stdout; with --json only the document
// does, and progress goes to stderr.
bool g_json = false;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g_json ? stderr : stdout, fmt, ap);
  va_end(ap);
  std::fflush(g_json ? stderr : stdout);
}

// ---------------------------------------------------------------------------
// The library, loaded the way a host loads it.
// ---------------------------------------------------------------------------

struct library_env {
  std::string gateway_host;
  std::string conf_dir;   // SYS_CONF_PATH
  std::string timeout_s;  // SYS_SOCKET_TIMEOUT; empty: unset
};

class library {
 public:
  library() = default;
  library(const library &) = delete;
  library &operator=(const library &) = delete;
  ~library() { unload(); }

  // The library reads its settings when it is loaded, so they are put in the
  // environment first.
  bool load(const std::string &path, const library_env &env, std::string *why) {
    unload();
    setenv("DOVIRA_GATEWAY_HOST", env.gateway_host.c_str(), 1);
    setenv("SYS_CONF_PATH", env.conf_dir.c_str(), 1);
    unsetenv("DOVIRA_CIPHER_KEY");  // the simulator uses the default key
    if (env.timeout_s.empty()) {
      unsetenv("SYS_SOCKET_TIMEOUT");
    } else {
      setenv("SYS_SOCKET_TIMEOUT", env.timeout_s.c_str(), 1);
    }
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      *why = dlerror();
      return false;
    }
    req_ = reinterpret_cast<req_fn>(dlsym(handle_, "DOVIRA_api_req_netbar_lv"));
    req_ext_ = reinterpret_cast<req_ext_fn>(dlsym(handle_, "DOVIRA_api_req_netbar_lv_ext"));
    if (req_ == nullptr || req_ext_ == nullptr) {
      *why = "the two request functions are not exported by " + path;
      unload();
      return false;
    }
    return true;
  }

  void unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
    req_ = nullptr;
    req_ext_ = nullptr;
  }

  // One request; true when it returned the server's result 0 with an empty
  // error text and a body of the expected length.
  bool request(uint32_t expect_body) const {
    uint8_t reply[REPLY_CAPACITY];
    uint32_t reply_len = REPLY_CAPACITY;
    char err[256];
    int32_t extra = 0;
    uint32_t extra_len = 0;
    const int32_t rc = req_ext_(OPERATION, QUERY_VALUE, CLIENT_IP, reply, &reply_len, err,
                                sizeof err, &extra, &extra_len);
    return rc == 0 && err[0] == '\0' && reply_len == expect_body;
  }

  // The same through the 7-argument form, which keeps a 1 KiB spare area for
  // the extra value on its stack.
  bool request_short(uint32_t expect_body) const {
    uint8_t reply[REPLY_CAPACITY];
    uint32_t reply_len = REPLY_CAPACITY;
    char err[256];
    const int32_t rc = req_(OPERATION, QUERY_VALUE, CLIENT_IP, reply, &reply_len, err, sizeof err);
    return rc == 0 && err[0] == '\0' && reply_len == expect_body;
  }

  // One request whatever its outcome; the error text when it failed.
  std::string request_text() const {
    uint8_t reply[REPLY_CAPACITY];
    uint32_t reply_len = REPLY_CAPACITY;
    char err[256];
    int32_t extra = 0;
    uint32_t extra_len = 0;
    req_ext_(OPERATION, QUERY_VALUE, CLIENT_IP, reply, &reply_len, err, sizeof err, &extra,
             &extra_len);
    return err;
  }

 private:
  void *handle_ = nullptr;
  req_fn req_ = nullptr;
  req_ext_fn req_ext_ = nullptr;
};

// ---------------------------------------------------------------------------
// Peers: the simulator, a refused slot and a silent slot.
// ---------------------------------------------------------------------------

// The address and the two that follow it (127.0.0.81, .82, .83).
std::vector<std::string> rotation_of(const std::string &first) {
  in_addr a{};
  inet_pton(AF_INET, first.c_str(), &a);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < 3; ++i) {
    in_addr next{};
    next.s_addr = htonl(ntohl(a.s_addr) + i);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &next, text, sizeof text);
    out.push_back(text);
  }
  return out;
}

std::vector<uint8_t> body_of(size_t n) {
  if (n == 0) return gateway_sim::default_body();
  std::vector<uint8_t> body(n);
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
  return body;
}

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

sockaddr_in gateway_addr(const std::string &address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(GATEWAY_PORT_NUMBER);
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

class fd_holder {
 public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  fd_holder(const fd_holder &) = delete;
  fd_holder &operator=(const fd_holder &) = delete;
  ~fd_holder() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A TCP socket bound to address:5692. SO_REUSEADDR lets the bind succeed over
// TIME_WAIT entries that an earlier run left on that address.
int bound_socket(const std::string &address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  const sockaddr_in addr = gateway_addr(address);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// An address whose port 5692 is bound but not listening: the kernel answers
// every connection attempt with a reset.
bool hold_refused_slot(const std::string &address, fd_holder *out, std::string *why) {
  out->reset(bound_socket(address));
  if (out->get() < 0) {
    *why = "cannot bind " + address + ":5692: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool connect_within(int fd, const sockaddr_in &addr, int timeout_ms) {
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{fd, POLLOUT, 0};
  if (poll(&pfd, 1, timeout_ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// A listener that never accepts, with a backlog of one that is already taken:
// further connection attempts get no answer at all, as from a server that is
// down behind a firewall.
bool hold_silent_slot(const std::string &address, fd_holder *listener, fd_holder *filler,
                      std::string *why) {
  listener->reset(bound_socket(address));
  const sockaddr_in addr = gateway_addr(address);
  if (listener->get() < 0 || listen(listener->get(), 0) != 0) {
    *why = "cannot listen on " + address + ":5692: " + std::strerror(errno);
    return false;
  }
  filler->reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (filler->get() < 0 || !connect_within(filler->get(), addr, 1000)) {
    *why = "cannot fill the backlog of " + address + ":5692";
    return false;
  }
  fd_holder probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0 || connect_within(probe.get(), addr, 300)) {
    *why = "a full backlog still accepts connections on this system";
    return false;
  }
  return true;
}

struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/tmp/dovi-bench-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~temp_dir() {
    if (path.empty()) return;
    std::remove((path + "/sys_svr.conf").c_str());
    rmdir(path.c_str());
  }
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
};

// ---------------------------------------------------------------------------
// The stack a request uses: the request runs on a thread whose stack was
// painted with a pattern beforehand; the deepest byte that no longer holds
// the pattern marks the deepest point reached.
// ---------------------------------------------------------------------------

constexpr size_t PAINTED_STACK = size_t{1} << 20;
constexpr unsigned char PAINT = 0xA5;

void *run_function(void *arg) {
  (*static_cast<const std::function<void()> *>(arg))();
  return nullptr;
}

size_t stack_touched_by(const std::function<void()> &fn) {
  void *mem =
      mmap(nullptr, PAINTED_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 0;
  std::memset(mem, PAINT, PAINTED_STACK);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, PAINTED_STACK);
  pthread_t th;
  size_t used = 0;
  if (pthread_create(&th, &attr, run_function, const_cast<std::function<void()> *>(&fn)) == 0) {
    pthread_join(th, nullptr);
    const auto *bytes = static_cast<const unsigned char *>(mem);
    size_t lowest = 0;
    while (lowest < PAINTED_STACK && bytes[lowest] == PAINT) ++lowest;
    used = PAINTED_STACK - lowest;
  }
  pthread_attr_destroy(&attr);
  munmap(mem, PAINTED_STACK);
  return used;
}

// Bytes of stack the function uses beyond what starting a thread (its
// descriptor and TLS, placed at the top of a caller-given stack) takes.
size_t request_stack(const std::function<void()> &fn) {
  static const size_t base = stack_touched_by([] {});
  const size_t used = stack_touched_by(fn);
  return used > base ? used - base : 0;
}

struct stack_path {
  std::string name;
  size_t bytes;
};

// ---------------------------------------------------------------------------
// Library against floor.
// ---------------------------------------------------------------------------

struct cell {
  int threads = 0;
  size_t body_bytes = 0;
  figures lib, flo;                     // medians over the rounds
  double ratio_p50 = 0, ratio_rps = 0;  // of the medians
  uint64_t lib_errors = 0, flo_errors = 0;
};

figures median_of(const std::vector<figures> &rounds) {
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
  for (const figures &f : rounds) {
    m.requests += f.requests;
    m.errors += f.errors;
  }
  return m;
}

uint32_t cipher_len_of(size_t body) {
  const size_t plain = MSG_HEAD_LEN + body;
  return static_cast<uint32_t>((plain + 10 + 7) / 8 * 8);
}

// A connection that the client closes before the server does leaves a
// TIME_WAIT entry on the client's side, and the kernel lets connect() reuse
// that local port towards the same gateway address only a second later. So
// that no round inherits the port shortage the one before it left behind,
// consecutive rounds go to different gateway addresses (each with a
// simulator of its own), coming back to one only after the others.
struct gateway_rotation {
  std::vector<std::string> hosts;
  size_t turn = 0;
  const std::string &next() { return hosts[turn++ % hosts.size()]; }
};

enum class client { library, floor, floor_waiting };

// Runs rounds of one client against the next gateway of the rotation.
class round_runner {
 public:
  round_runner(const options &opt, gateway_rotation *rotation, std::string conf_dir,
               size_t body_bytes)
      : opt_(opt),
        rotation_(rotation),
        conf_dir_(std::move(conf_dir)),
        expect_cipher_(cipher_len_of(body_bytes)),
        expect_body_(static_cast<uint32_t>(body_bytes)) {
    const uint8_t request_body[8] = {0, 0, 0, QUERY_VALUE, 10, 1, 2, 3};
    frame_len_ = static_cast<size_t>(msg_build_request(MSG_TYPE_REQUEST, OPERATION, 0, request_body,
                                                       8, CIPHER_KEY_DEFAULT, frame_));
  }

  // Zero figures when the client is left out (--only) or the library could
  // not be loaded (failed() then tells why).
  figures run(client who, int threads, double seconds) {
    if (!why_.empty()) return figures{};
    if (opt_.only == "floor" && who == client::library) return figures{};
    if (opt_.only == "library" && who != client::library) return figures{};
    const std::string &host = rotation_->next();
    if (who == client::library) {
      // The library reads its gateway name when it is loaded, so it is
      // loaded afresh for each of its rounds.
      if (!lib_.load(opt_.library, library_env{host, conf_dir_, ""}, &why_)) return figures{};
      return dovi_bench::measure(threads, seconds,
                                 [this](int) { return lib_.request(expect_body_); });
    }
    auto request =
        who == client::floor ? dovi_bench::floor_request : dovi_bench::floor_request_waiting;
    return dovi_bench::measure(threads, seconds, [this, &host, request](int) {
      uint8_t reply[MSG_MAX];
      return request(host.c_str(), frame_, frame_len_, reply, sizeof reply) ==
             static_cast<int>(expect_cipher_);
    });
  }

  const std::string &failed() const { return why_; }

 private:
  const options &opt_;
  gateway_rotation *rotation_;
  std::string conf_dir_;
  uint32_t expect_cipher_;
  uint32_t expect_body_;
  uint8_t frame_[MSG_MAX] = {};
  size_t frame_len_ = 0;
  library lib_;
  std::string why_;
};

// One body size, every thread count. False with *why when the library
// cannot be loaded.
bool compare(const options &opt, gateway_rotation *rotation, const std::string &conf_dir,
             size_t body_bytes, std::vector<cell> *cells, std::string *why) {
  round_runner runner(opt, rotation, conf_dir, body_bytes);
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
    run_a(threads, opt.seconds / 4);
    run_b(threads, opt.seconds / 4);

    std::vector<figures> a, b;
    for (int r = 0; r < opt.rounds; ++r) {
      // A B, B A, A B, ...: a drift of the machine's speed falls on both sides.
      figures fa, fb;
      if (r % 2 == 0) {
        fa = run_a(threads, opt.seconds);
        fb = run_b(threads, opt.seconds);
      } else {
        fb = run_b(threads, opt.seconds);
        fa = run_a(threads, opt.seconds);
      }
      a.push_back(fa);
      b.push_back(fb);
      say(" .");
    }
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
    c.ratio_p50 = c.flo.p50_us > 0 ? c.lib.p50_us / c.flo.p50_us : 0;
    c.ratio_rps = c.flo.rps > 0 ? c.lib.rps / c.flo.rps : 0;
    say(" p50 %.2f, rps %.2f\n", c.ratio_p50, c.ratio_rps);
    cells->push_back(c);
  }
  return true;
}

// One thread, three clients in turn: the floor, the floor with the
// library's socket waits, and the library. The steps between them show where
// the library's extra time goes.
struct breakdown_row {
  size_t body_bytes = 0;
  figures floor, waiting, lib;  // medians over the rounds
};

breakdown_row run_breakdown(const options &opt, gateway_rotation *rotation,
                            const std::string &conf_dir, size_t body_bytes, std::string *why) {
  round_runner runner(opt, rotation, conf_dir, body_bytes);
  const client order[3] = {client::floor, client::floor_waiting, client::library};
  std::vector<figures> rounds[3];
  for (int r = 0; r < opt.rounds; ++r) {
    for (int i = 0; i < 3; ++i) {
      const int k = (r + i) % 3;  // each client takes each place in turn
      rounds[k].push_back(runner.run(order[k], 1, opt.seconds));
    }
  }
  if (!runner.failed().empty()) *why = runner.failed();
  breakdown_row row;
  row.body_bytes = body_bytes;
  row.floor = median_of(rounds[0]);
  row.waiting = median_of(rounds[1]);
  row.lib = median_of(rounds[2]);
  return row;
}

struct config_result {
  std::string host;                    // the name both sides look up
  std::vector<std::string> addresses;  // where the simulators listen
  bool ran = false;
  std::string why_not;
  std::vector<cell> cells;
  std::vector<breakdown_row> breakdown;
  std::vector<stack_path> stacks;
};

std::string joined(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// hosts[i] is looked up by both sides and reaches the simulator on
// addresses[i].
config_result run_config(const options &opt, const std::vector<std::string> &hosts,
                         const std::vector<std::string> &addresses,
                         const std::vector<size_t> &bodies, const temp_dir &empty_conf,
                         bool with_breakdown) {
  config_result res;
  res.host = joined(hosts);
  res.addresses = addresses;
  for (size_t body : bodies) {
    const std::vector<uint8_t> b = body_of(body);
    std::string why;
    std::vector<std::unique_ptr<gateway_sim::server>> sims;
    for (const std::string &address : addresses) {
      sims.push_back(start_sim(address, b, opt.sim_threads, &why));
      if (!sims.back()) {
        res.why_not = why;
        return res;
      }
    }
    // Each gateway answers before anything is measured.
    library lib;
    for (const std::string &host : hosts) {
      if (!lib.load(opt.library, library_env{host, empty_conf.path, ""}, &why)) {
        res.why_not = why;
        return res;
      }
      const std::string first = lib.request_text();
      if (!first.empty()) {
        res.why_not = "the library's first request to " + host + " failed: " + first;
        return res;
      }
    }
    const auto expect = static_cast<uint32_t>(b.size());
    const std::string what = hosts[0] + ", " + std::to_string(b.size()) + "-byte body";
    res.stacks.push_back(
        stack_path{"success, " + what, request_stack([&lib, expect] { lib.request(expect); })});
    res.stacks.push_back(stack_path{"success, 7-argument form, " + what,
                                    request_stack([&lib, expect] { lib.request_short(expect); })});
    lib.unload();

    say("%s -> %s (port 5692), reply body %zu bytes\n", res.host.c_str(), joined(addresses).c_str(),
        b.size());
    gateway_rotation rotation{hosts};
    if (!compare(opt, &rotation, empty_conf.path, b.size(), &res.cells, &why)) {
      res.why_not = why;
      return res;
    }
    if (with_breakdown && opt.only.empty()) {
      say("  one thread, floor / floor with the socket waits / library:");
      res.breakdown.push_back(run_breakdown(opt, &rotation, empty_conf.path, b.size(), &why));
      say(" done\n");
      if (!why.empty()) {
        res.why_not = why;
        return res;
      }
    }
  }
  res.ran = true;
  return res;
}

// ---------------------------------------------------------------------------
// Fail-over.
// ---------------------------------------------------------------------------

struct failover_result {
  bool ran = false;
  std::string why_not;
  figures direct, refused, silent;  // medians over the chunks
  double refused_cost_us = 0;       // median of the paired differences
  bool silent_ran = false;
  std::string silent_why_not;
  std::vector<stack_path> stacks;
};

failover_result run_failover(const options &opt) {
  failover_result res;
  const int chunks = opt.quick ? 2 : 8;
  const int per_chunk = opt.quick ? 50 : 100;
  const int silent_n = opt.quick ? 1 : 3;
  std::string why;
  auto sim = start_sim(opt.address, body_of(0), opt.sim_threads, &why);
  if (!sim) {
    res.why_not = why;
    return res;
  }
  const auto expect = static_cast<uint32_t>(gateway_sim::default_body().size());
  auto one = [expect](const library &lib) {
    return [&lib, expect](int) { return lib.request(expect); };
  };

  // The gateway registration always takes slot 0; the configuration file
  // puts the simulator into slot 1, where the connection step goes on to
  // when the gateway fails.
  temp_dir conf;
  temp_dir empty;
  {
    std::ofstream f(conf.path + "/sys_svr.conf");
    f << opt.address << " 5692\n" << opt.address << " 5692\n";
  }

  fd_holder refused;
  if (!hold_refused_slot(opt.refused_address, &refused, &why)) {
    res.why_not = why;
    return res;
  }
  const library_env direct_env{opt.address, empty.path, "1"};
  const library_env refused_env{opt.refused_address, conf.path, "1"};
  library lib;
  std::vector<figures> direct, past_refused;
  std::vector<double> cost;
  for (int c = 0; c < chunks; ++c) {
    // Direct and fail-over requests take turns, so a change in the
    // machine's speed falls on both.
    figures pair[2];
    for (int k = 0; k < 2; ++k) {
      const int which = (c + k) % 2;  // 0: direct, 1: past the refused slot
      if (!lib.load(opt.library, which == 0 ? direct_env : refused_env, &why)) {
        res.why_not = why;
        return res;
      }
      dovi_bench::measure_sequence(per_chunk / 4, one(lib));
      pair[which] = dovi_bench::measure_sequence(per_chunk, one(lib));
    }
    direct.push_back(pair[0]);
    past_refused.push_back(pair[1]);
    cost.push_back(pair[1].p50_us - pair[0].p50_us);
  }
  res.direct = median_of(direct);
  res.refused = median_of(past_refused);
  res.refused_cost_us = dovi_bench::median(cost);
  res.stacks.push_back(stack_path{"fail-over past a refused slot",
                                  request_stack([&lib, expect] { lib.request(expect); })});
  res.ran = true;

  fd_holder listener, filler;
  if (!hold_silent_slot(opt.silent_address, &listener, &filler, &why) ||
      !lib.load(opt.library, library_env{opt.silent_address, conf.path, "1"}, &why)) {
    res.silent_why_not = why;
    return res;
  }
  res.silent = dovi_bench::measure_sequence(silent_n, one(lib));
  res.silent_ran = true;
  res.stacks.push_back(stack_path{"fail-over past a silent slot",
                                  request_stack([&lib, expect] { lib.request(expect); })});
  return res;
}

// ---------------------------------------------------------------------------
// Micro-benchmarks of the message layer (bench_msg.cpp, built in here too).
// ---------------------------------------------------------------------------

struct micro_figure {
  std::string name;
  double ns = 0;
  double mb_per_s = 0;  // 0 when the benchmark reports no bytes
};

class collecting_reporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context &) override { return true; }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      // With repetitions only the median aggregate is kept.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      micro_figure f;
      f.name = run.run_name.function_name;
      f.ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      const auto bytes = run.counters.find("bytes_per_second");
      if (bytes != run.counters.end()) f.mb_per_s = bytes->second.value / 1e6;
      figures_.push_back(f);
    }
  }
  std::vector<micro_figure> figures_;
};

std::vector<micro_figure> run_micro(bool quick) {
  std::vector<std::string> args = {
      "dovi-bench", quick ? "--benchmark_min_time=0.05" : "--benchmark_min_time=0.2",
      quick ? "--benchmark_repetitions=1" : "--benchmark_repetitions=3",
      "--benchmark_report_aggregates_only=true"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  int argc = static_cast<int>(argv.size());
  benchmark::Initialize(&argc, argv.data());
  collecting_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.figures_;
}

// ---------------------------------------------------------------------------
// Reports.
// ---------------------------------------------------------------------------

std::string body_label(size_t n) { return std::to_string(n) + " B"; }

bool within_goal(const cell &c) { return c.ratio_p50 <= 1.05 && c.ratio_rps >= 0.95; }

void print_table(const config_result &r) {
  std::printf(
      "\n%s -> %s, port 5692 (latencies and cpu in us; cpu: the calling threads' CPU "
      "time per request)\n",
      r.host.c_str(), joined(r.addresses).c_str());
  std::printf(
      "threads  body | library    rps    p50    p90    p99     max  cpu |"
      " floor      rps    p50    p90    p99     max  cpu | A/B  p50   rps\n");
  for (const cell &c : r.cells) {
    std::printf(
        "%7d %5s | %14.0f %6.0f %6.0f %6.0f %7.0f %4.0f | %14.0f %6.0f %6.0f %6.0f %7.0f "
        "%4.0f |     %4.2f  %4.2f%s\n",
        c.threads, body_label(c.body_bytes).c_str(), c.lib.rps, c.lib.p50_us, c.lib.p90_us,
        c.lib.p99_us, c.lib.max_us, c.lib.cpu_us, c.flo.rps, c.flo.p50_us, c.flo.p90_us,
        c.flo.p99_us, c.flo.max_us, c.flo.cpu_us, c.ratio_p50, c.ratio_rps,
        within_goal(c) ? "" : "  *");
  }
  uint64_t lib_err = 0, flo_err = 0;
  for (const cell &c : r.cells) {
    lib_err += c.lib_errors;
    flo_err += c.flo_errors;
  }
  if (lib_err + flo_err > 0) {
    std::printf("failed requests: library %llu, floor %llu\n",
                static_cast<unsigned long long>(lib_err), static_cast<unsigned long long>(flo_err));
  }
}

std::string json_figures(const figures &f) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"rps\": %.1f, \"p50_us\": %.2f, \"p90_us\": %.2f, \"p99_us\": %.2f, "
                "\"max_us\": %.2f, \"cpu_us\": %.2f, \"requests\": %llu, \"errors\": %llu}",
                f.rps, f.p50_us, f.p90_us, f.p99_us, f.max_us, f.cpu_us,
                static_cast<unsigned long long>(f.requests),
                static_cast<unsigned long long>(f.errors));
  return buf;
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_runs(const std::vector<cell> &cells) {
  std::string out = "[";
  for (size_t i = 0; i < cells.size(); ++i) {
    const cell &c = cells[i];
    char head[128];
    std::snprintf(head, sizeof head, "%s\n    {\"threads\": %d, \"body_bytes\": %zu, ",
                  i == 0 ? "" : ",", c.threads, c.body_bytes);
    char tail[96];
    std::snprintf(tail, sizeof tail, ", \"ratio_p50\": %.4f, \"ratio_rps\": %.4f}", c.ratio_p50,
                  c.ratio_rps);
    out += head;
    out += "\"library\": " + json_figures(c.lib) + ", \"floor\": " + json_figures(c.flo) + tail;
  }
  return out + "\n  ]";
}

std::string json_stacks(const std::vector<stack_path> &paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    out += (i == 0 ? "" : ", ") + std::string("{\"path\": ") + json_string(paths[i].name) +
           ", \"bytes\": " + std::to_string(paths[i].bytes) + "}";
  }
  return out + "]";
}

}  // namespace

int main(int argc, char **argv) {
  options opt;
  std::string threads_text = "1,8,64,128";
  CLI::App app{"Benchmarks the library against a raw client doing the same requests.",
               "dovi-bench"};
  app.add_flag("--json", opt.json, "print one JSON document instead of the plain report");
  app.add_flag("--quick", opt.quick, "a short run: 2 rounds of 0.2 s");
  app.add_option("--threads", threads_text, "thread counts, comma-separated")
      ->capture_default_str();
  app.add_option("--rounds", opt.rounds, "rounds per side and cell")->capture_default_str();
  app.add_option("--seconds", opt.seconds, "seconds per round and side")->capture_default_str();
  app.add_option("--sim-threads", opt.sim_threads, "threads of the gateway simulator")
      ->capture_default_str();
  app.add_option("--address", opt.address,
                 "the first of the three loopback addresses the simulators use")
      ->capture_default_str();
  app.add_option("--library", opt.library, "the shared library to load")->capture_default_str();
  app.add_option("--bodies", opt.bodies, "reply bodies: short, long or both")
      ->check(CLI::IsMember({"short", "long", "both"}))
      ->capture_default_str();
  app.add_option("--only", opt.only, "run one side alone (for a profiler): library or floor")
      ->check(CLI::IsMember({"library", "floor"}));
  app.add_flag("!--no-localhost", opt.localhost, "skip the configuration that looks up localhost");
  app.add_flag("!--no-micro", opt.micro, "skip the message-layer micro-benchmarks");
  app.add_option("--budget", opt.budget_s, "seconds after which the run is ended")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  bool quick_overrides = opt.quick;
  for (const char *flag : {"--rounds", "--seconds"}) {
    if (app.count(flag) > 0) quick_overrides = false;
  }
  if (quick_overrides) {
    opt.rounds = 2;
    opt.seconds = 0.2;
  }
  opt.threads.clear();
  {
    std::stringstream ss(threads_text);
    std::string item;
    while (std::getline(ss, item, ',')) {
      const int n = std::atoi(item.c_str());
      if (n < 1 || n > 1024) {
        std::fprintf(stderr, "dovi-bench: --threads: '%s' is not from 1 to 1024\n", item.c_str());
        return 2;
      }
      opt.threads.push_back(n);
    }
  }
  if (opt.rounds < 1 || opt.rounds > 100 || !(opt.seconds > 0 && opt.seconds <= 60) ||
      opt.sim_threads < 1 || opt.sim_threads > 256) {
    std::fprintf(stderr, "dovi-bench: --rounds 1..100, --seconds 0..60, --sim-threads 1..256\n");
    return 2;
  }
  g_json = opt.json;
  // Whatever happens, the run ends: SIGALRM's default action ends the process.
  alarm(static_cast<unsigned>(opt.budget_s));

  const unsigned cores = std::thread::hardware_concurrency();
  say("dovi-bench: %s\n", opt.library.c_str());
  say("%u cores; simulator with %d threads; %d rounds of %.2f s per side and cell, "
      "alternating A B / B A; figures are medians over the rounds\n",
      cores, opt.sim_threads, opt.rounds, opt.seconds);

  std::vector<micro_figure> micro;
  if (opt.micro) {
    say("message layer micro-benchmarks...\n");
    micro = run_micro(opt.quick);
  }

  temp_dir empty_conf;
  if (empty_conf.path.empty()) {
    std::fprintf(stderr, "dovi-bench: cannot create a temporary directory\n");
    return 1;
  }

  say("fail-over...\n");
  const failover_result fo = run_failover(opt);

  say("A = library, B = floor\n");
  const std::vector<std::string> rotation = rotation_of(opt.address);
  std::vector<size_t> bodies;  // 0: the simulator's own short body
  if (opt.bodies != "long") bodies.push_back(0);
  if (opt.bodies != "short") bodies.push_back(LONG_BODY);
  const config_result dotted = run_config(opt, rotation, rotation, bodies, empty_conf, true);
  if (!dotted.ran) {
    std::fprintf(stderr, "dovi-bench: %s\n", dotted.why_not.c_str());
    return 1;
  }
  config_result local;
  local.host = "localhost";
  local.addresses = {"127.0.0.1"};
  local.why_not = "skipped (--no-localhost)";
  if (opt.localhost) {
    // localhost has one address only, so its rounds cannot rotate; one body
    // size shows what the look-up adds.
    local = run_config(opt, {"localhost"}, {"127.0.0.1"}, {bodies.front()}, empty_conf, false);
    if (!local.ran) say("localhost configuration not run: %s\n", local.why_not.c_str());
  }

  std::vector<stack_path> stacks = dotted.stacks;
  stacks.insert(stacks.end(), local.stacks.begin(), local.stacks.end());
  stacks.insert(stacks.end(), fo.stacks.begin(), fo.stacks.end());
  const stack_path *deepest = nullptr;
  for (const stack_path &s : stacks) {
    if (deepest == nullptr || s.bytes > deepest->bytes) deepest = &s;
  }

  const double direct_us = fo.direct.p50_us;
  if (opt.json) {
    std::string out = "{\n";
    out += "  \"library\": " + json_string(opt.library) + ",\n";
    out += "  \"cores\": " + std::to_string(cores) + ",\n";
    out += "  \"sim_threads\": " + std::to_string(opt.sim_threads) + ",\n";
    out += "  \"rounds\": " + std::to_string(opt.rounds) + ",\n";
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3f", opt.seconds);
    out += "  \"seconds_per_round\": " + std::string(secs) + ",\n";
    out += "  \"gateway\": " + json_string(dotted.host) + ",\n";
    out +=
        "  \"note\": \"each round goes to the next of the gateway addresses, for both sides\",\n";
    out += "  \"runs\": " + json_runs(dotted.cells) + ",\n";
    out += "  \"breakdown\": [";
    for (size_t i = 0; i < dotted.breakdown.size(); ++i) {
      const breakdown_row &r = dotted.breakdown[i];
      out += std::string(i == 0 ? "" : ",") +
             "\n    {\"threads\": 1, \"body_bytes\": " + std::to_string(r.body_bytes) +
             ", \"floor\": " + json_figures(r.floor) +
             ", \"floor_waiting\": " + json_figures(r.waiting) +
             ", \"library\": " + json_figures(r.lib) + "}";
    }
    out += "\n  ],\n";
    out += "  \"localhost\": {\"address\": " + json_string(joined(local.addresses)) +
           ", \"ran\": " + (local.ran ? "true" : "false");
    if (!local.ran) out += ", \"why_not\": " + json_string(local.why_not);
    out += ", \"runs\": " + json_runs(local.cells) + "},\n";
    char fbuf[512];
    if (fo.ran) {
      std::snprintf(fbuf, sizeof fbuf,
                    "{\"timeout_s\": 1, \"direct_p50_us\": %.2f, \"refused_p50_us\": %.2f, "
                    "\"refused_cost_us\": %.2f, \"silent_p50_us\": %s, \"silent_cost_us\": %s}",
                    direct_us, fo.refused.p50_us, fo.refused_cost_us,
                    fo.silent_ran ? std::to_string(fo.silent.p50_us).c_str() : "null",
                    fo.silent_ran ? std::to_string(fo.silent.p50_us - direct_us).c_str() : "null");
      out += "  \"failover\": " + std::string(fbuf) + ",\n";
    } else {
      out += "  \"failover\": {\"why_not\": " + json_string(fo.why_not) + "},\n";
    }
    out += "  \"stack\": {\"deepest_bytes\": " + std::to_string(deepest ? deepest->bytes : 0) +
           ", \"paths\": " + json_stacks(stacks) + "},\n";
    out += "  \"micro\": [";
    for (size_t i = 0; i < micro.size(); ++i) {
      char m[256];
      std::snprintf(m, sizeof m, "%s{\"name\": %s, \"ns\": %.1f, \"mb_per_s\": %.1f}",
                    i == 0 ? "" : ", ", json_string(micro[i].name).c_str(), micro[i].ns,
                    micro[i].mb_per_s);
      out += m;
    }
    out += "]\n}\n";
    std::fputs(out.c_str(), stdout);
    return 0;
  }

  std::printf("\nmessage layer (median of the repetitions):\n");
  for (const micro_figure &m : micro) {
    if (m.mb_per_s > 0) {
      std::printf("  %-24s %9.1f ns  %8.1f MB/s\n", m.name.c_str(), m.ns, m.mb_per_s);
    } else {
      std::printf("  %-24s %9.1f ns\n", m.name.c_str(), m.ns);
    }
  }

  std::printf(
      "\nfail-over, one thread, SYS_SOCKET_TIMEOUT=1 (p50; the refused cost is the median "
      "of paired differences):\n");
  if (fo.ran) {
    std::printf("  direct to the gateway         %10.1f us\n", direct_us);
    std::printf("  past a refused slot           %10.1f us  (%+.1f us)\n", fo.refused.p50_us,
                fo.refused_cost_us);
    if (fo.silent_ran) {
      std::printf("  past a slot that never answers %9.1f us  (+%.1f us)\n", fo.silent.p50_us,
                  fo.silent.p50_us - direct_us);
    } else {
      std::printf("  past a slot that never answers: not run (%s)\n", fo.silent_why_not.c_str());
    }
  } else {
    std::printf("  not run: %s\n", fo.why_not.c_str());
  }

  std::printf(
      "\nstack touched by a request (from the thread's entry, the caller's 512-byte reply "
      "and 256-byte error buffers included):\n");
  for (const stack_path &s : stacks) std::printf("  %-56s %6zu bytes\n", s.name.c_str(), s.bytes);
  if (deepest != nullptr) {
    std::printf("  deepest: %zu bytes (%s)\n", deepest->bytes, deepest->name.c_str());
  }

  print_table(dotted);
  if (!dotted.breakdown.empty()) {
    std::printf(
        "\nwhere the library's time goes, one thread (p50 latency / calling thread's CPU "
        "per request, us):\n");
    std::printf("   body |       floor | floor + the library's socket waits |     library\n");
    for (const breakdown_row &r : dotted.breakdown) {
      std::printf(
          "  %5s | %5.0f / %3.0f | %5.0f / %3.0f (%+4.0f / %+3.0f)            "
          "| %5.0f / %3.0f (%+4.0f / %+3.0f)\n",
          body_label(r.body_bytes).c_str(), r.floor.p50_us, r.floor.cpu_us, r.waiting.p50_us,
          r.waiting.cpu_us, r.waiting.p50_us - r.floor.p50_us, r.waiting.cpu_us - r.floor.cpu_us,
          r.lib.p50_us, r.lib.cpu_us, r.lib.p50_us - r.waiting.p50_us,
          r.lib.cpu_us - r.waiting.cpu_us);
    }
    std::printf(
        "  (socket waits: non-blocking connect with a writability wait and SO_ERROR, a "
        "readiness wait before the send and each receive)\n");
  }
  if (local.ran) {
    print_table(local);
  } else {
    std::printf("\nlocalhost -> 127.0.0.1:5692: not run (%s)\n", local.why_not.c_str());
  }
  std::printf("\n(* : outside the goal of p50 A/B <= 1.05 and rps A/B >= 0.95)\n");

  for (int threads : opt.threads) {
    std::string line;
    bool ok = true;
    for (const cell &c : dotted.cells) {
      if (c.threads != threads) continue;
      char part[160];
      std::snprintf(part, sizeof part,
                    "%s %s: rps %.0f vs %.0f, p50 %.1f vs %.1f us, A/B p50 %.2f rps %.2f",
                    line.empty() ? "" : ";", body_label(c.body_bytes).c_str(), c.lib.rps, c.flo.rps,
                    c.lib.p50_us, c.flo.p50_us, c.ratio_p50, c.ratio_rps);
      line += part;
      ok = ok && within_goal(c);
    }
    std::printf("summary %3d thread%s:%s -> %s\n", threads, threads == 1 ? " " : "s", line.c_str(),
                ok ? "within 5%" : "NOT within 5%");
  }
  return 0;
}
