// SPDX-License-Identifier: MIT
#include "bench_peers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace dovi_bench {

namespace {

// A TCP socket bound to address:5692. SO_REUSEADDR lets the bind succeed over
// TIME_WAIT entries that an earlier run left on that address.
int bound_socket(const std::string &address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  const sockaddr_in addr = gateway_addr(address);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool connect_within(int fd, const sockaddr_in &addr, int timeout_ms) {
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{fd, POLLOUT, 0};
  if (poll(&pfd, 1, timeout_ms) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

}  // namespace

sockaddr_in gateway_addr(const std::string &address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5692);
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  return addr;
}

bool hold_refused_slot(const std::string &address, fd_holder *out, std::string *why) {
  out->reset(bound_socket(address));
  if (out->get() < 0) {
    *why = "cannot bind " + address + ":5692: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool hold_silent_slot(const std::string &address, fd_holder *listener, fd_holder *filler,
                      std::string *why) {
  listener->reset(bound_socket(address));
  const sockaddr_in addr = gateway_addr(address);
  if (listener->get() < 0 || listen(listener->get(), 0) != 0) {
    *why = "cannot listen on " + address + ":5692: " + std::strerror(errno);
    return false;
  }
  filler->reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (filler->get() < 0 || !connect_within(filler->get(), addr, 1000)) {
    *why = "cannot fill the backlog of " + address + ":5692";
    return false;
  }
  fd_holder probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get() < 0 || connect_within(probe.get(), addr, 300)) {
    *why = "a full backlog still accepts connections on this system";
    return false;
  }
  return true;
}

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/dovi-bench-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) path = tmpl;
}

temp_dir::~temp_dir() {
  if (path.empty()) return;
  std::remove((path + "/sys_svr.conf").c_str());
  rmdir(path.c_str());
}

}  // namespace dovi_bench
