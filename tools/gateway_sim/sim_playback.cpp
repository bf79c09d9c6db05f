// SPDX-License-Identifier: MIT
// The faults' playback: one session per connection reads the request frame,
// then answers it or plays the connection's fault.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>

#include "proto/byte_order.h"
#include "sim_server_impl.h"

namespace gateway_sim {

namespace {

constexpr uint32_t VERSION_OTHER = 0x56583032u;  // "VX02"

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
      wait_then(ms, [self, name] {
        self->close_socket();
        self->finish(name + "closed after " + std::to_string(self->flt.value) + " ms of silence");
      });
      return;
    case fault_kind::delay_reply:
      wait_then(ms, [self, name] {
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
      // What was to be sent; drip_next says how much of it went.
      drip_outcome = answered.rfind("answered ", 0) == 0 ? answered.substr(9) : answered;
      drip_name = name;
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
  std::vector<uint8_t> body = cfg.body;
  if (cfg.echo) {
    body.assign(ECHO_BODY_LEN, 0);
    store_be32(body.data(), rec.operation);
    store_be32(body.data() + 4, rec.query_value);
    std::memcpy(body.data() + 8, &rec.client_ip_net, 4);
  }
  msg_head h{MSG_VERSION,
             MSG_TYPE_REPLY,
             static_cast<uint32_t>(cfg.extra),
             now_seconds(),
             rec.operation,
             static_cast<uint32_t>(cfg.result),
             static_cast<uint32_t>(body.size())};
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
  std::vector<uint8_t> plain(MSG_HEAD_LEN + body.size());
  msg_write_head(h, plain.data());
  std::copy(body.begin(), body.end(), plain.begin() + MSG_HEAD_LEN);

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
      std::to_string(body.size()) + (cfg.echo ? " echoed" : "") + " body bytes, " +
      std::to_string(cipher.size()) + " cipher-text bytes";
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
                      const std::string total = std::to_string(self->out.size());
                      if (ec) {
                        self->close_socket();
                        self->finish(self->drip_name + "dripped " + std::to_string(self->drip_pos) +
                                     " of " + total + " bytes, then the write failed (" +
                                     ec.message() + "); the reply was to be " + self->drip_outcome);
                        return;
                      }
                      if (++self->drip_pos == self->out.size()) {
                        self->close_socket();
                        self->finish(self->drip_name + "dripped all " + total +
                                     " bytes, answered " + self->drip_outcome);
                        return;
                      }
                      self->timer.expires_after(std::chrono::milliseconds(self->flt.value));
                      self->timer.async_wait([self](const asio::error_code &e) {
                        if (!e) self->drip_next();
                      });
                    });
}

// The fault's wait, watched for the client's close; then runs what follows.
void server::impl::session::wait_then(std::chrono::milliseconds ms, std::function<void()> next) {
  watch_for_close();
  timer.expires_after(ms);
  auto self = shared_from_this();
  timer.async_wait([self, next = std::move(next)](const asio::error_code &ec) {
    if (ec || self->waited) return;
    self->waited = true;
    next();
  });
}

// While a fault waits, reads what the client may still send, so that a
// client that gives up and closes ends the session at once instead of
// leaving its socket open until the wait is over.
void server::impl::session::watch_for_close() {
  auto self = shared_from_this();
  sock.async_read_some(asio::buffer(watch_bytes), [self](const asio::error_code &ec, size_t) {
    if (self->waited || self->closed) return;
    if (!ec) {
      self->watch_for_close();
      return;
    }
    self->waited = true;
    self->timer.cancel();
    self->close_socket();
    self->finish("fault " + fault_name(self->flt) + ": the client closed first (" + ec.message() +
                 ")");
  });
}

void server::impl::session::close_socket() {
  if (!closed) {
    closed = true;
    --owner->open_sockets;
  }
  asio::error_code ignored;
  sock.close(ignored);
}

}  // namespace gateway_sim
