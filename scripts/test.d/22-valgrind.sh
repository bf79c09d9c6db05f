#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The end-to-end suite under valgrind memcheck:
# no memory error and nothing definitely lost. Its own build, without
# sanitizers, in build/harden.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
cd "$DOVI_ROOT"

build=build/harden
# The end-to-end suite: every test executable built from tests/api/. Until
# it exists, the socket library's suites stand in.
# The Windows-only suites (*_win32) are not built here.
mapfile -t names < <(grep -oE 'dovi_add_test\([A-Za-z0-9_]+ +SOURCES +api/' tests/CMakeLists.txt |
                     sed -E 's/dovi_add_test\(([A-Za-z0-9_]+).*/\1/' | grep -v '_win32$')
if [ "${#names[@]}" -eq 0 ]; then
  mapfile -t names < <(grep -oE 'dovi_add_test\([A-Za-z0-9_]+ +SOURCES +sys/' tests/CMakeLists.txt |
                       sed -E 's/dovi_add_test\(([A-Za-z0-9_]+).*/\1/')
fi
[ "${#names[@]}" -gt 0 ] || { echo "valgrind: no suite to run" >&2; exit 1; }

log=$(mktemp)
out=$(mktemp)
trap 'rm -f "$log" "$out"' EXIT
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDOVI_BUILD_TESTS=ON \
         -DDOVI_BUILD_BENCH=OFF &&
       cmake --build "$build" --target "${names[@]}"; } >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  exit 1
fi

status=0
for name in "${names[@]}"; do
  suite="$build/tests/$name"
  start=$(date +%s)
  if valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
       --suppressions=tests/support/valgrind.supp \
       --show-leak-kinds=definite --track-fds=no --log-file="$log" \
       "$suite" --gtest_brief=1 >"$out" 2>&1; then
    echo "valgrind: $name clean ($(( $(date +%s) - start )) s)"
  else
    echo "valgrind: $name FAILED" >&2
    tail -n 40 "$out" >&2
    cat "$log" >&2
    status=1
  fi
done
exit "$status"
