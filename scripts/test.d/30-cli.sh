#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# dovi-query against the gateway simulator on its own loopback address:
# exit statuses, usage errors naming the bad argument, the text and JSON
# output, the settings reaching the library, the key never shown, the trace
# (-v, DOVIRA_TRACE), the wrong-key hint, --show-config and Ctrl-C.
# DOVI_TEST_BUILD_DIR names a build to use as it is; by default the dev
# preset is built.
set -uo pipefail
source "$(dirname "$0")/../common.sh"
source "$(dirname "$0")/../suite.sh"
cd "$DOVI_ROOT" || exit 1

dovi_suite_build
query=$build/tools/dovi_query/dovi-query
sim=$build/tools/gateway_sim/dovi-gateway-sim
# An address of the suite's own, so that runs in other trees do not meet.
addr=127.$((RANDOM % 200 + 30)).$((RANDOM % 250 + 1)).62
dead=${addr%.*}.63
key=5f3c9a0e7d21b846ac90f1e2d3c4b5a6
body_text="cli-test body"
body_hex=$(printf '%s' "$body_text" | od -An -tx1 | tr -d ' \n')

tmp=$(mktemp -d)
# Whatever dovi-query leaves in the temporary directory is found at the end.
mkdir "$tmp/tmpdir"
export TMPDIR=$tmp/tmpdir
sim_pid=
trap 'dovi_stop_sim; rm -rf "$tmp"' EXIT

# start_sim ARGS...: the simulator on $addr:5692, waited for until it
# listens. --duration bounds it should this script die before stopping it.
start_sim() {
  dovi_stop_sim
  "$sim" --listen "$addr:5692" --duration 120 --body-hex "$body_hex" "$@" >"$tmp/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q "^listening on $addr:5692" "$tmp/sim.log" && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the simulator did not start on $addr:5692:" >&2
  cat "$tmp/sim.log" >&2
  exit 1
}

