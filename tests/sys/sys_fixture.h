// SPDX-License-Identifier: MIT
// Shared set-up of the socket library tests: a freshly loaded socket library
// with no configuration file and the default time-out, plus helpers for
// loopback sockets and temporary files.
#ifndef DOVI_TESTS_SYS_SYS_FIXTURE_H
#define DOVI_TESTS_SYS_SYS_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/call_table_view.h"
#include "support/test_library.h"
#include "support/test_peer.h"
#include "sys/sys_status.h"
#include "sys/sys_svr_table.h"

namespace dovi_test {

// A directory of its own for one test, removed afterwards.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::filesystem::path &path() const { return path_; }
  // Writes a file in the directory and returns its path.
  std::filesystem::path write(const std::string &name, const std::string &content) const;

 private:
  std::filesystem::path path_;
};

class sys_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Reloads the socket library with the given environment in force.
  void reload();

  temp_dir conf_dir_;
};

// A listener whose accept queue is already full: a further connection
// attempt is never answered (its SYN is dropped), so the connect wait runs
// out. Destroying it frees the address for a server that answers.
struct unanswering_listener {
  explicit unanswering_listener(const std::string &address = "127.0.0.1", uint16_t port = 0);
  ~unanswering_listener();
  unanswering_listener(const unanswering_listener &) = delete;
  unanswering_listener &operator=(const unanswering_listener &) = delete;

  test_peer peer;
  std::vector<sys_socket_t> fillers;
};

// A listener whose accept queue is full until `open_ms` after it is made:
// the SYN of an attempt started before then is dropped, and one sent (or
// sent again) after it is answered. Its accepts never block, so that it
// always stops; it accepts for at most 10 s.
struct late_listener {
  late_listener(const std::string &address, uint16_t port, int open_ms);
  ~late_listener();
  late_listener(const late_listener &) = delete;
  late_listener &operator=(const late_listener &) = delete;

  // Puts the listener's address at position pos of a snapshot.
  void put_at(svr_table *t, int pos) const;

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::vector<sys_socket_t> fillers;
  std::atomic<bool> stop{false};
  std::thread opener;
};

// A port number in network order.
uint16_t net16(uint16_t v);
// Puts the peer's address at position pos of a snapshot.
void put(svr_table *t, int pos, const test_peer &p);
// Puts 127.0.0.1 and a port on which nothing listens at position pos.
void put_refused(svr_table *t, int pos);

// A connected, non-blocking client socket to the peer.
sys_socket_t connect_to(const test_peer &peer);

// Elapsed wall time of f in seconds.
template <typename F>
double seconds_of(F &&f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Registers each socket from a thread of its own, and keeps those threads
// alive until `while_held` has run: thread ids are only unique among
// threads that are alive at the same time.
// `then`, if given, runs afterwards on each of those threads with its socket.
void register_on_live_threads(const std::vector<sys_socket_t> &sockets,
                              const std::function<void()> &while_held,
                              const std::function<void(sys_socket_t)> &then = nullptr);

// The runtime's message for the calling thread's current error number.
std::string current_error_message();
// The runtime's message for the platform's time-out error, which a wait that
// ran out reports.
std::string timeout_message();

}  // namespace dovi_test

#endif
