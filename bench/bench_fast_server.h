// SPDX-License-Identifier: MIT
// A gateway that is never what limits a run: one thread per core, each
// pinned to its core and blocking in accept() on a listener of its own (all
// bound to the same address with SO_REUSEPORT, so the kernel spreads the
// connections). A thread reads one request frame and answers with a reply
// frame built once at start, sending the reply and the FIN in one segment.
// It checks nothing of the request beyond its frame length: the bench's
// requests are all alike.
#ifndef DOVI_BENCH_FAST_SERVER_H
#define DOVI_BENCH_FAST_SERVER_H

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace dovi_bench {

class fast_server {
 public:
  fast_server() = default;
  fast_server(const fast_server &) = delete;
  fast_server &operator=(const fast_server &) = delete;
  ~fast_server() { stop(); }

  // Listens on address:port with `threads` accept loops (0: one per core the
  // process may run on) and answers every request with `body` under
  // `operation`. False with *why when a listener cannot be set up.
  bool start(const std::string &address, uint16_t port, const std::vector<uint8_t> &body,
             uint32_t operation, int threads, std::string *why);
  void stop();
  int threads() const { return static_cast<int>(loops_.size()); }

 private:
  std::vector<int> listeners_;
  std::vector<std::thread> loops_;
  std::vector<uint8_t> reply_;
};

}  // namespace dovi_bench

#endif
