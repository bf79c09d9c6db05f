#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The release archives as an integrator gets them, built by scripts/release.sh
# into a temporary directory:
# - the Windows SDK zip: exactly the promised files; both import libraries
#   and the DLL list exactly the two entry points; the DLL's version
#   resource, read through Windows' own API, carries the project version,
#   the company and the copyright; the DLL names its symbols file, which the
#   debug zip holds; the DLL's PE header names Windows 6.0 and sets exactly
#   DYNAMIC_BASE, NX_COMPAT and NO_SEH, and its code never reaches %fs:0;
#   the CMake package gives MinGW the .dll.a and an MSVC-like toolchain
#   (clang-cl, lld-link) the .lib; a C host linked with MinGW against
#   libdovi_client_api.dll.a, the zip's consumer example built with MinGW
#   through the zip's CMake package, a runtime-free host built for the MSVC
#   target and linked with an MSVC-compatible linker (lld-link, /SAFESEH)
#   against dovi_client_api.lib, and the packaged dovi-query.exe all run
#   under Wine, against the Linux simulator and the zip's
#   dovi-gateway-sim.exe (under Wine too);
# - the Linux packages: names, dependencies and contents of the three .deb
#   files, the .tar.gz holding the same tree; the packages unpacked into a
#   temporary root (dpkg -x), the consumer of examples/consumer built against
#   it through the CMake package and pkg-config, and run, with the packaged
#   dovi-query, against the packaged simulator; lintian accepts the three
#   packages (errors and warnings fail), the runtime package registers the
#   library with the ldconfig trigger and no maintainer scripts, and its
#   symbols file names both functions; the release build's library has the
#   ABI described in api/dovi_client_api.abi (scripts/abi.sh).
# The version everywhere is the newest released section of CHANGELOG.md.
set -uo pipefail
source "$(dirname "$0")/../common.sh"
source "$(dirname "$0")/../suite.sh"
cd "$DOVI_ROOT" || exit 1

dovi_ensure_packages cmake ninja-build g++ g++-mingw-w64-i686-posix wine wine32:i386 clang lld \
  llvm dpkg-dev file unzip pkg-config libasio-dev libcli11-dev lintian \
  abigail-tools || exit 1

version=$(dovi_version)
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
addr=127.0.0.71
body_text="from the release archives"
body_hex=$(printf '%s' "$body_text" | od -An -tx1 | tr -d ' \n')
extra=91
exports="DOVIRA_api_req_netbar_lv DOVIRA_api_req_netbar_lv_ext"
export LC_ALL=C

tmp=$(mktemp -d)
sim_pid=
wine_started=0
cleanup() {
  dovi_stop_sim
  if [ "$wine_started" -eq 1 ]; then
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# same_list WHAT WANT GOT: two newline-separated lists are equal.
same_list() {
  [ "$2" = "$3" ] && return 0
  fail "$1: unexpected list"
  diff <(echo "$2") <(echo "$3") | sed 's/^/  | /' >&2
}

# files_of_deb DEB: the paths a package installs, directories left out.
files_of_deb() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort
}

# --- The archives.
out=$tmp/out
quietly "scripts/release.sh" scripts/release.sh "$out"
zip=$out/dovi_client_api-$version-win32.zip
debug_zip=$out/dovi_client_api-$version-win32-debug.zip
runtime_deb=$out/libdovi-client-api${major}_${version}_$arch.deb
dev_deb=$out/libdovi-client-api-dev_${version}_$arch.deb
tools_deb=$out/dovi-client-api-tools_${version}_$arch.deb
tgz=$out/dovi_client_api-$version-linux-$(uname -m).tar.gz
for f in "$zip" "$debug_zip" "$runtime_deb" "$dev_deb" "$tools_deb" "$tgz"; do
  [ -f "$f" ] || { fail "no ${f#"$out"/}: $(ls "$out" | tr '\n' ' ')"; }
done
[ "$failures" -eq 0 ] || exit 1

# --- The ABI of the library just built, against the committed description.
quietly "the ABI against api/dovi_client_api.abi" scripts/abi.sh build/rel-linux/libdovi_client_api.so.1

