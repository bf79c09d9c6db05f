// SPDX-License-Identifier: MIT
// dovi-bench-hung: what a hung gateway costs the calls behind it. The gateway
// accepts, reads the request and never replies (the simulator's silent
// fault); a live backup is the second pair of sys_svr.conf, and
// SYS_SOCKET_TIMEOUT is 1. Each setting runs on a freshly loaded library:
// the defaults and DOVIRA_RESEND_UNANSWERED=1 with 100 sequential calls and
// 16 threads of 20 calls, DOVIRA_RETRY_DELAY=0 (every call meets the
// gateway) with 10 sequential calls; ordinary calls against the backup
// alone give the cost of a call that meets no hung server.
//   dovi-bench-hung [--json] [--quick] [--library PATH]
// (--library: another build of the library, to compare)
#include <atomic>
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
constexpr int THREADS = 16;
const char GATEWAY[] = "127.0.0.95";
const char BACKUP[] = "127.0.0.96";

struct row {
  std::string setting;
  int threads = 1;
  int calls_each = 0;
  double total_ms = 0;
  double slowest_ms = 0;
  int accepted = 0;  // calls answered by a server with an empty error text
  int calls() const { return threads * calls_each; }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The settings of one row, in the environment before the library loads.
void put_settings(const char *resend, const char *retry_delay) {
  unsetenv("DOVIRA_CONNECT_STAGGER_MS");
  unsetenv("DOVIRA_CALL_TIMEOUT_MS");
  if (resend != nullptr) {
    setenv("DOVIRA_RESEND_UNANSWERED", resend, 1);
  } else {
    unsetenv("DOVIRA_RESEND_UNANSWERED");
  }
  if (retry_delay != nullptr) {
    setenv("DOVIRA_RETRY_DELAY", retry_delay, 1);
  } else {
    unsetenv("DOVIRA_RETRY_DELAY");
  }
}

row measure(const std::string &library_path, const library_env &env, const std::string &setting,
            int threads, int calls_each) {
  row r;
  r.setting = setting;
  r.threads = threads;
  r.calls_each = calls_each;
  library lib;
  std::string why;
  if (!lib.load(library_path, env, &why)) {
    std::fprintf(stderr, "dovi-bench-hung: %s\n", why.c_str());
    std::exit(1);
  }
  std::atomic<int> accepted{0};
  std::vector<double> slowest(static_cast<size_t>(threads), 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls_each; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (lib.request_text().empty()) ++accepted;
        double &worst = slowest[static_cast<size_t>(t)];
        const double took = ms_since(t0);
        if (took > worst) worst = took;
      }
    });
  }
  for (auto &th : pool) th.join();
  r.total_ms = ms_since(start);
  r.accepted = accepted.load();
  for (const double w : slowest) {
    if (w > r.slowest_ms) r.slowest_ms = w;
  }
  return r;
}

}  // namespace

