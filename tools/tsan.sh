#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer (build/tsan) and runs the suites of
# the code that uses threads: the host and its plug-ins, the glue, the mail
# manager's worker, the platform layer, the network code and the RSA helper
# thread (pki). A data race fails the run. Extra arguments go to ctest.
# Not part of tools/test.sh: it is a second full build.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTS_TSAN=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" >/dev/null
targets=()
for t in host glue mail platform net pki; do
  [ -d "tests/$t" ] && targets+=("test_$t")
done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
labels=$(IFS='|'; echo "${targets[*]//test_/}")
ctest --test-dir "$build" -j "$(nproc)" -L "^($labels)\$" --output-on-failure --timeout 600 "$@"
