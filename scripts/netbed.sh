#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A network of test hosts in network namespaces: a client, the gateway and a
# backup, on 10.254.0.0/24 and nothing else (no route out of it, static ARP
# entries), joined by a bridge in a namespace of their own. Each server's
# link passes a vde2 hub and a wirefilter that delays both directions
# (gateway 10 ms each way, backup 20 ms: round trips of 20 and 40 ms from the
# client, with 1 ms of jitter); loss and partitions are nftables rules on
# that bridge, refusals (a TCP reset) on the gateway host. The simulator runs
# on each server host, answering with an extra value of its own (gateway 1,
# backup 2), and dovi-bench-net calls them from the client host.
#
#   scripts/netbed.sh up                 make a bed and leave it up, the
#                                        simulators running
#   scripts/netbed.sh down               remove the bed of `up` and what a
#                                        killed run left
#   scripts/netbed.sh run [options] CASE...|all|ci
#   scripts/netbed.sh list               the table of cases
#
# run options: --build DIR (default build/release, which must be built),
# --ci (the CI lengths and the slack of a shared machine), --seconds N (every
# case this long, for a quick look), --json FILE (the results), --quiet (no
# progress lines).
#
# Before each case the bed is checked: the ping round trip to each server,
# no packet lost, the nftables counters counting and dropping nothing, no
# default route, the static neighbours in place; a bed that does not match
# stops the run. Exit status: 0 every case ran and every checked goal held,
# 1 a checked goal or invariant failed, 2 a setup failure or a bed that does
# not match, 77 where network namespaces (or a tap device) are not
# permitted.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/suite.sh"

# The cases, shared by the CI leg and the bench. Columns, split by '|':
#  name | fault | backup | threads | seconds | CI seconds (- = not in CI) |
#  floor target | settings (- = none) | holds (always checked) |
#  goal mode | goal | goal text
# Faults: none, loss=P (P % of the IPv4 packets in each direction), partition
# (the gateway from the start), heal=S (partitioned, healed at S seconds),
# refuse (the gateway host resets every connection), fastopen (the gateway
# host with tcp_fastopen=3 and the simulator's --fast-open; the floor client
# asks for Fast Open too). The floor client calls the floor target alone.
# A goal is a jq test of {lib, floor, bed} (no '|' in it) in which $s is the
# slack: 1 in the bench, more in CI, where it widens a bound or the margin
# over a reference; `report` shows whether it held, `check` also fails the
# run when it did not. Every goal is checked: the call path (hedged SYNs,
# the probe lease, refusal marks, Fast Open) meets them all.
# One lost SYN never marks the gateway, but a call that loses both SYN
# exchanges to it (the attempt's and the hedge's: about 0.04 % of calls at
# 1 % loss, so now and then in a run) marks it as any silent server is
# marked, for the retry delay (10 s): the stagger case allows one such
# spell at the backup.
netbed_cases() {
  cat <<'EOF'
noloss|none|no|4|20|10|gateway|-|.lib.failed == 0|check|.lib.p50_ms <= (1 + 0.05 * $s) * .floor.p50_ms|p50 within 5 % of the floor
loss1|loss=1|no|4|60|-|gateway|-|true|check|.lib.p99_ms <= 350 * $s|p99 <= 350 ms
loss5|loss=5|no|4|60|-|gateway|-|true|check|.lib.p99_ms <= 700 * $s|p99 <= 700 ms
loss1-t1|loss=1|no|4|60|-|gateway|SYS_SOCKET_TIMEOUT=1|true|check|.lib.failed <= 0.001 * .lib.calls * $s + 2|<= 0.1 % of calls fail
loss5-t1|loss=5|no|4|60|30|gateway|SYS_SOCKET_TIMEOUT=1|true|check|.lib.failed <= 0.005 * .lib.calls * $s + 2|<= 0.5 % of calls fail
partition|partition|yes|4|60|60|backup|-|.lib.failed == 0|check|.lib.wait_share <= 0.02 * $s|<= 2 % of thread time waiting
heal|heal=20|yes|4|40|-|backup|-|.lib.failed == 0|check|.lib.wait_share <= 0.02 * $s|<= 2 % of thread time waiting
stagger|loss=1|yes|1|60|30|gateway|DOVIRA_CONNECT_STAGGER_MS=100|.lib.failed == 0|check|(.lib.servers.backup <= 0.05 * .lib.calls * $s + 10000 / (2 * .lib.p50_ms)) and (.lib.p50_ms <= (1 + 0.1 * $s) * .floor.p50_ms)|<= 5 % of calls at the backup (beyond one retry delay after a double loss), p50 within 10 %
refuse|refuse|yes|4|20|10|backup|-|.lib.failed == 0|check|.lib.p50_ms <= (1 + 0.1 * $s) * .floor.p50_ms|<= 10 % over the backup alone
fastopen|fastopen|no|4|20|10|gateway|DOVIRA_FAST_OPEN=1 DOVIRA_RESEND_UNANSWERED=1|.lib.failed == 0|check|.lib.p50_ms <= (1 + 0.15 * $s) * .bed.rtt_gateway_ms|p50 <= 1.15 round trips
fastopen-off|none|no|4|20|-|gateway|DOVIRA_FAST_OPEN=1 DOVIRA_RESEND_UNANSWERED=1|.lib.failed == 0|check|.lib.p50_ms <= (1 + 0.05 * $s) * .floor.p50_ms|Fast Open off on the gateway: as without the setting
EOF
}

