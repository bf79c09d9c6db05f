// SPDX-License-Identifier: MIT
#include "support/loopback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace dovi_test {

// Hashes the salt and the running test's name, seeded per process, into the last three octets, so
// repeating a call within one test gives the same address.
std::string loopback_for_test(const std::string &salt) {
  static const uint32_t process_salt = std::random_device{}();
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = salt;
  if (info != nullptr) name += std::string(info->test_suite_name()) + "." + info->name();
  uint32_t h = 2166136261u ^ process_salt;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return "127." + std::to_string(1 + h % 250) + "." + std::to_string((h >> 8) % 256) + "." +
         std::to_string(2 + (h >> 16) % 250);
}

}  // namespace dovi_test
