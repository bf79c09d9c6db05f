# SPDX-License-Identifier: MIT
# The host faults the CI soak legs play. The plain legs play them all:
# forked children, cancelled callers and reloads. The sanitizer legs leave
# forked children out (a fork of the threaded host under a sanitizer's
# runtime has not been soaked yet).
# shellcheck shell=bash
DOVI_SOAK_CI_FAULTS=${DOVI_SOAK_CI_FAULTS:-fork,cancel,reload}
DOVI_SOAK_CI_SANITIZER_FAULTS=${DOVI_SOAK_CI_SANITIZER_FAULTS:-cancel,reload}
export DOVI_SOAK_CI_FAULTS DOVI_SOAK_CI_SANITIZER_FAULTS
