#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, then builds and runs every test suite. Each suite
# is one script under scripts/test.d, run in name order; the run stops with a
# non-zero status when any of them fails. A suite that exits 77 could not run
# here (no namespaces, say) and counts as skipped.
set -uo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT" || exit 1

mapfile -t packages < <(dovi_packages)
dovi_ensure_packages "${packages[@]}" || exit 1

passed=0
failed=0
skipped=0
failed_names=()
for step in scripts/test.d/*.sh; do
  name=$(basename "$step" .sh)
  echo "=== $name"
  start=$(date +%s)
  rc=0
  bash "$step" || rc=$?
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1))
    echo "=== $name: ok ($(( $(date +%s) - start )) s)"
  elif [ "$rc" -eq 77 ]; then
    skipped=$((skipped + 1))
    echo "=== $name: skipped ($(( $(date +%s) - start )) s)"
  else
    failed=$((failed + 1))
    failed_names+=("$name")
    echo "=== $name: FAILED ($(( $(date +%s) - start )) s)"
  fi
done

[ "$failed" -gt 0 ] && echo "failed suites: ${failed_names[*]}"
echo "suites: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
