// SPDX-License-Identifier: MIT
// The report of a whole run: the plain tables, or one JSON document.
#ifndef DOVI_BENCH_REPORT_H
#define DOVI_BENCH_REPORT_H

#include <string>
#include <vector>

#include "bench_measure.h"
#include "bench_runs.h"

namespace dovi_bench {

// The goal of library against floor, for every cell.
constexpr double GOAL_P50 = 1.03;  // at most
constexpr double GOAL_RPS = 0.97;  // at least

struct failover_result {
  bool ran = false;
  std::string why_not;
  figures direct, refused, silent;  // medians over the chunks
  double refused_cost_us = 0;       // median of the paired differences
  bool silent_ran = false;
  std::string silent_why_not;
  std::vector<stack_path> stacks;
};

struct micro_figure {
  std::string name;
  double ns = 0;
  double mb_per_s = 0;  // 0 when the benchmark reports no bytes
};

struct bench_results {
  const options *opt = nullptr;
  unsigned cores = 0;
  std::vector<micro_figure> micro;
  failover_result failover;
  config_result dotted, local;
  syscall_counts syscalls;
};

void print_report(const bench_results &r);
std::string json_report(const bench_results &r);

}  // namespace dovi_bench

#endif
