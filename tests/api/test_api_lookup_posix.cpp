// SPDX-License-Identifier: MIT
// The look-up in the child of a fork: a look-up the parent had under way
// never ends there. A child forked without one looks names up itself; one
// forked during a look-up does not call the resolver at all.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/lookup_fixture.h"

namespace dovi_test {
namespace {

class lookup_fork_test : public named_gateway_test {
 protected:
  void SetUp() override { set_up_named("1"); }
  // Runs one call in a child of a fork and returns its exit status: 0 when the
  // call was accepted, 1 when it failed with the look-up's failure within
  // max_s, 2 for anything else; a call that never ends is ended by alarm().
  int call_in_child(double max_s) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      alarm(20);
      call_result r;
      const double took = seconds_of([&] { r = call_ext(); });
      if (r.rc == 0 && r.err.empty()) _exit(0);
      _exit(r.rc == -1 && r.err == "Can't get IP from DNS svr!!" && took < max_s ? 1 : 2);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// A child forked with no look-up under way looks the name up itself.
TEST_F(lookup_fork_test, ChildStartsItsOwnLookUp) {
  dns("answer " + gateway_);
  start_sim();
  load();
  EXPECT_EQ(call_in_child(5.0), 0) << "the child's call was not served by a look-up of its own";
}

// A child forked while the parent's look-up was under way never calls the
// resolver: the resolver's helper thread may have held the C library's own
// lock at the fork, and a look-up that needs it would wait for ever in the
// child. Its call fails as a look-up that may pass, at once.
TEST_F(lookup_fork_test, ChildForkedDuringALookUpDoesNotWaitForTheResolver) {
  dns("silent");
  start_sim();
  load();
  // The look-up goes on in the resolver (ten seconds of tries) after the
  // call has given up.
  EXPECT_EQ(call_ext().err, "Can't get IP from DNS svr!!");
  sleep_ms(1100);
  dns("answer " + gateway_);
  EXPECT_EQ(call_in_child(0.5), 1);
}

// In a fork child the look-up is synchronous: the call that refreshes the
// kept address runs the whole look-up itself and waits for the resolver
// (one second here, against a silent server), while every other call keeps
// its kept address and goes on at once. The failure is dated when the
// look-up ended, so the next refresh comes a whole TTL (2 s) after it.
TEST_F(lookup_fork_test, InAChildOnlyTheCallThatLooksUpWaitsForTheResolver) {
  // One try of one second: a silent server costs the look-up that long.
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
  set_env("DOVIRA_LOOKUP_TTL", "2");
  dns("answer " + gateway_);
  start_sim();
  load();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    if (!call_ext().err.empty()) _exit(2);  // the child's own look-up gives the address
    dns("silent");
    sleep_ms(2100);
    using clock = std::chrono::steady_clock;
    std::mutex m;
    std::vector<std::pair<double, double>> slow;  // start and end of each slow call, s
    int fast = 0, failed = 0;
    const clock::time_point t0 = clock::now();
    auto at = [&t0] { return std::chrono::duration<double>(clock::now() - t0).count(); };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        while (at() < 2.5) {
          const double start = at();
          const bool ok = call_ext().err.empty();
          const double end = at();
          std::lock_guard<std::mutex> lock(m);
          if (!ok) ++failed;
          if (end - start > 0.5) {
            slow.emplace_back(start, end);
          } else {
            ++fast;
          }
        }
      });
    }
    for (auto &th : threads) th.join();
    std::sort(slow.begin(), slow.end());
    for (size_t i = 1; i < slow.size(); ++i) {
      if (slow[i].first < slow[i - 1].second) _exit(3);  // two calls waited at once
    }
    _exit(failed != 0 ? 4 : slow.size() != 1 ? 5 : fast < 50 ? 6 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by a signal";
  const char *why[] = {"",
                       "",
                       "the child's first call failed",
                       "two calls waited for the look-up at once",
                       "a call failed although the address was kept",
                       "not exactly one call waited: the failure's time or the refresh is wrong",
                       "too few calls went on with the kept address"};
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code, 0) << (code > 0 && code < 7 ? why[code] : "unexpected exit");
  unsetenv("RES_OPTIONS");
}

}  // namespace
}  // namespace dovi_test