# --- Linux packages: fields and contents.
lib=usr/lib/$multiarch
# debian_docs PACKAGE: the files Debian's policy asks of every package.
debian_docs() {
  echo "usr/share/doc/$1/copyright usr/share/doc/$1/changelog.gz usr/share/doc/$1/BUILD-INFO"
}
# name|Depends must include (;-separated)|files
while IFS='|' read -r deb depends files; do
  name=$(basename "$deb" | cut -d_ -f1)
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb: Package is not $name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$name: Version is not $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$name: Architecture is not $arch"
  got_depends=$(dpkg-deb -f "$deb" Depends)
  IFS=';' read -r -a wanted <<<"$depends"
  for want in "${wanted[@]}"; do
    case ", $got_depends," in
      *", $want"*) ;;
      *) fail "$name: Depends '$got_depends' lacks '$want'" ;;
    esac
  done
  same_list "$name files" "$(tr ' ' '\n' <<<"$files" | sort)" "$(files_of_deb "$deb")"
done <<EOF
$runtime_deb|libc6 (>= |$lib/libdovi_client_api.so.$major $lib/libdovi_client_api.so.$version $(debian_docs libdovi-client-api$major)
$dev_deb|libdovi-client-api$major (= $version)|usr/include/dovi_client_api.h $lib/libdovi_client_api.so $lib/cmake/dovi_client_api/dovi_client_api-config.cmake $lib/cmake/dovi_client_api/dovi_client_api-config-version.cmake $lib/cmake/dovi_client_api/dovi_client_api-targets.cmake $lib/cmake/dovi_client_api/dovi_client_api-targets-release.cmake $lib/pkgconfig/dovi_client_api.pc usr/share/doc/dovi_client_api/README.md usr/share/doc/dovi_client_api/CHANGELOG.md usr/share/doc/dovi_client_api/LICENSE usr/share/doc/dovi_client_api/docs/protocol.md usr/share/doc/dovi_client_api/docs/trace.md usr/share/doc/dovi_client_api/BUILD-INFO usr/share/doc/dovi_client_api/examples/consumer/CMakeLists.txt usr/share/doc/dovi_client_api/examples/consumer/consumer.c usr/share/man/man3/dovi_client_api.3.gz $(debian_docs libdovi-client-api-dev)
$tools_deb|libdovi-client-api$major (= $version);libstdc++6|usr/bin/dovi-query usr/bin/dovi-gateway-sim usr/share/man/man1/dovi-query.1.gz usr/share/man/man1/dovi-gateway-sim.1.gz $(debian_docs dovi-client-api-tools)
EOF
# Programs linking the library get a dependency on the runtime package.
shlibs=$(dpkg-deb -I "$runtime_deb" shlibs 2>/dev/null)
[ "$shlibs" = "libdovi_client_api $major libdovi-client-api$major (>= $version)" ] ||
  fail "shlibs of the runtime package: '$shlibs'"

# The library reaches ld.so's cache through the trigger alone, and the
# symbols file dates both functions from 1.0.0.
same_list "control files of the runtime package" "$(printf '%s\n' control md5sums shlibs symbols triggers)" \
  "$(mkdir "$tmp/control" && dpkg-deb -e "$runtime_deb" "$tmp/control" && ls "$tmp/control")"
[ "$(grep -v '^#' "$tmp/control/triggers")" = "activate-noawait ldconfig" ] ||
  fail "triggers of the runtime package: $(cat "$tmp/control/triggers")"
same_list "symbols of the runtime package" "$(sed -n 's/^ \([^ ]*\) \(.*\)/\1 \2/p' "$tmp/control/symbols")" \
  "$(for e in $exports; do echo "$e@Base 1.0.0"; done)"

# Debian's own checker: no error and no warning in any of the three.
lintian_out=$(lintian --fail-on error,warning "$runtime_deb" "$dev_deb" "$tools_deb" 2>&1) ||
  fail "lintian: $(grep -v 'root privileges' <<<"$lintian_out")"

# The .tar.gz is the same install tree, relative to its prefix.
tgz_top=$(basename "$tgz" .tar.gz)
same_list "the .tar.gz against the packages" \
  "$(for d in "$runtime_deb" "$dev_deb" "$tools_deb"; do files_of_deb "$d"; done |
     sed 's|^usr/||' | sort)" \
  "$(tar -tzvf "$tgz" | awk '$1 !~ /^d/ {print $6}' | sed "s|^$tgz_top/||" | sort)"
