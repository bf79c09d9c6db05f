// SPDX-License-Identifier: MIT
// Start-up and shutdown of the socket library, run directly in their order.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/req_netbar_lv.h"
#include "proto/cipher_key.h"
#include "sys/sys_fixture.h"
#include "sys/sys_lib.h"
#include "sys/sys_transfer.h"

using namespace dovi_test;

namespace {

class lib_test : public sys_test {};

// A connection whose peer notices when the library closes it.
struct watched_connection {
  test_peer peer;
  sys_socket_t s;
  std::atomic<bool> closed_by_client{false};
  watched_connection() {
    peer.serve([this](asio::ip::tcp::socket &c) {
      asio::error_code ec;
      uint8_t b[16];
      while (!ec) c.read_some(asio::buffer(b), ec);
      closed_by_client = ec == asio::error::eof;
    });
    s = connect_to(peer);
  }
};

}  // namespace

TEST_F(lib_test, LoadWithoutConfigurationFile) {
  set_env("SYS_SOCKET_TIMEOUT", "9");
  reload();
  EXPECT_EQ(sock_timeout, 9);
  EXPECT_EQ(g_svr_table.loaded, 0);
  EXPECT_EQ(g_svr_table.count, 0);
  for (const auto &e : call_table) EXPECT_EQ(e.owner, SYS_NO_THREAD);
}

TEST_F(lib_test, ConfigurationIsReadOnceAtLoad) {
  conf_dir_.write(SYS_CONF_FILE_NAME, "10.1.1.1 81\n10.1.1.2 82\n");
  reload();
  EXPECT_EQ(g_svr_table.loaded, 1);
  EXPECT_EQ(g_svr_table.count, 1);

  conf_dir_.write(SYS_CONF_FILE_NAME, "10.9.9.9 99\n");
  svr_table snap{};
  char err[512] = "";
  EXPECT_EQ(SYS_read_svr_conf(&snap, err, sizeof err), 0);
  EXPECT_EQ(snap.ip[0], sys_inet_addr("10.1.1.1"));
  std::filesystem::remove(conf_dir_.path() / SYS_CONF_FILE_NAME);
  EXPECT_EQ(SYS_read_svr_conf(&snap, err, sizeof err), 0);
  EXPECT_EQ(snap.count, 1);
}

TEST_F(lib_test, UnloadClosesRecordedConnectionsAndReloadStartsAfresh) {
  watched_connection a, b, c;
  SYS_set_svr_addr("127.0.0.1", 5692, 0);
  set_env("SYS_SOCKET_TIMEOUT", "3");
  conf_dir_.write(SYS_CONF_FILE_NAME, "10.2.2.2 22\n");

  register_on_live_threads({a.s, b.s, c.s}, [] { sys_lib_unload(); });
  for (watched_connection *w : {&a, &b, &c}) {
    w->peer.join();
    EXPECT_TRUE(w->closed_by_client);
  }
  sys_lib_load();

  EXPECT_EQ(sock_timeout, 3);
  EXPECT_EQ(g_svr_table.count, 0) << "the file's one pair, not the old registrations";
  EXPECT_EQ(g_svr_table.ip[0], sys_inet_addr("10.2.2.2"));
  for (const auto &e : call_table) EXPECT_EQ(e.owner, SYS_NO_THREAD);
}

TEST_F(lib_test, UnloadWithNothingRecordedClosesNothing) {
  watched_connection loose;
  sys_lib_unload();
  sys_lib_load();
  const uint8_t byte = 1;
  char err[256] = "";
  EXPECT_EQ(SYS_send_n(loose.s, &byte, 1, err, sizeof err), 1) << err;
  sys_sock_close(loose.s);
  loose.peer.join();
}

