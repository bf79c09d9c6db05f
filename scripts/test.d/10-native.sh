#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole native suite in the debug build.
set -euo pipefail
source "$(dirname "$0")/../common.sh"
cd "$DOVI_ROOT"
dovi_build_preset dev
ctest --preset dev
