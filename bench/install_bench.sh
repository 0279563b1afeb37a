#!/usr/bin/env bash
# Install benchmark, run by hand: the built program in console mode against nginx on loopback, side by side
# with the pipeline a user would script for the same work (curl each archive whole, b3sum it, unzip it).
#
#   bench/install_bench.sh [BUILD_FOLDER]      (default: build)
#
# Environment: RUNS (timed runs of each measurement, default 5; the median is reported), SCALE (percent of
# the default release size of about 300 MiB, default 100), KEEP=1 keeps the work folder for a look around.
#
# Measures (a) a cold install, (b) the pipeline, (c) an upgrade that reuses the three asset packages,
# (d) the fast path and (f) the local floor (the install code with the packages read from disk); reports
# (a)/(b), (a)/(f), the peak resident memory of (a) and the requests of (d).
set -euo pipefail

build=$(realpath "${1:-build}")
runs=${RUNS:-5}
scale=${SCALE:-100}
program="$build/bootstrap/VelkinBootstrapper"
floor_program="$build/bench/install_run"
[[ -x "$program" ]] || { echo "no built program at $program" >&2; exit 1; }
[[ -x "$floor_program" ]] || { echo "no built install_run at $floor_program" >&2; exit 1; }

# GNU time reports the peak resident memory; Debian ships it in its own package.
if [[ ! -x /usr/bin/time ]]; then
  if [[ $(id -u) -ne 0 ]]; then echo "install Debian's time package (or run this as root)" >&2; exit 1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends time >/dev/null
fi
for tool in nginx curl b3sum zip unzip python3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "$tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velkin-bench-XXXXXX)
nginx_pid=""
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ "${KEEP:-0}" == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

here=$(dirname "$(realpath "$0")")
source "$here/make_release.sh"

