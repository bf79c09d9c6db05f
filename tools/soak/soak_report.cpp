// SPDX-License-Identifier: MIT
// The report: latency figures, the summary as text and as JSON, and the
// timeline (per second: calls, failures, p99) that the plot draws.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "soak.h"

namespace soak {

namespace {

// Eight buckets per doubling, so each is about 9 percent wide: 1000 us has a log2 of 9.97 and
// lands in bucket 79. Anything below 1 us goes to bucket 0, which also keeps log2 away from zero,
// and the last bucket takes all that is too long for the others.
int bucket_of(int64_t us) {
  if (us < 1) return 0;
  const int b = static_cast<int>(std::log2(static_cast<double>(us)) * 8.0);
  return std::min(b, LATENCY_BUCKETS - 1);
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // Bytes from 0x80 up pass through unchanged, so UTF-8 input stays UTF-8. The cast below
      // matters where char is signed: without it those bytes would be negative and be escaped as
      // control characters.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string fixed(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

}  // namespace

// The count must stay equal to the sum of the buckets, because percentile_ms walks the buckets up
// to a rank taken from it. The maximum is kept exactly, not by bucket.
void latency_hist::add(int64_t us) {
  ++n[static_cast<size_t>(bucket_of(us))];
  ++count;
  max_us = std::max(max_us, us);
}

// Adding bucket by bucket gives the same histogram as adding all the samples to one, so the order
// of merges does not matter.
void latency_hist::merge(const latency_hist &o) {
  for (size_t i = 0; i < n.size(); ++i) n[i] += o.n[i];
  count += o.count;
  max_us = std::max(max_us, o.max_us);
}

// Finds the bucket that holds the sample of the wanted rank, counted from 0: with four samples and
// q 0.5 the rank is 2, the third smallest. An empty histogram gives 0.
double latency_hist::percentile_ms(double q) const {
  if (count == 0) return 0;
  const auto rank = static_cast<uint64_t>(q * static_cast<double>(count));
  uint64_t seen = 0;
  for (size_t i = 0; i < n.size(); ++i) {
    seen += n[i];
    if (seen > rank) {
      // The bucket's upper edge is reported, capped by the exact maximum. A single call of 1000 us
      // sits in bucket 79 with an edge of 1.024 ms, and the cap brings it back to 1.000 ms.
      const double edge = std::exp2(static_cast<double>(i + 1) / 8.0) / 1000.0;
      return std::min(edge, static_cast<double>(max_us) / 1000.0);
    }
  }
  // Reached when q is 1: the rank then equals the count, which the running sum never exceeds.
  return static_cast<double>(max_us) / 1000.0;
}

// A negative server marks a failed call. Its latency still goes into the histograms, so the
// percentiles cover failures as well as successes.
void tally::add(int64_t end_us, int64_t latency_us, int server) {
  all.add(latency_us);
  if (server >= 0) {
    ++ok;
    const auto at = static_cast<size_t>(server);
    if (by_server.size() <= at) by_server.resize(at + 1);
    ++by_server[at];
  }
  const int64_t second = std::max<int64_t>(0, end_us / 1000000);
  // A negative first_second means no call has been counted yet. The first call sets the origin, so
  // a tally that starts late carries no empty bins in front: with a first call ending at 12.4 s,
  // one ending at 14.1 s goes to bin 2.
  if (first_second < 0) first_second = second;
  // A call that ended before the origin is counted in bin 0 instead of giving a negative index.
  const auto at = static_cast<size_t>(std::max<int64_t>(0, second - first_second));
  if (seconds.size() <= at) seconds.resize(at + 1);
  ++seconds[at].calls;
  if (server < 0) ++seconds[at].failures;
  seconds[at].lat.add(latency_us);
}

void tally::merge(const tally &o) {
  all.merge(o.all);
  ok += o.ok;
  if (by_server.size() < o.by_server.size()) by_server.resize(o.by_server.size());
  for (size_t i = 0; i < o.by_server.size(); ++i) by_server[i] += o.by_server[i];
  if (o.seconds.empty()) return;
  // A tally counts from its own first second (the run's tally from 0, set
  // at the start; a phase's from the phase's). Counting a phase's from the
  // run's start would rebuild a vector of the whole run so far in every
  // phase, which the allocator keeps as resident growth.
  if (first_second < 0) first_second = o.first_second;
  if (o.first_second < first_second) {
    const auto earlier = static_cast<size_t>(first_second - o.first_second);
    seconds.insert(seconds.begin(), earlier, second_tally{});
    first_second = o.first_second;
  }
  for (size_t i = 0; i < o.seconds.size(); ++i) {
    const int64_t second = o.first_second + static_cast<int64_t>(i);
    const auto at = static_cast<size_t>(std::max<int64_t>(0, second - first_second));
    if (seconds.size() <= at) seconds.resize(at + 1);
    seconds[at].calls += o.seconds[i].calls;
    seconds[at].failures += o.seconds[i].failures;
    seconds[at].lat.merge(o.seconds[i].lat);
  }
}

// The maximum is exact, while p50 and p99 are only as fine as the buckets.
latency_figures figures_of(const tally &t) {
  latency_figures f;
  f.calls = t.all.count;
  f.ok = t.ok;
  f.p50_ms = t.all.percentile_ms(0.50);
  f.p99_ms = t.all.percentile_ms(0.99);
  f.max_ms = static_cast<double>(t.all.max_us) / 1000.0;
  return f;
}

std::string summary_text(const run_facts &f, const run_state &s) {
  const latency_figures all = figures_of(s.total);
  std::string out = "summary: seed " + std::to_string(f.seed) + ", " + std::to_string(f.seconds) +
                    " s, " + std::to_string(f.threads) + " threads, " + std::to_string(f.servers) +
                    " servers\n";
  out += "  calls " + std::to_string(all.calls) + ", successes " + std::to_string(all.ok) +
         ", failures " + std::to_string(all.calls - all.ok) + "\n";
  out += "  latency p50 " + fixed(all.p50_ms) + " ms, p99 " + fixed(all.p99_ms) + " ms, max " +
         fixed(all.max_ms) + " ms\n";
  // A copy is resized to the server count, because by_server grows only as far as the highest
  // server that answered. Servers without a success then show up as 0.
  std::vector<uint64_t> by_server = s.total.by_server;
  by_server.resize(static_cast<size_t>(f.servers), 0);
  out += "  successes by server:";
  for (size_t i = 0; i < by_server.size(); ++i) {
    out += " " + std::to_string(i) + "=" + std::to_string(by_server[i]);
  }
  out += "\n  failures by cause:\n";
  for (const auto &c : s.causes) out += "    " + std::to_string(c.second) + "  " + c.first + "\n";
  for (const auto &e : f.end_checks) out += "  " + e + "\n";
  out += "  invariants: " +
         (s.violations.empty() ? std::string("all held")
                               : std::to_string(s.violations.size()) + " broken") +
         "\n";
  return out;
}

std::string summary_json(const run_facts &f, const run_state &s, const plan &p) {
  const latency_figures all = figures_of(s.total);
  std::string out = "{\n  \"seed\": " + std::to_string(f.seed) +
                    ",\n  \"seconds\": " + std::to_string(f.seconds) +
                    ",\n  \"threads\": " + std::to_string(f.threads) +
                    ",\n  \"servers\": " + std::to_string(f.servers) +
                    ",\n  \"calls\": " + std::to_string(all.calls) +
                    ",\n  \"successes\": " + std::to_string(all.ok) +
                    ",\n  \"failures\": " + std::to_string(all.calls - all.ok) +
                    ",\n  \"latency_ms\": {\"p50\": " + fixed(all.p50_ms) +
                    ", \"p99\": " + fixed(all.p99_ms) + ", \"max\": " + fixed(all.max_ms) + "}";
  std::vector<uint64_t> by_server = s.total.by_server;
  by_server.resize(static_cast<size_t>(f.servers), 0);
  out += ",\n  \"successes_by_server\": {";
  for (size_t i = 0; i < by_server.size(); ++i) {
    out += (i ? ", " : "") + json_string(std::to_string(i)) + ": " + std::to_string(by_server[i]);
  }
  out += "},\n  \"failures_by_cause\": {";
  bool first = true;
  for (const auto &c : s.causes) {
    out += (first ? "" : ", ") + json_string(c.first) + ": " + std::to_string(c.second);
    first = false;
  }
  out += "},\n  \"violations\": [";
  for (size_t i = 0; i < s.violations.size(); ++i) {
    out += (i ? ", " : "") + std::string("{\"what\": ") + json_string(s.violations[i].what) +
           ", \"call\": " + json_string(s.violations[i].call) + "}";
  }
  out += "],\n  \"phases\": [";
  for (size_t i = 0; i < f.phase_lines.size(); ++i) {
    out += (i ? ", " : "") + json_string(f.phase_lines[i]);
  }
  out += "],\n  \"end_checks\": [";
  for (size_t i = 0; i < f.end_checks.size(); ++i) {
    out += (i ? ", " : "") + json_string(f.end_checks[i]);
  }

  // The timeline, one bin per second of the run.
  const size_t bins = static_cast<size_t>(std::max(1, f.seconds));
  std::vector<second_tally> per_second = s.total.seconds;
  per_second.resize(std::max(bins, per_second.size()));
  out += "],\n  \"timeline\": [";
  for (size_t b = 0; b < bins; ++b) {
    const second_tally &sec = per_second[b];
    out += (b ? ",\n    " : "\n    ") + std::string("{\"t\": ") + std::to_string(b) +
           ", \"calls\": " + std::to_string(sec.calls) +
           ", \"failures\": " + std::to_string(sec.failures) +
           ", \"p99_ms\": " + fixed(sec.lat.percentile_ms(0.99));
    // Seconds of the calls' time in this second, by stage (from the trace).
    if (f.stages != nullptr && b < f.stages->size()) {
      const stage_second &st = (*f.stages)[b];
      auto secs = [](uint64_t us) { return fixed(static_cast<double>(us) / 1e6); };
      out += ", \"lookup_s\": " + secs(st.lookup_us) + ", \"connect_s\": " + secs(st.connect_us) +
             ", \"send_s\": " + secs(st.send_us) + ", \"recv_s\": " + secs(st.recv_us) +
             ", \"call_s\": " + secs(st.call_us);
    }
    out += "}";
  }
  // Each phase's span and settings (null: unset), for the picture's labels.
  out += "],\n  \"phase_plans\": [";
  for (size_t i = 0; i < p.phases.size(); ++i) {
    const phase_plan &ph = p.phases[i];
    auto val = [](int v) { return v < 0 ? std::string("null") : std::to_string(v); };
    out += (i ? ",\n    " : "\n    ") + std::string("{\"start\": ") +
           fixed(static_cast<double>(ph.start_ms) / 1000.0) +
           ", \"end\": " + fixed(static_cast<double>(ph.start_ms + ph.length_ms) / 1000.0) +
           ", \"load\": " + (i == 0 || ph.reload ? "true" : "false") +
           ", \"fork\": " + ((ph.host_faults & HOST_FORK) ? "true" : "false") +
           ", \"cancel\": " + ((ph.host_faults & HOST_CANCEL) ? "true" : "false") +
           ", \"lookup_ttl\": " + val(ph.set.lookup_ttl_s) +
           ", \"socket_timeout\": " + val(ph.set.socket_timeout_s) +
           ", \"call_timeout_ms\": " + val(ph.set.call_timeout_ms) +
           ", \"stagger_ms\": " + val(ph.set.stagger_ms) +
           ", \"retry_delay\": " + val(ph.set.retry_delay_s) +
           ", \"resend_unanswered\": " + val(ph.set.resend_unanswered) + "}";
  }
  out += "],\n  \"changes\": [";
  first = true;
  for (const auto &ph : p.phases) {
    for (const auto &st : ph.steps) {
      const bool dns = st.target == p.servers;
      out += (first ? "\n    " : ",\n    ") + std::string("{\"t\": ") +
             fixed(static_cast<double>(st.at_ms) / 1000.0) +
             ", \"target\": " + json_string(dns ? "dns" : "server " + std::to_string(st.target)) +
             ", \"mode\": " +
             json_string(dns ? dns_mode_name(static_cast<dns_mode>(st.mode))
                             : server_mode_name(static_cast<server_mode>(st.mode))) +
             "}";
      first = false;
    }
  }
  out += "]\n}\n";
  return out;
}

}  // namespace soak
