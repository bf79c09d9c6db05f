// SPDX-License-Identifier: MIT
// What the library's trace says about each call: which server answered, and
// the facts the key hint and the outcome's name rest on. The trace reaches
// the tool through a channel of the platform (library_loader.h); a reader
// thread takes its lines in as they come, and each worker takes the facts of
// the call it has just made by its thread's number.
#ifndef DOVI_TOOLS_QUERY_TRACE_H
#define DOVI_TOOLS_QUERY_TRACE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace dovi_query {

struct call_facts {
  bool seen = false;   // the call's lines were read, up to its event=done
  std::string server;  // ADDR:PORT of the connection the call used; empty: none
  int slot = -1;       // that server's slot in the table
  // A reply came whose cipher text failed the cipher's checks.
  bool undecryptable = false;
  // The peer closed the connection after the request, before any byte of
  // the reply.
  bool closed_before_reply = false;
  bool timed_out = false;  // a send or receive wait ran out
};

// What a gateway with another cipher key gives: a reply we cannot decrypt,
// or a close right after the request. Never a reply that decrypted and failed
// a later test, and never once some reply bytes had come.
inline bool earns_key_hint(const call_facts &f) { return f.undecryptable || f.closed_before_reply; }

// The value of key in one logfmt line, unquoted and unescaped; false when
// the line has no such field.
bool trace_field(std::string_view line, std::string_view key, std::string *value);

// Gathers the facts of every call from the trace's lines.
class trace_collector {
 public:
  explicit trace_collector(bool keep_text) : keep_text_(keep_text) {}
  // Takes raw trace bytes; a line is read once it is whole.
  void feed(const char *data, size_t n);
  // The facts of the oldest finished call of thread tid not taken yet,
  // waiting up to wait_ms for it; seen is false when none came in time.
  call_facts take(uint32_t tid, int wait_ms);
  // Everything fed so far (with keep_text).
  std::string text();
  // Waits up to wait_ms for the library's event=load line: without it, the
  // library writes no trace here and no call's facts will come.
  bool wait_for_load(int wait_ms);

 private:
  void take_line(std::string_view line);

  bool keep_text_;
  std::mutex mu_;
  std::condition_variable done_;
  std::string partial_;
  std::string text_;
  bool load_seen_ = false;
  std::map<std::string, call_facts> running_;  // by call number
  std::map<uint32_t, std::deque<call_facts>> finished_;
};

// The reader thread: moves what the platform's trace channel delivers into
// a collector until stopped.
class trace_reader {
 public:
  explicit trace_reader(trace_collector *c);
  ~trace_reader();
  trace_reader(const trace_reader &) = delete;
  trace_reader &operator=(const trace_reader &) = delete;
  // Reads whatever is still waiting in the channel, then stops the thread.
  void finish();

 private:
  trace_collector *collector_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace dovi_query

#endif
