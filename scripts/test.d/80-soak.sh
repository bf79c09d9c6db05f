#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The soak's own checks, then a 60 s soak with a fixed seed: the same seed
# gives the same plan, a planted fault (a host that swaps two replies) is
# caught and names its seed, and --plot writes a picture that opens.
# DOVI_TEST_BUILD_DIR names a build to use as it is; by default the dev
# preset is built. Skipped (77 from the soak) where mount namespaces are not
# permitted.
set -uo pipefail
source "$(dirname "$0")/../common.sh"
source "$(dirname "$0")/../suite.sh"
cd "$DOVI_ROOT" || exit 1

dovi_suite_build
export DOVI_SOAK_BUILD=$build
source scripts/soak-ci.sh
host=$build/tools/soak/dovi-soak-host
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The plan is the seed's alone, host faults and reloads included.
for run in a b; do
  "$host" --print-plan --seed 42 --seconds 60 --servers 4 --host-faults fork,cancel,reload \
    >"$tmp/plan-$run.txt" || fail "--print-plan exited $?"
done
"$host" --print-plan --seed 43 --seconds 60 --servers 4 --host-faults fork,cancel,reload \
  >"$tmp/plan-c.txt"
cmp -s "$tmp/plan-a.txt" "$tmp/plan-b.txt" || fail "seed 42 gave two different plans"
cmp -s "$tmp/plan-a.txt" "$tmp/plan-c.txt" && fail "seeds 42 and 43 gave the same plan"
grep -q ' -> ' "$tmp/plan-a.txt" || fail "the plan holds no changes"

# --help prints the whole usage, every option of the script included.
scripts/soak.sh --help >"$tmp/help.txt" 2>&1 || fail "soak.sh --help exited $?"
for opt in --seconds --seed --threads --servers --plot --json --host-faults --plant --slack-ms; do
  grep -q -- "^  $opt " "$tmp/help.txt" || fail "soak.sh --help does not describe $opt"
done

# soak NAME ARGS...: one soak run, its output in $tmp/NAME.log; sets $status.
soak() {
  local name=$1
  shift
  status=0
  scripts/soak.sh "$@" >"$tmp/$name.log" 2>&1 || status=$?
  if [ "$status" -eq 77 ]; then
    cat "$tmp/$name.log" >&2
    echo "soak: skipped here (no mount namespace)"
    exit 0
  fi
}

soak planted --seconds 4 --seed 5 --plant swap
[ "$status" -eq 1 ] || fail "a host that swaps replies: exit $status, not 1"
grep -q 'SOAK FAILED, seed 5' "$tmp/planted.log" || fail "the planted fault's report names no seed"
grep -q 'every answer belongs to its own request' "$tmp/planted.log" ||
  fail "the planted fault was not caught as a reply for another request"
grep -q 'replay: ./scripts/soak.sh --seed 5' "$tmp/planted.log" || fail "no replay line"
[ "$failures" -eq 0 ] || cat "$tmp/planted.log" >&2

soak plotted --seconds 3 --seed 6 --plot "$tmp/soak.svg" --json "$tmp/soak.json"
[ "$status" -eq 0 ] || { cat "$tmp/plotted.log" >&2; fail "the short soak failed ($status)"; }
/usr/bin/python3 - "$tmp/soak.svg" "$tmp/soak.json" <<'PY' || fail "the picture or the JSON does not open"
import json, sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag.endswith("svg"), root.tag
assert float(root.get("width").rstrip("pt")) > 100
assert len(root.findall(".//{http://www.w3.org/2000/svg}path")) > 10
run = json.load(open(sys.argv[2]))
assert run["seed"] == 6 and run["calls"] > 0 and run["violations"] == []
# Where the calls' time went, from the trace: some time in receives, and the
# stages within the calls' whole time (staggered attempts aside).
busy = [b for b in run["timeline"] if b["calls"] > 0]
assert busy and all(b["recv_s"] > 0 and b["call_s"] > 0 for b in busy), busy
assert sum(b["call_s"] for b in busy) >= sum(b["recv_s"] for b in busy)
phases = run["phase_plans"]
assert phases and phases[0]["start"] == 0 and phases[0]["load"], phases
PY

# The soak proper: a fixed seed, so that this leg always plays one schedule,
# with forked children, cancelled callers and reloads.
soak fixed --seconds 60 --seed 20261228 --host-faults "$DOVI_SOAK_CI_FAULTS"
cat "$tmp/fixed.log"
[ "$status" -eq 0 ] || fail "the 60 s soak with seed 20261228 failed ($status)"

[ "$failures" -eq 0 ] || exit 1
echo "soak: ok"
