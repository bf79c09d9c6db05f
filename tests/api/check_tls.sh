#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library holds no thread-local storage: a library that needs the
# static TLS reserve (the STATIC_TLS flag) fails to load into a host whose
# other plug-ins have used that reserve up.
set -eu
lib=$1
if readelf -dW "$lib" | grep -E '\(FLAGS\)' | grep -q STATIC_TLS; then
  echo "$lib carries the STATIC_TLS flag" >&2
  exit 1
fi
if readelf -lW "$lib" | grep -qE '^ +TLS '; then
  echo "$lib has a TLS segment:" >&2
  readelf -lW "$lib" | grep -E '^ +TLS ' >&2
  exit 1
fi
echo "tls ok: no STATIC_TLS flag, no TLS segment"
