#!/usr/bin/env bash
# fuzz-campaign.sh TARGET RUNS [BUILD_FOLDER]: a long libFuzzer run of one target, by hand.
#   TARGET        manifest_fuzz, link_fuzz, unpack_fuzz, ... (built by the sanitizer build)
#   RUNS          executions to make, for example 10000000
#   BUILD_FOLDER  the sanitizer build, build-sanitize by default
# Starts from the target's checked-in corpus (bootstrap/src/*/fuzz_seeds/TARGET), fuzzes in a working copy,
# then minimises everything found back into the checked-in corpus (libFuzzer's -merge=1), so that the test
# command's short runs start from this run's coverage. The log, with libFuzzer's final statistics, goes to
# BUILD_FOLDER/fuzz-campaigns/TARGET.log; a crash leaves its input beside the log and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1 runs=$2 build=${3:-build-sanitize}
fuzzer=$(find "$build/bootstrap" -maxdepth 1 -name "$target" -type f -executable | head -n 1)
[[ -n "$fuzzer" ]] || { echo "no $target in $build/bootstrap (run the sanitizer build first)" >&2; exit 1; }
fuzzer=$(realpath "$fuzzer")
seeds=$(realpath "$(find bootstrap/src -path "*/fuzz_seeds/$target" -type d | head -n 1)")
out=$(realpath -m "$build/fuzz-campaigns")
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/merged"
cp -r "$seeds/." "$work/corpus/"
log="$out/$target.log"
start=$(date +%s)
# Artifacts (a crashing input) land in the output folder; the run stops at the first finding.
(cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$fuzzer" -runs="$runs" -rss_limit_mb=2048 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$out/$target-" "$work/corpus") >"$log" 2>&1 || {
  echo "$target: a finding after $(( $(date +%s) - start )) s; see $log and $out/$target-*" >&2
  exit 1
}
seconds=$(( $(date +%s) - start ))
(cd "$work" && "$fuzzer" -merge=1 "$work/merged" "$work/corpus" >>"$log" 2>&1)
rm -rf "${seeds:?}"/*
cp "$work/merged/." "$seeds/" -r
executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$')
coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -n 1)
echo "$target: $executions executions in $seconds s, $coverage, corpus $(ls "$seeds" | wc -l) inputs, no findings"
