#!/usr/bin/env bash
# Builds the benchmarks optimised and without sanitizers, then runs each one.
# Every benchmark compares against an independent peer in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTS_TESTS=OFF -DTS_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# Every comparison line ("ratio ...": our time / peer time, below 1 = we are
# faster, and its aim) is kept for the table at the end.
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  if [ $# -gt 0 ] && [[ "$(basename "$b")" != *"$1"* ]]; then continue; fi
  name=$(basename "$b")
  echo "== $name"
  "$b" | while IFS= read -r line; do
    printf '%s\n' "$line"
    if [[ $line == ratio* ]]; then printf '%-12s %s\n' "${name#bench_}" "${line#ratio }" >>"$summary"; fi
  done
done
echo
echo "== summary: our time / peer time (below 1 = we are faster)"
sort -s -k1,1 "$summary"
