#!/bin/sh
# SPDX-License-Identifier: MIT
# The C# example (examples/csharp) compiled with mcs as it is shipped, a
# 32-bit program (-platform:x86), and run with mono against this build's
# libdovi_client_api.so and the gateway simulator: the names, argument types
# and marshalling of both P/Invoke declarations. The built program's headers
# must ask for a 32-bit process (PE32, and the CLR header's 32BITREQUIRED
# flag), which is what keeps .NET on 64-bit Windows from running it as a
# 64-bit process that cannot load the 32-bit DLL. Mono ignores that flag and
# runs the program as a 64-bit process here, so neither the DLL nor the
# 32-bit cdecl convention is exercised by this test: the convention is
# checked under Wine by the GetProcAddress host.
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

"$mcs" -nologo -warnaserror -platform:x86 -out:"$tmp/DoviClient.exe" "$source" >"$tmp/mcs.log" 2>&1 || {
  cat "$tmp/mcs.log" >&2
  echo "FAIL: mcs" >&2
  exit 1
}
# The PE optional header's magic (0x10b: PE32) and the CLR header's flags
# (ILONLY 0x1, 32BITREQUIRED 0x2), found through the CLR data directory.
flags=$(python3 - "$tmp/DoviClient.exe" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
pe = struct.unpack_from("<I", d, 0x3C)[0]
sections, opt_size = struct.unpack_from("<H12xH", d, pe + 6)
opt = pe + 24
magic = struct.unpack_from("<H", d, opt)[0]
rva = struct.unpack_from("<I", d, opt + 96 + 14 * 8)[0]
for i in range(sections):
    s = opt + opt_size + 40 * i
    size, va, _, raw = struct.unpack_from("<IIII", d, s + 8)
    if va <= rva < va + size:
        print("magic=%#x clr_flags=%#x" % (magic, struct.unpack_from("<I", d, rva - va + raw + 16)[0]))
PY
)
[ "$flags" = "magic=0x10b clr_flags=0x3" ] || {
  echo "FAIL: the example does not ask for a 32-bit process ($flags)" >&2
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
