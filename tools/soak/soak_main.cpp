// SPDX-License-Identifier: MIT
// dovi-soak-host: runs the plan of one seed. Per phase it (re)loads the
// library with the phase's settings, lets the callers run while the
// schedule changes the servers and the DNS server, plays the phase's host
// faults, then checks that nothing was left open. Exit status 0 when every
// invariant held, 1 when one broke (the report names the seed and the call),
// 2 for a bad flag or a setup that failed.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "soak.h"

namespace soak {
namespace {

const char *const PROGRAM = "dovi-soak-host";
constexpr int QUIESCE_MS = 3000;
constexpr int LAST_STEPS = 10;
constexpr int64_t LOOKUP_JOIN_MS = 1500;
constexpr auto TICK = std::chrono::milliseconds(10);
// The resident size after the first two phases, when the allocator's caches
// and the threads' stacks are in, may grow by at most this much over the
// rest of the run: what a library loaded for weeks must show.
constexpr int RSS_SETTLE_PHASES = 2;
constexpr int64_t RSS_GROWTH_BYTES = 2 << 20;
// AddressSanitizer's quarantine keeps freed memory until it reaches its
// size, and ThreadSanitizer's history and shadow grow with the threads it
// has seen, so under either the resident size says nothing; their own
// checks at exit stand in.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RSS_MEANINGFUL = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool RSS_MEANINGFUL = false;
#else
constexpr bool RSS_MEANINGFUL = true;
#endif
#else
constexpr bool RSS_MEANINGFUL = true;
#endif

// The flags' values. The addresses, dns_control and work_dir have no default; main_of refuses to
// run while one is empty, but only after --print-plan, which needs none of them.
struct options {
  int seconds = 20;
  uint64_t seed = 0;
  bool seed_given = false;
  int threads = 4;
  int servers = 3;
  std::string library = DOVI_SOAK_LIBRARY_PATH;
  std::string gateway_name = "soak-gateway.test";
  std::string address, other_address;
  std::string dns_control;
  std::string work_dir;
  std::string json_path;
  std::string host_faults = "fork,cancel,reload";
  std::string plant;
  int slack_ms = 50;
  bool print_plan = false;
};

// A null handle means nothing is loaded. fn points into the mapped library, so it must not be
// called once the handle is closed.
struct library {
  void *handle = nullptr;
  req_ext_fn fn = nullptr;
};

// A negative value removes the variable, so that nothing from an earlier phase or from the shell
// stays in force; 0 is a real value and is written as "0".
void set_or_unset(const char *name, int value) {
  if (value < 0) {
    unsetenv(name);
  } else {
    setenv(name, std::to_string(value).c_str(), 1);
  }
}

// Must run before the library is opened, because it reads its settings at load. For the stagger
// and the call time-out 0 means unset, so it is turned into -1 here; a retry delay of 0 is passed
// on as it is.
void apply_settings(const settings &s) {
  set_or_unset("DOVIRA_RETRY_DELAY", s.retry_delay_s);
  set_or_unset("DOVIRA_CONNECT_STAGGER_MS", s.stagger_ms == 0 ? -1 : s.stagger_ms);
  set_or_unset("DOVIRA_LOOKUP_TTL", s.lookup_ttl_s);
  set_or_unset("DOVIRA_CALL_TIMEOUT_MS", s.call_timeout_ms == 0 ? -1 : s.call_timeout_ms);
  set_or_unset("DOVIRA_RESEND_UNANSWERED", s.resend_unanswered);
  set_or_unset("SYS_SOCKET_TIMEOUT", s.socket_timeout_s);
}

bool open_library(const std::string &path, library *lib, std::string *error) {
  lib->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib->handle == nullptr) {
    *error = dlerror();
    return false;
  }
  lib->fn = reinterpret_cast<req_ext_fn>(dlsym(lib->handle, "DOVIRA_api_req_netbar_lv_ext"));
  if (lib->fn == nullptr) {
    *error = "DOVIRA_api_req_netbar_lv_ext not found in " + path;
    return false;
  }
  return true;
}

// dlclose only drops a reference. Opening again with RTLD_NOLOAD succeeds only while the library
// is still mapped, and that probe takes a reference of its own, which is given back at once. A
// library that stayed mapped would not load afresh, and the next phase's settings would not be
// read.
bool close_library(const std::string &path, library *lib, std::string *error) {
  if (lib->handle != nullptr) dlclose(lib->handle);
  *lib = library{};
  if (void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(h);
    *error = "the library stays mapped after it was unloaded";
    return false;
  }
  return true;
}

// The value of key=... in a trace line, or "".
std::string trace_field(const std::string &line, const std::string &key) {
  // The leading space keeps a key from matching the tail of a longer one.
  const std::string needle = " " + key + "=";
  const size_t at = line.find(needle);
  if (at == std::string::npos) return "";
  const size_t from = at + needle.size();
  // A value ends at the next space. In the line's last field find gives npos, and substr cuts the
  // oversized length at the end of the line: "servers" in "... servers=3" gives "3".
  return line.substr(from, line.find(' ', from) - from);
}

// Loads the library once with the trace on, to read what it took from its
// settings, then unloads it: the rules of the calls follow the library's
// own report, so that a setting it does not know is not assumed.
bool probe_rules(const options &o, call_rules *rules, std::string *error) {
  const std::string trace = o.work_dir + "/probe.trace";
  // Start without a file, so that the event read below comes from this load and not from an
  // earlier phase's probe.
  std::filesystem::remove(trace);
  setenv("DOVIRA_TRACE", trace.c_str(), 1);
  library lib;
  const bool opened = open_library(o.library, &lib, error);
  // Cleared before the result is looked at, so that a failed open does not leave the trace on, and
  // the load the callers use runs without it.
  unsetenv("DOVIRA_TRACE");
  if (!opened || !close_library(o.library, &lib, error)) return false;
  std::ifstream in(trace);
  std::string line;
  // Stops at the first load event or at the end of the file. A read that finds nothing after the
  // last newline leaves the line empty, which the check below takes as no event.
  while (std::getline(in, line) && line.find(" event=load") == std::string::npos) {
  }
  if (line.empty()) {
    *error = "the library wrote no load event to its trace";
    return false;
  }
  const std::string timeout = trace_field(line, "timeout");
  const std::string deadline = trace_field(line, "call_timeout_ms");
  // A field the library does not report falls back to a value the callers can work with: 5 s per
  // socket wait, and a deadline of 0, which makes them use the computed bound instead.
  rules->socket_timeout_s = timeout.empty() ? 5 : std::atoi(timeout.c_str());
  rules->call_timeout_ms = deadline.empty() ? 0 : std::atoi(deadline.c_str());
  if (trace_field(line, "conf_result") != "read") {
    *error = "the library did not read the soak's sys_svr.conf: " + line;
    return false;
  }
  // A library that keeps look-up results reports for how long; one under
  // way may have started up to a resolver time-out (1 s here) before.
  const std::string ttl = trace_field(line, "lookup_ttl");
  // In microseconds, as world::reach_of takes it. A reported lookup_ttl of 30 gives (30 * 1000 +
  // 1500) * 1000 = 31,500,000, so a DNS change up to 31.5 s before a call can still excuse its
  // failure; without the field the window is 1.5 s.
  rules->dns_window_us =
      (static_cast<int64_t>(ttl.empty() ? 0 : std::atoi(ttl.c_str())) * 1000 + LOOKUP_JOIN_MS) *
      1000;
  // A retry delay of 0 and no stagger give the exact slot order.
  rules->slot_order =
      trace_field(line, "retry_delay") == "0" && trace_field(line, "stagger_ms") == "0";
  rules->load_report = "timeout=" + timeout + " conf_result=" + trace_field(line, "conf_result") +
                       " servers=" + trace_field(line, "servers") +
                       " retry_delay=" + trace_field(line, "retry_delay") +
                       " stagger_ms=" + trace_field(line, "stagger_ms") +
                       (ttl.empty() ? "" : " lookup_ttl=" + ttl) +
                       (deadline.empty() ? " (no deadline)" : " call_timeout_ms=" + deadline) +
                       (rules->slot_order ? ", slot order" : "");
  return true;
}

// The open descriptors, each as "N -> what it refers to".
std::vector<std::string> open_descriptors() {
  // The directory being read is itself an open descriptor and is listed too. That happens in each
  // snapshot, so the counts stay comparable. An error ends the walk with what was gathered so far.
  std::vector<std::string> fds;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    const auto target = std::filesystem::read_symlink(it->path(), lec);
    fds.push_back(it->path().filename().string() + " -> " + (lec ? "?" : target.string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string new_ones(const std::vector<std::string> &before,
                     const std::vector<std::string> &after) {
  // Compares number and target together, so a number reused for something else is listed as new.
  // This is only text for the report; the check itself goes by the count.
  std::string out;
  for (const auto &fd : after) {
    if (std::find(before.begin(), before.end(), fd) == before.end()) out += " [" + fd + "]";
  }
  return out;
}

// statm counts in pages and its second field is the resident size. If the file cannot be read the
// result is 0, and run() skips the growth check when its base is 0.
int64_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Collects the words as bits: "fork,reload" gives 1 | 4 = 5, while "none" and empty words add
// nothing. An unknown word throws CLI11's ValidationError, so main_of calls this once inside its
// try block before soak_run parses the same text again.
unsigned parse_host_faults(const std::string &text) {
  unsigned f = 0;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, ',');) {
    if (word == "fork") {
      f |= HOST_FORK;
    } else if (word == "cancel") {
      f |= HOST_CANCEL;
    } else if (word == "reload") {
      f |= HOST_RELOAD;
    } else if (!word.empty() && word != "none") {
      throw CLI::ValidationError("--host-faults", "'" + word + "' is not fork, cancel or reload");
    }
  }
  return f;
}

// Where the child hangs, as a debugger sees it (where one is at hand).
std::string stack_of(pid_t pid) {
  // Needs the process alive, so it is called before the child is killed. It waits for gdb to
  // finish, and returns "" where gdb is not installed.
  if (access("/usr/bin/gdb", X_OK) != 0) return "";
  const std::string cmd = "/usr/bin/gdb -p " + std::to_string(pid) +
                          " -batch -ex bt 2>/dev/null | grep '^#' | head -n 25";
  std::string out = "\n    where it hangs:\n";
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) out += std::string("      ") + line;
    pclose(p);
  }
  return out;
}

