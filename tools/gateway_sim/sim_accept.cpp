// SPDX-License-Identifier: MIT
// Accepting: the accept chains, admitting a connection to its session, and
// the mode that stops accepting.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "sim_server_impl.h"

namespace gateway_sim {

namespace {

constexpr int RETRY_ACCEPT_MS = 50;
constexpr int ACCEPT_BATCH = 64;
// The mode that stops accepting fills the listen queue with connections of
// its own; a connection attempt that has not completed after this long
// shows the queue is full. A platform that keeps its backlog gives up after
// MAX_FILLERS.
constexpr auto FILLER_WAIT = std::chrono::milliseconds(200);
constexpr size_t MAX_FILLERS = 64;
// A chain's handler that does not run within this long means the pool is stuck.
constexpr auto CHAIN_WAIT = std::chrono::seconds(10);

}  // namespace

// Gives every other worker an acceptor on the listening socket. Where one
// socket cannot wait in two contexts (a completion port takes a socket only
// once) the attempt fails, and the single chain serves.
void server::impl::share_listener(const tcp &protocol) {
  const auto handle = chains[0]->acceptor.native_handle();
  for (size_t i = 1; i < workers.size(); ++i) {
    auto c = std::make_unique<chain>(workers[i]->io);
    asio::error_code ec;
    c->acceptor.assign(protocol, handle, ec);
    if (!ec) c->acceptor.non_blocking(true, ec);
    if (ec) {
      for (size_t j = 1; j < chains.size(); ++j) chains[j]->acceptor.release(ec);
      chains.resize(1);
      return;
    }
    chains.push_back(std::move(c));
  }
}

// Whether a chain may take another connection: false once stopping, or once
// max_requests connections have been taken. A single chain then also closes
// the listener; shared ones leave that to join_and_close, which releases the
// other acceptors first.
bool server::impl::may_accept() {
  if (stopping || !accepting) return false;
  if (cfg.max_requests == 0 || next_index < cfg.max_requests) return true;
  if (chains.size() == 1) {
    asio::error_code ignored;
    chains[0]->acceptor.close(ignored);
  }
  accepting_done = true;
  if (active == 0) begin_stop();
  return false;
}

asio::io_context &server::impl::next_target(chain &c) {
  if (chains.size() > 1) return *c.io;
  // With enough threads the first one only accepts: under load the single
  // accept chain is the one thing that cannot be spread.
  const size_t first = workers.size() >= 4 ? 1 : 0;
  return workers[first + c.next_worker++ % (workers.size() - first)]->io;
}

void server::impl::start_accept(chain &c) {
  if (!may_accept()) return;
  c.acceptor.async_accept(next_target(c), [this, &c](const asio::error_code &ec, tcp::socket s) {
    on_accept(c, ec, std::move(s));
  });
}

void server::impl::on_accept(chain &c, const asio::error_code &ec, tcp::socket s) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: try again shortly instead of spinning.
    if (!cfg.quiet) log_line("accept failed: " + ec.message());
    c.retry.expires_after(std::chrono::milliseconds(RETRY_ACCEPT_MS));
    c.retry.async_wait([this, &c](const asio::error_code &e) {
      if (!e) start_accept(c);
    });
    return;
  }
  // Take what else is already queued without a round trip through the
  // reactor for each connection; the listener is non-blocking, so this stops
  // at the first "would block".
  bool more = admit(std::move(s));
  for (int batch = 0; more && batch < ACCEPT_BATCH && may_accept(); ++batch) {
    asio::error_code e;
    tcp::socket next = c.acceptor.accept(next_target(c), e);
    if (e) break;  // would block, or an error the next async_accept reports
    more = admit(std::move(next));
  }
  start_accept(c);
}

// Starts the session of an accepted connection; false (and the connection
// closed) when shared chains raced past max_requests.
bool server::impl::admit(tcp::socket s) {
  // active counts the session before its index is taken, so that a chain
  // seeing the last index taken never sees the count at zero too early.
  ++active;
  const uint64_t index = next_index++;
  if (cfg.max_requests > 0 && index >= cfg.max_requests) {
    asio::error_code ignored;
    s.close(ignored);
    if (--active == 0) begin_stop();
    return false;
  }
  ++accepted;
  ++open_sockets;
  auto sess = std::make_shared<session>(this, index, fault_for(index), std::move(s));
  if (index < cfg.record_limit) {
    // Shared chains may take indices out of order; each record has its slot.
    std::lock_guard<std::mutex> lock(records_mu);
    if (records.size() <= index) records.resize(static_cast<size_t>(index) + 1);
    records[static_cast<size_t>(index)] = sess->rec;
  }
  {
    std::lock_guard<std::mutex> lock(sessions_mu);
    sessions[index] = sess;
  }
  if (!cfg.quiet) log_line("#" + std::to_string(index + 1) + " accepted from " + sess->rec.peer);
  asio::post(sess->sock.get_executor(), [sess] { sess->start(); });
  return true;
}

