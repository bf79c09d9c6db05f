// SPDX-License-Identifier: MIT
// dovi-bench-lookup-win32: what a DNS outage costs the Windows DLL, run under
// Wine beside a DNS server of its own (scripts/wine-bench-lookup.sh starts
// both, once for each look-up branch). The DLL is loaded with LoadLibrary as
// a host loads it; every case starts from a fresh load.
//
// Cases:
//   outage    THREADS threads for SECONDS s, DOVIRA_LOOKUP_TTL=1, a DNS
//             server that answered the first call and then goes silent
//   deadline  DOVIRA_CALL_TIMEOUT_MS=500, DNS silent, one call
//   ttl0      DOVIRA_LOOKUP_TTL=0, DNS silent, 4 calls at once
// SYS_SOCKET_TIMEOUT is 1 throughout.
//   dovi-bench-lookup-win32 [SECONDS [THREADS]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/test_dns.h"
#include "support/test_library.h"
#include "tools/gateway_sim/gateway_sim.h"

using dovi_test::loaded_library;
using dovi_test::test_dns;

namespace {

// A loopback address of the run's own, beside other programs' simulators.
std::string gateway_address() {
  const auto t = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  return "127.93." + std::to_string(t % 250 + 1) + "." + std::to_string(t / 250 % 250 + 1);
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool call(const loaded_library &lib) {
  uint8_t buf[512];
  uint32_t len = sizeof buf;
  char err[256];
  int32_t extra = 0;
  uint32_t extra_len = 0;
  return lib.req_ext(7, 42, "10.1.2.3", buf, &len, err, sizeof err, &extra, &extra_len) == 0;
}

// Loads the library afresh: an earlier case's look-up that still blocks a
// pool thread keeps the old instance mapped until it ends.
bool load(loaded_library *lib) {
  for (int i = 0; i < 600 && dovi_test::library_is_mapped(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string error;
  if (dovi_test::load_library(lib, &error)) return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  return false;
}

struct timed {
  std::vector<double> ms;
  int accepted = 0;
};

void report(const char *name, const timed &t) {
  const double slowest = t.ms.empty() ? 0 : *std::max_element(t.ms.begin(), t.ms.end());
  int over = 0;
  for (double m : t.ms) over += m >= 500 ? 1 : 0;
  std::printf("%-9s calls %6zu  accepted %6d  slowest %8.0f ms  calls of 500 ms or more %3d:", name,
              t.ms.size(), t.accepted, slowest, over);
  int shown = 0;
  for (double m : t.ms) {
    if (m >= 500 && shown++ < 8) std::printf(" %.0f", m);
  }
  std::printf("\n");
}

// Threads calling in a loop until the end, at least once each; each call
// timed.
timed run_threads(const loaded_library &lib, int threads, double seconds) {
  timed all;
  std::vector<timed> per(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  const double end = now_ms() + seconds * 1000;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      timed &mine = per[static_cast<size_t>(t)];
      do {
        const double start = now_ms();
        if (call(lib)) ++mine.accepted;
        mine.ms.push_back(now_ms() - start);
      } while (now_ms() < end);
    });
  }
  for (std::thread &th : pool) th.join();
  for (const timed &t : per) {
    all.ms.insert(all.ms.end(), t.ms.begin(), t.ms.end());
    all.accepted += t.accepted;
  }
  return all;
}

}  // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 25;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  test_dns dns;
  if (!dovi_test::test_dns_from_env(&dns)) {
    std::fprintf(stderr, "needs its DNS server: run through tests/api/run_with_dns.sh\n");
    return 77;
  }
  const std::string gateway = gateway_address();
  gateway_sim::config cfg;
  cfg.address = gateway;
  cfg.threads = 8;
  gateway_sim::server sim(cfg);
  std::string error;
  if (!sim.start(&error)) {
    std::fprintf(stderr, "simulator: %s\n", error.c_str());
    return 1;
  }
  dovi_test::set_env("DOVIRA_GATEWAY_HOST", dns.name.c_str());
  dovi_test::set_env("SYS_SOCKET_TIMEOUT", "1");
  loaded_library lib;

  dovi_test::set_env("DOVIRA_LOOKUP_TTL", "1");
  dovi_test::test_dns_set(dns, "answer " + gateway);
  if (!load(&lib)) return 1;
  if (!call(lib)) std::fprintf(stderr, "outage: the first call was not accepted\n");
  dovi_test::test_dns_set(dns, "silent");
  report("outage", run_threads(lib, threads, seconds));
  dovi_test::unload_library(&lib);

  dovi_test::set_env("DOVIRA_CALL_TIMEOUT_MS", "500");
  if (!load(&lib)) return 1;
  report("deadline", run_threads(lib, 1, 0));
  dovi_test::unload_library(&lib);
  dovi_test::unset_env("DOVIRA_CALL_TIMEOUT_MS");

  dovi_test::set_env("DOVIRA_LOOKUP_TTL", "0");
  if (!load(&lib)) return 1;
  report("ttl0", run_threads(lib, 4, 0));
  dovi_test::unload_library(&lib);
  sim.stop();
  return 0;
}
