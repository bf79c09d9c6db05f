// SPDX-License-Identifier: MIT
// A test client of the simulator's own, on plain POSIX sockets, so that the
// simulator is checked independently of the library's socket code: it sends
// bytes, and records every byte that comes back and how the stream ended.
#ifndef DOVI_TESTS_SIM_SIM_RAW_CLIENT_H
#define DOVI_TESTS_SIM_SIM_RAW_CLIENT_H

#include <chrono>
#include <cstdint>
#include <string>

#include "proto/msg_format.h"
#include "support/hex.h"

namespace sim_test {

using dovi_test::bytes;

enum class stream_end { eof, reset, timeout, error };
const char *end_name(stream_end e);

struct received {
  bytes data;
  int chunks = 0;  // how many reads returned data
  stream_end end = stream_end::error;
  std::chrono::milliseconds elapsed{0};  // from connect to the end of the stream
};

class raw_conn {
 public:
  // Connects to 127.0.0.1:port; reads and writes give up after timeout_s.
  explicit raw_conn(uint16_t port, int timeout_s = 10);
  ~raw_conn();
  raw_conn(const raw_conn &) = delete;
  raw_conn &operator=(const raw_conn &) = delete;

  bool connected() const { return connected_; }
  int error() const { return errno_; }  // errno of a failed connect
  bool send_all(const bytes &data);
  void shutdown_write();
  // Reads until the peer closes or resets, or the time-out passes.
  received read_to_end();

 private:
  int fd_ = -1;
  bool connected_ = false;
  int errno_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// The library's request frame: header with msg_type 1 and the 8-byte body of
// query value (big-endian) and client address (network order).
bytes request_frame(uint32_t operation, uint32_t timestamp, uint32_t query, uint32_t client_ip_net,
                    const uint8_t *key, uint32_t msg_type = MSG_TYPE_REQUEST);
// Any plaintext as a frame: length prefix and cipher text.
bytes seal_frame(const bytes &plain, const uint8_t *key);

// A reply frame taken apart: the announced length must match the bytes that
// follow, and the cipher text must decrypt with the key.
struct opened_reply {
  bool ok = false;
  std::string why;  // when not ok
  uint32_t announced = 0;
  msg_head head{};
  int32_t plain_len = 0;
  bytes body;  // the plaintext after the header
};
opened_reply open_reply(const bytes &frame, const uint8_t *key);

uint32_t load_be32(const uint8_t *p);

}  // namespace sim_test

#endif