// A forked child makes one call and exits; it must end within the bound.
struct child {
  pid_t pid;
  // On the now_us clock; past it reap_children kills the child.
  int64_t deadline_us;
};

class soak_run {
 public:
  explicit soak_run(const options &o)
      : o_(o),
        host_faults_(parse_host_faults(o.host_faults)),
        plan_(make_plan(o.seed, o.seconds, o.servers, host_faults_)),
        world_(o.servers, o.address, o.other_address, o.dns_control) {}

  int run();

 private:
  bool load(const settings &s, std::string *error);
  void run_phase(size_t index);
  void start_caller(size_t slot, int64_t until_us);
  void play_host_faults(const phase_plan &ph, rng &r, int64_t until_us);
  void reap_children(bool all);
  bool quiesce(const std::string &when);
  void fail_setup(const std::string &why) { setup_error_ = why; }
  void check_resident_growth();
  int finish();

  options o_;
  unsigned host_faults_;
  plan plan_;
  world world_;
  run_state state_;
  library lib_;
  call_rules rules_;
  // Plain threads: a cancelled one is joined with a bound.
  std::vector<pthread_t> callers_;
  std::vector<child> children_;
  std::vector<step> applied_;
  std::vector<std::string> phase_lines_, end_checks_;
  std::string setup_error_;
  stage_clock stages_;
  std::string trace_setting_;    // DOVIRA_TRACE for the stage clock's file
  int64_t rss_base_ = 0;         // after the first two phases
  int64_t rss_phase_start_ = 0;  // at the start of the current phase
  int forks_ = 0, cancels_ = 0;  // in the current phase
};

