// SPDX-License-Identifier: MIT
#include "sys/sys_fixture.h"
#include "sys/sys_lib.h"

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

namespace dovi_test {

// Gives socket library tests a known starting state and loopback endpoints that accept, refuse,
// stay silent or start accepting late. The fixture settles the environment first and then loads
// the library, so a changed setting needs a reload. The endpoint helpers write addresses into
// svr_table snapshots in network order, ready for a connection call. Helpers that start threads
// join them before the objects those threads use go away.
temp_dir::temp_dir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          ("dovi-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // The error_code overload reports a filesystem error instead of throwing, which would end the
  // program from a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path temp_dir::write(const std::string &name, const std::string &content) const {
  const auto p = path_ / name;
  // The unnamed stream closes at the end of this statement, so the content is on file before the
  // path is returned. Binary mode keeps line ends as given on Windows.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

void sys_test::SetUp() {
  unset_env("SYS_SOCKET_TIMEOUT");
  unset_env("DOVIRA_RETRY_DELAY");
  unset_env("DOVIRA_CONNECT_STAGGER_MS");
  unset_env("DOVIRA_CONNECT_HEDGE_MS");
  unset_env("DOVIRA_FAST_OPEN");
  unset_env("DOVIRA_RESEND_UNANSWERED");
  unset_env("DOVIRA_CALL_TIMEOUT_MS");
  // conf_dir_ is built before SetUp and outlives TearDown, so the path stays valid for the whole
  // test.
  set_env("SYS_CONF_PATH", conf_dir_.path().string().c_str());
  sys_lib_load();
}

void sys_test::TearDown() { sys_lib_unload(); }

// Leaves the environment alone: what a test set after SetUp is what the new load sees.
void sys_test::reload() {
  sys_lib_unload();
  sys_lib_load();
}

// Lays the bytes out high one first, so the result holds on hosts of either byte order: 0x1F90
// becomes 1F 90 in memory, which a little-endian host reads back as 0x901F.
uint16_t net16(uint16_t v) {
  const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  uint16_t out;
  std::memcpy(&out, b, 2);
  return out;
}

void put(svr_table *t, int pos, const test_peer &p) {
  t->ip[pos] = p.ip_net();
  t->port[pos] = p.port_net();
}

void put_refused(svr_table *t, int pos) {
  t->ip[pos] = sys_inet_addr("127.0.0.1");
  t->port[pos] = net16(refused_port());
}

unanswering_listener::unanswering_listener(const std::string &address, uint16_t port)
    : peer(address, port, 0) {
  // A backlog of 0 can still admit a connection (Linux completes one), so several attempts are
  // made to fill the queue. They are non-blocking because one that finds it full would otherwise
  // hang here.
  for (int i = 0; i < 4; ++i) {
    const sys_socket_t s = sys_sock_create();
    sys_sock_set_nonblocking(s);
    sys_sock_connect(s, peer.ip_net(), peer.port_net());
    fillers.push_back(s);
  }
  // Gives the handshakes time to fill the queue before the test makes its own attempt.
  sleep_ms(50);
}

unanswering_listener::~unanswering_listener() {
  for (sys_socket_t s : fillers) sys_sock_close(s);
}

late_listener::late_listener(const std::string &address, uint16_t port, int open_ms)
    : acceptor(io) {
  const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4(address), port);
  acceptor.open(ep.protocol());
  // Must precede bind: it lets a fixed port be taken again soon after an earlier server used it.
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(0);
  acceptor.non_blocking(true);
  for (int i = 0; i < 4; ++i) {
    const sys_socket_t s = sys_sock_create();
    sys_sock_set_nonblocking(s);
    // Asks the acceptor for its port, since the one passed in may be 0.
    sys_sock_connect(s, sys_inet_addr(address.c_str()), net16(acceptor.local_endpoint().port()));
    fillers.push_back(s);
  }
  sleep_ms(50);
  opener = std::thread([this, open_ms] {
    // Waits in 5 ms steps, 20 of them for an open_ms of 100, so that a stop is noticed quickly.
    for (int waited = 0; waited < open_ms && !stop; waited += 5) sleep_ms(5);
    for (int i = 0; i < 2000 && !stop; ++i) {
      asio::error_code ec;
      // Each accepted connection is closed at the end of its round. The fillers are drained this
      // way too, which makes room for later attempts.
      asio::ip::tcp::socket c(io);
      acceptor.accept(c, ec);
      if (ec) sleep_ms(5);
    }
  });
}

late_listener::~late_listener() {
  // Set before the join, which would otherwise wait for all the remaining rounds. The acceptor is
  // destroyed only after the thread has ended.
  stop = true;
  opener.join();
  for (sys_socket_t s : fillers) sys_sock_close(s);
}

void late_listener::put_at(svr_table *t, int pos) const {
  t->ip[pos] = sys_inet_addr(acceptor.local_endpoint().address().to_string().c_str());
  t->port[pos] = net16(acceptor.local_endpoint().port());
}

sys_socket_t connect_to(const test_peer &peer) {
  // Read before connecting: if the peer accepted first, the wait below would expect one connection
  // too many.
  const int accepted_before = peer.accepted();
  const sys_socket_t s = sys_sock_create();
  EXPECT_NE(s, SYS_NO_SOCKET);
  EXPECT_EQ(sys_sock_set_nonblocking(s), 0);
  sys_sock_connect(s, peer.ip_net(), peer.port_net());
  EXPECT_EQ(sys_sock_wait(s, SYS_WAIT_WRITE, 5000000), 1);
  // A socket also becomes writable when its connect fails, so only the pending error tells
  // success. The -1 makes a value that was never filled in fail the check.
  int pending = -1;
  EXPECT_EQ(sys_sock_pending_error(s, &pending), 0);
  EXPECT_EQ(pending, 0);
  // Once the peer holds its end, descriptor numbers can no longer be
  // handed from one to the other behind the test's back.
  if (peer.serving()) {
    EXPECT_TRUE(peer.wait_accepted(accepted_before + 1));
  }
  return s;
}

void register_on_live_threads(const std::vector<sys_socket_t> &sockets,
                              const std::function<void()> &while_held,
                              const std::function<void(sys_socket_t)> &then) {
  std::mutex m;
  std::condition_variable cv;
  size_t registered = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (sys_socket_t s : sockets) {
    // The socket is captured by value because the loop variable changes; the rest is by reference,
    // which holds since every thread is joined before returning.
    threads.emplace_back([&, s] {
      EXPECT_EQ(SYS_register_sock(s), 0);
      std::unique_lock<std::mutex> lock(m);
      // Counted even if the registration failed, or the wait for all of them would never end.
      ++registered;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      lock.unlock();
      if (then) then(s);
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return registered == sockets.size(); });
  }
  // Runs on the calling thread without the mutex, while all the registering threads are parked.
  while_held();
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto &t : threads) t.join();
}

std::string current_error_message() {
  char buf[256];
  // Call this straight after the failing operation, as a later one can overwrite the error number.
  sys_error_message(sys_errno(), buf, sizeof buf);
  return buf;
}

std::string timeout_message() {
  char buf[256];
  // Looked up by number because the wording differs between platforms.
  sys_error_message(sys_timeout_error(), buf, sizeof buf);
  return buf;
}

}  // namespace dovi_test
