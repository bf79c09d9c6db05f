// SPDX-License-Identifier: MIT
// The call table and the registry operations on it, with real threads.
#include <atomic>
#include <thread>

#include "sys/sys_fixture.h"
#include "sys/sys_transfer.h"

using namespace dovi_test;

namespace {

class registry_test : public sys_test {};

// Runs f on a thread of its own and waits for it.
template <typename F>
void on_other_thread(F &&f) {
  std::thread t(std::forward<F>(f));
  t.join();
}

// A socket whose closing the test can observe from the other end.
struct observed_socket {
  test_peer peer;
  sys_socket_t s;
  observed_socket() {
    // Keeps the connection open until the client closes it.
    peer.serve([](asio::ip::tcp::socket &c) {
      asio::error_code ec;
      uint8_t b[64];
      while (!ec) c.read_some(asio::buffer(b), ec);
    });
    s = connect_to(peer);
  }
  bool is_open() const {
    char err[256];
    // Sending a byte succeeds while it is open; a closed one fails.
    const uint8_t b = 0;
    return SYS_send_n(s, &b, 1, err, sizeof err) == 1;
  }
};

// No thread holds a connection: every entry is free, or kept for the
// thread that last had it, and holds no socket.
bool all_free() { return call_table_holding() == 0; }

}  // namespace

TEST_F(registry_test, FreshTableFindsNothingAndClosesNothing) {
  EXPECT_TRUE(all_free());
  observed_socket o;
  sys_socket_t v = 777;
  EXPECT_EQ(SYS_find_sock(&v), -1);
  EXPECT_EQ(v, 777);
  EXPECT_EQ(SYS_close_sock(o.s), -4);
  EXPECT_TRUE(o.is_open());
  sys_sock_close(o.s);
}

TEST_F(registry_test, EachThreadSeesOnlyItsOwnSlot) {
  observed_socket o;
  ASSERT_EQ(SYS_register_sock(o.s), 0);
  sys_socket_t mine = SYS_NO_SOCKET;
  EXPECT_EQ(SYS_find_sock(&mine), 0);
  EXPECT_EQ(mine, o.s);

  on_other_thread([&] {
    sys_socket_t theirs = SYS_NO_SOCKET;
    EXPECT_EQ(SYS_find_sock(&theirs), -1);
    EXPECT_EQ(theirs, SYS_NO_SOCKET);
    EXPECT_EQ(SYS_close_sock(o.s), -4);
  });
  EXPECT_TRUE(o.is_open());
  mine = SYS_NO_SOCKET;
  EXPECT_EQ(SYS_find_sock(&mine), 0);
  EXPECT_EQ(mine, o.s);
  EXPECT_EQ(SYS_close_sock(o.s), 0);
  EXPECT_TRUE(all_free());
}

TEST_F(registry_test, RegisteringAgainReplacesWithoutClosing) {
  observed_socket a, b;
  ASSERT_EQ(SYS_register_sock(a.s), 0);
  ASSERT_EQ(SYS_register_sock(b.s), 0);
  sys_socket_t found = SYS_NO_SOCKET;
  EXPECT_EQ(SYS_find_sock(&found), 0);
  EXPECT_EQ(found, b.s);
  EXPECT_TRUE(a.is_open());
  EXPECT_EQ(SYS_close_sock(b.s), 0);
  EXPECT_EQ(SYS_find_sock(&found), -1) << "one entry per thread: a is no longer recorded";
  EXPECT_TRUE(all_free());
  sys_sock_close(a.s);
}

TEST_F(registry_test, ThreadWhoseSlotIsTakenSettlesElsewhereAndKeepsOneEntry) {
  // Another thread holds this thread's home slot; this thread's entry lies
  // further on, and stays found when the home slot is freed.
  const int home = sys_call_home(sys_thread_key());
  call_table[home].owner = 4240 | CALL_HOLDS;
  call_table[home].conn = 900;
  observed_socket s1, s2;
  ASSERT_EQ(SYS_register_sock(s1.s), 0);
  call_table[home].owner = SYS_NO_THREAD;
  call_table[home].conn = SYS_NO_SOCKET;
  sys_socket_t found = SYS_NO_SOCKET;
  EXPECT_EQ(SYS_find_sock(&found), 0);
  EXPECT_EQ(found, s1.s);
  ASSERT_EQ(SYS_register_sock(s2.s), 0);
  EXPECT_EQ(SYS_find_sock(&found), 0);
  EXPECT_EQ(found, s2.s);
  EXPECT_EQ(SYS_close_sock(s2.s), 0);
  EXPECT_EQ(SYS_find_sock(&found), -1);
  EXPECT_TRUE(all_free());
  EXPECT_TRUE(s1.is_open());
  sys_sock_close(s1.s);
}

