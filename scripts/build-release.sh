#!/usr/bin/env bash
# Builds the release executable: build-release/bootstrap/VelkinBootstrapper, the one `--pack` puts into
# a release as its bootstrapper. Only glibc (2.34 or newer), libX11 and libGL are taken from the system;
# curl (HTTP and HTTPS on OpenSSL), libzip, GLFW and fmt are built once from Debian's source packages
# (cached in build-release/third-party) and linked statically with the rest, see cmake/Portable.cmake.
# Prints the executable's path, size and what it needs from the system.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_PORTABLE=ON \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc "${launcher[@]}" >/dev/null
cmake --build build-release --target VelkinBootstrapper "$@"

exe=build-release/bootstrap/VelkinBootstrapper
./scripts/check-portable.sh "$exe"
echo "release executable: $PWD/$exe ($(stat -c %s "$exe") bytes)"
