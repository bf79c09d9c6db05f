// SPDX-License-Identifier: MIT
// The gateway given by name, looked up through a DNS server of the test's
// own (tests/api/run_with_dns.sh): the kept address, the refresh that never
// makes a call wait, an outage the kept address rides through, and the call
// that has no address at all. SYS_SOCKET_TIMEOUT is 1, so a call waits for a
// look-up at most one second; the resolver's own tries take ten.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/lookup_fixture.h"

namespace dovi_test {
namespace {

const char DNS_TEXT[] = "Can't get IP from DNS svr!!";
// A call that must not wait on the look-up ends well within this.
constexpr double NO_WAIT_S = 0.5;
// The look-up's bound (1 s) with room for a loaded machine.
constexpr double BOUND_S = 2.5;

class lookup_test : public named_gateway_test {
 protected:
  void SetUp() override {
    set_up_named(nullptr);
    if (IsSkipped()) return;
    dns("answer " + gateway_);
  }

  // A call that the gateway simulator accepted.
  static bool accepted(const call_result &r) { return r.rc == 0 && r.err.empty(); }
};

// How many trace lines hold every one of the given texts.
size_t lines_with(const std::string &text, std::initializer_list<const char *> parts) {
  size_t n = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    bool all = true;
    for (const char *p : parts) all = all && line.find(p) != std::string::npos;
    if (all) ++n;
  }
  return n;
}

std::string read_all(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(lookup_test, KeptAddressServesCallsWithoutAQuery) {
  const std::filesystem::path trace = conf_dir_.path() / "trace.log";
  set_env("DOVIRA_TRACE", trace.string().c_str());
  gateway_sim::server &sim = start_sim();
  load();
  for (int i = 0; i < 20; ++i) {
    const call_result r = call_ext();
    ASSERT_TRUE(accepted(r)) << i << ": " << r.rc << " " << r.err;
  }
  unset_env("DOVIRA_TRACE");
  EXPECT_EQ(queries(), 1);
  EXPECT_EQ(sim.records().size(), 20u);
  const std::string text = read_all(trace);
  const std::string addr = "addr=" + gateway_;
  EXPECT_EQ(lines_with(text, {"event=lookup", "result=fresh", addr.c_str()}), 1u) << text;
  EXPECT_EQ(lines_with(text, {"event=lookup", "result=kept ", "age_ms=", addr.c_str()}), 19u);
}

// Past the TTL a refresh is started; while the server is silent or failing,
// every call goes on at once with the kept address.
TEST_F(lookup_test, KeptAddressRidesThroughAnOutage) {
  for (const char *outage : {"silent", "servfail"}) {
    SCOPED_TRACE(outage);
    set_env("DOVIRA_LOOKUP_TTL", "1");
    start_sim();
    load();
    ASSERT_TRUE(accepted(call_ext()));
    const int before = queries();
    dns(outage);
    for (int i = 0; i < 6; ++i) {
      sleep_ms(400);
      call_result r;
      const double took = seconds_of([&] { r = call_ext(); });
      EXPECT_TRUE(accepted(r)) << i << ": " << r.err;
      EXPECT_LT(took, NO_WAIT_S) << i;
    }
    EXPECT_GT(queries(), before) << "the kept address is looked up again past its TTL";
    unload_fully();
    for (auto &s : sims_) s->stop();
    sims_.clear();
    dns("answer " + gateway_);
  }
}

// A definite answer (the name has no address) drops the kept address:
// the refresh that meets NXDOMAIN ends the calls' use of it.
TEST_F(lookup_test, DefiniteAnswerDropsTheKeptAddress) {
  set_env("DOVIRA_LOOKUP_TTL", "1");
  start_sim();
  load();
  ASSERT_TRUE(accepted(call_ext()));
  dns("nxdomain");
  sleep_ms(1100);
  EXPECT_TRUE(accepted(call_ext())) << "the refresh starts; this call still has the address";
  call_result r;
  for (int i = 0; i < 40; ++i) {
    sleep_ms(50);
    r = call_ext();
    if (!accepted(r)) break;
  }
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, DNS_TEXT);
}

TEST_F(lookup_test, ChangedAnswerIsFollowedAfterTheTtl) {
  set_env("DOVIRA_LOOKUP_TTL", "1");
  gateway_sim::server &old_gw = start_sim();
  const std::string moved = unique_loopback("moved");
  gateway_sim::server &new_gw = start_sim_at(moved);
  load();
  ASSERT_TRUE(accepted(call_ext()));
  dns("answer " + moved);
  sleep_ms(1100);
  // This call starts the refresh and still goes to the old address; a later
  // one takes the answer.
  ASSERT_TRUE(accepted(call_ext()));
  for (int i = 0; i < 40 && new_gw.records().empty(); ++i) {
    sleep_ms(50);
    ASSERT_TRUE(accepted(call_ext()));
  }
  EXPECT_EQ(new_gw.records().size(), 1u);
  EXPECT_GE(old_gw.records().size(), 2u);
}

// Without an address the call tries the other servers of sys_svr.conf: the
// first call waits for the look-up once, the others not at all.
TEST_F(lookup_test, NoAddressGoesToTheBackup) {
  dns("silent");
  const std::string backup = unique_loopback("backup");
  conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n" + backup + " 5692\n");
  gateway_sim::server &sim = start_sim_at(backup);
  load();
  call_result first;
  const double first_s = seconds_of([&] { first = call_ext(); });
  EXPECT_TRUE(accepted(first)) << first.err;
  EXPECT_GE(first_s, 0.9);
  EXPECT_LT(first_s, BOUND_S);
  for (int i = 0; i < 10; ++i) {
    call_result r;
    const double took = seconds_of([&] { r = call_ext(); });
    EXPECT_TRUE(accepted(r)) << i << ": " << r.err;
    EXPECT_LT(took, NO_WAIT_S) << i;
  }
  EXPECT_EQ(sim.records().size(), 11u);
  EXPECT_LE(queries(), 2) << "one look-up: the resolver's two tries";
}

// No address and no other server: the look-up's own failure, in full, and
// within the bound. A definite answer or SERVFAIL fails at once; the next
// call, within the TTL, does not look the name up again.
TEST_F(lookup_test, NoAddressAloneFailsAsTheLookUpFails) {
  const struct {
    const char *mode;
    double least_s;
  } cases[] = {{"silent", 0.9}, {"nxdomain", 0.0}, {"servfail", 0.0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    dns(c.mode);
    load();
    for (int i = 0; i < 2; ++i) {
      const int before = queries();
      call_result r;
      const double took = seconds_of([&] { r = call_ext(); });
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.err, DNS_TEXT);
      EXPECT_EQ(r.reply_len, 96u);
      EXPECT_EQ(std::string(r.reply.begin(), r.reply.end()), filler());
      EXPECT_EQ(r.whole[96], 0xEE) << "nothing past the filler is written";
      EXPECT_EQ(r.extra, EXTRA_UNSET);
      EXPECT_EQ(r.extra_len, 12345u);
      EXPECT_LT(took, i == 0 ? BOUND_S : NO_WAIT_S);
      if (i == 0) {
        EXPECT_GE(took, c.least_s);
      } else {
        EXPECT_EQ(queries(), before) << "the failure stands for the TTL";
      }
    }
    unload_fully();
  }
}

// The call's deadline bounds the look-up's wait as it bounds every other
// one: a silent DNS server ends the call by the deadline with the look-up's
// failure, and the trace names the stage.
TEST_F(lookup_test, DeadlineEndsTheLookUpStage) {
  set_env("DOVIRA_CALL_TIMEOUT_MS", "200");
  dns("silent");
  const std::filesystem::path trace = conf_dir_.path() / "deadline.log";
  set_env("DOVIRA_TRACE", trace.string().c_str());
  load();
  call_result r;
  const double took = seconds_of([&] { r = call_ext(); });
  unload();
  unset_env("DOVIRA_TRACE");
  unset_env("DOVIRA_CALL_TIMEOUT_MS");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, DNS_TEXT);
  EXPECT_EQ(r.reply_len, 96u);
  EXPECT_GE(took, 0.15);
  EXPECT_LT(took, 0.2 + NO_WAIT_S);
  EXPECT_EQ(lines_with(read_all(trace), {"event=done", "deadline_stage=lookup"}), 1u);
}

