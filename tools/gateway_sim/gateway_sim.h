// SPDX-License-Identifier: MIT
// A gateway simulator: a TCP server that speaks the library's wire protocol
// (one encrypted request frame in, one encrypted reply frame out, then close)
// and can play a chosen fault on each connection. Used in-process by the tests
// and as the program dovi-gateway-sim.
#ifndef DOVI_TOOLS_GATEWAY_SIM_H
#define DOVI_TOOLS_GATEWAY_SIM_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gateway_sim {

enum class fault_kind {
  none,              // normal answer
  version,           // reply version "VX02"
  msg_type,          // reply msg_type = value
  operation,         // reply operation = the request's + 1
  body_len,          // header declares body_len = value, the body is sent as is
  frame_len,         // announce value cipher-text bytes, send at most that many, close
  garbage,           // a cipher text that does not decrypt
  wrong_key,         // the reply encrypted with another key
  close,             // close at once without reading
  close_after_read,  // read the request, close without answering
  half_length,       // send 2 of the 4 length bytes, close
  half_cipher,       // send the length and half of the cipher text, close
  silent,            // read, send nothing for value ms, close
  drip,              // send the reply one byte at a time, value ms apart
  reset,             // read, then close with an RST
  delay_accept,      // leave the connection untouched for value ms, as if accepted late
  delay_reply,       // read, wait value ms, answer normally
  result,            // answer normally with result = value
  extra,             // answer normally with extra = value
};

struct fault {
  fault_kind kind = fault_kind::none;
  int64_t value = 0;  // as written; result and extra take its low 32 bits
};

// Parses one fault name of the grammar "none", "drip=10", "result=-1", ...
// On failure *error (if given) says why and *out is untouched.
bool parse_fault(const std::string &text, fault *out, std::string *error);
// The fault's name as parse_fault accepts it, e.g. "drip=10".
std::string fault_name(const fault &f);
// Reads a script file: one fault per line, blank lines and '#' comments
// ignored. The error names the file and line.
bool load_script(const std::string &path, std::vector<fault> *out, std::string *error);

// The longest reply body the simulator sends; a body above 474 bytes already
// makes a frame that the library refuses as too long.
constexpr size_t REPLY_BODY_LIMIT = 65536;

// The key and body the simulator uses unless told otherwise.
std::array<uint8_t, 16> default_key();
std::vector<uint8_t> default_body();

struct config {
  std::string address = "127.0.0.1";
  uint16_t port = 5692;  // 0: an ephemeral port, see server::port()
  std::array<uint8_t, 16> key = default_key();
  int32_t result = 0;
  int32_t extra = 0;
  std::vector<uint8_t> body = default_body();
  int threads = 2;            // from 4 on, one of them only accepts
  uint64_t max_requests = 0;  // 0: no limit; stop after this many connections
  double duration_s = 0;      // 0: no limit
  bool quiet = true;          // false: one log line per connection on stdout
  fault default_fault;        // none
  std::vector<fault> script;  // consumed one per connection, in accept order
  // A connection whose request has not fully arrived after this long is
  // closed (0: wait for ever). Keeps a stalled client from holding a pool
  // slot until the server stops.
  int read_timeout_ms = 30000;
  // records() keeps at most this many entries (the first ones), so a long
  // benchmark run does not grow without bound; connections() still counts all.
  size_t record_limit = 100000;
  // Echo mode: every reply body is the request's operation and query value
  // (big-endian) and its client address (as sent), 12 bytes, in place of
  // body; a client can then tell whether a reply answers its own request.
  bool echo = false;
  // TCP Fast Open on the listener (a queue of pending Fast Open requests),
  // where the platform has it: a client with a cookie then sends its request
  // in the SYN. The host must allow it (Linux: net.ipv4.tcp_fastopen with
  // bit 2 set, e.g. 3).
  bool fast_open = false;
};

// The size of an echo reply's body.
constexpr size_t ECHO_BODY_LEN = 12;

// One per connection, in accept order. The header fields are filled as soon
// as a header was decrypted, also for a request then refused.
struct request_record {
  bool decoded = false;  // a request frame was read, decrypted and its header passed
  uint32_t version = 0, msg_type = 0, extra = 0, timestamp = 0, operation = 0, result = 0,
           body_len = 0;
  uint32_t query_value = 0;    // body bytes 0..3, big-endian
  uint32_t client_ip_net = 0;  // body bytes 4..7 as sent (network order)
  std::string fault_played;    // the fault given to this connection, e.g. "none", "drip=10"
  std::string peer;            // "127.0.0.1:54321"
  // Why the request could not be read; empty when decoded, and for the close
  // fault, which never reads.
  std::string error;
};

// Each connection: read one request frame, decrypt it with cfg.key and check
// its header (version "VX01", msg_type 1, body_len matching the body), then
// answer one reply frame (msg_type 2, the request's operation, cfg.extra,
// cfg.result, the current time, cfg.body) or play the connection's fault, and
// close. A request that cannot be read is answered by closing, and recorded
// (and logged) with the reason.
class server {
 public:
  explicit server(config cfg);
  ~server();  // stops
  server(const server &) = delete;
  server &operator=(const server &) = delete;

  bool start(std::string *error);  // binds and listens; false with a clear message
  void stop();                     // idempotent; closes the listener and every open connection
  // Until stopped (max_requests, duration, stop()); after a stop of its own it
  // also closes the connections the stop cut short.
  void wait();
  uint16_t port() const;
  uint64_t connections() const;
  // Connections accepted and not yet closed by the simulator.
  uint64_t open_connections() const;
  // The fault for every later connection that the script leaves; thread-safe,
  // while running too.
  void set_fault(const fault &f);
  // Stops accepting: the listen queue is filled, so that later connection
  // attempts go unanswered (their SYNs are dropped) rather than refused;
  // true leaves that mode again and serves what queued meanwhile. Returns
  // false with a message where the queue could not be filled (the platform
  // keeps its backlog), in which case attempts still complete but wait
  // unserved.
  bool set_accepting(bool on, std::string *error);
  std::vector<request_record> records() const;  // thread-safe copy

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The live control's state. Its text, one command a line, '#' comments:
//   fault NAME      the fault for every later connection the script leaves
//   accept on|off   leave or enter the mode that stops accepting
// Later lines win. On failure *error names the line and *out is untouched.
struct control_state {
  fault flt;
  bool accepting = true;
};
bool parse_control(const std::string &text, control_state *out, std::string *error);

// A control file, re-read by poll(): a change of its text is applied to the
// server. A missing file changes nothing.
class control_file {
 public:
  control_file(std::string path, const fault &initial) : path_(std::move(path)) {
    state_.flt = initial;
  }
  bool poll(server &srv, std::string *error);

 private:
  std::string path_;
  std::string last_text_;
  control_state state_;
};

}  // namespace gateway_sim

#endif
