// SPDX-License-Identifier: MIT
// The simulator's server: one accept chain feeding a pool of threads, one
// session per connection. Every wait is a timer on an io_context, so a pool
// thread never blocks.
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "gateway_sim.h"
#include "proto/byte_order.h"
#include "proto/msg_format.h"

namespace gateway_sim {

using asio::ip::tcp;

namespace {

// Set by the build: SO_REUSEADDR lets a restarted simulator bind while old
// connections linger in TIME_WAIT, but on Windows it would let two listeners
// share a port, so there it stays off.
constexpr bool REUSE_ADDRESS = GATEWAY_SIM_REUSE_ADDRESS != 0;

constexpr uint32_t VERSION_OTHER = 0x56583032u;  // "VX02"
constexpr size_t FRAME_AREA = FRAME_LEN_BYTES + MSG_MAX;
constexpr int RETRY_ACCEPT_MS = 50;
constexpr int ACCEPT_BATCH = 64;
constexpr size_t SHARED_ACCEPT_THREADS = 4;

// The runtime's rand takes a process-wide lock; with many pool threads each
// thread draws from a generator of its own instead.
uint32_t thread_rand(void *) {
  thread_local std::minstd_rand gen(std::random_device{}());
  return static_cast<uint32_t>(gen());
}

// Holds the reply back until the socket is shut down for sending, so that the
// FIN leaves in the same segment as the reply's last bytes: the client has
// seen the close before it closes itself, so it is never the side that
// keeps the connection in TIME_WAIT. Where the option is missing the reply
// and the FIN simply travel apart.
void cork(tcp::socket &sock) {
#if defined(TCP_CORK)
  using cork_option = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;
  asio::error_code ignored;
  sock.set_option(cork_option(true), ignored);
#else
  (void)sock;
#endif
}

uint32_t now_seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

std::string dotted(uint32_t ip_net) {
  uint8_t b[4];
  std::memcpy(b, &ip_net, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

std::string version_text(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((v >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", v);
      return hex;
    }
    s += c;
  }
  return "\"" + s + "\"";
}

std::string utc_time_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char text[40] = "?";
  // gmtime's static result: callers hold the log lock.
  if (const std::tm *tm = std::gmtime(&t)) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", tm);
  }
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms));
  return out;
}

std::vector<uint8_t> encrypt(const std::vector<uint8_t> &plain, const uint8_t *key) {
  std::vector<uint8_t> cipher(plain.size() + 17);
  int32_t len = 0;
  msg_encrypt_with(plain.data(), static_cast<int32_t>(plain.size()), key, cipher.data(), &len,
                   msg_rand_source{thread_rand, nullptr});
  cipher.resize(static_cast<size_t>(len));
  return cipher;
}

bool decrypts(const std::vector<uint8_t> &cipher, const uint8_t *key) {
  std::vector<uint8_t> plain(cipher.size());
  int32_t len = static_cast<int32_t>(plain.size());
  return msg_decrypt(cipher.data(), static_cast<int32_t>(cipher.size()), key, plain.data(), &len) ==
         1;
}

}  // namespace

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
  }

  bool in_pool_thread() const {
    for (const auto &w : workers) {
      if (w->io.get_executor().running_in_this_thread()) return true;
    }
    return false;
  }

  const fault &fault_for(uint64_t index) const {
    return index < cfg.script.size() ? cfg.script[static_cast<size_t>(index)] : cfg.default_fault;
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
  void log_line(const std::string &text);
  void update_record(uint64_t index, const request_record &rec);

  config cfg;
  std::array<uint8_t, 16> other_key{};
  uint16_t bound_port = 0;
  bool started = false;
  std::atomic<uint64_t> next_index{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> active{0};
  std::atomic<bool> accepting_done{false};
  std::atomic<bool> stopping{false};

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

  ~session() { owner->session_ended(index); }

  void start();
  void start_reading();
  void on_read(const asio::error_code &ec, size_t n);
  void reject(const std::string &why);
  void play();
  std::vector<uint8_t> build_reply(std::string *outcome) const;
  void send(std::vector<uint8_t> bytes, const std::string &outcome);
  void drip_next();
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
  std::array<uint8_t, FRAME_AREA> in{};
  std::vector<uint8_t> out;
  size_t drip_pos = 0;
  std::string drip_outcome;
  int64_t skew = 0;
  request_record rec;
};

// ---------------------------------------------------------------------------
// The server: listener, accept chain, stopping.
// ---------------------------------------------------------------------------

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
  if (stopping) return false;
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
    if (!cfg.quiet) log_line(utc_time_text() + " accept failed: " + ec.message());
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
      s->sock.close(ignored);
    }
  }
  joined = true;
}

