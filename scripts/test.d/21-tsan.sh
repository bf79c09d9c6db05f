#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole native suite under ThreadSanitizer; the first report fails the run.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
cd "$DOVI_ROOT"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
dovi_build_preset tsan
# ThreadSanitizer cannot follow the threads glibc starts for asynchronous
# look-ups, so this build looks names up synchronously (sys_platform_posix.cpp)
# and the look-up tests that need a bounded wait for a silent DNS server are
# left out; the native and ASan suites run them all.
ctest --preset tsan -E '^(lookup_test\.(KeptAddressRidesThroughAnOutage|NoAddressGoesToTheBackup|NoAddressAloneFailsAsTheLookUpFails|TtlZeroLooksUpOnEveryCall|ManyThreadsWithoutAnAddressShareOneLookUp|UnloadLeavesALookUpUnderWay|DeadlineEndsTheLookUpStage|TtlZeroConcurrentCallsEachKeepTheirBound)|lookup_fork_test\.(ChildStartsItsOwnLookUp|ChildForkedDuringALookUpDoesNotWaitForTheResolver|InAChildOnlyTheCallThatLooksUpWaitsForTheResolver))$'
