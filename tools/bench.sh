#!/usr/bin/env bash
# Builds the benchmarks optimised and without sanitizers, then runs each one.
# Every benchmark compares against an independent peer in the same run, and
# every comparison follows the same two rules (bench/MemoryPolicy.h and
# bench/Timing.h), printed before the first benchmark and above the table:
# - memory: large pages for both sides. Our code asks for them for its big
#   blocks; the peers get them through glibc's malloc (GLIBC_TUNABLES
#   glibc.malloc.hugetlb=1, which each benchmark sets for itself and the
#   programs it starts). Each row ends with the policy it ran under; what
#   our own request wins is a row of its own, marked as such.
# - order: the sides take turns, the side going first changing every round;
#   each run starts from the same cache state (what it writes removed, disks
#   flushed, untimed); the median of the runs counts. A command-line peer is
#   compared with our side run as a process of its own, or each side times
#   its work inside its own process.
# An argument picks the benchmarks whose name contains it. TS_BENCH_CPUS
# (a taskset CPU list, for example 3) runs every benchmark, peers included,
# on those CPUs only.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTS_TESTS=OFF -DTS_BENCH=ON >/dev/null
if ! cmake --build "$build" -j "$(nproc)"; then
  echo "benchmark build FAILED (the compiler's message above names the source)"
  exit 1
fi
pin=()
[ -z "${TS_BENCH_CPUS:-}" ] || pin=(taskset -c "$TS_BENCH_CPUS")
# Every comparison line ("ratio ...": our time / peer time, below 1 = we are
# faster, and its aim; "memory ...": our peak memory beside the peer's, and
# its aim) is kept for the table at the end, and so is a benchmark that
# fails: the others still run.
rules="memory policy: large pages for both sides (glibc.malloc.hugetlb=1 for the peers);
order rule: the sides take turns, each run from the same cache state, the median counts;
  a command-line peer meets our side as a whole process too"
echo "$rules"
summary=$(mktemp)
log=$(mktemp)
trap 'rm -f "$summary" "$log"' EXIT
failed=()
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  if [ $# -gt 0 ] && [[ "$(basename "$b")" != *"$1"* ]]; then continue; fi
  name=$(basename "$b")
  echo "== $name"
  set +e
  "${pin[@]}" "$b" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  grep -E '^(ratio|memory) ' "$log" | while IFS= read -r line; do
    printf '%-12s %s\n' "${name#bench_}" "$line"
  done >>"$summary" || true
  if [ "$rc" -ne 0 ]; then
    printf '%-12s FAILED (exit status %s): its comparisons above are not to be trusted\n' \
      "${name#bench_}" "$rc" >>"$summary"
    failed+=("$name")
  fi
done
echo
echo "== summary: our time / peer time (below 1 = we are faster), our peak memory beside the peer's"
echo "$rules"
sort -s -k1,1 "$summary"
echo
echo "$(grep -c -E '^[^ ]+ +(ratio|memory) ' "$summary" || true) comparisons," \
  "$(grep -c 'over the aim' "$summary" || true) over their aim," \
  "$(grep -c 'information, no aim' "$summary" || true) for information only," \
  "${#failed[@]} benchmark(s) failed"
# The last line names every benchmark that failed, and the status says so.
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