void server::impl::log_line(const std::string &text) {
  std::lock_guard<std::mutex> lock(log_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void server::impl::update_record(uint64_t index, const request_record &rec) {
  std::lock_guard<std::mutex> lock(records_mu);
  if (index < records.size()) records[static_cast<size_t>(index)] = rec;
}

// ---------------------------------------------------------------------------
// A session.
// ---------------------------------------------------------------------------

void server::impl::session::start() {
  if (owner->stopping) return;
  if (flt.kind == fault_kind::close) {
    close_socket();
    finish("fault close: closed without reading");
    return;
  }
  auto self = shared_from_this();
  if (flt.kind == fault_kind::delay_accept) {
    // The kernel completes the handshake whether or not accept() has been
    // called, so a connection nobody touches for the time is, seen from the
    // client, one accepted late. Timing it here counts from the
    // connection's arrival and leaves the other connections alone.
    timer.expires_after(std::chrono::milliseconds(flt.value));
    timer.async_wait([self](const asio::error_code &ec) {
      if (!ec) self->start_reading();
    });
    return;
  }
  start_reading();
}

void server::impl::session::start_reading() {
  reading = true;
  auto self = shared_from_this();
  if (owner->cfg.read_timeout_ms > 0) {
    read_timer.expires_after(std::chrono::milliseconds(owner->cfg.read_timeout_ms));
    read_timer.async_wait([self](const asio::error_code &ec) {
      if (ec || !self->reading) return;
      self->timed_out = true;
      self->close_socket();
    });
  }
  // Reads up to the whole frame area at first, then exactly what the length
  // bytes announce; an announced length above MSG_MAX ends the read at once.
  auto frame_complete = [this](const asio::error_code &ec, size_t n) -> size_t {
    if (ec) return 0;
    if (n < FRAME_LEN_BYTES) return in.size() - n;
    const uint32_t announced = load_be32(in.data());
    if (announced > MSG_MAX) return 0;
    const size_t want = FRAME_LEN_BYTES + announced;
    return n >= want ? 0 : want - n;
  };
  asio::async_read(sock, asio::buffer(in), frame_complete,
                   [self](const asio::error_code &ec, size_t n) { self->on_read(ec, n); });
}

void server::impl::session::on_read(const asio::error_code &ec, size_t n) {
  reading = false;
  read_timer.cancel();
  if (owner->stopping) return;

  const uint32_t announced = n >= FRAME_LEN_BYTES ? load_be32(in.data()) : 0;
  if (announced > MSG_MAX) {
    reject("request frame announces " + std::to_string(announced) +
           " cipher-text bytes, more than " + std::to_string(MSG_MAX));
    return;
  }
  const size_t want = FRAME_LEN_BYTES + announced;
  if (n < FRAME_LEN_BYTES || n < want) {
    const std::string got = std::to_string(n) + " of " +
                            (n < FRAME_LEN_BYTES ? std::string("4+") : std::to_string(want)) +
                            " bytes";
    if (timed_out) {
      reject("no complete request within " + std::to_string(owner->cfg.read_timeout_ms) + " ms (" +
             got + ")");
    } else if (n == 0 && ec == asio::error::eof) {
      reject("connection closed before a request arrived");
    } else {
      reject("request cut short after " + got + ": " + ec.message());
    }
    return;
  }

  uint8_t plain[MSG_MAX];
  int32_t plain_len = static_cast<int32_t>(MSG_MAX);
  if (msg_decrypt(in.data() + FRAME_LEN_BYTES, static_cast<int32_t>(announced),
                  owner->cfg.key.data(), plain, &plain_len) != 1) {
    reject("request of " + std::to_string(announced) +
           " cipher-text bytes cannot be decrypted with the configured key");
    return;
  }
  if (plain_len < static_cast<int32_t>(MSG_HEAD_LEN)) {
    reject("request plaintext of " + std::to_string(plain_len) + " bytes is shorter than a header");
    return;
  }
  const msg_head h = msg_read_head(plain);
  header_read = true;
  rec.version = h.version;
  rec.msg_type = h.msg_type;
  rec.extra = h.extra;
  rec.timestamp = h.timestamp;
  rec.operation = h.operation;
  rec.result = h.result;
  rec.body_len = h.body_len;
  const uint32_t body_bytes = static_cast<uint32_t>(plain_len) - MSG_HEAD_LEN;
  const uint8_t *body = plain + MSG_HEAD_LEN;
  if (body_bytes >= 4) rec.query_value = load_be32(body);
  if (body_bytes >= 8) std::memcpy(&rec.client_ip_net, body + 4, 4);
  skew = static_cast<int64_t>(h.timestamp) - static_cast<int64_t>(now_seconds());

  if (h.version != MSG_VERSION) {
    reject("request version " + version_text(h.version) + " is not \"VX01\"");
    return;
  }
  if (h.msg_type != MSG_TYPE_REQUEST) {
    reject("request msg_type " + std::to_string(h.msg_type) + " is not 1");
    return;
  }
  if (h.body_len != body_bytes) {
    reject("request body_len " + std::to_string(h.body_len) + " does not match its " +
           std::to_string(body_bytes) + " body bytes");
    return;
  }
  rec.decoded = true;
  owner->update_record(index, rec);
  play();
}

void server::impl::session::reject(const std::string &why) {
  rec.error = why;
  owner->update_record(index, rec);
  close_socket();
  finish("rejected (" + why + "), closed");
}

void server::impl::session::play() {
  const std::string name = "fault " + fault_name(flt) + ": ";
  const auto ms = std::chrono::milliseconds(flt.value);
  auto self = shared_from_this();
  switch (flt.kind) {
    case fault_kind::close_after_read:
      close_socket();
      finish(name + "closed without answering");
      return;
    case fault_kind::reset: {
      asio::error_code ignored;
      sock.set_option(asio::socket_base::linger(true, 0), ignored);
      close_socket();
      finish(name + "reset the connection");
      return;
    }
    case fault_kind::silent:
      timer.expires_after(ms);
      timer.async_wait([self, name](const asio::error_code &ec) {
        if (ec) return;
        self->close_socket();
        self->finish(name + "closed after " + std::to_string(self->flt.value) + " ms of silence");
      });
      return;
    case fault_kind::delay_reply:
      timer.expires_after(ms);
      timer.async_wait([self, name](const asio::error_code &ec) {
        if (ec) return;
        std::string outcome;
        std::vector<uint8_t> frame = self->build_reply(&outcome);
        self->send(std::move(frame), name + outcome);
      });
      return;
    default:
      break;
  }

  std::string answered;
  std::vector<uint8_t> frame = build_reply(&answered);
  const size_t cipher_len = frame.size() - FRAME_LEN_BYTES;
  switch (flt.kind) {
    case fault_kind::frame_len: {
      const auto announced = static_cast<uint32_t>(flt.value);
      const size_t sent = std::min<size_t>(announced, cipher_len);
      store_be32(frame.data(), announced);
      frame.resize(FRAME_LEN_BYTES + sent);
      send(std::move(frame), name + "announced " + std::to_string(announced) +
                                 " cipher-text bytes, sent " + std::to_string(sent) + " of " +
                                 std::to_string(cipher_len) + ", closed");
      return;
    }
    case fault_kind::half_length:
      frame.resize(2);
      send(std::move(frame), name + "sent 2 of the 4 length bytes, closed");
      return;
    case fault_kind::half_cipher:
      frame.resize(FRAME_LEN_BYTES + cipher_len / 2);
      send(std::move(frame), name + "sent the length and " + std::to_string(cipher_len / 2) +
                                 " of " + std::to_string(cipher_len) +
                                 " cipher-text bytes, closed");
      return;
    case fault_kind::drip: {
      // Without this the 1-byte writes would be coalesced while waiting for ACKs.
      asio::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      out = std::move(frame);
      drip_outcome = name + "dripped " + std::to_string(out.size()) + " bytes, " + answered;
      drip_next();
      return;
    }
    case fault_kind::none:
      send(std::move(frame), answered);
      return;
    default:
      send(std::move(frame), name + answered);
      return;
  }
}

// The reply frame for this connection's fault. *outcome describes the header
// (and cipher) actually sent.
std::vector<uint8_t> server::impl::session::build_reply(std::string *outcome) const {
  const config &cfg = owner->cfg;
  msg_head h{MSG_VERSION,
             MSG_TYPE_REPLY,
             static_cast<uint32_t>(cfg.extra),
             now_seconds(),
             rec.operation,
             static_cast<uint32_t>(cfg.result),
             static_cast<uint32_t>(cfg.body.size())};
  const auto value32 = static_cast<uint32_t>(flt.value);
  switch (flt.kind) {
    case fault_kind::version:
      h.version = VERSION_OTHER;
      break;
    case fault_kind::msg_type:
      h.msg_type = value32;
      break;
    case fault_kind::operation:
      h.operation = rec.operation + 1;
      break;
    case fault_kind::body_len:
      h.body_len = value32;
      break;
    case fault_kind::result:
      h.result = value32;
      break;
    case fault_kind::extra:
      h.extra = value32;
      break;
    default:
      break;
  }
  std::vector<uint8_t> plain(MSG_HEAD_LEN + cfg.body.size());
  msg_write_head(h, plain.data());
  std::copy(cfg.body.begin(), cfg.body.end(), plain.begin() + MSG_HEAD_LEN);

  const uint8_t *key = flt.kind == fault_kind::wrong_key ? owner->other_key.data() : cfg.key.data();
  std::vector<uint8_t> cipher = encrypt(plain, key);
  // Another key or a damaged block almost never decrypts; "almost" is not
  // good enough for a test peer, so the result is checked.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (flt.kind == fault_kind::wrong_key) {
      if (!decrypts(cipher, cfg.key.data())) break;
      cipher = encrypt(plain, key);
    } else if (flt.kind == fault_kind::garbage) {
      // Damaging the last block scrambles the zero trailer.
      cipher[cipher.size() - 1 - static_cast<size_t>(attempt)] ^= 0x5A;
      if (!decrypts(cipher, cfg.key.data())) break;
    } else {
      break;
    }
  }

  std::vector<uint8_t> frame(FRAME_LEN_BYTES + cipher.size());
  store_be32(frame.data(), static_cast<uint32_t>(cipher.size()));
  std::copy(cipher.begin(), cipher.end(), frame.begin() + FRAME_LEN_BYTES);

  if (cfg.quiet) return frame;
  std::string text =
      "answered version=" + version_text(h.version) + " msg_type=" + std::to_string(h.msg_type) +
      " op=" + std::to_string(h.operation) +
      " result=" + std::to_string(static_cast<int32_t>(h.result)) +
      " extra=" + std::to_string(h.extra) + " body_len=" + std::to_string(h.body_len) + " (" +
      std::to_string(cfg.body.size()) + " body bytes, " + std::to_string(cipher.size()) +
      " cipher-text bytes";
  if (flt.kind == fault_kind::wrong_key) text += ", another key";
  if (flt.kind == fault_kind::garbage) text += ", damaged";
  *outcome = text + ")";
  return frame;
}

