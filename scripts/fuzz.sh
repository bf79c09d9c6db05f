#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every libFuzzer target with clang (build/fuzz) and runs each for
# SECONDS (default 60), all at once, starting from the seeds in
# fuzz/corpus/<target>/. Prints one line per target with its executions and
# the edges it covered; exits non-zero when any target crashed. New inputs
# and crash reproducers stay under build/fuzz, never in the source tree.
#   ./scripts/fuzz.sh [SECONDS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT"

seconds=${1:-60}
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;; esac

build=build/fuzz
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DDOVI_BUILD_FUZZ=ON \
         -DDOVI_BUILD_TESTS=OFF -DDOVI_BUILD_TOOLS=OFF -DDOVI_BUILD_BENCH=OFF &&
       cmake --build "$build" --target fuzzers; } >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  exit 1
fi

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

mapfile -t targets < <(cd fuzz/corpus && ls -d fuzz_* | sort)
pids=()
for t in "${targets[@]}"; do
  work="$build/run/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  # Each run goes on from what earlier runs found, plus the committed seeds.
  "$build/fuzz/$t" -max_total_time="$seconds" -max_len=1200 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  work="$build/run/$t"
  rc=0
  wait "${pids[$i]}" || rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n 1)
  edges=$(grep -o 'cov: [0-9]*' "$work/log" | tail -n 1 | cut -d' ' -f2)
  if [ "$rc" -eq 0 ]; then
    printf '%-14s %9s execs in %s s (%s/s), %s edges covered\n' \
      "$t" "${execs:-?}" "$seconds" "${rate:-?}" "${edges:-?}"
  else
    printf '%-14s CRASHED (status %s) after %s execs; reproducers in %s\n' \
      "$t" "$rc" "${execs:-?}" "$work/artifacts" >&2
    grep -E -A 30 'ERROR|check failed|runtime error' "$work/log" | head -n 60 >&2 || tail -n 40 "$work/log" >&2
    status=1
  fi
done
exit "$status"
