#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the exiting host (exit_host.cpp) again and again: every run must end
# by itself with status 0 (no crash, no sanitizer report, no hang).
# Usage: check_exit_host.sh HOST LIBRARY ADDRESS RUNS
# An ADDRESS of "random" draws a loopback address for the whole series, so
# that suites running at the same time do not meet on one.
set -u
host=$1 lib=$2 address=$3 runs=$4
if [ "$address" = random ]; then
  seed=$(od -An -N3 -tu1 /dev/urandom)
  set -- $seed
  address=127.$(($1 % 200 + 40)).$(($2 % 250 + 1)).$(($3 % 250 + 2))
fi
i=1
while [ "$i" -le "$runs" ]; do
  timeout -k 5 60 "$host" "$address" "$lib"
  status=$?
  if [ "$status" -ne 0 ]; then
    [ "$status" -eq 124 ] && echo "run $i of $runs hung" >&2
    echo "run $i of $runs: status $status" >&2
    exit 1
  fi
  i=$((i + 1))
done
echo "exit host: $runs runs, all status 0"
