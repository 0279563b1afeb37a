#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test:
#   1. the ordinary build (GCC): unit tests and end-to-end tests against nginx, xdg-utils and Xvfb;
#   2. the sanitizer build (clang): the unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
#      and a short run of each libFuzzer target;
#   3. the release build (GCC, static libraries, see scripts/build-release.sh): the first build's end-to-end
#      tests again, against the executable players get (downloads over HTTP and HTTPS with the static TLS
#      stack, installs, launches, the window), and the check of what it needs from the system; then that
#      executable in the clean room of scripts/clean-room.sh, if its root has been made. Only the program and
#      the transport's tests are compiled there: the other tests exercise the program from outside or our own
#      code, which the first two builds already cover.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
status=0

# Every build here is the program without release keys (-DVELKIN_RELEASE_KEYS=), whatever an earlier
# configure said: the tests run the signed path on a test build of their own that holds test keys.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_RELEASE_KEYS= -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs") || status=1

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELKIN_SANITIZE=ON -DVELKIN_RELEASE_KEYS= \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
cmake --build build-sanitize -j "$jobs"
(cd build-sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs") || status=1

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKIN_PORTABLE=ON -DVELKIN_RELEASE_KEYS= \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build build-release -j "$jobs" --target VelkinBootstrapper velkin_test_keys_bootstrapper velkin_too_new_glibc \
  velkin_demo_client velkin_transport_tests
# The end-to-end tests of the first build, run against the release build's executables: they drive the
# program as a peer would, so they need not be compiled a second time. The transport's tests run in process,
# so they are the release build's own, on its static curl and OpenSSL.
(cd build && VELKIN_PROGRAM_UNDER_TEST="$PWD/../build-release/bootstrap/VelkinBootstrapper" \
  VELKIN_TEST_KEYS_PROGRAM_UNDER_TEST="$PWD/../build-release/tests/test-keys/VelkinBootstrapper" \
  ctest --output-on-failure -j "$jobs" -L e2e) || status=1
(cd build-release && ctest --output-on-failure -j "$jobs" -L 'transport|portable') || status=1
# The release executable in a minimal Debian 12 root, when that root has been made (scripts/clean-room.sh).
./scripts/clean-room.sh --if-made build-release/bootstrap/VelkinBootstrapper || [[ $? -eq 77 ]] || status=1

exit $status
