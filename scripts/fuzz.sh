#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a time budget.
#   scripts/fuzz.sh [seconds per target] [target...]
#   VX_FUZZ_JOBS=n   targets run side by side (default: one per core)
#   VX_FUZZ_BUDGET=s the whole pass may take about s seconds: the seconds
#                    per target become s x jobs / targets (at least 5)
#   VX_BUILD_JOBS=n  parallel compile jobs (default: all cores)
#   VX_FUZZ_RUNS=n   each target runs n executions instead of for a time
#   VX_FUZZ_SEED=n   the mutations start from seed n (the CI's pass uses a
#                    fixed seed, so a finding there can be replayed)
#   VX_UNITY=ON      compile in batches (unity build), as CI does
#   VX_FUZZ_QUICK=1  build without optimisation (-O0, line tables only): the
#                    build takes about half the time and each execution is
#                    slower; the CI's short pass uses it
# Each target starts from the seeds the engine writes (vxFuzzSeeds) and the
# kept inputs of fuzz/corpus/<target>/; what it learns goes to
# build-fuzz/work/<target>/. A finding stops the run with its input in
# build-fuzz/findings/; keep it in fuzz/corpus/<target>/ once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
build=build-fuzz
config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${VX_FUZZ_QUICK:-0}" != 0 ]; then
  config=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -gline-tables-only"
          "-DCMAKE_C_FLAGS_DEBUG=-O0 -gline-tables-only")
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja "${config[@]}" \
  -DVX_FUZZ=ON -DVX_SANITIZE=ON "-DVX_UNITY=${VX_UNITY:-OFF}" -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(sed -n 's/^  X(\([a-z_]*\)).*/\1/p' fuzz/vxFuzz.h)
fi
cmake --build "$build" --parallel "${VX_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target vxFuzzSeeds vxFuzzAll

rm -rf "$build/seeds"
"$build/fuzz/vxFuzzSeeds" "$build/seeds"
mkdir -p "$build/findings" "$build/logs"
# The targets that work on files make a folder per input or per process:
# in memory (/dev/shm) when it has 1 GB free and TMPDIR is not set, inside a
# folder of the pass's own that goes at its end.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] &&
   [ "$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }')" -ge 1048576 ] 2>/dev/null; then
  TMPDIR=$(mktemp -d /dev/shm/vxfuzz-pass.XXXXXX)
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
fi
# A small quarantine keeps freed memory coming back soon: several times the
# executions of the default 256 MB for the storage targets.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:quarantine_size_mb=16}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

jobs=${VX_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
# The pass takes about targets x seconds / jobs (plus the build): with the
# CI's 15 s, 21 targets and 2 cores about 160 s.
if [ -n "${VX_FUZZ_BUDGET:-}" ]; then
  seconds=$(( VX_FUZZ_BUDGET * jobs / ${#targets[@]} ))
  [ "$seconds" -lt 5 ] && seconds=5
fi
echo "fuzzing ${#targets[@]} targets for ${seconds} s each, ${jobs} side by side:" \
  "about $(( (${#targets[@]} + jobs - 1) / jobs * seconds )) s"
run_one() {
  local t=$1
  mkdir -p "$build/work/$t" "fuzz/corpus/$t"
  local dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  # Files and journals are several blocks long.
  case $t in table_file|journal) dict+=(-max_len=20000) ;; esac
  local limit=(-max_total_time="$seconds")
  [ -n "${VX_FUZZ_RUNS:-}" ] && limit=(-runs="$VX_FUZZ_RUNS")
  [ -n "${VX_FUZZ_SEED:-}" ] && limit+=(-seed="$VX_FUZZ_SEED")
  if "$build/fuzz/fuzz_$t" "${dict[@]}" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/findings/$t-" -print_final_stats=1 -print_funcs=0 \
      "$build/work/$t" "$build/seeds/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
    printf '%-20s %12s executions, no finding\n' "$t" "${runs:-?}"
  else
    printf '%-20s FINDING (see %s)\n' "$t" "$build/logs/$t.log"
    # The report's first lines (what went wrong and where), then the input.
    grep -m1 -A45 -E 'ERROR|runtime error|deadly signal' "$build/logs/$t.log" || tail -40 "$build/logs/$t.log"
    grep -E '^(MS:|artifact_prefix|Test unit written)' "$build/logs/$t.log" || true
    return 1
  fi
}

# A pool of `jobs` runs: the next target starts as soon as any run ends.
status=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
