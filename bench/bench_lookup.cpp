// SPDX-License-Identifier: MIT
// dovi-bench-lookup: the gateway given by name against the same gateway
// given as a dotted address, and what a DNS outage costs. Runs beside a DNS
// server of its own in a mount namespace whose resolver names only that
// server (tests/api/run_with_dns.sh starts both), with a hosts file that
// maps DOVI_BENCH_HOSTS_NAME to the simulator's address.
//
// Rows: the closed-loop p50 at 1 and 64 threads with the gateway dotted,
// named through the hosts file and named through the DNS server (default
// TTL, and TTL 0: a look-up and its wait on every call), in alternating
// rounds, with the DNS queries over the run. Outages:
// a server that goes silent after one answer (DOVIRA_LOOKUP_TTL=1, calls
// spread over 5 s), and one silent from the start with a live backup in
// sys_svr.conf (SYS_SOCKET_TIMEOUT=1).
//   dovi-bench-lookup [--json] [--quick] [--library PATH] [--outage-calls N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "bench_peers.h"
#include "bench_runs.h"
#include "gateway_sim.h"
#include "support/test_dns.h"
#include "sys/sys_lib.h"
#include "sys/sys_lookup.h"
#include "sys/sys_status.h"

using namespace dovi_bench;
using dovi_test::test_dns;
using dovi_test::test_dns_queries;
using dovi_test::test_dns_set;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string env_or(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

struct row {
  std::string gateway;  // "dotted", "hosts file", "DNS server"
  int threads = 0;
  double p50_us = 0;
  double cpu_us = 0;  // CPU time per request: less disturbed by other load
  double rps = 0;
  uint64_t errors = 0;
  int queries = 0;  // DNS queries over the row's rounds
};

struct outage {
  std::string name;
  int calls = 0;
  int accepted = 0;
  int waited = 0;   // calls that took longer than WAITED_MS
  int lookups = 0;  // look-ups started, from the trace
  int queries = 0;
  double first_ms = 0;
  double max_rest_ms = 0;
  double total_ms = 0;
};

constexpr double WAITED_MS = 100;

int count_lookups(const std::string &trace_path) {
  std::ifstream in(trace_path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find("event=lookup") == std::string::npos) continue;
    // A look-up this call waited for, or one it started and left running.
    const bool waited = line.find("waited_us=0 ") == std::string::npos;
    if (line.find("result=refresh_started") != std::string::npos ||
        (waited && line.find("result=kept") == std::string::npos)) {
      ++n;
    }
  }
  return n;
}

// One outage: `calls` calls, `gap_ms` apart, after `setup` has switched the
// DNS server.
outage run_outage(const std::string &name, const std::string &library_path, const library_env &env,
                  const test_dns &dns, const char *before_mode, const char *during_mode, int calls,
                  double gap_ms) {
  outage o;
  o.name = name;
  o.calls = calls;
  const temp_dir trace_dir;
  const std::string trace = trace_dir.path + "/trace.log";
  setenv("DOVIRA_TRACE", trace.c_str(), 1);
  if (before_mode != nullptr) test_dns_set(dns, before_mode);
  library lib;
  std::string why;
  if (!lib.load(library_path, env, &why)) {
    std::fprintf(stderr, "dovi-bench-lookup: %s\n", why.c_str());
    std::exit(1);
  }
  if (before_mode != nullptr && !lib.request_text().empty()) {
    std::fprintf(stderr, "dovi-bench-lookup: %s: the first answer did not serve a call\n",
                 name.c_str());
  }
  test_dns_set(dns, during_mode);
  const int queries_before = test_dns_queries(dns);
  const double start = now_ms();
  for (int i = 0; i < calls; ++i) {
    const double due = start + gap_ms * i;
    while (now_ms() < due) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double t0 = now_ms();
    const bool ok = lib.request_text().empty();
    const double took = now_ms() - t0;
    if (ok) ++o.accepted;
    if (took > WAITED_MS) ++o.waited;
    if (i == 0) {
      o.first_ms = took;
    } else {
      o.max_rest_ms = std::max(o.max_rest_ms, took);
    }
  }
  o.total_ms = now_ms() - start;
  o.queries = test_dns_queries(dns) - queries_before;
  lib.unload();
  unsetenv("DOVIRA_TRACE");
  o.lookups = count_lookups(trace);
  return o;
}

