// SPDX-License-Identifier: MIT
// A scripted TCP peer on loopback for socket-level tests: it listens, and
// runs a script of its own on each connection it accepts, in a thread of
// its own. Built on Asio so the same tests run on every platform.
#ifndef DOVI_TESTS_SUPPORT_TEST_PEER_H
#define DOVI_TESTS_SUPPORT_TEST_PEER_H

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dovi_test {

class test_peer {
 public:
  using script = std::function<void(asio::ip::tcp::socket &)>;

  // Listens on address:port (port 0: an ephemeral port). A backlog of 0 and
  // no script makes a listener that never accepts.
  explicit test_peer(const std::string &address = "127.0.0.1", uint16_t port = 0,
                     int backlog = asio::socket_base::max_listen_connections);
  ~test_peer();
  test_peer(const test_peer &) = delete;
  test_peer &operator=(const test_peer &) = delete;

  // Accepts `connections` connections one after the other and runs the
  // script on each.
  void serve(script s, int connections = 1);
  // Waits for the scripts to finish.
  void join();

  // Connections accepted so far; waits up to timeout_ms for at least n.
  bool wait_accepted(int n, int timeout_ms = 2000) const;
  int accepted() const { return accepted_; }
  bool serving() const { return thread_.joinable(); }

  uint16_t port() const;
  uint32_t ip_net() const;    // the listening address, network order
  uint16_t port_net() const;  // the listening port, network order

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
};

// Helpers for scripts.
void read_exactly(asio::ip::tcp::socket &s, size_t n);
void write_all(asio::ip::tcp::socket &s, const std::vector<uint8_t> &bytes);
void sleep_ms(int ms);
// Closes with an RST instead of a FIN.
void reset(asio::ip::tcp::socket &s);

// A port on 127.0.0.1 on which nothing listens (connections are refused).
uint16_t refused_port();

}  // namespace dovi_test

#endif
