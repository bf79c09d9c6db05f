# SPDX-License-Identifier: MIT
# Shared by the shell test suites under scripts/test.d: the build to test,
# and failure bookkeeping. Source after common.sh; expects $tmp for quietly.
# shellcheck shell=bash

# The build a suite tests: DOVI_TEST_BUILD_DIR as it is, or the dev preset
# (built here if the native suite has not built it yet).
dovi_suite_build() {
  if [ -n "${DOVI_TEST_BUILD_DIR:-}" ]; then
    build=$DOVI_TEST_BUILD_DIR
  else
    dovi_build_preset dev || exit 1
    build=build/dev
  fi
}

failures=0
# fail MESSAGE: counts a failed check; the suite goes on.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# quietly STEP COMMAND...: runs COMMAND, showing its output only on failure,
# where the suite stops.
quietly() {
  local step=$1
  shift
  if ! "$@" >"$tmp/step.log" 2>&1; then
    tail -n 40 "$tmp/step.log" >&2
    echo "FAIL: $step" >&2
    exit 1
  fi
}

# dovi_wait_listening LOG ADDRESS PID: waits (at most 20 s) until the
# simulator running as PID has written to LOG that it listens on
# ADDRESS:5692; fails when it has not, or has ended first.
dovi_wait_listening() {
  local log=$1 address=$2 pid=$3
  for _ in $(seq 200); do
    grep -q "^listening on $address:5692" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "^listening on $address:5692" "$log"
}
