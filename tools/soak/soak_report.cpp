// SPDX-License-Identifier: MIT
// The report: latency figures, the summary as text and as JSON, and the
// timeline (per second: calls, failures, p99) that the plot draws.
#include <algorithm>
#include <cstdio>

#include "soak.h"

namespace soak {

namespace {

double percentile_ms(std::vector<int32_t> &v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1000.0;
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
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

latency_figures figures_of(const std::vector<call_sample> &samples, size_t from, size_t to) {
  latency_figures f;
  std::vector<int32_t> lat;
  lat.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    lat.push_back(samples[i].latency_us);
    if (samples[i].server >= 0) ++f.ok;
  }
  f.calls = lat.size();
  f.p50_ms = percentile_ms(lat, 0.50);
  f.p99_ms = percentile_ms(lat, 0.99);
  f.max_ms =
      lat.empty() ? 0 : static_cast<double>(*std::max_element(lat.begin(), lat.end())) / 1000.0;
  return f;
}

std::string summary_text(const run_facts &f, const run_state &s) {
  const latency_figures all = figures_of(s.samples, 0, s.samples.size());
  std::string out = "summary: seed " + std::to_string(f.seed) + ", " + std::to_string(f.seconds) +
                    " s, " + std::to_string(f.threads) + " threads, " + std::to_string(f.servers) +
                    " servers\n";
  out += "  calls " + std::to_string(all.calls) + ", successes " + std::to_string(all.ok) +
         ", failures " + std::to_string(all.calls - all.ok) + "\n";
  out += "  latency p50 " + fixed(all.p50_ms) + " ms, p99 " + fixed(all.p99_ms) + " ms, max " +
         fixed(all.max_ms) + " ms\n";
  std::vector<uint64_t> by_server(static_cast<size_t>(f.servers), 0);
  for (const auto &c : s.samples) {
    if (c.server >= 0 && c.server < f.servers) ++by_server[static_cast<size_t>(c.server)];
  }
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
  const latency_figures all = figures_of(s.samples, 0, s.samples.size());
  std::string out = "{\n  \"seed\": " + std::to_string(f.seed) +
                    ",\n  \"seconds\": " + std::to_string(f.seconds) +
                    ",\n  \"threads\": " + std::to_string(f.threads) +
                    ",\n  \"servers\": " + std::to_string(f.servers) +
                    ",\n  \"calls\": " + std::to_string(all.calls) +
                    ",\n  \"successes\": " + std::to_string(all.ok) +
                    ",\n  \"failures\": " + std::to_string(all.calls - all.ok) +
                    ",\n  \"latency_ms\": {\"p50\": " + fixed(all.p50_ms) +
                    ", \"p99\": " + fixed(all.p99_ms) + ", \"max\": " + fixed(all.max_ms) + "}";
  std::vector<uint64_t> by_server(static_cast<size_t>(f.servers), 0);
  for (const auto &c : s.samples) {
    if (c.server >= 0 && c.server < f.servers) ++by_server[static_cast<size_t>(c.server)];
  }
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
  std::vector<uint64_t> calls(bins, 0), failures(bins, 0);
  std::vector<std::vector<int32_t>> lat(bins);
  for (const auto &c : s.samples) {
    const size_t b =
        std::min(bins - 1, static_cast<size_t>(std::max<int64_t>(0, c.end_us) / 1000000));
    ++calls[b];
    if (c.server < 0) ++failures[b];
    lat[b].push_back(c.latency_us);
  }
  out += "],\n  \"timeline\": [";
  for (size_t b = 0; b < bins; ++b) {
    out += (b ? ",\n    " : "\n    ") + std::string("{\"t\": ") + std::to_string(b) +
           ", \"calls\": " + std::to_string(calls[b]) +
           ", \"failures\": " + std::to_string(failures[b]) +
           ", \"p99_ms\": " + fixed(percentile_ms(lat[b], 0.99)) + "}";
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
