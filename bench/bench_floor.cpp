// SPDX-License-Identifier: MIT
#include "bench_floor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dovi_bench {

namespace {

constexpr uint16_t GATEWAY_PORT_NUMBER = 5692;

bool send_all(int fd, const uint8_t *data, size_t len) {
  while (len > 0) {
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool recv_all(int fd, uint8_t *data, size_t len) {
  while (len > 0) {
    const ssize_t n = recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

constexpr int WAIT_MS = 5000;

bool wait_for(int fd, short events) {
  pollfd pfd{fd, events, 0};
  return poll(&pfd, 1, WAIT_MS) == 1;
}

// Exactly len bytes, each receive preceded by a wait.
bool recv_all_waiting(int fd, uint8_t *data, size_t len) {
  while (len > 0) {
    if (!wait_for(fd, POLLIN)) return false;
    const ssize_t n = recv(fd, data, len, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool connect_waiting(int fd, const sockaddr_in &addr) {
  int on = 1;
  if (ioctl(fd, FIONBIO, &on) != 0) return false;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    return false;
  }
  if (!wait_for(fd, POLLOUT)) return false;
  int pending = 0;
  socklen_t len = sizeof pending;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && pending == 0;
}

sockaddr_in gateway_of(uint32_t ip) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(GATEWAY_PORT_NUMBER);
  addr.sin_addr.s_addr = ip;
  return addr;
}

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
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

int floor_request(const char *host, const uint8_t *frame, size_t frame_len, uint8_t *reply,
                  size_t reply_cap) {
  uint32_t ip = 0;
  if (floor_resolve(host, &ip) != 0) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = gateway_of(ip);
  int got = -1;
  uint8_t len_bytes[4];
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
      send_all(fd, frame, frame_len) && recv_all(fd, len_bytes, sizeof len_bytes)) {
    const uint32_t n = be32(len_bytes);
    if (n <= reply_cap && recv_all(fd, reply, n)) got = static_cast<int>(n);
  }
  close(fd);
  return got;
}

int floor_request_waiting(const char *host, const uint8_t *frame, size_t frame_len, uint8_t *reply,
                          size_t reply_cap) {
  uint32_t ip = 0;
  if (floor_resolve(host, &ip) != 0) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int got = -1;
  uint8_t len_bytes[4];
  // The request is small enough for one send on a fresh connection.
  if (connect_waiting(fd, gateway_of(ip)) && wait_for(fd, POLLOUT) &&
      send(fd, frame, frame_len, MSG_NOSIGNAL) == static_cast<ssize_t>(frame_len) &&
      recv_all_waiting(fd, len_bytes, sizeof len_bytes)) {
    const uint32_t n = be32(len_bytes);
    if (n <= reply_cap && recv_all_waiting(fd, reply, n)) got = static_cast<int>(n);
  }
  close(fd);
  return got;
}

}  // namespace dovi_bench
