#!/usr/bin/env bash
# The long run of the allocation-failure test of SQL work: every allocation
# of every statement of its workload fails in turn (ctest tries a sample).
#   scripts/alloc-failures.sh [seconds] [stride]   default 0 (no limit), stride 1
#   VX_BUILD=dir      the build folder (default build-asan/, the AddressSanitizer
#                     build, configured when missing, so that a leak or a use
#                     after free on an error path ends the run)
#   VX_BUILD_JOBS=n   parallel compile jobs (default 3)
# Ends with the allocations failed, the statements run and the answers seen.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-0}
stride=${2:-1}
build=${VX_BUILD:-build-asan}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVX_BUILD_BENCH=OFF
fi
cmake --build "$build" --parallel "${VX_BUILD_JOBS:-3}" --target test_sql
VX_ALLOC_FAIL_SECONDS=$seconds VX_ALLOC_FAIL_STRIDE=$stride \
  "$build/tests/test_sql" --gtest_filter='SqlAllocationFailures.*'
