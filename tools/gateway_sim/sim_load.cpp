// SPDX-License-Identifier: MIT
// gateway_sim_load: measures how many request/reply exchanges per second the
// simulator serves. Each client thread runs whole exchanges (connect, send a
// request frame, read and check the reply) back to back for a fixed time.
// Without --connect it starts a simulator of its own in this process.
#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "gateway_sim.h"
#include "proto/msg_format.h"

namespace {

using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

// Client threads run blocking exchanges against one simulator until a common deadline, and the
// successes divided by the measured time give the rate. main checks the options, starts a local
// server or parses the given address, then launches the threads and joins them before it stops the
// server, so that the stop cuts no exchange short. The threads share these atomic counters and
// otherwise only read common data; each has its own io_context and operation numbers. Requests use
// the default key, so a simulator reached by --connect must use it as well.
struct totals {
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> failed{0};
};

bool exchange(asio::io_context &io, const tcp::endpoint &ep, const asio::ip::address *source,
              const uint8_t *key, uint32_t op) {
  asio::error_code ec;
  tcp::socket s(io);
  if (source != nullptr) {
    s.open(ep.protocol(), ec);
    if (!ec) s.bind(tcp::endpoint(*source, 0), ec);
    if (ec) return false;
  }
  s.connect(ep, ec);
  if (ec) return false;
  const uint8_t body[8] = {0, 0, 0, 42, 127, 0, 0, 1};
  uint8_t frame[MSG_MAX];
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  const int32_t len = msg_build_request(MSG_TYPE_REQUEST, op, now, body, 8, key, frame);
  asio::write(s, asio::buffer(frame, static_cast<size_t>(len)), ec);
  if (ec) return false;
  uint8_t head[4];
  asio::read(s, asio::buffer(head), ec);
  if (ec) return false;
  const uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) |
                     (uint32_t{head[2]} << 8) | uint32_t{head[3]};
  if (n > MSG_MAX) return false;
  uint8_t cipher[MSG_MAX];
  asio::read(s, asio::buffer(cipher, n), ec);
  if (ec) return false;
  uint8_t plain[MSG_MAX];
  msg_reply reply{};
  return msg_parse_reply(cipher, n, op, key, plain, &reply) == DOVI_OK;
}

}  // namespace

int main(int argc, char **argv) {
  std::string connect;
  int threads = 32;
  int server_threads = 8;
  double duration = 2.0;
  int sources = 0;
  CLI::App app{"Load generator for the gateway simulator.", "gateway_sim_load"};
  app.add_option("--connect", connect,
                 "ADDR:PORT of a running simulator (default: start one here)");
  app.add_option("--threads", threads, "client threads")->capture_default_str();
  app.add_option("--server-threads", server_threads, "threads of the simulator started here")
      ->capture_default_str();
  app.add_option("--duration", duration, "seconds to run")->capture_default_str();
  app.add_option("--sources", sources,
                 "spread the clients over this many source addresses 127.0.0.2, ... (0: any)")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  // 4096 threads keep i << 20 within 32 bits (4095 << 20 is 4293918720), and 250 sources end at
  // 127.0.0.251.
  if (threads < 1 || threads > 4096 || server_threads < 1 || duration <= 0 || duration > 600 ||
      sources < 0 || sources > 250) {
    std::fprintf(stderr,
                 "gateway_sim_load: --threads 1 to 4096, --server-threads 1 or more, "
                 "--duration above 0 up to 600, --sources 0 to 250\n");
    return 2;
  }

  const auto key = gateway_sim::default_key();
  // Stays null with --connect; the stop and the report below go by that.
  std::unique_ptr<gateway_sim::server> local;
  tcp::endpoint ep;
  if (connect.empty()) {
    gateway_sim::config cfg;
    // An ephemeral port avoids a clash with a simulator already running; port() is asked for it
    // after start.
    cfg.port = 0;
    cfg.threads = server_threads;
    // Keeps no request records, so a long run does not spend memory or a lock on them.
    cfg.record_limit = 0;
    local = std::make_unique<gateway_sim::server>(cfg);
    std::string why;
    if (!local->start(&why)) {
      std::fprintf(stderr, "gateway_sim_load: %s\n", why.c_str());
      return 1;
    }
    ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), local->port());
  } else {
    const size_t colon = connect.rfind(':');
    asio::error_code ec;
    const auto addr = asio::ip::make_address(connect.substr(0, colon), ec);
    const std::string port = colon == std::string::npos ? "" : connect.substr(colon + 1);
    // The order matters: std::stoi runs only on one to five digits, so it can neither throw nor
    // overflow, and 99999 is then refused by the comparison.
    if (ec || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
      std::fprintf(stderr, "gateway_sim_load: --connect takes ADDR:PORT\n");
      return 2;
    }
    ep = tcp::endpoint(addr, static_cast<uint16_t>(std::stoi(port)));
  }

  totals t;
  const auto start = clock_type::now();
  const auto deadline = start + std::chrono::duration_cast<clock_type::duration>(
                                    std::chrono::duration<double>(duration));
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // i is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    workers.emplace_back([&, i] {
      asio::io_context io;
      // Gives each thread 1048576 numbers before it reaches the next one's: thread 3 starts from
      // 3145728 and sends 3145729 first.
      uint32_t op = static_cast<uint32_t>(i) << 20;
      // One destination gives the kernel only one port range of 4-tuples to
      // search; several source addresses lift that limit of the generator.
      const asio::ip::address source = asio::ip::make_address_v4(
          0x7F000002u + static_cast<uint32_t>(i % (sources > 0 ? sources : 1)));
      const asio::ip::address *src = sources > 0 ? &source : nullptr;
      // Tested only between exchanges, so the last one may end after the deadline.
      while (clock_type::now() < deadline) {
        (exchange(io, ep, src, key.data(), ++op) ? t.ok : t.failed)++;
      }
    });
  }
  for (auto &w : workers) w.join();
  // Measured after the joins, so the rate covers that overrun too.
  const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  if (local) local->stop();

  std::printf(
      "%llu exchanges in %.2f s with %d client threads%s: %.0f requests/s, %llu failed\n",
      static_cast<unsigned long long>(t.ok.load()), secs, threads,
      local ? (" and " + std::to_string(server_threads) + " simulator threads").c_str() : "",
      static_cast<double>(t.ok.load()) / secs, static_cast<unsigned long long>(t.failed.load()));
  return 0;
}
