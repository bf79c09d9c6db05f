#!/bin/sh
# SPDX-License-Identifier: MIT
# A manual page documents exactly the flags that its program's --help lists:
# the flags of the page's OPTIONS section (the tags of its .TP items) against
# those of the help's "Options:" list. A flag added to the program then fails
# this test until the page describes it.
#   check_man_flags.sh PAGE PROGRAM
set -u
page=$1
program=$2

# The flags of the page: each .TP tag line in the OPTIONS section.
page_flags=$(awk '
  /^\.SH/ { in_options = ($2 == "OPTIONS") ; next }
  in_options && tag { print; tag = 0; next }
  in_options && /^\.TP/ { tag = 1 }
' "$page" | sed 's/\\-/-/g' | grep -o -E -- '(^|[ "])--?[A-Za-z0-9][A-Za-z0-9-]*' |
  tr -d ' "' | sort -u)

# The flags of --help: the first word of each line of the "Options:" list
# that starts with a dash, split at commas ("-h,--help").
help=$("$program" --help 2>&1) || { echo "FAIL: $program --help exited non-zero" >&2; exit 1; }
help_flags=$(printf '%s\n' "$help" | awk '
  /^Options:/ { in_options = 1; next }
  in_options && /^[^ ]/ { in_options = 0 }
  in_options && $1 ~ /^-/ { print $1 }
' | tr ',' '\n' | grep -E -- '^-' | sed 's/[=[].*//' | sort -u)

if [ -z "$help_flags" ]; then
  echo "FAIL: no flags found in the output of $program --help" >&2
  exit 1
fi
if [ "$page_flags" != "$help_flags" ]; then
  echo "FAIL: $(basename "$page") and $(basename "$program") --help list different flags" >&2
  only_page=$(printf '%s\n' "$page_flags" | grep -v -x -F -e "$help_flags" | tr '\n' ' ')
  only_help=$(printf '%s\n' "$help_flags" | grep -v -x -F -e "$page_flags" | tr '\n' ' ')
  echo "  only in the page:   ${only_page:-(none)}" >&2
  echo "  only in --help:     ${only_help:-(none)}" >&2
  exit 1
fi
echo "$(basename "$page") documents every flag of $(basename "$program"): $(echo "$help_flags" | tr '\n' ' ')"
