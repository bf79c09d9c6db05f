// SPDX-License-Identifier: MIT
#include "support/hex.h"

#include <stdexcept>

namespace dovi_test {

// Turns test bytes into lower-case hex and back, high half of each byte first, so "0aff" and {10,
// 255} map to each other.
bytes from_hex(const std::string &hex) {
  bytes out;
  // Must precede the length check, which would reject this single character as odd.
  if (hex == "-") return out;
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + hex);
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const uint8_t *data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

}  // namespace dovi_test
