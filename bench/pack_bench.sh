#!/usr/bin/env bash
# Pack and verify against their scripted equivalents, side by side on one synthetic tree:
#   --pack --linux         against  zip -6 -X -r per package, then b3sum over the archives
#   --verify               against  b3sum over the same archives
# Usage: bench/pack_bench.sh [BOOTSTRAPPER] [WORK_FOLDER] [TOTAL_MIB] [RUNS]
# Prints the median wall time of RUNS runs (default 3), the ratios and the peak resident memory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/bootstrap/VelkinBootstrapper}")
work=${2:-/tmp/velkin-pack-bench}
total=${3:-300}
runs=${4:-3}

for tool in zip b3sum python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
if [[ ! -x /usr/bin/time ]]; then
  if [[ $(id -u) -eq 0 ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q time >/dev/null
  else
    echo "/usr/bin/time is missing: install the Debian package time" >&2; exit 1
  fi
fi

mkdir -p "$work"
tree=$work/tree
if [[ ! -d $tree/assets ]]; then python3 "$here/make_tree.py" "$tree" "$total"; fi
# Everything runs from the page cache: read the inputs once before measuring.
find "$tree" -type f -exec cat {} + >/dev/null

# The packages of the Linux family, each built once: executables by file, asset folders whole.
scripted_pack() {
  local out=$1
  rm -rf "$out" && mkdir -p "$out"
  for pair in bootstrapper:VelkinBootstrapper client:VelkinPlayerBeta studio:VelkinStudio gvx:VelkinGvx; do
    zip -6 -X -q -j "$out/${pair%%:*}.zip" "$tree/bin/${pair##*:}"
  done
  for folder in content platformcontent shaders builtinplugins internalscripts; do
    (cd "$tree/assets/$folder" && zip -6 -X -r -q "$out/$folder.zip" .)
  done
  b3sum "$out"/*.zip >"$out/sums.txt"
}

our_pack() {
  rm -rf "$work/ours"
  "$program" --pack --linux --binaries "$tree/bin" --assets "$tree/assets" --into "$work/ours" >/dev/null
}

our_verify() { "$program" --verify --into "$work/ours" >/dev/null; }
b3sum_verify() { b3sum "$work/ours/version-local-linux/"*.zip >/dev/null; }

# Median wall time and median processor time (user + system) in seconds, and the peak resident set in
# KiB, of `runs` runs of a function. Processor time tells the work apart from waiting on a busy machine.
measure() {
  local name=$1 times=() cpus=() peaks=() wall peak user system
  for ((i = 0; i < runs; i++)); do
    read -r wall peak user system < <( { /usr/bin/time -f '%e %M %U %S' bash -c \
      "$(declare -f "$name" scripted_pack our_pack our_verify b3sum_verify); \
      tree='$tree' work='$work' program='$program'; $name${2:+ $2}" ; } 2>&1 >/dev/null | tail -n 1)
    times+=("$wall")
    cpus+=("$(python3 -c "print(f'{$user + $system:.2f}')")")
    peaks+=("$peak")
  done
  local middle=$(((runs + 1) / 2))
  echo "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "${middle}p")" \
       "$(printf '%s\n' "${cpus[@]}" | sort -n | sed -n "${middle}p")" \
       "$(printf '%s\n' "${peaks[@]}" | sort -n | tail -n 1)"
}

load_before=$(cut -d" " -f1-3 /proc/loadavg)
read -r pack_time pack_cpu pack_peak < <(measure our_pack)
read -r zip_time zip_cpu zip_peak < <(measure scripted_pack "$work/scripted")
read -r verify_time verify_cpu verify_peak < <(measure our_verify)
read -r b3_time b3_cpu b3_peak < <(measure b3sum_verify)

input_mib=$(du -sLm "$tree" | cut -f1)
archive_mib=$(du -sm "$work/ours/version-local-linux" | cut -f1)
scripted_mib=$(du -sm "$work/scripted" | cut -f1)
files=$(find -L "$tree" -type f | wc -l)
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

echo "input: $input_mib MiB in $files files; archives: ours $archive_mib MiB, scripted $scripted_mib MiB"
echo "median of $runs runs on $(nproc) cores, load average before: $load_before"
printf '%-34s %8s s wall %8s s cpu  peak %6d MiB\n' "--pack --linux" "$pack_time" "$pack_cpu" $((pack_peak / 1024))
printf '%-34s %8s s wall %8s s cpu  peak %6d MiB\n' "zip -6 -X -r per package + b3sum" "$zip_time" "$zip_cpu" $((zip_peak / 1024))
printf '%-34s %8s s wall %8s s cpu  peak %6d MiB\n' "--verify" "$verify_time" "$verify_cpu" $((verify_peak / 1024))
printf '%-34s %8s s wall %8s s cpu  peak %6d MiB\n' "b3sum over the archives" "$b3_time" "$b3_cpu" $((b3_peak / 1024))
echo "pack / scripted:  $(ratio "$pack_time" "$zip_time") wall, $(ratio "$pack_cpu" "$zip_cpu") cpu  (target at most 1.0)"
echo "verify / b3sum:   $(ratio "$verify_time" "$b3_time") wall, $(ratio "$verify_cpu" "$b3_cpu") cpu  (target at most 1.2)"
