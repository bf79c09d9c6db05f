// SPDX-License-Identifier: MIT
// The look-up in the child of a fork: a look-up the parent had under way
// never ends there. A child forked without one looks names up itself; one
// forked during a look-up does not call the resolver at all.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace dovi_test
