#!/bin/sh
# SPDX-License-Identifier: MIT
# The ENVIRONMENT section of each manual page given names exactly the
# settings of README's settings table (the library's settings, which
# dovi-query passes on). A new setting in the table fails this test until
# the pages describe it.
#   check_man_settings.sh README PAGE...
set -u
readme=$1
shift
table=$(awk '
  /^## / { in_settings = ($0 == "## Settings"); next }
  in_settings && /^\| `/ { print }
' "$readme" | sed 's/^| `\([^`]*\)`.*/\1/' | sort -u)
[ -n "$table" ] || { echo "FAIL: no settings table found in $readme" >&2; exit 1; }
status=0
for page in "$@"; do
  documented=$(awk '
    /^\.SH/ { in_env = ($2 == "ENVIRONMENT"); next }
    in_env && tag { print $2; tag = 0; next }
    in_env && /^\.TP/ { tag = 1 }
  ' "$page" | sed 's/\\-/-/g' | sort -u)
  if [ "$documented" != "$table" ]; then
    echo "FAIL: the ENVIRONMENT of $(basename "$page") and README's settings table differ:" >&2
    echo "  page:   $(echo "$documented" | tr '\n' ' ')" >&2
    echo "  README: $(echo "$table" | tr '\n' ' ')" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "the pages describe every setting: $(echo "$table" | tr '\n' ' ')"
exit "$status"
