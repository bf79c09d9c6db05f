#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release archives into out/ (or the directory given):
#
#   dovi_client_api-VERSION-win32.zip        the Windows SDK: the DLL, its MinGW and
#                                            MSVC import libraries, the .def file, the
#                                            header, the CMake package, the documents,
#                                            examples, dovi-query.exe and
#                                            dovi-gateway-sim.exe
#   dovi_client_api-VERSION-win32-debug.zip  the DLL's debug symbols
#   libdovi-client-api1_VERSION_ARCH.deb     the shared library
#   libdovi-client-api-dev_VERSION_ARCH.deb  header, .so link, CMake package, pkg-config
#   dovi-client-api-tools_VERSION_ARCH.deb   dovi-query and dovi-gateway-sim
#   dovi_client_api-VERSION-linux-ARCH.tar.gz  the whole Linux install tree
#
#   scripts/release.sh [OUT_DIR]
#
# Each comes from an optimised build of its own without tests: build/rel-linux
# (installed under /usr) and build/rel-win32 (the mingw-i686 preset's cross
# toolchain). Installs missing Debian packages when run as root. The Linux
# build keeps debug information in the build tree, from which the ABI
# description api/dovi_client_api.abi is made (scripts/abi.sh); the packages
# hold stripped files.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT"

out=${1:-out}
version=$(dovi_version)
mkdir -p "$out"
out=$(cd "$out" && pwd)

dovi_ensure_packages cmake ninja-build g++ g++-mingw-w64-i686-posix libasio-dev libcli11-dev \
  llvm dpkg-dev file

# quietly STEP COMMAND...: runs COMMAND, showing its output only on failure.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
quietly() {
  local step=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "release: $step failed" >&2
    exit 1
  fi
}

# package BUILD_DIR [CPACK_ARGS...]: cpack in BUILD_DIR, then its archives
# copied to $out and their names printed. cpack's own working files stay in
# the build.
package() {
  local build=$1 staging f
  shift
  staging=$build/packages
  rm -rf "$staging"
  quietly "cpack in $build" cpack --config "$build/CPackConfig.cmake" -B "$staging" "$@"
  for f in "$staging"/*.deb "$staging"/*.tar.gz "$staging"/*.zip; do
    [ -f "$f" ] || continue
    cp "$f" "$out/"
    basename "$f"
  done
}

# The same commit gives the same archives, wherever it is built: no build
# path or time in the binaries (DOVI_REPRODUCIBLE), and every time stamp in
# the archives the commit's (SOURCE_DATE_EPOCH, unless already set). The
# zip's times are local time, hence UTC; the umask fixes the modes of the
# directories cpack creates.
umask 022
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
# BUILD-INFO in every archive names the commit, and whether the tree had
# changes that no commit holds.
commit=$(git rev-parse HEAD)
git diff --quiet HEAD -- || commit="$commit with uncommitted changes"
common=(-DDOVI_SOURCE_COMMIT="$commit" -DCMAKE_BUILD_TYPE=Release -DDOVI_BUILD_TESTS=OFF -DDOVI_BUILD_BENCH=OFF
        -DDOVI_BUILD_FUZZ=OFF -DDOVI_BUILD_TOOLS=ON -DDOVI_REPRODUCIBLE=ON)

echo "release: Linux build (build/rel-linux)"
quietly "configure build/rel-linux" \
  cmake -S . -B build/rel-linux -G Ninja -DCMAKE_INSTALL_PREFIX=/usr "${common[@]}" \
  -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g
quietly "build build/rel-linux" cmake --build build/rel-linux
linux=$(package build/rel-linux)

echo "release: Windows cross build (build/rel-win32)"
quietly "configure build/rel-win32" cmake --preset mingw-i686 -B build/rel-win32 "${common[@]}" \
  -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g
quietly "build build/rel-win32" cmake --build build/rel-win32
windows=$(package build/rel-win32)
# The DLL's symbols in an archive of their own, from the same build.
windows_debug=$(package build/rel-win32 -D CPACK_COMPONENTS_ALL=debug \
  -D CPACK_PACKAGE_FILE_NAME="dovi_client_api-$version-win32-debug")

echo "release: archives in $out:"
for f in $linux $windows $windows_debug; do
  printf '  %-48s %8d bytes\n' "$f" "$(stat -c %s "$out/$f")"
done
