#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# clang-format and clang-tidy over the project's own sources.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' '*.c' | grep -v -E '^(fuzz/corpus|tests/data)/')
"$DOVI_ROOT/scripts/spdx.sh" --check
clang-format --dry-run --Werror "${sources[@]}"
[ -f build/dev/compile_commands.json ] || dovi_build_preset dev
# The library's own translation units; tests and tools follow their own
# frameworks' idioms and are only formatted.
mapfile -t lib_sources < <(printf '%s\n' "${sources[@]}" | grep -E '^(api|proto|sys)/.*\.cpp$' | grep -v '_win32\.cpp$')
clang-tidy --quiet -p build/dev "${lib_sources[@]}" 2>&1 | grep -v -E '^[0-9]+ warnings? generated\.$' || true
clang-tidy --quiet -p build/dev "${lib_sources[@]}" >/dev/null 2>&1
echo "lint: clean"
