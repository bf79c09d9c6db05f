// SPDX-License-Identifier: MIT
#include "bench_report.h"

#include <cstdio>

#include "bench_json.h"

namespace dovi_bench {

namespace {

std::string body_label(size_t n) { return std::to_string(n) + " B"; }

bool within_goal(const cell &c) { return c.ratio_p50 <= GOAL_P50 && c.ratio_rps >= GOAL_RPS; }

// The table fits 120 columns: each side's rate, p50, p99 and CPU, the
// ratios and how busy the gateway was. --wide adds p90, max, the rounds'
// ranges, the context switches and the gateway's CPU (all in the JSON too).
void print_table(const config_result &r, bool wide) {
  std::printf(
      "\n%s -> %s, port 5692: latencies and cpu in us (cpu: the calling threads' CPU\n"
      "time per request; busy: how busy the gateway's threads were in the busiest round)\n",
      r.host.c_str(), r.address.c_str());
  if (wide) {
    std::printf(
        "(srv: the gateway's CPU time per request beside each side)\n"
        "threads  body | library    rps    p50    p90    p99     max  cpu |"
        " floor      rps    p50    p90    p99     max  cpu | A/B  p50   rps |"
        " rounds p50     rps       | ctx/req A    B | srv A   B  busy\n");
  } else {
    std::printf(
        "threads  body | library    rps    p50    p99  cpu | floor      rps    p50    p99  cpu |"
        " A/B  p50   rps | busy\n");
  }
  for (const cell &c : r.cells) {
    const char *marks[] = {within_goal(c) ? "" : "  *", rounds_agree(c) ? "" : "  ~",
                           c.server_busy >= SERVER_SATURATED ? "  S" : ""};
    if (wide) {
      std::printf(
          "%7d %5s | %14.0f %6.0f %6.0f %6.0f %7.0f %4.0f | %14.0f %6.0f %6.0f %6.0f %7.0f "
          "%4.0f |     %4.2f  %4.2f | %4.2f-%4.2f %4.2f-%4.2f | %9.2f %4.2f | %5.0f %3.0f  %4.2f"
          "%s%s%s\n",
          c.threads, body_label(c.body_bytes).c_str(), c.lib.rps, c.lib.p50_us, c.lib.p90_us,
          c.lib.p99_us, c.lib.max_us, c.lib.cpu_us, c.flo.rps, c.flo.p50_us, c.flo.p90_us,
          c.flo.p99_us, c.flo.max_us, c.flo.cpu_us, c.ratio_p50, c.ratio_rps, c.round_p50_lo,
          c.round_p50_hi, c.round_rps_lo, c.round_rps_hi, c.lib.ctx_per_request,
          c.flo.ctx_per_request, c.lib.server_cpu_us, c.flo.server_cpu_us, c.server_busy, marks[0],
          marks[1], marks[2]);
    } else {
      std::printf(
          "%7d %5s | %14.0f %6.0f %6.0f %4.0f | %14.0f %6.0f %6.0f %4.0f |     %4.2f  %4.2f |"
          " %4.2f%s%s%s\n",
          c.threads, body_label(c.body_bytes).c_str(), c.lib.rps, c.lib.p50_us, c.lib.p99_us,
          c.lib.cpu_us, c.flo.rps, c.flo.p50_us, c.flo.p99_us, c.flo.cpu_us, c.ratio_p50,
          c.ratio_rps, c.server_busy, marks[0], marks[1], marks[2]);
    }
  }
  uint64_t lib_err = 0, flo_err = 0;
  for (const cell &c : r.cells) {
    lib_err += c.lib_errors;
    flo_err += c.flo_errors;
  }
  if (lib_err + flo_err > 0) {
    std::printf("failed requests: library %llu, floor %llu\n",
                static_cast<unsigned long long>(lib_err), static_cast<unsigned long long>(flo_err));
  }
}

std::string json_figures(const figures &f) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "{\"rps\": %.1f, \"p50_us\": %.2f, \"p90_us\": %.2f, \"p99_us\": %.2f, "
                "\"max_us\": %.2f, \"cpu_us\": %.2f, \"requests\": %llu, \"errors\": %llu, "
                "\"ctx_switches_per_request\": %.3f, \"server_cpu_us\": %.2f, "
                "\"server_ctx_switches_per_request\": %.3f, \"server_busy\": %.3f}",
                f.rps, f.p50_us, f.p90_us, f.p99_us, f.max_us, f.cpu_us,
                static_cast<unsigned long long>(f.requests),
                static_cast<unsigned long long>(f.errors), f.ctx_per_request, f.server_cpu_us,
                f.server_ctx_per_request, f.server_busy);
  return buf;
}

