// SPDX-License-Identifier: MIT
// Many threads, many requests, every fault the simulator can play: each
// call's outcome must be the one its fault calls for, and the process must
// hold the same descriptors afterwards as before.
//
// Faults are handed out in accept order while the threads race, so a call
// is matched to its fault through the simulator's records: every request
// carries a query value of its own. A connection closed before its request
// was read leaves no query value; those calls are matched by count.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "stress_fixture.h"

namespace dovi_stress {
namespace {

using gateway_sim::fault;
using gateway_sim::fault_kind;

constexpr int THREADS = 256;
constexpr int REQUESTS = 200;
constexpr int32_t SIM_RESULT = 0x10203;
constexpr int32_t SIM_EXTRA = -12345;

const char CLOSED_TEXT[] = "connection closed by peer in SYS_recv_n() ";
const char RECV_TEXT[] = ", recv encrypt msg head error";

// One cycle of the script: every fault once, with delays kept short.
const char *const CYCLE[] = {
    "none",           "version",     "msg-type=1", "operation", "body-len=485", "body-len=200",
    "frame-len=513",  "frame-len=0", "garbage",    "wrong-key", "close",        "close-after-read",
    "half-length",    "half-cipher", "silent=20",  "drip=0",    "reset",        "delay-accept=10",
    "delay-reply=10", "result=9",    "result=-1",  "extra=-7",
};
// Rarer, slower ones: a reply dripped a millisecond apart, and a silence
// longer than the socket time-out.
const char *const RARE[] = {"drip=1", "drip=1", "silent=1500", "silent=1500"};

// "" when the call's outcome is the one the fault calls for.
std::string mismatch(const fault &f, const call_result &r) {
  const std::vector<uint8_t> body = gateway_sim::default_body();
  const std::string reset_text = std::strerror(ECONNRESET);
  std::string why;
  auto extra_is = [&](int32_t want) {
    if (r.extra != want) why += " extra " + std::to_string(r.extra);
    if (r.extra_len != 4) why += " extra_len " + std::to_string(r.extra_len);
  };
  switch (f.kind) {
    case fault_kind::none:
    case fault_kind::drip:
    case fault_kind::delay_accept:
    case fault_kind::delay_reply:
      return success_mismatch(r, SIM_RESULT, SIM_EXTRA, body);
    case fault_kind::result:
      return success_mismatch(r, static_cast<int32_t>(f.value), SIM_EXTRA, body);
    case fault_kind::extra:
      return success_mismatch(r, SIM_RESULT, static_cast<int32_t>(f.value), body);
    case fault_kind::version:
      why = failure_mismatch(r, 1, "Version error");
      extra_is(SIM_EXTRA);
      return why;
    case fault_kind::msg_type:
      why = failure_mismatch(r, 2, "msg head:msg_type error");
      extra_is(SIM_EXTRA);
      return why;
    case fault_kind::operation:
      why = failure_mismatch(r, 3, "msg head:operation error");
      extra_is(SIM_EXTRA);
      return why;
    case fault_kind::body_len:
      // 485 is too long; 200 is more than the plaintext holds.
      why = failure_mismatch(r, 5, "msg head:to game svr msg len error");
      extra_is(SIM_EXTRA);
      return why;
    case fault_kind::frame_len:
      why = f.value > 512 ? failure_mismatch(r, 6, ", recv msg len overload error")
                          : failure_mismatch(r, 1, "Version error");
      extra_is(EXTRA_UNSET);
      return why;
    case fault_kind::garbage:
    case fault_kind::wrong_key:
      why = failure_mismatch(r, 1, "Version error");
      extra_is(EXTRA_UNSET);
      return why;
    case fault_kind::close_after_read:
    case fault_kind::half_length:
    case fault_kind::half_cipher:
      why = failure_mismatch(r, 4, std::string(CLOSED_TEXT) + RECV_TEXT);
      extra_is(EXTRA_UNSET);
      return why;
    case fault_kind::silent:
      if (f.value < 1000) {
        why = failure_mismatch(r, 4, std::string(CLOSED_TEXT) + RECV_TEXT);
      } else {
        why = failure_mismatch(r, 4, std::string(std::strerror(ETIMEDOUT)) + RECV_TEXT);
      }
      extra_is(EXTRA_UNSET);
      return why;
    case fault_kind::reset:
      why = failure_mismatch(r, 4, reset_text + RECV_TEXT);
      extra_is(EXTRA_UNSET);
      return why;
    case fault_kind::close: {
      // Closed before the request was read: the request may still go out,
      // and what comes back is a reset or an end of stream.
      const std::vector<std::pair<int32_t, std::string>> allowed = {
          {4, std::string(CLOSED_TEXT) + RECV_TEXT},
          {4, reset_text + RECV_TEXT},
          {10, reset_text + ", send encrypt msg error"},
          {10, std::string(std::strerror(EPIPE)) + ", send encrypt msg error"},
      };
      why = " outcome " + std::to_string(r.rc) + " \"" + r.err + "\"";
      for (const auto &[code, text] : allowed) {
        if (failure_mismatch(r, code, text).empty()) why.clear();
      }
      extra_is(EXTRA_UNSET);
      return why;
    }
  }
  return " unknown fault";
}

TEST_F(stress_test, EveryCallMeetsItsFaultAndNoDescriptorLeaks) {
  const size_t fds_before = open_descriptors();

  std::vector<fault> script;
  for (int i = 0; i < THREADS * REQUESTS; ++i) {
    script.push_back(fault_of(CYCLE[static_cast<size_t>(i) % std::size(CYCLE)]));
  }
  std::mt19937 rng(20240611);
  std::shuffle(script.begin(), script.end(), rng);
  for (size_t i = 0; i < std::size(RARE); ++i) {
    script[rng() % script.size()] = fault_of(RARE[i]);
  }

  gateway_sim::config cfg;
  cfg.threads = 4;
  cfg.result = SIM_RESULT;
  cfg.extra = SIM_EXTRA;
  cfg.script = script;
  gateway_sim::server &sim = start(cfg, 1);

  std::vector<call_result> results(static_cast<size_t>(THREADS * REQUESTS));
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &results] {
      for (int i = 0; i < REQUESTS; ++i) {
        const int n = t * REQUESTS + i;
        // The query value names the call; the operation varies with it.
        results[static_cast<size_t>(n)] = call(n % 1000 - 500, static_cast<uint32_t>(n + 1));
      }
    });
  }
  for (auto &th : threads) th.join();

  const std::vector<gateway_sim::request_record> records = sim.records();
  ASSERT_EQ(records.size(), results.size());
  std::map<uint32_t, fault> fault_of_query;
  int unread = 0;
  for (const auto &rec : records) {
    if (rec.decoded) {
      ASSERT_TRUE(fault_of_query.emplace(rec.query_value, fault_of(rec.fault_played)).second)
          << "query value " << rec.query_value << " seen twice";
    } else {
      ASSERT_EQ(rec.fault_played, "close") << rec.error;
      ++unread;
    }
  }

  int failures = 0;
  int unmatched = 0;
  std::map<std::string, int> seen;
  for (size_t n = 0; n < results.size(); ++n) {
    const auto it = fault_of_query.find(static_cast<uint32_t>(n + 1));
    fault f = fault_of("close");
    if (it == fault_of_query.end()) {
      ++unmatched;
    } else {
      f = it->second;
    }
    ++seen[gateway_sim::fault_name(f)];
    const std::string why = mismatch(f, results[n]);
    if (!why.empty() && ++failures <= 20) {
      ADD_FAILURE() << "call " << n << " met " << gateway_sim::fault_name(f) << ":" << why;
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(unmatched, unread);
  // Every fault was met, and the rare ones too.
  for (const char *name : CYCLE) EXPECT_GT(seen[name], 0) << name;
  for (const char *name : RARE) EXPECT_GT(seen[name], 0) << name;

  finish();
  EXPECT_EQ(open_descriptors(), fds_before) << "descriptors left open";
}

}  // namespace
}  // namespace dovi_stress
