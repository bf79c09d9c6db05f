// SPDX-License-Identifier: MIT
// Sending requests through the loaded library: one, or many on several
// threads with the figures a load run wants.
#ifndef DOVI_TOOLS_QUERY_RUN_H
#define DOVI_TOOLS_QUERY_RUN_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "library_loader.h"
#include "query_trace.h"

namespace dovi_query {

struct request_params {
  int32_t operation = 0;
  uint32_t query_value = 0;
  std::string client_ip;
  bool ext = false;  // the 9-argument form, which hands back the extra value
};

// What one call gave back. A call failed exactly when its error text is
// not empty; the result code alone cannot tell (a server may send any value).
struct outcome {
  int32_t result = 0;
  bool failed = false;
  std::string error;
  uint32_t reply_len = 0;
  std::vector<uint8_t> body;  // the first reply_len bytes of the reply buffer
  int32_t extra = 0;          // with ext only
  uint32_t extra_len = 0;     // with ext only: 4 once the exchange ran
  uint64_t latency_us = 0;
  call_facts facts;  // from the library's trace, when the tool reads it
};

// The reply buffer offered to the library: room for the longest body a
// gateway may send. The error buffer is twice the required minimum.
constexpr uint32_t REPLY_CAPACITY = REPLY_BODY_MAX;
constexpr uint32_t ERR_CAPACITY = 2 * ERR_TEXT_MIN;

// Sends one request; with a collector, the trace's facts of the call are
// taken from it.
outcome send_request(const library_entry_points &lib, const request_params &req,
                     trace_collector *trace);

// How often one (failed, code) pair came back, with the first error text.
struct outcome_count {
  bool failed = false;
  int32_t code = 0;
  uint64_t count = 0;
  std::string first_error;
};

// How many calls one server answered: accepted and failed, by the
// connection the trace saw (an empty server: no connection was made).
struct server_count {
  std::string server;
  int slot = -1;
  uint64_t accepted = 0;
  uint64_t failed = 0;
};

struct run_summary {
  uint64_t requests = 0;   // requests sent and finished
  uint64_t requested = 0;  // --count
  bool interrupted = false;
  // Stopped by Ctrl-C while calls were still under way; they were left to
  // run and the process must end without unloading the library.
  bool abandoned = false;
  int unfinished = 0;           // the calls left running then
  uint64_t key_hint_calls = 0;  // failures that another cipher key explains
  bool traced = false;          // the facts above come from the trace
  int threads = 0;
  uint64_t accepted = 0;
  uint64_t failed = 0;
  std::vector<outcome_count> outcomes;  // server results first, then failures, by code
  std::vector<server_count> servers;    // in the order of server text
  std::vector<uint64_t> latencies_us;   // sorted
  double seconds = 0;                   // wall time of the whole run
};

// Nearest-rank percentile (p from 0 to 100) of sorted values; 0 when empty.
uint64_t percentile(const std::vector<uint64_t> &sorted, double p);

// Sends count requests on threads threads (at most count). Each outcome is
// handed to each_result (if set) as soon as it is known, from the worker's
// thread, one call at a time, with its 1-based request number. With
// progress set, a progress line is kept on standard error once the run has
// taken more than a second. Once *stop (if given) is set, no further request
// is started; the ones under way get a moment to finish, and those still
// running then are left to run (the summary says abandoned): no outcome is
// handed over after the summary is made, and the summary counts exactly the
// outcomes handed over.
run_summary run_requests(const library_entry_points &lib, const request_params &req, uint64_t count,
                         int threads, bool progress,
                         const std::function<void(uint64_t, const outcome &)> &each_result,
                         const std::atomic<bool> *stop, trace_collector *trace);

}  // namespace dovi_query

#endif
