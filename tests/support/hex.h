// SPDX-License-Identifier: MIT
// Hex text to bytes and back, for test data.
#ifndef DOVI_TESTS_SUPPORT_HEX_H
#define DOVI_TESTS_SUPPORT_HEX_H

#include <cstdint>
#include <string>
#include <vector>

namespace dovi_test {

using bytes = std::vector<uint8_t>;

// "-" stands for an empty field.
bytes from_hex(const std::string &hex);
std::string to_hex(const uint8_t *data, size_t len);
inline std::string to_hex(const bytes &b) { return to_hex(b.data(), b.size()); }

}  // namespace dovi_test

#endif
