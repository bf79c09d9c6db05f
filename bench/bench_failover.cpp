// SPDX-License-Identifier: MIT
// dovi-bench-failover: what a gateway that does not answer costs the calls
// behind it. The gateway's address has a listener whose accept queue is kept
// full (connection attempts are dropped unanswered), a live backup is the
// second pair of sys_svr.conf, and SYS_SOCKET_TIMEOUT is 1. Each setting
// (the default, DOVIRA_RETRY_DELAY=0, a 100 ms stagger) runs 100 sequential
// calls and 16 threads of 20 calls on a freshly loaded library; an ordinary
// run against the backup alone gives the cost of a call without failover.
//   dovi-bench-failover [--json] [--quick]
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_sim.h"

namespace {

constexpr int TIMEOUT_S = 1;
constexpr int STAGGER_MS = 100;
const char GATEWAY[] = "127.0.0.93";
const char BACKUP[] = "127.0.0.94";

using req_ext_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                               uint32_t, int32_t *, uint32_t *);

double now_us() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A listener on GATEWAY:5692 that never accepts, its queue taken by fillers.
struct silent_gateway {
  int listener = -1;
  std::vector<int> fillers;

  bool open() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5692);
    inet_pton(AF_INET, GATEWAY, &addr.sin_addr);
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 0) != 0) {
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
      fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  }
  ~silent_gateway() {
    for (int fd : fillers) close(fd);
    if (listener >= 0) close(listener);
  }
};

