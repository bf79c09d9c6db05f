// SPDX-License-Identifier: MIT
#include "query_report.h"

#include <cstdio>

namespace dovi_query {

namespace {

std::string hex_bytes(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// A C-style quoted text, for people: non-printable bytes as \xNN.
std::string quoted(const std::string &text) {
  std::string s = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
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
  return s + "\"";
}

std::string what_result(const outcome &o) {
  if (!o.failed) return "the server's result (the error text is empty)";
  const std::string name = failure_name(o.result);
  return "a failure of the library" + (name.empty() ? std::string() : ": " + name);
}

std::string outcome_label(const outcome_count &c) {
  std::string label = (c.failed ? "failure " : "server result ") + std::to_string(c.code);
  if (c.failed) {
    const std::string name = failure_name(c.code);
    if (!name.empty()) label += " (" + name + ")";
  }
  return label;
}

}  // namespace

const char KEY_HINT[] =
    "the gateway may use another cipher key: give it with --key HEX or DOVIRA_CIPHER_KEY";

namespace {

const char CLOSED_TEXT[] = "connection closed by peer in SYS_recv_n() ";

// A trace line of a reply's length that did not come because the peer
// closed the connection.
bool trace_shows_close_before_reply(const std::string &trace) {
  size_t at = 0;
  while ((at = trace.find("event=recv part=length ", at)) != std::string::npos) {
    const size_t end = trace.find('\n', at);
    const std::string line = trace.substr(at, end == std::string::npos ? end : end - at);
    if (line.find("outcome=failed") != std::string::npos &&
        line.find(std::string("error=\"") + CLOSED_TEXT + "\"") != std::string::npos) {
      return true;
    }
    at += 1;
  }
  return false;
}

bool is_filler(const std::vector<uint8_t> &body) {
  if (body.size() != 96) return false;
  for (uint8_t b : body) {
    if (b != 'a') return false;
  }
  return true;
}

}  // namespace

bool wrong_key_hint(const outcome &o, const std::string &trace) {
  if (!o.failed) return false;
  if (o.result == REQ_ERR_VERSION) return true;
  return o.result == REQ_ERR_RECV && o.error.rfind(CLOSED_TEXT, 0) == 0 &&
         trace_shows_close_before_reply(trace);
}

bool summary_key_hint(const run_summary &s, const std::string &trace) {
  for (const auto &c : s.outcomes) {
    if (!c.failed) continue;
    if (c.code == REQ_ERR_VERSION) return true;
    if (c.code == REQ_ERR_RECV && trace_shows_close_before_reply(trace)) return true;
  }
  return false;
}

std::string failure_name(int32_t code) {
  switch (code) {
    case -1:
      return "the call's own failure";
    case REQ_ERR_VERSION:
      return "REQ_ERR_VERSION";
    case REQ_ERR_MSG_TYPE:
      return "REQ_ERR_MSG_TYPE";
    case REQ_ERR_OPERATION:
      return "REQ_ERR_OPERATION";
    case REQ_ERR_RECV:
      return "REQ_ERR_RECV";
    case REQ_ERR_BODY_LEN:
      return "REQ_ERR_BODY_LEN";
    case REQ_ERR_FRAME_LEN:
      return "REQ_ERR_FRAME_LEN";
    case REQ_ERR_READ_CONF:
      return "REQ_ERR_READ_CONF";
    case REQ_ERR_CONNECT:
      return "REQ_ERR_CONNECT";
    case REQ_ERR_SEND:
      return "REQ_ERR_SEND";
    default:
      return std::string();
  }
}

std::string hex_dump(const std::vector<uint8_t> &bytes, const std::string &indent) {
  std::string out;
  for (size_t line = 0; line < bytes.size(); line += 16) {
    char head[32];
    std::snprintf(head, sizeof head, "%04lx  ", static_cast<unsigned long>(line));
    out += indent + head;
    std::string chars;
    for (size_t i = line; i < line + 16; ++i) {
      if (i == line + 8) out += ' ';
      if (i < bytes.size()) {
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
  if (hint) s += std::string("hint       ") + KEY_HINT + "\n";
  return s;
}

std::string outcome_json(uint64_t request, const outcome &o, bool ext, bool hint) {
  std::string s = "{\"request\":" + std::to_string(request);
  s += ",\"result\":" + std::to_string(o.result);
  s += std::string(",\"failed\":") + (o.failed ? "true" : "false");
  s += ",\"error\":" + json_string(o.error);
  s += ",\"reply_len\":" + std::to_string(o.reply_len);
  if (ext) {
    s += ",\"extra\":" + std::to_string(o.extra);
    s += ",\"extra_len\":" + std::to_string(o.extra_len);
  }
  s += ",\"body_hex\":\"" + hex_bytes(o.body) + "\"";
  s += ",\"latency_us\":" + std::to_string(o.latency_us);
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
           std::to_string(s.requested) + " requests\n";
  }
  bool first = true;
  for (const auto &c : s.outcomes) {
    out += first ? "outcomes   " : "           ";
    first = false;
    out += outcome_label(c) + ": " + std::to_string(c.count);
    if (c.failed) out += ", first error " + quoted(c.first_error);
    out += "\n";
  }
  std::snprintf(line, sizeof line,
                "latency    p50 %llu us, p90 %llu us, p99 %llu us, max %llu us\n",
                static_cast<unsigned long long>(percentile(s.latencies_us, 50)),
                static_cast<unsigned long long>(percentile(s.latencies_us, 90)),
                static_cast<unsigned long long>(percentile(s.latencies_us, 99)),
                static_cast<unsigned long long>(percentile(s.latencies_us, 100)));
  out += line;
  const double rate = s.seconds > 0 ? static_cast<double>(s.requests) / s.seconds : 0;
  std::snprintf(line, sizeof line, "rate       %.1f requests/s\n", rate);
  out += line;
  if (s.key_hint) out += std::string("hint       ") + KEY_HINT + "\n";
  return out;
}

std::string summary_json(const run_summary &s) {
  char num[64];
  std::string out = "{\"summary\":{\"requests\":" + std::to_string(s.requests);
  out += ",\"requested\":" + std::to_string(s.requested);
  out += std::string(",\"interrupted\":") + (s.interrupted ? "true" : "false");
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
  out += "],\"latency_us\":{";
  out += "\"p50\":" + std::to_string(percentile(s.latencies_us, 50));
  out += ",\"p90\":" + std::to_string(percentile(s.latencies_us, 90));
  out += ",\"p99\":" + std::to_string(percentile(s.latencies_us, 99));
  out += ",\"max\":" + std::to_string(percentile(s.latencies_us, 100)) + "}";
  std::snprintf(num, sizeof num, "%.1f",
                s.seconds > 0 ? static_cast<double>(s.requests) / s.seconds : 0.0);
  out += std::string(",\"seconds\":");
  char sec[32];
  std::snprintf(sec, sizeof sec, "%.6f", s.seconds);
  out += sec;
  out += std::string(",\"requests_per_second\":") + num;
  if (s.key_hint) out += ",\"hint\":" + json_string(KEY_HINT);
  return out + "}}";
}

}  // namespace dovi_query
