#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release preset and runs the end-to-end benchmark: the library
# against a raw client on the bundled gateway simulator, the system calls per
# request of each, the fail-over costs, the stack a request uses and the
# message layer's micro-benchmarks, then the failover runs past a silent
# gateway with each failover setting, past a hung one, and the gateway given
# by name.
#   ./scripts/bench.sh            the plain report (about two minutes)
#   ./scripts/bench.sh --json     the same as one JSON document on stdout
#   ./scripts/bench.sh --quick    a short run
#   ./scripts/bench.sh --net      the network of test hosts instead: every
#                                 case of scripts/netbed.sh (about 12 minutes;
#                                 with --quick 10 s a case; needs root)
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
net=0
for arg in "$@"; do
  [ "$arg" = --json ] && json=1
  [ "$arg" = --quick ] && quick=(--quick)
  [ "$arg" = --net ] && net=1
  [ "$arg" = --help ] && exec build/release/bench/dovi-bench --help
done

# The network of test hosts: every case of scripts/netbed.sh, the library
# beside the floor client; the JSON goes to build/release/bench-net.json
# (and with --json to stdout instead of the table).
if [ "$net" -eq 1 ]; then
  out=build/release/bench-net.json
  net_args=(--json "$out")
  [ "${#quick[@]}" -eq 0 ] || net_args+=(--seconds 10)
  status=0
  if [ "$json" -eq 1 ]; then
    scripts/netbed.sh run --quiet "${net_args[@]}" all >&2 || status=$?
    [ "$status" -gt 1 ] || cat "$out"
  else
    scripts/netbed.sh run "${net_args[@]}" all || status=$?
    [ "$status" -gt 1 ] || echo "netbed: the figures as JSON in $out"
  fi
  # A goal not met yet is the figure being measured, not a failure of the
  # bench.
  [ "$status" -eq 1 ] && status=0
  exit "$status"
fi

# The failover runs (a silent gateway and a live backup) come after the main
# benchmark; with --json both go into one document, the failover runs under
# "failover_runs".
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The gateway by name: through a hosts file and through a DNS server of the
# bench's own, in a namespace whose resolver names only that server (where
# namespaces are not permitted these rows are left out).
# The simulator's address has a random part: another bench may be running.
sim_addr=127.$((RANDOM % 200 + 20)).$((RANDOM % 256)).95
printf '127.0.0.1 localhost\n%s dovi-bench-gateway.test\n' "$sim_addr" >"$work/hosts"
chmod 644 "$work/hosts"
lookup() {
  DOVI_DNS_HOSTS=$work/hosts DOVI_BENCH_HOSTS_NAME=dovi-bench-gateway.test \
    DOVI_BENCH_HOSTS_ADDR=$sim_addr \
    "$DOVI_ROOT/tests/api/run_with_dns.sh" build/release/bench/dovi-bench-lookup "$@"
}
if [ "$json" -eq 0 ]; then
  build/release/bench/dovi-bench "$@"
  echo
  build/release/bench/dovi-bench-failover "${quick[@]}"
  echo
  build/release/bench/dovi-bench-hung "${quick[@]}"
  echo
  lookup "${quick[@]}" || [ $? -eq 77 ]
  exit 0
fi
build/release/bench/dovi-bench "$@" >"$work/main.json"
build/release/bench/dovi-bench-failover --json "${quick[@]}" >"$work/failover.json"
build/release/bench/dovi-bench-hung --json "${quick[@]}" >"$work/hung.json"
lookup --json "${quick[@]}" >"$work/lookup.json" || echo null >"$work/lookup.json"
jq -s '.[0] + {failover_runs: .[1], hung_runs: .[2], lookup_runs: .[3]}' "$work/main.json" \
  "$work/failover.json" "$work/hung.json" "$work/lookup.json"
