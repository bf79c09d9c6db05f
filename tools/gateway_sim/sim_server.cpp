// SPDX-License-Identifier: MIT
// The simulator server's life: listening, starting the pool, stopping, and
// the public face over it.
#include <chrono>

#include "sim_server_impl.h"

namespace gateway_sim {

namespace {

// Set by the build: SO_REUSEADDR lets a restarted simulator bind while old
// connections linger in TIME_WAIT, but on Windows it would let two listeners
// share a port, so there it stays off.
constexpr bool REUSE_ADDRESS = GATEWAY_SIM_REUSE_ADDRESS != 0;
constexpr size_t SHARED_ACCEPT_THREADS = 4;
// Fast Open requests the kernel keeps pending at once.
constexpr int FAST_OPEN_QUEUE = 256;

}  // namespace

bool server::impl::start(std::string *error) {
  auto fail = [error](const std::string &m) {
    if (error != nullptr) *error = m;
    return false;
  };
  if (started) return fail("the simulator is already started");
  if (cfg.body.size() > REPLY_BODY_LIMIT) {
    return fail("the reply body is longer than " + std::to_string(REPLY_BODY_LIMIT) + " bytes");
  }
  asio::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(cfg.address, ec);
  if (ec) return fail("bad listen address '" + cfg.address + "'");
  const tcp::endpoint ep(addr, cfg.port);
  const std::string where =
      (addr.is_v6() ? "[" + cfg.address + "]" : cfg.address) + ":" + std::to_string(cfg.port);

  tcp::acceptor &listener = chains[0]->acceptor;
  listener.open(ep.protocol(), ec);
  if (!ec && REUSE_ADDRESS) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(ep, ec);
  if (!ec && cfg.fast_open) {
#if defined(TCP_FASTOPEN)
    listener.set_option(
        asio::detail::socket_option::integer<IPPROTO_TCP, TCP_FASTOPEN>(FAST_OPEN_QUEUE), ec);
#else
    ec = asio::error::operation_not_supported;
#endif
  }
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    listener.close(ignored);
    return fail("cannot listen on " + where + ": " + ec.message());
  }
  bound_port = listener.local_endpoint(ec).port();
  listener.non_blocking(true, ec);
  if (workers.size() >= SHARED_ACCEPT_THREADS) share_listener(ep.protocol());
  started = true;

  if (cfg.duration_s > 0) {
    duration_timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(cfg.duration_s)));
    duration_timer->async_wait([this](const asio::error_code &e) {
      if (!e) begin_stop();
    });
  }
  for (auto &c : chains) start_accept(*c);
  for (auto &w : workers) {
    asio::io_context *io = &w->io;
    threads.emplace_back([io] { io->run(); });
  }
  return true;
}

void server::impl::begin_stop() {
  if (stopping.exchange(true)) return;
  for (auto &w : workers) w->io.stop();
}

// After the pool has returned no handler runs any more, so the listener and
// the sockets of the sessions still held by queued handlers can be closed
// from here without a race.
void server::impl::join_and_close() {
  std::lock_guard<std::mutex> lock(join_mu);
  if (joined || !started) return;
  for (auto &t : threads) t.join();
  threads.clear();
  asio::error_code ignored;
  for (size_t i = 1; i < chains.size(); ++i) chains[i]->acceptor.release(ignored);
  for (auto &c : chains) c->retry.cancel();
  chains[0]->acceptor.close(ignored);
  duration_timer->cancel();
  std::lock_guard<std::mutex> slock(sessions_mu);
  for (auto &entry : sessions) {
    if (auto s = entry.second.lock()) {
      s->read_timer.cancel();
      s->timer.cancel();
      s->close_socket();
    }
  }
  joined = true;
}

void server::impl::update_record(uint64_t index, const request_record &rec) {
  std::lock_guard<std::mutex> lock(records_mu);
  if (index < records.size()) records[static_cast<size_t>(index)] = rec;
}

// ---------------------------------------------------------------------------
// The public face.
// ---------------------------------------------------------------------------

server::server(config cfg) : impl_(std::make_unique<impl>(std::move(cfg))) {}

server::~server() { stop(); }

bool server::start(std::string *error) { return impl_->start(error); }

void server::stop() {
  impl_->begin_stop();
  // From a pool thread (a handler) the pool cannot be joined; wait() does it.
  if (!impl_->in_pool_thread()) impl_->join_and_close();
}

void server::wait() { impl_->join_and_close(); }

uint16_t server::port() const { return impl_->bound_port; }

uint64_t server::connections() const { return impl_->accepted; }

uint64_t server::open_connections() const { return impl_->open_sockets; }

void server::set_fault(const fault &f) {
  std::lock_guard<std::mutex> lock(impl_->fault_mu);
  impl_->live_fault = f;
}

std::vector<request_record> server::records() const {
  std::lock_guard<std::mutex> lock(impl_->records_mu);
  return impl_->records;
}

}  // namespace gateway_sim
