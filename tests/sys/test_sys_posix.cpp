// SPDX-License-Identifier: MIT
// What a real Linux host does to a library that a Windows host does not:
// many open descriptors, signals arriving during waits, descriptor limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys_connect.h"
#include "sys/sys_failover_record.h"
#include "sys/sys_fixture.h"
#include "sys/sys_lib.h"
#include "sys/sys_trace.h"
#include "sys/sys_transfer.h"

using namespace dovi_test;

namespace {

class posix_host_test : public sys_test {};

void on_signal(int) {}

// Sends SIGUSR1 to one thread every millisecond while alive. The handler is
// installed without SA_RESTART, so every blocking call it hits returns EINTR.
class signal_storm {
 public:
  explicit signal_storm(pthread_t target) : target_(target) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pthread_kill(target_, SIGUSR1);
        ++sent_;
        sleep_ms(1);
      }
    });
  }
  ~signal_storm() {
    stop_ = true;
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }
  int sent() const { return sent_; }

 private:
  pthread_t target_;
  struct sigaction old_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace

TEST_F(posix_host_test, TransfersWorkOnDescriptorsAbove1024) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2048) {
    lim.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1600) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;

  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) {
    read_exactly(c, 3);
    write_all(c, {9, 8, 7});
  });
  const sys_socket_t low = connect_to(peer);
  const int high = fcntl(static_cast<int>(low), F_DUPFD_CLOEXEC, 1500);
  ASSERT_GE(high, 1500);
  sys_sock_close(low);

  char err[256] = "";
  const uint8_t out[3] = {1, 2, 3};
  EXPECT_EQ(SYS_send_n(high, out, 3, err, sizeof err), 3) << err;
  uint8_t in[3] = {};
  EXPECT_EQ(SYS_recv_n(high, in, 3, err, sizeof err), 3) << err;
  EXPECT_EQ(in[2], 7);
  sys_sock_close(high);
}

TEST_F(posix_host_test, WaitsSurviveASignalStorm) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  reload();
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) {
    sleep_ms(300);
    write_all(c, {1, 2});
    sleep_ms(1500);
  });
  const sys_socket_t s = connect_to(peer);
  uint8_t buf[4] = {};
  char err[256] = "";
  int got_two = 0;
  int timed_out = 0;
  double took = 0;
  {
    signal_storm storm(pthread_self());
    got_two = SYS_recv_n(s, buf, 2, err, sizeof err);
    // The silence that follows still ends after the whole time-out, with the
    // message of the last socket error, not of an interruption.
    took = seconds_of([&] { timed_out = SYS_recv_n(s, buf, 2, err, sizeof err); });
    EXPECT_GT(storm.sent(), 100);
  }
  EXPECT_EQ(got_two, 2);
  EXPECT_EQ(timed_out, -1);
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 3.0);
  EXPECT_STRNE(err, strerror(EINTR));
  sys_sock_close(s);
}

TEST_F(posix_host_test, SocketCreationFailureStopsTheFailoverAtOnce) {
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) { (void)c; });
  svr_table snap{};
  snap.ip[0] = peer.ip_net();
  snap.port[0] = peer.port_net();
  snap.count = 1;

  // Use up every descriptor the process may have.
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  tight.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

  sys_socket_t s = SYS_NO_SOCKET;
  char err[256] = "";
  bool recorded = true;
  const int rc = SYS_connect_svr(&s, &snap, err, sizeof err, &recorded);
  const std::string expected = strerror(EMFILE);

  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(std::string(err), expected);
}

TEST_F(posix_host_test, ThreadKeysAreDistinctAndTheKernelsNumberStaysAvailable) {
  const sys_thread_key_t mine = sys_thread_key();
  EXPECT_EQ(sys_thread_key(), mine);
  EXPECT_NE(mine, SYS_NO_THREAD);
  EXPECT_EQ(sys_os_thread_id(), static_cast<uint32_t>(gettid()));
  std::thread([mine] {
    EXPECT_NE(sys_thread_key(), mine);
    EXPECT_EQ(sys_os_thread_id(), static_cast<uint32_t>(gettid()));
  }).join();
}

// A thread started in the child may be given the key of a parent thread
// that did not come along; the child must not find that thread's slot.
TEST_F(posix_host_test, ForkChildForgetsTheSlotsOfThreadsItDidNotInherit) {
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) {
    asio::error_code ec;
    uint8_t b[16];
    while (!ec) c.read_some(asio::buffer(b), ec);
  });
  const sys_socket_t s = connect_to(peer);
  register_on_live_threads({s}, [s] {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool all_free = call_table_holding() == 0;
      const bool closed = fcntl(static_cast<int>(s), F_GETFD) < 0;
      _exit(all_free && closed ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child kept a slot of a thread it does not have";
    EXPECT_EQ(call_table_recorded(), 1) << "the parent keeps its slot";
  });
  sys_lib_unload();
  sys_lib_load();
  peer.join();
}

