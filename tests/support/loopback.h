// SPDX-License-Identifier: MIT
// Loopback addresses of their own for tests that listen on a fixed port.
#ifndef DOVI_TESTS_SUPPORT_LOOPBACK_H
#define DOVI_TESTS_SUPPORT_LOOPBACK_H

#include <string>

namespace dovi_test {

// A loopback address (127.x.y.z) derived from the running test's name, the
// given salt and a value drawn once per process: concurrently running
// tests, also those of other test processes on the same machine (another
// build running the same suites), do not share one.
std::string loopback_for_test(const std::string &salt);

}  // namespace dovi_test

#endif
