#!/usr/bin/env bash
# The long run of the concurrency harness of SQL sessions: eight sessions on
# eight threads run the timed mix of counter transactions, record-locked
# cursor edits, snapshot readers, colliding inserts, deletes and range reads
# (ctest runs it for 3 seconds).
#   scripts/sql-concurrency.sh [seconds]   default 60
#   VX_BUILD=dir      the build folder (default build/, the Release build,
#                     configured when missing; build-tsan/ of
#                     scripts/test.sh --tsan runs it under ThreadSanitizer)
#   VX_BUILD_JOBS=n   parallel compile jobs (default 3)
# Ends with the transactions committed, the conflicts answered by code, the
# statements run and the worst wait.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${VX_BUILD:-build}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --parallel "${VX_BUILD_JOBS:-3}" --target test_sql
VX_SQL_CONCURRENCY_SECONDS=$seconds \
  "$build/tests/test_sql" --gtest_filter='ConcurrentSessions.TimedMixOfEightSessions'
