# SPDX-License-Identifier: MIT
# Shared by the project's scripts: package checks and build helpers.
# shellcheck shell=bash

DOVI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export DOVI_ROOT

# The project's version: the newest released section of CHANGELOG.md
# ("## VERSION — YYYY-MM-DD"), as cmake/dovi_version.cmake reads it.
dovi_version() {
  sed -n 's/^## \([0-9]*\.[0-9]*\.[0-9]*\)[^0-9].*[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]$/\1/p' \
    "$DOVI_ROOT/CHANGELOG.md" | head -n 1
}

# Debian packages every test step needs, one per line in scripts/packages.txt.
dovi_packages() {
  grep -v -E '^\s*(#|$)' "$DOVI_ROOT/scripts/packages.txt"
}

dovi_missing_packages() {
  local pkg missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  printf '%s\n' "${missing[@]}"
}

# Installs what is missing when run as root; otherwise prints the exact
# command and fails.
dovi_ensure_packages() {
  local missing
  mapfile -t missing < <(dovi_missing_packages "$@" | grep -v '^$')
  [ "${#missing[@]}" -eq 0 ] && return 0
  local needs_i386=0 p
  for p in "${missing[@]}"; do [[ "$p" == *:i386 ]] && needs_i386=1; done
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    [ "$needs_i386" -eq 1 ] && echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
    echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  if [ "$needs_i386" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Configures and builds one preset quietly; the log is kept on failure.
#   dovi_build_preset PRESET [DIR TARGET CMAKE_ARGS...]
# With DIR, the preset is configured into DIR with the further CMake
# arguments, and only TARGET is built.
dovi_build_preset() {
  local preset=$1 log
  shift
  log=$(mktemp)
  local configure=(cmake --preset "$preset") build=(cmake --build --preset "$preset")
  if [ $# -ge 2 ]; then
    configure+=(-B "$1" "${@:3}")
    build=(cmake --build "$1" --target "$2")
  fi
  if ! { "${configure[@]}" && "${build[@]}"; } >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# Stops the simulator a script started in the background, if any, and waits
# for it; clears sim_pid so that stopping twice is harmless.
dovi_stop_sim() {
  if [ -n "${sim_pid:-}" ]; then
    kill "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  sim_pid=
}

# A private 32-bit Wine prefix in DIR (which must exist), made for one run,
# with one persistent Wine server whose own input and output are detached:
# without it every program's exit waits for the server to linger and quit,
# and a captured run can hang on the server holding the capture's output
# open. The server's temporary directory goes into DIR too, since the server
# leaves it behind. No display, no Mono or Gecko (their installers would
# ask), Wine's own messages silenced. dovi_wine_stop ends the server and
# every Wine process of the prefix.
dovi_wine_prefix() {
  local dir=$1
  mkdir -p "$dir/prefix" "$dir/tmp"
  export WINEPREFIX=$dir/prefix WINEARCH=win32 WINEDEBUG=-all TMPDIR=$dir/tmp
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  wineserver -p </dev/null >/dev/null 2>&1
  timeout 300 wineboot -i </dev/null >/dev/null 2>&1
}
dovi_wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
