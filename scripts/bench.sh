#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release preset and runs the end-to-end benchmark: the library
# against a raw client on the bundled gateway simulator, the system calls per
# request of each, the fail-over costs, the stack a request uses and the
# message layer's micro-benchmarks.
#   ./scripts/bench.sh            the plain report (about two minutes)
#   ./scripts/bench.sh --json     the same as one JSON document on stdout
#   ./scripts/bench.sh --quick    a short run
# Any other flag goes to dovi-bench (see ./scripts/bench.sh --help).
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT"

mapfile -t packages < <(dovi_packages)
dovi_ensure_packages "${packages[@]}" >&2

# Another script may be building the same preset at this moment; a build that
# collides with it is tried again.
built=0
for attempt in 1 2 3; do
  if dovi_build_preset release >&2; then
    built=1
    break
  fi
  echo "bench: release build failed (attempt $attempt of 3)" >&2
  sleep 2
done
[ "$built" -eq 1 ] || exit 1

exec build/release/bench/dovi-bench "$@"