// TTL 0: a look-up on every call, and a failed one ends the call as it
// always did, even with a backup in the table.
TEST_F(lookup_test, TtlZeroLooksUpOnEveryCall) {
  set_env("DOVIRA_LOOKUP_TTL", "0");
  const std::string backup = unique_loopback("backup");
  conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n" + backup + " 5692\n");
  gateway_sim::server &spare = start_sim_at(backup);
  start_sim();
  load();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(accepted(call_ext())) << i;
  EXPECT_EQ(queries(), 5);
  // The earlier answers count for nothing once the name fails.
  for (const char *mode : {"servfail", "nxdomain", "silent"}) {
    dns(mode);
    call_result r;
    const double took = seconds_of([&] { r = call_ext(); });
    EXPECT_EQ(r.rc, -1) << mode;
    EXPECT_EQ(r.err, DNS_TEXT) << mode;
    EXPECT_LT(took, BOUND_S) << mode;
  }
  EXPECT_TRUE(spare.records().empty());
}

TEST_F(lookup_test, ManyThreadsMeetOneRefresh) {
  set_env("DOVIRA_LOOKUP_TTL", "1");
  start_sim();
  load();
  ASSERT_TRUE(accepted(call_ext()));
  sleep_ms(1100);
  const int before = queries();
  constexpr int THREADS = 32;
  std::atomic<int> ready{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < THREADS; ++t) {
    pool.emplace_back([&] {
      ready.fetch_add(1);
      for (int spin = 0; spin < 100000 && ready.load() < THREADS; ++spin) std::this_thread::yield();
      if (accepted(call_ext())) ok.fetch_add(1);
    });
  }
  for (std::thread &th : pool) th.join();
  EXPECT_EQ(ok.load(), THREADS);
  sleep_ms(300);
  EXPECT_EQ(queries(), before + 1);
}

