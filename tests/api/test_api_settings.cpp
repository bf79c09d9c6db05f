// SPDX-License-Identifier: MIT
// Settings read at load, failover across the configured servers, and a
// second load starting afresh.
#include <cstdlib>
#include <cstring>

#include "api/e2e_fixture.h"

using namespace dovi_test;

namespace {

class settings_test : public e2e_test {};

std::string pair_line(const std::string &address, int port) {
  return address + " " + std::to_string(port) + "\n";
}

}  // namespace

TEST_F(settings_test, RefusingGatewayFailsOverToTheConfiguredServer) {
  const std::string backup = unique_loopback("backup");
  // Slot 0 of the file is replaced by the gateway on every call.
  conf_dir_.write("sys_svr.conf", pair_line("127.0.0.1", 1) + pair_line(backup, 5692));
  gateway_sim::config cfg;
  cfg.result = 55;
  auto &sim = start_sim_at(backup, cfg);
  load();
  const call_result r = call_ext();
  EXPECT_EQ(r.rc, 55) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sim.connections(), 1u);
}

TEST_F(settings_test, EachCallVisitsOneMoreSlotAfterAFailedLoad) {
  // The load stops at the third pair, which has no port: slots 0 and 1 are
  // written but the table is not loaded and counts nothing. Each call's
  // registration then adds one position to visit.
  const std::string backup = unique_loopback("backup");
  conf_dir_.write("sys_svr.conf",
                  pair_line("127.0.0.1", 1) + pair_line(backup, 5692) + "127.0.0.1\n");
  auto &sim = start_sim_at(backup);
  load();
  const call_result first = call_ext();
  EXPECT_EQ(first.rc, 9) << "only the refusing gateway in slot 0 is visited";
  const call_result second = call_ext();
  EXPECT_EQ(second.rc, 0) << second.err;
  EXPECT_EQ(sim.connections(), 1u);
}

TEST_F(settings_test, SettingsAreReadAtLoadAndAgainAfterAReload) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  gateway_sim::config cfg;
  cfg.default_fault = fault_of("delay-reply=1800");
  start_sim(cfg);
  load();
  // Changing the environment of a loaded library changes nothing.
  set_env("SYS_SOCKET_TIMEOUT", "4");
  set_env("DOVIRA_GATEWAY_HOST", "127.0.0.1");
  EXPECT_EQ(call_ext().rc, 4) << "a 1 s time-out does not wait for a 1.8 s reply";

  set_env("DOVIRA_GATEWAY_HOST", gateway_.c_str());
  unload();
  EXPECT_FALSE(library_is_mapped()) << "unloading must really unload";
  load();
  const call_result r = call_ext();
  EXPECT_EQ(r.rc, 0) << "the second load reads the 4 s time-out: " << r.err;
}

TEST_F(settings_test, ReloadReadsTheConfigurationFileAgain) {
  const std::string first = unique_loopback("first"), second = unique_loopback("second");
  conf_dir_.write("sys_svr.conf", pair_line("127.0.0.1", 1) + pair_line(first, 5692));
  gateway_sim::config a, b;
  a.result = 1001;
  b.result = 2002;
  start_sim_at(first, a);
  start_sim_at(second, b);
  load();
  EXPECT_EQ(call_ext().rc, 1001);
  conf_dir_.write("sys_svr.conf", pair_line("127.0.0.1", 1) + pair_line(second, 5692));
  EXPECT_EQ(call_ext().rc, 1001) << "the file is read at load only";
  load();
  EXPECT_EQ(call_ext().rc, 2002);
}

TEST_F(settings_test, CipherKeySetting) {
  struct key_case {
    const char *value;
    bool valid;
  };
  const key_case cases[] = {
      {"00112233445566778899aabbccddeeff", true},
      {"00112233445566778899AABBCCDDEEFF", true},
      {"", false},
      {"0011", false},
      {"00112233445566778899aabbccddeeff00", false},
      {"00112233445566778899aabbccddeefg", false},
      {" 00112233445566778899aabbccddeef", false},
  };
  gateway_sim::config cfg;
  cfg.key = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  auto &sim = start_sim(cfg);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    set_env("DOVIRA_CIPHER_KEY", c.value);
    // The Windows runtime cannot hold an empty variable: it removes it.
    if (std::getenv("DOVIRA_CIPHER_KEY") == nullptr) continue;
    load();
    const call_result r = call_ext();
    if (c.valid) {
      EXPECT_EQ(r.rc, 0) << r.err;
    } else {
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.err, "DOVIRA_CIPHER_KEY must be 32 hex digits");
      EXPECT_EQ(std::string(r.reply.begin(), r.reply.end()), filler());
      EXPECT_EQ(r.extra_len, 12345u) << "the exchange never ran";
    }
  }
  EXPECT_EQ(sim.connections(), 2u);

  unset_env("DOVIRA_CIPHER_KEY");
  load();
  EXPECT_EQ(call_ext().rc, 4) << "the built-in key is not the simulator's: it cannot read us";
}

TEST_F(settings_test, GatewayThatCannotBeLookedUp) {
  for (const std::string &host : {std::string(""), std::string(300, 'h')}) {
    set_env("DOVIRA_GATEWAY_HOST", host.c_str());
    // The Windows runtime cannot hold an empty variable: it removes it.
    if (std::getenv("DOVIRA_GATEWAY_HOST") == nullptr) continue;
    load();
    const call_result r = call_ext();
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "Can't get IP from DNS svr!!");
    EXPECT_EQ(r.reply_len, 96u);
    EXPECT_EQ(std::string(r.reply.begin(), r.reply.end()), filler());
    EXPECT_EQ(r.extra_len, 12345u);
  }
}

TEST_F(settings_test, GatewayByName) {
  set_env("DOVIRA_GATEWAY_HOST", "localhost");
  gateway_sim::config cfg;
  cfg.address = "127.0.0.1";
  cfg.result = 808;
  gateway_sim::server sim(cfg);
  std::string error;
  // 127.0.0.1:5692 is the one address tests cannot keep to themselves.
  if (!sim.start(&error)) GTEST_SKIP() << error;
  load();
  const call_result r = call_ext();
  EXPECT_EQ(r.rc, 808) << r.err;
}
