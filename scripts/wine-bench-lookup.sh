#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a DNS outage costs the Windows DLL, for both of its look-up branches:
# the overlapped look-up of Windows 8 and later, and the branch of Windows 7
# and older (forced by the test build's DOVI_TEST_FORCE_WIN7_LOOKUP). Each is
# cross-built into a directory of its own and its dovi-bench-lookup-win32 run
# under Wine, beside its own DNS server (tests/api/run_with_dns.sh), in a
# private Wine prefix made for this run and removed afterwards.
#
#   scripts/wine-bench-lookup.sh [SECONDS [THREADS]]   (default 25 s, 8 threads)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT"

dovi_ensure_packages cmake ninja-build g++-mingw-w64-i686-posix wine wine32:i386 \
  libgtest-dev libasio-dev libcli11-dev

run_dir=$(mktemp -d "${TMPDIR:-/tmp}/dovi-wine-bench.XXXXXX")
cleanup() {
  dovi_wine_stop
  rm -rf "$run_dir"
}
trap cleanup EXIT
for branch in win8 win7; do
  force=OFF
  [ "$branch" = win7 ] && force=ON
  echo "wine bench: cross-building the $branch branch (build/wine-bench-$branch)"
  dovi_build_preset mingw-i686 "build/wine-bench-$branch" dovi-bench-lookup-win32 \
    -DDOVI_BUILD_BENCH=ON -DDOVI_TEST_FORCE_WIN7_LOOKUP=$force
done
dovi_wine_prefix "$run_dir"
for branch in win8 win7; do
  echo "--- the $branch look-up branch"
  timeout 600 tests/api/run_with_dns.sh wine \
    "build/wine-bench-$branch/bench/dovi-bench-lookup-win32.exe" "$@" </dev/null
done
