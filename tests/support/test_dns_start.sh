# SPDX-License-Identifier: MIT
# Sourced by the scripts that run a DNS server of their own. test_dns_start
# starts tests/support/test_dns_server.py on port 53 of a random loopback
# address (another one when that is taken) and waits until it has bound it:
#
#   test_dns_start WORK_DIR NAME CONTROL_FILE LIFETIME_S
#
# On success it sets test_dns_addr and test_dns_pid (the caller stops the
# server); the query count is in WORK_DIR/count. On failure it returns 1 with
# the server's last message in WORK_DIR/server.err.
test_dns_start() {
  local work=$1 name=$2 control=$3 lifetime=$4 try pid
  local server
  server="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/test_dns_server.py"
  test_dns_addr= test_dns_pid=
  for _ in $(seq 1 20); do
    try=127.$((RANDOM % 250 + 2)).$((RANDOM % 256)).$((RANDOM % 253 + 2))
    rm -f "$work/count"
    /usr/bin/python3 "$server" --addr "$try" --name "$name" --control "$control" \
      --count-file "$work/count" --lifetime "$lifetime" 2>"$work/server.err" &
    pid=$!
    # The count file appears once the server has bound its address.
    for _ in $(seq 1 100); do
      [ -s "$work/count" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ -s "$work/count" ] && kill -0 "$pid" 2>/dev/null; then
      test_dns_addr=$try test_dns_pid=$pid
      return 0
    fi
    # Taken (EADDRINUSE) or not started: another address.
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  return 1
}