# ...except that its pkg-config file finds its prefix from its own place.
tgz_pc=$(tar -xzOf "$tgz" "$tgz_top/lib/$multiarch/pkgconfig/dovi_client_api.pc")
grep -q -x -F 'prefix=${pcfiledir}/../../..' <<<"$tgz_pc" ||
  fail "the .tar.gz's pkg-config file is not relocatable: $(grep '^prefix=' <<<"$tgz_pc")"
# BUILD-INFO names the version and the commit the archives came from.
build_info=$(tar -xzOf "$tgz" "$tgz_top/share/doc/dovi_client_api/BUILD-INFO")
grep -q "^dovi_client_api $version " <<<"$build_info" && \
  grep -q "^commit $(git rev-parse HEAD)" <<<"$build_info" ||
  fail "BUILD-INFO names another version or commit: $build_info"

# --- The packages unpacked into a root of their own.
root=$tmp/root
for d in "$runtime_deb" "$dev_deb" "$tools_deb"; do quietly "dpkg -x $d" dpkg -x "$d" "$root"; done
libfile=$root/$lib/libdovi_client_api.so.$version
soname=$(readelf -d "$libfile" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libdovi_client_api.so.$major" ] || fail "SONAME is '$soname'"
quietly "the packaged library's exports" sh tests/api/check_exports.sh "$libfile"

# The manual pages' title lines and each package's changelog come from
# CHANGELOG.md's newest section, whose version is the packages'.
date=$(grep -m 1 -o "^## $version [^0-9]* [0-9-]*\$" CHANGELOG.md | grep -o '[0-9-]*$')
for page in man1/dovi-query.1 man1/dovi-gateway-sim.1 man3/dovi_client_api.3; do
  zcat "$root/usr/share/man/$page.gz" | grep -q "^\.TH [^ ]* [13] $date \"dovi_client_api $version\"" ||
    fail "$page: title line $(zcat "$root/usr/share/man/$page.gz" | grep -m 1 '^\.TH')"
done
for pkg in libdovi-client-api$major libdovi-client-api-dev dovi-client-api-tools; do
  [ "$(zcat "$root/usr/share/doc/$pkg/changelog.gz" | head -n 1)" = \
    "$pkg ($version) unstable; urgency=medium" ] || fail "$pkg: changelog does not start at $version"
done

# The packaged simulator serves the Linux and the Windows programs alike.
"$root/usr/bin/dovi-gateway-sim" --listen "$addr:5692" --body-hex "$body_hex" --extra "$extra" \
  --duration 120 >"$tmp/sim.log" 2>&1 &
sim_pid=$!
dovi_wait_listening "$tmp/sim.log" "$addr" "$sim_pid" ||
  { cat "$tmp/sim.log" >&2; echo "FAIL: the simulator did not start on $addr:5692" >&2; exit 1; }

# check_consumer HOW FILE: FILE holds the output of examples/consumer/consumer.c
# after two accepted replies from the simulator.
check_consumer() {
  local want
  for want in "ordinary: server result 0, body \"$body_text\"" \
              "extended: server result 0, body \"$body_text\"" \
              "extended: extra $extra, extra_len 4"; do
    grep -q -x -F "$want" <(tr -d '\r' <"$2") || {
      fail "consumer ($1) did not print '$want'"
      sed 's/^/  | /' "$2" >&2
      return
    }
  done
}

quietly "configure the consumer against the packages" \
  cmake -S examples/consumer -B "$tmp/find" -G Ninja -DCONSUMER_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_PREFIX_PATH="$root/usr"
quietly "build the consumer against the packages" cmake --build "$tmp/find"
DOVIRA_GATEWAY_HOST=$addr "$tmp/find/consumer" >"$tmp/find.out" 2>&1 ||
  fail "the consumer (CMake package) exited non-zero"
check_consumer "CMake package" "$tmp/find.out"

# The package's pkg-config file names /usr outright, so pkg-config leaves
# the system's directories out of the flags; built here against the
# unpacked root by moving its prefix.
pc_plain=$(PKG_CONFIG_PATH=$root/$lib/pkgconfig pkg-config --cflags --libs dovi_client_api | xargs)
[ "$pc_plain" = "-ldovi_client_api" ] || fail "the packaged .pc gives '$pc_plain', not -ldovi_client_api"
read -r -a pc_flags <<<"$(PKG_CONFIG_PATH=$root/$lib/pkgconfig \
  pkg-config --define-variable=prefix="$root/usr" --cflags --libs dovi_client_api)"
quietly "cc with the packaged pkg-config file" \
  cc -std=c99 -Wall -Wextra -Werror -pedantic -o "$tmp/consumer-pc" examples/consumer/consumer.c \
  "${pc_flags[@]}" -Wl,-rpath,"$root/$lib"
DOVIRA_GATEWAY_HOST=$addr "$tmp/consumer-pc" >"$tmp/pc.out" 2>&1 ||
  fail "the consumer (pkg-config) exited non-zero"
check_consumer "pkg-config" "$tmp/pc.out"

[ "$("$root/usr/bin/dovi-query" --version 2>&1)" = "dovi-query $version" ] ||
  fail "the packaged dovi-query --version: $("$root/usr/bin/dovi-query" --version 2>&1)"
if "$root/usr/bin/dovi-query" --gateway "$addr" --op 7 --value 8 --client 10.0.0.9 --ext \
     >"$tmp/query.out" 2>&1; then
  grep -q -x -F "library    $(realpath "$libfile")" "$tmp/query.out" ||
    fail "the packaged dovi-query did not load $libfile: $(head -n 1 "$tmp/query.out")"
else
  fail "the packaged dovi-query exited non-zero"
  sed 's/^/  | /' "$tmp/query.out" >&2
fi

# --- The Windows SDK: exactly these files, under one top directory.
top=dovi_client_api-$version-win32
same_list "the zip's files" "$(sort <<EOF
$top/README.md
$top/CHANGELOG.md
$top/LICENSE
$top/THIRD-PARTY-NOTICES.txt
$top/BUILD-INFO
$top/docs/protocol.md
$top/docs/trace.md
$top/include/dovi_client_api.h
$top/bin/dovi_client_api.dll
$top/bin/dovi-query.exe
$top/bin/dovi-gateway-sim.exe
$top/lib/dovi_client_api.def
$top/lib/dovi_client_api.lib
$top/lib/libdovi_client_api.dll.a
$top/lib/cmake/dovi_client_api/dovi_client_api-config.cmake
$top/lib/cmake/dovi_client_api/dovi_client_api-config-version.cmake
$top/lib/cmake/dovi_client_api/dovi_client_api-targets.cmake
$top/lib/cmake/dovi_client_api/dovi_client_api-targets-release.cmake
$top/lib/pkgconfig/dovi_client_api.pc
$top/examples/consumer/CMakeLists.txt
$top/examples/consumer/consumer.c
$top/examples/csharp/DoviClient.cs
EOF
)" "$(unzip -Z1 "$zip" | grep -v '/$' | sort)"
same_list "the debug zip's files" "$top-debug/bin/dovi_client_api.dll.debug" \
  "$(unzip -Z1 "$debug_zip" | grep -v '/$' | sort)"
