// SPDX-License-Identifier: MIT
// Failover through the real library: a gateway that does not answer (its
// accept queue kept full), or that accepts and gives no reply, and a live
// backup from sys_svr.conf. By default only the order of the servers may
// change, never what a call returns; resending a request that got no reply
// is the one setting that lets the backup answer it. The tests of the
// record's waits turn hedging off: with it, the backup starts beside a
// silent gateway long before the time-out.
#include <algorithm>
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

  // The requests a server read: a connection that closed before any request
  // (an attempt beside the one that was used) is not one.
  static size_t requests(const gateway_sim::server &srv) {
    const std::vector<gateway_sim::request_record> all = srv.records();
    return static_cast<size_t>(std::count_if(
        all.begin(), all.end(), [](const gateway_sim::request_record &r) { return r.decoded; }));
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
    set_env("DOVIRA_CONNECT_HEDGE_MS", "0");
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
  set_env("DOVIRA_CONNECT_HEDGE_MS", "0");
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
  // The gateway's probe ran beside an attempt to the backup, which may have
  // connected too and was closed before any request.
  EXPECT_EQ(requests(backup), 2u);
}

// A refusal is remembered for the retry delay, as the lowest kind of mark:
// the calls within it go to the backup first, and after it the gateway is
// tried in its place again.
TEST_F(failover_e2e_test, RefusingGatewayIsTriedAfterTheBackupForTheDelay) {
  set_env("DOVIRA_RETRY_DELAY", "1");
  auto &backup = start_backup();
  load();
  accepted_call();  // nothing listens on the gateway yet
  EXPECT_EQ(backup.connections(), 1u);
  gateway_sim::config cfg;
  cfg.result = 55;
  auto &gateway = start_sim(cfg);
  accepted_call();
  EXPECT_EQ(gateway.connections(), 0u) << "within the delay the backup comes first";
  EXPECT_EQ(requests(backup), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  accepted_call();
  accepted_call();
  EXPECT_EQ(requests(gateway), 2u) << "after it, the gateway answers again";
  EXPECT_EQ(requests(backup), 2u);
}

TEST_F(failover_e2e_test, ManyThreadsMeetTheSilentGatewayOnce) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  set_env("DOVIRA_CONNECT_HEDGE_MS", "0");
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

namespace {

// A gateway that accepts and reads the request but never answers, in the
// two ways it shows: it stays silent, or it closes.
struct hung_case {
  const char *fault;
  std::string (*text)();  // what the call that meets it reports
};

std::string timed_out_text() { return timeout_message() + ", recv encrypt msg head error"; }
std::string closed_text() {
  return "connection closed by peer in SYS_recv_n() , recv encrypt msg head error";
}

const hung_case HUNG_CASES[] = {{"silent=5000", timed_out_text}, {"close-after-read", closed_text}};

class hung_gateway_test : public failover_e2e_test {
 protected:
  gateway_sim::server &start_hung_gateway(const char *fault) {
    gateway_sim::config cfg;
    cfg.default_fault = fault_of(fault);
    return start_sim(cfg);
  }

  void restart() {
    unload();
    for (auto &s : sims_) s->stop();
    sims_.clear();
  }
};

}  // namespace

// The call that meets the hung gateway fails as before, since the gateway
// may have acted on the request; later calls go to the backup at once.
TEST_F(hung_gateway_test, FirstCallFailsAndLaterOnesGoToTheBackupAtOnce) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  for (const hung_case &c : HUNG_CASES) {
    SCOPED_TRACE(c.fault);
    auto &gateway = start_hung_gateway(c.fault);
    auto &backup = start_backup();
    load();
    const call_result first = call_ext();
    EXPECT_EQ(first.rc, 4);
    EXPECT_EQ(first.err, c.text());
    for (int i = 0; i < 3; ++i) EXPECT_LT(accepted_call(), 0.5);
    EXPECT_EQ(gateway.connections(), 1u);
    EXPECT_EQ(backup.connections(), 3u);
    restart();
  }
}

