// SPDX-License-Identifier: MIT
#include "query_report.h"

#include <cstdio>

#include "sys/sys_status.h"

namespace dovi_query {

// Working on unsigned bytes keeps a high byte such as 0xe9 from being sign-extended, so it prints
// as \xe9. Doubling the backslash keeps a real newline (\x0a here) distinct from input that
// already held those four characters (\\x0a here).
std::string printable(const std::string &text, char quote) {
  std::string s;
  for (const unsigned char c : text) {
    // A quote of '\0' means that no quote is escaped. Without the first half of the test, a zero
    // byte in the text would match it and be written raw instead of as \x00.
    if (c == '\\' || (quote != '\0' && c == static_cast<unsigned char>(quote))) {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      s += esc;
    }
  }
  return s;
}

namespace {

std::string hex_bytes(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high half comes first, and both digits are written even when one is zero: 0xa7 gives
    // "a7" and 0x05 gives "05". The result is therefore exactly twice as long as the input.
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A C-style quoted text, for people.
std::string quoted(const std::string &text) { return "\"" + printable(text, '"') + "\""; }

std::string what_result(const outcome &o) {
  // The flag decides here, not the number: a result of -1 with an empty error text still counts as
  // the server's own value.
  if (!o.failed) return "the server's result (the error text is empty)";
  const std::string name = failure_name(o.result);
  return "a failure of the library" + (name.empty() ? std::string() : ": " + name);
}

// Examples are "server result 5" and "failure -1 (the call's own failure)". A failure code without
// a name is shown as the bare number.
std::string outcome_label(const outcome_count &c) {
  std::string label = (c.failed ? "failure " : "server result ") + std::to_string(c.code);
  if (c.failed) {
    const std::string name = failure_name(c.code);
    if (!name.empty()) label += " (" + name + ")";
  }
  return label;
}

}  // namespace

// A const at namespace scope is local to its file by default. The extern declaration in the header
// is what lets other files link to this one.
const char KEY_HINT[] =
    "the gateway may use another cipher key: give it with --key HEX or DOVIRA_CIPHER_KEY";

namespace {

// The match is exact in both length and content, so a body of 95 or 97 such bytes is dumped in
// full like any other.
bool is_filler(const std::vector<uint8_t> &body) {
  if (body.size() != 96) return false;
  for (uint8_t b : body) {
    if (b != 'a') return false;
  }
  return true;
}

// "ADDR:PORT (slot N)", or what stands in for it without a connection.
std::string server_text(const std::string &server, int slot) {
  if (server.empty()) return "none (no connection was made)";
  return server + " (slot " + std::to_string(slot) + ")";
}

}  // namespace

// record() in query_run.cpp applies the same two conditions when it counts key_hint_calls. Change
// both together, or the summary's count will disagree with the hints of single requests.
bool wrong_key_hint(const outcome &o) { return o.failed && earns_key_hint(o.facts); }

const char *outcome_name(const outcome &o) {
  if (!o.failed) return "accepted";
  // The trace's word, or the system's time-out message where there is none.
  // A connection attempt that ran out counts when no connection was made.
  const bool connect_ran_out = o.facts.connect_timed_out && o.facts.server.empty();
  if (o.facts.timed_out || connect_ran_out || o.facts.deadline_ms > 0 ||
      o.error.find("timed out") != std::string::npos) {
    return "timeout";
  }
  return "failed";
}

std::string failure_name(int32_t code) {
  if (code == -1) return "the call's own failure";
  // The exchange's failures only: no other code is a call's result.
  return code > 0 ? dovi_status_public_name(code) : "";
}

std::string hex_dump(const std::vector<uint8_t> &bytes, const std::string &indent) {
  std::string out;
  // Twenty bytes give two lines, 0000 and 0010, the second with 4 filled cells and 12 blank ones.
  // An empty input gives no line at all.
  for (size_t line = 0; line < bytes.size(); line += 16) {
    char head[32];
    std::snprintf(head, sizeof head, "%04lx  ", static_cast<unsigned long>(line));
    out += indent + head;
    std::string chars;
    for (size_t i = line; i < line + 16; ++i) {
      // The gap before the ninth cell is written whether or not a byte is there, which keeps the
      // right-hand column aligned on a short last line.
      if (i == line + 8) out += ' ';
      if (i < bytes.size()) {
        // Two digits, a space and the terminator fill these four bytes exactly, so a wider cell
        // needs a larger buffer.
        char cell[4];
        std::snprintf(cell, sizeof cell, "%02x ", bytes[i]);
        out += cell;
        chars += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
      } else {
        out += "   ";
      }
    }
    out += " |" + chars + "|\n";
  }
  return out;
}

std::string json_string(const std::string &text) {
  std::string s = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        s += "\\\"";
        break;
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\t':
        s += "\\t";
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          s += static_cast<char>(c);
        } else {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          s += esc;
        }
    }
  }
  return s + "\"";
}