// Nanoseconds per look-up of host through this process's own copy of the
// library's internals, once the first look-up has filled the cache.
double lookup_ns(const std::string &host, int n) {
  lookup_outcome o;
  sys_lookup_host(host.c_str(), 2000000, &o);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) sys_lookup_host(host.c_str(), 2000000, &o);
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

}  // namespace

int main(int argc, char **argv) {
  bool json = false;
  bool quick = false;
  std::string library_path = DOVI_BENCH_LIBRARY_PATH;
  int outage_calls = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--library" && i + 1 < argc) {
      library_path = argv[++i];
    } else if (a == "--outage-calls" && i + 1 < argc) {
      outage_calls = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: dovi-bench-lookup [--json] [--quick] [--library PATH] "
                   "[--outage-calls N]\n");
      return 2;
    }
  }
  test_dns dns;
  if (!dovi_test::test_dns_from_env(&dns)) {
    std::fprintf(stderr, "dovi-bench-lookup: run through tests/api/run_with_dns.sh\n");
    return 2;
  }
  const std::string sim_addr = env_or("DOVI_BENCH_HOSTS_ADDR", "127.0.0.95");
  const std::string hosts_name = env_or("DOVI_BENCH_HOSTS_NAME", "");

  gateway_sim::config cfg;
  cfg.address = sim_addr;
  cfg.port = GATEWAY_PORT_NUMBER;
  cfg.threads = 8;
  cfg.quiet = true;
  cfg.record_limit = 0;
  gateway_sim::server sim(cfg);
  std::string why;
  if (!sim.start(&why)) {
    std::fprintf(stderr, "dovi-bench-lookup: %s\n", why.c_str());
    return 1;
  }
  const temp_dir conf;
  unsetenv("DOVIRA_LOOKUP_TTL");
  unsetenv("DOVIRA_TRACE");
  test_dns_set(dns, "answer " + sim_addr);

  // The look-up's own cost per call: a cache hit against a dotted address.
  sys_lib_load();
  const int lookups = quick ? 200000 : 2000000;
  const double dotted_ns = lookup_ns(sim_addr, lookups);
  const double hit_ns = lookup_ns(dns.name, lookups);
  sys_lib_unload();

  // Rows: alternating rounds of each way of giving the gateway.
  // TTL 0 looks the name up on every call: what a wait for a look-up costs.
  struct way {
    const char *label;
    std::string host;
    const char *ttl;  // DOVIRA_LOOKUP_TTL, or null for the default
  };
  std::vector<way> ways = {{"dotted", sim_addr, nullptr},
                           {"DNS server", dns.name, nullptr},
                           {"DNS, TTL 0", dns.name, "0"}};
  if (!hosts_name.empty()) ways.insert(ways.begin() + 1, way{"hosts file", hosts_name, nullptr});
  const int rounds = quick ? 3 : 9;
  const double seconds = quick ? 0.2 : 0.4;
  std::vector<row> rows;
  for (const int threads : {1, 64}) {
    std::vector<std::vector<figures>> got(ways.size());
    std::vector<int> queries(ways.size(), 0);
    for (int r = 0; r < rounds; ++r) {
      for (size_t w = 0; w < ways.size(); ++w) {
        library lib;
        if (ways[w].ttl != nullptr) setenv("DOVIRA_LOOKUP_TTL", ways[w].ttl, 1);
        const bool loaded = lib.load(library_path, library_env{ways[w].host, conf.path, ""}, &why);
        unsetenv("DOVIRA_LOOKUP_TTL");
        if (!loaded) {
          std::fprintf(stderr, "dovi-bench-lookup: %s\n", why.c_str());
          return 1;
        }
        const int q0 = test_dns_queries(dns);
        if (!lib.request_text().empty()) ++queries[w];  // counted below as an error row
        got[w].push_back(
            measure(threads, seconds, [&lib](int) { return lib.request_text().empty(); }));
        queries[w] += test_dns_queries(dns) - q0;
      }
    }
    for (size_t w = 0; w < ways.size(); ++w) {
      const figures m = median_of(got[w]);
      uint64_t errors = 0;
      for (const figures &f : got[w]) errors += f.errors;
      rows.push_back(row{ways[w].label, threads, m.p50_us, m.cpu_us, m.rps, errors, queries[w]});
    }
  }

  // Outages.
  const int calls = quick ? std::min(outage_calls, 20) : outage_calls;
  std::vector<outage> outages;
  setenv("DOVIRA_LOOKUP_TTL", "1", 1);
  outages.push_back(run_outage("silent after one answer, DOVIRA_LOOKUP_TTL=1", library_path,
                               library_env{dns.name, conf.path, ""}, dns,
                               ("answer " + sim_addr).c_str(), "silent", calls, 5000.0 / calls));
  unsetenv("DOVIRA_LOOKUP_TTL");
  std::ofstream(conf.path + "/sys_svr.conf") << "127.0.0.1 1\n" << sim_addr << " 5692\n";
  outages.push_back(run_outage("silent from the start, live backup, SYS_SOCKET_TIMEOUT=1",
                               library_path, library_env{dns.name, conf.path, "1"}, dns, nullptr,
                               "silent", calls, 0));
  sim.stop();

  const row &dotted_1 = rows[0];
  const row &dotted_64 = rows[ways.size()];
  if (json) {
    std::printf(
        "{\"library\": \"%s\", \"lookup_ns_dotted\": %.1f, \"lookup_ns_cache_hit\": %.1f, "
        "\"rows\": [\n",
        library_path.c_str(), dotted_ns, hit_ns);
    for (size_t i = 0; i < rows.size(); ++i) {
      const row &r = rows[i];
      const row &d = r.threads == 1 ? dotted_1 : dotted_64;
      std::printf(
          "  {\"gateway\": \"%s\", \"threads\": %d, \"p50_us\": %.2f, \"cpu_us\": %.2f, "
          "\"rps\": %.0f, \"p50_vs_dotted\": %.4f, \"cpu_vs_dotted\": %.4f, \"errors\": %llu, "
          "\"dns_queries\": %d}%s\n",
          r.gateway.c_str(), r.threads, r.p50_us, r.cpu_us, r.rps,
          d.p50_us > 0 ? r.p50_us / d.p50_us : 0, d.cpu_us > 0 ? r.cpu_us / d.cpu_us : 0,
          static_cast<unsigned long long>(r.errors), r.queries, i + 1 < rows.size() ? "," : "");
    }
    std::printf("], \"outages\": [\n");
    for (size_t i = 0; i < outages.size(); ++i) {
      const outage &o = outages[i];
      std::printf(
          "  {\"name\": \"%s\", \"calls\": %d, \"accepted\": %d, \"waited\": %d, "
          "\"lookups\": %d, \"dns_queries\": %d, \"first_ms\": %.1f, \"max_rest_ms\": %.2f, "
          "\"total_ms\": %.0f}%s\n",
          o.name.c_str(), o.calls, o.accepted, o.waited, o.lookups, o.queries, o.first_ms,
          o.max_rest_ms, o.total_ms, i + 1 < outages.size() ? "," : "");
    }
    std::printf("]}\n");
  } else {
    std::printf("the gateway by name (%s)\n", library_path.c_str());
    std::printf("look-up per call: dotted %.1f ns, cache hit %.1f ns\n", dotted_ns, hit_ns);
    std::printf("%-12s %8s %10s %10s %10s %10s %10s %7s %12s\n", "gateway", "threads", "p50 us",
                "vs dotted", "cpu us", "vs dotted", "req/s", "errors", "DNS queries");
    for (const row &r : rows) {
      const row &d = r.threads == 1 ? dotted_1 : dotted_64;
      std::printf("%-12s %8d %10.2f %9.1f%% %10.2f %9.1f%% %10.0f %7llu %12d\n", r.gateway.c_str(),
                  r.threads, r.p50_us, d.p50_us > 0 ? 100.0 * r.p50_us / d.p50_us : 0, r.cpu_us,
                  d.cpu_us > 0 ? 100.0 * r.cpu_us / d.cpu_us : 0, r.rps,
                  static_cast<unsigned long long>(r.errors), r.queries);
    }
    std::printf("\nDNS outages (%d calls each)\n", calls);
    std::printf("%-58s %8s %7s %8s %11s %9s %12s %9s\n", "outage", "accepted", "waited", "lookups",
                "DNS queries", "first ms", "max rest ms", "total ms");
    for (const outage &o : outages) {
      std::printf("%-58s %8d %7d %8d %11d %9.1f %12.2f %9.0f\n", o.name.c_str(), o.accepted,
                  o.waited, o.lookups, o.queries, o.first_ms, o.max_rest_ms, o.total_ms);
    }
  }
  return 0;
}
