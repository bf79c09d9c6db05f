// SPDX-License-Identifier: MIT
#include "query_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace dovi_query {

namespace {

using steady = std::chrono::steady_clock;

// The figures one worker gathers; merged once every worker has finished.
struct worker_tally {
  std::map<std::pair<bool, int32_t>, outcome_count> outcomes;
  std::vector<uint64_t> latencies_us;
};

void record(worker_tally *tally, const outcome &o) {
  outcome_count &c = tally->outcomes[{o.failed, o.result}];
  if (c.count == 0) {
    c.failed = o.failed;
    c.code = o.result;
    c.first_error = o.error;
  }
  ++c.count;
  tally->latencies_us.push_back(o.latency_us);
}

void show_progress(uint64_t done, uint64_t count, uint64_t failed, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::fprintf(stderr, "\r%llu/%llu requests, %llu failed, %.0f/s ",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(failed), rate);
  std::fflush(stderr);
}

}  // namespace

outcome send_request(const library_entry_points &lib, const request_params &req) {
  uint8_t reply[REPLY_CAPACITY] = {};
  char err[ERR_CAPACITY] = {};
  uint32_t reply_len = REPLY_CAPACITY;
  int32_t extra = 0;
  uint32_t extra_len = 0;
  outcome o;
  const auto start = steady::now();
  if (req.ext) {
    o.result = lib.req_ext(req.operation, req.query_value, req.client_ip.c_str(), reply, &reply_len,
                           err, ERR_CAPACITY, &extra, &extra_len);
  } else {
    o.result = lib.req(req.operation, req.query_value, req.client_ip.c_str(), reply, &reply_len,
                       err, ERR_CAPACITY);
  }
  const auto took = steady::now() - start;
  o.latency_us =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  // The library keeps the text terminated within the buffer; the bound only
  // guards against a copy of the library that does not.
  o.error.assign(err, strnlen(err, ERR_CAPACITY));
  o.failed = !o.error.empty();
  o.reply_len = reply_len;
  o.body.assign(reply, reply + std::min(reply_len, REPLY_CAPACITY));
  o.extra = extra;
  o.extra_len = extra_len;
  return o;
}

uint64_t percentile(const std::vector<uint64_t> &sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

run_summary run_requests(const library_entry_points &lib, const request_params &req, uint64_t count,
                         int threads, bool progress,
                         const std::function<void(uint64_t, const outcome &)> &each_result,
                         const std::atomic<bool> *stop) {
  if (threads < 1) threads = 1;
  if (static_cast<uint64_t>(threads) > count) threads = static_cast<int>(count);

  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  std::mutex result_mu;  // one each_result call at a time
  std::mutex finish_mu;
  std::condition_variable finished;
  int running = threads;
  std::vector<worker_tally> tallies(static_cast<size_t>(threads));
  std::vector<std::thread> workers;

  const auto start = steady::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      worker_tally &tally = tallies[static_cast<size_t>(t)];
      const auto stopped = [stop] { return stop != nullptr && stop->load(); };
      for (uint64_t i = next++; i < count && !stopped(); i = next++) {
        const outcome o = send_request(lib, req);
        record(&tally, o);
        if (o.failed) ++failed;
        if (each_result) {
          std::lock_guard<std::mutex> lock(result_mu);
          each_result(i + 1, o);
        }
        ++done;
      }
      std::lock_guard<std::mutex> lock(finish_mu);
      if (--running == 0) finished.notify_all();
    });
  }

  // Every request ends within the library's own time-outs, so this loop ends
  // when the last worker does.
  bool shown = false;
  {
    std::unique_lock<std::mutex> lock(finish_mu);
    while (!finished.wait_for(lock, std::chrono::milliseconds(250), [&] { return running == 0; })) {
      const double seconds = std::chrono::duration<double>(steady::now() - start).count();
      if (progress && seconds > 1.0) {
        show_progress(done, count, failed, seconds);
        shown = true;
      }
    }
  }
  for (auto &w : workers) w.join();
  const double seconds = std::chrono::duration<double>(steady::now() - start).count();
  if (shown) {
    show_progress(done, count, failed, seconds);
    std::fputs("\n", stderr);
  }

  run_summary s;
  s.requested = count;
  s.requests = done;
  s.interrupted = s.requests < count;
  s.threads = threads;
  s.seconds = seconds;
  std::map<std::pair<bool, int32_t>, outcome_count> merged;
  for (const auto &tally : tallies) {
    for (const auto &entry : tally.outcomes) {
      outcome_count &c = merged[entry.first];
      if (c.count == 0)
        c = entry.second;
      else
        c.count += entry.second.count;
    }
    s.latencies_us.insert(s.latencies_us.end(), tally.latencies_us.begin(),
                          tally.latencies_us.end());
  }
  for (const auto &entry : merged) {
    s.outcomes.push_back(entry.second);
    if (entry.second.failed)
      s.failed += entry.second.count;
    else
      s.accepted += entry.second.count;
  }
  std::sort(s.latencies_us.begin(), s.latencies_us.end());
  return s;
}

}  // namespace dovi_query
