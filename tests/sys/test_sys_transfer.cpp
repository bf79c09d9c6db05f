// SPDX-License-Identifier: MIT
// Timed transfers and the socket time-out setting.
#include <cerrno>
#include <climits>
#include <cstring>

#include "sys/sys_deadline.h"
#include "sys/sys_fixture.h"
#include "sys/sys_transfer.h"

using namespace dovi_test;

namespace {

class transfer_test : public sys_test {
 protected:
  struct timed_recv {
    int rc;
    std::string err;
    std::string expected_err;  // the message for the thread's last socket error
    int errno_after;
    double seconds;
  };

  // One 4-byte SYS_recv_n, timed, from a peer that accepts and then says
  // nothing for silent_ms.
  timed_recv recv_from_silent_peer(int silent_ms) {
    test_peer peer;
    peer.serve([silent_ms](asio::ip::tcp::socket &c) {
      sleep_ms(silent_ms);
      (void)c;
    });
    const sys_socket_t s = connect_to(peer);
    uint8_t buf[4];
    char err[256] = "";
    int rc = 0;
    const double took = seconds_of([&] { rc = SYS_recv_n(s, buf, 4, err, sizeof err); });
    timed_recv r{rc, err, current_error_message(), sys_errno(), took};
    sys_sock_close(s);
    return r;
  }
};

const char UNTOUCHED[] = "untouched";

}  // namespace

TEST_F(transfer_test, NonPositiveLengthsReturnAtOnceWithoutWaiting) {
  test_peer peer;  // never accepts: any wait would run into the time-out
  const sys_socket_t s = connect_to(peer);
  char err[256];
  std::strcpy(err, UNTOUCHED);
  uint8_t buf[4];
  const double took = seconds_of([&] {
    EXPECT_EQ(SYS_recv_n(s, buf, 0, err, sizeof err), 0);
    EXPECT_EQ(SYS_recv_n(s, buf, -3, err, sizeof err), -3);
    EXPECT_EQ(SYS_send_n(s, buf, 0, err, sizeof err), 0);
    EXPECT_EQ(SYS_send_n(s, buf, -1, err, sizeof err), -1);
  });
  EXPECT_LT(took, 1.0);
  EXPECT_STREQ(err, UNTOUCHED);
  sys_sock_close(s);
}

TEST_F(transfer_test, SendsAndReceivesExactCounts) {
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) {
    std::vector<uint8_t> got(100000);
    asio::read(c, asio::buffer(got));
    write_all(c, std::vector<uint8_t>(got.rbegin(), got.rbegin() + 7));
  });
  const sys_socket_t s = connect_to(peer);
  std::vector<uint8_t> out(100000);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31);
  char err[256] = "";
  // Large enough to fill the socket buffers, so send meets "not ready yet".
  EXPECT_EQ(SYS_send_n(s, out.data(), 100000, err, sizeof err), 100000) << err;
  uint8_t in[7];
  EXPECT_EQ(SYS_recv_n(s, in, 7, err, sizeof err), 7) << err;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(in[i], out[out.size() - 1 - static_cast<size_t>(i)]);
  sys_sock_close(s);
}

TEST_F(transfer_test, PeerClosingHalfWayKeepsWhatArrived) {
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) { write_all(c, {1, 2, 3, 4}); });
  const sys_socket_t s = connect_to(peer);
  uint8_t buf[8] = {};
  char err[256] = "old text";
  EXPECT_EQ(SYS_recv_n(s, buf, 8, err, sizeof err), -1);
  EXPECT_STREQ(err, "connection closed by peer in SYS_recv_n() ");
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[3], 4);
  sys_sock_close(s);
}

TEST_F(transfer_test, SilentPeerTimesOutWithTheTimeoutMessage) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  reload();
  ASSERT_EQ(sock_timeout, 1);
  sys_set_last_error(EACCES);  // a stale number from an earlier step
  const timed_recv r = recv_from_silent_peer(2500);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.errno_after, sys_timeout_error());
  EXPECT_EQ(r.err, timeout_message());
  EXPECT_GT(r.seconds, 0.9);
  EXPECT_LT(r.seconds, 3.0);
}

TEST_F(transfer_test, DrippingPeerKeepsTheTransferAlive) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  reload();
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) {
    for (uint8_t b = 1; b <= 4; ++b) {
      sleep_ms(400);
      write_all(c, {b});
    }
    sleep_ms(200);
  });
  const sys_socket_t s = connect_to(peer);
  uint8_t buf[4] = {};
  char err[256] = "";
  // 1.6 s in all, more than the 1 s time-out: it bounds the silence, not the whole.
  EXPECT_EQ(SYS_recv_n(s, buf, 4, err, sizeof err), 4) << err;
  EXPECT_EQ(buf[3], 4);
  sys_sock_close(s);
}

TEST_F(transfer_test, SendToAResetPeerFailsWithTheSystemMessage) {
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) {
    sleep_ms(100);  // let the client see its connection established first
    reset(c);
  });
  const sys_socket_t s = connect_to(peer);
  peer.join();
  sleep_ms(50);
  std::vector<uint8_t> data(1 << 20, 7);
  char err[256] = "";
  // The process must survive this (no signal on a broken connection).
  EXPECT_EQ(SYS_send_n(s, data.data(), static_cast<int32_t>(data.size()), err, sizeof err), -1);
  EXPECT_EQ(std::string(err), current_error_message());
  sys_sock_close(s);
}