TEST_F(lib_test, ThreadsComingAndGoingChangeNothing) {
  svr_table before{};
  SYS_read_svr_conf(&before, nullptr, 0);
  for (int i = 0; i < 20; ++i) std::thread([] {}).join();
  EXPECT_EQ(std::memcmp(&before, &g_svr_table, sizeof before), 0);
  for (const auto &e : call_table) EXPECT_EQ(e.owner, SYS_NO_THREAD);
}

// A POSIX exit() runs the unload step while other threads may be inside a
// request: their connections stay open and the locks stay usable; only the
// connections of threads outside a request are closed.
TEST_F(lib_test, UnloadBesideRequestsLeavesRunningRequestsAlone) {
  watched_connection inside, idle;
  std::mutex m;
  std::condition_variable cv;
  bool registered = false, release = false;
  int send_rc = 0, close_rc = 1;
  std::thread requester([&] {
    const sys_request_guard in_flight;
    EXPECT_TRUE(in_flight.admitted());
    EXPECT_EQ(SYS_register_sock(inside.s), 0);
    std::unique_lock<std::mutex> lock(m);
    registered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    const uint8_t byte = 1;
    char err[256] = "";
    send_rc = SYS_send_n(inside.s, &byte, 1, err, sizeof err);
    close_rc = SYS_close_sock(inside.s);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return registered; });
  }
  register_on_live_threads({idle.s}, [] { sys_lib_unload_beside_requests(); });
  idle.peer.join();
  EXPECT_TRUE(idle.closed_by_client);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  requester.join();
  EXPECT_EQ(send_rc, 1) << "the running request's socket was closed under it";
  EXPECT_EQ(close_rc, 0) << "the running request lost its slot or its lock";
  inside.peer.join();
  EXPECT_TRUE(inside.closed_by_client);
}

// With nothing in flight the unload is the full one, and a request that
// comes late touches none of the released state: it fails at the gateway
// look-up, as without a socket layer. A new load admits requests again.
TEST_F(lib_test, UnloadWithNoRequestInFlightIsFullAndTurnsLateRequestsAway) {
  unset_env("DOVIRA_CIPHER_KEY");
  cipher_key_load();
  watched_connection recorded;
  register_on_live_threads({recorded.s}, [] { sys_lib_unload_beside_requests(); });
  recorded.peer.join();
  EXPECT_TRUE(recorded.closed_by_client);

  uint8_t reply[128];
  uint32_t reply_len = sizeof reply;
  char err[256] = "";
  int32_t extra = 0;
  uint32_t extra_len = 0;
  EXPECT_EQ(req_netbar_lv_common(7, 42, "10.1.2.3", reply, &reply_len, err, sizeof err, &extra,
                                 &extra_len),
            -1);
  EXPECT_STREQ(err, "Can't get IP from DNS svr!!");
  EXPECT_EQ(reply_len, 96u);

  sys_lib_load();
  int entry = -1;
  EXPECT_TRUE(sys_request_enter(&entry));
  sys_request_leave(entry);
}

// An unload that succeeds never overlaps an admitted request: requests that
// race it either get in before it looks (and make it fail) or are turned
// away.
TEST_F(lib_test, UnloadAndRequestsAdmitExactly) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stopped{false};
    std::atomic<int> overlaps{0}, admitted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          int entry = -1;
          if (!sys_request_enter(&entry)) return;
          ++admitted;
          if (stopped.load()) ++overlaps;
          sys_request_leave(entry);
        }
      });
    }
    bool unloaded = false;
    for (int tries = 0; tries < 1000000 && !unloaded; ++tries) unloaded = sys_requests_stop();
    if (unloaded) stopped.store(true);
    for (auto &th : threads) th.join();
    if (!unloaded) {
      EXPECT_TRUE(sys_requests_stop()) << "nothing is in flight any more";
    }
    EXPECT_EQ(overlaps.load(), 0) << "round " << round << ", " << admitted.load() << " admitted";
    int entry = -1;
    EXPECT_FALSE(sys_request_enter(&entry)) << "none is admitted after the unload";
    sys_requests_reset();
  }
}
