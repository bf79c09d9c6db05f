#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Reproducible archives: the committed HEAD, cloned into two directories of
# different names and lengths and built there by scripts/release.sh, gives
# byte-identical .deb, .tar.gz and .zip files. (Changes not yet committed
# are not part of the check.)
set -uo pipefail
source "$(dirname "$0")/../common.sh"
source "$(dirname "$0")/../suite.sh"
cd "$DOVI_ROOT" || exit 1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
commit=$(git rev-parse HEAD)

# build_in DIR: a clone of the commit in DIR, its archives in DIR.out.
build_in() {
  quietly "clone into $1" git clone -q --no-checkout "$DOVI_ROOT" "$1"
  quietly "check out $commit in $1" git -C "$1" checkout -q --detach "$commit"
  quietly "scripts/release.sh in $1" bash "$1/scripts/release.sh" "$1.out"
}
build_in "$tmp/first"
build_in "$tmp/second-build-somewhere-else"

a=$tmp/first.out
b=$tmp/second-build-somewhere-else.out
same_names=$(diff <(ls "$a") <(ls "$b")) || fail "the two builds made different archives: $same_names"
count=0
for f in "$a"/*; do
  name=$(basename "$f")
  count=$((count + 1))
  cmp -s "$f" "$b/$name" || fail "$name differs between the two builds ($(stat -c %s "$f") and $(stat -c %s "$b/$name") bytes)"
done
[ "$count" -eq 6 ] || fail "expected 6 archives, got $count: $(ls "$a" | tr '\n' ' ')"
if [ "$failures" -gt 0 ]; then
  echo "  compare the contents with: diffoscope FIRST SECOND (Debian package diffoscope)" >&2
  exit 1
fi
echo "reproducible: two builds of $(git rev-parse --short HEAD) in two directories give the same $count archives"
(cd "$a" && sha256sum ./*) | sed 's|\./||; s/^/  /'
