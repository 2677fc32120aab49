#!/usr/bin/env bash
# The long run of the differential test of the SQL engine against SQLite.
#   scripts/sqldiff.sh [seconds] [seed]   default 600 seconds, seed 1
#   VX_BUILD=dir      the build folder (default build/, configured when missing)
#   VX_BUILD_JOBS=n   parallel compile jobs (default: all cores)
# Every finding is shrunk and printed as SQL text (the tables, the query in
# both dialects and both answers); the run goes on after a finding and ends
# with the number of queries generated and compared and the findings.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
seed=${2:-1}
build=${VX_BUILD:-build}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --parallel "${VX_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target test_sqldiff
SQLDIFF_SECONDS=$seconds SQLDIFF_SEED=$seed SQLDIFF_KEEP_GOING=1 \
  "$build/tests/test_sqldiff" --gtest_filter=SqlDiff.RandomQueriesAnswerAsSQLite
