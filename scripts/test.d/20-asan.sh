#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole native suite under AddressSanitizer and UndefinedBehaviorSanitizer.
# The first report of either fails the run.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
cd "$DOVI_ROOT"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
dovi_build_preset asan
# Excluded: this test uses up every descriptor the process may open. The
# sanitizer runtime probes memory through a pipe before its dynamic type
# checks, so while no descriptor is free it reports errors that are not there.
ctest --preset asan -E '^posix_host_test\.SocketCreationFailureStopsTheFailoverAtOnce$'
