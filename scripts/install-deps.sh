#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Safe to run again: packages already present are left alone and apt is not touched at all.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config make git ca-certificates
  clang-16 libclang-rt-16-dev llvm-16  # llvm-16: the symbolizer that names the frames of sanitizer reports
  # libraries
  libcurl4-openssl-dev libzip-dev libdeflate-dev zlib1g-dev librust-blake3-dev libfmt-dev
  libimgui-dev libglfw3-dev libgl-dev libx11-dev libpng-dev fonts-dejavu-core
  googletest libgtest-dev libgmock-dev
  # real peers used by the tests and the demo
  nginx-light b3sum zip unzip python3 openssl procps
  xvfb x11-apps libgl1-mesa-dri xdg-utils desktop-file-utils libglib2.0-bin xdotool
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run this script as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
