// SPDX-License-Identifier: MIT
// End-to-end tests: the real shared library, loaded the way a host loads it,
// against the gateway simulator in the same process. The library always
// connects to port 5692, so every test's gateway gets a loopback address of
// its own and tests can run in parallel.
#ifndef DOVI_TESTS_API_E2E_FIXTURE_H
#define DOVI_TESTS_API_E2E_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sys/sys_fixture.h"
#include "tools/gateway_sim/gateway_sim.h"

namespace dovi_test {

constexpr uint16_t GATEWAY_PORT_NUMBER = 5692;
constexpr int32_t EXTRA_UNSET = -559038737;  // 0xDEADBEEF: the caller's value before a call

// A loopback address (127.x.y.z) derived from the running test's name, a
// salt and a number drawn once per process, so that concurrently running
// tests (of this build or another) do not share one.
std::string unique_loopback(const std::string &salt);

struct call_result {
  int32_t rc = 0;
  std::string err;
  std::vector<char> err_whole;  // the whole error buffer (512 bytes)
  std::vector<uint8_t> reply;   // the first reply_len bytes
  std::vector<uint8_t> whole;   // the whole reply buffer, capacity bytes
  uint32_t reply_len = 0;
  int32_t extra = EXTRA_UNSET;
  uint32_t extra_len = 0;
};

std::string filler(size_t n = 96);

class e2e_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads (or reloads) the library with the environment in force.
  void load();
  void unload();

  // Starts a simulator on the gateway's address and port.
  gateway_sim::server &start_sim(gateway_sim::config cfg = {});
  gateway_sim::server &start_sim_at(const std::string &address, gateway_sim::config cfg = {});

  // One call of the extended form with a reply buffer of `capacity` bytes.
  call_result call_ext(int32_t op = 7, uint32_t query = 42, const char *client = "10.1.2.3",
                       uint32_t capacity = 512);
  call_result call_short(int32_t op = 7, uint32_t query = 42, const char *client = "10.1.2.3",
                         uint32_t capacity = 512);

  std::string gateway_;
  temp_dir conf_dir_;
  loaded_library lib_;
  std::vector<std::unique_ptr<gateway_sim::server>> sims_;
};

gateway_sim::fault fault_of(const std::string &name);

// The process's open descriptors (0 where the platform cannot tell).
size_t open_descriptors();
// Whether the count comes back to `expected` within two seconds: the
// simulator in the same process closes its ends a moment after the client.
bool descriptors_settle_to(size_t expected);
// The count once it has stopped changing for a moment.
size_t settled_descriptors();

}  // namespace dovi_test

#endif