quietly "unzip" unzip -q "$zip" -d "$tmp"
quietly "unzip the debug zip" unzip -q "$debug_zip" -d "$tmp"
sdk=$tmp/$top

# Every document that README links is in the zip, where the link points.
for link in $(grep -o '](docs/[^)]*)' "$sdk/README.md" | sed 's/^](//; s/)$//' | sort -u); do
  [ -f "$sdk/$link" ] || fail "README links $link, which the zip lacks"
done

# The stripped DLL names its symbols file, and that file holds the DLL's
# debug information.
i686-w64-mingw32-objcopy --dump-section .gnu_debuglink="$tmp/debuglink" \
  "$sdk/bin/dovi_client_api.dll" "$tmp/debuglink.dll" 2>/dev/null
debuglink=$(tr -d '\0' <"$tmp/debuglink" 2>/dev/null | head -c 25)
[ "$debuglink" = "dovi_client_api.dll.debug" ] ||
  fail "the DLL names no symbols file (.gnu_debuglink: '$debuglink')"
i686-w64-mingw32-objdump -h "$tmp/$top-debug/bin/dovi_client_api.dll.debug" | grep -q ' \.debug_info ' ||
  fail "dovi_client_api.dll.debug holds no debug information"

# Both import libraries define the two entry points in the names a 32-bit
# __cdecl caller looks up (_name for a direct call, __imp__name through the
# import table) and nothing else but the import table's own plumbing.
want_symbols=$(for e in $exports; do echo "_$e"; echo "__imp__$e"; done | sort)
for implib in "$sdk/lib/dovi_client_api.lib" "$sdk/lib/libdovi_client_api.dll.a"; do
  symbols=$(llvm-nm --defined-only "$implib" | awk 'NF == 3 && $2 ~ /^[A-Z]$/ {print $3}')
  same_list "$(basename "$implib") entry points" "$want_symbols" "$(grep DOVIRA <<<"$symbols" | sort)"
  others=$(grep -v DOVIRA <<<"$symbols" | grep -v -E '^(__IMPORT_DESCRIPTOR_|__NULL_IMPORT_DESCRIPTOR$|.*_NULL_THUNK_DATA$|__head_|_?_?dovi_client_api.*_iname$)')
  [ -z "$others" ] || fail "$(basename "$implib") also defines: $(echo "$others" | tr '\n' ' ')"
