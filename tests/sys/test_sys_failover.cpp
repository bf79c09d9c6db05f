// SPDX-License-Identifier: MIT
// The failover settings, the record of servers that did not answer, and
// staggered connection attempts.
#include <cstring>
#include <memory>
#include <utility>

#include "sys/sys_call_settings.h"
#include "sys/sys_connect.h"
#include "sys/sys_deadline.h"
#include "sys/sys_failover_record.h"
#include "sys/sys_fixture.h"
#include "sys/sys_setting_state.h"

using namespace dovi_test;

namespace {

class failover_test : public sys_test {
 protected:
  void TearDown() override {
    unset_env("DOVIRA_RETRY_DELAY");
    unset_env("DOVIRA_CONNECT_STAGGER_MS");
    unset_env("DOVIRA_CONNECT_HEDGE_MS");
    unset_env("DOVIRA_RESEND_UNANSWERED");
    unset_env("DOVIRA_CALL_TIMEOUT_MS");
    sys_test::TearDown();
  }

  // One connection through SYS_connect_svr, closed again; its time in *took.
  int connect_once(const svr_table &snap, double *took) {
    sys_socket_t s = SYS_NO_SOCKET;
    char err[256] = "";
    bool recorded = false;
    // Neither 0 nor -1, the two results the tests expect, so a leftover value cannot pass for
    // either.
    int rc = -9;
    *took = seconds_of([&] { rc = SYS_connect_svr(&s, &snap, err, sizeof err, &recorded); });
    if (rc == 0) {
      EXPECT_EQ(SYS_close_sock(s), 0);
    }
    return rc;
  }

  // Returns the table positions in the order they would be tried; *deferred receives how many of
  // them were moved to the back because of a mark.
  std::vector<int> order_of(const svr_table &snap, int *deferred) {
    int order[SVR_MAX];
    const int n = sys_failover_order(&snap, order, deferred);
    return std::vector<int>(order, order + n);
  }
};

}  // namespace

