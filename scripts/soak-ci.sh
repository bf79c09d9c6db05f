# SPDX-License-Identifier: MIT
# The host faults the CI soak legs play. Forked children are left out: a
# child forked while another thread is inside the system resolver can wait
# for ever on the resolver's own lock in its first look-up.
# shellcheck shell=bash
DOVI_SOAK_CI_FAULTS=${DOVI_SOAK_CI_FAULTS:-cancel,reload}
export DOVI_SOAK_CI_FAULTS
