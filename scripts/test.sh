#!/usr/bin/env bash
# Builds the engine and runs every test on a fresh Debian/Ubuntu machine.
#   scripts/test.sh             Release build in build/ (engine, programs,
#                               tests and benchmarks, -O3 with -Werror)
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh --clang     the same build and tests with clang in build-clang/
#   scripts/test.sh --fuzz [s]  the fuzz targets (clang, libFuzzer) for s seconds
#                               each, default 20 (scripts/fuzz.sh)
#   VX_UNITY=ON                 compile in batches (the unity build of
#                               cmake/VxProject.cmake), as CI does
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-deps.sh
extra=()
# clang 14 with its sanitizer and libFuzzer runtimes for --clang and --fuzz.
case "${1:-}" in --clang|--fuzz) extra+=(clang libclang-rt-14-dev) ;; esac
vx_install_deps "${extra[@]}"

if [ "${1:-}" = "--fuzz" ]; then
  shift
  exec bash scripts/fuzz.sh "$@"
fi

build=build
# The default build is the Release configuration the benchmarks are measured
# in, so one build both tests and times the engine.
args=(-DCMAKE_BUILD_TYPE=Release "-DVX_UNITY=${VX_UNITY:-OFF}")
if [ "${1:-}" = "--clang" ]; then
  build=build-clang
  export CC=clang CXX=clang++
fi
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  args+=(-DVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVX_BUILD_BENCH=OFF)
fi
# scripts/test.sh --tsan: ThreadSanitizer build in build-tsan/;
# the engine allocates through the C allocator there, as in the sanitizer build.
if [ "${1:-}" = "--tsan" ]; then
  build=build-tsan
  tsan="-fsanitize=thread -fno-omit-frame-pointer"
  args+=(-DVX_C_ALLOCATOR=ON -DCMAKE_BUILD_TYPE=Debug -DVX_BUILD_BENCH=OFF
         "-DCMAKE_C_FLAGS=$tsan" "-DCMAKE_CXX_FLAGS=$tsan" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread"
         "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" "-DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread")
  export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja "${args[@]}"
cmake --build "$build" --parallel "$jobs"
cd "$build"
ctest --output-on-failure --parallel "$jobs" --timeout 600