int main(int argc, char **argv) {
  bool json = false;
  bool quick = false;
  std::string library_path = DOVI_BENCH_LIBRARY_PATH;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc) {
      library_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: dovi-bench-hung [--json] [--quick] [--library PATH]\n");
      return 2;
    }
  }
  const temp_dir conf;
  std::ofstream(conf.path + "/sys_svr.conf") << "127.0.0.1 1\n" << BACKUP << " 5692\n";
  const std::string timeout = std::to_string(TIMEOUT_S);

  std::string error;
  gateway_sim::config backup_cfg;
  backup_cfg.address = BACKUP;
  backup_cfg.port = GATEWAY_PORT_NUMBER;
  backup_cfg.quiet = true;
  gateway_sim::server backup(backup_cfg);
  gateway_sim::config hung_cfg = backup_cfg;
  hung_cfg.address = GATEWAY;
  hung_cfg.threads = 4;
  // Silent for longer than the whole run: it holds every connection it took.
  if (!gateway_sim::parse_fault("silent=120000", &hung_cfg.default_fault, &error) ||
      !backup.start(&error)) {
    std::fprintf(stderr, "dovi-bench-hung: %s\n", error.c_str());
    return 1;
  }
  gateway_sim::server hung(hung_cfg);
  if (!hung.start(&error)) {
    std::fprintf(stderr, "dovi-bench-hung: %s\n", error.c_str());
    return 1;
  }

  const int seq = quick ? 20 : 100;
  const int per_thread = quick ? 5 : 20;
  std::vector<row> rows;
  std::fprintf(stderr, "hung gateway: ordinary calls...\n");
  put_settings(nullptr, nullptr);
  const library_env ordinary_env{BACKUP, conf.path, timeout};
  rows.push_back(measure(library_path, ordinary_env, "ordinary", 1, seq));
  rows.push_back(measure(library_path, ordinary_env, "ordinary", THREADS, per_thread));

  const library_env hung_env{GATEWAY, conf.path, timeout};
  struct setting {
    const char *label, *resend, *retry_delay;
    int seq_calls, per_thread_calls;
  };
  const setting settings[] = {
      {"default", nullptr, nullptr, seq, per_thread},
      {"DOVIRA_RESEND_UNANSWERED=1", "1", nullptr, seq, per_thread},
      {"DOVIRA_RETRY_DELAY=0", nullptr, "0", 10, 0},
  };
  for (const setting &s : settings) {
    std::fprintf(stderr, "hung gateway: %s...\n", s.label);
    put_settings(s.resend, s.retry_delay);
    rows.push_back(measure(library_path, hung_env, s.label, 1, s.seq_calls));
    if (s.per_thread_calls > 0) {
      rows.push_back(measure(library_path, hung_env, s.label, THREADS, s.per_thread_calls));
    }
  }
  put_settings(nullptr, nullptr);
  hung.stop();
  backup.stop();

  // The goals: the sequential calls cost under one time-out plus as many
  // ordinary calls; by default one sequential call fails and at most one per
  // thread, with resend none.
  const double budget_seq = TIMEOUT_S * 1000.0 + rows[0].total_ms;
  const double budget_threads = TIMEOUT_S * 1000.0 + rows[1].total_ms;
  const row &def_seq = rows[2], &def_thr = rows[3], &res_seq = rows[4], &res_thr = rows[5];
  // Each condition a goal misses is named, with its figures.
  std::string default_why, resend_why;
  const auto need = [](std::string *why, bool ok, const std::string &what) {
    if (!ok) *why += (why->empty() ? "" : "; ") + what;
  };
  const auto failed_text = [](const row &r, int allowed) {
    return std::to_string(r.calls() - r.accepted) + " of " + std::to_string(r.calls()) + " " +
           (r.threads == 1 ? "sequential" : "threaded") + " calls failed, at most " +
           std::to_string(allowed) + " allowed";
  };
  const auto slow_text = [](const row &r, double budget) {
    char t[160];
    std::snprintf(t, sizeof t, "the %s run took %.0f ms, over its %.0f ms",
                  r.threads == 1 ? "sequential" : "threaded", r.total_ms, budget);
    return std::string(t);
  };
  need(&default_why, def_seq.accepted >= def_seq.calls() - 1, failed_text(def_seq, 1));
  need(&default_why, def_thr.accepted >= def_thr.calls() - THREADS, failed_text(def_thr, THREADS));
  need(&default_why, def_seq.total_ms < budget_seq, slow_text(def_seq, budget_seq));
  need(&default_why, def_thr.total_ms < budget_threads, slow_text(def_thr, budget_threads));
  need(&resend_why, res_seq.accepted == res_seq.calls(), failed_text(res_seq, 0));
  need(&resend_why, res_thr.accepted == res_thr.calls(), failed_text(res_thr, 0));
  need(&resend_why, res_seq.total_ms < budget_seq, slow_text(res_seq, budget_seq));
  need(&resend_why, res_thr.total_ms < budget_threads, slow_text(res_thr, budget_threads));
  const bool default_ok = default_why.empty();
  const bool resend_ok = resend_why.empty();

  if (json) {
    std::printf("{\"timeout_s\": %d, \"runs\": [\n", TIMEOUT_S);
    for (size_t i = 0; i < rows.size(); ++i) {
      const row &r = rows[i];
      std::printf(
          "  {\"setting\": \"%s\", \"threads\": %d, \"calls\": %d, \"accepted\": %d, "
          "\"total_ms\": %.1f, \"slowest_ms\": %.1f}%s\n",
          r.setting.c_str(), r.threads, r.calls(), r.accepted, r.total_ms, r.slowest_ms,
          i + 1 < rows.size() ? "," : "");
    }
    std::printf("], \"default_goal_met\": %s, \"resend_goal_met\": %s}\n",
                quick        ? "null"
                : default_ok ? "true"
                             : "false",
                quick       ? "null"
                : resend_ok ? "true"
                            : "false");
  } else {
    std::printf("failover past a hung gateway (accepts, never replies), SYS_SOCKET_TIMEOUT=%d\n",
                TIMEOUT_S);
    std::printf("%-28s %8s %6s %9s %10s %11s\n", "setting", "threads", "calls", "accepted",
                "total ms", "slowest ms");
    for (const row &r : rows) {
      std::printf("%-28s %8d %6d %9d %10.1f %11.1f\n", r.setting.c_str(), r.threads, r.calls(),
                  r.accepted, r.total_ms, r.slowest_ms);
    }
    if (quick) {
      std::printf("no verdict: --quick makes too few calls to judge the goals by\n");
      return 0;
    }
    std::printf(
        "default: at most 1 of %d sequential and %d of %d threaded calls fail,\n"
        "  each run under one time-out plus its ordinary calls: %s%s%s\n",
        def_seq.calls(), THREADS, def_thr.calls(), default_ok ? "yes" : "NO",
        default_ok ? "" : ": ", default_why.c_str());
    std::printf("resend: every call accepted, same budgets: %s%s%s\n", resend_ok ? "yes" : "NO",
                resend_ok ? "" : ": ", resend_why.c_str());
  }
  return 0;
}
