// SPDX-License-Identifier: MIT
#include "bench_measure.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
  uint64_t ctx = 0;
  clock_type::time_point last_done;
};

struct usage {
  double cpu_s = 0;
  uint64_t ctx = 0;
};

usage usage_of(int who) {
  rusage ru{};
  getrusage(who, &ru);
  usage u;
  u.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.ctx = static_cast<uint64_t>(ru.ru_nvcsw + ru.ru_nivcsw);
  return u;
}

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint32_t elapsed_ns(clock_type::time_point from, clock_type::time_point to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return ns < 0 ? 0 : ns > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ns);
}

// Runs fn on this thread (as thread t) until stop, one request after the
// other, each latency into log; what the thread spent meanwhile.
usage run_until_stopped(const request_fn &fn, int t, const std::atomic<bool> &stop,
                        thread_log *log) {
  const double cpu0 = thread_cpu_s();
  const uint64_t ctx0 = usage_of(RUSAGE_THREAD).ctx;
  while (!stop.load(std::memory_order_relaxed)) {
    const auto t0 = clock_type::now();
    const bool ok = fn(t);
    const auto t1 = clock_type::now();
    log->latency_ns.push_back(elapsed_ns(t0, t1));
    if (!ok) ++log->errors;
    log->last_done = t1;
  }
  usage spent;
  spent.cpu_s = thread_cpu_s() - cpu0;
  spent.ctx = usage_of(RUSAGE_THREAD).ctx - ctx0;
  return spent;
}

figures summarise(const std::vector<thread_log> &logs, double seconds) {
  figures f;
  std::vector<uint32_t> all;
  for (const thread_log &log : logs) {
    all.insert(all.end(), log.latency_ns.begin(), log.latency_ns.end());
    f.errors += log.errors;
    f.cpu_us += log.cpu_s * 1e6;
    f.ctx_per_request += static_cast<double>(log.ctx);
  }
  f.requests = all.size();
  if (all.empty()) return f;
  f.cpu_us /= static_cast<double>(all.size());
  f.ctx_per_request /= static_cast<double>(all.size());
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
      const usage spent = run_until_stopped(fn, t, stop, &log);
      log.cpu_s = spent.cpu_s;
      log.ctx = spent.ctx;
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready == threads; });
    go = true;
  }
  const usage all0 = usage_of(RUSAGE_SELF);
  cv.notify_all();
  const auto start = clock_type::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true);
  for (std::thread &th : pool) th.join();
  const usage all1 = usage_of(RUSAGE_SELF);

  // The window ends with the last request that finished, so requests still
  // in flight at the stop signal count in full.
  auto end = start;
  for (const thread_log &log : logs) {
    if (!log.latency_ns.empty() && log.last_done > end) end = log.last_done;
  }
  const double wall_s = std::chrono::duration<double>(end - start).count();
  figures f = summarise(logs, wall_s);
  f.wall_s = wall_s;
  if (f.requests > 0) {
    const auto n = static_cast<double>(f.requests);
    double load_cpu_s = 0;
    uint64_t load_ctx = 0;
    for (const thread_log &log : logs) {
      load_cpu_s += log.cpu_s;
      load_ctx += log.ctx;
    }
    const double rest_cpu_s = all1.cpu_s - all0.cpu_s - load_cpu_s;
    const uint64_t all_ctx = all1.ctx - all0.ctx;
    f.server_cpu_us = rest_cpu_s > 0 ? rest_cpu_s * 1e6 / n : 0;
    f.server_ctx_per_request = all_ctx > load_ctx ? static_cast<double>(all_ctx - load_ctx) / n : 0;
  }
  return f;
}

