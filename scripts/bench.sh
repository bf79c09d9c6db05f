#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release preset and runs the end-to-end benchmark: the library
# against a raw client on the bundled gateway simulator, the system calls per
# request of each, the fail-over costs, the stack a request uses and the
# message layer's micro-benchmarks, then the failover runs past a silent
# gateway with each failover setting, and past a hung one.
#   ./scripts/bench.sh            the plain report (about two minutes)
#   ./scripts/bench.sh --json     the same as one JSON document on stdout
#   ./scripts/bench.sh --quick    a short run
# Any other flag goes to dovi-bench (see ./scripts/bench.sh --help).
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT"

mapfile -t packages < <(dovi_packages)
dovi_ensure_packages "${packages[@]}" >&2

# Another script may be building the same preset at this moment; a build that
# collides with it is tried again.
built=0
for attempt in 1 2 3; do
  if dovi_build_preset release >&2; then
    built=1
    break
  fi
  echo "bench: release build failed (attempt $attempt of 3)" >&2
  sleep 2
done
[ "$built" -eq 1 ] || exit 1

json=0
quick=()
for arg in "$@"; do
  [ "$arg" = --json ] && json=1
  [ "$arg" = --quick ] && quick=(--quick)
  [ "$arg" = --help ] && exec build/release/bench/dovi-bench --help
done

# The failover runs (a silent gateway and a live backup) come after the main
# benchmark; with --json both go into one document, the failover runs under
# "failover_runs".
if [ "$json" -eq 0 ]; then
  build/release/bench/dovi-bench "$@"
  echo
  build/release/bench/dovi-bench-failover "${quick[@]}"
  echo
  exec build/release/bench/dovi-bench-hung "${quick[@]}"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/release/bench/dovi-bench "$@" >"$work/main.json"
build/release/bench/dovi-bench-failover --json "${quick[@]}" >"$work/failover.json"
build/release/bench/dovi-bench-hung --json "${quick[@]}" >"$work/hung.json"
jq -s '.[0] + {failover_runs: .[1], hung_runs: .[2]}' "$work/main.json" "$work/failover.json" \
  "$work/hung.json"
