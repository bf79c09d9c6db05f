#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program beside a DNS server of its own: the server listens on
# port 53 of a random loopback address (another one when that is taken), and
# the program runs in a mount namespace whose resolver names only it
# (scripts/dns-namespace.sh). The program learns the server from
# DOVI_TEST_DNS_ADDR, DOVI_TEST_DNS_NAME, DOVI_TEST_DNS_CONTROL and
# DOVI_TEST_DNS_COUNT, and reads the resolver configuration the namespace
# gives it at DOVI_TEST_DNS_RESOLV. Exits 77 where namespaces are not
# permitted.
#
#   run_with_dns.sh PROGRAM ARGS...
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM ARGS..." >&2; exit 2; }

if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "run_with_dns: mount namespaces are not permitted here (needs root and unshare -m): skipped" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dovi-test-dns.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

name="gateway-$$-$RANDOM.dovi.test"
echo nxdomain >"$work/control"
# shellcheck source=../support/test_dns_start.sh
source "$root/tests/support/test_dns_start.sh"
if ! test_dns_start "$work" "$name" "$work/control" 900; then
  echo "run_with_dns: no loopback address for the DNS server:" >&2
  cat "$work/server.err" >&2
  exit 1
fi
addr=$test_dns_addr server_pid=$test_dns_pid

# A Windows program under Wine reaches these files through drive Z:, and
# its file reads go through the Wine server, which may run outside the
# namespace and see the machine's resolv.conf. Its look-ups do not: Wine
# resolves in the program's own process, which reads the namespace's files
# (dns-namespace.sh has checked them right before it starts the program).
drive= resolv=/etc/resolv.conf
if [ "$(basename "$1")" = wine ]; then
  drive=Z:
  resolv=checked-by-the-namespace
fi
export DOVI_TEST_DNS_ADDR=$addr DOVI_TEST_DNS_NAME=$name
export DOVI_TEST_DNS_CONTROL=$drive$work/control DOVI_TEST_DNS_COUNT=$drive$work/count
export DOVI_TEST_DNS_RESOLV=$resolv
status=0
"$root/scripts/dns-namespace.sh" "$addr" -- "$@" || status=$?
exit "$status"
