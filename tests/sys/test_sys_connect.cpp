// SPDX-License-Identifier: MIT
// Connection with failover across a snapshot of the server table.
#include <atomic>
#include <cstring>

#include "sys/sys_connect.h"
#include "sys/sys_fixture.h"

using namespace dovi_test;

namespace {

// Checks SYS_connect_svr against snapshots whose positions are empty, refused, silent or live.
// Each test builds a snapshot, connects through the fixture's wrapper, and compares the return
// code, the message, the socket and the recorded flag. Where a connection is made, the registry
// calls then show whether it belongs to the calling thread, and the test closes it.
const char NO_SERVER[] = "can't find any useful svr address";

class connect_test : public sys_test {
 protected:
  int connect(const svr_table &snap, sys_socket_t *s, std::string *err, bool *recorded) {
    char buf[256];
    // The marker text shows whether the call wrote a message, and the cleared socket below shows
    // whether it created one. The recorded flag is left as the caller set it.
    std::strcpy(buf, "untouched");
    *s = SYS_NO_SOCKET;
    const int rc = SYS_connect_svr(s, &snap, buf, sizeof buf, recorded);
    *err = buf;
    return rc;
  }
};

}  // namespace

TEST_F(connect_test, NoPositionToTry) {
  // The peer listens, so an attempt on it could connect: a result of -1 means that no position was
  // tried.
  test_peer peer;
  struct empty_case {
    const char *what;
    int32_t count;
    bool zero_ip;
    bool zero_port;
  };
  const empty_case cases[] = {
      {"count 0", 0, false, false},
      {"negative count", -5, false, false},
      {"zero addresses", 10, true, false},
      {"zero ports", 10, false, true},
  };
  for (const auto &c : cases) {
    svr_table snap{};
    for (int i = 0; i < SVR_MAX; ++i) {
      // Every position is filled whatever the count, so in the first two cases the count alone
      // rules them out.
      snap.ip[i] = c.zero_ip ? 0 : peer.ip_net();
      snap.port[i] = c.zero_port ? 0 : peer.port_net();
    }
    snap.count = c.count;
    sys_socket_t s;
    std::string err;
    bool recorded = false;
    EXPECT_EQ(connect(snap, &s, &err, &recorded), -1) << c.what;
    EXPECT_EQ(err, NO_SERVER) << c.what;
    EXPECT_EQ(s, SYS_NO_SOCKET) << c.what << ": no socket was created";
  }
}

TEST_F(connect_test, CountAboveTenVisitsTenPositions) {
  svr_table snap{};
  for (int i = 0; i < SVR_MAX; ++i) put_refused(&snap, i);
  // The count goes beyond the positions filled above. The walk has to stop at the end of the table
  // and, with every server refusing, report that none was useful.
  snap.count = 14;
  sys_socket_t s;
  std::string err;
  bool recorded = false;
  EXPECT_EQ(connect(snap, &s, &err, &recorded), -1);
  EXPECT_EQ(err, NO_SERVER);
}

TEST_F(connect_test, RefusedAndEmptyPositionsAreSkipped) {
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) { (void)c; });
  svr_table snap{};
  put_refused(&snap, 0);
  // position 1 left empty
  put(&snap, 2, peer);
  // The count covers positions, not servers in use: with 2 the live server at index 2 would be out
  // of reach.
  snap.count = 3;
  sys_socket_t s;
  std::string err;
  bool recorded = false;
  ASSERT_EQ(connect(snap, &s, &err, &recorded), 0);
  // The refusal met on the way leaves no message behind once a later server connects.
  EXPECT_EQ(err, "untouched");
  EXPECT_TRUE(recorded);
  sys_socket_t found = SYS_NO_SOCKET;
  EXPECT_EQ(SYS_find_sock(&found), 0);
  EXPECT_EQ(found, s);
  EXPECT_EQ(SYS_close_sock(s), 0);
}

TEST_F(connect_test, UnansweredPositionCostsOneTimeout) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  set_env("DOVIRA_CONNECT_HEDGE_MS", "0");  // no second attempt and no early start of the next
  // Settings are picked up on load, so both need this reload. The next test's SetUp clears them
  // again.
  reload();
  unanswering_listener dead;
  test_peer live;
  live.serve([](asio::ip::tcp::socket &c) { (void)c; });
  svr_table snap{};
  put(&snap, 0, dead.peer);
  put(&snap, 1, live);
  snap.count = 2;
  sys_socket_t s;
  std::string err;
  bool recorded = false;
  // Starts at a value other than success, so that only the call itself can make it 0.
  int rc = -9;
  const double took = seconds_of([&] { rc = connect(snap, &s, &err, &recorded); });
  ASSERT_EQ(rc, 0);
  // One time-out of 1 s is expected: the lower bound allows for timer rounding, the upper one for
  // a slow machine.
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(SYS_close_sock(s), 0);
}

// A connection recorded for the thread when a call starts was left by a
// thread that ended inside a call: a reply still on its way there is no
// answer to this call, so it is closed and a new connection made.
TEST_F(connect_test, RecordedConnectionFoundAtTheStartIsClosedNotReused) {
  test_peer left_peer;
  std::atomic<bool> closed{false};
  left_peer.serve([&closed](asio::ip::tcp::socket &c) {
    asio::error_code ec;
    uint8_t b[16];
    while (!ec) c.read_some(asio::buffer(b), ec);
    // Only an orderly close by the client counts; a reset ends the loop with another error and
    // leaves the flag false.
    closed = ec == asio::error::eof;
  });
  const sys_socket_t left = connect_to(left_peer);
  ASSERT_EQ(SYS_register_sock(left), 0);
  test_peer live;
  live.serve([](asio::ip::tcp::socket &c) { (void)c; });
  svr_table snap{};
  put(&snap, 0, live);
  snap.count = 1;
  sys_socket_t s;
  std::string err;
  bool recorded = false;
  ASSERT_EQ(connect(snap, &s, &err, &recorded), 0);
  // Not compared with the old socket, because the system may give the new one the number just
  // freed. The far end's flag proves the closing instead.
  EXPECT_NE(s, SYS_NO_SOCKET);
  EXPECT_TRUE(recorded);
  sys_socket_t found = SYS_NO_SOCKET;
  EXPECT_EQ(SYS_find_sock(&found), 0);
  EXPECT_EQ(found, s) << "the new connection is the one recorded";
  EXPECT_EQ(SYS_close_sock(s), 0);
  // Waits for the script to end, since the flag may not be set yet when the connect returns.
  left_peer.join();
  EXPECT_TRUE(closed) << "the connection left at the start was not closed";
}

TEST_F(connect_test, FullRegistryStillConnectsButSaysSo) {
  fill_call_table(12344, 999999);  // another thread's
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) { (void)c; });
  svr_table snap{};
  put(&snap, 0, peer);
  snap.count = 1;
  sys_socket_t s;
  std::string err;
  // Starts true, so the check below passes only if the call itself clears it.
  bool recorded = true;
  ASSERT_EQ(connect(snap, &s, &err, &recorded), 0);
  EXPECT_FALSE(recorded);
  EXPECT_EQ(SYS_close_sock(s), -4) << "not recorded, so not closed by the registry";
  // A result of 0 shows that the registry left the descriptor open; closing it is up to the caller
  // whenever recorded is false.
  EXPECT_EQ(sys_sock_close(s), 0) << "still open for its owner to close";
  // Takes the made-up entries out before TearDown unloads the library; their socket numbers were
  // never opened here.
  SYS_init_sock_table();
}
