// SPDX-License-Identifier: MIT
// What the library's trace says about each call: which server answered, and
// the facts the key hint and the outcome's name rest on. The trace reaches
// the tool through a channel of the platform (library_loader.h), a file the
// library writes each line into before it goes on: a call's event=done line
// is there when the call returns, so the worker that made the call reads the
// channel right then and takes the call's facts by its thread's number. No
// thread polls the file, and no call waits for its lines.
#ifndef DOVI_TOOLS_QUERY_TRACE_H
#define DOVI_TOOLS_QUERY_TRACE_H

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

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
  // What ended the connection step: a connection attempt whose wait ran
  // out, a refusal (last seen of each).
  bool connect_timed_out = false;
  bool refused = false;
  // The call's deadline ended it: its length and the stage it ended
  // ("lookup", "connect", "send", "recv"); 0 and empty otherwise.
  int deadline_ms = 0;
  std::string deadline_stage;
  int resends = 0;  // the request went to the next server this many times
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
  // Reads what the channel holds and feeds it, then gives the facts of the
  // oldest finished call of thread tid not taken yet; seen is false when the
  // trace has no such call (its lines were dropped, or none were written).
  call_facts take(uint32_t tid);
  // Everything fed so far (with keep_text), after reading the channel.
  std::string text();
  // Whether the library's event=load line came (the load writes it before
  // it returns): without it, the library writes no trace here and no call's
  // facts will come.
  bool load_seen();

 private:
  // Moves what the channel holds into the collector; mu_ is held.
  void drain_locked();
  // Takes raw trace bytes; a line is read once it is whole.
  void feed_locked(const char *data, size_t n);
  void take_line(std::string_view line);

  bool keep_text_;
  std::mutex mu_;
  std::string partial_;
  std::string text_;
  bool load_seen_ = false;
  std::map<std::string, call_facts> running_;  // by call number
  std::map<uint32_t, std::deque<call_facts>> finished_;
};

}  // namespace dovi_query

#endif
