#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Lists the project's files that must carry the licence tag, and with
# --check fails naming each one whose first lines lack it.
set -euo pipefail
cd "$(dirname "$0")/.."
dovi_spdx_files() {
  git ls-files -- '*.cpp' '*.h' '*.c' '*.cs' '*.sh' '*.py' '*.cmake' '*.in' '*.def' '*.map' \
    'CMakeLists.txt' '*/CMakeLists.txt' '.ci/run' 'scripts/packages.txt' |
    grep -v -E '^(fuzz/corpus|tests/data)/'
}
if [ "${1:-}" = --check ]; then
  missing=0
  while IFS= read -r f; do
    [ -f "$f" ] || continue
    if ! head -n 3 "$f" | grep -q 'SPDX-License-Identifier: MIT'; then
      echo "$f: no 'SPDX-License-Identifier: MIT' in its first lines" >&2
      missing=1
    fi
  done < <(dovi_spdx_files)
  exit "$missing"
fi
dovi_spdx_files
