// SPDX-License-Identifier: MIT
// dovi-bench-failover: what a gateway that does not answer costs the calls
// behind it. The gateway's address has a listener whose accept queue is kept
// full (connection attempts are dropped unanswered, bench_peers.cpp), a live backup is the
// second pair of sys_svr.conf, and SYS_SOCKET_TIMEOUT is 1. Each setting
// (the default, DOVIRA_RETRY_DELAY=0, a 100 ms stagger) runs 100 sequential
// calls and 16 threads of 20 calls on a freshly loaded library; an ordinary
// run against the backup alone gives the cost of a call without failover.
//   dovi-bench-failover [--json] [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "bench_runs.h"
#include "gateway_sim.h"

using namespace dovi_bench;

namespace {

constexpr int TIMEOUT_S = 1;
constexpr int STAGGER_MS = 100;
const char GATEWAY[] = "127.0.0.93";
const char BACKUP[] = "127.0.0.94";

double now_us() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
run_figures run(const std::string &library_path, const library_env &env, const char *name,
                const char *value, const std::string &label, int threads, int calls) {
  unsetenv("DOVIRA_RETRY_DELAY");
  unsetenv("DOVIRA_CONNECT_STAGGER_MS");
  if (name != nullptr) setenv(name, value, 1);
  run_figures f;
  f.setting = label;
  f.shape = threads == 1 ? "sequential " + std::to_string(calls)
                         : std::to_string(threads) + " threads x " + std::to_string(calls);
  library lib;
  std::string why;
  if (!lib.load(library_path, env, &why)) {
    std::fprintf(stderr, "dovi-bench-failover: %s\n", why.c_str());
    std::exit(1);
  }
  std::vector<std::vector<double>> times(static_cast<size_t>(threads));
  std::vector<int> failed(static_cast<size_t>(threads), 0);
  const double start = now_us();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const double t0 = now_us();
        const bool failed_call = !lib.request_text().empty();
        times[static_cast<size_t>(t)].push_back((now_us() - t0) / 1000);
        if (failed_call) ++failed[static_cast<size_t>(t)];
      }
    });
  }
  for (auto &th : pool) th.join();
  f.total_ms = (now_us() - start) / 1000;
  lib.unload();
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
  const temp_dir conf;
  std::ofstream(conf.path + "/sys_svr.conf") << "127.0.0.1 1\n" << BACKUP << " 5692\n";
  const std::string timeout = std::to_string(TIMEOUT_S);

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
  const library_env ordinary_env{BACKUP, conf.path, timeout};
  runs.push_back(run(library, ordinary_env, nullptr, nullptr, "ordinary", 1, seq));
  runs.push_back(run(library, ordinary_env, nullptr, nullptr, "ordinary", 16, per_thread));

  fd_holder listener, filler;
  if (!hold_silent_slot(GATEWAY, &listener, &filler, &error)) {
    std::fprintf(stderr, "dovi-bench-failover: %s\n", error.c_str());
    return 1;
  }
  const library_env failover_env{GATEWAY, conf.path, timeout};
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
    runs.push_back(run(library, failover_env, s.name, s.value, s.label, 1, seq));
    runs.push_back(run(library, failover_env, s.name, s.value, s.label, 16, per_thread));
  }
  backup.stop();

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
        quick        ? "null"
        : default_ok ? "true"
                     : "false",
        quick        ? "null"
        : stagger_ok ? "true"
                     : "false");
  } else {
    std::printf("failover past a silent gateway, SYS_SOCKET_TIMEOUT=%d\n", TIMEOUT_S);
    std::printf("%-31s %-18s %10s %10s %9s %9s %6s\n", "setting", "calls", "total ms", "first ms",
                "p50 ms", "p99 ms", "failed");
    for (const run_figures &r : runs) {
      std::printf("%-31s %-18s %10.1f %10.2f %9.3f %9.3f %6d\n", r.setting.c_str(), r.shape.c_str(),
                  r.total_ms, r.first_ms, r.p50_ms, r.p99_ms, r.failed);
    }
    // A goal missed says by how much; a quick run's calls are too few to
    // judge by, so it gives no verdict.
    if (quick) {
      std::printf("no verdict: --quick makes too few calls to judge the goals by\n");
      return 0;
    }
    const double default_goal = TIMEOUT_S * 1000.0 + ordinary.total_ms;
    const double stagger_goal = 2.0 * STAGGER_MS + ordinary.p50_ms;
    std::printf(
        "default: %d sequential calls took %.0f ms, goal under %d ms + %.0f ms ordinary: %s", seq,
        def.total_ms, TIMEOUT_S * 1000, ordinary.total_ms, default_ok ? "yes" : "NO");
    if (!default_ok) std::printf(" (%.0f ms over)", def.total_ms - default_goal);
    std::printf("\nstagger: first call took %.1f ms, goal under 2 x %d ms + %.2f ms: %s",
                stag.first_ms, STAGGER_MS, ordinary.p50_ms, stagger_ok ? "yes" : "NO");
    if (!stagger_ok) std::printf(" (%.1f ms over)", stag.first_ms - stagger_goal);
    std::printf("\n");
  }
  return 0;
}
