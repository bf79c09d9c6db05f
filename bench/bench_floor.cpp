// SPDX-License-Identifier: MIT
#include "bench_floor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace dovi_bench {

namespace {

constexpr uint16_t GATEWAY_PORT_NUMBER = 5692;
constexpr int WAIT_MS = 5000;
constexpr size_t REQUEST_PLAIN = 36;   // 28-byte header, 8-byte body
constexpr size_t REQUEST_CIPHER = 48;  // pad 2: 36 + 10 + 2
constexpr size_t REPLY_AREA = 4 + 512;

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The 16-iteration block cipher on two words.
void tea_encrypt(uint32_t &y, uint32_t &z, const uint32_t k[4]) {
  uint32_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    sum += 0x9E3779B9u;
    y += ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    z += ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
  }
}

void tea_decrypt(uint32_t &y, uint32_t &z, const uint32_t k[4]) {
  uint32_t sum = 0xE3779B90u;
  for (int i = 0; i < 16; ++i) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= 0x9E3779B9u;
  }
}

// A stream of whole blocks (its prefix already in place) encrypted with the
// double chaining, in place.
void encrypt_stream(uint8_t *s, size_t len, const uint32_t k[4]) {
  uint32_t ey = 0, ez = 0, xy = 0, xz = 0;  // E(i-1), X(i-1)
  for (size_t off = 0; off < len; off += 8) {
    uint32_t y = be32(s + off) ^ ey, z = be32(s + off + 4) ^ ez;
    const uint32_t py = y, pz = z;
    tea_encrypt(y, z, k);
    ey = y ^ xy;
    ez = z ^ xz;
    xy = py;
    xz = pz;
    put_be32(s + off, ey);
    put_be32(s + off + 4, ez);
  }
}

// Decrypts len bytes (a multiple of 8, at least 16) into out and checks the
// zero trailer; the plaintext length, or -1.
int decrypt_reply(const uint8_t *c, size_t len, const uint32_t k[4], uint8_t *out) {
  if (len % 8 != 0 || len < 16) return -1;
  uint32_t xy = 0, xz = 0, ey = 0, ez = 0;
  uint8_t stream[REPLY_AREA];
  for (size_t off = 0; off < len; off += 8) {
    const uint32_t cy = be32(c + off), cz = be32(c + off + 4);
    uint32_t y = cy ^ xy, z = cz ^ xz;
    tea_decrypt(y, z, k);
    xy = y;
    xz = z;
    put_be32(stream + off, y ^ ey);
    put_be32(stream + off + 4, z ^ ez);
    ey = cy;
    ez = cz;
  }
  const size_t pad = stream[0] & 7u;
  if (len < pad + 10) return -1;
  const size_t plen = len - pad - 10;
  for (size_t i = len - 7; i < len; ++i) {
    if (stream[i] != 0) return -1;
  }
  std::memcpy(out, stream + 3 + pad, plen);
  return static_cast<int>(plen);
}

// Any generator serves for the prefix bytes, which the receiver ignores.
uint32_t next_random(uint32_t *state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 24;
}

// The events poll reported, or 0 when the wait ran out or failed.
short wait_for(int fd, short events) {
  pollfd pfd{fd, events, 0};
  return poll(&pfd, 1, WAIT_MS) == 1 ? pfd.revents : 0;
}

}  // namespace

int floor_resolve(const char *host, uint32_t *ip_net) {
  in_addr dotted{};
  if (inet_pton(AF_INET, host, &dotted) == 1) {
    *ip_net = dotted.s_addr;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return -1;
  int rc = -1;
  for (const addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      *ip_net = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
      rc = 0;
      break;
    }
  }
  freeaddrinfo(res);
  return rc;
}

int floor_request(const char *host, const floor_query &query, const uint8_t key[16],
                  bool fast_open) {
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = be32(key + 4 * i);

  uint32_t ip = 0;
  if (floor_resolve(host, &ip) != 0) return -1;

  // The request frame: length, then the stream of prefix (pad 2), header,
  // body and zero trailer, encrypted in place.
  uint8_t frame[4 + REQUEST_CIPHER] = {};
  put_be32(frame, REQUEST_CIPHER);
  uint8_t *s = frame + 4;
  uint32_t rnd = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&rnd)) ^ query.operation;
  s[0] = static_cast<uint8_t>((next_random(&rnd) & 0xF8u) | 2u);
  for (int i = 1; i < 5; ++i) s[i] = static_cast<uint8_t>(next_random(&rnd));
  uint8_t *head = s + 5;
  put_be32(head, 0x56583031u);  // "VX01"
  put_be32(head + 4, 1);        // request
  put_be32(head + 8, 0);
  put_be32(head + 12, static_cast<uint32_t>(std::time(nullptr)));
  put_be32(head + 16, query.operation);
  put_be32(head + 20, 0);
  put_be32(head + 24, 8);
  std::memcpy(head + 28, query.body, 8);
  encrypt_stream(s, REQUEST_CIPHER, k);
  static_assert(5 + REQUEST_PLAIN + 7 == REQUEST_CIPHER, "request stream layout");

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (fast_open && setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(GATEWAY_PORT_NUMBER);
  addr.sin_addr.s_addr = ip;
  uint8_t reply[REPLY_AREA];
  size_t got = 0;
  bool ok = false;
  const short connect_events =
      connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ||
              errno == EINPROGRESS
          ? wait_for(fd, POLLOUT)
          : 0;
  if (connect_events != 0) {
    // Writable with no error or hang-up is connected; anything else asks
    // the pending error.
    int pending = 0;
    socklen_t len = sizeof pending;
    ok = (connect_events == POLLOUT ||
          (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0)) &&
         send(fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame);
    // One receive per readiness until the announced frame is in.
    size_t want = 4;
    while (ok && got < want) {
      ok = wait_for(fd, POLLIN) != 0;
      const ssize_t n = ok ? recv(fd, reply + got, sizeof reply - got, 0) : -1;
      if (n < 0 && ok && (errno == EAGAIN || errno == EINTR)) continue;
      ok = n > 0;
      if (ok) got += static_cast<size_t>(n);
      if (ok && got >= 4) {
        want = 4 + be32(reply);
        ok = want <= sizeof reply;
      }
    }
  }
  close(fd);
  if (!ok) return -1;
  uint8_t plain[REPLY_AREA];
  return decrypt_reply(reply + 4, be32(reply), k, plain);
}

}  // namespace dovi_bench
