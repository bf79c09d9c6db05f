#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The first thing to run. Installs the few Debian packages the demo needs
# when they are missing (as root), builds the library and the two tools
# (build/demo: no tests, no benchmarks), starts the bundled gateway
# simulator on 127.0.0.1:5692 and sends it one ordinary and one extended
# request through the shared library with dovi-query, each shown beside the
# simulator's log line for it. Stops the simulator before it exits.
set -uo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT" || exit 1

# Only what building the library and the two tools takes; the test suites'
# packages (the Windows cross-compiler, Wine, sanitizers) are not needed here.
dovi_ensure_packages cmake ninja-build g++ libasio-dev libcli11-dev || exit 1

build=build/demo
query=$build/tools/dovi_query/dovi-query
sim=$build/tools/gateway_sim/dovi-gateway-sim
listen=127.0.0.1:5692
body="hello from the demo gateway"

tmp=$(mktemp -d)
sim_pid=
cleanup() {
  dovi_stop_sim
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== Building the library, dovi-query and dovi-gateway-sim ($build)"
if ! { { [ -f "$build/build.ninja" ] ||
         cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DDOVI_BUILD_TESTS=OFF -DDOVI_BUILD_BENCH=OFF; } &&
       cmake --build "$build" --target dovi_client_api dovi-query dovi-gateway-sim; } \
     >"$tmp/build.log" 2>&1; then
  tail -n 60 "$tmp/build.log" >&2
  echo "demo: the build failed" >&2
  exit 1
fi

echo "== Starting the gateway simulator on $listen"
body_hex=$(printf '%s' "$body" | od -An -tx1 | tr -d ' \n')
# Two requests, then it stops by itself; --duration bounds it in any case.
"$sim" --listen "$listen" --body-hex "$body_hex" --extra 4242 --max-requests 2 --duration 60 \
  >"$tmp/sim.log" 2>&1 &
sim_pid=$!
listening=0
for _ in $(seq 100); do
  if grep -q "^listening on $listen" "$tmp/sim.log"; then listening=1; break; fi
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$listening" -ne 1 ]; then
  sed 's/^/  /' "$tmp/sim.log" >&2
  if grep -q -i "in use" "$tmp/sim.log"; then
    echo "demo: $listen is already in use. Stop whatever listens there (an earlier demo's" \
         "simulator, or a real gateway) and run the demo again." >&2
  else
    echo "demo: the simulator did not start listening on $listen" >&2
  fi
  exit 1
fi
sed 's/^/  /' "$tmp/sim.log"

status=0
logged=0
# run_query TITLE ARGS...: one dovi-query run and the simulator's line for it.
run_query() {
  local title=$1
  shift
  echo
  echo "== $title"
  echo "\$ dovi-query $*"
  "$query" "$@" | sed 's/^/  /'
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  logged=$((logged + 1))
  for _ in $(seq 50); do
    [ "$(grep -c ' -> ' "$tmp/sim.log")" -ge "$logged" ] && break
    sleep 0.1
  done
  echo "gateway log:"
  grep ' -> ' "$tmp/sim.log" | sed -n "${logged}p" | sed 's/^/  /'
}

run_query "The ordinary form (7 arguments)" \
  --gateway 127.0.0.1 --op 1001 --value 42 --client 10.1.2.3
run_query "The extended form (9 arguments), which also hands back the reply's extra value" \
  --gateway 127.0.0.1 --op 1002 --value 43 --client 10.1.2.4 --ext

# The simulator stops after its two requests; wait for it, bounded.
for _ in $(seq 50); do
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
dovi_stop_sim

echo
if [ "$status" -eq 0 ]; then
  echo "== Done: both requests got the simulator's reply; the simulator has stopped."
else
  echo "== A request failed (see above); the simulator has stopped." >&2
fi
exit "$status"
