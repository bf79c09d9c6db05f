// SPDX-License-Identifier: MIT
// The look-up in the child of a fork: a look-up the parent had under way
// never ends there, so the child starts its own.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "api/e2e_fixture.h"
#include "support/test_dns.h"

namespace dovi_test {
namespace {

class lookup_fork_test : public e2e_test {
 protected:
  void SetUp() override {
    e2e_test::SetUp();
    if (!test_dns_from_env(&dns_))
      GTEST_SKIP() << "needs its DNS server: run through run_with_dns.sh";
    set_env("DOVIRA_GATEWAY_HOST", dns_.name.c_str());
    set_env("SYS_SOCKET_TIMEOUT", "1");
    set_env("DOVIRA_LOOKUP_TTL", "1");
  }
  void TearDown() override {
    e2e_test::TearDown();
    unset_env("DOVIRA_LOOKUP_TTL");
  }
  test_dns dns_;
};

TEST_F(lookup_fork_test, ChildStartsItsOwnLookUp) {
  test_dns_set(dns_, "silent");
  start_sim();
  load();
  // The look-up goes on in the resolver (ten seconds of tries) after the
  // call has given up; past the TTL the parent's calls would wait for it.
  EXPECT_EQ(call_ext().err, "Can't get IP from DNS svr!!");
  sleep_ms(1100);
  test_dns_set(dns_, "answer " + gateway_);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const call_result r = call_ext();
    _exit(r.rc == 0 && r.err.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's call was not served by a look-up of its own";
}

}  // namespace
}  // namespace dovi_test
