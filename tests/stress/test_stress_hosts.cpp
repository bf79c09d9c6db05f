// SPDX-License-Identifier: MIT
// Hosts that push the library to its edges: more threads inside a request
// than the connection registry has slots, more than 1024 open descriptors,
// and a storm of signals while requests wait. None of these may make a call
// fail or leave a descriptor open.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "stress_fixture.h"
#include "support/call_table_view.h"
#include "sys/sys_call_table.h"

namespace dovi_stress {
namespace {

constexpr int32_t SIM_RESULT = 31;
constexpr int32_t SIM_EXTRA = 4711;

gateway_sim::config answering(const std::vector<std::string> &script_cycle, size_t script_len) {
  gateway_sim::config cfg;
  cfg.threads = 4;
  cfg.result = SIM_RESULT;
  cfg.extra = SIM_EXTRA;
  for (size_t i = 0; i < script_len; ++i) {
    cfg.script.push_back(fault_of(script_cycle[i % script_cycle.size()]));
  }
  return cfg;
}

// Requests claim and free slots meanwhile, with atomic operations.
int held_slots() { return dovi_test::call_table_recorded(); }

// Releases all waiting threads at once.
class start_gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST_F(stress_test, MoreThreadsInsideARequestThanRegistrySlots) {
  // The simulator holds every reply long enough for all threads to be
  // inside a request together; the registry fills up, and the connections
  // it cannot record are closed by their own requests.
  constexpr int THREADS = SOCK_SLOT_MAX + 40;
  // The connections are counted exactly: no second attempt to the simulator.
  setenv("DOVIRA_CONNECT_HEDGE_MS", "0", 1);
  const size_t fds_before = open_descriptors();
  gateway_sim::config cfg = answering({"delay-reply=2500"}, THREADS);
  gateway_sim::server &sim = start(cfg, 4);

  start_gate gate;
  std::vector<call_result> results(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &gate, &results] {
      gate.wait();
      results[static_cast<size_t>(t)] = call(5, static_cast<uint32_t>(t));
    });
  }
  gate.open();
  int peak = 0;
  // Until the last connection has arrived, well inside the replies' delay,
  // every earlier thread still holds its connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sim.connections() < static_cast<uint64_t>(THREADS) &&
         std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, held_slots());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  peak = std::max(peak, held_slots());
  for (auto &th : threads) th.join();

  EXPECT_EQ(sim.connections(), static_cast<uint64_t>(THREADS));
  EXPECT_EQ(peak, SOCK_SLOT_MAX) << "the registry never filled up";
  EXPECT_EQ(held_slots(), 0);
  for (size_t t = 0; t < results.size(); ++t) {
    const std::string why =
        success_mismatch(results[t], SIM_RESULT, SIM_EXTRA, gateway_sim::default_body());
    EXPECT_TRUE(why.empty()) << "thread " << t << ":" << why;
  }
  finish();
  EXPECT_EQ(open_descriptors(), fds_before) << "descriptors left open";
}

TEST_F(stress_test, HostWithMoreThan1024Descriptors) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  if (lim.rlim_cur < 2048) {
    lim.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 2048) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;

  // Fill the low numbers, so every socket of the library and of the
  // simulator lies above 1024, out of reach of an FD_SETSIZE-bound wait.
  std::vector<int> ballast;
  while (ballast.size() < 1100) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ballast.push_back(fd);
  }
  ASSERT_GT(ballast.back(), 1024);

  constexpr int THREADS = 16;
  constexpr int REQUESTS = 40;
  const size_t fds_before = open_descriptors();
  gateway_sim::config cfg =
      answering({"none", "drip=0", "delay-reply=5", "delay-accept=5"}, THREADS * REQUESTS);
  start(cfg, 2);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < REQUESTS; ++i) {
        const std::string why =
            success_mismatch(call(9, 1), SIM_RESULT, SIM_EXTRA, gateway_sim::default_body());
        if (!why.empty() && failures++ < 5) ADD_FAILURE() << why;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, 0);
  finish();
  EXPECT_EQ(open_descriptors(), fds_before) << "descriptors left open";

  for (int fd : ballast) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

TEST_F(stress_test, StormOfSignalsDuringRequests) {
  // A handler without SA_RESTART: every wait of the library that a signal
  // cuts short sees EINTR.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  constexpr int THREADS = 8;
  constexpr int REQUESTS = 30;
  const size_t fds_before = open_descriptors();
  gateway_sim::config cfg =
      answering({"delay-reply=20", "drip=1", "delay-accept=20"}, THREADS * REQUESTS);
  start(cfg, 2);

  std::atomic<int> done{0};
  std::atomic<bool> storm_over{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < REQUESTS; ++i) {
        const std::string why =
            success_mismatch(call(3, 3), SIM_RESULT, SIM_EXTRA, gateway_sim::default_body());
        if (!why.empty() && failures++ < 5) ADD_FAILURE() << why;
      }
      ++done;
      // Stay alive until the storm is over, so it never signals a thread
      // that has gone.
      while (!storm_over) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done < THREADS && std::chrono::steady_clock::now() < deadline) {
    for (auto &th : threads) pthread_kill(th.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  storm_over = true;
  for (auto &th : threads) th.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(done, THREADS);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(g_signals, 1000) << "the storm was too weak to mean anything";
  finish();
  EXPECT_EQ(open_descriptors(), fds_before) << "descriptors left open";
}

}  // namespace
}  // namespace dovi_stress
