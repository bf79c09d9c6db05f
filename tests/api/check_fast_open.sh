#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# TCP Fast Open through the library, in a network namespace of its own
# (its loopback only, Fast Open on for both sides there): with a cookie from
# a first call the request goes in the SYN; alone, DOVIRA_FAST_OPEN=1 is
# reported as not used; a gateway that refuses the SYN that carried the
# request is a connection failure, and the request goes to the backup.
# Exits 77 where network namespaces are not permitted.
#
#   check_fast_open.sh SIMULATOR DOVI_QUERY
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SIMULATOR DOVI_QUERY" >&2; exit 2; }
sim=$1 query=$2

if [ -z "${DOVI_FAST_OPEN_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null; then
    echo "check_fast_open: network namespaces are not permitted here: skipped" >&2
    exit 77
  fi
  DOVI_FAST_OPEN_INSIDE=1 exec timeout 60 unshare -n "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dovi-fast-open.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/trace" ] && cat "$work/trace" >&2
  exit 1
}

ip link set lo up
echo 3 >/proc/sys/net/ipv4/tcp_fastopen
start_sim() {  # ADDRESS RESULT [OPTIONS...]
  local address=$1 result=$2
  shift 2
  "$sim" --listen "$address:5692" --result "$result" --duration 30 "$@" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/$address/5692") 2>/dev/null && return 0
    sleep 0.05
  done
  fail "the simulator on $address did not start"
}
calls() {  # COUNT: calls on the gateway 127.0.0.1 with the trace in $work/trace
  rm -f "$work/trace"
  DOVIRA_TRACE=$work/trace "$query" --gateway 127.0.0.1 --conf-dir "$work" --op 1001 --value 42 \
    --client 10.1.2.3 --count "$1" >"$work/out" 2>&1 || true
}
printf '127.0.0.1 1\n127.0.0.2 5692\n' >"$work/sys_svr.conf"
start_sim 127.0.0.1 5 --fast-open
gateway=${pids[0]}
start_sim 127.0.0.2 7

# Alone, the setting is reported as not used, and no attempt asks for it.
DOVIRA_FAST_OPEN=1 calls 2
grep -q 'event=load .*fast_open=0 .*fast_open_unused=without_resend' "$work/trace" ||
  fail "DOVIRA_FAST_OPEN=1 alone not reported as unused"
grep -q 'fast_open=1' "$work/trace" && fail "an attempt used Fast Open without resend"

export DOVIRA_FAST_OPEN=1 DOVIRA_RESEND_UNANSWERED=1
calls 3
grep -q 'requests   3 on 1 thread .*: 3 accepted' "$work/out" || fail "calls failed: $(cat "$work/out")"
grep -q 'event=load .*fast_open=1' "$work/trace" || fail "the load does not show Fast Open in force"
[ "$(grep -c 'event=connect .*fast_open=1' "$work/trace")" -ge 2 ] ||
  fail "the calls after the first did not connect with Fast Open"

# The gateway stops: the SYN that carries the request is refused.
kill "$gateway"
wait "$gateway" 2>/dev/null || true
calls 2
grep -q 'server result 7: 2' "$work/out" || fail "the backup did not answer: $(cat "$work/out")"
grep -q 'call=1 event=resend .*reason=not_connected' "$work/trace" ||
  fail "the refused Fast Open attempt was not taken as a connection failure"
grep -q 'call=2 event=defer pos=0' "$work/trace" || fail "the refusing gateway was not marked"
echo "check_fast_open: ok"
