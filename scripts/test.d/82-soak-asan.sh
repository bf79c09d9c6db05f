#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A 20 s soak under AddressSanitizer and UndefinedBehaviorSanitizer: the first report fails
# the run. The seed is fixed; the deadline slack allows for the slower build.
set -uo pipefail
source "$(dirname "$0")/../common.sh"
cd "$DOVI_ROOT" || exit 1

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
dovi_build_preset asan || exit 1
source scripts/soak-ci.sh
status=0
DOVI_SOAK_BUILD=build/asan scripts/soak.sh --seconds 20 --seed 20261226 --slack-ms 500 \
  --host-faults "$DOVI_SOAK_CI_SANITIZER_FAULTS" || status=$?
[ "$status" -eq 77 ] && exit 0
exit "$status"