bool soak_run::load(const settings &s, std::string *error) {
  if (lib_.handle != nullptr && !close_library(o_.library, &lib_, error)) return false;
  apply_settings(s);
  rules_.servers = o_.servers;
  rules_.slack_ms = o_.slack_ms;
  rules_.plant_swap_every = o_.plant == "swap" ? 20 : 0;
  if (!probe_rules(o_, &rules_, error)) return false;
  // The calls' trace goes to the stage clock (where their time went).
  setenv("DOVIRA_TRACE", trace_setting_.c_str(), 1);
  return open_library(o_.library, &lib_, error);
}

// The argument of a new thread, on the heap because start_caller returns before the thread may
// have read it. Once pthread_create succeeds the thread owns it.
struct caller_start {
  req_ext_fn fn;
  const call_rules *rules;
  const world *w;
  run_state *state;
  int index;
  int64_t until_us;
};

void *caller_main(void *arg) {
  // Copied and freed before the first call, so that a caller cancelled later leaves nothing
  // allocated here.
  const caller_start c = *static_cast<caller_start *>(arg);
  delete static_cast<caller_start *>(arg);
  caller(c.index, c.fn, *c.rules, *c.w, *c.state, c.until_us);
  return nullptr;
}

// The slot is also the caller's index, from which it makes its operation number, so concurrent
// callers send requests that differ. A replacement for a cancelled caller takes over its slot and
// begins that slot's values again.
void soak_run::start_caller(size_t slot, int64_t until_us) {
  auto *c = new caller_start{lib_.fn, &rules_, &world_, &state_, static_cast<int>(slot), until_us};
  pthread_t t{};
  if (pthread_create(&t, nullptr, caller_main, c) != 0) {
    delete c;
    fail_setup("cannot start a calling thread");
    state_.stop = true;
    return;
  }
  if (slot < callers_.size()) {
    callers_[slot] = t;
  } else {
    callers_.push_back(t);
  }
}