done
# The MSVC library imports them by the DLL's plain names.
imports=$(llvm-readobj --coff-imports "$sdk/lib/dovi_client_api.lib" 2>&1)
[ "$(grep -c -E 'Name type: (noprefix|undecorate)' <<<"$imports")" -eq 2 ] ||
  fail "dovi_client_api.lib does not import by plain name: $imports"
quietly "the packaged DLL's exports" \
  sh tests/api/check_exports_win32.sh i686-w64-mingw32-objdump "$sdk/bin/dovi_client_api.dll"

# The DLL's header: the oldest Windows its imports allow (Vista, 6.0: the
# thread pool and InitOnceExecuteOnce), and DllCharacteristics of exactly
# DYNAMIC_BASE, NX_COMPAT and NO_SEH (0x540). NO_SEH holds only while the
# code registers no SEH frame: no access to %fs:0, the head of the thread's
# handler chain, anywhere in it (the stripped DLL's disassembly also shows
# data between functions as instructions, some with %fs:(%reg) operands;
# the compiler reaches the chain with the explicit offset 0x0).
header=$(i686-w64-mingw32-objdump -p "$sdk/bin/dovi_client_api.dll")
same_list "the DLL's PE header" "$(printf '%s\n' 'MajorOSystemVersion 6' 'MinorOSystemVersion 0' \
  'MajorSubsystemVersion 6' 'MinorSubsystemVersion 0' 'DllCharacteristics 00000540')" \
  "$(awk '$1 ~ /^(M..or(OSystem|Subsystem)Version|DllCharacteristics)$/ {print $1, $2}' <<<"$header")"
seh=$(i686-w64-mingw32-objdump -d "$sdk/bin/dovi_client_api.dll" | grep -E '%fs:0x0([^0-9a-fx]|$)')
[ -z "$seh" ] || fail "the DLL's code reaches the SEH chain at %fs:0, which NO_SEH denies: $seh"

# The runtime-free host for the MSVC target; the import table of the image
# lld-link makes names the DLL and both plain names.
quietly "clang for i686-pc-windows-msvc" \
  clang --target=i686-pc-windows-msvc -ffreestanding -O1 -Wall -Wextra -Werror \
  -DDOVI_EXPECTED_EXTRA=$extra -I "$sdk/include" -c tests/release/msvc_host.c -o "$tmp/msvc_host.obj"
quietly "lld-link against dovi_client_api.lib" \
  lld-link /nologo /safeseh /subsystem:console /entry:host_entry /nodefaultlib \
  /out:"$sdk/bin/msvc_host.exe" "$tmp/msvc_host.obj" "$sdk/lib/dovi_client_api.lib"