std::string json_runs(const std::vector<cell> &cells) {
  std::string out = "[";
  for (size_t i = 0; i < cells.size(); ++i) {
    const cell &c = cells[i];
    char head[128];
    std::snprintf(head, sizeof head, "%s\n    {\"threads\": %d, \"body_bytes\": %zu, ",
                  i == 0 ? "" : ",", c.threads, c.body_bytes);
    char tail[320];
    std::snprintf(tail, sizeof tail,
                  ", \"ratio_p50\": %.4f, \"ratio_rps\": %.4f, \"round_ratio_p50\": [%.4f, %.4f], "
                  "\"round_ratio_rps\": [%.4f, %.4f], \"rounds_agree\": %s, "
                  "\"server_threads\": %d, \"server_busy\": %.3f, \"server_saturated\": %s}",
                  c.ratio_p50, c.ratio_rps, c.round_p50_lo, c.round_p50_hi, c.round_rps_lo,
                  c.round_rps_hi, rounds_agree(c) ? "true" : "false", c.server_threads,
                  c.server_busy, c.server_busy >= SERVER_SATURATED ? "true" : "false");
    out += head;
    out += "\"library\": " + json_figures(c.lib) + ", \"floor\": " + json_figures(c.flo) + tail;
  }
  return out + "\n  ]";
}

std::string json_stacks(const std::vector<stack_path> &paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    out += (i == 0 ? "" : ", ") + std::string("{\"path\": ") + json_string(paths[i].name) +
           ", \"bytes\": " + std::to_string(paths[i].bytes) + "}";
  }
  return out + "]";
}

std::vector<stack_path> all_stacks(const bench_results &r) {
  std::vector<stack_path> stacks = r.dotted.stacks;
  stacks.insert(stacks.end(), r.local.stacks.begin(), r.local.stacks.end());
  stacks.insert(stacks.end(), r.failover.stacks.begin(), r.failover.stacks.end());
  return stacks;
}

const stack_path *deepest_of(const std::vector<stack_path> &stacks) {
  const stack_path *deepest = nullptr;
  for (const stack_path &s : stacks) {
    if (deepest == nullptr || s.bytes > deepest->bytes) deepest = &s;
  }
  return deepest;
}

const micro_figure *micro_named(const bench_results &r, const std::string &name) {
  for (const micro_figure &m : r.micro) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// A message operation against the bare chain of block operations it rests
// on, from the same run: (mode, chain) pairs.
struct cipher_pair {
  const char *what, *mode, *chain;
};
constexpr cipher_pair CIPHER_PAIRS[] = {
    {"decrypt 512 bytes", "BM_msg_decrypt_512", "BM_tea16_decrypt_chain64"},
    {"encrypt the 36-byte request", "BM_msg_encrypt_36", "BM_tea16_encrypt_chain6"},
};

double cipher_ratio(const bench_results &r, const cipher_pair &p) {
  const micro_figure *mode = micro_named(r, p.mode);
  const micro_figure *chain = micro_named(r, p.chain);
  return mode != nullptr && chain != nullptr && chain->ns > 0 ? mode->ns / chain->ns : 0;
}

}  // namespace

