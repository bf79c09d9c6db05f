#!/usr/bin/env bash
# The demo: the bundled gateway simulator on loopback answering real requests
# made through the library.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$DOVI_ROOT"
dovi_build_preset release
echo "demo: will start the gateway simulator on 127.0.0.1:5692 and query it through the library (not built yet)"
exit 1