TEST_F(failover_test, SettingReadings) {
  struct reading {
    const char *name;
    const char *text;  // null: unset
    int32_t value;
    sys_setting_state state;
  };
  const reading cases[] = {
      {"DOVIRA_RETRY_DELAY", nullptr, 10, SYS_SETTING_UNSET},
      {"DOVIRA_RETRY_DELAY", "", 10, SYS_SETTING_UNSET},
      {"DOVIRA_RETRY_DELAY", "0", 0, SYS_SETTING_SET},
      {"DOVIRA_RETRY_DELAY", "3600", 3600, SYS_SETTING_SET},
      {"DOVIRA_RETRY_DELAY", "3601", 10, SYS_SETTING_UNREADABLE},
      {"DOVIRA_RETRY_DELAY", "-1", 10, SYS_SETTING_UNREADABLE},
      {"DOVIRA_RETRY_DELAY", " 5", 10, SYS_SETTING_UNREADABLE},
      {"DOVIRA_RETRY_DELAY", "5s", 10, SYS_SETTING_UNREADABLE},
      {"DOVIRA_RETRY_DELAY", "99999999999999999999", 10, SYS_SETTING_UNREADABLE},
      {"DOVIRA_CONNECT_STAGGER_MS", nullptr, 0, SYS_SETTING_UNSET},
      {"DOVIRA_CONNECT_STAGGER_MS", "1", 1, SYS_SETTING_SET},
      {"DOVIRA_CONNECT_STAGGER_MS", "60000", 60000, SYS_SETTING_SET},
      {"DOVIRA_CONNECT_STAGGER_MS", "60001", 0, SYS_SETTING_UNREADABLE},
      {"DOVIRA_CONNECT_STAGGER_MS", "0x10", 0, SYS_SETTING_UNREADABLE},
      {"DOVIRA_RESEND_UNANSWERED", nullptr, 0, SYS_SETTING_UNSET},
      {"DOVIRA_RESEND_UNANSWERED", "1", 1, SYS_SETTING_SET},
      {"DOVIRA_RESEND_UNANSWERED", "0", 0, SYS_SETTING_SET},
      {"DOVIRA_RESEND_UNANSWERED", "2", 0, SYS_SETTING_UNREADABLE},
      {"DOVIRA_RESEND_UNANSWERED", "yes", 0, SYS_SETTING_UNREADABLE},
      {"DOVIRA_CALL_TIMEOUT_MS", nullptr, 0, SYS_SETTING_UNSET},
      {"DOVIRA_CALL_TIMEOUT_MS", "1", 1, SYS_SETTING_SET},
      {"DOVIRA_CALL_TIMEOUT_MS", "3600000", 3600000, SYS_SETTING_SET},
      {"DOVIRA_CALL_TIMEOUT_MS", "3600001", 0, SYS_SETTING_UNREADABLE},
      {"DOVIRA_CALL_TIMEOUT_MS", "-5", 0, SYS_SETTING_UNREADABLE},
      {"DOVIRA_CALL_TIMEOUT_MS", "1.5", 0, SYS_SETTING_UNREADABLE},
      {"DOVIRA_FAST_OPEN", nullptr, 0, SYS_SETTING_UNSET},
      {"DOVIRA_FAST_OPEN", "1", 1, SYS_SETTING_SET},
      {"DOVIRA_FAST_OPEN", "on", 0, SYS_SETTING_UNREADABLE},
      {"DOVIRA_CONNECT_HEDGE_MS", nullptr, CONNECT_HEDGE_ADAPTIVE, SYS_SETTING_UNSET},
      {"DOVIRA_CONNECT_HEDGE_MS", "0", 0, SYS_SETTING_SET},
      {"DOVIRA_CONNECT_HEDGE_MS", "60000", 60000, SYS_SETTING_SET},
      {"DOVIRA_CONNECT_HEDGE_MS", "60001", CONNECT_HEDGE_ADAPTIVE, SYS_SETTING_UNREADABLE},
      {"DOVIRA_CONNECT_HEDGE_MS", "fast", CONNECT_HEDGE_ADAPTIVE, SYS_SETTING_UNREADABLE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.text ? c.text : "(unset)"));
    if (c.text == nullptr) {
      unset_env(c.name);
    } else {
      set_env(c.name, c.text);
    }
    reload();
    const std::pair<int32_t, sys_setting_state> got =
        std::strcmp(c.name, "DOVIRA_RETRY_DELAY") == 0
            ? std::pair{g_failover.retry_delay_s, g_failover.retry_delay_state}
        : std::strcmp(c.name, "DOVIRA_CONNECT_STAGGER_MS") == 0
            ? std::pair{g_failover.stagger_ms, g_failover.stagger_state}
        : std::strcmp(c.name, "DOVIRA_FAST_OPEN") == 0
            ? std::pair{g_call.fast_open, g_call.fast_open_state}
        : std::strcmp(c.name, "DOVIRA_CONNECT_HEDGE_MS") == 0
            ? std::pair{g_failover.hedge_ms, g_failover.hedge_state}
        : std::strcmp(c.name, "DOVIRA_RESEND_UNANSWERED") == 0
            ? std::pair{g_call.resend_unanswered, g_call.resend_state}
            : std::pair{g_call.call_timeout_ms, g_call.call_timeout_state};
    EXPECT_EQ(got.first, c.value);
    EXPECT_EQ(got.second, c.state);
    unset_env(c.name);
  }
}

