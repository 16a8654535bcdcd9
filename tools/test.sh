#!/usr/bin/env bash
# One command from a fresh checkout to a full test run: installs what is
# missing, configures, builds (with AddressSanitizer and UBSan) and runs every
# test. Extra arguments go to ctest (for example -R Base64).
set -euo pipefail
cd "$(dirname "$0")/.."

# The time of each phase, printed as the run goes and again at its end
# (also when a phase fails), so a slow run shows where its time went.
phase_names=()
phase_secs=()
phase_start=$SECONDS
run_start=$SECONDS
phase_done() {  # name
  phase_names+=("$1")
  phase_secs+=($((SECONDS - phase_start)))
  echo "== $1: $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}
phase_summary() {
  local i line="Phase times:"
  ((${#phase_names[@]})) || return 0
  for i in "${!phase_names[@]}"; do line+=" ${phase_names[$i]} ${phase_secs[$i]} s,"; done
  echo "$line total $((SECONDS - run_start)) s"
}
trap phase_summary EXIT

tools/install-deps.sh
phase_done packages

build=${TS_BUILD_DIR:-build/test}
jobs=$(nproc)
# -g1 keeps file and line in sanitizer reports and compiles the test sources
# about a third faster than full debug information.
# The full run starts each test program a few times (shards), not once per
# test; ctest arguments (for example -R Base64) select single tests again.
shards=ON
[ $# -eq 0 ] || shards=OFF
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTS_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
      -DTS_TEST_SHARDS=$shards >/dev/null
cmake --build "$build" -j "$jobs"
phase_done build

# The fuzz targets share one time budget (TS_FUZZ_TOTAL seconds, default 60,
# split evenly, at least 2 s each; TS_FUZZ_SECONDS sets a time per target
# instead; 0 skips). The fuzz libraries are built once, then every target
# runs, as many at once as there are cores (each fuzzer is one process on one
# core, starting from its seeds and fixtures); a crash fails the run. Output
# goes to build/fuzz/<target>.log. Skipped when ctest arguments select a subset.
targets=()
for f in tests/fuzz/*_fuzz.cpp; do [ -f "$f" ] && targets+=("$(basename "$f" _fuzz.cpp)"); done
if [ -n "${TS_FUZZ_SECONDS:-}" ]; then
  fuzz_seconds=$TS_FUZZ_SECONDS
elif [ "${TS_FUZZ_TOTAL:-60}" -gt 0 ] && [ ${#targets[@]} -gt 0 ]; then
  fuzz_seconds=$(( ${TS_FUZZ_TOTAL:-60} / ${#targets[@]} ))
  [ "$fuzz_seconds" -ge 2 ] || fuzz_seconds=2
else
  fuzz_seconds=0
fi
fuzz_report() {  # target, exit status
  if [ "$2" -eq 0 ]; then
    echo "fuzz $1: ${fuzz_seconds}s, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/$1.log" | grep -o '[0-9]*$') runs, no crash"
  else
    tail -40 "build/fuzz/$1.log"
    echo "fuzz $1: FAILED (see build/fuzz/$1.log)"
    fuzz_failed=1
  fi
}
if [ $# -eq 0 ] && [ "$fuzz_seconds" -gt 0 ] && command -v clang++ >/dev/null; then
  mkdir -p build/fuzz
  tools/fuzz.sh all >build/fuzz/build.log 2>&1 ||
    { tail -40 build/fuzz/build.log; echo "fuzz build FAILED"; exit 1; }
  phase_done "fuzz build"
  declare -A fuzz_pids=()
  fuzz_failed=0
  for t in "${targets[@]}"; do
    while [ ${#fuzz_pids[@]} -ge "$jobs" ]; do
      status=0; wait -n -p done_pid "${!fuzz_pids[@]}" || status=$?
      fuzz_report "${fuzz_pids[$done_pid]}" "$status"; unset "fuzz_pids[$done_pid]"
    done
    TS_FUZZ_NO_BUILD=1 tools/fuzz.sh "$t" "$fuzz_seconds" >"build/fuzz/$t.log" 2>&1 &
    fuzz_pids[$!]=$t
  done
  while [ ${#fuzz_pids[@]} -gt 0 ]; do
    status=0; wait -n -p done_pid "${!fuzz_pids[@]}" || status=$?
    fuzz_report "${fuzz_pids[$done_pid]}" "$status"; unset "fuzz_pids[$done_pid]"
  done
  phase_done fuzzing
  [ "$fuzz_failed" -eq 0 ] || exit 1
fi

# intercept_tls_get_addr=0: GCC 12's leak checker records a bogus block for
# one dynamically loaded module's thread-local storage in processes that load
# the plug-ins, and its tracer then crashes at exit while scanning it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each test process leaves its results in $build/test-results; the run ends
# with the tests that were skipped and why (a skip must not pass unseen).
rm -rf "$build/test-results"
status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 "$@" || status=$?
phase_done tests
trap - EXIT
phase_summary
python3 tools/skipped-tests.py "$build/test-results"
exit $status
