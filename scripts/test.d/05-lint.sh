#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Formatting and static analysis of the project's own code.
set -euo pipefail
exec "$(dirname "$0")/../lint.sh"
