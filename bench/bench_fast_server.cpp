// SPDX-License-Identifier: MIT
#include "bench_fast_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "proto/byte_order.h"
#include "proto/cipher_key.h"
#include "proto/msg_cipher.h"
#include "proto/msg_format.h"

namespace dovi_bench {

namespace {

// A client that stalls holds one loop for at most this long.
constexpr int CLIENT_WAIT_S = 5;

// The CPUs this process may run on, in order.
std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
  }
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

int open_listener(const sockaddr_in &addr, std::string *why) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd, 1024) != 0) {
    *why = std::string("fast server: cannot listen: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes; false on an error, a time-out or an early close.
bool read_exact(int fd, uint8_t *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void serve_one(int fd, const std::vector<uint8_t> &reply) {
  const timeval wait{CLIENT_WAIT_S, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  uint8_t head[FRAME_LEN_BYTES];
  uint8_t cipher[MSG_MAX];
  if (!read_exact(fd, head, sizeof head)) return;
  const uint32_t n = load_be32(head);
  if (n > MSG_MAX || !read_exact(fd, cipher, n)) return;
  // MSG_MORE holds the reply back, so the close that follows puts its FIN
  // into the same segment.
  send(fd, reply.data(), reply.size(), MSG_MORE | MSG_NOSIGNAL);
}

void accept_loop(int listener, int cpu, const std::vector<uint8_t> *reply) {
  pthread_setname_np(pthread_self(), "bench-server");
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    serve_one(fd, *reply);
    close(fd);
  }
}

}  // namespace

bool fast_server::start(const std::string &address, uint16_t port, const std::vector<uint8_t> &body,
                        uint32_t operation, int threads, std::string *why) {
  stop();
  if (body.size() > BODY_MAX) {
    *why = "fast server: body too long";
    return false;
  }
  std::vector<uint8_t> plain(MSG_HEAD_LEN + body.size());
  const msg_head h{MSG_VERSION,
                   MSG_TYPE_REPLY,
                   0,
                   static_cast<uint32_t>(std::time(nullptr)),
                   operation,
                   0,
                   static_cast<uint32_t>(body.size())};
  msg_write_head(h, plain.data());
  std::memcpy(plain.data() + MSG_HEAD_LEN, body.data(), body.size());
  std::vector<uint8_t> cipher(plain.size() + 17);
  int32_t len = 0;
  msg_encrypt(plain.data(), static_cast<int32_t>(plain.size()), CIPHER_KEY_DEFAULT, cipher.data(),
              &len);
  reply_.assign(FRAME_LEN_BYTES, 0);
  store_be32(reply_.data(), static_cast<uint32_t>(len));
  reply_.insert(reply_.end(), cipher.begin(), cipher.begin() + len);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    *why = "fast server: not an IPv4 address: " + address;
    return false;
  }
  // Listeners that share a port with SO_REUSEPORT share it with any other
  // process of the same user that does the same: a plain bind first makes
  // sure nobody else is there (another bench run, say).
  // (SO_REUSEADDR passes the closed connections that linger in TIME_WAIT,
  // not a listener.)
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (probe >= 0) setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (probe < 0 || bind(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    *why = "fast server: " + address + " port " + std::to_string(port) +
           " is taken: " + std::strerror(errno);
    if (probe >= 0) close(probe);
    return false;
  }
  close(probe);
  const std::vector<int> cpus = allowed_cpus();
  const int n = threads > 0 ? threads : static_cast<int>(cpus.size());
  for (int i = 0; i < n; ++i) {
    const int fd = open_listener(addr, why);
    if (fd < 0) {
      stop();
      return false;
    }
    listeners_.push_back(fd);
  }
  for (int i = 0; i < n; ++i) {
    loops_.emplace_back(accept_loop, listeners_[static_cast<size_t>(i)],
                        cpus[static_cast<size_t>(i) % cpus.size()], &reply_);
  }
  return true;
}

void fast_server::stop() {
  // Shutting a listener down wakes the loop blocked in its accept().
  for (int fd : listeners_) shutdown(fd, SHUT_RDWR);
  for (std::thread &t : loops_) t.join();
  for (int fd : listeners_) close(fd);
  loops_.clear();
  listeners_.clear();
}

}  // namespace dovi_bench