TEST_F(failover_test, MarkedServersComeLastUntilTheDelayHasPassed) {
  // The shortest delay that still keeps marks, so that the test can wait for it to pass.
  set_env("DOVIRA_RETRY_DELAY", "1");
  reload();
  svr_table snap{};
  for (int i = 0; i < 5; ++i) {
    snap.ip[i] = sys_inet_addr("127.0.0.1");
    snap.port[i] = net16(static_cast<uint16_t>(4000 + i));
  }
  snap.port[3] = 0;  // an empty position is never tried
  snap.count = 5;
  int deferred = -1;
  EXPECT_EQ(order_of(snap, &deferred), (std::vector<int>{0, 1, 2, 4}));
  EXPECT_EQ(deferred, 0);

  // Position 2 is marked before position 0, so the expected tail 0, 2 can only come from slot
  // order, not from the order of marking.
  sys_failover_mark(snap.ip[2], snap.port[2]);
  sys_failover_mark(snap.ip[0], snap.port[0]);
  EXPECT_EQ(order_of(snap, &deferred), (std::vector<int>{1, 4, 0, 2}))
      << "the marked keep their slot order behind the others";
  EXPECT_EQ(deferred, 2);

  sys_failover_forget(snap.ip[0], snap.port[0]);
  EXPECT_EQ(order_of(snap, &deferred), (std::vector<int>{0, 1, 4, 2}));
  EXPECT_EQ(deferred, 1);

  // Slightly longer than the one-second delay, so the mark still left on position 2 has run out.
  sleep_ms(1100);
  EXPECT_EQ(order_of(snap, &deferred), (std::vector<int>{0, 1, 2, 4}))
      << "after the delay a server is tried in its own place again";
  EXPECT_EQ(deferred, 0);

  reload();
  // The one-second delay has not passed when the order is read, so only the load in between can
  // have removed this mark.
  sys_failover_mark(snap.ip[0], snap.port[0]);
  reload();
  EXPECT_EQ(order_of(snap, &deferred), (std::vector<int>{0, 1, 2, 4})) << "a load starts afresh";

  set_env("DOVIRA_RETRY_DELAY", "0");
  reload();
  sys_failover_mark(snap.ip[0], snap.port[0]);
  EXPECT_EQ(order_of(snap, &deferred), (std::vector<int>{0, 1, 2, 4})) << "0 keeps slot order";
}

// A connection clears the mark of a connection that ran out, but not the
// mark of a server that accepted and gave no reply, however it was marked
// since: a hung server still accepts. Only a reply clears that one.
TEST_F(failover_test, EachMarkIsClearedByWhatDisprovesIt) {
  reload();
  svr_table snap{};
  for (int i = 0; i < 3; ++i) {
    snap.ip[i] = sys_inet_addr("127.0.0.1");
    snap.port[i] = net16(static_cast<uint16_t>(4100 + i));
  }
  snap.count = 3;
  int deferred = -1;
  EXPECT_TRUE(sys_failover_mark(snap.ip[0], snap.port[0], FAILOVER_NO_CONNECT));
  EXPECT_TRUE(sys_failover_mark(snap.ip[1], snap.port[1], FAILOVER_NO_REPLY));
  // Marked again by an attempt that another overtook, or by a deadline: the
  // mark keeps its kind.
  EXPECT_TRUE(sys_failover_mark(snap.ip[1], snap.port[1], FAILOVER_NO_CONNECT));
  EXPECT_EQ(order_of(snap, &deferred), (std::vector<int>{2, 0, 1}));

  sys_failover_forget(snap.ip[0], snap.port[0]);
  sys_failover_forget(snap.ip[1], snap.port[1]);
  EXPECT_EQ(order_of(snap, &deferred), (std::vector<int>{0, 2, 1}))
      << "a connection clears only the connect mark";
  sys_failover_answered(snap.ip[1], snap.port[1]);
  EXPECT_EQ(order_of(snap, &deferred), (std::vector<int>{0, 1, 2})) << "a reply clears it";
  EXPECT_EQ(deferred, 0);
}

