// SPDX-License-Identifier: MIT
// The peers the benchmarks put beside the simulator: a gateway address that
// refuses every connection, one that never answers, and a temporary
// directory for a sys_svr.conf.
#ifndef DOVI_BENCH_PEERS_H
#define DOVI_BENCH_PEERS_H

#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace dovi_bench {

// address:5692 as a socket address.
sockaddr_in gateway_addr(const std::string &address);

class fd_holder {
 public:
  explicit fd_holder(int fd = -1) : fd_(fd) {}
  fd_holder(const fd_holder &) = delete;
  fd_holder &operator=(const fd_holder &) = delete;
  ~fd_holder() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// An address whose port 5692 is bound but not listening: the kernel answers
// every connection attempt with a reset.
bool hold_refused_slot(const std::string &address, fd_holder *out, std::string *why);

// A listener on address:5692 that never accepts, its backlog already taken:
// further connection attempts get no answer at all, as from a server that is
// down behind a firewall.
bool hold_silent_slot(const std::string &address, fd_holder *listener, fd_holder *filler,
                      std::string *why);

struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
};

}  // namespace dovi_bench

#endif
