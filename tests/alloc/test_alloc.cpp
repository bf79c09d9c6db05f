// SPDX-License-Identifier: MIT
// A request allocates nothing from the heap: with every allocator entry point
// of the process counted on the calling threads, whole requests through the
// real shared library, successful and failed, add nothing. The gateway is
// given as a dotted address, so no resolver runs (a name look-up allocates
// inside the C library), or by a name whose address the look-up cache
// already holds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc/alloc_counter.h"
#include "api/e2e_fixture.h"
#include "support/test_dns.h"

namespace dovi_test {
namespace {

struct outcome {
  int32_t rc = 0;
  bool err_empty = false;
};

class alloc_test : public e2e_test {
 protected:
  // One request with buffers on the stack; only the call itself is counted.
  outcome counted_request(bool short_form) {
    uint8_t reply[512];
    uint32_t reply_len = sizeof reply;
    char err[256] = "";
    int32_t extra = 0;
    uint32_t extra_len = 0;
    outcome o;
    {
      counting_scope scope;
      o.rc = short_form ? lib_.req(7, 42, "10.1.2.3", reply, &reply_len, err, sizeof err)
                        : lib_.req_ext(7, 42, "10.1.2.3", reply, &reply_len, err, sizeof err,
                                       &extra, &extra_len);
    }
    o.err_empty = err[0] == '\0';
    return o;
  }

  static std::string stacks() {
    std::string text;
    for (const std::string &s : counted_alloc_stacks()) text += s;
    return text;
  }
};

// Without this the zero counts below would prove nothing.
TEST_F(alloc_test, CounterSeesEveryKindOfAllocation) {
  ASSERT_TRUE(malloc_is_interposed()) << "calls from shared libraries would not be counted";
  reset_alloc_counts();
  {
    counting_scope scope;
    void *volatile p = std::malloc(16);
    std::free(p);
    p = std::calloc(2, 8);
    std::free(p);
    p = std::malloc(8);
    p = std::realloc(p, 64);
    std::free(p);
    auto s = std::make_unique<std::string>(100, 'x');
    char *volatile d = strdup("made inside the C library");
    std::free(d);
  }
  const alloc_counts c = counted_allocs();
  EXPECT_EQ(c.malloc_calls, 3u);
  EXPECT_EQ(c.calloc_calls, 1u);
  EXPECT_EQ(c.realloc_calls, 1u);
  EXPECT_GE(c.new_calls, 2u);
  EXPECT_FALSE(counted_alloc_stacks().empty());

  reset_alloc_counts();
  void *volatile outside = std::malloc(16);
  std::free(outside);
  EXPECT_EQ(counted_allocs().total(), 0u) << "a thread outside a scope is not counted";
}

TEST_F(alloc_test, ThousandRequestsOnFourThreadsAllocateNothing) {
  start_sim();
  load();
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 250;
  reset_alloc_counts();
  std::vector<int> accepted(THREADS, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < THREADS; ++t) {
    pool.emplace_back([this, t, &accepted] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // Both exported functions: the short form has a spare area of its own.
        const outcome o = counted_request(i % 2 == 1);
        if (o.rc == 0 && o.err_empty) ++accepted[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread &th : pool) th.join();

  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(accepted[static_cast<size_t>(t)], PER_THREAD);
  const alloc_counts c = counted_allocs();
  EXPECT_EQ(c.total(), 0u) << "malloc " << c.malloc_calls << ", calloc " << c.calloc_calls
                           << ", realloc " << c.realloc_calls << ", new " << c.new_calls << "\n"
                           << stacks();
}

// The failure paths build their texts (the system's error messages among
// them) in the caller's buffer too.
TEST_F(alloc_test, FailedRequestsAllocateNothing) {
  const struct {
    const char *fault;
    int32_t rc;
  } cases[] = {
      {"close-after-read", 4}, {"reset", 4},     {"half-cipher", 4},  {"frame-len=600", 6},
      {"garbage", 1},          {"operation", 3}, {"body-len=485", 5}, {"msg-type=1", 2},
  };
  gateway_sim::config cfg;
  for (const auto &c : cases) cfg.script.push_back(fault_of(c.fault));
  gateway_sim::server &sim = start_sim(cfg);
  load();

  reset_alloc_counts();
  for (const auto &c : cases) {
    const outcome o = counted_request(false);
    EXPECT_EQ(o.rc, c.rc) << c.fault;
    EXPECT_FALSE(o.err_empty) << c.fault;
  }
  sim.stop();
  const outcome refused = counted_request(false);
  EXPECT_EQ(refused.rc, 9) << "nothing listens any more";

  const alloc_counts c = counted_allocs();
  EXPECT_EQ(c.total(), 0u) << stacks();
}

// With the trace on, each line is formatted on the calling thread's stack.
TEST_F(alloc_test, TracedRequestsAllocateNothing) {
  temp_dir trace_dir;
  const std::string trace_path = (trace_dir.path() / "trace.log").string();
  set_env("DOVIRA_TRACE", trace_path.c_str());
  gateway_sim::config cfg;
  cfg.script = {fault_of("close-after-read"), fault_of("operation")};
  start_sim(cfg);
  load();
  unset_env("DOVIRA_TRACE");

  reset_alloc_counts();
  EXPECT_EQ(counted_request(false).rc, 4);
  EXPECT_EQ(counted_request(false).rc, 3);
  EXPECT_EQ(counted_request(true).rc, 0);
  const alloc_counts c = counted_allocs();
  EXPECT_EQ(c.total(), 0u) << stacks();
  EXPECT_GT(std::filesystem::file_size(trace_path), 0u) << "the trace was written";
}

// A call served from the look-up cache allocates nothing; only the miss
// that filled it ran the resolver. Needs its DNS server (run_with_dns.sh).
TEST_F(alloc_test, NamedGatewayFromTheCacheAllocatesNothing) {
  test_dns dns;
  if (!test_dns_from_env(&dns)) GTEST_SKIP() << "needs its DNS server: run through run_with_dns.sh";
  set_env("DOVIRA_GATEWAY_HOST", dns.name.c_str());
  unset_env("DOVIRA_LOOKUP_TTL");
  test_dns_set(dns, "answer " + gateway_);
  start_sim();
  load();
  ASSERT_EQ(counted_request(false).rc, 0);
  reset_alloc_counts();
  for (int i = 0; i < 200; ++i) {
    const outcome o = counted_request(i % 2 == 1);
    ASSERT_TRUE(o.rc == 0 && o.err_empty) << i;
  }
  const alloc_counts c = counted_allocs();
  EXPECT_EQ(c.total(), 0u) << stacks();
  EXPECT_EQ(test_dns_queries(dns), 1);
}

}  // namespace
}  // namespace dovi_test