TEST_F(registry_test, AllSlotsFitAndTheNextThreadWorksUnrecorded) {
  // SOCK_SLOT_MAX threads hold a connection each, whatever their keys; one
  // more finds none free.
  std::vector<sys_socket_t> fakes;
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) fakes.push_back(200000 + i);
  std::atomic<int> own_found{0};
  observed_socket extra;
  register_on_live_threads(
      fakes,
      [&] {
        on_other_thread([&] {
          EXPECT_EQ(SYS_register_sock(extra.s), -4);
          sys_socket_t found = SYS_NO_SOCKET;
          EXPECT_EQ(SYS_find_sock(&found), -1);
          EXPECT_EQ(SYS_close_sock(extra.s), -4);
        });
      },
      [&](sys_socket_t s) {
        sys_socket_t found = SYS_NO_SOCKET;
        if (SYS_find_sock(&found) == 0 && found == s) ++own_found;
        // Frees the slot; there is no such socket to close.
        EXPECT_EQ(SYS_close_sock(s), -1);
      });
  EXPECT_TRUE(extra.is_open());
  EXPECT_EQ(own_found.load(), SOCK_SLOT_MAX);
  EXPECT_TRUE(all_free());
  sys_sock_close(extra.s);
}

TEST_F(registry_test, SlotsLeftByThreadsThatEndedAreFreeForNewThreads) {
  // Every entry is left kept for a thread that held a connection and ended.
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) {
    on_other_thread([i] {
      ASSERT_EQ(SYS_register_sock(300000 + i), 0);
      EXPECT_EQ(SYS_close_sock(300000 + i), -1);
    });
  }
  EXPECT_TRUE(all_free());
  std::vector<sys_socket_t> fakes;
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) fakes.push_back(400000 + i);
  std::atomic<int> own_found{0};
  register_on_live_threads(
      fakes, [] {},
      [&](sys_socket_t s) {
        sys_socket_t found = SYS_NO_SOCKET;
        if (SYS_find_sock(&found) == 0 && found == s) ++own_found;
        EXPECT_EQ(SYS_close_sock(s), -1);
      });
  EXPECT_EQ(own_found.load(), SOCK_SLOT_MAX);
  EXPECT_TRUE(all_free());
}

TEST_F(registry_test, AThreadWhoseKeptEntryWasTakenSettlesAgain) {
  // This thread's entry, kept outside a call, is taken by other threads until the
  // table is full; this thread is then unrecorded, and recorded again once a
  // slot is free.
  observed_socket o;
  ASSERT_EQ(SYS_register_sock(o.s), 0);
  ASSERT_EQ(SYS_close_sock(o.s), 0);
  std::vector<sys_socket_t> fakes;
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) fakes.push_back(500000 + i);
  observed_socket again;
  register_on_live_threads(
      fakes,
      [&] {
        EXPECT_EQ(SYS_register_sock(again.s), -4);
        sys_socket_t found = SYS_NO_SOCKET;
        EXPECT_EQ(SYS_find_sock(&found), -1);
      },
      [](sys_socket_t s) { EXPECT_EQ(SYS_close_sock(s), -1); });
  ASSERT_EQ(SYS_register_sock(again.s), 0);
  sys_socket_t found = SYS_NO_SOCKET;
  EXPECT_EQ(SYS_find_sock(&found), 0);
  EXPECT_EQ(found, again.s);
  EXPECT_EQ(SYS_close_sock(again.s), 0);
  EXPECT_FALSE(again.is_open());
  EXPECT_TRUE(all_free());
}

TEST_F(registry_test, AnEntryInsideACallIsNeverTakenOver) {
  // This thread is inside a call, its entry holding nothing yet, while
  // threads outside a call fill every other entry: the one more that comes
  // finds none it may take, and this call records its connection in its own.
  observed_socket o;
  const sys_request_guard in_call;
  ASSERT_TRUE(in_call.admitted());
  ASSERT_GE(in_call.entry(), 0);
  std::vector<sys_socket_t> fakes;
  for (int i = 0; i < SOCK_SLOT_MAX - 1; ++i) fakes.push_back(600000 + i);
  register_on_live_threads(
      fakes,
      [&] {
        on_other_thread([&] { EXPECT_EQ(SYS_register_sock(o.s), -4); });
        EXPECT_TRUE(sys_call_record(in_call.entry(), o.s));
        sys_socket_t found = SYS_NO_SOCKET;
        EXPECT_EQ(SYS_find_sock(&found), 0);
        EXPECT_EQ(found, o.s);
      },
      [](sys_socket_t s) { EXPECT_EQ(SYS_close_sock(s), -1); });
  EXPECT_EQ(sys_call_release(in_call.entry(), o.s), 0);
  EXPECT_FALSE(o.is_open());
  EXPECT_TRUE(all_free());
}