// A refusal costs no wait, and is remembered too, as the lowest kind of
// mark: the live server comes first on later calls.
TEST_F(failover_test, SilentServerCostsOneWaitAndARefusalNone) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  set_env("DOVIRA_CONNECT_HEDGE_MS", "0");  // the silent server is waited out
  reload();
  unanswering_listener silent;
  test_peer live;
  live.serve([](asio::ip::tcp::socket &c) { (void)c; }, 3);
  svr_table snap{};
  put(&snap, 0, silent.peer);
  put_refused(&snap, 1);
  put(&snap, 2, live);
  snap.count = 3;

  double took = 0;
  ASSERT_EQ(connect_once(snap, &took), 0);
  EXPECT_GT(took, 0.9) << "the first call waits the silent server out";
  int deferred = 0;
  EXPECT_EQ(order_of(snap, &deferred), (std::vector<int>{2, 0, 1}))
      << "the silent and the refusing server are moved back, in slot order";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(connect_once(snap, &took), 0);
    EXPECT_LT(took, 0.5) << "later calls reach the live server without a wait";
  }
  EXPECT_TRUE(live.wait_accepted(3));
}

// A call's deadline marks the silent server of an attempt it cut short,
// unless it left that attempt less than a millisecond: no server answers
// in that time, so it says nothing.
TEST_F(failover_test, DeadlineMarksOnlyAnAttemptItGaveTime) {
  reload();
  unanswering_listener silent;
  svr_table snap{};
  put(&snap, 0, silent.peer);
  snap.count = 1;
  const struct {
    int64_t left_us;
    bool marked;
  } cases[] = {{200, false}, {50000, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.left_us);
    sys_failover_reset();
    call_deadline d;
    d.end_us = sys_monotonic_us() + c.left_us;
    sys_socket_t s = SYS_NO_SOCKET;
    char err[256] = "";
    bool recorded = false;
    connect_progress p;
    EXPECT_EQ(SYS_connect_svr(&s, &snap, err, sizeof err, &recorded, nullptr, &d, &p), -1);
    EXPECT_TRUE(p.deadline_ended);
    int deferred = -1;
    order_of(snap, &deferred);
    EXPECT_EQ(deferred, c.marked ? 1 : 0);
  }
}

TEST_F(failover_test, StaggeredAttemptReachesTheNextServerBeforeTheTimeout) {
  // The time-out is far above the 1.5 second limit below, so a call that waited for the silent
  // server to run out would fail the test.
  set_env("SYS_SOCKET_TIMEOUT", "3");
  set_env("DOVIRA_CONNECT_STAGGER_MS", "100");
  set_env("DOVIRA_RETRY_DELAY", "0");  // every call meets the silent server first
  reload();
  unanswering_listener silent;
  test_peer live;
  live.serve([](asio::ip::tcp::socket &c) { (void)c; }, 2);
  svr_table snap{};
  put(&snap, 0, silent.peer);
  put(&snap, 1, live);
  snap.count = 2;
  for (int i = 0; i < 2; ++i) {
    double took = 0;
    ASSERT_EQ(connect_once(snap, &took), 0);
    EXPECT_GT(took, 0.09) << "the second attempt starts after the stagger";
    EXPECT_LT(took, 1.5) << "and does not wait for the first to run out";
  }
  EXPECT_TRUE(live.wait_accepted(2));

  // Every attempt ends by its own time-out when nobody answers.
  unanswering_listener silent2;
  // With both servers silent, the attempts start at about 0 and 0.1 seconds and end at about 3 and
  // 3.1. One after the other they would need about 6, beyond the upper limit.
  put(&snap, 1, silent2.peer);
  double took = 0;
  EXPECT_EQ(connect_once(snap, &took), -1);
  EXPECT_GT(took, 2.9);
  EXPECT_LT(took, 5.0) << "the attempts overlap: about one time-out, not two";
}

TEST_F(failover_test, StaggeredAttemptsStartAtOnceAfterARefusal) {
  set_env("SYS_SOCKET_TIMEOUT", "3");
  // Longer than the 1.5 seconds allowed below, so waiting for the stagger after the refusal would
  // show.
  set_env("DOVIRA_CONNECT_STAGGER_MS", "2000");
  reload();
  test_peer live;
  live.serve([](asio::ip::tcp::socket &c) { (void)c; });
  svr_table snap{};
  put_refused(&snap, 0);
  put(&snap, 1, live);
  snap.count = 2;
  double took = 0;
  ASSERT_EQ(connect_once(snap, &took), 0);
  EXPECT_LT(took, 1.5) << "a refusal does not wait for the stagger";
  EXPECT_TRUE(live.wait_accepted(1));
}

