// SPDX-License-Identifier: MIT
// dovi-bench: the library against the floor of this machine, side by side in
// one run. A gateway simulator answers on a loopback address of its own
// (port 5692) and sends each reply with its FIN; in alternating rounds the
// library's extended request function, called through the real shared
// library loaded with dlopen, and a raw client that does the design's work
// and nothing more (bench_floor.cpp) run the same closed loop
// (bench_runs.cpp). It also counts the system calls of a request on each
// side, measures the cost of failing over past a refused and past a silent
// server, the stack a request touches, and the message layer's
// micro-benchmarks; bench_report.cpp prints it all.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "bench_peers.h"
#include "bench_report.h"
#include "bench_runs.h"
#include "gateway_sim.h"

using namespace dovi_bench;

namespace {

// Fail-over.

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

  // Every call meets the silent slot here: the library would otherwise try
  // it last after the first call (dovi-bench-failover measures that).
  fd_holder listener, filler;
  setenv("DOVIRA_RETRY_DELAY", "0", 1);
  const bool loaded = hold_silent_slot(opt.silent_address, &listener, &filler, &why) &&
                      lib.load(opt.library, library_env{opt.silent_address, conf.path, "1"}, &why);
  unsetenv("DOVIRA_RETRY_DELAY");
  if (!loaded) {
    res.silent_why_not = why;
    return res;
  }
  res.silent = dovi_bench::measure_sequence(silent_n, one(lib));
  res.silent_ran = true;
  res.stacks.push_back(stack_path{"fail-over past a silent slot",
                                  request_stack([&lib, expect] { lib.request(expect); })});
  return res;
}

// Micro-benchmarks of the message layer (bench_msg.cpp, built in here too).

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

}  // namespace