// What ended a failed call, as its trace shows it; empty when the trace
// says nothing of it (or the call was accepted).
std::string ended_text(const outcome &o) {
  if (!o.failed || !o.facts.seen) return std::string();
  const call_facts &f = o.facts;
  if (f.deadline_ms > 0) {
    const std::string stage = f.deadline_stage == "recv"      ? "receiving"
                              : f.deadline_stage == "send"    ? "sending"
                              : f.deadline_stage == "connect" ? "connecting"
                              : f.deadline_stage == "lookup"  ? "looking the gateway up"
                                                              : f.deadline_stage;
    return "by DOVIRA_CALL_TIMEOUT_MS=" + std::to_string(f.deadline_ms) + " while " + stage;
  }
  if (f.timed_out) return "a wait for the server ran out (SYS_SOCKET_TIMEOUT)";
  if (f.connect_timed_out && f.server.empty()) {
    return "no server connected: an attempt ran out its wait (SYS_SOCKET_TIMEOUT)";
  }
  if (f.refused && f.server.empty()) return "no server connected: a refusal";
  return std::string();
}

std::string outcome_text(const outcome &o, bool ext, const std::string &library, bool hint) {
  std::string s;
  s += "library    " + library + "\n";
  s += "result     " + std::to_string(o.result) + ", " + what_result(o) + "\n";
  s += "error      " + quoted(o.error) + "\n";
  s += "reply_len  " + std::to_string(o.reply_len) + "\n";
  if (ext) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(o.extra));
    s += "extra      " + std::to_string(o.extra) + " (" + hex + "), extra_len " +
         std::to_string(o.extra_len) + "\n";
  }
  if (o.failed && is_filler(o.body)) {
    s += "body       96 filler bytes\n";
  } else {
    s += "body       " + std::to_string(o.body.size()) + " bytes\n";
    s += hex_dump(o.body, "  ");
  }
  s += "latency    " + std::to_string(o.latency_us) + " us\n";
  if (o.facts.seen) s += "server     " + server_text(o.facts.server, o.facts.slot) + "\n";
  const std::string ended = ended_text(o);
  if (!ended.empty()) s += "ended      " + ended + "\n";
  if (o.facts.resends > 0) {
    s += "resent     " + std::to_string(o.facts.resends) +
         (o.facts.resends == 1 ? " time" : " times") +
         " to the next server (DOVIRA_RESEND_UNANSWERED=1: a server gave no reply)\n";
  }
  if (hint) s += std::string("hint       ") + KEY_HINT + "\n";
  return s;
}

std::string outcome_json(uint64_t request, const outcome &o, bool ext, bool hint) {
  std::string s = "{\"request\":" + std::to_string(request);
  s += ",\"result\":" + std::to_string(o.result);
  s += std::string(",\"failed\":") + (o.failed ? "true" : "false");
  s += std::string(",\"outcome\":\"") + outcome_name(o) + "\"";
  s += ",\"error\":" + json_string(o.error);
  s += ",\"reply_len\":" + std::to_string(o.reply_len);
  if (ext) {
    s += ",\"extra\":" + std::to_string(o.extra);
    s += ",\"extra_len\":" + std::to_string(o.extra_len);
  }
  s += ",\"body_hex\":\"" + hex_bytes(o.body) + "\"";
  s += ",\"latency_us\":" + std::to_string(o.latency_us);
  if (o.facts.seen) {
    s += ",\"server\":" +
         (o.facts.server.empty() ? std::string("null") : json_string(o.facts.server));
    s += ",\"slot\":" +
         (o.facts.server.empty() ? std::string("null") : std::to_string(o.facts.slot));
  }
  const std::string ended = ended_text(o);
  if (!ended.empty()) s += ",\"ended\":" + json_string(ended);
  if (o.facts.resends > 0) s += ",\"resends\":" + std::to_string(o.facts.resends);
  if (hint) s += ",\"hint\":" + json_string(KEY_HINT);
  return s + "}";
}