// Layouts of silent (S), refusing (R) and live (L) servers in slot order,
// with the time a call takes counted in staggers: a silent server costs one
// stagger before the next starts beside it, a refusal none, whether it comes
// first or while a silent one is still under way.
TEST_F(failover_test, StaggeredLayoutsTakeOneStaggerPerSilentServer) {
  // Must stay equal to DOVIRA_CONNECT_STAGGER_MS below, since the expected times are worked out
  // from it.
  constexpr double STAGGER_S = 0.4;
  // Well above the longest expected call of 0.8 seconds, so no silent attempt runs out and starts
  // the next server early.
  set_env("SYS_SOCKET_TIMEOUT", "5");
  set_env("DOVIRA_CONNECT_STAGGER_MS", "400");
  set_env("DOVIRA_RETRY_DELAY", "0");  // no server is moved back between calls
  reload();
  struct layout {
    const char *slots;
    int staggers;
  };
  // In SRSL the first silent server starts at 0, the refusing one at 0.4 and the second silent one
  // right after it; the live server follows at 0.8, which makes two staggers.
  const layout cases[] = {
      {"RL", 0}, {"SL", 1}, {"SRL", 1}, {"RSL", 1}, {"SRRL", 1}, {"SSL", 2}, {"SRSL", 2},
  };
  for (const layout &c : cases) {
    SCOPED_TRACE(c.slots);
    // Keeps the silent listeners open until the call is over; each is held by pointer, so it stays
    // where it is when the vector grows.
    std::vector<std::unique_ptr<unanswering_listener>> silent;
    test_peer live;
    live.serve([](asio::ip::tcp::socket &conn) { (void)conn; });
    svr_table snap{};
    int pos = 0;
    for (const char *k = c.slots; *k != '\0'; ++k, ++pos) {
      if (*k == 'S') {
        silent.push_back(std::make_unique<unanswering_listener>());
        put(&snap, pos, silent.back()->peer);
      } else if (*k == 'R') {
        put_refused(&snap, pos);
      } else {
        put(&snap, pos, live);
      }
    }
    snap.count = pos;
    double took = 0;
    ASSERT_EQ(connect_once(snap, &took), 0);
    // For a layout without staggers this bound is negative, and only the upper one tests anything.
    EXPECT_GT(took, c.staggers * STAGGER_S - 0.05);
    // The margin of 0.3 is less than one stagger, so a single extra one fails: SL may take up to
    // 0.7 seconds, and two staggers would take 0.8.
    EXPECT_LT(took, c.staggers * STAGGER_S + 0.3) << "about " << c.staggers << " staggers";
    EXPECT_TRUE(live.wait_accepted(1));
  }
}

