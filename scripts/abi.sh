#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared library's public ABI against its committed description,
# api/dovi_client_api.abi (libabigail's abidw output: the SONAME, the two
# exported functions with their full signatures and the types they use).
#
#   scripts/abi.sh [LIBRARY]           fails, with abidiff's report, on any change
#   scripts/abi.sh --update [LIBRARY]  writes the description anew from LIBRARY
#
# LIBRARY defaults to the release build's build/rel-linux/libdovi_client_api.so.1
# (made by scripts/release.sh, with debug information for the signatures).
set -uo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT" || exit 1

update=0
if [ "${1:-}" = --update ]; then
  update=1
  shift
fi
library=${1:-build/rel-linux/libdovi_client_api.so.1}
committed=api/dovi_client_api.abi
dovi_ensure_packages abigail-tools || exit 1
[ -f "$library" ] || { echo "abi: no $library (run scripts/release.sh first)" >&2; exit 1; }

# Only what the exported functions reach, with the public header's types,
# without file locations or the library's own path, and with type ids from
# the types themselves: the description changes only when the ABI does.
describe() {
  abidw --exported-interfaces-only --headers-dir api --drop-private-types --drop-undefined-syms \
    --no-corpus-path --no-show-locs --type-id-style hash "$1"
}

if [ "$update" -eq 1 ]; then
  describe "$library" >"$committed.new" && mv "$committed.new" "$committed" || exit 1
  echo "abi: wrote $committed from $library"
  exit 0
fi

current=$(mktemp)
trap 'rm -f "$current"' EXIT
describe "$library" >"$current" || { echo "abi: abidw failed on $library" >&2; exit 1; }
report=$(abidiff "$committed" "$current" 2>&1)
status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: the ABI of $library differs from $committed (abidiff status $status):" >&2
  sed 's/^/  | /' <<<"$report" >&2
  cat >&2 <<'MSG'
  Hosts built against the released library rely on this ABI. If the change
  is meant:
  - an addition (a new function): give it its own line, with the version
    that brings it, in the symbols file (cmake/dovi_debian.cmake) and the
    export lists (api/dovi_client_api.map, api/dovi_client_api.def);
  - anything else breaks existing hosts: it needs a new major version in
    CHANGELOG.md's newest released section, which the SONAME follows;
  then run scripts/release.sh && scripts/abi.sh --update and commit
  api/dovi_client_api.abi with the change.
MSG
  exit 1
fi
echo "abi: $library matches $committed ($(grep -c '<elf-symbol ' "$committed") functions, $(sed -n "s/.*soname='\([^']*\)'.*/\1/p" "$committed"))"
