// SPDX-License-Identifier: MIT
// Shared by the stress and fault tests: the library (reached through the
// internal static library, loaded by the test itself), a gateway simulator
// on a loopback address of the test's own, calls of the extended form with
// everything they hand back, and a count of the process's open descriptors.
#ifndef DOVI_TESTS_STRESS_STRESS_FIXTURE_H
#define DOVI_TESTS_STRESS_STRESS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/gateway_sim/gateway_sim.h"

namespace dovi_stress {

constexpr int32_t EXTRA_UNSET = 0x7E57E57E;  // extra_buf before a call
constexpr uint32_t REPLY_CAPACITY = 512;

// Entries of /proc/self/fd.
size_t open_descriptors();

gateway_sim::fault fault_of(const std::string &name);

struct call_result {
  int32_t rc = 0;
  std::string err;
  std::vector<uint8_t> reply;  // the whole reply buffer
  uint32_t reply_len = 0;
  int32_t extra = EXTRA_UNSET;
  uint32_t extra_len = 0;
};

// One call of DOVIRA_api_req_netbar_lv_ext with a 512-byte reply buffer and
// a 256-byte error text.
call_result call(int32_t op, uint32_t query, const char *client = "10.1.2.3");

// "" when r is a failure with exactly this code and text, the filler and
// reply_len 96; otherwise what differs. After the filler, a failed exchange
// leaves zeros, a failure before the exchange the caller's bytes.
constexpr uint8_t REPLY_MARK = 0xEE;  // the reply buffer's bytes before a call
std::string failure_mismatch(const call_result &r, int32_t code, const std::string &text,
                             bool before_exchange = false);
// The same, for an accepted reply.
std::string success_mismatch(const call_result &r, int32_t result, int32_t extra,
                             const std::vector<uint8_t> &body);

class stress_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a simulator on a loopback address of this test's own, port 5692,
  // and loads the library pointed at it with SYS_SOCKET_TIMEOUT=timeout_s and
  // no configuration file.
  gateway_sim::server &start(gateway_sim::config cfg, int timeout_s = 1);
  // Unloads the library (if loaded) and stops the simulators.
  void finish();

  std::string gateway_;
  std::vector<std::unique_ptr<gateway_sim::server>> sims_;
  bool loaded_ = false;
};

// A loopback address derived from the running test's name and a salt.
std::string test_loopback(int salt);

}  // namespace dovi_stress

#endif
