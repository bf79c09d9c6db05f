#!/bin/sh
# SPDX-License-Identifier: MIT
# The DLL exports exactly the two entry points under their plain names and
# imports only Windows system DLLs, none of the compiler's runtime DLLs, and
# none of the functions that start or steer threads: the library starts no
# thread, and the C++ runtime's thread support (linked in statically) must
# not come in with some library function by accident.
# Usage: check_exports_win32.sh OBJDUMP DLL
set -eu
objdump=$1
dll=$2
dump=$("$objdump" -p "$dll")

echo "$dump" | grep -q 'file format pei-i386' || {
  echo "$dll is not a 32-bit Windows image" >&2
  exit 1
}

# The name table lists one "[   n] name" line per exported name.
exports=$(echo "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *[0-9]*\] \(.*\)$/\1/p' | sort | tr '\n' ' ')
expected="DOVIRA_api_req_netbar_lv DOVIRA_api_req_netbar_lv_ext "
if [ "$exports" != "$expected" ]; then
  echo "exports: '$exports'" >&2
  echo "expected: '$expected'" >&2
  exit 1
fi

imports=$(echo "$dump" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' |
  tr '[:upper:]' '[:lower:]' | sort -u | tr '\n' ' ')
for dll_name in $imports; do
  case $dll_name in
    kernel32.dll | msvcrt.dll | ws2_32.dll) ;;
    *)
      echo "imports $dll_name, which is not a Windows system DLL of the library's" >&2
      echo "imports: $imports" >&2
      exit 1
      ;;
  esac
done
for fn in _beginthreadex CreateThread SuspendThread ResumeThread SetThreadContext; do
  if echo "$dump" | grep -q -E "^[[:space:]]+[0-9a-f]+[[:space:]]+[0-9]+[[:space:]]+$fn\$"; then
    echo "imports $fn: something brought in thread support" >&2
    exit 1
  fi
done
echo "exports ok: $exports"
echo "imports ok: $imports"
