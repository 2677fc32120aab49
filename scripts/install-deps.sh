#!/usr/bin/env bash
# Installs with apt-get the Debian/Ubuntu packages the build needs, those
# missing only. Sourced by scripts/test.sh and scripts/demo.sh:
#   vx_install_deps [extra packages...]
# libfltk1.3-dev gives the programs their windows under X11; xvfb, xdotool
# and imagemagick (import) run the window tests on a display of their own.
vx_install_deps() {
  local pkgs=(g++ cmake ninja-build libgtest-dev libgmock-dev libicu-dev libbenchmark-dev libsqlite3-dev pkg-config lld
              libfltk1.3-dev xvfb xdotool imagemagick "$@")
  local missing=() p
  for p in "${pkgs[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
  fi
}