// The child has none of the parent's other threads, so none of their
// calls: an unload in the child must find nothing in flight, and the child's
// copies of those calls' sockets, a connection step's attempt among them,
// are closed.
TEST_F(posix_host_test, ForkChildHasNoCallOfThreadsItDidNotInherit) {
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, done = false;
  sys_thread_key_t key = SYS_NO_THREAD;
  const int attempt = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(attempt, 0);
  std::thread requester([&] {
    int entry = -1;
    ASSERT_TRUE(sys_request_enter(&entry));
    sys_call_attempt_opened(entry, attempt);
    std::unique_lock<std::mutex> lock(m);
    key = sys_thread_key();
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
    lock.unlock();
    sys_call_attempt_closed(entry, attempt);
    sys_request_leave(entry);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return inside; });
  }
  EXPECT_TRUE(call_table_has_call_of(key));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool closed = fcntl(attempt, F_GETFD) < 0;
    _exit(closed && !call_table_has_call_of(key) && sys_requests_stop() ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child still counts a call of a thread it does not have, or keeps its socket";
  EXPECT_FALSE(sys_requests_stop()) << "the parent's call is still in flight";
  EXPECT_GE(fcntl(attempt, F_GETFD), 0) << "the parent's attempt stays open";
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  requester.join();
  ::close(attempt);
}

// A fork while another thread holds one of the library's locks: whichever it
// is, the child's own use of the library must not hang on it.
TEST_F(posix_host_test, AForkWhileAnotherThreadHoldsALockLeavesAWorkingChild) {
  struct named_lock {
    const char *name;
    sys_lock *lock;
  };
  const named_lock locks[] = {
      {"timeout_lock", &timeout_lock},       {"svr_table_lock", &svr_table_lock},
      {"sock_table_lock", &sock_table_lock}, {"sock_table_init_lock", &sock_table_init_lock},
      {"failover_lock", &failover_lock},     {"trace_lock", &trace_lock},
  };
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) { (void)c; }, static_cast<int>(std::size(locks)));
  svr_table snap{};
  put(&snap, 0, peer);
  snap.count = 1;
  for (const named_lock &held : locks) {
    SCOPED_TRACE(held.name);
    std::atomic<bool> taken{false};
    std::thread holder([&] {
      sys_lock_enter(held.lock);
      taken = true;
      sleep_ms(200);
      sys_lock_leave(held.lock);
    });
    while (!taken) sleep_ms(1);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(5);  // a lock that stayed held ends the child with SIGALRM
      for (const named_lock &l : locks) {
        sys_lock_enter(l.lock);
        sys_lock_leave(l.lock);
      }
      char err[256] = "";
      SYS_set_svr_addr("127.0.0.1", 5692, 1);
      sys_socket_t s = SYS_NO_SOCKET;
      bool recorded = false;
      const int rc = SYS_connect_svr(&s, &snap, err, sizeof err, &recorded);
      _exit(rc == 0 && recorded && SYS_close_sock(s) == 0 ? 0 : 1);
    }
    holder.join();
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the child hung: signal " + std::to_string(WTERMSIG(status))
                                : "the child's call failed");
  }
  peer.join();
}

// glibc's inet_addr takes text of any length, so it is the yardstick for the
// converter that the configuration loader uses on tokens longer than its
// buffer.
TEST_F(posix_host_test, LongAddressTokensConvertAsTheRuntimeDoes) {
  const std::string zeros(300, '0');
  const std::vector<std::string> tokens = {
      zeros + "1",                     // one part
      zeros + "177.0.0.1",             // octal first part
      "10." + zeros + "377.1",         // octal 255 in the middle, three parts
      "0x" + zeros + "7f.1",           // hex, two parts
      "1.2.3." + zeros + "x" + zeros,  // 0x after many zeros is no hex prefix
      "1." + zeros + "77777777",       // a last part of 24 bits
      "1." + zeros + "100000000",      // one bit too many for it
      zeros + "37777777776",           // 32 bits in one part
      zeros + "40000000000",           // above 32 bits
      zeros + "8",                     // no octal digit
      "1.2.3.4." + zeros,              // five parts
      "1.." + zeros,                   // an empty part
      zeros + ".",                     // ends in a dot
      "0x" + zeros + "fffffffe",       // hex, 32 bits
      zeros + "1" + std::string(300, 'a'),
  };
  for (const std::string &token : tokens) {
    SCOPED_TRACE(token.substr(0, 20) + "..." + token.substr(token.size() - 12));
    conf_dir_.write(SYS_CONF_FILE_NAME, token + " 80\n");
    reload();
    ASSERT_EQ(g_svr_table.loaded, 1);
    EXPECT_EQ(g_svr_table.ip[0], inet_addr(token.c_str()));
  }
}