GATEWAY_RTT_MS=20
BACKUP_RTT_MS=40
JITTER_MS=${NETBED_JITTER_MS:-1}
CLIENT=10.254.0.1
GATEWAY=10.254.0.2
BACKUP=10.254.0.3
CI_SLACK=1.25
BED_PREFIX=dovinb
# Seconds after which every process of a bed ends by itself (a run's own
# is set from its cases); `down` removes it before that.
BED_LIFETIME=28800

usage() {
  sed -n '/^#   scripts\/netbed.sh up/,/progress lines)/p' "$DOVI_ROOT/scripts/netbed.sh" |
    sed 's/^# \{0,1\}//' >&2
  exit 2
}

say() { [ "${quiet:-0}" -eq 1 ] || echo "netbed: $*" >&2; }
die() {
  echo "netbed: $*" >&2
  exit 2
}

# The namespaces of bed ID: the network (bridges, taps, vde), client,
# gateway, backup.
bed_names() {
  local id=$1
  NS_NET=$BED_PREFIX-$id-net NS_C=$BED_PREFIX-$id-c NS_G=$BED_PREFIX-$id-g NS_B=$BED_PREFIX-$id-b
  BED_DIR=/tmp/$BED_PREFIX-$id
}

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# Removes bed ID: ends the processes inside its namespaces (vde, wirefilter,
# simulators: all started by this script), then the namespaces and the
# directory.
bed_remove() {
  bed_names "$1"
  local ns pid
  for ns in "$NS_C" "$NS_G" "$NS_B" "$NS_NET"; do
    [ -e "/run/netns/$ns" ] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for _ in $(seq 20); do
    local left=0
    for ns in "$NS_C" "$NS_G" "$NS_B" "$NS_NET"; do
      [ -e "/run/netns/$ns" ] && [ -n "$(ip netns pids "$ns" 2>/dev/null)" ] && left=1
    done
    [ "$left" -eq 0 ] && break
    sleep 0.1
  done
  for ns in "$NS_C" "$NS_G" "$NS_B" "$NS_NET"; do
    [ -e "/run/netns/$ns" ] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$BED_DIR"
}

# Whether a bed's owner (a `run`, by pid and start time) is still running;
# the bed of `up` has no owner and stays until `down`.
bed_owner_alive() {
  local owner=$BED_DIR/owner pid start
  [ -f "$owner" ] || return 1
  read -r pid start <"$owner"
  [ "$pid" = up ] && return 0
  # A killed owner that nobody has reaped yet is gone too.
  [ -r "/proc/$pid/stat" ] &&
    [ "$(awk '$3 != "Z" { print $22 }' "/proc/$pid/stat")" = "$start" ]
}

