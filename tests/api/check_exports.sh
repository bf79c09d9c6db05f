#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library exports exactly the two entry points, and nothing that
# would keep dlclose from unloading it (unique symbols).
set -eu
lib=$1
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
expected="DOVIRA_api_req_netbar_lv DOVIRA_api_req_netbar_lv_ext "
if [ "$exports" != "$expected" ]; then
  echo "exports: '$exports'" >&2
  echo "expected: '$expected'" >&2
  exit 1
fi
if readelf --dyn-syms -W "$lib" | grep -q UNIQUE; then
  echo "unique symbols found:" >&2
  readelf --dyn-syms -W "$lib" | grep UNIQUE >&2
  exit 1
fi
for f in DOVIRA_api_req_netbar_lv DOVIRA_api_req_netbar_lv_ext; do
  readelf --dyn-syms -W "$lib" | grep -E " FUNC +GLOBAL +DEFAULT .* $f\$" >/dev/null || {
    echo "$f is not a global default-visibility function" >&2
    exit 1
  }
done
echo "exports ok: $exports"
