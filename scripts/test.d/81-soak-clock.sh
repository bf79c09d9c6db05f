#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A 60 s soak with a seed drawn from the clock, printed first, so that a
# failure can be replayed with scripts/soak.sh --seed.
set -uo pipefail
source "$(dirname "$0")/../common.sh"
source "$(dirname "$0")/../suite.sh"
cd "$DOVI_ROOT" || exit 1

dovi_suite_build
seed=$(date +%s)
echo "soak: seed $seed (from the clock)"
status=0
source scripts/soak-ci.sh
DOVI_SOAK_BUILD=$build scripts/soak.sh --seconds 60 --seed "$seed" --host-faults "$DOVI_SOAK_CI_FAULTS" ||
  status=$?
[ "$status" -eq 77 ] && exit 0
[ "$status" -eq 0 ] || { echo "FAIL: soak with seed $seed; replay: scripts/soak.sh --seed $seed --seconds 60 --host-faults $DOVI_SOAK_CI_FAULTS" >&2; exit 1; }
