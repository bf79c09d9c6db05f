// SPDX-License-Identifier: MIT
// Counts heap allocations made on chosen threads. The test executable
// defines malloc, calloc, realloc and the replaceable operator new itself,
// so every allocation in the process comes through here: from the test's
// own code, from the C and C++ runtimes, and from any shared library the
// process loads. Only allocations made on a thread inside a counting_scope
// are counted, so the simulator's threads and the test harness stay out.
#ifndef DOVI_TESTS_ALLOC_ALLOC_COUNTER_H
#define DOVI_TESTS_ALLOC_ALLOC_COUNTER_H

#include <cstdint>
#include <string>
#include <vector>

namespace dovi_test {

struct alloc_counts {
  uint64_t malloc_calls = 0;
  uint64_t calloc_calls = 0;
  uint64_t realloc_calls = 0;
  uint64_t new_calls = 0;
  uint64_t total() const { return malloc_calls + calloc_calls + realloc_calls + new_calls; }
};

// Counting is on for the calling thread while one of these lives.
class counting_scope {
 public:
  counting_scope();
  ~counting_scope();
  counting_scope(const counting_scope &) = delete;
  counting_scope &operator=(const counting_scope &) = delete;
};

void reset_alloc_counts();
alloc_counts counted_allocs();
// The call stacks of the first few counted allocations, symbolised, one
// frame per line.
std::vector<std::string> counted_alloc_stacks();
// Whether the process-wide name "malloc" is the counting one, which is what
// calls from shared libraries (and the runtime itself) bind to.
bool malloc_is_interposed();

}  // namespace dovi_test

#endif