# Where this script may make namespaces: root, ip netns, /dev/net/tun.
netbed_permitted() {
  [ "$(id -u)" -eq 0 ] || return 1
  [ -c /dev/net/tun ] || return 1
  local probe=$BED_PREFIX-probe-$$
  ip netns add "$probe" 2>/dev/null || return 1
  ip netns del "$probe"
}

mac_of() { printf '02:00:0a:fe:00:%02x' "${1##*.}"; }

# A host namespace with eth0 at ADDRESS, its peer PEER in the network
# namespace on bridge BRIDGE.
add_host() {
  local ns=$1 address=$2 peer=$3 bridge=$4
  ip netns add "$ns"
  in_ns "$ns" ip link set lo up
  ip link add "$peer" netns "$NS_NET" type veth peer name eth0 netns "$ns"
  in_ns "$ns" ip link set eth0 address "$(mac_of "$address")"
  in_ns "$ns" ip addr add "$address/24" dev eth0
  in_ns "$ns" ip link set eth0 up
  in_ns "$NS_NET" ip link set "$peer" master "$bridge" up
}

# A delayed link for a server: its veth on a bridge of its own with tap A,
# vde_switch as a hub on A, and wirefilter between the hub and tap B, which
# sits on the main bridge. DELAY is one way; wirefilter delays both.
add_delay() {
  local name=$1 delay=$2
  in_ns "$NS_NET" ip link add "br$name" type bridge
  in_ns "$NS_NET" ip link set "br$name" up
  in_ns "$NS_NET" ip tuntap add dev "${name}a" mode tap
  in_ns "$NS_NET" ip tuntap add dev "${name}b" mode tap
  in_ns "$NS_NET" ip link set "${name}a" master "br$name" up
  in_ns "$NS_NET" ip link set "${name}b" master br0 up
  # Both read commands on standard input: a sleep keeps it open, and both
  # end by themselves after the bed's lifetime, should nothing remove it.
  in_ns "$NS_NET" setsid -f sh -c \
    "sleep $BED_LIFETIME | exec timeout $BED_LIFETIME vde_switch --hub --tap ${name}a --sock $BED_DIR/$name.sw" \
    </dev/null >"$BED_DIR/$name.sw.log" 2>&1
  for _ in $(seq 50); do
    [ -S "$BED_DIR/$name.sw/ctl" ] && break
    sleep 0.05
  done
  [ -S "$BED_DIR/$name.sw/ctl" ] || die "vde_switch did not start: $(cat "$BED_DIR/$name.sw.log")"
  in_ns "$NS_NET" setsid -f sh -c \
    "sleep $BED_LIFETIME | exec timeout $BED_LIFETIME wirefilter -v $BED_DIR/$name.sw:tap://${name}b -d $delay+${JITTER_MS}" \
    </dev/null >"$BED_DIR/$name.wf.log" 2>&1
}

# The nftables of a case, made afresh: on the main bridge, a counter of every
# IPv4 frame, one of those dropped, and the chains a case fills (a frame
# also crosses its server's own bridge, where nothing is counted or lost);
# on the gateway host, a counter of the connections it refused.
reset_rules() {
  in_ns "$NS_NET" nft -f - <<EOF
table bridge netbed
delete table bridge netbed
table bridge netbed {
  counter seen {}
  counter dropped {}
  chain loss {}
  chain partition {}
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname != { "c0", "gb", "bb" } accept
    ether type ip counter name seen
    ether type ip jump partition
    ether type ip jump loss
  }
}
EOF
  in_ns "$NS_G" nft -f - <<EOF
table inet netbed
delete table inet netbed
table inet netbed {
  counter refused {}
  chain refuse {}
  chain input {
    type filter hook input priority 0; policy accept;
    jump refuse
  }
}
EOF
}

counter_of() {
  local ns=$1 family=$2 name=$3
  in_ns "$ns" nft -j list counter "$family" netbed "$name" | jq '.nftables[1].counter.packets'
}

partition_rules() {
  in_ns "$NS_NET" nft add rule bridge netbed partition ip saddr "$GATEWAY" counter name dropped drop
  in_ns "$NS_NET" nft add rule bridge netbed partition ip daddr "$GATEWAY" counter name dropped drop
}