void server::impl::session::send(std::vector<uint8_t> bytes, const std::string &outcome) {
  out = std::move(bytes);
  cork(sock);
  auto self = shared_from_this();
  asio::async_write(sock, asio::buffer(out), [self, outcome](const asio::error_code &ec, size_t) {
    asio::error_code ignored;
    self->sock.shutdown(tcp::socket::shutdown_send, ignored);
    self->close_socket();
    self->finish(ec ? outcome + "; write failed: " + ec.message() : outcome);
  });
}

void server::impl::session::drip_next() {
  auto self = shared_from_this();
  asio::async_write(sock, asio::buffer(out.data() + drip_pos, 1),
                    [self](const asio::error_code &ec, size_t) {
                      if (ec) {
                        self->close_socket();
                        self->finish(self->drip_outcome + "; write failed after " +
                                     std::to_string(self->drip_pos) + " bytes: " + ec.message());
                        return;
                      }
                      if (++self->drip_pos == self->out.size()) {
                        self->close_socket();
                        self->finish(self->drip_outcome);
                        return;
                      }
                      self->timer.expires_after(std::chrono::milliseconds(self->flt.value));
                      self->timer.async_wait([self](const asio::error_code &e) {
                        if (!e) self->drip_next();
                      });
                    });
}

void server::impl::session::close_socket() {
  asio::error_code ignored;
  sock.close(ignored);
}

void server::impl::session::finish(const std::string &outcome) {
  if (owner->cfg.quiet) return;
  std::string line = utc_time_text() + " #" + std::to_string(index + 1) + " " + rec.peer;
  if (header_read) {
    char skew_text[24];
    std::snprintf(skew_text, sizeof skew_text, "%+lld", static_cast<long long>(skew));
    line += " op=" + std::to_string(rec.operation) + " query=" + std::to_string(rec.query_value) +
            " client=" + dotted(rec.client_ip_net) + " ts=" + std::to_string(rec.timestamp) +
            " skew=" + skew_text + "s";
  }
  owner->log_line(line + " -> " + outcome);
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

std::vector<request_record> server::records() const {
  std::lock_guard<std::mutex> lock(impl_->records_mu);
  return impl_->records;
}

}  // namespace gateway_sim
