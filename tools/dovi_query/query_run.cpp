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
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace dovi_query {

namespace {

using steady = std::chrono::steady_clock;

// The figures of a run, gathered as the outcomes are handed over.
struct run_tally {
  // Keyed by (failed, code). Since false sorts before true, walking the map gives server results
  // first and then failures, each by rising code, which is the order run_summary promises.
  std::map<std::pair<bool, int32_t>, outcome_count> outcomes;
  std::map<std::pair<std::string, int>, server_count> servers;
  std::vector<uint64_t> latencies_us;
  uint64_t key_hint_calls = 0;
  bool traced = false;
};

void record(run_tally *tally, const outcome &o) {
  outcome_count &c = tally->outcomes[{o.failed, o.result}];
  // operator[] has just created the entry if the pair is new, so a zero count marks its first
  // outcome. Later error texts for the same pair are dropped.
  if (c.count == 0) {
    c.failed = o.failed;
    c.code = o.result;
    c.first_error = o.error;
  }
  ++c.count;
  tally->latencies_us.push_back(o.latency_us);
  // Server figures and key hints rest on the trace, so a call without facts adds to neither,
  // though its outcome and latency are already counted.
  if (!o.facts.seen) return;
  tally->traced = true;
  server_count &sc = tally->servers[{o.facts.server, o.facts.slot}];
  sc.server = o.facts.server;
  sc.slot = o.facts.slot;
  ++(o.failed ? sc.failed : sc.accepted);
  if (o.failed && earns_key_hint(o.facts)) ++tally->key_hint_calls;
}

// Shared by the workers and the thread that waits for them; owned jointly,
// since workers left running after Ctrl-C outlive run_requests.
struct run_state {
  library_entry_points lib;
  request_params req;
  uint64_t count = 0;
  std::function<void(uint64_t, const outcome &)> each_result;
  const std::atomic<bool> *stop = nullptr;
  trace_collector *trace = nullptr;
  // Hands out request indexes from 0. The atomic increment gives each index to one worker, and the
  // value runs past count as workers find nothing left.
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  std::mutex mu;  // guards what follows, and one each_result call at a time
  std::condition_variable finished;
  bool closed = false;  // the summary is made: outcomes from now on are dropped
  // Workers that have not ended yet. It is set before the first thread starts, so the waiting
  // thread can't see zero too early.
  int running = 0;
  run_tally tally;
};

void work(const std::shared_ptr<run_state> &st) {
  block_interrupts_in_this_thread();
  const auto stopped = [&st] { return st->stop != nullptr && st->stop->load(); };
  for (uint64_t i = st->next++; i < st->count && !stopped(); i = st->next++) {
    // The call runs without the lock, so requests overlap. The lock below covers the bookkeeping
    // and is released at the end of each pass, also on break, before the one after the loop is
    // taken.
    const outcome o = send_request(st->lib, st->req, st->trace);
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->closed) break;
    record(&st->tally, o);
    if (o.failed) ++st->failed;
    if (st->each_result) st->each_result(i + 1, o);
    // Counted under the same lock as the tally and after each_result has run, so a summary never
    // includes an outcome that was not handed over.
    ++st->done;
  }
  std::lock_guard<std::mutex> lock(st->mu);
  if (--st->running == 0) st->finished.notify_all();
}

// Fills in what the tally knows. The request count, thread count, times and interruption flags are
// left to run_requests.
run_summary summary_of(const run_tally &tally) {
  run_summary s;
  for (const auto &entry : tally.outcomes) {
    s.outcomes.push_back(entry.second);
    if (entry.second.failed)
      s.failed += entry.second.count;
    else
      s.accepted += entry.second.count;
  }
  for (const auto &entry : tally.servers) s.servers.push_back(entry.second);
  s.latencies_us = tally.latencies_us;
  std::sort(s.latencies_us.begin(), s.latencies_us.end());
  s.key_hint_calls = tally.key_hint_calls;
  s.traced = tally.traced;
  return s;
}

void show_progress(uint64_t done, uint64_t count, uint64_t failed, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::fprintf(stderr, "\r%llu/%llu requests, %llu failed, %.0f/s ",
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(failed), rate);
  std::fflush(stderr);
}

}  // namespace

