#!/usr/bin/env bash
# Builds the engine and runs every test on a fresh Debian/Ubuntu machine.
#   scripts/test.sh             release build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh --clang     the same build and tests with clang in build-clang/
#   scripts/test.sh --fuzz [s]  the fuzz targets (clang, libFuzzer) for s seconds
#                               each, default 20 (scripts/fuzz.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(g++ cmake ninja-build libgtest-dev libgmock-dev libicu-dev libbenchmark-dev pkg-config)
# clang 14 with its sanitizer and libFuzzer runtimes for --clang and --fuzz.
case "${1:-}" in --clang|--fuzz) pkgs+=(clang libclang-rt-14-dev) ;; esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

if [ "${1:-}" = "--fuzz" ]; then
  shift
  exec bash scripts/fuzz.sh "$@"
fi

build=build
args=()
if [ "${1:-}" = "--clang" ]; then
  build=build-clang
  export CC=clang CXX=clang++
fi
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  args+=(-DVX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVX_BUILD_BENCH=OFF)
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja "${args[@]}"
cmake --build "$build" --parallel "$jobs"
cd "$build"
ctest --output-on-failure --parallel "$jobs" --timeout 600
