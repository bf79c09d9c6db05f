// SPDX-License-Identifier: MIT
// Text as a JSON string, for the benchmarks' JSON documents.
#ifndef DOVI_BENCH_JSON_H
#define DOVI_BENCH_JSON_H

#include <cstdio>
#include <string>

namespace dovi_bench {

inline std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace dovi_bench

#endif
