// SPDX-License-Identifier: MIT
#include "query_trace.h"

#include <cstdlib>

#include "library_loader.h"

namespace dovi_query {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the value that starts at line[i] (after "key="); i ends after it.
std::string read_value(std::string_view line, size_t *i) {
  std::string v;
  // An unquoted value runs to the next space or the end of the line and has no escapes.
  if (*i >= line.size() || line[*i] != '"') {
    const size_t end = line.find(' ', *i);
    const size_t stop = end == std::string_view::npos ? line.size() : end;
    v.assign(line.substr(*i, stop - *i));
    *i = stop;
    return v;
  }
  for (++*i; *i < line.size() && line[*i] != '"'; ++*i) {
    char c = line[*i];
    if (c == '\\' && *i + 1 < line.size()) {
      // The character after a backslash is taken as it stands unless it is one of the letters
      // below. An escaped quote therefore becomes part of the value and doesn't end it.
      c = line[++*i];
      if (c == 'n') {
        c = '\n';
      } else if (c == 'r') {
        c = '\r';
      } else if (c == 't') {
        c = '\t';
      } else if (c == 'x' && *i + 2 < line.size()) {
        // For \x0a the digits are 0 and 10, giving 0 << 4 | 10 = 10, a newline. If either is not a
        // hex digit, the x is kept as text and nothing more is skipped.
        const int hi = hex_digit(line[*i + 1]);
        const int lo = hex_digit(line[*i + 2]);
        if (hi >= 0 && lo >= 0) {
          c = static_cast<char>(hi << 4 | lo);
          *i += 2;
        }
      }
    }
    v += c;
  }
  if (*i < line.size()) ++*i;  // the closing quote
  return v;
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Each value is read to its end even when its key isn't the wanted one, so "addr=" inside a quoted
// error text isn't mistaken for a field. The first match wins, and *value is left untouched when
// there is none.
bool trace_field(std::string_view line, std::string_view key, std::string *value) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) return false;
    const std::string_view k = line.substr(i, eq - i);
    i = eq + 1;
    std::string v = read_value(line, &i);
    if (k == key) {
      *value = std::move(v);
      return true;
    }
  }
  return false;
}

void trace_collector::feed_locked(const char *data, size_t n) {
  if (keep_text_) text_.append(data, n);
  partial_.append(data, n);
  size_t start = 0;
  for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', start)) {
    take_line(std::string_view(partial_).substr(start, nl - start));
    start = nl + 1;
  }
  partial_.erase(0, start);
}

void trace_collector::take_line(std::string_view line) {
  std::string call, event, v;
  if (!trace_field(line, "call", &call) || !trace_field(line, "event", &event)) return;
  if (call == "0") {
    if (event == "load") load_seen_ = true;
    return;
  }
  call_facts &f = running_[call];
  if (event == "connect") {
    std::string outcome;
    trace_field(line, "outcome", &outcome);
    if (outcome == "timeout") f.connect_timed_out = true;
    if (outcome == "refused") f.refused = true;
    if (outcome == "connected" && trace_field(line, "addr", &v)) {
      f.server = v;
      if (trace_field(line, "pos", &v)) f.slot = std::atoi(v.c_str());
    }
  } else if (event == "send" || event == "recv") {
    std::string outcome;
    trace_field(line, "outcome", &outcome);
    if (outcome == "timeout") f.timed_out = true;
    std::string part, error, got;
    if (event == "recv" && outcome == "failed" && trace_field(line, "part", &part) &&
        part == "length" && trace_field(line, "error", &error) &&
        starts_with(error, "connection closed by peer") && trace_field(line, "got", &got) &&
        got == "0") {
      f.closed_before_reply = true;
    }
  } else if (event == "reply") {
    if (trace_field(line, "verdict", &v) && v == "undecryptable") f.undecryptable = true;
  } else if (event == "done") {
    f.seen = true;
    if (trace_field(line, "deadline_ms", &v)) f.deadline_ms = std::atoi(v.c_str());
    trace_field(line, "deadline_stage", &f.deadline_stage);
    if (trace_field(line, "resends", &v)) f.resends = std::atoi(v.c_str());
    std::string tid;
    trace_field(line, "tid", &tid);
    finished_[static_cast<uint32_t>(std::strtoul(tid.c_str(), nullptr, 10))].push_back(f);
    running_.erase(call);
  }
}

void trace_collector::drain_locked() {
  char buf[65536];
  long n;
  while ((n = trace_channel_read(buf, sizeof buf)) > 0) feed_locked(buf, static_cast<size_t>(n));
}

call_facts trace_collector::take(uint32_t tid) {
  std::lock_guard<std::mutex> lock(mu_);
  drain_locked();
  auto &queue = finished_[tid];
  if (queue.empty()) return call_facts{};
  call_facts f = queue.front();
  queue.pop_front();
  return f;
}

bool trace_collector::load_seen() {
  std::lock_guard<std::mutex> lock(mu_);
  drain_locked();
  return load_seen_;
}

std::string trace_collector::text() {
  std::lock_guard<std::mutex> lock(mu_);
  drain_locked();
  return text_;
}

}  // namespace dovi_query
