#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A seeded chaos soak: the library in the soak host, against simulators on
# loopback and the test DNS server, inside a mount namespace whose resolver
# names only that server. A failing run prints its seed; --seed replays it.
# --help prints the usage below.
#
#@ Usage: scripts/soak.sh [OPTIONS]
#@
#@   --seconds N         length of the run (default 20); the plan changes the
#@                       settings and reloads the library in phases of 10 s
#@   --seed S            the seed of the plan (default: drawn from the clock
#@                       and printed); the same seed plays the same schedule
#@   --threads T         calling threads (default 4)
#@   --servers K         simulators, 2 to 9 (default 3); the first is the
#@                       gateway, found through the test DNS server
#@   --plot FILE         a picture of the run (.svg or .png): the schedule,
#@                       calls and failures per second, where the calls' time
#@                       went, the p99 latency, the phases and their settings
#@   --json FILE         the summary as JSON (the picture is drawn from it)
#@   --host-faults LIST  comma-separated host faults the plan may play: fork
#@                       (a child calls after fork), cancel (a caller
#@                       cancelled mid-call), reload (unload and load with new
#@                       settings), or none (default fork,cancel,reload)
#@   --plant swap        plants a fault in the host (it hands every 20th call
#@                       the reply of the one before), to show that the
#@                       checks catch it: the run must fail and name its seed
#@   --slack-ms MS       allowed overrun of a call's deadline (default 50)
#@   -h, --help          print this and exit
#@
#@ DOVI_SOAK_BUILD names the build to use (default: the dev preset, built
#@ here). Exit status: the host's (0 all held, 1 an invariant broke, 2 a
#@ setup failure or a usage error), 77 where mount namespaces are not
#@ permitted.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT"

# usage STATUS: the usage of the header's "#@" lines; on standard error
# unless it is asked for.
usage() {
  if [ "$1" -eq 0 ]; then
    sed -n 's/^#@ \{0,1\}//p' "$DOVI_ROOT/scripts/soak.sh"
  else
    sed -n 's/^#@ \{0,1\}//p' "$DOVI_ROOT/scripts/soak.sh" >&2
  fi
  exit "$1"
}

seconds=20 seed="" threads=4 servers=3 plot="" json="" host_faults=fork,cancel,reload
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?}; shift 2 ;;
    --seed) seed=${2:?}; shift 2 ;;
    --threads) threads=${2:?}; shift 2 ;;
    --servers) servers=${2:?}; shift 2 ;;
    --plot) plot=${2:?}; shift 2 ;;
    --json) json=${2:?}; shift 2 ;;
    --host-faults) host_faults=${2:?}; shift 2 ;;
    --plant | --slack-ms) extra+=("$1" "${2:?}"); shift 2 ;;
    -h | --help) usage 0 ;;
    *) echo "soak: unknown argument '$1'" >&2; usage 2 ;;
  esac
done

if [ -n "${DOVI_SOAK_BUILD:-}" ]; then
  build=$DOVI_SOAK_BUILD
else
  dovi_build_preset dev
  build=build/dev
fi
host=$build/tools/soak/dovi-soak-host
[ -x "$host" ] || { echo "soak: $host is not built" >&2; exit 2; }
# The library of the same build, also when the build was copied elsewhere.
library=$(cd "$build" && pwd)/libdovi_client_api.so
if [ -z "$seed" ]; then
  seed=$(date +%s)
  echo "soak: seed $seed (drawn from the clock; --seed $seed replays this run)"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dovi-soak.XXXXXX")
dns_pid=""
cleanup() {
  if [ -n "$dns_pid" ]; then
    kill "$dns_pid" 2>/dev/null || true
    wait "$dns_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
[ -n "$json" ] || json=$tmp/summary.json

# A loopback address with a random part: other runs and other engineers'
# tests use their own.
random_loopback() {
  echo "127.$((RANDOM % 200 + 20)).$((RANDOM % 256)).$((RANDOM % 250 + 2))"
}

# The DNS server, on port 53 of an address of its own.
control=$tmp/dns.control
echo servfail >"$control"
# shellcheck source=../tests/support/test_dns_start.sh
source tests/support/test_dns_start.sh
if ! test_dns_start "$tmp" soak-gateway.test "$control" $((seconds + 600)); then
  echo "soak: the DNS server did not start:" >&2
  cat "$tmp/server.err" >&2
  exit 2
fi
dns_addr=$test_dns_addr dns_pid=$test_dns_pid

status=0
# Two malloc arenas: the host starts threads all the time (callers per phase,
# simulators restarted), and glibc would bring a new arena into use for many
# of them, which reads as growth of the resident size. The library itself
# allocates nothing on a request's path.
scripts/dns-namespace.sh "$dns_addr" -- env RES_OPTIONS="timeout:1 attempts:1" MALLOC_ARENA_MAX=2 \
  "$host" --seconds "$seconds" --seed "$seed" --threads "$threads" --servers "$servers" \
  --address "$(random_loopback)" --other-address "$(random_loopback)" \
  --gateway-name soak-gateway.test --dns-control "$control" --work-dir "$tmp/work" \
  --json "$json" --host-faults "$host_faults" --library "$library" "${extra[@]}" || status=$?
if [ "$status" -eq 77 ]; then
  echo "soak: skipped (no mount namespace here)" >&2
  exit 77
fi
if [ -n "$plot" ] && [ -s "$json" ]; then
  /usr/bin/python3 tools/soak/soak_plot.py "$json" "$plot" || status=$((status == 0 ? 2 : status))
fi
exit "$status"
