#!/usr/bin/env bash
# Builds one libFuzzer target (tests/fuzz/<target>_fuzz.cpp) with clang,
# AddressSanitizer and UBSan in its own build directory and runs it for a
# bounded time. Usage: tools/fuzz.sh <target> [seconds]   (default 60)
# "tools/fuzz.sh all" builds every fuzz program and runs none.
# Seeds come from tests/fuzz/seeds/<target>.py when it exists; the corpus and
# any crash files stay in build/fuzz/<target>/. A crash found becomes a named
# fixture in tests/data/<subsystem>/ with a regression test.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: tools/fuzz.sh <target>|all [seconds]}
seconds=${2:-60}
src=tests/fuzz/${target}_fuzz.cpp
[ "$target" = all ] || [ -f "$src" ] || { echo "no fuzz target $src" >&2; exit 2; }

build=build/fuzz
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -gline-tables-only -O1"
work=$build/$target
# TS_FUZZ_NO_BUILD=1 runs a fuzzer built before (tools/test.sh builds them all
# first with target "all"); TS_FUZZ_BUILD_ONLY=1 builds without running.
if [ "$target" = all ] || [ "${TS_FUZZ_NO_BUILD:-0}" != 1 ] || [ ! -x "$work/fuzzer" ]; then
tools/install-deps.sh
# One clang build of the libraries the fuzz programs link and of the programs
# (tests/fuzz/CMakeLists.txt), each written to build/fuzz/<target>/fuzzer.
cmake -S . -B "$build/lib" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTS_TESTS=OFF -DTS_BENCH=OFF \
      -DTS_FUZZ=ON -DTS_FUZZ_OUT="$PWD/$build" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_FLAGS="$flags -fsanitize=fuzzer-no-link" \
      -DCMAKE_C_FLAGS="$flags -fsanitize=fuzzer-no-link" \
      -DCMAKE_CXX_FLAGS_DEBUG="" -DCMAKE_C_FLAGS_DEBUG="" >/dev/null
if [ "$target" = all ]; then
  cmake --build "$build/lib" -j "$(nproc)" --target fuzzers
  exit 0
fi
cmake --build "$build/lib" -j "$(nproc)" --target "fuzz_$target"
fi
mkdir -p "$work/corpus" "$work/artifacts"

seeds=tests/fuzz/seeds/${target}.py
[ -f "$seeds" ] && python3 "$seeds" "$work/corpus"

fixtures=()
# Inputs a fuzzer once found (tests/data/<subsystem>/<target>/) run again first.
for d in tests/data/*/"$target"; do [ -d "$d" ] && fixtures+=("$d"); done
[ "${TS_FUZZ_BUILD_ONLY:-0}" = 1 ] && exit 0
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
"$work/fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
               -artifact_prefix="$work/artifacts/" "$work/corpus" "${fixtures[@]}"
