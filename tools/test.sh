#!/usr/bin/env bash
# One command from a fresh checkout to a full test run: installs what is
# missing, configures, builds (with AddressSanitizer and UBSan) and runs every
# test. Extra arguments go to ctest (for example -R Base64).
set -euo pipefail
cd "$(dirname "$0")/.."

# The time of each phase, printed as the run goes and again at its end
# (also when a phase fails), so a slow run shows where its time went.
phases=()
phase_start=$SECONDS
run_start=$SECONDS
phase_add() {  # text
  phases+=("$1")
  echo "== $1"
}
phase_done() {  # name
  phase_add "$1 $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}
phase_summary() {
  local p line="Phase times:"
  ((${#phases[@]})) || return 0
  for p in "${phases[@]}"; do line+=" $p,"; done
  echo "$line total $((SECONDS - run_start)) s"
}
trap phase_summary EXIT

tools/install-deps.sh
phase_done packages

# The tests, their peers and the fuzz seeds run "python3" by name and need
# Debian's, where the packages above put their modules. Another interpreter
# first on PATH (a version manager's shim, for one) would lack them, and a
# shim also costs about a second of CPU per start.
case "$(command -v python3)" in
  /usr/bin/python3 | /bin/python3) ;;
  *)
    mkdir -p build/debian-python
    ln -sf /usr/bin/python3 build/debian-python/python3
    export PATH="$PWD/build/debian-python:$PATH"
    ;;
esac

build=${TS_BUILD_DIR:-build/test}
jobs=${TS_JOBS:-$(nproc)}  # TS_JOBS: fewer build and test jobs on a shared machine

# The fuzz targets share one time budget (TS_FUZZ_TOTAL seconds, default 60,
# split evenly, at least 2 s each; TS_FUZZ_SECONDS sets a time per target
# instead; 0 skips). Skipped when ctest arguments select a subset.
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
fuzzing=0
[ $# -eq 0 ] && [ "$fuzz_seconds" -gt 0 ] && command -v clang++ >/dev/null && fuzzing=1

# The clang build of the fuzz programs (tools/fuzz.sh all, output in
# build/fuzz/build.log) runs beside the sanitizer build and the tests at the
# lowest priority: it takes the time they leave unused (a build's serial
# steps, tests waiting for their servers) without slowing them down.
fuzz_build_pid=
stop_fuzz_build() {
  # A process group of its own (set -m below): the compilers under it stop too.
  [ -z "$fuzz_build_pid" ] || kill -- "-$fuzz_build_pid" 2>/dev/null || true
}
trap 'stop_fuzz_build; phase_summary' EXIT
if [ "$fuzzing" -eq 1 ]; then
  mkdir -p build/fuzz
  fuzz_build_start=$SECONDS
  # Not a session of its own: the scheduler weighs each session as a whole,
  # and only inside ours does the low priority count.
  set -m
  nice -n 19 tools/fuzz.sh all >build/fuzz/build.log 2>&1 &
  fuzz_build_pid=$!
  set +m
fi

# -g1 keeps file and line in sanitizer reports and compiles the test sources
# about a third faster than full debug information.
# The full run starts each test program a few times (shards), not once per
# test; ctest arguments (for example -R Base64) select single tests again.
# The benchmarks are built too (not run), so one that stops compiling or
# linking fails the run (about 8 CPU minutes more on a busy machine).
shards=ON
[ $# -eq 0 ] || shards=OFF
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTS_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
      -DTS_TEST_SHARDS=$shards -DTS_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" 2>&1 | tee "$build/build.log"
phase_done build
# The build stays free of compiler warnings with the project's compiler (GCC
# 12): one fails the run (after the tests); another compiler's are only
# listed. Only the files compiled in this run can warn (ccache replays a
# cached file's warnings).
warnings=$(grep -c 'warning:' "$build/build.log" || true)
warnings_fail=0
if [ "$warnings" -gt 0 ]; then
  echo "== the build printed $warnings compiler warnings (all in $build/build.log):"
  grep 'warning:' "$build/build.log" | sort | uniq -c
  compiler=$(cat "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null || true)
  if grep -q 'CMAKE_CXX_COMPILER_ID "GNU"' <<<"$compiler" &&
     grep -q 'CMAKE_CXX_COMPILER_VERSION "12\.' <<<"$compiler"; then
    warnings_fail=1
  fi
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
if [ "$warnings_fail" -eq 1 ]; then
  echo "FAILED: the build printed $warnings compiler warnings (see $build/build.log)"
  status=1
fi

# Every fuzz target then runs alone on the machine, as many at once as there
# are cores (each fuzzer is one process on one core, starting from its seeds
# and fixtures), so each gets its whole time budget; a crash fails the run.
# Output goes to build/fuzz/<target>.log.
fuzz_report() {  # target, exit status
  if [ "$2" -eq 0 ]; then
    echo "fuzz $1: ${fuzz_seconds}s, $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/$1.log" | grep -o '[0-9]*$') runs, no crash"
  else
    tail -40 "build/fuzz/$1.log"
    echo "fuzz $1: FAILED (see build/fuzz/$1.log)"
    status=1
  fi
}
if [ "$fuzzing" -eq 1 ]; then
  fuzz_build_status=0
  wait "$fuzz_build_pid" || fuzz_build_status=$?
  fuzz_build_pid=
  phase_add "fuzz build $((SECONDS - fuzz_build_start)) s (beside the build and the tests; $((SECONDS - phase_start)) s after them)"
  phase_start=$SECONDS
  if [ "$fuzz_build_status" -ne 0 ]; then
    tail -40 build/fuzz/build.log
    echo "fuzz build FAILED"
    status=1
  else
    declare -A fuzz_pids=()
    for t in "${targets[@]}"; do
      while [ ${#fuzz_pids[@]} -ge "$jobs" ]; do
        rc=0; wait -n -p done_pid "${!fuzz_pids[@]}" || rc=$?
        fuzz_report "${fuzz_pids[$done_pid]}" "$rc"; unset "fuzz_pids[$done_pid]"
      done
      TS_FUZZ_NO_BUILD=1 tools/fuzz.sh "$t" "$fuzz_seconds" >"build/fuzz/$t.log" 2>&1 &
      fuzz_pids[$!]=$t
    done
    while [ ${#fuzz_pids[@]} -gt 0 ]; do
      rc=0; wait -n -p done_pid "${!fuzz_pids[@]}" || rc=$?
      fuzz_report "${fuzz_pids[$done_pid]}" "$rc"; unset "fuzz_pids[$done_pid]"
    done
    phase_done fuzzing
  fi
fi

trap - EXIT
phase_summary
python3 tools/skipped-tests.py "$build/test-results"
exit $status