TEST_F(transfer_test, MessagesAreCutToTheBuffer) {
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) { (void)c; });
  const sys_socket_t s = connect_to(peer);
  uint8_t buf[4];
  char err[12];
  std::memset(err, 'x', sizeof err);
  EXPECT_EQ(SYS_recv_n(s, buf, 4, err, 10), -1);
  EXPECT_STREQ(err, "connectio");
  EXPECT_EQ(err[10], 'x');
  sys_sock_close(s);
}

TEST_F(transfer_test, TimeoutSettingIsReadLikeAtoi) {
  struct timeout_case {
    const char *value;  // null: unset
    int32_t expected;
  };
  const timeout_case cases[] = {
      {nullptr, 5},  {"", 5},
      {"0", 5},      {"abc", 5},
      {"12", 12},    {"  7s", 7},
      {"-3", -3},    {"+9", 9},
      {"\t\n 4", 4}, {"99999999999", INT32_MAX},
      {"- 3", 5},    {"007", 7},
      {"1e3", 1},    {"-99999999999", INT32_MIN},
  };
  for (const auto &c : cases) {
    if (c.value == nullptr) {
      unset_env("SYS_SOCKET_TIMEOUT");
    } else {
      set_env("SYS_SOCKET_TIMEOUT", c.value);
    }
    reload();
    EXPECT_EQ(sock_timeout, c.expected) << "SYS_SOCKET_TIMEOUT=" << (c.value ? c.value : "(unset)");
  }
}

TEST_F(transfer_test, NegativeTimeoutFailsAtOnce) {
  set_env("SYS_SOCKET_TIMEOUT", "-3");
  reload();
  const timed_recv r = recv_from_silent_peer(500);
  EXPECT_EQ(r.rc, -1);
  EXPECT_LT(r.seconds, 0.4);
  EXPECT_EQ(r.err, r.expected_err);
}

// Whether a receive tries first or waits first, and whatever error number
// the thread held before, a wait that runs out says that it timed out.
TEST_F(transfer_test, EveryWaitThatRunsOutReportsATimeout) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  reload();
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) {
    sleep_ms(3500);
    (void)c;
  });
  const sys_socket_t s = connect_to(peer);
  uint8_t buf[8];
  struct wait_case {
    const char *what;
    std::function<int(char *)> run;
  };
  const wait_case cases[] = {
      {"receive, tried first", [&](char *err) { return SYS_recv_n(s, buf, 8, err, 256); }},
      {"receive, waited first", [&](char *err) { return SYS_recv_some(s, buf, 8, 8, err, 256); }},
  };
  for (const wait_case &c : cases) {
    SCOPED_TRACE(c.what);
    char err[256] = "";
    sys_set_last_error(EACCES);
    EXPECT_EQ(c.run(err), -1);
    EXPECT_EQ(sys_errno(), sys_timeout_error());
    EXPECT_EQ(std::string(err), timeout_message());
  }
  sys_sock_close(s);
}

// A deadline bounds a transfer to the microsecond, far below the time-out,
// and the report tells the wait it cut short from one the time-out ended.
TEST_F(transfer_test, DeadlineCutsTheWaitShort) {
  set_env("SYS_SOCKET_TIMEOUT", "2");
  reload();
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) {
    sleep_ms(500);
    (void)c;
  });
  const sys_socket_t s = connect_to(peer);
  uint8_t buf[4];
  char err[256] = "";
  transfer_report rep;
  call_deadline d;
  int rc = 0;
  const double took = seconds_of([&] {
    d.end_us = sys_monotonic_us() + 2500;
    rc = SYS_recv_n(s, buf, 4, err, sizeof err, &d, &rep);
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(std::string(err), timeout_message());
  EXPECT_TRUE(rep.timed_out);
  EXPECT_TRUE(rep.cut_short);
  EXPECT_LE(rep.waited_us, 2500);
  EXPECT_EQ(rep.moved, 0);
  EXPECT_GE(took, 0.0025);
  EXPECT_LT(took, 0.3);
  sys_sock_close(s);
}

// SYS_recv_some takes what has come, never more than asked, and goes on
// waiting until its least count is in.
TEST_F(transfer_test, ReceivingWhatHasArrived) {
  struct some_case {
    const char *name;
    std::vector<std::vector<uint8_t>> pieces;  // written 150 ms apart
    int32_t least, most;
    int expected;  // result; -1 with the closed-peer text
  };
  const std::vector<uint8_t> ten(10, 9);
  const some_case cases[] = {
      {"all at once", {ten}, 4, 516, 10},
      {"capped by most", {ten}, 4, 6, 6},
      {"length in two pieces", {{0, 0}, {0, 6, 1, 2, 3, 4, 5, 6}}, 4, 516, 10},
      {"closed before least", {{1, 2, 3}}, 4, 516, -1},
      {"exact count", {{1, 2}, {3, 4}}, 4, 4, 4},
  };
  for (const some_case &c : cases) {
    SCOPED_TRACE(c.name);
    test_peer peer;
    peer.serve([&c](asio::ip::tcp::socket &sock) {
      for (const auto &p : c.pieces) {
        write_all(sock, p);
        sleep_ms(150);
      }
    });
    const sys_socket_t s = connect_to(peer);
    sleep_ms(50);
    uint8_t buf[516] = {};
    char err[256] = "";
    const int rc = SYS_recv_some(s, buf, c.least, c.most, err, sizeof err);
    if (c.expected < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(err, "connection closed by peer in SYS_recv_n() ");
    } else {
      EXPECT_EQ(rc, c.expected) << err;
      EXPECT_STREQ(err, "");
    }
    sys_sock_close(s);
  }
}
