// SPDX-License-Identifier: MIT
#include "support/test_peer.h"

#include <chrono>
#include <cstring>

namespace dovi_test {

using asio::ip::tcp;

test_peer::test_peer(const std::string &address, uint16_t port, int backlog) : acceptor_(io_) {
  const tcp::endpoint ep(asio::ip::make_address_v4(address), port);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen(backlog);
}

test_peer::~test_peer() {
  // A blocking accept is not woken by closing the acceptor on every
  // platform, so a connection of our own wakes it, and the stop flag tells
  // the loop that it is not a client.
  stopping_ = true;
  if (thread_.joinable()) {
    asio::error_code ec;
    tcp::socket waker(io_);
    waker.connect(acceptor_.local_endpoint(), ec);
    join();
  }
  asio::error_code ec;
  acceptor_.close(ec);
}

void test_peer::serve(script s, int connections) {
  thread_ = std::thread([this, s, connections] {
    for (int i = 0; i < connections; ++i) {
      asio::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec || stopping_) return;
      ++accepted_;
      try {
        s(sock);
      } catch (const std::exception &) {
        // The client went away mid-script; that is the client's test to judge.
      }
    }
  });
}

bool test_peer::wait_accepted(int n, int timeout_ms) const {
  for (int waited = 0; accepted_ < n; waited += 5) {
    if (waited >= timeout_ms) return false;
    sleep_ms(5);
  }
  return true;
}

void test_peer::join() {
  if (thread_.joinable()) thread_.join();
}

uint16_t test_peer::port() const { return acceptor_.local_endpoint().port(); }

uint32_t test_peer::ip_net() const {
  const auto bytes = acceptor_.local_endpoint().address().to_v4().to_bytes();
  uint32_t v;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

uint16_t test_peer::port_net() const {
  const uint16_t p = port();
  const uint8_t bytes[2] = {static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
  uint16_t v;
  std::memcpy(&v, bytes, 2);
  return v;
}

void read_exactly(tcp::socket &s, size_t n) {
  std::vector<uint8_t> buf(n);
  asio::read(s, asio::buffer(buf));
}

void write_all(tcp::socket &s, const std::vector<uint8_t> &bytes) {
  asio::write(s, asio::buffer(bytes));
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void reset(tcp::socket &s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

uint16_t refused_port() {
  // Below the systems' ephemeral ranges (from 32768 on Linux, 49152 on
  // Windows): a port freed there could be handed to another test's listener
  // running beside this one, or be the local port of a connection to itself,
  // which then succeeds. The start is spread by the process and the clock
  // so that tests running at once try different ports.
  asio::io_context io;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  uint32_t p = 20000u + static_cast<uint32_t>(now % 12000);
  for (int tries = 0; tries < 200; ++tries, p = p + 1 < 32000u ? p + 1 : 20000u) {
    asio::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v4(), ec);
    if (!ec)
      a.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(p)), ec);
    if (!ec) return static_cast<uint16_t>(p);
  }
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace dovi_test