// Without all, this is one pass that never waits for a running child: ended children are removed
// and overdue ones killed. With all, it stays on each child until it ends or passes its deadline,
// so the list is empty on return.
void soak_run::reap_children(bool all) {
  for (size_t i = 0; i < children_.size();) {
    int status = 0;
    // Gives 0 while the child still runs.
    const pid_t r = waitpid(children_[i].pid, &status, WNOHANG);
    if (r == children_[i].pid) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state_.report({"no child hangs: a forked child ended abnormally (status " +
                           std::to_string(status) + ")",
                       "pid " + std::to_string(children_[i].pid)});
      }
      children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (all || now_us() > children_[i].deadline_us) {
      if (now_us() > children_[i].deadline_us) {
        // The stack is taken first, because after the kill there is nothing left to look at; the
        // blocking waitpid then collects the dead child so that no zombie remains.
        const std::string stack = stack_of(children_[i].pid);
        kill(children_[i].pid, SIGKILL);
        waitpid(children_[i].pid, &status, 0);
        state_.report({"no child hangs: a forked child did not end its call within the bound",
                       "pid " + std::to_string(children_[i].pid) + stack});
        children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      std::this_thread::sleep_for(TICK);
      // The index is not advanced, so the same child is looked at again.
      continue;
    }
    ++i;
  }
}

// At some steps of a phase: fork a child that makes one call, or cancel a
// caller in mid-call and start another in its place.
void soak_run::play_host_faults(const phase_plan &ph, rng &r, int64_t until_us) {
  // One chance in four at each step. A number is drawn only when the phase allows the fault, so a
  // replay needs the same host faults as well as the same seed to repeat the sequence.
  if ((ph.host_faults & HOST_FORK) != 0 && r.below(4) == 0) {
    const uint32_t value = static_cast<uint32_t>(r.next());
    const pid_t pid = fork();
    if (pid == 0) {
      // The child has only the thread that forked, while its copy of the library's state is
      // whatever the callers had made of it at that moment. Index 250 lies above every caller's
      // slot (at most 199), so its operation number, 251, is its own. _exit skips the exit
      // handlers and does not flush output buffers inherited from the parent.
      one_call(lib_.fn, 250, value);
      _exit(0);
    }
    if (pid > 0) {
      ++forks_;
      // A look-up, one socket wait per server, three for the transfer, and slack: with 3 servers
      // and a 2 s time-out, 2500 + 6 * 2000 + 3000 = 17,500 ms.
      const int64_t bound_ms = 2500 + (o_.servers + 3) * rules_.socket_timeout_s * 1000 + 3000;
      children_.push_back(child{pid, now_us() + bound_ms * 1000});
    }
  }
  if ((ph.host_faults & HOST_CANCEL) != 0 && r.below(4) == 0 && !callers_.empty()) {
    const size_t victim = r.below(static_cast<uint32_t>(callers_.size()));
    ++cancels_;
    // Only asks for the cancellation. The thread acts on it at a cancellation point, at the latest
    // the one after its current call, and caller() then saves its tally while unwinding.
    pthread_cancel(callers_[victim]);
    timespec limit{};
    // pthread_timedjoin_np takes an absolute time on the real-time clock, not a duration, hence
    // now plus 10 s.
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 10;
    if (pthread_timedjoin_np(callers_[victim], nullptr, &limit) != 0) {
      state_.report({"no cancelled thread leaves a leak: a cancelled caller did not end",
                     "thread " + std::to_string(victim)});
      // Its slot is about to be overwritten, after which nobody could join it.
      pthread_detach(callers_[victim]);
    }
    start_caller(victim, until_us);
  }
}

