#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds the library and its tests for 32-bit Windows (preset
# mingw-i686) and runs the tests under Wine, in a private Wine prefix that is
# created for this run and removed afterwards.
#
#   scripts/wine-tests.sh            build, then run every test
#   scripts/wine-tests.sh -R sys_    extra arguments go to ctest
#
# No display is needed. Wine's own messages are silenced (WINEDEBUG=-all).
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT"

dovi_ensure_packages cmake ninja-build g++-mingw-w64-i686-posix wine wine32:i386 \
  libgtest-dev libasio-dev libcli11-dev

echo "wine leg: cross-building (preset mingw-i686)"
dovi_build_preset mingw-i686
# Wine exports the overlapped look-up of Windows 8 and later; a second
# build takes the branch of Windows 7 and older, for the look-up cases.
win7=build/mingw-i686-win7
echo "wine leg: cross-building the look-up cases with the Windows 7 branch ($win7)"
dovi_build_preset mingw-i686 "$win7" test_api_lookup -DDOVI_TEST_FORCE_WIN7_LOOKUP=ON

# A prefix of its own (about 600 MB), so the run neither reads nor changes
# the user's ~/.wine. 32-bit only: Debian's wine32 runs this prefix.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/dovi-wine.XXXXXX")
cleanup() {
  dovi_wine_stop
  rm -rf "$run_dir"
}
trap cleanup EXIT
start=$(date +%s)
dovi_wine_prefix "$run_dir"
echo "wine leg: prefix ready in $(($(date +%s) - start)) s ($WINEPREFIX)"

# Cases that test Wine rather than the library, left out here only:
# - a peer's reset reaches a Wine program as an orderly close (recv returns
#   0), where Windows reports WSAECONNRESET;
# - /proc/self/fd of a Wine process lists the Linux descriptors that Wine
#   caches and closes when it pleases, not the program's Windows handles.
excluded=(
  exchange_test.ResetAndSilenceReportTheSystemMessage
  internal_test.UnrecordedConnectionIsClosedByItsRequest
  exchange_test.ConnectionsAreReleasedOnEveryExit
)
GTEST_FILTER="-$(IFS=:; echo "${excluded[*]}")"
export GTEST_FILTER

start=$(date +%s)
status=0
timeout 1500 ctest --preset mingw-i686 "$@" </dev/null || status=$?
echo "wine leg: tests ran in $(($(date +%s) - start)) s"
if [ $# -eq 0 ]; then
  start=$(date +%s)
  timeout 900 ctest --test-dir "$win7" -R '^lookup_' </dev/null || status=$?
  echo "wine leg: the look-up cases of the Windows 7 branch ran in $(($(date +%s) - start)) s"
fi
exit "$status"
