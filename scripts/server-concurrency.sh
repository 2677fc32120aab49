#!/usr/bin/env bash
# The long run of the server program under many clients at once: 16 client
# threads, then 8 client processes, over TCP against a real vxServer,
# mixing SQL inserts, counter transactions and cursor reads (ctest runs
# each for a few seconds).
#   scripts/server-concurrency.sh [seconds]   default 60 per test
#   scripts/server-concurrency.sh --tsan [seconds]
#                     the ThreadSanitizer build in build-tsan/ (configured
#                     when missing): the server's and the clients' reports go
#                     to build-tsan/tsan-reports/, and a server that reported
#                     anything ends with a status that fails the test
#   VX_BUILD=dir      the build folder (default build/, Release)
#   VX_BUILD_JOBS=n   parallel compile jobs (default 3)
# Ends with each test's figures: statements, transactions run and
# committed, inserts, reads and the conflicts answered by code.
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=0
if [ "${1:-}" = "--tsan" ]; then
  tsan=1
  shift
fi
seconds=${1:-60}
if [ "$tsan" = 1 ]; then
  build=${VX_BUILD:-build-tsan}
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  args=(-DVX_C_ALLOCATOR=ON -DCMAKE_BUILD_TYPE=Debug -DVX_BUILD_BENCH=OFF
        "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread"
        "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread")
else
  build=${VX_BUILD:-build}
  args=(-DCMAKE_BUILD_TYPE=Release)
fi
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja "${args[@]}"
fi
cmake --build "$build" --parallel "${VX_BUILD_JOBS:-3}" --target vxServer test_remote
if [ "$tsan" = 1 ]; then
  reports="$PWD/$build/tsan-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  export TSAN_OPTIONS="log_path=$reports/tsan halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
fi
status=0
VX_SERVER_MIX_SECONDS=$seconds "$build/tests/test_remote" --gtest_filter='ServerConcurrency.*' || status=$?
if [ "$tsan" = 1 ]; then
  if compgen -G "$reports/tsan.*" > /dev/null; then
    echo "ThreadSanitizer reports in $reports:"
    grep -h "^WARNING: ThreadSanitizer" "$reports"/tsan.* | sort | uniq -c
  else
    echo "ThreadSanitizer: no reports"
  fi
fi
exit "$status"
