#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The real target: the 32-bit Windows DLL, cross-built with MinGW-w64, and
# the suites that make sense on Windows, run under Wine.
set -euo pipefail
exec "$(dirname "$0")/../wine-tests.sh"