std::string summary_text(const run_summary &s, const std::string &library) {
  char line[256];
  std::string out = "library    " + library + "\n";
  std::snprintf(
      line, sizeof line, "requests   %llu on %d thread%s in %.3f s: %llu accepted, %llu failed\n",
      static_cast<unsigned long long>(s.requests), s.threads, s.threads == 1 ? "" : "s", s.seconds,
      static_cast<unsigned long long>(s.accepted), static_cast<unsigned long long>(s.failed));
  out += line;
  if (s.interrupted) {
    out += "stopped    by Ctrl-C after " + std::to_string(s.requests) + " of " +
           std::to_string(s.requested) + " requests";
    if (s.unfinished > 0) out += "; " + std::to_string(s.unfinished) + " left unfinished";
    out += "\n";
  }
  bool first = true;
  for (const auto &c : s.outcomes) {
    out += first ? "outcomes   " : "           ";
    first = false;
    out += outcome_label(c) + ": " + std::to_string(c.count);
    if (c.failed) out += ", first error " + quoted(c.first_error);
    out += "\n";
  }
  // A run stopped before any call ended has no latency to show, not 0 us.
  if (s.latencies_us.empty()) {
    out += "latency    none: no request ended\n";
  } else {
    std::snprintf(line, sizeof line,
                  "latency    p50 %llu us, p90 %llu us, p99 %llu us, max %llu us\n",
                  static_cast<unsigned long long>(percentile(s.latencies_us, 50)),
                  static_cast<unsigned long long>(percentile(s.latencies_us, 90)),
                  static_cast<unsigned long long>(percentile(s.latencies_us, 99)),
                  static_cast<unsigned long long>(percentile(s.latencies_us, 100)));
    out += line;
  }
  first = true;
  for (const auto &c : s.servers) {
    out += first ? "servers    " : "           ";
    first = false;
    out += server_text(c.server, c.slot) + ": " + std::to_string(c.accepted) + " accepted, " +
           std::to_string(c.failed) + " failed\n";
  }
  const double rate = s.seconds > 0 ? static_cast<double>(s.requests) / s.seconds : 0;
  std::snprintf(line, sizeof line, "rate       %.1f requests/s\n", rate);
  out += line;
  if (s.key_hint_calls > 0) {
    out += "hint       " + std::to_string(s.key_hint_calls) + " of " + std::to_string(s.requests) +
           (s.requests == 1 ? " call: " : " calls: ") + KEY_HINT + "\n";
  }
  return out;
}

std::string summary_json(const run_summary &s) {
  char num[64];
  std::string out = "{\"summary\":{\"requests\":" + std::to_string(s.requests);
  out += ",\"requested\":" + std::to_string(s.requested);
  out += std::string(",\"interrupted\":") + (s.interrupted ? "true" : "false");
  if (s.unfinished > 0) out += ",\"unfinished\":" + std::to_string(s.unfinished);
  out += ",\"threads\":" + std::to_string(s.threads);
  out += ",\"accepted\":" + std::to_string(s.accepted);
  out += ",\"failed\":" + std::to_string(s.failed);
  out += ",\"outcomes\":[";
  for (size_t i = 0; i < s.outcomes.size(); ++i) {
    const auto &c = s.outcomes[i];
    if (i > 0) out += ",";
    out += std::string("{\"failed\":") + (c.failed ? "true" : "false") +
           ",\"code\":" + std::to_string(c.code) +
           (c.failed ? ",\"name\":" + json_string(failure_name(c.code)) : std::string()) +
           ",\"count\":" + std::to_string(c.count) +
           ",\"first_error\":" + json_string(c.first_error) + "}";
  }
  out += "],\"latency_us\":";
  if (s.latencies_us.empty()) {
    out += "null";
  } else {
    out += "{\"p50\":" + std::to_string(percentile(s.latencies_us, 50));
    out += ",\"p90\":" + std::to_string(percentile(s.latencies_us, 90));
    out += ",\"p99\":" + std::to_string(percentile(s.latencies_us, 99));
    out += ",\"max\":" + std::to_string(percentile(s.latencies_us, 100)) + "}";
  }
  std::snprintf(num, sizeof num, "%.1f",
                s.seconds > 0 ? static_cast<double>(s.requests) / s.seconds : 0.0);
  out += std::string(",\"seconds\":");
  char sec[32];
  std::snprintf(sec, sizeof sec, "%.6f", s.seconds);
  out += sec;
  out += std::string(",\"requests_per_second\":") + num;
  if (s.traced) {
    out += ",\"servers\":[";
    for (size_t i = 0; i < s.servers.size(); ++i) {
      const auto &c = s.servers[i];
      if (i > 0) out += ",";
      out += "{\"server\":" + (c.server.empty() ? std::string("null") : json_string(c.server)) +
             ",\"slot\":" + (c.server.empty() ? std::string("null") : std::to_string(c.slot)) +
             ",\"accepted\":" + std::to_string(c.accepted) +
             ",\"failed\":" + std::to_string(c.failed) + "}";
    }
    out += "]";
  }
  if (s.key_hint_calls > 0) {
    out += ",\"hint\":" + json_string(KEY_HINT);
    out += ",\"hint_calls\":" + std::to_string(s.key_hint_calls);
  }
  return out + "}}";
}

std::string interrupted_text() { return "stopped    by Ctrl-C before the request ended\n"; }

// The request number is fixed because this stands for a run of one request, numbered from 1 as in
// outcome_json.
std::string interrupted_json() { return "{\"request\":1,\"interrupted\":true}"; }

}  // namespace dovi_query