std::string json_report(const bench_results &r) {
  const options &opt = *r.opt;
  const config_result &dotted = r.dotted;
  const config_result &local = r.local;
  const failover_result &fo = r.failover;
  const std::vector<stack_path> stacks = all_stacks(r);
  const stack_path *deepest = deepest_of(stacks);
  const double direct_us = fo.direct.p50_us;

  std::string out = "{\n";
  out += "  \"library\": " + json_string(opt.library) + ",\n";
  out += "  \"cores\": " + std::to_string(r.cores) + ",\n";
  out += "  \"sim_threads\": " + std::to_string(opt.sim_threads) + ",\n";
  out += "  \"server\": " + json_string(opt.server) + ",\n";
  out += "  \"rounds\": " + std::to_string(opt.rounds) + ",\n";
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", opt.seconds);
  out += "  \"seconds_per_round\": " + std::string(secs) + ",\n";
  std::snprintf(secs, sizeof secs, "%.3f", opt.slice);
  out += "  \"seconds_per_turn\": " + std::string(secs) + ",\n";
  out += "  \"gateway\": " + json_string(dotted.host) + ",\n";
  out += "  \"runs\": " + json_runs(dotted.cells) + ",\n";
  if (r.syscalls.ran) {
    char sc[160];
    std::snprintf(sc, sizeof sc, "{\"library\": %.2f, \"floor\": %.2f}", r.syscalls.library,
                  r.syscalls.floor);
    out += "  \"syscalls_per_request\": " + std::string(sc) + ",\n";
  } else {
    out += "  \"syscalls_per_request\": {\"why_not\": " + json_string(r.syscalls.why_not) + "},\n";
  }
  out += "  \"localhost\": {\"address\": " + json_string(local.address) +
         ", \"ran\": " + (local.ran ? "true" : "false");
  if (!local.ran) out += ", \"why_not\": " + json_string(local.why_not);
  out += ", \"runs\": " + json_runs(local.cells) + "},\n";
  char fbuf[512];
  if (fo.ran) {
    std::snprintf(fbuf, sizeof fbuf,
                  "{\"timeout_s\": 1, \"direct_p50_us\": %.2f, \"refused_p50_us\": %.2f, "
                  "\"refused_cost_us\": %.2f, \"silent_p50_us\": %s, \"silent_cost_us\": %s}",
                  direct_us, fo.refused.p50_us, fo.refused_cost_us,
                  fo.silent_ran ? std::to_string(fo.silent.p50_us).c_str() : "null",
                  fo.silent_ran ? std::to_string(fo.silent.p50_us - direct_us).c_str() : "null");
    out += "  \"failover\": " + std::string(fbuf) + ",\n";
  } else {
    out += "  \"failover\": {\"why_not\": " + json_string(fo.why_not) + "},\n";
  }
  out += "  \"stack\": {\"deepest_bytes\": " + std::to_string(deepest ? deepest->bytes : 0) +
         ", \"paths\": " + json_stacks(stacks) + "},\n";
  out += "  \"cipher_over_chain\": {";
  for (size_t i = 0; i < std::size(CIPHER_PAIRS); ++i) {
    char m[128];
    std::snprintf(m, sizeof m, "%s%s: %.3f", i == 0 ? "" : ", ",
                  json_string(CIPHER_PAIRS[i].mode).c_str(), cipher_ratio(r, CIPHER_PAIRS[i]));
    out += m;
  }
  out += "},\n";
  out += "  \"micro\": [";
  for (size_t i = 0; i < r.micro.size(); ++i) {
    char m[256];
    std::snprintf(m, sizeof m, "%s{\"name\": %s, \"ns\": %.1f, \"mb_per_s\": %.1f}",
                  i == 0 ? "" : ", ", json_string(r.micro[i].name).c_str(), r.micro[i].ns,
                  r.micro[i].mb_per_s);
    out += m;
  }
  out += "]\n}\n";
  return out;
}

