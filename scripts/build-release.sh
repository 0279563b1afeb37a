#!/usr/bin/env bash
# Builds the release executable: build-release/bootstrap/VelkinBootstrapper, the one `--pack` puts into
# a release as its bootstrapper. Only glibc (2.34 or newer), libX11 and libGL are taken from the system;
# curl (HTTP and HTTPS on OpenSSL), libzip, GLFW and fmt are built once from Debian's source packages
# (cached in build-release/third-party) and linked statically with the rest, see cmake/Portable.cmake.
# Prints the executable's path, size and what it needs from the system.
#
# RELEASE_KEYS=FILE builds the program that installs only releases signed with one of the public keys in
# FILE (README, Signing releases), into build-release-signed (or RELEASE_BUILD_FOLDER), with the same
# third-party libraries. build-release itself, which the test command builds and tests too, is always the
# program without keys.
set -euo pipefail
cd "$(dirname "$0")/.."

keys=${RELEASE_KEYS:-}
if [[ -n "$keys" ]]; then
  [[ -f "$keys" ]] || { echo "RELEASE_KEYS: $keys not found" >&2; exit 1; }
  keys=$(realpath "$keys")
  folder=${RELEASE_BUILD_FOLDER:-build-release-signed}
else
  folder=build-release
fi

./scripts/install-deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_PORTABLE=ON \
  -DVELKIN_THIRD_PARTY_DIR="$PWD/build-release/third-party" -DVELKIN_RELEASE_KEYS="$keys" \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc "${launcher[@]}" >/dev/null
cmake --build "$folder" --target VelkinBootstrapper "$@"

exe=$folder/bootstrap/VelkinBootstrapper
./scripts/check-portable.sh "$exe"
echo "release executable: $PWD/$exe ($(stat -c %s "$exe") bytes)"