// After the callers have returned, no simulator may hold a connection open.
bool soak_run::quiesce(const std::string &when) {
  int worst = -1;
  uint64_t open = 0;
  // Polls, because a simulator may notice a closed connection slightly after the call has
  // returned.
  for (int waited = 0; waited < QUIESCE_MS; waited += 10) {
    open = world_.open_connections(&worst);
    if (open == 0) return true;
    std::this_thread::sleep_for(TICK);
  }
  state_.report(
      {"no socket stays open at a simulator after its call returned: " + std::to_string(open) +
           " still open " + when + " (most at server " + std::to_string(worst) + ")",
       "-"});
  return false;
}

void soak_run::run_phase(size_t index) {
  const phase_plan &ph = plan_.phases[index];
  std::string why;
  if (index > 0 && ph.reload && !load(ph.set, &why)) {
    fail_setup("loading the library: " + why);
    return;
  }
  const int64_t until = state_.start_us + (ph.start_ms + ph.length_ms) * 1000;
  {
    std::lock_guard<std::mutex> lock(state_.mu);
    state_.phase = tally{};
    state_.phase.first_second = ph.start_ms / 1000;
  }
  forks_ = cancels_ = 0;
  callers_.clear();
  for (int t = 0; t < o_.threads; ++t) start_caller(static_cast<size_t>(t), until);
  rng faults{plan_.seed ^ (0x5DEECE66Dull * (index + 1))};
  for (const step &s : ph.steps) {
    const int64_t at = state_.start_us + s.at_ms * 1000;
    while (!state_.stop && now_us() < at) {
      reap_children(false);
      std::this_thread::sleep_for(TICK);
    }
    if (state_.stop) break;
    world_.apply(s, &why);
    if (!why.empty()) {
      std::cerr << PROGRAM << ": " << step_text(s, o_.servers) << ": " << why << "\n";
      why.clear();
    }
    applied_.push_back(s);
    if (ph.host_faults != 0) play_host_faults(ph, faults, until);
  }
  while (!state_.stop && now_us() < until) std::this_thread::sleep_for(TICK);
  for (pthread_t t : callers_) pthread_join(t, nullptr);
  reap_children(true);
  quiesce("at the end of phase " + std::to_string(index + 1));

  latency_figures f;
  {
    std::lock_guard<std::mutex> lock(state_.mu);
    f = figures_of(state_.phase);
  }
  char line[512];
  std::snprintf(line, sizeof line,
                "phase %zu/%zu %6.1f-%6.1f s%s%s%s: %zu changes; calls %llu, ok %llu, failed "
                "%llu; p50 %.1f ms, p99 %.1f ms, max %.1f ms",
                index + 1, plan_.phases.size(), static_cast<double>(ph.start_ms) / 1000.0,
                static_cast<double>(ph.start_ms + ph.length_ms) / 1000.0,
                ph.reload || index == 0 ? " load" : "", (ph.host_faults & HOST_FORK) ? " fork" : "",
                (ph.host_faults & HOST_CANCEL) ? " cancel" : "", ph.steps.size(),
                static_cast<unsigned long long>(f.calls), static_cast<unsigned long long>(f.ok),
                static_cast<unsigned long long>(f.calls - f.ok), f.p50_ms, f.p99_ms, f.max_ms);
  // The resident size and how much it grew over this phase, in KiB: a
  // library loaded for weeks must not grow phase after phase.
  const int64_t rss = rss_bytes();
  char resident[96];
  std::snprintf(resident, sizeof resident, "; resident %.1f MiB (%+lld KiB)",
                static_cast<double>(rss) / (1 << 20),
                static_cast<long long>((rss - rss_phase_start_) / 1024));
  rss_phase_start_ = rss;
  std::string text = line + std::string(resident);
  if (ph.host_faults != 0) {
    text += "; " + std::to_string(forks_) + " children forked, " + std::to_string(cancels_) +
            " callers cancelled";
  }
  if (index == 0 || ph.reload) {
    text += "\n  settings: " + settings_text(ph.set) +
            "\n  the library's load event: " + rules_.load_report;
  }
  std::cout << text << std::endl;
  phase_lines_.push_back(text);
}