// A server whose retry delay has passed is probed by one call at a time:
// the call that takes the probe tries it in its place, the others keep it
// last until the probe ends or its lease (one time-out) runs out.
TEST_F(failover_test, OneCallAtATimeProbesAMarkedServer) {
  set_env("DOVIRA_RETRY_DELAY", "1");
  set_env("SYS_SOCKET_TIMEOUT", "1");
  reload();
  svr_table snap{};
  for (int i = 0; i < 2; ++i) {
    snap.ip[i] = sys_inet_addr("127.0.0.1");
    snap.port[i] = net16(static_cast<uint16_t>(4200 + i));
  }
  snap.count = 2;
  auto order_with_probes = [&](std::vector<failover_probe> *probes) {
    int order[SVR_MAX];
    failover_probe got[SVR_MAX];
    int deferred = 0;
    const int n = sys_failover_order(&snap, order, &deferred, got);
    probes->assign(got, got + n);
    return std::vector<int>(order, order + n);
  };
  std::vector<failover_probe> probes;
  sys_failover_mark(snap.ip[0], snap.port[0], FAILOVER_NO_CONNECT);
  EXPECT_EQ(order_with_probes(&probes), (std::vector<int>{1, 0}));
  EXPECT_EQ(probes[1].id, 0u) << "no probe within the delay";

  sleep_ms(1100);
  EXPECT_EQ(order_with_probes(&probes), (std::vector<int>{0, 1})) << "the probe, in its place";
  const failover_probe first = probes[0];
  EXPECT_NE(first.id, 0u);
  EXPECT_EQ(first.port, snap.port[0]);
  EXPECT_EQ(order_with_probes(&probes), (std::vector<int>{1, 0})) << "another call keeps it last";
  EXPECT_EQ(probes[1].id, 0u);

  // Without a verdict the mark stands for another delay.
  sys_failover_probe_end(first, true);
  EXPECT_EQ(order_with_probes(&probes), (std::vector<int>{1, 0}));
  sleep_ms(1100);
  EXPECT_EQ(order_with_probes(&probes), (std::vector<int>{0, 1}));
  EXPECT_NE(probes[0].id, 0u);
  sys_failover_probe_end(first, true);  // an old lease ends nothing
  EXPECT_EQ(order_with_probes(&probes), (std::vector<int>{1, 0}));

  sleep_ms(1100);
  EXPECT_EQ(order_with_probes(&probes), (std::vector<int>{0, 1}))
      << "a lease that ran out is taken again";
  sys_failover_forget(snap.ip[0], snap.port[0]);
  EXPECT_EQ(order_with_probes(&probes), (std::vector<int>{0, 1})) << "a connection ends it";
  EXPECT_EQ(probes[0].id, 0u);
}

// The hedge delay and budget of each server: a fixed setting, or a few
// smoothed connection times within bounds; about one hedge in ten attempts.
TEST_F(failover_test, HedgeDelayFollowsTheConnectionTimeAndHedgesKeepABudget) {
  const uint32_t ip = sys_inet_addr("127.0.0.1");
  struct delay_case {
    const char *setting;  // null: unset
    int64_t took_us;      // a connection seen first; 0: none
    int64_t delay_us;
  };
  const delay_case cases[] = {
      {nullptr, 0, 200000},       {nullptr, 100, 20000}, {nullptr, 40000, 120000},
      {nullptr, 400000, 500000},  {"0", 40000, 0},       {"75", 40000, 75000},
      {"garbage", 40000, 120000},
  };
  uint16_t port = 4300;
  for (const delay_case &c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(unset)") + " " + std::to_string(c.took_us));
    if (c.setting == nullptr) {
      unset_env("DOVIRA_CONNECT_HEDGE_MS");
    } else {
      set_env("DOVIRA_CONNECT_HEDGE_MS", c.setting);
    }
    reload();
    const uint16_t p = net16(++port);
    if (c.took_us != 0) sys_failover_connected(ip, p, c.took_us);
    EXPECT_EQ(sys_failover_hedge_delay_us(ip, p), c.delay_us);
  }
  unset_env("DOVIRA_CONNECT_HEDGE_MS");
  reload();

  // A fast connection to a known server changes nothing; slow ones move the
  // smoothed time an eighth of the way.
  const uint16_t p = net16(4400);
  sys_failover_connected(ip, p, 100);
  sys_failover_connected(ip, p, 50);
  EXPECT_EQ(sys_failover_hedge_delay_us(ip, p), 20000);
  sys_failover_connected(ip, p, 80100);
  EXPECT_EQ(sys_failover_hedge_delay_us(ip, p), 3 * (100 + 80000 / 8));

  int taken = 0;
  while (taken < 10 && sys_failover_take_hedge(ip, p)) ++taken;
  EXPECT_EQ(taken, 3) << "a few at once";
  for (int i = 0; i < 9; ++i) sys_failover_attempt_ended(ip, p);
  EXPECT_FALSE(sys_failover_take_hedge(ip, p));
  sys_failover_connected(ip, p, 100);
  EXPECT_TRUE(sys_failover_take_hedge(ip, p)) << "then one in ten attempts";
  EXPECT_FALSE(sys_failover_take_hedge(ip, p));
  sys_failover_hedge_won(ip, p);
  EXPECT_TRUE(sys_failover_take_hedge(ip, p)) << "a hedge that connected first costs nothing";
}

