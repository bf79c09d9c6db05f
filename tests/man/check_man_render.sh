#!/bin/sh
# SPDX-License-Identifier: MIT
# Each manual page given formats without a single warning from groff, all
# warning categories on (-ww).
#   check_man_render.sh PAGE...
set -u
status=0
for page in "$@"; do
  warnings=$(LC_ALL=C.UTF-8 groff -ww -z -man -Tutf8 "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAIL: $page: groff warns:" >&2
    echo "$warnings" | sed 's/^/  | /' >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "manual pages render cleanly: $*"
exit "$status"