bed_up() {
  local id=$1
  bed_names "$id"
  mkdir -p "$BED_DIR"
  chmod 755 "$BED_DIR"
  ip netns add "$NS_NET"
  in_ns "$NS_NET" ip link set lo up
  in_ns "$NS_NET" ip link add br0 type bridge
  in_ns "$NS_NET" ip link set br0 up
  add_host "$NS_C" "$CLIENT" c0 br0
  add_delay g $((GATEWAY_RTT_MS / 2))
  add_delay b $((BACKUP_RTT_MS / 2))
  add_host "$NS_G" "$GATEWAY" g0 brg
  add_host "$NS_B" "$BACKUP" b0 brb
  local ns a
  for ns in "$NS_C" "$NS_G" "$NS_B"; do
    for a in "$CLIENT" "$GATEWAY" "$BACKUP"; do
      in_ns "$ns" ip -4 addr show dev eth0 | grep -q "inet $a/" && continue
      in_ns "$ns" ip neigh replace "$a" lladdr "$(mac_of "$a")" dev eth0 nud permanent
    done
  done
  reset_rules
}

# The check before a case: every host has 10.254.0.0/24 alone and no default
# route, its neighbours are permanent, the round trips match (from 0.9 to
# 1.5 times the bed's, none lost), and the bridge's counters saw the pings
# and dropped nothing. Sets RTT_G and RTT_B (ms, the pings' average).
bed_check() {
  local ns a
  for ns in "$NS_C" "$NS_G" "$NS_B" "$NS_NET"; do
    [ -z "$(in_ns "$ns" ip -4 route show default)" ] || die "$ns has a default route"
    ! in_ns "$ns" ip -4 route show | grep -q -v '^10\.254\.0\.0/24 dev eth0 ' ||
      die "$ns has a route beside 10.254.0.0/24: $(in_ns "$ns" ip -4 route show | tr '\n' ';')"
  done
  for a in "$GATEWAY" "$BACKUP"; do
    in_ns "$NS_C" ip neigh show "$a" dev eth0 | grep -q PERMANENT || die "no static neighbour $a"
  done
  in_ns "$NS_NET" nft reset counters table bridge netbed >/dev/null
  RTT_G=$(ping_avg "$GATEWAY") || die "the gateway host lost pings"
  RTT_B=$(ping_avg "$BACKUP") || die "the backup host lost pings"
  rtt_within "$RTT_G" "$GATEWAY_RTT_MS" || die "gateway round trip $RTT_G ms, not about $GATEWAY_RTT_MS"
  rtt_within "$RTT_B" "$BACKUP_RTT_MS" || die "backup round trip $RTT_B ms, not about $BACKUP_RTT_MS"
  local seen dropped
  seen=$(counter_of "$NS_NET" bridge seen)
  dropped=$(counter_of "$NS_NET" bridge dropped)
  [ "$seen" -ge 40 ] || die "the bridge counted $seen packets of the 40 pings"
  [ "$dropped" -eq 0 ] || die "the bridge dropped $dropped packets before the case"
  in_ns "$NS_NET" nft reset counters table bridge netbed >/dev/null
  in_ns "$NS_G" nft reset counters table inet netbed >/dev/null
}

# The average round trip of 10 pings, 0.1 s apart; fails when one is lost.
ping_avg() {
  local out
  out=$(in_ns "$NS_C" ping -n -q -c 10 -i 0.1 -W 1 "$1") || return 1
  grep -q ' 0% packet loss' <<<"$out" || return 1
  awk -F/ '/^rtt/ { print $5 }' <<<"$out"
}

rtt_within() {
  awk -v m="$1" -v want="$2" 'BEGIN { exit !(m >= 0.9 * want && m <= 1.5 * want) }'
}