// A first SYN that is lost costs the hedge delay, not TCP's retransmission
// a second later, and marks nothing.
TEST_F(failover_test, HedgeGetsPastALostSyn) {
  set_env("SYS_SOCKET_TIMEOUT", "3");
  struct hedge_case {
    const char *hedge_ms;
    double min_s, max_s;
  };
  for (const hedge_case c : {hedge_case{"300", 0.25, 0.85}, hedge_case{"0", 0.9, 2.9}}) {
    SCOPED_TRACE(c.hedge_ms);
    set_env("DOVIRA_CONNECT_HEDGE_MS", c.hedge_ms);
    reload();
    late_listener lossy("127.0.0.1", 0, 100);
    svr_table snap{};
    lossy.put_at(&snap, 0);
    snap.count = 1;
    double took = 0;
    ASSERT_EQ(connect_once(snap, &took), 0);
    EXPECT_GT(took, c.min_s);
    EXPECT_LT(took, c.max_s);
    int deferred = -1;
    order_of(snap, &deferred);
    EXPECT_EQ(deferred, 0);
  }
}

// A silent server and a live one, with the hedge delay and the stagger each
// layout sets: the live server starts at twice the hedge delay (or at the
// stagger), and the silent one is marked only when its hedge went unanswered
// too. Alone, the silent server costs one time-out, hedge or not.
TEST_F(failover_test, UnansweredHedgeStartsTheNextServerAndMarks) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  struct layout {
    const char *hedge_ms;
    const char *stagger_ms;
    bool backup;
    double min_s, max_s;
    bool marked;
  };
  const layout cases[] = {
      {"100", "0", true, 0.18, 0.6, true},      // both SYNs unanswered after 2 x 100 ms
      {nullptr, "0", true, 0.38, 0.85, true},   // an unknown server: 200 ms
      {"300", "100", true, 0.09, 0.28, false},  // overtaken by the stagger before its hedge
      {"50", "100", true, 0.09, 0.28, true},    // ... after it
      {"0", "100", true, 0.09, 0.28, true},     // without hedging, as a stagger always did
      {"100", "0", false, 0.9, 1.6, true},      // nobody else: one time-out
  };
  for (const layout &c : cases) {
    SCOPED_TRACE(std::string(c.hedge_ms ? c.hedge_ms : "adaptive") + " stagger " + c.stagger_ms);
    if (c.hedge_ms == nullptr) {
      unset_env("DOVIRA_CONNECT_HEDGE_MS");
    } else {
      set_env("DOVIRA_CONNECT_HEDGE_MS", c.hedge_ms);
    }
    set_env("DOVIRA_CONNECT_STAGGER_MS", c.stagger_ms);
    reload();
    unanswering_listener silent;
    test_peer live;
    live.serve([](asio::ip::tcp::socket &conn) { (void)conn; }, 3);
    svr_table snap{};
    put(&snap, 0, silent.peer);
    if (c.backup) put(&snap, 1, live);
    snap.count = c.backup ? 2 : 1;
    double took = 0;
    EXPECT_EQ(connect_once(snap, &took), c.backup ? 0 : -1);
    EXPECT_GT(took, c.min_s);
    EXPECT_LT(took, c.max_s);
    int deferred = -1;
    order_of(snap, &deferred);
    EXPECT_EQ(deferred, c.marked ? 1 : 0);
  }
}
