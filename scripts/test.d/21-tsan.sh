#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole native suite under ThreadSanitizer; the first report fails the run.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
cd "$DOVI_ROOT"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
dovi_build_preset tsan
# Excluded: the look-up tests. glibc runs asynchronous look-ups on threads
# it starts itself, past the sanitizer's interceptors, and the runtime
# crashes on their first allocation; the native and ASan suites run them.
ctest --preset tsan -E '^lookup_test\.'