# Starts the simulator on a server host; its pid in SIM_PIDS (ip netns exec
# runs it in place, so the pid is the simulator's own).
start_sim() {
  local ns=$1 address=$2 extra=$3
  shift 3
  local log=$BED_DIR/sim-$extra.log
  : >"$log"
  ip netns exec "$ns" "$SIM" --listen "$address:5692" --quiet --threads 8 --extra "$extra" \
    --duration "$BED_LIFETIME" "$@" >"$log" 2>&1 &
  SIM_PIDS+=("$!")
  dovi_wait_listening "$log" "$address" "$!" && return 0
  cat "$log" >&2
  die "the simulator on $address did not start"
}

stop_sims() {
  local pid
  for pid in "${SIM_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${SIM_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  SIM_PIDS=()
}

# One side of a case in the client's namespace, with only the case's
# settings in its environment; its JSON on stdout.
drive() {
  local side=$1 seconds=$2 floor_host=$3
  shift 3
  in_ns "$NS_C" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin SYS_CONF_PATH="$conf_dir" \
    "${case_env[@]}" "$NET_DRIVER" --side "$side" --gateway "$GATEWAY" --floor-host "$floor_host" \
    --threads "$threads" --seconds "$seconds" --library "$LIBRARY" --label "$name" \
    --server "1:gateway:$GATEWAY:$RTT_G" --server "2:backup:$BACKUP:$RTT_B" "$@"
}

# drive in the background, waited for: a signal to this script is handled at
# once (the EXIT trap removes the bed and ends the driver with it), not after
# the side has run its course.
# Its JSON in $side_json.
drive_waited() {
  local out=$BED_DIR/side.json
  drive "$@" >"$out" &
  wait "$!" || return 1
  side_json=$(cat "$out")
}

# Why a case cannot run on this build, or nothing: Fast Open needs the
# simulator's --fast-open (on a gateway host with it on) and the library's
# setting.
case_skip_reason() {
  local fault=$1 settings=$2
  if [ "$fault" = fastopen ] && ! "$SIM" --help 2>&1 | grep -q -- '--fast-open'; then
    echo "the simulator has no --fast-open"
  elif [[ "$settings" == *DOVIRA_FAST_OPEN=* ]] && ! grep -q -a DOVIRA_FAST_OPEN "$LIBRARY"; then
    echo "the library has no DOVIRA_FAST_OPEN"
  fi
}

