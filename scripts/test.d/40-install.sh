#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed tree and the three ways a project consumes the library: a
# small C program (examples/consumer) built against the installed tree through
# the CMake package and through pkg-config with plain cc, and built with the
# source tree added as a subdirectory (which must not bring our tests or
# tools along). Each runs against the installed simulator on its own
# loopback address, and so does the installed dovi-query, which must load
# the installed library. DOVI_TEST_BUILD_DIR names a build to install as it
# is; by default the dev preset's (already built by the native suite).
set -uo pipefail
source "$(dirname "$0")/../common.sh"
source "$(dirname "$0")/../suite.sh"
cd "$DOVI_ROOT" || exit 1

dovi_suite_build
addr=127.0.0.61
body_text="from the installed tree"
body_hex=$(printf '%s' "$body_text" | od -An -tx1 | tr -d ' \n')

tmp=$(mktemp -d)
prefix=$tmp/prefix
sim_pid=
cleanup() {
  dovi_stop_sim
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- The installed files.
quietly "cmake --install" cmake --install "$build" --prefix "$prefix"
libfile=$(find "$prefix" -name 'libdovi_client_api.so.*.*.*' -type f | head -n 1)
[ -n "$libfile" ] || { echo "FAIL: no libdovi_client_api.so.X.Y.Z installed" >&2; exit 1; }
libdir=$(dirname "$libfile")
major=$(dovi_version)
major=${major%%.*}
for f in "$libdir/libdovi_client_api.so.$major" "$libdir/libdovi_client_api.so" \
         "$prefix/include/dovi_client_api.h" "$prefix/bin/dovi-query" \
         "$prefix/bin/dovi-gateway-sim" "$libdir/cmake/dovi_client_api/dovi_client_api-config.cmake" \
         "$libdir/cmake/dovi_client_api/dovi_client_api-config-version.cmake" \
         "$libdir/pkgconfig/dovi_client_api.pc" "$prefix/share/man/man3/dovi_client_api.3.gz" \
         "$prefix/share/man/man1/dovi-query.1.gz" "$prefix/share/man/man1/dovi-gateway-sim.1.gz"; do
  [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
soname=$(readelf -d "$libfile" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libdovi_client_api.so.$major" ] || fail "SONAME is '$soname'"
# The installed tree holds nothing of the tests or the internals.
extra_files=$(find "$prefix" -name '*internal*' -o -name 'test_*' -o -name '*.a')
[ -z "$extra_files" ] || fail "installed by mistake: $extra_files"

# --- The installed simulator, on its own address.
"$prefix/bin/dovi-gateway-sim" --listen "$addr:5692" --body-hex "$body_hex" --extra 61 \
  --duration 120 >"$tmp/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q "^listening on $addr:5692" "$tmp/sim.log" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "^listening on $addr:5692" "$tmp/sim.log" ||
  { cat "$tmp/sim.log" >&2; echo "FAIL: the simulator did not start on $addr:5692" >&2; exit 1; }

# run_consumer HOW PROGRAM: the consumer's two requests against the simulator.
run_consumer() {
  local how=$1 program=$2
  if ! DOVIRA_GATEWAY_HOST=$addr "$program" >"$tmp/consumer.out" 2>&1; then
    fail "consumer ($how) exited non-zero"
    sed 's/^/  | /' "$tmp/consumer.out" >&2
    return
  fi
  for want in "ordinary: server result 0, body \"$body_text\"" \
              "extended: server result 0, body \"$body_text\"" \
              "extended: extra 61, extra_len 4"; do
    grep -q -x -F "$want" "$tmp/consumer.out" || fail "consumer ($how) did not print '$want'"
  done
}

# uses_library PROGRAM DIR: PROGRAM resolves the library from DIR.
uses_library() {
  ldd "$1" | grep -q -F "libdovi_client_api.so.$major => $2/" ||
    fail "$1 does not load the library from $2: $(ldd "$1" | grep dovi)"
}

# --- The CMake package.
quietly "configure the find_package consumer" \
  cmake -S examples/consumer -B "$tmp/find" -G Ninja -DCONSUMER_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_PREFIX_PATH="$prefix"
quietly "build the find_package consumer" cmake --build "$tmp/find"
uses_library "$tmp/find/consumer" "$libdir"
run_consumer "find_package" "$tmp/find/consumer"

# --- pkg-config with plain cc, also after the installed tree was moved.
cp -a "$prefix" "$tmp/moved"
for root in "$prefix" "$tmp/moved"; do
  pcdir=$root/${libdir#"$prefix"/}/pkgconfig
  flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs dovi_client_api) ||
    { fail "pkg-config does not know dovi_client_api under $root"; continue; }
  case "$flags" in
    *"$root/"*) ;;
    *) fail "pkg-config flags do not point into $root: $flags" ;;
  esac
  read -r -a flag_words <<<"$flags"
  quietly "cc with pkg-config flags ($root)" \
    cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$tmp/consumer-pc" examples/consumer/consumer.c \
    "${flag_words[@]}" -Wl,-rpath,"$root/${libdir#"$prefix"/}"
  run_consumer "pkg-config under $root" "$tmp/consumer-pc"
done

# --- The installed dovi-query loads the library installed beside it.
if DOVIRA_GATEWAY_HOST=$addr "$prefix/bin/dovi-query" --op 7 --value 8 --client 10.0.0.9 --ext \
     >"$tmp/query.out" 2>&1; then
  grep -q -x -F "library    $(realpath "$libfile")" "$tmp/query.out" ||
    fail "the installed dovi-query did not load $libfile: $(head -n 1 "$tmp/query.out")"
  grep -q -F "extra      61 " "$tmp/query.out" || fail "the installed dovi-query: no extra 61"
else
  fail "the installed dovi-query exited non-zero"
  sed 's/^/  | /' "$tmp/query.out" >&2
fi

# --- add_subdirectory: dovi::client_api, and none of our tests or tools.
quietly "configure the add_subdirectory consumer" \
  cmake -S examples/consumer -B "$tmp/sub" -G Ninja -DCONSUMER_WARNINGS_AS_ERRORS=ON \
    -DDOVI_SOURCE_DIR="$DOVI_ROOT"
quietly "build the add_subdirectory consumer" cmake --build "$tmp/sub"
unwanted=$(ninja -C "$tmp/sub" -t targets all | grep -E -o '(^|/)(test_[a-z_]+|dovi-query|dovi-gateway-sim|gateway_sim[a-z_]*|bench_[a-z_]+):' | sort -u)
[ -z "$unwanted" ] || fail "add_subdirectory brought along: $(echo "$unwanted" | tr '\n' ' ')"
uses_library "$tmp/sub/consumer" "$tmp/sub/dovi_client_api"
run_consumer "add_subdirectory" "$tmp/sub/consumer"

dovi_stop_sim
[ "$failures" -eq 0 ] && echo "install: the installed tree and all three ways of use work"
[ "$failures" -eq 0 ]