# sim_lines N: waits (bounded) until the simulator has logged N connections.
sim_lines() {
  for _ in $(seq 50); do
    [ "$(grep -c ' -> ' "$tmp/sim.log")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# q WANT_STATUS ARGS...: runs dovi-query against the gateway $gw (default
# $addr); stdout in $tmp/out, stderr in $tmp/err, and everything it ever
# printed appended to $tmp/all.
q() {
  local want=$1 got
  shift
  "$query" --gateway "${gw:-$addr}" "$@" >"$tmp/out" 2>"$tmp/err"
  got=$?
  cat "$tmp/out" "$tmp/err" >>"$tmp/all"
  if [ "$got" -ne "$want" ]; then
    fail "dovi-query $* exited $got, wanted $want"
    sed 's/^/  | /' "$tmp/out" "$tmp/err" >&2
    return 1
  fi
}

# has FILE TEXT: FILE holds TEXT (a fixed string).
has() { grep -q -F -- "$2" "$1" || fail "$1 lacks '$2'"; }

# json_check FILTER: the one object in $tmp/out satisfies the jq FILTER.
json_check() {
  jq -e "$1" "$tmp/out" >/dev/null || { fail "JSON check $1 on: $(cat "$tmp/out")"; }
}

req=(--op 1001 --value 42 --client 10.1.2.3)

# Some checks need nothing to listen on the suite's address.
if (exec 3<>"/dev/tcp/$addr/5692") 2>/dev/null; then
  echo "FAIL: $addr:5692 is already in use; this suite needs it free" >&2
  exit 1
fi

# --- Usage errors: status 2, a message naming the argument, nothing sent.
while IFS='|' read -r args names; do
  read -r -a argv <<<"$args"
  "$query" "${argv[@]}" >"$tmp/out" 2>"$tmp/err"
  status=$?
  cat "$tmp/out" "$tmp/err" >>"$tmp/all"
  [ "$status" -eq 2 ] || fail "'$args' exited $status, wanted 2"
  grep -q -F -- "$names" "$tmp/err" || fail "'$args': the message does not name $names: $(cat "$tmp/err")"
  [ -s "$tmp/out" ] && fail "'$args' printed on stdout"
done <<'EOF'
|--op
--op 1 --value 2|--client
--op 1 --client 1.2.3.4|--value
--op x --value 2 --client 1.2.3.4|--op
--op 4294967296 --value 2 --client 1.2.3.4|--op
--op 1 --value -2147483649 --client 1.2.3.4|--value
--op 1 --value 0x1g --client 1.2.3.4|--value
--op 1 --value 2 --client 1.2.3.4 --count 0|--count
--op 1 --value 2 --client 1.2.3.4 --threads 0|--threads
--op 1 --value 2 --client 1.2.3.4 --threads 1025|--threads
--op 1 --value 2 --client 1.2.3.4 --timeout 5s|--timeout
--op 1 --value 2 --client 1.2.3.4 --key 5f3c9a0e7d21b846ac90f1e2d3c4b5a|--key
--op 1 --value 2 --client 1.2.3.4 --key 5f3c9a0e7d21b846ac90f1e2d3c4b5aZ|--key
--op 1 --value 2 --client 1.2.3.4 --bogus|--bogus
--op 1 --value 2 --client 1.2.3.4 stray|stray
--op 1 --value 2 --client 256.1.1.1|--client
--op 1 --value 2 --client 1.2.3|--client
--op 1 --value 2 --client ::1|--client
--op 1 --value 2 --client 010.1.2.3|--client
--op 1 --value 2 --client 1.2.3.4.5|--client
--op 1 --value 2 --client 1.2.3.4.|--client
--op 1 --value 2 --client 1..3.4|--client
--op 1 --value 2 --client 1.2.3.4 --raw-client x|--raw-client
EOF
# An empty --client, which the table above cannot hold.
"$query" --op 1 --value 2 --client "" >"$tmp/out" 2>"$tmp/err"
[ $? -eq 2 ] && grep -q -F -- "--client" "$tmp/err" || fail "an empty --client is no usage error"

# --- Version: the project's own.
version=$(sed -n 's/^project(dovi_client_api VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
"$query" --version >"$tmp/out" 2>&1 || fail "--version exited $?"
[ "$(cat "$tmp/out")" = "dovi-query $version" ] || fail "--version printed '$(cat "$tmp/out")'"
"$sim" --version >"$tmp/out" 2>&1 || fail "dovi-gateway-sim --version exited $?"
[ "$(cat "$tmp/out")" = "dovi-gateway-sim $version" ] ||
  fail "dovi-gateway-sim --version printed '$(cat "$tmp/out")'"
"$query" --help >"$tmp/out" 2>&1 && has "$tmp/out" "Examples:" && has "$tmp/out" "--show-config"

# --- A library that cannot be loaded: status 1, its path named.
q 1 "${req[@]}" --library "$tmp/no-such-library.so" &&
  has "$tmp/err" "$tmp/no-such-library.so"

# --- Away from the build tree, with no library installed beside it, the
# system's search finds the library under its SONAME.
mkdir -p "$tmp/bin"
cp "$query" "$tmp/bin/"
LD_LIBRARY_PATH=$(realpath "$build") "$tmp/bin/dovi-query" --gateway "$addr" --op 1 --value 2 \
  --client 1.2.3.4 >"$tmp/out" 2>&1
grep -q -x -F "library    $(realpath "$build"/libdovi_client_api.so.*.*.*)" "$tmp/out" ||
  fail "a copy of dovi-query did not find the library by search: $(head -n 1 "$tmp/out")"

# --- Nothing listening: a failure of the library, told by the error text.
q 1 "${req[@]}" --timeout 2 &&
  has "$tmp/out" "result     9, a failure of the library: REQ_ERR_CONNECT" &&
  has "$tmp/out" 'error      "can'"'"'t find any useful svr address, connect server error"' &&
  has "$tmp/out" "body       96 filler bytes" &&
  { grep -q '^  0000 ' "$tmp/out" && fail "the filler shown as a hex dump"; true; } &&
  { grep -q '^hint' "$tmp/out" && fail "the key hint shown for a refusal"; true; }
q 1 "${req[@]}" --json &&
  json_check '.result == 9 and .failed == true and (.error | endswith(", connect server error"))
              and .reply_len == 96 and .body_hex == ("61" * 96) and (has("extra") | not)'

# --- Accepted replies, both forms, text and JSON.
start_sim --extra 77
q 0 "${req[@]}" &&
  has "$tmp/out" "result     0, the server's result (the error text is empty)" &&
  has "$tmp/out" 'error      ""' &&
  has "$tmp/out" "reply_len  13" &&
  has "$tmp/out" "|$body_text|" &&
  { grep -q -E '^latency    [0-9]+ us$' "$tmp/out" || fail "no latency for one request"; } &&
  { grep -q '^extra' "$tmp/out" && fail "extra shown without --ext"; true; }
q 0 "${req[@]}" --ext &&
  has "$tmp/out" "extra      77 (0x0000004d), extra_len 4"
q 0 "${req[@]}" --ext --json &&
  json_check "(keys | sort) == ([\"request\",\"result\",\"failed\",\"outcome\",\"error\",\"reply_len\",
               \"extra\",\"extra_len\",\"body_hex\",\"latency_us\",\"server\",\"slot\"] | sort)
              and .request == 1 and .result == 0 and .failed == false and .error == \"\"
              and .outcome == \"accepted\" and .server == \"$addr:5692\" and .slot == 0
              and .reply_len == 13 and .extra == 77 and .extra_len == 4
              and .body_hex == \"$body_hex\" and (.latency_us | type) == \"number\""

# The numbers as the simulator received them: hex and decimal, never octal,
# and a negative value as its 32-bit pattern.
q 0 --op 0x10 --value 010 --client 10.9.8.7 &&
  q 0 --op -1 --value -1 --raw-client not-an-address &&
  sim_lines 5 &&
  { grep -q ' op=16 query=10 client=10.9.8.7 ' "$tmp/sim.log" || fail "--op 0x10 --value 010 not sent as 16 and 10"; } &&
  { grep -q ' op=4294967295 query=4294967295 client=255.255.255.255 ' "$tmp/sim.log" ||
    fail "--op -1 --value -1 not sent as all ones"; }

# Repeated requests: one object per request, then the summary.
q 0 "${req[@]}" --ext --json --count 20 --threads 4 &&
  { [ "$(wc -l <"$tmp/out")" -eq 21 ] || fail "--count 20 --json printed $(wc -l <"$tmp/out") lines"; } &&
  { jq -s -e '.[:20] | map(.request) | sort == [range(1; 21)]' "$tmp/out" >/dev/null ||
    fail "the request numbers are not 1 to 20"; } &&
  { jq -s -e '.[20].summary | .requests == 20 and .threads == 4 and .accepted == 20 and .failed == 0
              and .outcomes == [{"failed": false, "code": 0, "count": 20, "first_error": ""}]
              and (.latency_us | .p50 <= .p90 and .p90 <= .p99 and .p99 <= .max)
              and .requests_per_second > 0' "$tmp/out" >/dev/null ||
    fail "summary: $(tail -n 1 "$tmp/out")"; }
q 0 "${req[@]}" --count 20 --threads 4 &&
  has "$tmp/out" "requests   20 on 4 threads" &&
  has "$tmp/out" "outcomes   server result 0: 20" &&
  has "$tmp/out" "latency    p50 " &&
  has "$tmp/out" " requests/s" &&
  { [ -s "$tmp/err" ] && fail "progress shown on a pipe: $(cat "$tmp/err")"; true; }

# --- A server result that equals a failure code is still the server's.
start_sim --result 9
q 0 "${req[@]}" &&
  has "$tmp/out" "result     9, the server's result (the error text is empty)"
q 0 "${req[@]}" --json && json_check '.result == 9 and .failed == false'

# --- A rejected reply: status 1, and the extra value delivered all the same.
start_sim --fault operation --extra 77
q 1 "${req[@]}" --ext --json &&
  json_check '.result == 3 and .failed == true and .error == "msg head:operation error"
              and .extra == 77 and .extra_len == 4'

# --- One failure among many makes the status 1; the counts tell them apart.
printf 'close\nclose\n' >"$tmp/script"
start_sim --script "$tmp/script"
q 1 "${req[@]}" --count 6 --threads 1 --json &&
  { jq -s -e '.[6].summary | .accepted == 4 and .failed == 2 and (.outcomes | length) == 2
              and (.outcomes[1] | .failed and .code == 4)' "$tmp/out" >/dev/null ||
    fail "mixed summary: $(tail -n 1 "$tmp/out")"; }
start_sim --script "$tmp/script"
q 1 "${req[@]}" --count 6 --threads 1 &&
  has "$tmp/out" "4 accepted, 2 failed" &&
  has "$tmp/out" "failure 4 (REQ_ERR_RECV): 2, first error "
start_sim --script "$tmp/script"
q 1 "${req[@]}" --count 6 --summary --json &&
  { [ "$(wc -l <"$tmp/out")" -eq 1 ] || fail "--summary --json printed $(wc -l <"$tmp/out") lines"; } &&
  json_check '.summary | .requests == 6 and .interrupted == false
              and (.outcomes[1] | .name == "REQ_ERR_RECV" and .count == 2)' 

# --- The settings reach the library through its load path.
# The key: accepted only when the library really uses it; shown nowhere.
start_sim --key "$key"
q 1 "${req[@]}"  # the default key: the peer cannot read the request
q 0 "${req[@]}" --key "$key"
q 0 "${req[@]}" --key "${key^^}" --ext --json --count 3 --threads 2
DOVIRA_CIPHER_KEY=$key q 0 "${req[@]}"
DOVIRA_CIPHER_KEY=00000000000000000000000000000000 q 0 "${req[@]}" --key "$key"
DOVIRA_CIPHER_KEY=$key q 0 "${req[@]}" --help
q 2 "${req[@]}" --key "$key" "$key" && has "$tmp/err" "unexpected argument: (32 hex digits, not shown)"
# A malformed setting in the environment is the library's to refuse.
DOVIRA_CIPHER_KEY=${key:0:31} q 1 "${req[@]}" && has "$tmp/out" "DOVIRA_CIPHER_KEY must be 32 hex digits"
if grep -q -i -F -e "$key" -e "${key:0:31}" "$tmp/all"; then
  fail "the key was printed"
fi

# The configuration directory: a table whose second server is the simulator
# lets a request to a dead gateway fail over to it.
mkdir -p "$tmp/conf"
printf '127.0.0.1 9\n%s 5692\n' "$addr" >"$tmp/conf/sys_svr.conf"
start_sim
# The server that answered is named, in the text, the JSON and per server
# in a summary.
gw=$dead q 0 "${req[@]}" --conf-dir "$tmp/conf" && has "$tmp/out" "server     $addr:5692 (slot 1)"
gw=$dead q 0 "${req[@]}" --conf-dir "$tmp/conf" --json &&
  json_check ".server == \"$addr:5692\" and .slot == 1"
gw=$dead q 0 "${req[@]}" --conf-dir "$tmp/conf" --count 3 --summary --json &&
  json_check ".summary.servers == [{\"server\": \"$addr:5692\", \"slot\": 1, \"accepted\": 3, \"failed\": 0}]"
gw=$dead q 1 "${req[@]}" --conf-dir "$tmp/no-such-dir" --count 2 &&
  has "$tmp/out" "servers    none (no connection was made): 0 accepted, 2 failed"

# The time-out: a silent peer ends the request after --timeout seconds.
start_sim --fault silent=20000
q 1 "${req[@]}" --timeout 1 --json && json_check '.result == 4'
# Its outcome is named as the trace names the receive that waited: a
# time-out.
q 1 "${req[@]}" --timeout 1 --json -v && json_check '.outcome == "timeout"' &&
  { grep -q 'event=recv part=length .*outcome=timeout' "$tmp/err" ||
    fail "the trace does not name the time-out: $(cat "$tmp/err")"; }

# --- The wrong-key hint comes from what the trace saw: a reply that cannot
# be decrypted, or a close after the request before any reply byte. Never a
# reply that decrypted and failed a later test, and never once reply bytes
# had come. Single requests, then --count with the calls that earned it.
hint="the gateway may use another cipher key"
while IFS='|' read -r sim_args want; do
  read -r -a sargs <<<"$sim_args"
  start_sim "${sargs[@]}"
  q 1 "${req[@]}" --timeout 1 || continue
  if [ "$want" = hint ]; then
    has "$tmp/out" "hint       $hint: give it with --key HEX or DOVIRA_CIPHER_KEY"
  elif grep -q '^hint' "$tmp/out"; then
    fail "the key hint shown for $sim_args"
  fi
done <<EOF
--key $key|hint
--fault wrong-key|hint
--fault close-after-read|hint
--fault version|none
--fault frame-len=20|none
--fault half-length|none
--fault half-cipher|none
--fault msg-type=1|none
--fault silent=3000|none
EOF
start_sim --key "$key"
q 1 "${req[@]}" --json && json_check ".result == 4 and (.hint | startswith(\"$hint\"))"
q 1 "${req[@]}" --count 3 && has "$tmp/out" "hint       3 of 3 calls: $hint"
printf 'wrong-key\nversion\nnone\nhalf-length\n' >"$tmp/script"
start_sim --script "$tmp/script"
q 1 "${req[@]}" --count 4 --json &&
  { jq -s -e '(.[:4] | map(has("hint"))) == [true, false, false, false]
              and (.[4].summary | .hint_calls == 1 and (.hint | startswith("the gateway")))' \
    "$tmp/out" >/dev/null || fail "hint over a run: $(cat "$tmp/out")"; }

# --- The trace: -v prints it after the output; DOVIRA_TRACE=stderr writes it
# there; without a setting nothing is written.
start_sim --extra 77
q 0 "${req[@]}" -v &&
  { sed -n '/^trace$/,$p' "$tmp/out" | grep -c '^time=' | grep -q -x 9 ||
    fail "-v did not print the nine lines of one request: $(cat "$tmp/out")"; } &&
  has "$tmp/out" "event=load gateway=$addr" &&
  has "$tmp/out" "event=connect pos=0 addr=$addr:5692 outcome=connected" &&
  has "$tmp/out" "event=reply " && has "$tmp/out" " extra=77 " &&
  has "$tmp/out" "event=done code=0 "
q 0 "${req[@]}" -v --json &&
  json_check '.result == 0' && has "$tmp/err" "event=done code=0 "
DOVIRA_TRACE=stderr q 0 "${req[@]}" &&
  has "$tmp/err" " event=load " && has "$tmp/err" " event=done code=0 "
q 0 "${req[@]}" && { [ -s "$tmp/err" ] && fail "tracing off wrote: $(cat "$tmp/err")"; true; }
DOVIRA_TRACE=$tmp/trace.log q 0 "${req[@]}" --count 3 --summary &&
  { [ "$(grep -c ' event=done ' "$tmp/trace.log")" -eq 3 ] ||
    fail "DOVIRA_TRACE file: $(cat "$tmp/trace.log")"; }
[ "$(stat -c %a "$tmp/trace.log")" = 600 ] || fail "the trace file is not owner-only"

# --- --show-config: the table as the first request tries it, and every
# problem of the file by its line. No request is sent.
printf '10.0.0.1 80\n10.0.0.2 81\n' >"$tmp/conf/sys_svr.conf"
q 0 --show-config --conf-dir "$tmp/conf" &&
  has "$tmp/out" "read, 2 pairs" &&
  has "$tmp/out" "slot 0    $addr:5692" &&
  has "$tmp/out" "gateway (it replaces the file's first pair, sys_svr.conf:1)" &&
  has "$tmp/out" "slot 1    10.0.0.2:81           sys_svr.conf:2" &&
  { grep -q 10.0.0.1 "$tmp/out" && fail "the replaced pair shown as tried"; true; }
while IFS='|' read -r content want; do
  printf "$content" >"$tmp/conf/sys_svr.conf"
  q 1 --show-config --conf-dir "$tmp/conf" && has "$tmp/out" "$want"
done <<'EOF'
10.0.0.1 80\n10.0.0.2 70000\n|sys_svr.conf:2: port 70000 is out of range
10.0.0.1 80\n10.0.0.2 40000\n|sys_svr.conf:2: port 40000 must be written as -25536
10.0.0.1 80\n10.0.0.2 http\n|sys_svr.conf:2: 'http' is not a port number
10.0.0.1 80\n10.0.0.2:81\n|sys_svr.conf:2: '10.0.0.2:81': address and port written together
# servers\n10.0.0.1 80\n|sys_svr.conf:1: '#': the file has no comments
10.0.0.1 80\n10.0.0.2\n81\n|sys_svr.conf:3: a pair split off: its address is on line 2
10.0.0.1 80\ngw.example 81\n|sys_svr.conf:2: 'gw.example' is not an IPv4 address
10.0.0.1 80\n10.0.0.2\n|sys_svr.conf:2: '10.0.0.2' has no port
10.0.0.1 0\n|sys_svr.conf:1: port 0 is not allowed
\n\n|sys_svr.conf:1: the file holds no pair
1.0.0.1 1\n1.0.0.2 2\n1.0.0.3 3\n1.0.0.4 4\n1.0.0.5 5\n1.0.0.6 6\n1.0.0.7 7\n1.0.0.8 8\n1.0.0.9 9\n1.0.0.10 10\n1.0.0.11 11\n|sys_svr.conf:11: more than ten pairs
EOF
q 0 --show-config --conf-dir "$tmp/no-such-dir" && has "$tmp/out" "no such file"

# Addresses read otherwise than written, and a NUL inside a word: a warning
# with the line and the reading; exit 0, or 1 with --strict. Bytes that are
# not printable are shown escaped, never raw.
while IFS='|' read -r content want plain strict; do
  printf "$content" >"$tmp/conf/sys_svr.conf"
  q "$plain" --show-config --conf-dir "$tmp/conf" || continue
  if [ "$want" = none ]; then
    grep -q '^warnings' "$tmp/out" && fail "a warning for $content: $(cat "$tmp/out")"
  else
    has "$tmp/out" "$want"
  fi
  grep -q -P '[^\x20-\x7e]' "$tmp/out" && fail "raw bytes shown for $content"
  q "$strict" --show-config --strict --conf-dir "$tmp/conf"
done <<'EOF'
10.0.0.1 80\n127.000.201.011 81\n|sys_svr.conf:2: '127.000.201.011' is read as 127.0.201.9 (octal parts)|0|1
10.0.0.1 80\n0x7f.0.201.13 81\n|sys_svr.conf:2: '0x7f.0.201.13' is read as 127.0.201.13 (hexadecimal parts)|0|1
10.0.0.1 80\n2130758157 81\n|sys_svr.conf:2: '2130758157' is read as 127.0.202.13 (one 32-bit number)|0|1
10.0.0.1 80\n127.0.201 81\n|sys_svr.conf:2: '127.0.201' is read as 127.0.0.201 (three parts|0|1
10.0.0.1 80\n127.0.0.1\0junk 81\n|sys_svr.conf:2: '127.0.0.1\x00junk' holds a NUL byte: only '127.0.0.1' before it is read|0|1
10.0.0.1 80\n255.255.255.255 81\n10.0.0.3 82\n|none|0|0
10.0.0.1 80\n\033[2J 81\n|sys_svr.conf:2: '\x1b[2J' is not an IPv4 address|1|1
EOF
# An address written together with its port shifts every later pair: one
# message for each such word, and nothing of what follows from the shift.
printf '10.0.0.1:80\n10.0.0.2:81\n10.0.0.3 82\n' >"$tmp/conf/sys_svr.conf"
q 1 --show-config --conf-dir "$tmp/conf" &&
  has "$tmp/out" "sys_svr.conf:1: '10.0.0.1:80': address and port written together; separate them with a space: 10.0.0.1 80" &&
  has "$tmp/out" "sys_svr.conf:2: '10.0.0.2:81': address and port written together as well" &&
  { [ "$(sed -n '/^problems/,/^[a-z]/p' "$tmp/out" | grep -c '^  ')" -eq 2 ] ||
    fail "follow-on messages for a split address: $(cat "$tmp/out")"; }

# A failed load keeps the pairs read before the failure, and each request
# reaches one slot more: the listing says from which request on, and the
# library does just that (request 1 meets the dead gateway alone, request 2
# reaches the simulator in slot 1).
printf '10.0.0.1 80\n%s 5692\n10.0.0.3 82\n10.0.0.4 0\n' "$addr" >"$tmp/conf/sys_svr.conf"
gw=$dead q 1 --show-config --conf-dir "$tmp/conf" &&
  has "$tmp/out" "gateway (it replaces the file's first pair, sys_svr.conf:1)" &&
  { grep -q -E "^  slot 1 +$addr:5692 +sys_svr.conf:2, from request 2 on$" "$tmp/out" ||
    fail "no slot 1 from request 2 on: $(cat "$tmp/out")"; } &&
  has "$tmp/out" "slot 2    10.0.0.3:82           sys_svr.conf:3, from request 3 on"
start_sim
gw=$dead q 1 "${req[@]}" --conf-dir "$tmp/conf" --count 2 --json &&
  { jq -s -e --arg s "$addr:5692" '.[0].result == 9 and .[0].server == null
              and .[1].result == 0 and .[1].server == $s and .[1].slot == 1' "$tmp/out" >/dev/null ||
    fail "requests after a failed load: $(cat "$tmp/out")"; }
DOVIRA_TRACE=stderr gw=$dead q 1 "${req[@]}" --conf-dir "$tmp/conf" &&
  has "$tmp/err" " conf_result=failed " && has "$tmp/err" " servers=0 stored=3 "

# Settings: every request fails (exit 1), or a value that cannot be read
# and gives way to the default (a warning).
printf '10.0.0.1 80\n' >"$tmp/conf/sys_svr.conf"
while IFS='|' read -r setting want plain strict; do
  env "$setting" "$query" --show-config --conf-dir "$tmp/conf" >"$tmp/out" 2>&1
  [ $? -eq "$plain" ] || fail "$setting: --show-config exited $?, wanted $plain"
  has "$tmp/out" "$want"
  env "$setting" "$query" --show-config --strict --conf-dir "$tmp/conf" >/dev/null 2>&1
  [ $? -eq "$strict" ] || fail "$setting: --show-config --strict exited $?, wanted $strict"
done <<'EOF'
DOVIRA_CIPHER_KEY=5f3c|DOVIRA_CIPHER_KEY is not 32 hex digits: every request fails|1|1
SYS_SOCKET_TIMEOUT=-3|SYS_SOCKET_TIMEOUT='-3' is negative|1|1
SYS_SOCKET_TIMEOUT=abc|SYS_SOCKET_TIMEOUT='abc' cannot be read; 5 s is used|0|1
SYS_SOCKET_TIMEOUT=0|SYS_SOCKET_TIMEOUT='0' cannot be read; 5 s is used|0|1
SYS_SOCKET_TIMEOUT=|SYS_SOCKET_TIMEOUT='' cannot be read; 5 s is used|0|1
SYS_SOCKET_TIMEOUT=3|timeout   3 s (SYS_SOCKET_TIMEOUT)|0|0
DOVIRA_TRACE=stderr|trace     standard error (DOVIRA_TRACE)|0|0
EOF
# The trace: a file that cannot be opened is told (the library cannot), and
# the check leaves no file of its own.
DOVIRA_TRACE=$tmp/no-dir/t.log q 0 --show-config --conf-dir "$tmp/conf" &&
  has "$tmp/out" "$tmp/no-dir/t.log: cannot be opened (No such file or directory); the trace stays off"
DOVIRA_TRACE=$tmp/t.log q 0 --show-config --conf-dir "$tmp/conf" && has "$tmp/out" "t.log: can be made"
[ -e "$tmp/t.log" ] && fail "--show-config left the trace file it checked"
# A FIFO is no regular file: the library leaves the trace off, and the
# check says so without opening it (an open would wait for a reader).
mkfifo "$tmp/trace.fifo"
DOVIRA_TRACE=$tmp/trace.fifo q 0 --show-config --conf-dir "$tmp/conf" &&
  has "$tmp/out" "trace.fifo: not a regular file; the trace stays off"
# A file that cannot be opened names its reason, here and in the trace.
mkdir -p "$tmp/dirconf/sys_svr.conf"
q 1 --show-config --conf-dir "$tmp/dirconf" &&
  has "$tmp/out" "cannot be opened (Is a directory); only the gateway is tried" &&
  has "$tmp/out" "  sys_svr.conf: cannot be opened (Is a directory)"
DOVIRA_TRACE=stderr q 0 "${req[@]}" --conf-dir "$tmp/dirconf" &&
  has "$tmp/err" 'conf_result=unreadable conf_error="open file: '"$tmp"'/dirconf/sys_svr.conf failed" error="Is a directory"'

# --- Ctrl-C in the middle of a --json run: exit 130, whole lines, the
# summary last, counting what was done.
start_sim --fault delay-reply=200
"$query" --gateway "$addr" "${req[@]}" --count 200 --threads 2 --json >"$tmp/out" 2>"$tmp/err" &
qpid=$!
sleep 1.2
kill -INT "$qpid"
wait "$qpid"
status=$?
[ "$status" -eq 130 ] || fail "Ctrl-C: exit $status, wanted 130"
jq -c . "$tmp/out" >/dev/null 2>&1 || fail "Ctrl-C cut a JSON line: $(tail -c 300 "$tmp/out")"
lines=$(wc -l <"$tmp/out")
tail -n 1 "$tmp/out" | jq -e --argjson n "$((lines - 1))" \
  '.summary | .interrupted == true and .requested == 200 and .requests == $n and $n > 0' \
  >/dev/null || fail "Ctrl-C summary: $(tail -n 1 "$tmp/out") after $((lines - 1)) lines"

# Ctrl-C while calls wait on a silent gateway: the summary (or, for one
# request, a line saying it was stopped) within half a second, exit 130.
# interrupt_after S ARGS...: starts dovi-query, sends SIGINT after S
# seconds, and puts how many ms the exit took after it in $took_ms.
interrupt_after() {
  local s=$1 t0
  shift
  "$query" --gateway "$addr" "$@" >"$tmp/out" 2>"$tmp/err" &
  qpid=$!
  sleep "$s"
  t0=$(date +%s%N)
  kill -INT "$qpid"
  wait "$qpid"
  status=$?
  took_ms=$((($(date +%s%N) - t0) / 1000000))
  [ "$status" -eq 130 ] || fail "Ctrl-C during $*: exit $status, wanted 130"
  [ "$took_ms" -le 1000 ] || fail "Ctrl-C during $*: exit took $took_ms ms"
}
start_sim --fault silent=30000
interrupt_after 1 "${req[@]}" --timeout 20 --count 100 --threads 2 --json
jq -e '.summary | .interrupted and .requests == 0 and .unfinished == 2' "$tmp/out" >/dev/null ||
  fail "Ctrl-C summary mid-call: $(cat "$tmp/out")"
interrupt_after 1 "${req[@]}" --timeout 20
has "$tmp/out" "stopped    by Ctrl-C before the request ended"

# --- The progress line, only on a terminal, once the run takes over a second.
start_sim --fault delay-reply=400
script -qec "$query --gateway $addr ${req[*]} --count 4" /dev/null </dev/null >"$tmp/tty" 2>&1 ||
  fail "dovi-query on a terminal exited $?"
grep -q -F '4/4 requests, 0 failed' "$tmp/tty" || fail "no progress line on a terminal: $(cat -v "$tmp/tty")"

dovi_stop_sim
[ -z "$(ls -A "$TMPDIR")" ] || fail "files left in the temporary directory: $(ls -A "$TMPDIR")"
[ "$failures" -eq 0 ] && echo "dovi-query: all checks passed"
[ "$failures" -eq 0 ]
