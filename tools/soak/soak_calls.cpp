// SPDX-License-Identifier: MIT
// The callers: each thread calls the library without pause, every call with
// values of its own, and checks what came back against the invariants.
#include <arpa/inet.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "proto/byte_order.h"
#include "soak.h"

namespace soak {

namespace {

// A look-up against a silent DNS server costs one resolver time-out (the
// soak sets it to 1 s); the rest is slack for a loaded machine.
constexpr int64_t LOOKUP_BOUND_MS = 2500;
constexpr int64_t BOUND_SLACK_MS = 1000;
// A failure this close to the deadline counts as the deadline's.
constexpr int64_t DEADLINE_MARGIN_MS = 10;
constexpr size_t ERR_SIZE = 512;
constexpr uint32_t REPLY_CAPACITY = 512;

struct request {
  int32_t op;
  uint32_t value;
  char client[20];
  uint8_t client_bytes[4];
};

// What one call gave back, in the host's own buffers.
struct outcome {
  int32_t rc = 0;
  uint8_t reply[REPLY_CAPACITY];
  uint32_t reply_len = REPLY_CAPACITY;
  char err[ERR_SIZE] = "";
  int32_t extra = -1;
  uint32_t extra_len = 0;
};

void call(req_ext_fn fn, const request &rq, outcome *out) {
  out->rc = fn(rq.op, rq.value, rq.client, out->reply, &out->reply_len, out->err, ERR_SIZE,
               &out->extra, &out->extra_len);
}

request make_request(int index, uint32_t value) {
  request r{};
  r.op = index + 1;
  r.value = value;
  r.client_bytes[0] = 10;
  r.client_bytes[1] = static_cast<uint8_t>(index % 250);
  r.client_bytes[2] = static_cast<uint8_t>(value >> 8);
  r.client_bytes[3] = static_cast<uint8_t>(value);
  std::snprintf(r.client, sizeof r.client, "%u.%u.%u.%u", r.client_bytes[0], r.client_bytes[1],
                r.client_bytes[2], r.client_bytes[3]);
  return r;
}

// The bound of a call without a deadline: the look-up, a connection wait
// per position, the three transfer waits, and a reply dripped byte by byte.
int64_t design_bound_ms(const call_rules &rules) {
  const int64_t wait_ms = static_cast<int64_t>(rules.socket_timeout_s) * 1000;
  return LOOKUP_BOUND_MS + rules.servers * wait_ms + 3 * wait_ms +
         static_cast<int64_t>(REPLY_WIRE_BYTES) * DRIP_MS + BOUND_SLACK_MS;
}

std::string hex_of(const uint8_t *p, uint32_t n) {
  std::string s;
  char b[4];
  for (uint32_t i = 0; i < n && i < 64; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// Whether a failed call broke the healthy-server rule. It did when the
// look-up gave an address throughout and the failover had to reach a server
// that was healthy throughout: in slot order (when the library reports it
// keeps that order), every server before it refused or left connections
// unanswered throughout; in any order, every other server did. A server
// that accepts and then fails, or any change during the call, may fail it,
// and so may a deadline.
bool failure_excused(const world &w, const call_rules &rules, int64_t t0_us, int64_t latency_us,
                     std::string *why) {
  if (w.reach_of(w.servers(), t0_us, rules.dns_window_us) != reach::healthy) return true;
  if (rules.call_timeout_ms > 0 &&
      latency_us >= (rules.call_timeout_ms - DEADLINE_MARGIN_MS) * 1000) {
    return true;
  }
  bool any_healthy = false;
  for (int i = 0; i < w.servers(); ++i) {
    const reach r = w.reach_of(i, t0_us, rules.dns_window_us);
    if (r == reach::healthy) {
      any_healthy = true;
      if (rules.slot_order) {
        *why = "the call failed although server " + std::to_string(i) +
               " was healthy throughout and every server before it in slot order refused or "
               "left its connections unanswered throughout";
        return false;
      }
    }
    if (r == reach::accept_fails || r == reach::unsettled) return true;
  }
  if (!any_healthy) return true;
  *why =
      "the call failed although a server was healthy throughout and every other one refused "
      "or left its connections unanswered throughout";
  return false;
}

// In slot order the first server that accepts answers: a success from a
// later one while an earlier one was healthy throughout skipped it.
bool order_kept(const world &w, const call_rules &rules, int64_t t0_us, int server,
                std::string *why) {
  if (!rules.slot_order) return true;
  for (int i = 0; i < server && i < w.servers(); ++i) {
    if (w.reach_of(i, t0_us, rules.dns_window_us) == reach::healthy) {
      *why = "server " + std::to_string(server) + " answered although server " + std::to_string(i) +
             ", earlier in slot order, was healthy throughout";
      return false;
    }
  }
  return true;
}

}  // namespace

void run_state::add(const tally &mine, const std::map<std::string, uint64_t> &texts) {
  std::lock_guard<std::mutex> lock(mu);
  total.merge(mine);
  phase.merge(mine);
  for (const auto &t : texts) causes[t.first] += t.second;
}

void run_state::report(violation v) {
  std::lock_guard<std::mutex> lock(mu);
  violations.push_back(std::move(v));
  stop = true;
}

void caller(int index, req_ext_fn fn, const call_rules &rules, const world &w, run_state &state,
            int64_t until_us) {
  tally mine;
  std::map<std::string, uint64_t> texts;
  uint8_t swapped[ECHO_REPLY_LEN];
  bool have_swapped = false;
  uint64_t successes = 0;
  const int64_t bound_ms = design_bound_ms(rules);
  try {
    for (uint32_t value = static_cast<uint32_t>(index) * 7919u; !state.stop && now_us() < until_us;
         ++value) {
      const request rq = make_request(index, value);
      outcome out;
      const int64_t t0 = now_us();
      call(fn, rq, &out);
      const int64_t t1 = now_us();
      uint8_t *const reply = out.reply;
      const uint32_t reply_len = out.reply_len;
      const char *const err = out.err;
      const int32_t extra = out.extra;
      const int32_t rc = out.rc;
      const int64_t latency = t1 - t0;
      const bool ok = err[0] == '\0';

      if (ok && rules.plant_swap_every > 0) {
        // The planted fault: this host hands a call the reply of its previous one.
        if (have_swapped && ++successes % static_cast<uint64_t>(rules.plant_swap_every) == 0) {
          uint8_t tmp[ECHO_REPLY_LEN];
          std::memcpy(tmp, reply, ECHO_REPLY_LEN);
          std::memcpy(reply, swapped, ECHO_REPLY_LEN);
          std::memcpy(swapped, tmp, ECHO_REPLY_LEN);
        } else {
          std::memcpy(swapped, reply, ECHO_REPLY_LEN);
          have_swapped = true;
        }
      }

      auto describe = [&] {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "thread %d: DOVIRA_api_req_netbar_lv_ext(op=%d, value=%u, client=%s) at "
                      "%.3f s returned %d after %.1f ms, error text \"%s\", reply_len %u, reply "
                      "%s, extra %d",
                      index, rq.op, rq.value, rq.client,
                      static_cast<double>(t0 - state.start_us) / 1e6, rc,
                      static_cast<double>(latency) / 1000.0, err, reply_len,
                      hex_of(reply, reply_len).c_str(), extra);
        return std::string(text);
      };

      if (ok) {
        uint8_t want[ECHO_REPLY_LEN];
        store_be32(want, static_cast<uint32_t>(rq.op));
        store_be32(want + 4, rq.value);
        std::memcpy(want + 8, rq.client_bytes, 4);
        if (reply_len != ECHO_REPLY_LEN || std::memcmp(reply, want, ECHO_REPLY_LEN) != 0) {
          state.report(
              {"every answer belongs to its own request: this reply answers another "
               "request (wanted " +
                   hex_of(want, ECHO_REPLY_LEN) + ")",
               describe()});
        }
      }
      const int64_t limit_ms =
          rules.call_timeout_ms > 0 ? rules.call_timeout_ms + rules.slack_ms : bound_ms;
      if (latency > limit_ms * 1000) {
        state.report({"every call ends in time: it took longer than " + std::to_string(limit_ms) +
                          " ms (" + (rules.call_timeout_ms > 0 ? "deadline + slack" : "the bound") +
                          ")",
                      describe()});
      }
      std::string why;
      if (!ok && !failure_excused(w, rules, t0, latency, &why)) {
        state.report({"no failure while a server was healthy: " + why, describe()});
      }
      if (ok && w.reach_of(w.servers(), t0, rules.dns_window_us) == reach::healthy &&
          !order_kept(w, rules, t0, extra, &why)) {
        state.report({"the failover keeps slot order: " + why, describe()});
      }
      mine.add(t1 - state.start_us, latency, ok ? extra : -1);
      if (!ok) ++texts[err];
      // A host's loop has cancellation points between its calls; a library
      // that holds cancellation off during a call is cancelled here.
      pthread_testcancel();
    }
  } catch (...) {
    // A cancelled thread unwinds through here: keep what it saw.
    state.add(mine, texts);
    throw;
  }
  state.add(mine, texts);
}

void one_call(req_ext_fn fn, int index, uint32_t value) {
  outcome out;
  call(fn, make_request(index, value), &out);
}

}  // namespace soak
