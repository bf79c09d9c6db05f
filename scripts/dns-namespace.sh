#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a mount namespace of its own whose resolver names only
# one DNS server on loopback, so that nothing it looks up ever reaches the
# machine's configured nameserver.
#
#   scripts/dns-namespace.sh DNS_ADDR -- CMD ARGS...
#
# Inside, /etc/resolv.conf holds "nameserver DNS_ADDR" alone and
# /etc/nsswitch.conf "hosts: files dns" (bind mounts, private propagation;
# the machine's own files are untouched). When DOVI_DNS_HOSTS names a file,
# it is bound over /etc/hosts too. A running name service cache daemon is
# hidden. Needs root (unshare -m); exits 77 with a message where mount
# namespaces are not permitted, 2 when the namespace's resolv.conf would name
# anything else. Otherwise exits with CMD's status.
set -euo pipefail

usage() {
  echo "usage: $0 DNS_ADDR -- CMD ARGS..." >&2
  exit 2
}

# Second stage, inside the namespace: mount, check, exec.
if [ "${1:-}" = "--inside" ]; then
  shift
  dns_addr=$1 work=$2
  shift 3
  # A symlinked resolv.conf (a local resolver's stub file) is covered at its
  # target: a bind mount follows the link.
  for f in /etc/resolv.conf /etc/nsswitch.conf; do
    target=$(readlink -f "$f")
    if [ ! -e "$target" ]; then
      echo "dns-namespace: $f points to $target, which does not exist" >&2
      exit 2
    fi
    mount --bind "$work/$(basename "$f")" "$target"
  done
  if [ -n "${DOVI_DNS_HOSTS:-}" ]; then
    mount --bind "$DOVI_DNS_HOSTS" "$(readlink -f /etc/hosts)"
  fi
  for d in /var/run/nscd /run/nscd; do
    if [ -d "$d" ]; then mount -t tmpfs -o size=16k tmpfs "$d"; fi
  done
  servers=$(awk '$1 == "nameserver" { print $2 }' /etc/resolv.conf | sort -u)
  if [ "$servers" != "$dns_addr" ]; then
    echo "dns-namespace: resolv.conf names '${servers//$'\n'/ }', not only $dns_addr: aborting" >&2
    exit 2
  fi
  if ! grep -q -E '^hosts:[[:space:]]+files dns[[:space:]]*$' /etc/nsswitch.conf; then
    echo "dns-namespace: nsswitch.conf does not say 'hosts: files dns': aborting" >&2
    exit 2
  fi
  exec "$@"
fi

[ $# -ge 3 ] && [ "$2" = "--" ] || usage
dns_addr=$1
shift 2
if ! [[ "$dns_addr" =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]]; then
  echo "dns-namespace: $dns_addr is not a loopback address (127.0.0.0/8)" >&2
  exit 2
fi
if [ -n "${DOVI_DNS_HOSTS:-}" ] && [ ! -f "$DOVI_DNS_HOSTS" ]; then
  echo "dns-namespace: DOVI_DNS_HOSTS=$DOVI_DNS_HOSTS is not a file" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "dns-namespace: mount namespaces are not permitted here (needs root and unshare -m): skipped" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/dovi-dns-ns.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'nameserver %s\n' "$dns_addr" >"$work/resolv.conf"
printf 'hosts: files dns\n' >"$work/nsswitch.conf"
chmod 644 "$work/resolv.conf" "$work/nsswitch.conf"

status=0
unshare -m --propagation private -- "$(readlink -f "$0")" --inside "$dns_addr" "$work" -- "$@" || status=$?
exit "$status"
