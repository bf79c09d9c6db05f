// SPDX-License-Identifier: MIT
#include "api/e2e_fixture.h"

#include <cstring>
#include <random>

#include "support/loopback.h"

namespace dovi_test {

// Gives end-to-end tests their environment, simulated gateways, library loading and a uniform way
// to make calls. The settings are put in place before a test loads the library, and both call
// forms then go through one helper that prepares the buffers and gathers the results. Tear-down
// unloads the library before it stops the simulators. The descriptor helpers poll, since a count
// may take a moment to settle.
std::string unique_loopback(const std::string &salt) { return loopback_for_test(salt); }

std::string filler(size_t n) { return std::string(n, 'a'); }

gateway_sim::fault fault_of(const std::string &name) {
  gateway_sim::fault f;
  std::string error;
  EXPECT_TRUE(gateway_sim::parse_fault(name, &f, &error)) << name << ": " << error;
  return f;
}

// The count includes the descriptor that the directory walk itself holds open, so compare it only
// with other results of this function. If the directory cannot be opened, the result is 0 rather
// than an exception.
size_t open_descriptors() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Succeeds at the first matching count, without checking that it lasts.
bool descriptors_settle_to(size_t expected) {
  for (int waited = 0; waited < 2000; waited += 10) {
    if (open_descriptors() == expected) return true;
    sleep_ms(10);
  }
  // One more look after the last sleep.
  return open_descriptors() == expected;
}

// Settled means two equal readings 50 ms apart; after 40 tries the latest reading is returned even
// if it is still changing.
size_t settled_descriptors() {
  size_t last = open_descriptors();
  for (int waited = 0; waited < 2000; waited += 50) {
    sleep_ms(50);
    const size_t now = open_descriptors();
    if (now == last) return now;
    last = now;
  }
  return last;
}

void e2e_test::SetUp() {
  gateway_ = unique_loopback("gateway");
  set_env("DOVIRA_GATEWAY_HOST", gateway_.c_str());
  set_env("SYS_SOCKET_TIMEOUT", "2");
  set_env("SYS_CONF_PATH", conf_dir_.path().string().c_str());
  unset_env("DOVIRA_CIPHER_KEY");
  unset_env("DOVIRA_RETRY_DELAY");
  unset_env("DOVIRA_CONNECT_STAGGER_MS");
  unset_env("DOVIRA_CONNECT_HEDGE_MS");
  unset_env("DOVIRA_FAST_OPEN");
  unset_env("DOVIRA_RESEND_UNANSWERED");
  unset_env("DOVIRA_CALL_TIMEOUT_MS");
}

void e2e_test::TearDown() {
  unload();
  for (auto &s : sims_) s->stop();
  sims_.clear();
}

// A failed assertion leaves only this function, so the calling test carries on unless it checks
// for the failure.
void e2e_test::load() {
  unload();
  std::string error;
  ASSERT_TRUE(load_library(&lib_, &error)) << error;
}

void e2e_test::unload() {
  if (lib_.handle != nullptr) unload_library(&lib_);
}

gateway_sim::server &e2e_test::start_sim(gateway_sim::config cfg) {
  return start_sim_at(gateway_, std::move(cfg));
}

// The reference stays valid when more simulators are added, because the vector holds pointers; it
// ends with TearDown.
gateway_sim::server &e2e_test::start_sim_at(const std::string &address, gateway_sim::config cfg) {
  cfg.address = address;
  if (cfg.port == 0) cfg.port = GATEWAY_PORT_NUMBER;
  cfg.quiet = true;
  sims_.push_back(std::make_unique<gateway_sim::server>(cfg));
  std::string error;
  EXPECT_TRUE(sims_.back()->start(&error)) << error;
  return *sims_.back();
}

namespace {

call_result run(const loaded_library &lib, bool ext, int32_t op, uint32_t query, const char *client,
                uint32_t capacity) {
  call_result r;
  std::vector<uint8_t> buf(capacity, 0xEE);
  char err[512];
  std::memset(err, 'x', sizeof err);
  err[0] = '\0';
  r.reply_len = capacity;
  r.extra_len = 12345;
  if (ext) {
    r.rc = lib.req_ext(op, query, client, buf.data(), &r.reply_len, err, sizeof err, &r.extra,
                       &r.extra_len);
  } else {
    r.rc = lib.req(op, query, client, buf.data(), &r.reply_len, err, sizeof err);
  }
  r.err = err;
  r.err_whole.assign(err, err + sizeof err);
  r.whole = buf;
  r.reply.assign(buf.begin(), buf.begin() + std::min<size_t>(r.reply_len, buf.size()));
  return r;
}

}  // namespace

call_result e2e_test::call_ext(int32_t op, uint32_t query, const char *client, uint32_t capacity) {
  return run(lib_, true, op, query, client, capacity);
}

call_result e2e_test::call_short(int32_t op, uint32_t query, const char *client,
                                 uint32_t capacity) {
  return run(lib_, false, op, query, client, capacity);
}

}  // namespace dovi_test
