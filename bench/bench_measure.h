// SPDX-License-Identifier: MIT
// Closed-loop load: a number of threads each run one request after the other
// for a fixed time; every request's latency is kept, and the figures of one
// round are computed from all of them.
#ifndef DOVI_BENCH_MEASURE_H
#define DOVI_BENCH_MEASURE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace dovi_bench {

struct figures {
  double rps = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0, max_us = 0;
  // CPU time of the calling threads per request, kernel time of their system
  // calls included: less disturbed by other load than the latency.
  double cpu_us = 0;
  uint64_t requests = 0;
  uint64_t errors = 0;  // requests whose outcome was not the expected reply
  // Context switches of the calling threads per request, voluntary and not.
  double ctx_per_request = 0;
  // What the rest of the process (the in-process gateway) spent meanwhile:
  // CPU time and context switches per request, and its busy share of the
  // server threads it has (set by the caller, who knows their number).
  double server_cpu_us = 0;
  double server_ctx_per_request = 0;
  double server_busy = 0;
  double wall_s = 0;
};

// One request on the given thread (0 .. threads-1); true when it got the
// expected reply.
using request_fn = std::function<bool(int thread_index)>;

// Runs fn on `threads` threads for `seconds`, all starting together.
figures measure(int threads, double seconds, const request_fn &fn);

// Runs fa and fb on the same `threads` threads in turns: fa for `slice`
// seconds, then fb, then fa again, until each has had `seconds`; fb starts
// when `b_first`. Every thread ends its request before a turn changes, and
// a side's window is its turns' own time, so the two sides see the same
// threads and the same moments of the machine and differ only in what a
// request does. A turn in which a side ran nothing still counts its time.
void measure_paired(int threads, double seconds, double slice, bool b_first, const request_fn &fa,
                    const request_fn &fb, figures *a, figures *b);

// The latencies of a plain sequence of `count` requests on this thread.
figures measure_sequence(int count, const request_fn &fn);

// Bytes of stack that fn uses on a thread of its own, beyond what starting
// a thread takes.
size_t request_stack(const std::function<void()> &fn);

// The median of the values (0 for none).
double median(std::vector<double> values);

}  // namespace dovi_bench

#endif