# Runs one case: the library's side, then the floor's; appends the case's
# JSON object to $results and prints its rows.
run_case() {
  local name fault backup threads seconds ci_seconds floor_target settings holds mode goal text
  IFS='|' read -r name fault backup threads seconds ci_seconds floor_target settings holds mode \
    goal text <<<"$1"
  if [ "$ci" -eq 1 ]; then seconds=$ci_seconds; fi
  [ -z "$seconds_override" ] || seconds=$seconds_override
  local skip
  skip=$(case_skip_reason "$fault" "$settings")
  if [ -n "$skip" ]; then
    say "$name: skipped ($skip)"
    jq -n --arg name "$name" --arg why "$skip" '{case: $name, skipped: $why}' >>"$results"
    return 0
  fi
  local floor_s=$seconds
  [ "$floor_s" -gt 20 ] && floor_s=20
  [ "$ci" -eq 1 ] && [ "$floor_s" -gt 10 ] && floor_s=10
  case_env=()
  [ "$settings" = - ] || read -r -a case_env <<<"$settings"
  conf_dir=$BED_DIR/conf-$name
  mkdir -p "$conf_dir"
  chmod 755 "$conf_dir"
  # The first pair is the gateway's slot, which every call writes over.
  if [ "$backup" = yes ]; then printf '%s 1\n%s 5692\n' "$CLIENT" "$BACKUP" >"$conf_dir/sys_svr.conf"; fi

  reset_rules
  in_ns "$NS_G" sysctl -q -w net.ipv4.tcp_fastopen=1
  bed_check
  local sim_opts=()
  if [ "$fault" = fastopen ]; then
    in_ns "$NS_G" sysctl -q -w net.ipv4.tcp_fastopen=3
    sim_opts=(--fast-open)
  fi
  start_sim "$NS_G" "$GATEWAY" 1 "${sim_opts[@]}"
  [ "$backup" = yes ] && start_sim "$NS_B" "$BACKUP" 2
  [ "$floor_target" = backup ] && [ "$backup" != yes ] && start_sim "$NS_B" "$BACKUP" 2

  local loss=0 events=()
  case "$fault" in
    loss=*)
      loss=${fault#loss=}
      in_ns "$NS_NET" nft add rule bridge netbed loss numgen random mod 10000 '<' \
        "$(awk -v p="$loss" 'BEGIN { printf "%d", p * 100 }')" counter name dropped drop
      ;;
    partition) partition_rules ;;
    heal=*)
      partition_rules
      events=(--at "${fault#heal=}:ip netns exec $NS_NET nft flush chain bridge netbed partition")
      ;;
    refuse)
      in_ns "$NS_G" nft add rule inet netbed refuse tcp dport 5692 counter name refused \
        reject with tcp reset
      ;;
  esac

  say "$name: the library, $threads thread(s), $seconds s (round trips $RTT_G / $RTT_B ms)"
  local lib flo
  drive_waited library "$seconds" "$GATEWAY" "${events[@]}" || die "$name: the library's side failed"
  lib=$side_json
  local seen dropped refused
  seen=$(counter_of "$NS_NET" bridge seen)
  dropped=$(counter_of "$NS_NET" bridge dropped)
  refused=$(counter_of "$NS_G" inet refused)
  local floor_host=$GATEWAY
  [ "$floor_target" = backup ] && floor_host=$BACKUP
  say "$name: the floor client against the $floor_target, $floor_s s"
  # Against a gateway host with Fast Open on, the floor client asks for it too.
  local floor_opts=()
  [ "$fault" = fastopen ] && floor_opts=(--floor-fast-open)
  drive_waited floor "$floor_s" "$floor_host" "${floor_opts[@]}" || die "$name: the floor's side failed"
  flo=$side_json
  stop_sims
  in_ns "$NS_G" sysctl -q -w net.ipv4.tcp_fastopen=1

  # A loss case whose measured loss is far from its own was not the bed it
  # claims.
  if [ "$loss" != 0 ] && [ "$seen" -ge 2000 ] &&
     ! awk -v d="$dropped" -v s="$seen" -v p="$loss" \
       'BEGIN { m = 100 * d / s; exit !(m >= 0.6 * p && m <= 1.5 * p) }'; then
    die "$name: the bridge dropped $dropped of $seen packets, not about $loss %"
  fi
  local slack=1
  [ "$ci" -eq 1 ] && slack=$CI_SLACK
  local row
  row=$(jq -n --arg name "$name" --arg fault "$fault" --arg settings "$settings" \
    --arg backup "$backup" --arg floor "$floor_target" --arg mode "$mode" --arg goal "$goal" \
    --arg text "$text" --arg holds "$holds" --argjson lib "$lib" --argjson flo "$flo" \
    --argjson rg "$RTT_G" --argjson rb "$RTT_B" --argjson seen "$seen" \
    --argjson dropped "$dropped" --argjson refused "$refused" --argjson s "$slack" '
    {case: $name, fault: $fault, settings: $settings, backup: ($backup == "yes"),
     floor_target: $floor, lib: $lib, floor: $flo,
     bed: {rtt_gateway_ms: $rg, rtt_backup_ms: $rb, packets_seen: $seen,
           packets_dropped: $dropped, refused: $refused,
           loss_measured_pct: (if $seen > 0 then 100 * $dropped / $seen else 0 end)},
     holds: $holds, goal: {text: $text, test: $goal, mode: $mode, slack: $s}}')
  # jq cannot evaluate a test held in a string: each is run on its own.
  local holds_met goal_met
  holds_met=$(jq --argjson s "$slack" "{lib, floor, bed} | ($holds)" <<<"$row")
  goal_met=$(jq --argjson s "$slack" "{lib, floor, bed} | ($goal)" <<<"$row")
  row=$(jq --argjson h "$holds_met" --argjson g "$goal_met" '.holds_met = $h | .goal.met = $g' <<<"$row")
  echo "$row" >>"$results"
  [ "$quiet" -eq 1 ] || print_rows <<<"$row"
  [ "$holds_met" = true ] || { echo "netbed: $name: FAILED: $holds" >&2; status=1; }
  if [ "$goal_met" != true ]; then
    if [ "$mode" = check ]; then
      echo "netbed: $name: FAILED goal: $text" >&2
      status=1
    fi
  fi
}

