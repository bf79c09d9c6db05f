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

# A prefix of its own (about 600 MB), so the run neither reads nor changes
# the user's ~/.wine. 32-bit only: Debian's wine32 runs this prefix. The
# server's own temporary directory goes into the run's directory too, since
# the server leaves it behind.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/dovi-wine.XXXXXX")
WINEPREFIX=$run_dir/prefix
mkdir "$WINEPREFIX" "$run_dir/tmp"
export WINEPREFIX WINEARCH=win32 WINEDEBUG=-all TMPDIR=$run_dir/tmp
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
# The tests need no display; without one Wine loads no window driver.
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
  # Ends the persistent server and every Wine process of this prefix.
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$run_dir"
}
trap cleanup EXIT

# One persistent server for the whole run: without it every program's exit
# waits for the server to linger and quit, and a captured run can hang on the
# server holding the capture's output open. Its own input and output are
# detached for the same reason.
wineserver -p </dev/null >/dev/null 2>&1
start=$(date +%s)
timeout 300 wineboot -i </dev/null >/dev/null 2>&1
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
exit "$status"