void print_report(const bench_results &r) {
  const options &opt = *r.opt;
  const config_result &dotted = r.dotted;
  const config_result &local = r.local;
  const failover_result &fo = r.failover;
  const std::vector<stack_path> stacks = all_stacks(r);
  const stack_path *deepest = deepest_of(stacks);
  const double direct_us = fo.direct.p50_us;

  std::printf("\nmessage layer (median of the repetitions):\n");
  for (const micro_figure &m : r.micro) {
    if (m.mb_per_s > 0) {
      std::printf("  %-26s %9.1f ns  %8.1f MB/s\n", m.name.c_str(), m.ns, m.mb_per_s);
    } else {
      std::printf("  %-26s %9.1f ns\n", m.name.c_str(), m.ns);
    }
  }
  for (const cipher_pair &p : CIPHER_PAIRS) {
    const double ratio = cipher_ratio(r, p);
    if (ratio > 0) std::printf("  %s: %.3f of the bare block chain\n", p.what, ratio);
  }

  std::printf(
      "\nfail-over, one thread, SYS_SOCKET_TIMEOUT=1 (p50; the refused cost is the median "
      "of paired differences):\n");
  if (fo.ran) {
    std::printf("  direct to the gateway         %10.1f us\n", direct_us);
    std::printf("  past a refused slot           %10.1f us  (%+.1f us)\n", fo.refused.p50_us,
                fo.refused_cost_us);
    if (fo.silent_ran) {
      std::printf("  past a slot that never answers %9.1f us  (+%.1f us, DOVIRA_RETRY_DELAY=0)\n",
                  fo.silent.p50_us, fo.silent.p50_us - direct_us);
    } else {
      std::printf("  past a slot that never answers: not run (%s)\n", fo.silent_why_not.c_str());
    }
  } else {
    std::printf("  not run: %s\n", fo.why_not.c_str());
  }

  std::printf(
      "\nstack touched by a request (from the thread's entry, the caller's 512-byte reply "
      "and 256-byte error buffers included):\n");
  for (const stack_path &s : stacks) std::printf("  %-56s %6zu bytes\n", s.name.c_str(), s.bytes);
  if (deepest != nullptr) {
    std::printf("  deepest: %zu bytes (%s)\n", deepest->bytes, deepest->name.c_str());
  }

  if (r.syscalls.ran) {
    std::printf(
        "\nsystem calls per request (strace -f -c, counted once): library %.2f, floor %.2f\n",
        r.syscalls.library, r.syscalls.floor);
  } else {
    std::printf("\nsystem calls per request: not counted (%s)\n", r.syscalls.why_not.c_str());
  }

  print_table(dotted, opt.wide);
  if (local.ran) {
    print_table(local, opt.wide);
  } else {
    std::printf("\nlocalhost -> 127.0.0.1:5692: not run (%s)\n", local.why_not.c_str());
  }
  std::printf(
      "\n* : outside the goal of p50 A/B <= %.2f and rps A/B >= %.2f; ~ : the rounds' own\n"
      "ratios spread by more than %.2f, too noisy to judge; S : the gateway's threads were at\n"
      "least %.0f %% busy, so it may have limited the row\n",
      GOAL_P50, GOAL_RPS, ROUND_SPREAD_MAX, SERVER_SATURATED * 100);
  // A quick run's rounds are too few and too short to judge by: its figures
  // stand, but it gives no verdict.
  if (opt.quick) {
    std::printf("no verdict: --quick runs %d rounds of %.1f s, too few to judge the goal by\n",
                opt.rounds, opt.seconds);
  }

  for (int threads : opt.threads) {
    std::string line, why;
    for (const cell &c : dotted.cells) {
      if (c.threads != threads) continue;
      char part[160];
      std::snprintf(part, sizeof part, "%s %s: A/B p50 %.2f rps %.2f", line.empty() ? "" : ";",
                    body_label(c.body_bytes).c_str(), c.ratio_p50, c.ratio_rps);
      line += part;
      if (c.ratio_p50 > GOAL_P50) {
        std::snprintf(part, sizeof part, "%s%s p50 A/B %.2f > %.2f", why.empty() ? "" : ", ",
                      body_label(c.body_bytes).c_str(), c.ratio_p50, GOAL_P50);
        why += part;
      }
      if (c.ratio_rps < GOAL_RPS) {
        std::snprintf(part, sizeof part, "%s%s rps A/B %.2f < %.2f", why.empty() ? "" : ", ",
                      body_label(c.body_bytes).c_str(), c.ratio_rps, GOAL_RPS);
        why += part;
      }
    }
    const std::string verdict =
        opt.quick     ? ""
        : why.empty() ? " -> within the goal"
                      : " -> NOT within the goal\n" + std::string(21, ' ') + "because " + why;
    std::printf("summary %3d thread%s:%s%s\n", threads, threads == 1 ? " " : "s", line.c_str(),
                verdict.c_str());
  }
}

}  // namespace dovi_bench
