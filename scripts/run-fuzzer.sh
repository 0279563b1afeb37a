#!/usr/bin/env bash
# run-fuzzer.sh FUZZER CORPUS_DIR SEED_DIR SECONDS: a short libFuzzer run starting from the checked-in seeds.
set -euo pipefail
fuzzer=$1 corpus=$2 seeds=$3 seconds=$4
mkdir -p "$corpus"
args=("$corpus")
[[ -d "$seeds" ]] && args+=("$seeds")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The fuzzer writes its artifacts into the working folder; not exec'ed, so that the trap removes it.
cd "$work"
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "${args[@]}"
