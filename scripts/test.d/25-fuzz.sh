#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A short run of every fuzz target; any crash fails the suite.
set -euo pipefail
exec "$(dirname "$0")/../fuzz.sh" 15
