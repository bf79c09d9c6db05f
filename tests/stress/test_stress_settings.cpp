// SPDX-License-Identifier: MIT
// Hostile settings: odd, empty, huge and malformed values of every variable
// the library reads at load, and configuration files that are not what they
// should be. The library always loads, and each call then either works or
// reports a clear failure.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "api/dovi_library.h"
#include "stress_fixture.h"
#include "sys/sys_platform.h"

namespace dovi_stress {
namespace {

constexpr int32_t SIM_RESULT = 12;
constexpr int32_t SIM_EXTRA = -3;
const char CONNECT_TEXT[] = "can't find any useful svr address, connect server error";
const char DNS_TEXT[] = "Can't get IP from DNS svr!!";
const char KEY_TEXT[] = "DOVIRA_CIPHER_KEY must be 32 hex digits";

class hostile_settings_test : public stress_test {
 protected:
  void SetUp() override {
    stress_test::SetUp();
    char pattern[] = "/tmp/dovi_stress_conf.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    gateway_sim::config cfg;
    cfg.result = SIM_RESULT;
    cfg.extra = SIM_EXTRA;
    start(cfg, 1);
    gateway_env_ = gateway_;
  }
  void TearDown() override {
    stress_test::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Reloads the library with one variable set to value and the others as
  // start() left them, makes one call and restores the variable.
  call_result call_with(const char *name, const std::string &value) {
    const char *before = std::getenv(name);
    const std::string saved = before != nullptr ? before : "";
    dovi_library_unload();
    setenv(name, value.c_str(), 1);
    dovi_library_load();
    const call_result r = call(7, 42);
    if (before != nullptr) {
      setenv(name, saved.c_str(), 1);
    } else {
      unsetenv(name);
    }
    return r;
  }

  std::string works(const call_result &r) const {
    return success_mismatch(r, SIM_RESULT, SIM_EXTRA, gateway_sim::default_body());
  }

  std::string dir_;
  std::string gateway_env_;
};

TEST_F(hostile_settings_test, OddSocketTimeouts) {
  const std::string huge(100000, '9');
  // Anything that reads as zero or positive (saturating) keeps the calls
  // working; a negative time-out allows no wait, and every call fails with
  // the message of EINVAL before any server is tried.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},          {"0", true},
      {"abc", true},       {" \t1", true},
      {"+1", true},        {"1e3", true},
      {"0x10", true},      {"2s", true},
      {"-0", true},        {"2147483648", true},
      {huge, true},        {"99999999999999999999", true},
      {"-1", false},       {"-2147483648", false},
      {"-" + huge, false},
  };
  for (const auto &[value, ok] : cases) {
    const call_result r = call_with("SYS_SOCKET_TIMEOUT", value);
    const std::string why =
        ok ? works(r) : failure_mismatch(r, 9, "Invalid argument, connect server error");
    EXPECT_TRUE(why.empty()) << "SYS_SOCKET_TIMEOUT=\"" << value.substr(0, 40) << "\":" << why;
  }
}

TEST_F(hostile_settings_test, OddConfigurationPaths) {
  // The gateway always takes slot 0, so whatever the file held, the calls
  // reach it.
  const std::string file_not_dir = dir_ + "/plain";
  std::ofstream(file_not_dir) << "10.0.0.1 80\n";
  const std::vector<std::string> cases = {
      "",
      "/",
      "relative/dir",
      "/nonexistent/",
      dir_ + "\\",
      file_not_dir,
      "/dev/null",
      std::string(300, 'p'),
      "/" + std::string(100000, 'q'),
      dir_ + "/with\nnewline",
  };
  for (const std::string &value : cases) {
    const std::string why = works(call_with("SYS_CONF_PATH", value));
    EXPECT_TRUE(why.empty()) << "SYS_CONF_PATH=\"" << value.substr(0, 40) << "\":" << why;
  }
}

TEST_F(hostile_settings_test, HostileConfigurationFiles) {
  const std::string path = dir_ + "/sys_svr.conf";
  std::string many_pairs;
  for (int i = 0; i < 100000; ++i) many_pairs += "127.0.0.1 1\n";
  std::string binary(4096, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 37 + 11);
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"one token of a megabyte", std::string(1 << 20, '7')},
      {"a hundred thousand pairs", many_pairs},
      {"binary bytes", binary},
      {"ports out of range", "1.2.3.4 99999999999999999999 5.6.7.8 -99999999999"},
      {"only white space", std::string(10000, ' ') + "\n\r\t\v\f"},
      {"addresses without ports", "1.2.3.4 5.6.7.8 9.10.11.12"},
  };
  for (const auto &[what, content] : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const std::string why = works(call_with("SYS_CONF_PATH", dir_));
    EXPECT_TRUE(why.empty()) << what << ":" << why;
  }
  // A directory where the file should be.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  std::string why = works(call_with("SYS_CONF_PATH", dir_));
  EXPECT_TRUE(why.empty()) << "a directory:" << why;
}

