#!/usr/bin/env bash
# Formatting and static analysis of the project's own code.
set -euo pipefail
exec "$(dirname "$0")/../lint.sh"
