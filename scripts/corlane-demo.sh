#!/usr/bin/env bash
# Builds corlane and runs it twice on a small database it makes in a fresh
# folder: a source table MODULY with MODUL, ID, TABLENAME and DESC rows.
# The first run creates EXTTABLES and appends the rows; the second appends
# 0. The message boxes corlane shows are printed (standard error): the runs
# have no display, so no dialog waits for a click.
#   scripts/corlane-demo.sh [folder]   the database goes into folder
#                                      (default: a fresh folder under
#                                      $TMPDIR or /tmp)
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/install-deps.sh
vx_install_deps

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel "$jobs" --target corlane corlane_demo_table

if [ $# -ge 1 ]; then
  dir=$1
  mkdir -p "$dir"
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/corlane-demo.XXXXXX")
fi
echo "database folder: $dir"
build/app/corlane_demo_table "$dir" MODULY
echo "first run:"
env -u DISPLAY build/app/corlane "/PATH=$dir" /TABLE=MODULY 2>&1
echo "second run:"
env -u DISPLAY build/app/corlane "/PATH=$dir" /TABLE=MODULY 2>&1
