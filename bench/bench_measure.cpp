// SPDX-License-Identifier: MIT
#include "bench_measure.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

namespace dovi_bench {

namespace {

using clock_type = std::chrono::steady_clock;

struct thread_log {
  std::vector<uint32_t> latency_ns;
  uint64_t errors = 0;
  double cpu_s = 0;
  clock_type::time_point last_done;
};

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint32_t elapsed_ns(clock_type::time_point from, clock_type::time_point to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return ns < 0 ? 0 : ns > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ns);
}

figures summarise(const std::vector<thread_log> &logs, double seconds) {
  figures f;
  std::vector<uint32_t> all;
  for (const thread_log &log : logs) {
    all.insert(all.end(), log.latency_ns.begin(), log.latency_ns.end());
    f.errors += log.errors;
    f.cpu_us += log.cpu_s * 1e6;
  }
  f.requests = all.size();
  if (all.empty()) return f;
  f.cpu_us /= static_cast<double>(all.size());
  std::sort(all.begin(), all.end());
  auto at = [&all](double q) {
    const size_t i =
        std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
    return static_cast<double>(all[i]) / 1000.0;
  };
  f.p50_us = at(0.50);
  f.p90_us = at(0.90);
  f.p99_us = at(0.99);
  f.max_us = static_cast<double>(all.back()) / 1000.0;
  f.rps = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0;
  return f;
}

}  // namespace

figures measure(int threads, double seconds, const request_fn &fn) {
  std::vector<thread_log> logs(static_cast<size_t>(threads));
  // The threads wait for the start on a condition variable, not by spinning,
  // so those created first do not take CPU from those still being created.
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Named so that a profiler can tell the load from the simulator.
      pthread_setname_np(pthread_self(), "bench-load");
      thread_log &log = logs[static_cast<size_t>(t)];
      log.latency_ns.reserve(1 << 16);
      {
        std::unique_lock<std::mutex> lock(mu);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&go] { return go; });
      }
      const double cpu0 = thread_cpu_s();
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = clock_type::now();
        const bool ok = fn(t);
        const auto t1 = clock_type::now();
        log.latency_ns.push_back(elapsed_ns(t0, t1));
        if (!ok) ++log.errors;
        log.last_done = t1;
      }
      log.cpu_s = thread_cpu_s() - cpu0;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready == threads; });
    go = true;
  }
  cv.notify_all();
  const auto start = clock_type::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (std::thread &th : pool) th.join();

  // The window ends with the last request that finished, so requests still
  // in flight at the stop signal count in full.
  auto end = start;
  for (const thread_log &log : logs) {
    if (!log.latency_ns.empty() && log.last_done > end) end = log.last_done;
  }
  return summarise(logs, std::chrono::duration<double>(end - start).count());
}

figures measure_sequence(int count, const request_fn &fn) {
  std::vector<thread_log> logs(1);
  logs[0].latency_ns.reserve(static_cast<size_t>(count));
  const double cpu0 = thread_cpu_s();
  const auto start = clock_type::now();
  for (int i = 0; i < count; ++i) {
    const auto t0 = clock_type::now();
    const bool ok = fn(0);
    logs[0].latency_ns.push_back(elapsed_ns(t0, clock_type::now()));
    if (!ok) ++logs[0].errors;
  }
  logs[0].cpu_s = thread_cpu_s() - cpu0;
  return summarise(logs, std::chrono::duration<double>(clock_type::now() - start).count());
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace dovi_bench
