#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A 20 s soak under ThreadSanitizer: the first report fails
# the run. The seed is fixed; the deadline slack allows for the slower build.
set -uo pipefail
source "$(dirname "$0")/../common.sh"
cd "$DOVI_ROOT" || exit 1

export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
dovi_build_preset tsan || exit 1
source scripts/soak-ci.sh
status=0
DOVI_SOAK_BUILD=build/tsan scripts/soak.sh --seconds 20 --seed 20261226 --slack-ms 500 \
  --host-faults "$DOVI_SOAK_CI_SANITIZER_FAULTS" || status=$?
[ "$status" -eq 77 ] && exit 0
exit "$status"
