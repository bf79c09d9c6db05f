#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library on the network of test hosts (scripts/netbed.sh): the short
# table of cases (those with a CI length), each beside the floor client, with
# the slack of a shared machine. A case's invariant always counts; its goal
# counts where the table says check. Skipped (77) where network namespaces
# are not permitted. DOVI_TEST_BUILD_DIR names a build to use as it is; by
# default the dev preset is built.
set -uo pipefail
source "$(dirname "$0")/../common.sh"
source "$(dirname "$0")/../suite.sh"
cd "$DOVI_ROOT" || exit 1

dovi_suite_build
# shellcheck disable=SC2154 # build: set by dovi_suite_build
exec scripts/netbed.sh run --ci --build "$build" ci