TEST_F(hostile_settings_test, FilesThatNeverEndDoNotHangTheLoad) {
  // A FIFO would wait for a writer and /dev/zero never ends: neither is
  // read. A load that hangs all the same ends the test here, not at the
  // runner's time-out.
  const std::string path = dir_ + "/sys_svr.conf";
  const std::vector<std::pair<const char *, std::function<void()>>> cases = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
  };
  for (const auto &[what, make] : cases) {
    std::filesystem::remove(path);
    make();
    std::promise<call_result> result;
    std::future<call_result> done = result.get_future();
    std::thread([&] { result.set_value(call_with("SYS_CONF_PATH", dir_)); }).detach();
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      std::fprintf(stderr, "loading with %s as the configuration file hangs\n", what);
      std::abort();
    }
    const std::string why = works(done.get());
    EXPECT_TRUE(why.empty()) << what << ":" << why;
  }
}

TEST_F(hostile_settings_test, EmptyHugeAndUnreachableGatewayHosts) {
  // Only values that cannot send a name look-up off this machine: empty,
  // too long to be a host name, and a loopback address nobody listens on.
  for (const std::string &value :
       {std::string(), std::string(256, 'h'), std::string(100000, 'h')}) {
    const std::string why =
        failure_mismatch(call_with("DOVIRA_GATEWAY_HOST", value), -1, DNS_TEXT, true);
    EXPECT_TRUE(why.empty()) << "DOVIRA_GATEWAY_HOST of " << value.size() << " bytes:" << why;
  }
  std::string idle = gateway_env_;
  for (int salt = 50; idle == gateway_env_; ++salt) idle = test_loopback(salt);
  const std::string why = failure_mismatch(call_with("DOVIRA_GATEWAY_HOST", idle), 9, CONNECT_TEXT);
  EXPECT_TRUE(why.empty()) << "idle gateway " << idle << ":" << why;
}

TEST_F(hostile_settings_test, MalformedCipherKeysFailEveryCall) {
  const std::string hex = "487137762152626e34577330547a6b32";
  const std::vector<std::string> cases = {
      "",
      hex.substr(1),
      hex + "0",
      std::string(32, 'z'),
      "0x" + hex.substr(2),
      hex.substr(0, 16) + " " + hex.substr(17),
      " " + hex,
      hex + "\n",
      std::string(100000, 'a'),
  };
  for (const std::string &value : cases) {
    const call_result r = call_with("DOVIRA_CIPHER_KEY", value);
    std::string why = failure_mismatch(r, -1, KEY_TEXT, true);
    if (r.extra_len != 0 || r.extra != EXTRA_UNSET) why += " extra was written";
    EXPECT_TRUE(why.empty()) << "DOVIRA_CIPHER_KEY=\"" << value.substr(0, 40) << "\":" << why;
  }
  // Well-formed keys: the built-in one in capitals works; another one is
  // refused by the gateway, which cannot read the request.
  std::string upper = hex;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string why = works(call_with("DOVIRA_CIPHER_KEY", upper));
  EXPECT_TRUE(why.empty()) << "the built-in key in capitals:" << why;
  why = failure_mismatch(call_with("DOVIRA_CIPHER_KEY", "00112233445566778899aabbccddeeff"), 4,
                         "connection closed by peer in SYS_recv_n() , recv encrypt msg head error");
  EXPECT_TRUE(why.empty()) << "another key:" << why;
}

}  // namespace
}  // namespace dovi_stress
