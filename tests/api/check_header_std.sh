#!/bin/sh
# SPDX-License-Identifier: MIT
# The public header compiles in every language standard a host may use, with
# the compiler's pedantic warnings as errors.
#   check_header_std.sh C_COMPILER CXX_COMPILER HEADER_DIR SOURCE
set -u
cc=$1
cxx=$2
include=$3
source=$4
flags="-Wall -Wextra -Werror -pedantic-errors -fsyntax-only -I $include"
status=0
for std in c89 c99 c11 c++98 c++11 c++17; do
  case $std in
    c++*) compiler=$cxx language=c++ ;;
    *) compiler=$cc language=c ;;
  esac
  # shellcheck disable=SC2086
  out=$("$compiler" -std=$std $flags -x $language "$source" 2>&1) || {
    printf 'FAIL: the header as %s:\n%s\n' "$std" "$out" >&2
    status=1
  }
done
[ "$status" -eq 0 ] && echo "the header compiles as C89, C99, C11, C++98, C++11 and C++17"
exit "$status"