int main(int argc, char **argv) {
  options opt;
  std::string threads_text = "1,8,64,128";
  CLI::App app{"Benchmarks the library against a raw client doing the same requests.",
               "dovi-bench"};
  app.add_flag("--json", opt.json, "print one JSON document instead of the plain report");
  app.add_flag("--quick", opt.quick,
               "a short run: 2 rounds of 0.2 s, too few for a verdict, so none is given");
  app.add_flag("--wide", opt.wide,
               "the plain report's table with every column (p90, max, the rounds' ranges, "
               "context switches, the gateway's CPU); the JSON always has them");
  app.add_option("--threads", threads_text, "thread counts, comma-separated")
      ->capture_default_str();
  app.add_option("--rounds", opt.rounds, "rounds per side and cell")->capture_default_str();
  app.add_option("--seconds", opt.seconds, "seconds per round and side")->capture_default_str();
  app.add_option("--slice", opt.slice,
                 "seconds of each turn within a round, the sides taking turns on the same "
                 "threads (0: each side's round on threads of its own)")
      ->capture_default_str();
  app.add_option("--sim-threads", opt.sim_threads, "threads of the gateway simulator")
      ->capture_default_str();
  app.add_option("--server", opt.server,
                 "the gateway of the main runs: fast (one pinned accept loop per core) or sim")
      ->check(CLI::IsMember({"fast", "sim"}))
      ->capture_default_str();
  app.add_option("--server-threads", opt.server_threads,
                 "accept loops of the fast gateway (0: one per core)")
      ->capture_default_str();
  app.add_option("--address", opt.address, "the loopback address the simulator listens on")
      ->capture_default_str();
  app.add_option("--library", opt.library, "the shared library to load")->capture_default_str();
  app.add_option("--bodies", opt.bodies, "reply bodies: short, long or both")
      ->check(CLI::IsMember({"short", "long", "both"}))
      ->capture_default_str();
  app.add_option("--only", opt.only, "run one side alone (for a profiler): library or floor")
      ->check(CLI::IsMember({"library", "floor"}));
  app.add_flag("!--no-localhost", opt.localhost, "skip the configuration that looks up localhost");
  app.add_flag("!--no-micro", opt.micro, "skip the message-layer micro-benchmarks");
  app.add_flag("!--no-syscalls", opt.syscalls, "skip counting system calls with strace");
  app.add_option("--budget", opt.budget_s, "seconds after which the run is ended")
      ->capture_default_str();
  std::string child_side;
  int child_requests = 0;
  std::string child_conf;
  app.add_option("--syscall-child", child_side, "(internal) run requests of one side and exit")
      ->check(CLI::IsMember({"library", "floor"}));
  app.add_option("--syscall-requests", child_requests, "(internal) requests of the child");
  app.add_option("--conf-dir", child_conf, "(internal) SYS_CONF_PATH of the child");
  CLI11_PARSE(app, argc, argv);
  if (!child_side.empty()) return run_syscall_child(opt, child_side, child_requests, child_conf);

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
      !(opt.slice >= 0 && opt.slice <= opt.seconds) || opt.sim_threads < 1 ||
      opt.sim_threads > 256 || opt.server_threads < 0 || opt.server_threads > 256) {
    std::fprintf(stderr,
                 "dovi-bench: --rounds 1..100, --seconds 0..60, --slice 0..seconds, "
                 "--sim-threads 1..256, --server-threads 0..256\n");
    return 2;
  }
  set_progress_to_stderr(opt.json);
  // Whatever happens, the run ends: SIGALRM's default action ends the process.
  alarm(static_cast<unsigned>(opt.budget_s));

  const unsigned cores = std::thread::hardware_concurrency();
  say("dovi-bench: %s\n", opt.library.c_str());
  if (opt.server == "fast") {
    say("%u cores; fast gateway with %d pinned accept loops (fail-over and system calls:\n"
        "simulator with %d threads)\n",
        cores, opt.server_threads > 0 ? opt.server_threads : static_cast<int>(cores),
        opt.sim_threads);
  } else {
    say("%u cores; simulator with %d threads\n", cores, opt.sim_threads);
  }
  say("%d rounds of %.2f s per side and cell, alternating A B / B A", opt.rounds, opt.seconds);
  if (opt.slice > 0 && opt.only.empty()) {
    say(", within a round turns of %.2f s on\nthe same threads", opt.slice);
  }
  say("; figures are medians over the rounds\n");

  bench_results results;
  results.opt = &opt;
  results.cores = cores;
  if (opt.micro) {
    say("message layer micro-benchmarks...\n");
    results.micro = run_micro(opt.quick);
  }

  temp_dir empty_conf;
  if (empty_conf.path.empty()) {
    std::fprintf(stderr, "dovi-bench: cannot create a temporary directory\n");
    return 1;
  }

  say("fail-over...\n");
  const failover_result fo = run_failover(opt);

  say("A = library, B = floor\n");
  std::vector<size_t> bodies;  // 0: the simulator's own short body
  if (opt.bodies != "long") bodies.push_back(0);
  if (opt.bodies != "short") bodies.push_back(LONG_BODY);
  const config_result dotted = run_config(opt, opt.address, opt.address, bodies, empty_conf.path);
  if (!dotted.ran) {
    std::fprintf(stderr, "dovi-bench: %s\n", dotted.why_not.c_str());
    return 1;
  }
  config_result local;
  local.host = "localhost";
  local.address = "127.0.0.1";
  local.why_not = "skipped (--no-localhost)";
  if (opt.localhost) {
    // One body size shows what the look-up of a name adds.
    local = run_config(opt, "localhost", "127.0.0.1", {bodies.front()}, empty_conf.path);
    if (!local.ran) say("localhost configuration not run: %s\n", local.why_not.c_str());
  }

  say("system calls per request...\n");
  results.syscalls = opt.syscalls ? count_syscalls(opt, empty_conf.path) : syscall_counts{};
  if (!opt.syscalls) results.syscalls.why_not = "skipped (--no-syscalls)";
  results.dotted = dotted;
  results.local = local;
  results.failover = fo;
  if (opt.json) {
    std::fputs(json_report(results).c_str(), stdout);
  } else {
    print_report(results);
  }
  return 0;
}