void server::impl::session_ended(uint64_t index) {
  // Once stopping, join_and_close owns the registry (and may itself be the
  // one dropping the last reference).
  if (!stopping) {
    std::lock_guard<std::mutex> lock(sessions_mu);
    sessions.erase(index);
  }
  if (--active == 0 && accepting_done) begin_stop();
}

// Runs fn on every chain's context and waits until each has run it. Not
// from a pool thread: the wait would block the context it waits for.
bool server::impl::on_every_chain(const std::function<void(chain &)> &fn) {
  std::vector<std::future<void>> done;
  for (auto &c : chains) {
    auto task = std::make_shared<std::packaged_task<void()>>([&fn, ch = c.get()] { fn(*ch); });
    done.push_back(task->get_future());
    asio::post(*c->io, [task] { (*task)(); });
  }
  bool all = true;
  for (auto &f : done) {
    all = f.wait_for(CHAIN_WAIT) == std::future_status::ready && all;
  }
  return all;
}

// Stops the chains, shrinks the listen queue to its least and fills it with
// connections of our own: the kernel then drops later SYNs, as at a server
// whose accept queue is full. filler_ports keeps the fillers' ports.
void server::impl::stop_accepting(std::string *error) {
  accepting = false;
  if (!on_every_chain([](chain &c) {
        asio::error_code ignored;
        c.acceptor.cancel(ignored);
      })) {
    *error = "the accept chains did not stop in time";
    return;
  }
  asio::error_code ec;
  tcp::acceptor &listener = chains[0]->acceptor;
  listener.listen(0, ec);
  tcp::endpoint target = listener.local_endpoint(ec);
  if (ec) {
    *error = "cannot read the listening address: " + ec.message();
    return;
  }
  if (target.address().is_unspecified()) {
    target.address(target.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                            : asio::ip::address(asio::ip::address_v4::loopback()));
  }
  while (fillers.size() < MAX_FILLERS) {
    if (!filler_io) filler_io = std::make_unique<asio::io_context>(1);
    fillers.push_back(std::make_unique<filler>(*filler_io));
    // The handler may run as late as resume_accepting: it writes only into
    // the filler, which outlives it.
    filler *f = fillers.back().get();
    f->sock.async_connect(target, [f](const asio::error_code &e) {
      f->done = true;
      f->result = e;
    });
    filler_io->restart();
    filler_io->run_for(FILLER_WAIT);
    // Also the port of an attempt still waiting: its SYN may be answered
    // once the queue has room again.
    asio::error_code ignored;
    filler_ports.push_back(f->sock.local_endpoint(ignored).port());
    if (!f->done) return;  // the queue is full: this attempt's SYN was dropped
    if (f->result) {
      *error = "cannot fill the listen queue: " + f->result.message();
      return;
    }
  }
  *error = "the listen queue took " + std::to_string(MAX_FILLERS) +
           " connections without filling; attempts complete and wait unserved";
}

// Closes the fillers, restores the listen queue, takes what queued
// meanwhile (closing the fillers' own connections) and starts the chains.
void server::impl::resume_accepting() {
  asio::error_code ignored;
  for (auto &f : fillers) f->sock.close(ignored);
  if (filler_io) {
    filler_io->restart();
    filler_io->poll();
  }
  fillers.clear();
  filler_io.reset();
  chains[0]->acceptor.listen(asio::socket_base::max_listen_connections, ignored);
  accepting = true;
  // The queue is drained on the first chain before any chain accepts again,
  // so that no other chain takes a filler's connection meanwhile.
  on_every_chain([this](chain &c) {
    if (&c != chains[0].get()) return;
    for (;;) {
      asio::error_code e;
      tcp::socket next = c.acceptor.accept(next_target(c), e);
      if (e) break;
      const uint16_t peer_port = next.remote_endpoint(e).port();
      if (!e &&
          std::find(filler_ports.begin(), filler_ports.end(), peer_port) != filler_ports.end()) {
        next.close(e);
        continue;
      }
      admit(std::move(next));
    }
  });
  on_every_chain([this](chain &c) { start_accept(c); });
}

bool server::set_accepting(bool on, std::string *error) {
  impl &m = *impl_;
  std::lock_guard<std::mutex> lock(m.accepting_mu);
  if (!m.started || m.stopping || m.accepting == on) return true;
  std::string why;
  if (!on) {
    m.filler_ports.clear();
    m.stop_accepting(&why);
  } else {
    m.resume_accepting();
  }
  // A change of the accept mode is logged as it happens: with SYNs left
  // unanswered no connection line shows that anything changed.
  if (!m.cfg.quiet) {
    if (!why.empty()) {
      m.log_line(std::string("accept ") + (on ? "on" : "off") + " failed: " + why);
    } else if (on) {
      m.log_line("accept on: connections are accepted again");
    } else {
      m.log_line("accept off: the accept queue is full, new connections' SYNs go unanswered");
    }
  }
  if (why.empty()) return true;
  if (error != nullptr) *error = why;
  return false;
}

}  // namespace gateway_sim
