// SPDX-License-Identifier: MIT
#include "stress_fixture.h"
#include "api/dovi_library.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "api/dovi_client_api.h"
#include "support/loopback.h"
#include "sys/sys_platform.h"

namespace dovi_stress {

// The count includes the descriptor the iterator itself holds open on the directory. That one is
// present in every call, so it cancels out when a count before is compared with a count after. A
// directory that cannot be opened gives 0.
size_t open_descriptors() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A name that does not parse is recorded as a test failure, but the caller still gets a fault back
// and runs on.
gateway_sim::fault fault_of(const std::string &name) {
  gateway_sim::fault f;
  std::string error;
  EXPECT_TRUE(gateway_sim::parse_fault(name, &f, &error)) << name << ": " << error;
  return f;
}

call_result call(int32_t op, uint32_t query, const char *client) {
  call_result r;
  r.reply.assign(REPLY_CAPACITY, REPLY_MARK);
  r.reply_len = REPLY_CAPACITY;
  char err[ERR_TEXT_MIN];
  // Filled with non-zero bytes so that a text left unwritten or unterminated shows up; strnlen
  // below keeps the read inside the buffer even then.
  std::memset(err, 'x', sizeof err);
  r.rc = DOVIRA_api_req_netbar_lv_ext(op, query, client, r.reply.data(), &r.reply_len, err,
                                      sizeof err, &r.extra, &r.extra_len);
  r.err.assign(err, strnlen(err, sizeof err));
  return r;
}

std::string failure_mismatch(const call_result &r, int32_t code, const std::string &text,
                             bool before_exchange) {
  std::string why;
  if (r.rc != code) why += " rc " + std::to_string(r.rc) + " (want " + std::to_string(code) + ")";
  if (r.err != text) why += " text \"" + r.err + "\" (want \"" + text + "\")";
  if (r.reply_len != 96) why += " reply_len " + std::to_string(r.reply_len);
  for (size_t i = 0; i < r.reply.size(); ++i) {
    // With before_exchange false, bytes 0 to 95 must be 'a' and 96 to 511 zero; with it true, the
    // tail must still be 0xEE. Only the first wrong byte is reported.
    if (r.reply[i] != (i < 96 ? 'a' : before_exchange ? REPLY_MARK : 0)) {
      why += " reply byte " + std::to_string(i) + " is " + std::to_string(r.reply[i]);
      break;
    }
  }
  return why;
}

std::string success_mismatch(const call_result &r, int32_t result, int32_t extra,
                             const std::vector<uint8_t> &body) {
  std::string why;
  if (!r.err.empty()) why += " text \"" + r.err + "\"";
  if (r.rc != result)
    why += " rc " + std::to_string(r.rc) + " (want " + std::to_string(result) + ")";
  if (r.extra != extra) why += " extra " + std::to_string(r.extra);
  // The length is compared first, so the bytes are compared only when the reply is as long as the
  // expected body.
  if (r.reply_len != body.size() || !std::equal(body.begin(), body.end(), r.reply.begin())) {
    why += " body of " + std::to_string(r.reply_len) + " bytes differs";
  }
  // The buffer started out as REPLY_MARK, so a tail the library did not clear is caught here.
  for (size_t i = body.size(); i < r.reply.size(); ++i) {
    if (r.reply[i] != 0) {
      why += " byte " + std::to_string(i) + " after the body is not zero";
      break;
    }
  }
  if (r.extra_len != 4) why += " extra_len " + std::to_string(r.extra_len);
  return why;
}

std::string test_loopback(int salt) {
  return dovi_test::loopback_for_test("stress" + std::to_string(salt));
}

void stress_test::SetUp() {
  // Nothing from the environment of the shell that runs the tests.
  for (const char *name : {"SYS_SOCKET_TIMEOUT", "SYS_CONF_PATH", "DOVIRA_GATEWAY_HOST",
                           "DOVIRA_CIPHER_KEY", "DOVIRA_RETRY_DELAY", "DOVIRA_CONNECT_STAGGER_MS",
                           "DOVIRA_CONNECT_HEDGE_MS", "DOVIRA_FAST_OPEN"}) {
    unsetenv(name);
  }
}

// Harmless after a test that called finish() itself: loaded_ is false and sims_ is empty by then.
void stress_test::TearDown() { finish(); }

gateway_sim::server &stress_test::start(gateway_sim::config cfg, int timeout_s) {
  cfg.port = 5692;
  cfg.quiet = true;
  std::string error;
  // Another test may hold the address by chance: try a few.
  for (int salt = 0; salt < 8; ++salt) {
    cfg.address = test_loopback(salt);
    auto sim = std::make_unique<gateway_sim::server>(cfg);
    if (sim->start(&error)) {
      gateway_ = cfg.address;
      sims_.push_back(std::move(sim));
      break;
    }
  }
  if (gateway_.empty()) {
    ADD_FAILURE() << "no simulator: " << error;
    // The function returns a reference to a running simulator, and there is none to return.
    std::abort();
  }
  // The environment is set before the library is loaded, so that it is in place for whatever the
  // load reads.
  setenv("DOVIRA_GATEWAY_HOST", gateway_.c_str(), 1);
  setenv("SYS_SOCKET_TIMEOUT", std::to_string(timeout_s).c_str(), 1);
  setenv("SYS_CONF_PATH", "/nonexistent/dovi_stress", 1);
  dovi_library_load();
  loaded_ = true;
  // The reference holds until finish() clears sims_, so records must be read before that.
  return *sims_.back();
}

void stress_test::finish() {
  // The library goes first, while its gateway is still running.
  if (loaded_) dovi_library_unload();
  loaded_ = false;
  for (auto &s : sims_) s->stop();
  sims_.clear();
}

}  // namespace dovi_stress
