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