void measure_paired(int threads, double seconds, double slice, bool b_first, const request_fn &fa,
                    const request_fn &fb, figures *a, figures *b) {
  const request_fn *side_fn[2] = {&fa, &fb};
  std::vector<thread_log> logs[2];
  logs[0].resize(static_cast<size_t>(threads));
  logs[1].resize(static_cast<size_t>(threads));
  // What each thread spent in the turn just ended, read by the coordinator.
  std::vector<double> turn_cpu(static_cast<size_t>(threads), 0);
  std::vector<uint64_t> turn_ctx(static_cast<size_t>(threads), 0);

  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // 0 before the first, -1 to leave
  int side = 0;
  int idle = 0;  // threads that have ended the current turn
  std::atomic<bool> stop{false};

  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      pthread_setname_np(pthread_self(), "bench-load");
      const auto ti = static_cast<size_t>(t);
      logs[0][ti].latency_ns.reserve(1 << 16);
      logs[1][ti].latency_ns.reserve(1 << 16);
      int seen = 0;
      for (;;) {
        int my_side = 0;
        {
          std::unique_lock<std::mutex> lock(mu);
          ++idle;
          cv.notify_all();
          cv.wait(lock, [&] { return turn != seen; });
          if (turn < 0) return;
          seen = turn;
          my_side = side;
        }
        thread_log &log = logs[my_side][ti];
        const request_fn &fn = *side_fn[my_side];
        const usage spent = run_until_stopped(fn, t, stop, &log);
        turn_cpu[ti] = spent.cpu_s;
        turn_ctx[ti] = spent.ctx;
        log.cpu_s += turn_cpu[ti];
        log.ctx += turn_ctx[ti];
      }
    });
  }

  double wall[2] = {0, 0};
  double rest_cpu[2] = {0, 0};
  uint64_t rest_ctx[2] = {0, 0};
  const int turns = std::max(1, static_cast<int>(seconds / slice + 0.5));
  const double turn_s = seconds / turns;
  for (int k = 0; k < 2 * turns; ++k) {
    const int s = (k % 2 == 0) == b_first ? 1 : 0;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return idle == threads; });
    idle = 0;
    side = s;
    turn = k + 1;
    stop.store(false);
    const usage all0 = usage_of(RUSAGE_SELF);
    const auto start = clock_type::now();
    lock.unlock();
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::duration<double>(turn_s));
    stop.store(true);
    lock.lock();
    cv.wait(lock, [&] { return idle == threads; });
    const usage all1 = usage_of(RUSAGE_SELF);
    // The turn ends with the last request that finished in it.
    auto end = start;
    double load_cpu = 0;
    uint64_t load_ctx = 0;
    for (size_t ti = 0; ti < static_cast<size_t>(threads); ++ti) {
      if (logs[s][ti].last_done > end) end = logs[s][ti].last_done;
      load_cpu += turn_cpu[ti];
      load_ctx += turn_ctx[ti];
    }
    wall[s] += std::chrono::duration<double>(end - start).count();
    rest_cpu[s] += std::max(0.0, all1.cpu_s - all0.cpu_s - load_cpu);
    rest_ctx[s] += all1.ctx - all0.ctx > load_ctx ? all1.ctx - all0.ctx - load_ctx : 0;
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return idle == threads; });
    turn = -1;
  }
  cv.notify_all();
  for (std::thread &th : pool) th.join();

  figures *out[2] = {a, b};
  for (int s = 0; s < 2; ++s) {
    figures f = summarise(logs[s], wall[s]);
    f.wall_s = wall[s];
    if (f.requests > 0) {
      const auto n = static_cast<double>(f.requests);
      f.server_cpu_us = rest_cpu[s] * 1e6 / n;
      f.server_ctx_per_request = static_cast<double>(rest_ctx[s]) / n;
    }
    *out[s] = f;
  }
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

namespace {

// The stack a request uses: the request runs on a thread whose stack was
// painted with a pattern beforehand; the deepest byte that no longer holds
// the pattern marks the deepest point reached.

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
}  // namespace

size_t request_stack(const std::function<void()> &fn) {
  static const size_t base = stack_touched_by([] {});
  const size_t used = stack_touched_by(fn);
  return used > base ? used - base : 0;
}

}  // namespace dovi_bench
