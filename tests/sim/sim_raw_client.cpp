// SPDX-License-Identifier: MIT
#include "sim/sim_raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim_test {

// Talks to a server on the loopback address over a plain TCP socket, and builds and opens the
// frames that travel on it. A test makes a frame with request_frame or seal_frame, sends it
// through a raw_conn, collects the answer with read_to_end and hands the bytes to open_reply.
// Nothing here throws on a network failure: check connected() before sending, and the recorded
// stream end after reading. The sockets are independent of the library, but the frames use its own
// message and cipher functions.
const char *end_name(stream_end e) {
  switch (e) {
    case stream_end::eof:
      return "eof";
    case stream_end::reset:
      return "reset";
    case stream_end::timeout:
      return "timeout";
    case stream_end::error:
      return "error";
  }
  // Reached only by a value outside the enumeration. Leaving out a default case lets the compiler
  // warn when a new enumerator is not handled.
  return "?";
}

raw_conn::raw_conn(uint16_t port, int timeout_s) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) {
    errno_ = errno;
    return;
  }
  timeval tv{timeout_s, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Taken before connect, so the elapsed time includes setting up the connection.
  started_ = std::chrono::steady_clock::now();
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  if (!connected_) errno_ = errno;
}

raw_conn::~raw_conn() {
  if (fd_ >= 0) ::close(fd_);
}

// send may take part of the data, so the loop goes on from what was accepted. A false result can
// come after some bytes have already gone out.
bool raw_conn::send_all(const bytes &data) {
  size_t done = 0;
  while (done < data.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the test process.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Closes the sending half only: the peer sees the end of the stream, and its answer can still be
// read.
void raw_conn::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

received raw_conn::read_to_end() {
  received r;
  uint8_t buf[1024];
  // Bounded by the receive time-out: each read either returns data, ends the
  // stream or times out.
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      r.data.insert(r.data.end(), buf, buf + n);
      // Counts reads, not messages; TCP may split or join what the peer wrote.
      ++r.chunks;
      continue;
    }
    if (n == 0) {
      r.end = stream_end::eof;
    } else if (errno == ECONNRESET) {
      // Data received before the reset stays in r.data.
      r.end = stream_end::reset;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The time-out applies to each recv, so it measures silence and not the total duration.
      r.end = stream_end::timeout;
    } else if (errno == EINTR) {
      continue;
    } else {
      r.end = stream_end::error;
    }
    break;
  }
  // After a time-out this includes the final wait.
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  return r;
}

uint32_t load_be32(const uint8_t *p) {
  // Widening each byte before the shift matters: a plain uint8_t becomes a signed int, and 0x80 or
  // more shifted by 24 would not fit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

bytes request_frame(uint32_t operation, uint32_t timestamp, uint32_t query, uint32_t client_ip_net,
                    const uint8_t *key, uint32_t msg_type) {
  uint8_t body[8] = {static_cast<uint8_t>(query >> 24), static_cast<uint8_t>(query >> 16),
                     static_cast<uint8_t>(query >> 8), static_cast<uint8_t>(query)};
  std::memcpy(body + 4, &client_ip_net, 4);
  uint8_t frame[MSG_MAX];
  const int32_t len = msg_build_request(msg_type, operation, timestamp, body, 8, key, frame);
  return bytes(frame, frame + len);
}

// Adds no header and checks no field, so a test can send malformed plaintext. The cipher text is
// written behind four free bytes, and the prefix is filled in afterwards, when its length is
// known.
bytes seal_frame(const bytes &plain, const uint8_t *key) {
  bytes frame(4 + plain.size() + 17);
  int32_t len = 0;
  msg_encrypt(plain.data(), static_cast<int32_t>(plain.size()), key, frame.data() + 4, &len);
  frame.resize(4 + static_cast<size_t>(len));
  frame[0] = static_cast<uint8_t>(len >> 24);
  frame[1] = static_cast<uint8_t>(len >> 16);
  frame[2] = static_cast<uint8_t>(len >> 8);
  frame[3] = static_cast<uint8_t>(len);
  return frame;
}

opened_reply open_reply(const bytes &frame, const uint8_t *key) {
  opened_reply r;
  if (frame.size() < 4) {
    r.why = "only " + std::to_string(frame.size()) + " bytes";
    return r;
  }
  r.announced = load_be32(frame.data());
  // The size check above keeps the subtraction from wrapping. Both missing and surplus bytes fail
  // here.
  if (r.announced != frame.size() - 4) {
    r.why =
        "announced " + std::to_string(r.announced) + ", got " + std::to_string(frame.size() - 4);
    return r;
  }
  // Four bytes larger than the cipher text, so a lack of room cannot be the reason for a failed
  // decryption.
  bytes plain(frame.size());
  int32_t plain_len = static_cast<int32_t>(plain.size());
  if (msg_decrypt(frame.data() + 4, static_cast<int32_t>(r.announced), key, plain.data(),
                  &plain_len) != 1) {
    r.why = "does not decrypt";
    return r;
  }
  // Must come before msg_read_head, which would otherwise take bytes that are not part of the
  // plaintext.
  if (plain_len < static_cast<int32_t>(MSG_HEAD_LEN)) {
    r.why = "plaintext shorter than a header";
    return r;
  }
  r.plain_len = plain_len;
  r.head = msg_read_head(plain.data());
  // The buffer is longer than the plaintext, so the body ends at plain_len and not at plain.end().
  r.body.assign(plain.begin() + MSG_HEAD_LEN, plain.begin() + plain_len);
  r.ok = true;
  return r;
}

}  // namespace sim_test