# The memory target: the two largest packages (one unpacked while the next arrives), the largest entry, 64 MiB.
two_largest=$(stat -c '%s' "$release/$v1"/*.zip | sort -n | tail -2 | awk '{ s += $1 } END { print s }')
largest_entry=$(python3 -c 'import sys, zipfile; print(max(i.file_size for a in sys.argv[1:] for i in zipfile.ZipFile(a).infolist()))' \
  "$release/$v1"/*.zip)
memory_target=$(( (two_largest + largest_entry) / 1024 + 64 * 1024 ))   # KiB
release_size=$(cat "$release/$v1"/*.zip | wc -c)

# nginx on a free loopback port, logging every request with its status and range.
nginx_dir="$work/nginx"
mkdir -p "$nginx_dir"
nginx_binary=$(command -v nginx || echo /usr/sbin/nginx)
for attempt in 1 2 3 4 5; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$nginx_dir/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 64; }
http {
  types { application/zip zip; text/plain txt; }
  default_type application/octet-stream;
  log_format velkin '\$request \$status \$http_range';
  access_log $nginx_dir/access.log velkin;
  client_body_temp_path $nginx_dir/body; proxy_temp_path $nginx_dir/proxy; fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi; scgi_temp_path $nginx_dir/scgi;
  sendfile on;
  server { listen 127.0.0.1:$port; location /deploy/ { alias $release/; } }
}
EOF
  "$nginx_binary" -p "$nginx_dir/" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$port/deploy/LinuxPlayer64/manifest.txt" && break; sleep 0.1; done
  curl -sf -o /dev/null "http://127.0.0.1:$port/deploy/LinuxPlayer64/manifest.txt" && break
  kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=""
done
[[ -n "$nginx_pid" ]] || { echo "nginx did not start" >&2; exit 1; }
base="http://127.0.0.1:$port"
# nginx logs a request as it finishes it, which can be a moment after the client has the last byte.
requests() { sleep 0.2; wc -l <"$nginx_dir/access.log"; }

export HOME="$work/home"
mkdir -p "$HOME"
root="$HOME/.velkin"

# One timed command: "<wall seconds> <peak KiB> <processor seconds>" appended to the named result file.
# Processor time (user + system, children included) tells the work apart from waiting on a busy machine.
timed() {
  local out=$1; shift
  sync
  /usr/bin/time -f '%e %M %U %S' -o "$work/time.txt" "$@" >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$work/time.txt" >>"$work/$out"
}

launch=("$work/bin/VelkinBootstrapper" --console --base "$base")

# (b): what a user would script for the same install.

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() { awk -v c="$2" '{ print $c }' "$work/$1"; }

echo "serving $((release_size / MiB)) MiB of packages at $base; $runs runs of each measurement"
# A first install registers the URI schemes in the new HOME and brings the release into the page cache;
# the timed runs then measure the install alone.
"${launch[@]}" >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }

for ((run = 1; run <= runs; run++)); do
  rm -rf "$root/Versions"
  timed cold.txt "${launch[@]}"
  grep -q "^ready: $v1" "$work/run.log" || { echo "the cold install did not finish" >&2; cat "$work/run.log" >&2; exit 1; }
  rm -rf "$work/pipeline"
  timed pipeline.txt "$here/scripted_install.sh" "$base" "$work/pipeline" "$work/downloads"
  # The local floor: the same install code with the packages read from disk instead of the server.
  rm -rf "$work/floor"
  timed floor.txt "$floor_program" "$work/floor" --from-folder "$release"
  grep -q "^ready: $v1" "$work/run.log" || { echo "the floor install did not finish" >&2; cat "$work/run.log" >&2; exit 1; }
done
# Both did the same work: the same files with the same contents.
for item in VelkinBootstrapper VelkinPlayerBeta content platformcontent shaders; do
  diff -r -q "$root/Versions/$v1/$item" "$work/pipeline/$v1/$item" >/dev/null ||
    { echo "the install and the pipeline differ in $item" >&2; exit 1; }
done

cp -a "$root/Versions" "$work/installed-v1"
publish "$v2"
for ((run = 1; run <= runs; run++)); do
  rm -rf "$root/Versions"
  cp -a "$work/installed-v1" "$root/Versions"
  before=$(requests)
  timed upgrade.txt "${launch[@]}"
  grep -q "^ready: $v2" "$work/run.log" || { echo "the upgrade did not finish" >&2; cat "$work/run.log" >&2; exit 1; }
  upgrade_requests=$(requests >/dev/null; tail -n +"$((before + 1))" "$nginx_dir/access.log")
  [[ ! -d "$root/Versions/$v1" ]] || { echo "the upgrade left $v1 behind" >&2; exit 1; }
done
if grep -Eq '/(content|platformcontent|shaders)\.zip' <<<"$upgrade_requests"; then
  echo "the upgrade downloaded an asset package:" >&2; echo "$upgrade_requests" >&2; exit 1
fi

fast_requests=""
for ((run = 1; run <= runs; run++)); do
  before=$(requests)
  timed fast.txt "${launch[@]}"
  grep -q "^ready: $v2" "$work/run.log" || { echo "the fast path did not finish" >&2; exit 1; }
  fast_requests+="$(( $(requests) - before )) "
done
fast_log=$(tail -n 1 "$nginx_dir/access.log")

cold=$(column_of cold.txt 1 | median)
cold_cpu=$(column_of cold.txt 3 | median)
cold_memory=$(column_of cold.txt 2 | median)
pipeline=$(column_of pipeline.txt 1 | median)
floor=$(column_of floor.txt 1 | median)
floor_cpu=$(column_of floor.txt 3 | median)
floor_memory=$(column_of floor.txt 2 | median)
pipeline_cpu=$(column_of pipeline.txt 3 | median)
upgrade=$(column_of upgrade.txt 1 | median)
upgrade_cpu=$(column_of upgrade.txt 3 | median)
fast=$(column_of fast.txt 1 | median)
upgrade_memory=$(column_of upgrade.txt 2 | median)
fast_memory=$(column_of fast.txt 2 | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

echo
echo "median of $runs runs on $(nproc) cores, load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| measurement | result | target |"
echo "|---|---|---|"
echo "| (a) cold install, program --console | ${cold} s wall, ${cold_cpu} s cpu (wall runs: $(column_of cold.txt 1 | xargs)) | |"
echo "| (b) curl + b3sum + unzip | ${pipeline} s wall, ${pipeline_cpu} s cpu (wall runs: $(column_of pipeline.txt 1 | xargs)) | |"
echo "| (a)/(b) | $(ratio "$cold" "$pipeline") wall, $(ratio "$cold_cpu" "$pipeline_cpu") cpu | at most 0.40 |"
echo "| (f) local floor: install_run --from-folder | ${floor} s wall, ${floor_cpu} s cpu, peak $(mib "$floor_memory") MiB (wall runs: $(column_of floor.txt 1 | xargs)) | |"
echo "| (a)/(f) | $(ratio "$cold" "$floor") wall | at most 2.0 |"
echo "| peak resident memory of (a) | $(mib "$cold_memory") MiB | at most $(mib "$memory_target") MiB (two largest packages $((two_largest / MiB)) MiB + largest entry $((largest_entry / MiB)) MiB + 64 MiB) |"
echo "| (c) upgrade reusing the asset packages | ${upgrade} s wall, ${upgrade_cpu} s cpu, peak $(mib "$upgrade_memory") MiB, requests: $(wc -l <<<"$upgrade_requests") | |"
echo "| (d) fast path | ${fast} s, peak $(mib "$fast_memory") MiB, requests per run: ${fast_requests% } | one manifest request |"
echo
echo "upgrade requests:"; sed 's/^/  /' <<<"$upgrade_requests"
echo "fast path request: $fast_log"