// With resend on, the request the gateway did not answer goes to the backup:
// the same operation, value, client and time.
TEST_F(hung_gateway_test, ResendGivesTheBackupTheSameRequest) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  set_env("DOVIRA_RESEND_UNANSWERED", "1");
  for (const hung_case &c : HUNG_CASES) {
    SCOPED_TRACE(c.fault);
    auto &gateway = start_hung_gateway(c.fault);
    auto &backup = start_backup();
    load();
    const call_result first = call_ext();
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.rc, 55);
    EXPECT_EQ(std::count(first.err_whole.begin(), first.err_whole.end(), '\0'),
              static_cast<std::ptrdiff_t>(first.err_whole.size()))
        << "the failed attempt's text stays behind the terminator";
    for (int i = 0; i < 2; ++i) accepted_call();
    ASSERT_EQ(gateway.records().size(), 1u);
    ASSERT_EQ(backup.records().size(), 3u);
    const gateway_sim::request_record sent = gateway.records()[0];
    const gateway_sim::request_record resent = backup.records()[0];
    EXPECT_TRUE(sent.decoded);
    EXPECT_TRUE(resent.decoded);
    EXPECT_EQ(resent.operation, sent.operation);
    EXPECT_EQ(resent.query_value, sent.query_value);
    EXPECT_EQ(resent.client_ip_net, sent.client_ip_net);
    EXPECT_EQ(resent.timestamp, sent.timestamp);
    restart();
  }
}

// With resend on and no server left to take the request, the call reports
// the gateway's failure to answer, not a failure to connect.
TEST_F(hung_gateway_test, ResendWithNoServerLeftReportsTheMissingReply) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  set_env("DOVIRA_RESEND_UNANSWERED", "1");
  // The backup's address refuses: nothing listens there.
  conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n" + unique_loopback("refusing") + " 5692\n");
  start_hung_gateway("close-after-read");
  load();
  const call_result r = call_ext();
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.err, closed_text());
}

// A server that sent part of a reply, or a whole reply that fails its tests,
// has read the request: nothing is sent again and it is not marked.
TEST_F(hung_gateway_test, AnAnswerThatFailsIsNeitherResentNorMarked) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  set_env("DOVIRA_RESEND_UNANSWERED", "1");
  struct answer_case {
    const char *fault;
    int32_t rc;
  };
  for (const answer_case c :
       {answer_case{"half-length", 4}, answer_case{"half-cipher", 4}, answer_case{"version", 1}}) {
    SCOPED_TRACE(c.fault);
    auto &gateway = start_hung_gateway(c.fault);
    auto &backup = start_backup();
    load();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(call_ext().rc, c.rc);
    EXPECT_EQ(gateway.connections(), 2u) << "the gateway keeps its place";
    EXPECT_EQ(backup.connections(), 0u);
    restart();
  }
}

// A resent request gets only what is left of the call's deadline: past two
// hung servers the call ends by it, with the missing reply's code and text.
TEST_F(hung_gateway_test, ResendEndsByTheDeadline) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  set_env("DOVIRA_RESEND_UNANSWERED", "1");
  set_env("DOVIRA_CALL_TIMEOUT_MS", "1500");
  start_hung_gateway("silent=5000");
  backup_ = unique_loopback("backup");
  conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n" + backup_ + " 5692\n");
  gateway_sim::config cfg;
  cfg.default_fault = fault_of("silent=5000");
  auto &backup = start_sim_at(backup_, cfg);
  load();
  call_result r;
  const double took = seconds_of([&] { r = call_ext(); });
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.err, timed_out_text());
  EXPECT_GE(took, 1.45);
  EXPECT_LT(took, 2.0) << "the backup's wait is cut to the half second left";
  EXPECT_EQ(backup.connections(), 1u);
}
