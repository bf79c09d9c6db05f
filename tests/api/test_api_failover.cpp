// SPDX-License-Identifier: MIT
// Failover through the real library: a gateway that does not answer (its
// accept queue kept full) and a live backup from sys_svr.conf. Only the
// order of the servers may change, never what a call returns.
#include <chrono>
#include <thread>

#include "api/e2e_fixture.h"

using namespace dovi_test;

namespace {

class failover_e2e_test : public e2e_test {
 protected:
  // The file's first pair stands for slot 0, which the gateway takes.
  gateway_sim::server &start_backup() {
    backup_ = unique_loopback("backup");
    conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n" + backup_ + " 5692\n");
    gateway_sim::config cfg;
    cfg.result = 55;
    return start_sim_at(backup_, cfg);
  }

  // One call that must be answered by a server; its time in seconds.
  double accepted_call() {
    call_result r;
    const double took = seconds_of([&] { r = call_ext(); });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.rc, 55);
    return took;
  }

  std::string backup_;
};

}  // namespace

TEST_F(failover_e2e_test, SilentGatewayCostsOneWaitUnlessTheRecordIsOff) {
  struct delay_case {
    const char *retry_delay;  // null: the default
    bool later_calls_wait;
  };
  for (const delay_case c : {delay_case{nullptr, false}, delay_case{"0", true}}) {
    SCOPED_TRACE(c.retry_delay ? c.retry_delay : "default delay");
    set_env("SYS_SOCKET_TIMEOUT", "1");
    if (c.retry_delay != nullptr) set_env("DOVIRA_RETRY_DELAY", c.retry_delay);
    unanswering_listener gateway(gateway_, GATEWAY_PORT_NUMBER);
    auto &backup = start_backup();
    load();
    EXPECT_GT(accepted_call(), 0.9) << "the first call waits the gateway out";
    for (int i = 0; i < 3; ++i) {
      const double took = accepted_call();
      if (c.later_calls_wait) {
        EXPECT_GT(took, 0.9);
      } else {
        EXPECT_LT(took, 0.5);
      }
    }
    EXPECT_EQ(backup.connections(), 4u);
    unload();
    for (auto &s : sims_) s->stop();
    sims_.clear();
    unset_env("DOVIRA_RETRY_DELAY");
  }
}

TEST_F(failover_e2e_test, GatewayThatAnswersAgainGetsTheCallsBackAfterTheDelay) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  set_env("DOVIRA_RETRY_DELAY", "1");
  auto &backup = start_backup();
  auto silent = std::make_unique<unanswering_listener>(gateway_, GATEWAY_PORT_NUMBER);
  load();
  accepted_call();
  silent.reset();
  gateway_sim::config cfg;
  cfg.result = 55;
  auto &gateway = start_sim(cfg);
  accepted_call();
  EXPECT_EQ(gateway.connections(), 0u) << "within the delay the backup comes first";
  EXPECT_EQ(backup.connections(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  accepted_call();
  accepted_call();
  EXPECT_EQ(gateway.connections(), 2u) << "after it, the gateway is in its own place again";
  EXPECT_EQ(backup.connections(), 2u);
}

TEST_F(failover_e2e_test, RefusingGatewayIsNotHeldAgainst) {
  auto &backup = start_backup();
  load();
  accepted_call();  // nothing listens on the gateway yet
  EXPECT_EQ(backup.connections(), 1u);
  gateway_sim::config cfg;
  cfg.result = 55;
  auto &gateway = start_sim(cfg);
  accepted_call();
  EXPECT_EQ(gateway.connections(), 1u);
}

TEST_F(failover_e2e_test, ManyThreadsMeetTheSilentGatewayOnce) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  unanswering_listener gateway(gateway_, GATEWAY_PORT_NUMBER);
  auto &backup = start_backup();
  load();
  accepted_call();  // lets the simulator set up what it keeps
  load();           // and starts the record afresh
  const size_t before = settled_descriptors();
  constexpr int THREADS = 16;
  constexpr int CALLS = 5;
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  const double took = seconds_of([&] {
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < CALLS; ++i) {
          if (call_ext().rc == 55) ++accepted;
        }
      });
    }
    for (auto &t : threads) t.join();
  });
  EXPECT_EQ(accepted.load(), THREADS * CALLS);
  EXPECT_GT(took, 0.9) << "the threads that met the gateway first waited for it";
  EXPECT_LT(took, 1.9) << "but only once: no later call waits again";
  EXPECT_EQ(backup.connections(), 1u + THREADS * CALLS);
  if (descriptors_countable()) {
    EXPECT_TRUE(descriptors_settle_to(before)) << open_descriptors() << " open, " << before;
  }
}

TEST_F(failover_e2e_test, StaggerReachesTheBackupAndClosesTheSilentAttempt) {
  set_env("SYS_SOCKET_TIMEOUT", "3");
  set_env("DOVIRA_CONNECT_STAGGER_MS", "100");
  set_env("DOVIRA_RETRY_DELAY", "0");
  unanswering_listener gateway(gateway_, GATEWAY_PORT_NUMBER);
  start_backup();
  load();
  accepted_call();
  const size_t before = settled_descriptors();
  for (int i = 0; i < 3; ++i) EXPECT_LT(accepted_call(), 1.5);
  if (descriptors_countable()) {
    EXPECT_TRUE(descriptors_settle_to(before))
        << "the attempt on the silent gateway is closed: " << open_descriptors() << " open, "
        << before;
  }
}
