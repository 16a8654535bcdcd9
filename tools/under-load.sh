#!/usr/bin/env bash
# Runs a command (by default the whole test command) while every core is
# busy: one spinning process per core, stopped when the command ends (and
# after at most TS_LOAD_MAX_SECONDS, default 3600). The way to check that no
# test depends on a lucky schedule. Pin the whole run to fewer cores with
# taskset, as a small CI machine would be:
#   taskset -c 0,1 tools/under-load.sh
#   tools/under-load.sh ctest --test-dir build/test -j 8
set -uo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- tools/test.sh
cores=$(nproc)
spinners=()
for _ in $(seq "$cores"); do
  timeout "${TS_LOAD_MAX_SECONDS:-3600}" sh -c 'while :; do :; done' &
  spinners+=($!)
done
trap 'kill "${spinners[@]}" 2>/dev/null' EXIT
echo "under load: $cores spinning processes"
"$@"