outcome send_request(const library_entry_points &lib, const request_params &req,
                     trace_collector *trace) {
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
  // The call's lines are all in the channel once it has returned: read
  // them now, after the latency was taken, so that it is the library's.
  if (trace != nullptr) o.facts = trace->take(current_thread_id());
  return o;
}

uint64_t percentile(const std::vector<uint64_t> &sorted, double p) {
  if (sorted.empty()) return 0;
  // For 10 values p90 has rank 9 and index 8, and for 5 values p50 has rank ceil(2.5) = 3 and
  // index 2. A p of 0 gives rank 0, which the next line turns into the first element.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

run_summary run_requests(const library_entry_points &lib, const request_params &req, uint64_t count,
                         int threads, bool progress,
                         const std::function<void(uint64_t, const outcome &)> &each_result,
                         const std::atomic<bool> *stop, trace_collector *trace) {
  if (threads < 1) threads = 1;
  // A count of 0 leaves no threads, so the wait below ends at once and the summary is empty.
  if (static_cast<uint64_t>(threads) > count) threads = static_cast<int>(count);

  auto st = std::make_shared<run_state>();
  st->lib = lib;
  st->req = req;
  st->count = count;
  st->each_result = each_result;
  st->stop = stop;
  st->trace = trace;
  st->running = threads;
  std::vector<std::thread> workers;

  const auto start = steady::now();
  // Each thread holds its own shared_ptr, which keeps the state alive after this function returns.
  // The stop flag and the collector are held as plain pointers, so the caller must keep them alive
  // for any worker left running.
  for (int t = 0; t < threads; ++t) workers.emplace_back([st] { work(st); });

  // Every request ends within the library's own time-outs, so this loop ends
  // when the last worker does, or a moment after Ctrl-C.
  constexpr auto POLL = std::chrono::milliseconds(50);
  constexpr auto GRACE = std::chrono::milliseconds(200);
  bool shown = false;
  bool abandoned = false;
  std::optional<steady::time_point> stopped_at;
  std::unique_lock<std::mutex> lock(st->mu);
  // The lock is given up while waiting, which lets workers record their outcomes, and is held
  // again inside the loop body.
  while (!st->finished.wait_for(lock, POLL, [&] { return st->running == 0; })) {
    const auto now = steady::now();
    if (stop != nullptr && stop->load()) {
      if (!stopped_at) stopped_at = now;
      // The grace period counts from when this loop first saw the flag. With a check about every
      // 50 ms, it gives up roughly 200 to 250 ms after that.
      if (now - *stopped_at >= GRACE) {
        abandoned = true;
        break;
      }
    }
    const double seconds = std::chrono::duration<double>(now - start).count();
    if (progress && seconds > 1.0) {
      show_progress(st->done, count, st->failed, seconds);
      shown = true;
    }
  }
  // Set in the same locked stretch that builds the summary, so an outcome arriving later is
  // dropped instead of being reported but not counted.
  st->closed = true;
  run_summary s = summary_of(st->tally);
  s.requests = st->done;
  if (abandoned) s.unfinished = st->running;
  // Workers left running need this mutex to see that the run is closed and to end.
  lock.unlock();
  for (auto &w : workers) {
    if (abandoned)
      w.detach();
    else
      w.join();
  }
  const double seconds = std::chrono::duration<double>(steady::now() - start).count();
  if (shown) {
    show_progress(s.requests, count, s.failed, seconds);
    std::fputs("\n", stderr);
  }
  s.requested = count;
  // Judged by the number finished, not by the flag, so a Ctrl-C that comes after the last request
  // doesn't mark the run as interrupted.
  s.interrupted = s.requests < count;
  s.abandoned = abandoned;
  s.threads = threads;
  s.seconds = seconds;
  return s;
}

}  // namespace dovi_query
