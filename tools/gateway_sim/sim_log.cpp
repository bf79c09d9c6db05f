// SPDX-License-Identifier: MIT
// Logging: one line when a connection is accepted and one when it ends,
// with its outcome and how long it took.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "sim_server_impl.h"

namespace gateway_sim {

// Builds the log's text and writes it to standard output. Once a session's outcome is known,
// finish joins its number, peer, request fields and duration; log_line then adds the UTC time and
// writes the line while holding log_mu, so lines from different threads stay whole. dotted takes
// the address bytes in memory order, which is network order.
std::string dotted(uint32_t ip_net) {
  uint8_t b[4];
  std::memcpy(b, &ip_net, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// Works from the highest byte down, so 0x56583032 gives "VX02" in quotes; a single byte outside
// printable ASCII turns the whole value into hex instead.
std::string version_text(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((v >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", v);
      return hex;
    }
    s += c;
  }
  return "\"" + s + "\"";
}

namespace {

// Callers hold the log lock: gmtime's result is static.
std::string utc_time_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char text[40] = "?";
  if (const std::tm *tm = std::gmtime(&t)) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", tm);
  }
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms));
  return out;
}

}  // namespace

void server::impl::log_line(const std::string &text) {
  std::lock_guard<std::mutex> lock(log_mu);
  const std::string line = utc_time_text() + " " + text;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void server::impl::session::finish(const std::string &outcome) {
  if (owner->cfg.quiet) return;
  std::string line = "#" + std::to_string(index + 1) + " " + rec.peer;
  // A connection that ended before its header was decoded has no request fields to show. A
  // positive skew means the request's timestamp is ahead of this machine's clock.
  if (header_read) {
    char skew_text[24];
    std::snprintf(skew_text, sizeof skew_text, "%+lld", static_cast<long long>(skew));
    line += " op=" + std::to_string(rec.operation) + " query=" + std::to_string(rec.query_value) +
            " client=" + dotted(rec.client_ip_net) + " ts=" + std::to_string(rec.timestamp) +
            " skew=" + skew_text + "s";
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - began)
                        .count();
  owner->log_line(line + " -> " + outcome + "; took " + std::to_string(took) + " ms");
}

}  // namespace gateway_sim