# The rows of one or more case objects: the library beside the floor.
print_rows() {
  jq -r '
    def f1: . * 10 | round / 10 | tostring;
    def pad($n): tostring | . + (" " * ([$n - length, 0] | max));
    def fails: if .failed == 0 then "0" else (.failures | to_entries
      | map("\(.value) \"\(.key)\"") | join(", ")) end;
    def row($who): "  \($who | pad(8)) calls \(.calls | pad(6)) p50 \(.p50_ms | f1 | pad(7)) p99 \(.p99_ms | f1 | pad(7)) max \(.max_ms | f1 | pad(7)) waiting \(.wait_share * 1000 | round / 10 | tostring + " %" | pad(7)) servers \(.servers | to_entries | map("\(.key) \(.value)") | join(" / ") | pad(22)) failed \(fails)";
    if .skipped then "\(.case): skipped (\(.skipped))" else
    "\(.case): \(.fault), \(if .backup then "backup" else "no backup" end), \(.lib.threads) thread(s), \(if .settings == "-" then "defaults" else .settings end); round trips \(.bed.rtt_gateway_ms) / \(.bed.rtt_backup_ms) ms\(if .bed.packets_dropped > 0 then ", \(.bed.packets_dropped) of \(.bed.packets_seen) packets dropped (\(.bed.loss_measured_pct * 100 | round / 100) %)" else "" end)\(if .bed.refused > 0 then ", \(.bed.refused) connections refused" else "" end)",
    (.lib | row("library")),
    (.floor_target as $t | .floor | row("floor") + " (the \($t) alone)"),
    (.lib.events[] | if .at_s < 0 then "  a command was due after the run: not run"
      elif .first_server_back_s < 0 then "  after the command at \(.at_s | f1) s: no call answered by the gateway"
      else "  after the command at \(.at_s | f1) s: first call answered by the gateway \(.first_server_back_s | f1) s later" end),
    (if .lib.slow_calls_total > 0 then "  calls of 1 s or more: \(.lib.slow_calls_total), the first at " + ([.lib.slow_calls[:8][] | "\(.t_s | f1) s (\(.ms / 1000 | f1) s, \(.server))"] | join(", ")) else empty end),
    "  goal (\(.goal.mode)): \(.goal.text): \(if .goal.met then "met" else "NOT met" end)\(if .holds_met then "" else "; INVARIANT BROKEN: \(.holds)" end)"
    end'
}

cleanup() {
  stop_sims
  [ -n "${BED_ID:-}" ] && bed_remove "$BED_ID"
  BED_ID=
}

cmd=${1:-}
[ -n "$cmd" ] || usage
shift
SIM_PIDS=()
case "$cmd" in
  list)
    netbed_cases | awk -F'|' '{ printf "%-10s %-10s backup %-3s threads %-2s %3s s (CI %s)  %s: %s\n", $1, $2, $3, $4, $5, $6, $10, $12 }'
    exit 0
    ;;
  down)
    for dir in /tmp/"$BED_PREFIX"-*; do
      [ -d "$dir" ] || continue
      id=${dir#/tmp/"$BED_PREFIX"-}
      bed_names "$id"
      if [ "$id" = up ] || ! bed_owner_alive; then
        say "removing bed $id"
        bed_remove "$id"
      fi
    done
    # Namespaces whose directory is gone already.
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$BED_PREFIX-" || true); do
      id=${ns#"$BED_PREFIX"-}
      id=${id%-*}
      bed_names "$id"
      if [ "$id" = up ] || ! bed_owner_alive; then bed_remove "$id"; fi
    done
    exit 0
    ;;
  up | run) ;;
  *) usage ;;
esac

mapfile -t packages < <(dovi_packages)
dovi_ensure_packages "${packages[@]}" >&2 || exit 2
if ! netbed_permitted; then
  echo "netbed: network namespaces or tap devices are not permitted here (needs root, ip netns, /dev/net/tun): skipped" >&2
  exit 77
