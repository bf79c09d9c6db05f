#!/bin/sh
# SPDX-License-Identifier: MIT
# The C# example (examples/csharp) compiled with mcs and run with mono
# against this build's libdovi_client_api.so and the gateway simulator: the
# names, argument types and marshalling of both P/Invoke declarations.
# On x86-64 any calling convention passes here; the 32-bit one is checked
# under Wine by the GetProcAddress host.
#   check_csharp_example.sh MCS MONO SOURCE LIBRARY_DIR SIMULATOR
set -u
mcs=$1
mono=$2
source=$3
libdir=$4
sim=$5
tmp=$(mktemp -d)
sim_pid=
trap 'if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; fi; rm -rf "$tmp"' EXIT
# An address of its own beside other tests.
addr=127.$(($$ % 200 + 20)).$(($(od -An -N1 -tu1 /dev/urandom) % 250 + 1)).$(($$ / 200 % 250 + 1))
body_text="through P/Invoke"
body_hex=$(printf '%s' "$body_text" | od -An -tx1 | tr -d ' \n')

"$mcs" -nologo -warnaserror -out:"$tmp/DoviClient.exe" "$source" >"$tmp/mcs.log" 2>&1 || {
  cat "$tmp/mcs.log" >&2
  echo "FAIL: mcs" >&2
  exit 1
}
"$sim" --listen "$addr:5692" --body-hex "$body_hex" --extra 77 --duration 60 >"$tmp/sim.log" 2>&1 &
sim_pid=$!
i=0
while [ $i -lt 100 ] && ! grep -q "^listening on" "$tmp/sim.log"; do
  sleep 0.1
  i=$((i + 1))
done
grep -q "^listening on" "$tmp/sim.log" || { cat "$tmp/sim.log" >&2; echo "FAIL: simulator" >&2; exit 1; }

status=0
DOVIRA_GATEWAY_HOST=$addr LD_LIBRARY_PATH=$libdir "$mono" "$tmp/DoviClient.exe" >"$tmp/out" 2>&1 ||
  status=$?
for want in "ordinary: server result 0, body \"$body_text\"" \
            "extended: server result 0, body \"$body_text\"" \
            "extended: extra 77, extra_len 4"; do
  grep -q -x -F "$want" "$tmp/out" || {
    echo "FAIL: the C# example did not print '$want' (exit $status):" >&2
    sed 's/^/  | /' "$tmp/out" >&2
    exit 1
  }
done
[ "$status" -eq 0 ] || { echo "FAIL: the C# example exited $status" >&2; exit 1; }
echo "the C# example made both calls through P/Invoke"