int soak_run::run() {
  std::string why;
  std::filesystem::create_directories(o_.work_dir);
  if (!world_.start(&why)) {
    std::cerr << PROGRAM << ": " << why << "\n";
    return 2;
  }
  std::ofstream(o_.work_dir + "/sys_svr.conf") << world_.conf_text();
  setenv("SYS_CONF_PATH", o_.work_dir.c_str(), 1);
  setenv("DOVIRA_GATEWAY_HOST", o_.gateway_name.c_str(), 1);
  unsetenv("DOVIRA_TRACE");
  unsetenv("DOVIRA_CIPHER_KEY");
  std::cout << "soak: seed " << o_.seed << ", " << o_.seconds << " s, " << o_.threads
            << " threads, " << o_.servers << " servers on " << world_.address() << ", host faults "
            << o_.host_faults << std::endl;

  if (!stages_.open(&trace_setting_, &why)) {
    std::cerr << PROGRAM << ": " << why << "\n";
    return 2;
  }
  // The baseline: the library loaded, the servers up, no call made yet.
  if (!load(plan_.phases[0].set, &why)) {
    std::cerr << PROGRAM << ": loading the library: " << why << "\n";
    return 2;
  }
  // The timeline's room is taken now, so that the host's own bookkeeping
  // does not count as growth.
  state_.total.first_second = 0;
  state_.total.seconds.resize(static_cast<size_t>(o_.seconds) + 1);
  const std::vector<std::string> fd_base = open_descriptors();
  state_.start_us = now_us();
  stages_.start(state_.start_us, static_cast<size_t>(o_.seconds));
  rss_phase_start_ = rss_bytes();
  for (size_t i = 0; i < plan_.phases.size() && !state_.stop && setup_error_.empty(); ++i) {
    run_phase(i);
    // The first two phases bring the allocator's caches, the threads'
    // stacks and the library's tables in; what comes after is growth.
    if (i == RSS_SETTLE_PHASES - 1) rss_base_ = rss_bytes();
  }
  stages_.stop();
  if (!setup_error_.empty()) {
    std::cerr << PROGRAM << ": " << setup_error_ << "\n";
    return 2;
  }

  // Nothing grows: back in the starting state, the descriptors are those of
  // the start and the resident size has not run away.
  world_.restore(&why);
  quiesce("at the end of the run");
  // A look-up still under way in the system resolver holds its own socket
  // until the resolver's tries end (1 s each in the soak's namespace): the
  // count may take that long to come back.
  std::vector<std::string> fd_end = open_descriptors();
  int waited_ms = 0;
  while (fd_end.size() > fd_base.size() && waited_ms < 5000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    waited_ms += 100;
    fd_end = open_descriptors();
  }
  end_checks_.push_back("descriptors: " + std::to_string(fd_base.size()) + " at the start, " +
                        std::to_string(fd_end.size()) + " at the end" +
                        (waited_ms > 0 ? " (after " + std::to_string(waited_ms) + " ms)" : ""));
  if (fd_end.size() > fd_base.size()) {
    state_.report({"nothing grows: " + std::to_string(fd_end.size()) + " descriptors at the end, " +
                       std::to_string(fd_base.size()) +
                       " at the start; new:" + new_ones(fd_base, fd_end),
                   "-"});
  }
  check_resident_growth();
  close_library(o_.library, &lib_, &why);
  return finish();
}

// Nothing grows: from the end of the first two phases to the end of the
// run, the resident size grows by at most RSS_GROWTH_BYTES.
void soak_run::check_resident_growth() {
  const int64_t rss_end = rss_bytes();
  char text[256];
  if (rss_base_ == 0) {
    std::snprintf(text, sizeof text,
                  "resident size: %.1f MiB at the end (not checked: no phase after the first %d)",
                  static_cast<double>(rss_end) / (1 << 20), RSS_SETTLE_PHASES);
    end_checks_.push_back(text);
    return;
  }
  const int64_t growth = rss_end - rss_base_;
  std::snprintf(text, sizeof text,
                "resident size: %.1f MiB after phase %d, %.1f MiB at the end (%+lld KiB; at most "
                "%+lld KiB allowed)%s",
                static_cast<double>(rss_base_) / (1 << 20), RSS_SETTLE_PHASES,
                static_cast<double>(rss_end) / (1 << 20), static_cast<long long>(growth / 1024),
                static_cast<long long>(RSS_GROWTH_BYTES / 1024),
                RSS_MEANINGFUL ? "" : " (not checked under a sanitizer)");
  end_checks_.push_back(text);
  if (RSS_MEANINGFUL && growth > RSS_GROWTH_BYTES) {
    state_.report({std::string("nothing grows: ") + text, "-"});
  }
}

