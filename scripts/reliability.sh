#!/usr/bin/env bash
# The long reliability campaigns, run by hand (as root, after ./scripts/test.sh or a build) and written
# into the "Reliability" table of docs/reliability.md:
#   1. the kill sweep: a console launch killed at every system call (of any of its threads) that changes a
#      file or moves bytes of a cold install, an upgrade that reuses the assets, an upgrade that replaces the
#      bootstrapper and an upgrade that fetches only the changed entries of a package (VELKIN_KILL_SWEEP=full: the key moments and their neighbours plus calls spread over the rest,
#      at least 80 a launch, instead of every call);
#   2. eight launches at once, console and windowed on Xvfb, ROUNDS times (default 20);
#   3. the full, read-only and vanishing disk cases, ROUNDS times.
# Usage: scripts/reliability.sh [BUILD_FOLDER]
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
tests=$build/tests/velkin_e2e_tests
sweep=${VELKIN_KILL_SWEEP:-all}
rounds=${ROUNDS:-20}
if [ ! -x "$tests" ]; then
  echo "no $tests: build first (./scripts/test.sh)" >&2
  exit 1
fi
status=0

# Runs one gtest filter `rounds` times; prints how many rounds passed and how long they took.
repeat() {
  local name=$1 filter=$2 passed=0 started=$SECONDS
  for _ in $(seq "$rounds"); do
    if "$tests" --gtest_filter="$filter" >"$build/reliability-last.txt" 2>&1; then
      if grep -q '^\[  SKIPPED \]' "$build/reliability-last.txt"; then
        grep -E '^\[  SKIPPED \]|Skipped' -A1 "$build/reliability-last.txt" | head -4
        echo "$name: skipped"
        return
      fi
      passed=$((passed + 1))
    else
      status=1
      grep -E 'Failure|FAILED' -A6 "$build/reliability-last.txt" | head -40
    fi
  done
  echo "$name: $passed of $rounds rounds passed in $((SECONDS - started)) s"
}

echo "== kill sweep ($sweep)"
started=$SECONDS
VELKIN_KILL_SWEEP=$sweep "$tests" --gtest_filter='*KillSweep*' >"$build/reliability-sweep.txt" 2>&1 || status=1
grep -E 'moments in the run|killed |^    ' "$build/reliability-sweep.txt" | awk '!seen[$0]++'
echo "kill sweep: $((SECONDS - started)) s (whole output in $build/reliability-sweep.txt)"

echo "== eight launches at once"
repeat "eight launches" 'ManyLaunches.*'

echo "== full, read-only and vanishing disks"
repeat "disk faults" 'DiskFaults.*'

exit $status
