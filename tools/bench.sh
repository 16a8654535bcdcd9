#!/usr/bin/env bash
# Builds the benchmarks optimised and without sanitizers, then runs each one.
# Every benchmark compares against an independent peer in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTS_TESTS=OFF -DTS_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  if [ $# -gt 0 ] && [[ "$(basename "$b")" != *"$1"* ]]; then continue; fi
  echo "== $(basename "$b")"
  "$b"
done