fi

if [ "$cmd" = up ]; then
  SIM=$(cd "${DOVI_NETBED_BUILD:-build/release}" && pwd)/tools/gateway_sim/dovi-gateway-sim
  [ -x "$SIM" ] || die "$SIM is not built (DOVI_NETBED_BUILD names another build)"
  bed_names up
  [ -e "/run/netns/$NS_NET" ] && die "a bed is up already; scripts/netbed.sh down removes it"
  BED_ID=up
  trap cleanup EXIT
  bed_up up
  echo "up pid" >"$BED_DIR/owner"
  bed_check
  start_sim "$NS_G" "$GATEWAY" 1
  start_sim "$NS_B" "$BACKUP" 2
  trap - EXIT
  echo "netbed: up: client $NS_C ($CLIENT), gateway $NS_G ($GATEWAY, ${RTT_G} ms), backup $NS_B ($BACKUP, ${RTT_B} ms), network $NS_NET"
  exit 0
fi

build=build/release ci=0 json="" quiet=0 seconds_override=""
selected=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=${2:?}; shift 2 ;;
    --ci) ci=1; shift ;;
    --seconds) seconds_override=${2:?}; shift 2 ;;
    --json) json=${2:?}; shift 2 ;;
    --quiet) quiet=1; shift ;;
    -*) usage ;;
    *) selected+=("$1"); shift ;;
  esac
done
[ "${#selected[@]}" -gt 0 ] || usage
SIM=$(cd "$build" && pwd)/tools/gateway_sim/dovi-gateway-sim
NET_DRIVER=$(cd "$build" && pwd)/bench/dovi-bench-net
LIBRARY=$(cd "$build" && pwd)/libdovi_client_api.so
for f in "$SIM" "$NET_DRIVER" "$LIBRARY"; do [ -e "$f" ] || die "$f is not built"; done

mapfile -t table < <(netbed_cases)
rows=()
for want in "${selected[@]}"; do
  found=0
  for line in "${table[@]}"; do
    case_name=${line%%|*}
    IFS='|' read -r _ _ _ _ _ ci_s _ <<<"$line"
    if [ "$want" = all ] || [ "$want" = "$case_name" ] || { [ "$want" = ci ] && [ "$ci_s" != - ]; }; then
      rows+=("$line")
      found=1
    fi
  done
  [ "$found" -eq 1 ] || die "no case $want (scripts/netbed.sh list)"
done

# The run's length: every side of every case, the checks, and room.
BED_LIFETIME=600
for line in "${rows[@]}"; do
  IFS='|' read -r _ _ _ _ full_s ci_s _ <<<"$line"
  case_s=$full_s
  [ "$ci" -eq 1 ] && [ "$ci_s" != - ] && case_s=$ci_s
  [ -z "$seconds_override" ] || case_s=$seconds_override
  BED_LIFETIME=$((BED_LIFETIME + 2 * case_s + 30))
done
BED_ID=$$
trap cleanup EXIT
trap 'exit 130' INT TERM
bed_names "$BED_ID"
bed_remove "$BED_ID"
mkdir -p "$BED_DIR"
echo "$$ $(awk '{print $22}' /proc/$$/stat)" >"$BED_DIR/owner"
bed_up "$BED_ID"
results=$BED_DIR/results.jsonl
: >"$results"
status=0
for line in "${rows[@]}"; do
  if [ "$ci" -eq 1 ]; then
    IFS='|' read -r _ _ _ _ _ ci_s _ <<<"$line"
    [ "$ci_s" = - ] && continue
  fi
  run_case "$line"
done
if [ -n "$json" ]; then
  jq -s --arg when "$(date -u +%Y-%m-%dT%H:%M:%SZ)" --argjson ci "$ci" \
    '{when: $when, ci: ($ci == 1), round_trips_ms: {gateway: '"$GATEWAY_RTT_MS"', backup: '"$BACKUP_RTT_MS"'}, jitter_ms: '"$JITTER_MS"', cases: .}' \
    "$results" >"$json"
fi
exit "$status"
