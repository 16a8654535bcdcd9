#!/usr/bin/env bash
# One command from a fresh checkout to a full test run: installs what is
# missing, configures, builds (with AddressSanitizer and UBSan) and runs every
# test. Extra arguments go to ctest (for example -R Base64).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

build=${TS_BUILD_DIR:-build/test}
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTS_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "$@"