int soak_run::finish() {
  run_facts facts{o_.seed,      o_.seconds,   o_.threads,  o_.servers,
                  host_faults_, phase_lines_, end_checks_, &stages_.seconds()};
  std::cout << summary_text(facts, state_);
  if (!o_.json_path.empty()) std::ofstream(o_.json_path) << summary_json(facts, state_, plan_);
  if (state_.violations.empty()) return 0;
  const violation &v = state_.violations.front();
  std::cout << "\nSOAK FAILED, seed " << o_.seed << "\n  invariant: " << v.what
            << "\n  call: " << v.call << "\n  last schedule steps:\n";
  if (applied_.empty()) std::cout << "    (none yet: every server healthy, the DNS answering)\n";
  const size_t from = applied_.size() > LAST_STEPS ? applied_.size() - LAST_STEPS : 0;
  for (size_t i = from; i < applied_.size(); ++i) {
    std::cout << "    " << step_text(applied_[i], o_.servers) << "\n";
  }
  std::cout << "  replay: ./scripts/soak.sh --seed " << o_.seed << " --seconds " << o_.seconds
            << " --threads " << o_.threads << " --servers " << o_.servers << " --host-faults "
            << o_.host_faults << "\n";
  return 1;
}

int main_of(int argc, char **argv) {
  options o;
  CLI::App app{
      "Soak host: calls the library from many threads while a seeded schedule changes "
      "the servers and the DNS server, checking every call.",
      PROGRAM};
  app.add_option("--seconds", o.seconds, "length of the run")->check(CLI::Range(1, 86400));
  app.add_option("--seed", o.seed, "the seed (default: drawn from the clock and printed)");
  app.add_option("--threads", o.threads, "calling threads")->check(CLI::Range(1, 200));
  app.add_option("--servers", o.servers, "simulators")->check(CLI::Range(2, 9));
  app.add_option("--library", o.library, "the shared library to load");
  app.add_option("--gateway-name", o.gateway_name, "the gateway's host name");
  app.add_option("--address", o.address, "loopback address of the simulators");
  app.add_option("--other-address", o.other_address,
                 "loopback address without a server, for the DNS server's other answer");
  app.add_option("--dns-control", o.dns_control, "the DNS server's control file");
  app.add_option("--work-dir", o.work_dir, "directory for sys_svr.conf and the probe trace");
  app.add_option("--json", o.json_path, "write the summary as JSON here");
  app.add_option("--host-faults", o.host_faults, "comma-separated: fork, cancel, reload, none");
  app.add_option("--plant", o.plant, "a planted host fault, for testing the checks: swap")
      ->check(CLI::IsMember({"swap"}));
  app.add_option("--slack-ms", o.slack_ms, "allowed overrun of a known deadline");
  app.add_flag("--print-plan", o.print_plan, "print the plan of the seed and exit");
  try {
    app.parse(argc, argv);
    o.seed_given = app.count("--seed") > 0;
    parse_host_faults(o.host_faults);
  } catch (const CLI::ParseError &e) {
    // CLI11's exit prints the help or the error and returns 0 for --help; its various error codes
    // all become 2, the status for a bad flag.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // In whole seconds, so two runs started within the same second get the same seed.
  if (!o.seed_given) o.seed = static_cast<uint64_t>(std::time(nullptr));
  // The plan depends only on the seed, the length, the number of servers and the host faults, so
  // it can be shown before the addresses are asked for.
  if (o.print_plan) {
    std::cout << plan_text(
        make_plan(o.seed, o.seconds, o.servers, parse_host_faults(o.host_faults)));
    return 0;
  }
  if (o.address.empty() || o.other_address.empty() || o.dns_control.empty() || o.work_dir.empty()) {
    std::cerr << PROGRAM
              << ": --address, --other-address, --dns-control and --work-dir are needed "
                 "(scripts/soak.sh sets them)\n";
    return 2;
  }
  soak_run r(o);
  return r.run();
}

}  // namespace
}  // namespace soak

int main(int argc, char **argv) { return soak::main_of(argc, argv); }