TEST_F(registry_test, FullTableRecordsNothing) {
  fill_call_table(5000, 100, 1);
  observed_socket o;
  EXPECT_EQ(SYS_register_sock(o.s), -4);
  for (int i = 0; i < SOCK_SLOT_MAX; ++i) EXPECT_EQ(call_table[i].conn, 100 + i);
  SYS_init_sock_table();
  sys_sock_close(o.s);
}

TEST_F(registry_test, CloseClosesTheGivenSocketAndFreesTheSlot) {
  observed_socket recorded_one, other;
  ASSERT_EQ(SYS_register_sock(recorded_one.s), 0);
  EXPECT_EQ(SYS_close_sock(other.s), 0);
  EXPECT_FALSE(other.is_open());
  EXPECT_TRUE(recorded_one.is_open());
  EXPECT_TRUE(all_free());
  sys_sock_close(recorded_one.s);
}

TEST_F(registry_test, FailedCloseStillFreesTheSlot) {
  ASSERT_EQ(SYS_register_sock(SYS_NO_SOCKET - 1000), 0);  // no such socket
  EXPECT_EQ(SYS_close_sock(SYS_NO_SOCKET - 1000), -1);
  EXPECT_TRUE(all_free());
}

TEST_F(registry_test, CloseAllClosesExactlyTheHeldSockets) {
  observed_socket a, b, c, loose;
  register_on_live_threads({a.s, b.s, c.s}, [] { EXPECT_EQ(SYS_close_all_socks(), 0); });
  EXPECT_FALSE(a.is_open());
  EXPECT_FALSE(b.is_open());
  EXPECT_FALSE(c.is_open());
  EXPECT_TRUE(loose.is_open());
  EXPECT_TRUE(all_free());
  EXPECT_EQ(SYS_close_all_socks(), 0);
  sys_sock_close(loose.s);
}

TEST_F(registry_test, ManyThreadsRaceForFreeSlots) {
  constexpr int threads_n = 64;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < threads_n; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const sys_socket_t fake = 100000 + t;
        if (SYS_register_sock(fake) != 0) return;
        sys_socket_t found = SYS_NO_SOCKET;
        if (SYS_find_sock(&found) != 0 || found != fake) return;
        // Frees the slot; there is no such socket to close.
        if (SYS_close_sock(fake) != -1) return;
      }
      ++ok;
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(ok, threads_n);
  EXPECT_TRUE(all_free());
}

TEST_F(registry_test, ATakeoverNeverMeetsARegistrationMadeOutsideACall) {
  // One entry is left free beside a full table. A thread registers and
  // releases outside a call while another thread's calls come and go: the
  // calls take over the first thread's entry whenever it holds nothing, and
  // the registrations take over the calls' kept entry in turn. A
  // registration is always found and released by its own thread.
  fill_call_table(7000, 800000);
  call_table[0].owner = SYS_NO_THREAD;
  call_table[0].conn = SYS_NO_SOCKET;
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0}, rounds{0};
  std::thread caller([&] {
    while (!stop.load()) {
      const sys_request_guard in_call;
      if (!in_call.admitted()) break;
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < end) {
    const sys_socket_t fake = 900000;
    if (SYS_register_sock(fake) != 0) continue;  // the call holds the one entry
    sys_socket_t found = SYS_NO_SOCKET;
    if (SYS_find_sock(&found) != 0 || found != fake) ++lost;
    if (SYS_close_sock(fake) != -1) ++lost;  // freed; there is no such socket
    ++rounds;
  }
  stop.store(true);
  caller.join();
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(lost.load(), 0) << "a registration was taken over under its thread";
  SYS_init_sock_table();
}

TEST_F(registry_test, ThreadKeysLeaveTheEntryFlagsFree) {
  EXPECT_EQ(sys_thread_key() & CALL_FLAGS, 0u);
  on_other_thread([] { EXPECT_EQ(sys_thread_key() & CALL_FLAGS, 0u); });
}
