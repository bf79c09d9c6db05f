// SPDX-License-Identifier: MIT
// A gateway given by name, looked up through the test's own DNS server
// (tests/api/run_with_dns.sh): a case is skipped when run without it.
// SYS_SOCKET_TIMEOUT is 1, so a call waits for a look-up at most one second.
#ifndef DOVI_TESTS_API_LOOKUP_FIXTURE_H
#define DOVI_TESTS_API_LOOKUP_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "api/e2e_fixture.h"
#include "support/test_dns.h"

namespace dovi_test {

class named_gateway_test : public e2e_test {
 protected:
  // ttl: DOVIRA_LOOKUP_TTL for the case, or nullptr to leave it unset.
  void set_up_named(const char *ttl) {
    e2e_test::SetUp();
    if (!test_dns_from_env(&dns_))
      GTEST_SKIP() << "needs its DNS server: run through run_with_dns.sh";
    set_env("DOVIRA_GATEWAY_HOST", dns_.name.c_str());
    set_env("SYS_SOCKET_TIMEOUT", "1");
    if (ttl == nullptr) {
      unset_env("DOVIRA_LOOKUP_TTL");
    } else {
      set_env("DOVIRA_LOOKUP_TTL", ttl);
    }
  }
  void TearDown() override {
    e2e_test::TearDown();
    unset_env("DOVIRA_LOOKUP_TTL");
  }

  // Unloads the library and waits (at most 30 s) until it is gone. On
  // Windows 7 and older a look-up that still blocks on a pool thread keeps
  // the library mapped until it ends, and a load meanwhile would get the
  // same instance, settings and cache; elsewhere it is gone at once.
  void unload_fully() {
    unload();
    for (int i = 0; i < 300 && library_is_mapped(); ++i) sleep_ms(100);
    ASSERT_FALSE(library_is_mapped());
  }

  void dns(const std::string &mode) { test_dns_set(dns_, mode); }
  int queries() const { return test_dns_queries(dns_); }

  test_dns dns_;
};

}  // namespace dovi_test

#endif
