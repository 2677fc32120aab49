#!/usr/bin/env bash
# Builds the storage layer's demo (app/demo/vxDemo.cpp; programs use the
# engine through the client layer, see examples/) and runs it on a small
# table it creates
# (installs what the build needs with apt-get, as scripts/test.sh does).
#   scripts/demo.sh [folder]   the table goes into folder (default: a fresh
#                              folder under $TMPDIR or /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-deps.sh
vx_install_deps

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja
cmake --build build --parallel "$jobs" --target orvane_demo
exec build/app/demo/orvane_demo "$@"