// Threads that all start without an address share one look-up, whether it
// answers or the server stays silent (then the backup serves them).
TEST_F(lookup_test, ManyThreadsWithoutAnAddressShareOneLookUp) {
  const std::string backup = unique_loopback("backup");
  conf_dir_.write("sys_svr.conf", "127.0.0.1 1\n" + backup + " 5692\n");
  start_sim_at(backup);
  start_sim();
  for (const char *mode : {"answer", "silent"}) {
    SCOPED_TRACE(mode);
    dns(std::string(mode) == "answer" ? "answer " + gateway_ : mode);
    load();
    const int before = queries();
    constexpr int THREADS = 16;
    std::atomic<int> ready{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> pool;
    const double took = seconds_of([&] {
      for (int t = 0; t < THREADS; ++t) {
        pool.emplace_back([&] {
          ready.fetch_add(1);
          for (int spin = 0; spin < 100000 && ready.load() < THREADS; ++spin) {
            std::this_thread::yield();
          }
          for (int i = 0; i < 3; ++i) {
            if (accepted(call_ext())) ok.fetch_add(1);
          }
        });
      }
      for (std::thread &th : pool) th.join();
    });
    EXPECT_EQ(ok.load(), 3 * THREADS);
    EXPECT_LT(took, BOUND_S);
    EXPECT_LE(queries() - before, std::string(mode) == "answer" ? 1 : 2);
    unload_fully();
  }
}

// Threads that have a kept address while the server goes silent past the
// TTL: each refresh is started by one call, and no other call waits for it.
// Where the look-up can only run to its end on the calling thread, that one
// call may wait for it; never two calls at once.
TEST_F(lookup_test, KeptAddressServesEveryThreadThroughTheRefreshes) {
  set_env("DOVIRA_LOOKUP_TTL", "1");
  start_sim();
  load();
  ASSERT_TRUE(accepted(call_ext()));
  dns("silent");
  constexpr int THREADS = 8;
  struct slow_call {
    double from_s, to_s;
  };
  std::vector<std::vector<slow_call>> slow(THREADS);
  std::atomic<int> refused{0};
  const auto origin = std::chrono::steady_clock::now();
  const auto since = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < THREADS; ++t) {
    pool.emplace_back([&, t] {
      while (since() < 3.5) {
        const double from = since();
        if (!accepted(call_ext())) refused.fetch_add(1);
        const double to = since();
        if (to - from >= NO_WAIT_S) slow[static_cast<size_t>(t)].push_back({from, to});
      }
    });
  }
  for (std::thread &th : pool) th.join();
  EXPECT_EQ(refused.load(), 0);
  std::vector<slow_call> all;
  for (const auto &v : slow) all.insert(all.end(), v.begin(), v.end());
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_FALSE(all[i].from_s < all[j].to_s && all[j].from_s < all[i].to_s)
          << "two calls waited together: " << all[i].from_s << "-" << all[i].to_s << " and "
          << all[j].from_s << "-" << all[j].to_s;
    }
  }
}

// TTL 0 and a silent server: calls at once share the look-up, and each
// gives up at its own bound, none after another's look-up.
TEST_F(lookup_test, TtlZeroConcurrentCallsEachKeepTheirBound) {
  set_env("DOVIRA_LOOKUP_TTL", "0");
  dns("silent");
  load();
  for (int round = 0; round < 2; ++round) {
    constexpr int THREADS = 4;
    std::vector<double> took(THREADS);
    std::vector<call_result> results(THREADS);
    std::vector<std::thread> pool;
    for (int t = 0; t < THREADS; ++t) {
      pool.emplace_back([&, t] {
        const auto i = static_cast<size_t>(t);
        took[i] = seconds_of([&] { results[i] = call_ext(); });
      });
    }
    for (std::thread &th : pool) th.join();
    for (size_t i = 0; i < THREADS; ++i) {
      EXPECT_EQ(results[i].err, DNS_TEXT) << round << "/" << i;
      EXPECT_LT(took[i], BOUND_S) << round << "/" << i;
    }
  }
}

// An unload that meets a look-up under way neither waits for it nor frees
// it; the next load starts afresh.
TEST_F(lookup_test, UnloadLeavesALookUpUnderWay) {
  dns("silent");
  start_sim();
  load();
  EXPECT_EQ(call_ext().err, DNS_TEXT);
  const double unload_s = seconds_of([&] { unload(); });
  EXPECT_LT(unload_s, NO_WAIT_S);
  unload_fully();
  dns("answer " + gateway_);
  load();
  EXPECT_TRUE(accepted(call_ext()));
}

}  // namespace
}  // namespace dovi_test
