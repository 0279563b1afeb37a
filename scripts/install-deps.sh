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
  # the release build (scripts/build-release.sh): Debian's source packages of curl, libzip, GLFW and fmt
  # are unpacked with dpkg-source and built static; GLFW needs the X extension headers it loads at run
  # time; Dear ImGui's static archive takes stb's; debootstrap makes the clean room of scripts/clean-room.sh
  dpkg-dev libstb-dev libssl-dev libxrandr-dev libxinerama-dev libxcursor-dev libxi-dev debootstrap
  # real peers used by the tests and the demo
  nginx-light b3sum zip unzip python3 openssl procps
  acl  # setfacl: the tests give other users write access through access-control lists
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
  # The tests start nginx themselves on free loopback ports; the package must not start the system's
  # nginx on port 80 (which fails the install when that port is taken). Debian's policy-rc.d hook keeps
  # every service installed here from being started, unless the machine already has a hook of its own.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
