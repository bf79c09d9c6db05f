// SPDX-License-Identifier: MIT
// The test's own DNS server, as tests/api/run_with_dns.sh starts it: the name
// it answers, its control file and its query count, passed in the
// environment.
#ifndef DOVI_TESTS_SUPPORT_TEST_DNS_H
#define DOVI_TESTS_SUPPORT_TEST_DNS_H

#include <string>

namespace dovi_test {

struct test_dns {
  std::string addr;     // where the server listens (port 53)
  std::string name;     // the one name it answers
  std::string control;  // its control file
  std::string count;    // the file holding its query count
};

// The server of this run, or false when the program was not started through
// run_with_dns.sh. Aborts the process when the resolver configuration names
// any server but this one: no query may leave loopback. (Under Wine the
// program cannot read the file its resolver reads; the namespace runner
// checks it instead.)
bool test_dns_from_env(test_dns *dns);
// Switches the server: "answer A.B.C.D", "silent", "servfail" or "nxdomain".
void test_dns_set(const test_dns &dns, const std::string &mode);
// Queries the server has seen so far.
int test_dns_queries(const test_dns &dns);

}  // namespace dovi_test

#endif