image_imports=$(i686-w64-mingw32-objdump -p "$sdk/bin/msvc_host.exe" |
  sed -n '/DLL Name: dovi_client_api.dll/,/^$/p' | awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ {print $3}' | sort)
same_list "msvc_host.exe imports" "$(tr ' ' '\n' <<<"$exports")" "$image_imports"

# The MinGW host: examples/consumer/consumer.c linked against the .dll.a, and
# the version reader; both beside the DLL, as a host application would be.
quietly "MinGW link against libdovi_client_api.dll.a" \
  i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror -pedantic -I "$sdk/include" \
  -o "$sdk/bin/mingw_host.exe" examples/consumer/consumer.c "$sdk/lib/libdovi_client_api.dll.a"
# The zip's consumer example, built with MinGW through the zip's CMake
# package as a Windows developer builds it: a toolchain file that names the
# compiler and nothing else, the unpacked zip on CMAKE_PREFIX_PATH.
cat >"$tmp/mingw-consumer.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
EOF
quietly "configure the zip's consumer example with MinGW" \
  cmake -S "$sdk/examples/consumer" -B "$tmp/win-find" -G Ninja -DCONSUMER_WARNINGS_AS_ERRORS=ON \
  -DCMAKE_TOOLCHAIN_FILE="$tmp/mingw-consumer.cmake" -DCMAKE_PREFIX_PATH="$sdk"
found_dir=$(sed -n 's/^dovi_client_api_DIR:PATH=//p' "$tmp/win-find/CMakeCache.txt")
[ "$found_dir" = "$sdk/lib/cmake/dovi_client_api" ] ||
  fail "find_package(dovi_client_api) found '$found_dir', not the zip's package"
quietly "build the zip's consumer example with MinGW" cmake --build "$tmp/win-find"
cp "$tmp/win-find/consumer.exe" "$sdk/bin/cmake_consumer.exe"
# The package hands each compiler the import library its linker takes:
# MinGW the .dll.a, an MSVC-like toolchain (here clang-cl with lld-link, as
# no MSVC runs on this machine) dovi_client_api.lib, whose host then runs
# under Wine below.
grep -q -F "$sdk/lib/libdovi_client_api.dll.a" "$tmp/win-find/build.ninja" ||
  fail "the package gave MinGW no libdovi_client_api.dll.a"
clang_cl=$(command -v clang-cl clang-cl-16 clang-cl-15 clang-cl-14 | head -n 1)
cat >"$tmp/msvc-consumer.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(CMAKE_C_COMPILER $clang_cl)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER lld-link)
set(CMAKE_MT llvm-mt)
set(CMAKE_RC_COMPILER llvm-rc)
# The host links no C runtime and no system library, so CMake's own test
# program (which would) is not built.
set(CMAKE_C_COMPILER_WORKS ON)
EOF
quietly "configure the MSVC-like consumer through the zip's CMake package" \
  cmake -S tests/release/msvc_consumer -B "$tmp/msvc-find" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$tmp/msvc-consumer.cmake" -DCMAKE_PREFIX_PATH="$sdk" \
  -DCMAKE_C_STANDARD_LIBRARIES= -DDOVI_EXPECTED_EXTRA=$extra
quietly "build the MSVC-like consumer" cmake --build "$tmp/msvc-find"
grep -q -F "$sdk/lib/dovi_client_api.lib" "$tmp/msvc-find/build.ninja" ||
  fail "the package gave the MSVC-like toolchain no dovi_client_api.lib"
grep -q -F "libdovi_client_api.dll.a" "$tmp/msvc-find/build.ninja" &&
  fail "the package gave the MSVC-like toolchain the MinGW import library"
cp "$tmp/msvc-find/msvc_host.exe" "$sdk/bin/cmake_msvc_host.exe"
quietly "build dll_version.exe" \
  i686-w64-mingw32-gcc -std=c99 -Wall -Wextra -Werror -o "$tmp/dll_version.exe" \
  tests/release/dll_version.c -lversion

# --- Under Wine: a private 32-bit prefix for this run, one persistent server
# with its own input and output detached (as in scripts/wine-tests.sh).
# The server's own temporary directory goes there too, since the server
# leaves it behind.
mkdir "$tmp/wine" "$tmp/wine-tmp"
export WINEPREFIX=$tmp/wine WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export TMPDIR=$tmp/wine-tmp
unset DISPLAY WAYLAND_DISPLAY
wine_started=1
wineserver -p </dev/null >/dev/null 2>&1
timeout 300 wineboot -i </dev/null >/dev/null 2>&1 ||
  { echo "FAIL: wineboot" >&2; exit 1; }

# wine_run OUT PROGRAM ARGS...: PROGRAM under Wine, its output in OUT.
wine_run() {
  local out=$1
  shift
  DOVIRA_GATEWAY_HOST=$addr timeout 120 wine "$@" </dev/null >"$out" 2>&1
}

wine_run "$tmp/mingw_host.out" "$sdk/bin/mingw_host.exe" || fail "mingw_host.exe exited $?"
check_consumer "MinGW, under Wine" "$tmp/mingw_host.out"

wine_run "$tmp/msvc_host.out" "$sdk/bin/msvc_host.exe" || fail "msvc_host.exe exited $?"
wine_run "$tmp/cmake_msvc_host.out" "$sdk/bin/cmake_msvc_host.exe" ||
  fail "cmake_msvc_host.exe (the MSVC-like consumer of the CMake package) exited $?"

# The zip's simulator under Wine, on an address of its own, serves the CMake
# consumer; it stops by itself after the consumer's two requests.
wine_addr=127.0.0.72
timeout 120 wine "$sdk/bin/dovi-gateway-sim.exe" --listen "$wine_addr:5692" --body-hex "$body_hex" \
  --extra "$extra" --max-requests 2 --duration 60 </dev/null >"$tmp/wine-sim.log" 2>&1 &
wine_sim_pid=$!
if dovi_wait_listening "$tmp/wine-sim.log" "$wine_addr" "$wine_sim_pid"; then
  DOVIRA_GATEWAY_HOST=$wine_addr timeout 120 wine "$sdk/bin/cmake_consumer.exe" </dev/null \
    >"$tmp/cmake_consumer.out" 2>&1 || fail "the CMake consumer exited $? under Wine"
  check_consumer "CMake package, MinGW, against dovi-gateway-sim.exe" "$tmp/cmake_consumer.out"
else
  fail "dovi-gateway-sim.exe did not start under Wine"
  sed 's/^/  | /' "$tmp/wine-sim.log" >&2
fi
wait "$wine_sim_pid" 2>/dev/null || fail "dovi-gateway-sim.exe exited non-zero under Wine"

wine_run "$tmp/query-exe.out" "$sdk/bin/dovi-query.exe" --op 7 --value 8 --client 10.0.0.9 --ext ||
  { fail "dovi-query.exe exited $?"; sed 's/^/  | /' "$tmp/query-exe.out" >&2; }
grep -q -F "extra      $extra " "$tmp/query-exe.out" || fail "dovi-query.exe: no extra $extra"
# dovi-query.exe tells the DLL's limit on the trace path as the DLL applies it.
DOVIRA_TRACE="C:\\$(printf 'd%.0s' $(seq 1030))\\trace.log" \
  wine_run "$tmp/long-trace.out" "$sdk/bin/dovi-query.exe" --show-config
grep -q -F "a path longer than the 1023 bytes the library takes; the trace stays off" \
  "$tmp/long-trace.out" || fail "dovi-query.exe --show-config: $(grep -i trace "$tmp/long-trace.out")"
wine_run "$tmp/version-exe.out" "$sdk/bin/dovi-query.exe" --version
[ "$(tr -d '\r' <"$tmp/version-exe.out")" = "dovi-query $version" ] ||
  fail "dovi-query.exe --version: $(cat "$tmp/version-exe.out")"

# The version resource as Windows reads it.
wine_run "$tmp/version.out" "$tmp/dll_version.exe" "$sdk/bin/dovi_client_api.dll" ||
  fail "dll_version.exe exited $?"
same_list "the DLL's version resource" "$(sort <<EOF
file_version=$version.0
product_version=$version.0
file_type=2
FileVersion=$version
ProductVersion=$version
OriginalFilename=dovi_client_api.dll
ProductName=dovi_client_api
CompanyName=the dovi_client_api authors
LegalCopyright=Copyright (c) the dovi_client_api authors. MIT License.
EOF
)" "$(tr -d '\r' <"$tmp/version.out" | grep -v '^FileDescription=' | sort)"
grep -q '^FileDescription=dovi_client_api: .' "$tmp/version.out" ||
  fail "no FileDescription: $(cat "$tmp/version.out")"

dovi_stop_sim
[ "$failures" -eq 0 ] && echo "release: both archives hold what they promise, and both work"
[ "$failures" -eq 0 ]
