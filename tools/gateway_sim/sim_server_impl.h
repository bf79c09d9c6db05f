// SPDX-License-Identifier: MIT
// The simulator server's inner state, shared by its parts: the server's
// life (sim_server.cpp), accepting (sim_accept.cpp), the faults' playback
// (sim_playback.cpp) and logging (sim_log.cpp). Every wait is a timer on an
// io_context, so a pool thread never blocks.
#ifndef DOVI_TOOLS_GATEWAY_SIM_SERVER_IMPL_H
#define DOVI_TOOLS_GATEWAY_SIM_SERVER_IMPL_H

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gateway_sim.h"
#include "proto/msg_format.h"

namespace gateway_sim {

using asio::ip::tcp;

constexpr size_t FRAME_AREA = FRAME_LEN_BYTES + MSG_MAX;

// The log's pieces (sim_log.cpp).
std::string dotted(uint32_t ip_net);
std::string version_text(uint32_t v);

struct server::impl {
  struct session;

  explicit impl(config c) : cfg(std::move(c)) {
    for (size_t i = 0; i < other_key.size(); ++i) {
      other_key[i] = static_cast<uint8_t>(cfg.key[i] ^ 0xA5);
    }
    const int n = cfg.threads < 1 ? 1 : cfg.threads;
    for (int i = 0; i < n; ++i) workers.push_back(std::make_unique<worker>());
    chains.push_back(std::make_unique<chain>(workers[0]->io));
    duration_timer.emplace(workers[0]->io);
    live_fault = cfg.default_fault;
  }

  bool in_pool_thread() const {
    for (const auto &w : workers) {
      if (w->io.get_executor().running_in_this_thread()) return true;
    }
    return false;
  }

  fault fault_for(uint64_t index) {
    if (index < cfg.script.size()) return cfg.script[static_cast<size_t>(index)];
    std::lock_guard<std::mutex> lock(fault_mu);
    return live_fault;
  }

  struct chain;

  bool start(std::string *error);
  void share_listener(const tcp &protocol);
  bool may_accept();
  void start_accept(chain &c);
  asio::io_context &next_target(chain &c);
  void on_accept(chain &c, const asio::error_code &ec, tcp::socket sock);
  bool admit(tcp::socket sock);
  void session_ended(uint64_t index);
  void begin_stop();
  void join_and_close();
  bool on_every_chain(const std::function<void(chain &)> &fn);
  void stop_accepting(std::string *error);
  void resume_accepting();
  // Writes one line, stamped with the current time, to stdout.
  void log_line(const std::string &text);
  void update_record(uint64_t index, const request_record &rec);

  config cfg;
  std::array<uint8_t, 16> other_key{};
  uint16_t bound_port = 0;
  bool started = false;
  std::atomic<uint64_t> next_index{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> active{0};
  std::atomic<uint64_t> open_sockets{0};  // sessions whose socket is not closed yet
  std::atomic<bool> accepting_done{false};
  std::atomic<bool> stopping{false};
  // False while the mode that stops accepting is on; the chains then leave
  // the listen queue alone.
  std::atomic<bool> accepting{true};

  std::mutex fault_mu;
  fault live_fault;  // the fault past the script, set_fault's
  // The mode that stops accepting: set_accepting runs one change at a time,
  // and the connections that fill the listen queue are kept here.
  std::mutex accepting_mu;
  // Declared first: the fillers live on it. Made for the mode and dropped
  // after it, so that a server that left the mode holds no more descriptors
  // than one that never entered it.
  std::unique_ptr<asio::io_context> filler_io;
  struct filler {
    explicit filler(asio::io_context &io) : sock(io) {}
    tcp::socket sock;
    bool done = false;  // the connection attempt has ended
    asio::error_code result;
  };
  std::vector<std::unique_ptr<filler>> fillers;
  std::vector<uint16_t> filler_ports;

  mutable std::mutex records_mu;
  std::vector<request_record> records;
  std::mutex sessions_mu;
  std::unordered_map<uint64_t, std::weak_ptr<session>> sessions;
  std::mutex log_mu;
  std::mutex join_mu;
  bool joined = false;
  std::vector<std::thread> threads;

  // One io_context per pool thread: a connection lives on one of them from
  // accept to close, so its handlers never need a lock or a strand, and the
  // threads do not contend for one scheduler. The server's own timer lives on
  // the first. Declared after all the state above: destroying an io_context
  // destroys the handlers it still holds, and with them sessions that reach
  // back into that state.
  struct worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // Never set: making a timer makes the context's reactor now rather than
    // at its first connection, so that a server holds the same descriptors
    // from its start to its stop and a host can count its own.
    asio::steady_timer eager{io};
  };
  std::vector<std::unique_ptr<worker>> workers;

  // An accept chain: an acceptor and the context its handlers run on.
  // chains[0] owns the listening socket. With enough threads each worker has
  // a chain of its own on that same socket, where the platform lets one
  // socket wait in several contexts, and serves what it accepts itself;
  // otherwise the one chain hands connections round the workers.
  struct chain {
    explicit chain(asio::io_context &c) : io(&c), acceptor(c), retry(c) {}
    asio::io_context *io;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    size_t next_worker = 0;
  };
  std::vector<std::unique_ptr<chain>> chains;  // fixed once started
  std::optional<asio::steady_timer> duration_timer;
};

// One connection: read the request frame, then play the connection's fault.
// Handlers hold the session through shared_ptr; the last one to finish ends it.
struct server::impl::session : std::enable_shared_from_this<session> {
  session(impl *o, uint64_t i, const fault &f, tcp::socket s)
      : owner(o),
        index(i),
        flt(f),
        sock(std::move(s)),
        read_timer(sock.get_executor()),
        timer(sock.get_executor()) {
    rec.fault_played = fault_name(flt);
    if (!o->cfg.quiet || i < o->cfg.record_limit) {
      asio::error_code ec;
      const tcp::endpoint peer = sock.remote_endpoint(ec);
      rec.peer = ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
    }
  }

  ~session() {
    if (!closed) --owner->open_sockets;
    owner->session_ended(index);
  }

  void start();
  void start_reading();
  void on_read(const asio::error_code &ec, size_t n);
  void reject(const std::string &why);
  void play();
  std::vector<uint8_t> build_reply(std::string *outcome) const;
  void send(std::vector<uint8_t> bytes, const std::string &outcome);
  void drip_next();
  void wait_then(std::chrono::milliseconds ms, std::function<void()> next);
  void watch_for_close();
  void close_socket();
  void finish(const std::string &outcome);

  impl *owner;
  uint64_t index;
  fault flt;
  tcp::socket sock;
  asio::steady_timer read_timer;  // the read time-out
  asio::steady_timer timer;       // the fault's own waits
  bool reading = false;
  bool timed_out = false;
  bool header_read = false;
  bool closed = false;
  bool waited = false;  // the fault's wait has ended: the close watch stands down
  std::array<uint8_t, FRAME_AREA> in{};
  std::vector<uint8_t> out;
  size_t drip_pos = 0;
  std::string drip_outcome;  // the reply being dripped, for the log
  std::string drip_name;     // the fault's name, for the log
  int64_t skew = 0;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::array<uint8_t, 64> watch_bytes{};  // what a waiting session reads to see the client close
  request_record rec;
};

}  // namespace gateway_sim

#endif