struct run_figures {
  std::string setting;
  std::string shape;  // "sequential 100" or "16 threads x 20"
  double total_ms = 0;
  double first_ms = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int failed = 0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

// Loads the library with the given extra setting, runs `threads` threads of
// `calls` calls each and unloads it.
run_figures run(const std::string &library, const char *name, const char *value,
                const std::string &label, int threads, int calls) {
  setenv("SYS_SOCKET_TIMEOUT", std::to_string(TIMEOUT_S).c_str(), 1);
  unsetenv("DOVIRA_RETRY_DELAY");
  unsetenv("DOVIRA_CONNECT_STAGGER_MS");
  if (name != nullptr) setenv(name, value, 1);
  run_figures f;
  f.setting = label;
  f.shape = threads == 1 ? "sequential " + std::to_string(calls)
                         : std::to_string(threads) + " threads x " + std::to_string(calls);
  void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "dovi-bench-failover: %s\n", dlerror());
    std::exit(1);
  }
  const auto req = reinterpret_cast<req_ext_fn>(dlsym(handle, "DOVIRA_api_req_netbar_lv_ext"));
  std::vector<std::vector<double>> times(static_cast<size_t>(threads));
  std::vector<int> failed(static_cast<size_t>(threads), 0);
  const double start = now_us();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        uint8_t reply[512];
        uint32_t reply_len = sizeof reply;
        char err[256];
        int32_t extra = 0;
        uint32_t extra_len = 0;
        const double t0 = now_us();
        req(7, 42, "10.1.2.3", reply, &reply_len, err, sizeof err, &extra, &extra_len);
        times[static_cast<size_t>(t)].push_back((now_us() - t0) / 1000);
        if (err[0] != '\0') ++failed[static_cast<size_t>(t)];
      }
    });
  }
  for (auto &th : pool) th.join();
  f.total_ms = (now_us() - start) / 1000;
  dlclose(handle);
  std::vector<double> all;
  for (int t = 0; t < threads; ++t) {
    all.insert(all.end(), times[static_cast<size_t>(t)].begin(),
               times[static_cast<size_t>(t)].end());
    f.failed += failed[static_cast<size_t>(t)];
  }
  f.first_ms = times[0].empty() ? 0 : times[0][0];
  f.p50_ms = percentile(all, 0.5);
  f.p99_ms = percentile(all, 0.99);
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  bool json = false;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: dovi-bench-failover [--json] [--quick]\n");
      return 2;
    }
  }
  const std::string library = DOVI_BENCH_LIBRARY_PATH;
  const std::string conf_dir = "/tmp/dovi-bench-failover-" + std::to_string(getpid());
  std::system(("mkdir -p " + conf_dir).c_str());
  std::ofstream(conf_dir + "/sys_svr.conf") << "127.0.0.1 1\n" << BACKUP << " 5692\n";
  setenv("SYS_CONF_PATH", conf_dir.c_str(), 1);
  unsetenv("DOVIRA_CIPHER_KEY");

  gateway_sim::config cfg;
  cfg.address = BACKUP;
  cfg.port = 5692;
  cfg.quiet = true;
  gateway_sim::server backup(cfg);
  std::string error;
  if (!backup.start(&error)) {
    std::fprintf(stderr, "dovi-bench-failover: %s\n", error.c_str());
    return 1;
  }
  const int seq = quick ? 20 : 100;
  const int per_thread = quick ? 5 : 20;
  std::vector<run_figures> runs;
  // Ordinary calls: the backup as the gateway, nothing to fail over from.
  setenv("DOVIRA_GATEWAY_HOST", BACKUP, 1);
  runs.push_back(run(library, nullptr, nullptr, "ordinary", 1, seq));
  runs.push_back(run(library, nullptr, nullptr, "ordinary", 16, per_thread));

  silent_gateway gateway;
  if (!gateway.open()) {
    std::fprintf(stderr, "dovi-bench-failover: cannot hold %s:5692 silent\n", GATEWAY);
    return 1;
  }
  setenv("DOVIRA_GATEWAY_HOST", GATEWAY, 1);
  struct setting {
    const char *label, *name, *value;
  };
  const std::string stagger = std::to_string(STAGGER_MS);
  const setting settings[] = {
      {"default", nullptr, nullptr},
      {"DOVIRA_RETRY_DELAY=0", "DOVIRA_RETRY_DELAY", "0"},
      {"DOVIRA_CONNECT_STAGGER_MS=100", "DOVIRA_CONNECT_STAGGER_MS", stagger.c_str()}};
  for (const setting &s : settings) {
    std::fprintf(stderr, "failover: %s...\n", s.label);
    runs.push_back(run(library, s.name, s.value, s.label, 1, seq));
    runs.push_back(run(library, s.name, s.value, s.label, 16, per_thread));
  }
  backup.stop();
  std::system(("rm -rf " + conf_dir).c_str());

  // The goals: with the default, the sequential calls cost less than one
  // time-out plus as many ordinary calls; with a stagger, the first call
  // less than two staggers plus an ordinary call.
  const run_figures &ordinary = runs[0];
  const run_figures &def = runs[2];
  const run_figures &stag = runs[6];
  const bool default_ok = def.total_ms < TIMEOUT_S * 1000.0 + ordinary.total_ms;
  const bool stagger_ok = stag.first_ms < 2.0 * STAGGER_MS + ordinary.p50_ms;

  if (json) {
    std::printf("{\"timeout_s\": %d, \"stagger_ms\": %d, \"runs\": [\n", TIMEOUT_S, STAGGER_MS);
    for (size_t i = 0; i < runs.size(); ++i) {
      const run_figures &r = runs[i];
      std::printf(
          "  {\"setting\": \"%s\", \"shape\": \"%s\", \"total_ms\": %.1f, \"first_ms\": %.2f, "
          "\"p50_ms\": %.3f, \"p99_ms\": %.3f, \"failed\": %d}%s\n",
          r.setting.c_str(), r.shape.c_str(), r.total_ms, r.first_ms, r.p50_ms, r.p99_ms, r.failed,
          i + 1 < runs.size() ? "," : "");
    }
    std::printf(
        "], \"default_sequential_under_one_timeout_plus_ordinary\": %s, "
        "\"stagger_first_call_under_two_staggers_plus_ordinary\": %s}\n",
        default_ok ? "true" : "false", stagger_ok ? "true" : "false");
  } else {
    std::printf("failover past a silent gateway, SYS_SOCKET_TIMEOUT=%d\n", TIMEOUT_S);
    std::printf("%-31s %-18s %10s %10s %9s %9s %6s\n", "setting", "calls", "total ms", "first ms",
                "p50 ms", "p99 ms", "failed");
    for (const run_figures &r : runs) {
      std::printf("%-31s %-18s %10.1f %10.2f %9.3f %9.3f %6d\n", r.setting.c_str(), r.shape.c_str(),
                  r.total_ms, r.first_ms, r.p50_ms, r.p99_ms, r.failed);
    }
    std::printf("default: %d sequential calls %.0f ms < %d ms + %.0f ms ordinary: %s\n", seq,
                def.total_ms, TIMEOUT_S * 1000, ordinary.total_ms, default_ok ? "yes" : "NO");
    std::printf("stagger: first call %.1f ms < 2 x %d ms + %.2f ms: %s\n", stag.first_ms,
                STAGGER_MS, ordinary.p50_ms, stagger_ok ? "yes" : "NO");
    if (quick) std::printf("(--quick: too few calls for the default's goal to mean much)\n");
  }
  return 0;
}