// One call makes the socket: it is non-blocking and close-on-exec already,
// and the separate non-blocking step has nothing left to do.
// The connection step reads an attempt's pending error only where the wait
// did not show it connected: a refusal must never read as connected.
TEST_F(posix_host_test, TheConnectionWaitTellsAConnectionFromARefusal) {
  test_peer listening;
  unanswering_listener silent;
  struct target {
    const char *what;
    uint32_t ip;
    uint16_t port;
    int ready, connected, pending;
  };
  const target targets[] = {
      {"listening", listening.ip_net(), listening.port_net(), 1, 1, 0},
      {"refused", sys_inet_addr("127.0.0.1"), net16(refused_port()), 1, 0, ECONNREFUSED},
      {"unanswered", silent.peer.ip_net(), silent.peer.port_net(), 0, 0, 0},
  };
  for (const target &t : targets) {
    const sys_socket_t s = sys_sock_create();
    ASSERT_NE(s, SYS_NO_SOCKET);
    sys_sock_connect(s, t.ip, t.port);
    bool done = false, connected = false;
    const int ready = sys_sock_wait_connect(&s, 1, sys_monotonic_us(), 300000, &done, &connected);
    EXPECT_EQ(ready, t.ready) << t.what;
    EXPECT_EQ(done, t.ready == 1) << t.what;
    EXPECT_EQ(connected, t.connected == 1) << t.what;
    if (done) {
      int pending = -1;
      EXPECT_EQ(sys_sock_pending_error(s, &pending), 0) << t.what;
      EXPECT_EQ(pending, t.pending) << t.what;
    }
    sys_sock_close(s);
  }
}

TEST_F(posix_host_test, SocketIsBornNonBlockingAndCloseOnExec) {
  const sys_socket_t s = sys_sock_create();
  ASSERT_NE(s, SYS_NO_SOCKET);
  const int fd = static_cast<int>(s);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(sys_sock_set_nonblocking(s), 0);
  sys_sock_close(s);
}

// The wait here fails a negative time-out at once, so only a transfer that
// never waits can succeed: a send on a fresh connection and a receive of
// bytes that have already arrived go through, a receive that waits first
// does not.
TEST_F(posix_host_test, TransfersThatCanProceedNeverWait) {
  set_env("SYS_SOCKET_TIMEOUT", "-3");
  reload();
  test_peer peer;
  peer.serve([](asio::ip::tcp::socket &c) {
    std::vector<uint8_t> got(52);
    asio::read(c, asio::buffer(got));
    write_all(c, got);
    sleep_ms(500);
  });
  const sys_socket_t s = connect_to(peer);
  std::vector<uint8_t> frame(52);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i + 1);
  char err[256] = "";
  EXPECT_EQ(SYS_send_n(s, frame.data(), 52, err, sizeof err), 52) << err;
  sleep_ms(200);  // the echo is there now
  uint8_t in[52] = {};
  EXPECT_EQ(SYS_recv_some(s, in, 4, 52, err, sizeof err), -1);
  EXPECT_EQ(SYS_recv_n(s, in, 52, err, sizeof err), 52) << err;
  EXPECT_EQ(std::vector<uint8_t>(in, in + 52), frame);
  sys_sock_close(s);
}

// The sweep that an exit runs beside requests never closes a socket that a
// request is using: workers that loop through requests (enter, record a
// socket, check that it is still the one they opened, close, leave) beside
// a sweeper that keeps running it.
TEST_F(posix_host_test, SweepBesideRequestsNeverClosesALiveRequestsSocket) {
  std::atomic<bool> stop{false};
  std::atomic<int> lost{0}, rounds{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 12; ++t) {
    workers.emplace_back([&] {
      // Each round records a copy of the worker's own socket, so that a
      // round costs little more than the request's own steps.
      const int own = ::socket(AF_INET, SOCK_STREAM, 0);
      struct stat before {};
      ASSERT_EQ(fstat(own, &before), 0);
      while (!stop.load()) {
        int entry = -1;
        if (!sys_request_enter(&entry)) break;
        const int s = ::dup(own);
        const bool recorded = sys_call_record(entry, static_cast<sys_socket_t>(s));
        struct stat after {};
        if (fstat(s, &after) != 0 || after.st_ino != before.st_ino) ++lost;
        if (recorded) {
          sys_call_release(entry, static_cast<sys_socket_t>(s));
        } else {
          ::close(s);
        }
        sys_request_leave(entry);
        ++rounds;
      }
      ::close(own);
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) sys_close_idle_socks();
  stop.store(true);
  for (auto &w : workers) w.join();
  EXPECT_GT(rounds.load(), 1000);
  EXPECT_EQ(lost.load(), 0) << "sockets closed under live requests";
}
