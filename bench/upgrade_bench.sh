#!/usr/bin/env bash
# Upgrade benchmark, run by hand: a v1 -> v2 upgrade of the player as players meet it, with today's path and
# the differential one in turn (ABAB), over loopback and over emulated long links.
#
#   BASELINE=/path/to/older/VelkinBootstrapper bench/upgrade_bench.sh [PROGRAM]
#
# PROGRAM (default build/bootstrap/VelkinBootstrapper) is the program measured; BASELINE is an executable of
# the program from before differential upgrades, for "today's path" (build one from an older commit:
# `git worktree add /tmp/velkin-baseline COMMIT`, then configure and build its VelkinBootstrapper target).
# Both releases are packed by PROGRAM's --pack, once for each side with that side's program as the release's
# bootstrapper (so that neither replaces itself during the runs). v2 changes the client executable and five
# 2 MiB files (three textures in content, two files in platformcontent); the rest is the same.
#
# Each run starts from a root in which the same program installed v1 (over loopback, once, then copied),
# publishes v2 and times the upgrade: wall time, peak resident memory, file data written (the kernel's
# count of bytes the process sent towards storage, GNU time's %O in 512-byte blocks) and the bytes nginx
# sent. Every differential run's version folder is compared with a fresh install of v2.
#
# Environment: RUNS (default 3; medians), SCALE (percent of a release of about 250 MB, default 100),
# LINKS (default "loopback 50:100 150:50": round trip in ms and rate in Mbit/s), KEEP=1 keeps the work folder.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
program=$(realpath "${1:-$here/../build/bootstrap/VelkinBootstrapper}")
baseline=${BASELINE:?set BASELINE to an executable of the program before differential upgrades}
baseline=$(realpath "$baseline")
runs=${RUNS:-3}
scale=${SCALE:-100}
links=${LINKS:-"loopback 50:100 150:50"}
proxy=${WAN_PROXY:-$here/../../shared/bench/wan_proxy.py}
for file in "$program" "$baseline"; do [[ -x "$file" ]] || { echo "$file is not an executable" >&2; exit 1; }; done
[[ -f "$proxy" ]] || [[ "$links" == loopback ]] || { echo "no link emulator at $proxy (set WAN_PROXY)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "install Debian's time package" >&2; exit 1; }
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "$tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velkin-upgrade-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [[ "${KEEP:-0}" == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

MiB=1048576
bytes() { echo $(( $1 * MiB * scale / 100 )); }
random_file() { head -c "$(bytes "$2")" /dev/urandom >"$1"; }
base64_file() { head -c $(( $(bytes "$2") * 3 / 4 + 4096 )) /dev/urandom | base64 -w 96 | head -c "$(bytes "$2")" >"$1" || true; }
text_stream() { seq 1 100000000 | sed 's/.*/local v& = load("asset&.tex") -- step &/' | head -c "$1" || true; }
split_into() { split -b "$3" -d -a 4 --additional-suffix="$4" - "$1/$2"; }

echo "building two releases of about $((250 * scale / 100)) MB in $work ..."
v1_tree="$work/tree-1"
mkdir -p "$v1_tree"/assets/content/{fonts,scripts,sky,textures,animations,sounds} \
  "$v1_tree"/assets/platformcontent/pc/{textures/sky,textures/misc,shadercache} "$v1_tree"/assets/shaders "$v1_tree"/bin
for i in 0 1 2; do random_file "$v1_tree/assets/content/fonts/font$i.ttf" 4; done
text_stream "$(bytes 12)" | split_into "$v1_tree/assets/content/scripts" script_ 32768 .lua
for i in 0 1 2 3; do random_file "$v1_tree/assets/content/sky/sky$i.bin" 6; done
for i in $(seq -w 0 29); do base64_file "$v1_tree/assets/content/textures/texture_$i.tex" 2; done
head -c "$(bytes 20)" /dev/urandom | base64 -w 96 | head -c "$(bytes 20)" | split_into "$v1_tree/assets/content/animations" anim_ 262144 .anim || true
random_file "$v1_tree/assets/content/sounds/music.ogg" 24
for face in rt lf up dn bk ft; do base64_file "$v1_tree/assets/platformcontent/pc/textures/sky/sky512_$face.tex" 4; done
for i in $(seq -w 0 19); do random_file "$v1_tree/assets/platformcontent/pc/textures/misc/misc$i.bin" 2; done
text_stream "$(bytes 12)" | split_into "$v1_tree/assets/platformcontent/pc/shadercache" cache_ 65536 .bin
random_file "$v1_tree/assets/platformcontent/pc/video.bin" 12
text_stream "$(bytes 24)" | split_into "$v1_tree/assets/shaders" shader_ 16384 .glsl
random_file "$v1_tree/assets/shaders/precompiled.bin" 12
client_executable() { { head -c "$(bytes 8)" /dev/urandom; text_stream "$(bytes 8)"; } >"$1/bin/VelkinPlayerBeta"; chmod 755 "$1/bin/VelkinPlayerBeta"; }
client_executable "$v1_tree"
# --pack packs the studio and server channels too; their executables are stand-ins here.
for other in VelkinStudio VelkinGvx; do printf '#!/bin/sh\n' >"$v1_tree/bin/$other" && chmod 755 "$v1_tree/bin/$other"; done

v2_tree="$work/tree-2"
cp -a "$v1_tree" "$v2_tree"
client_executable "$v2_tree"
for i in 03 11 25; do base64_file "$v2_tree/assets/content/textures/texture_$i.tex" 2; done
for i in 04 17; do random_file "$v2_tree/assets/platformcontent/pc/textures/misc/misc$i.bin" 2; done

v1=version-bench-1-linux v2=version-bench-2-linux
pack() {  # side, tree, version
  local release="$work/release-$1"
  [[ $1 == today ]] && cp "$baseline" "$2/bin/VelkinBootstrapper" || cp "$program" "$2/bin/VelkinBootstrapper"
  "$program" --pack --linux --version "$3" --binaries "$2/bin" --assets "$2/assets" --into "$release" >/dev/null
  cp "$release/LinuxPlayer64/manifest.txt" "$work/manifest-$1-$3.txt"
}
for side in today differential; do
  pack "$side" "$v1_tree" version-bench-1
  pack "$side" "$v2_tree" version-bench-2
done
rm -rf "$v1_tree" "$v2_tree"
release="$work/release-differential"
publish() {
  for side in today differential; do cp "$work/manifest-$side-$1.txt" "$work/release-$side/LinuxPlayer64/manifest.txt"; done
}

# What really changed: the changed and new entries' compressed bytes with their local headers, and the
# directories of the changed packages, which a differential upgrade must read.
read -r changed_bytes total_v2 < <(python3 - "$work/release-differential/$v1" "$work/release-differential/$v2" <<'EOF'
import sys, zipfile, os
old_dir, new_dir = sys.argv[1], sys.argv[2]
changed = total = 0
for name in ("bootstrapper", "client", "content", "platformcontent", "shaders"):
    old_path, new_path = f"{old_dir}/{name}.zip", f"{new_dir}/{name}.zip"
    total += os.path.getsize(new_path)
    if open(old_path, "rb").read() == open(new_path, "rb").read():
        continue
    old = {i.filename: (i.CRC, i.file_size) for i in zipfile.ZipFile(old_path).infolist()}
    new = zipfile.ZipFile(new_path)
    infos = new.infolist()
    for i in infos:
        if old.get(i.filename) != (i.CRC, i.file_size):
            changed += 30 + len(i.filename.encode()) + i.compress_size
    directory_start = min(i.header_offset for i in infos) + sum(30 + len(i.filename.encode()) + i.compress_size for i in infos)
    changed += os.path.getsize(new_path) - directory_start
print(changed, total)
EOF
)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
nginx_dir="$work/nginx"
mkdir -p "$nginx_dir"
port=$(free_port)
cat >"$nginx_dir/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 256; }
http {
  types { application/zip zip; text/plain txt; }
  default_type application/octet-stream;
  log_format sent '\$body_bytes_sent \$request \$status \$http_range';
  access_log $nginx_dir/access.log sent;
  client_body_temp_path $nginx_dir/body; proxy_temp_path $nginx_dir/proxy; fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi; scgi_temp_path $nginx_dir/scgi;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    location /today/deploy/ { alias $work/release-today/; }
    location /differential/deploy/ { alias $work/release-differential/; }
  }
}
EOF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$nginx_dir/" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" &
pids+=($!)
direct="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -sf -o /dev/null "$direct/today/deploy/LinuxPlayer64/manifest.txt" && break; sleep 0.1; done

export HOME="$work/home"
mkdir -p "$HOME"
root="$HOME/.velkin"

# v1 installed once by each program, straight from nginx; every run starts from a copy.
publish version-bench-1
for side in today differential; do
  [[ $side == today ]] && exe=$baseline || exe=$program
  rm -rf "$root" && cp "$exe" "$work/launcher"
  "$work/launcher" --console --base "$direct/$side" >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }
  grep -q "^ready: $v1" "$work/run.log" || { echo "the v1 install did not finish" >&2; cat "$work/run.log" >&2; exit 1; }
  cp -a "$root" "$work/root-v1-$side"
done
publish version-bench-2
rm -rf "$root" && cp "$program" "$work/launcher"
"$work/launcher" --console --base "$direct/differential" >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }
cp -a "$root/Versions/$v2" "$work/fresh-v2"

start_proxy() {  # rtt, rate -> proxy_port
  proxy_port=$(free_port)
  python3 "$proxy" "$proxy_port" "$port" "$1" "$2" >"$work/proxy.out" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
  for _ in $(seq 50); do grep -q ready "$work/proxy.out" && return; sleep 0.1; done
  echo "the link emulator did not start" >&2; exit 1
}
stop_proxy() { kill "$proxy_pid" 2>/dev/null; wait "$proxy_pid" 2>/dev/null || true; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() { awk -v c="$2" '{ print $c }' "$work/$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }

# One upgrade: "<wall s> <peak KiB> <written bytes> <bytes sent>" appended to results-<side>.txt.
upgrade() {  # side, base
  local side=$1 base=$2
  rm -rf "$root" && cp -a "$work/root-v1-$side" "$root"
  [[ $side == today ]] && cp "$baseline" "$work/launcher" || cp "$program" "$work/launcher"
  sleep 0.3 && : >"$nginx_dir/access.log"
  sync
  /usr/bin/time -f '%e %M %O' -o "$work/time.txt" "$work/launcher" --console --base "$base/$side" >"$work/run.log" 2>&1 ||
    { cat "$work/run.log" >&2; exit 1; }
  grep -q "^ready: $v2" "$work/run.log" || { echo "the $side upgrade did not finish" >&2; cat "$work/run.log" >&2; exit 1; }
  sleep 0.3
  local sent written
  sent=$(awk '{ s += $1 } END { print s + 0 }' "$nginx_dir/access.log")
  read -r wall peak blocks <"$work/time.txt"
  written=$((blocks * 512))
  echo "$wall $peak $written $sent" >>"$work/results-$side.txt"
  if [[ $side == differential ]] &&
    ! diff -r -q -x AppSettings.xml "$root/Versions/$v2" "$work/fresh-v2" >"$work/diff.txt"; then
    echo "the differential upgrade's folder differs from a fresh install of v2:" >&2; cat "$work/diff.txt" >&2; exit 1
  fi
}

echo "v2: $(mb "$total_v2") MB of packages; changed entries and the changed packages' directories: $(mb "$changed_bytes") MB"
echo "$runs runs per side, today's path and the differential in turn; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| link | today (median) | differential (median) | ÷ today | bytes sent today / differential | ÷ changed | data written today / differential | peak memory today / differential |"
echo "|---|---|---|---|---|---|---|---|"
for link in $links; do
  if [[ $link == loopback ]]; then
    base=$direct name="loopback"
  else
    start_proxy "${link%%:*}" "${link##*:}"
    base="http://127.0.0.1:$proxy_port" name="${link%%:*} ms, ${link##*:} Mbit/s"
  fi
  rm -f "$work"/results-*.txt
  for ((run = 1; run <= runs; run++)); do
    upgrade today "$base"
    upgrade differential "$base"
  done
  [[ $link == loopback ]] || stop_proxy
  today=$(column_of results-today.txt 1 | median)
  diff_time=$(column_of results-differential.txt 1 | median)
  today_sent=$(column_of results-today.txt 4 | median)
  diff_sent=$(column_of results-differential.txt 4 | median)
  echo "| $name | $today s ($(column_of results-today.txt 1 | xargs)) | $diff_time s ($(column_of results-differential.txt 1 | xargs)) | $(ratio "$diff_time" "$today") | $(mb "$today_sent") / $(mb "$diff_sent") MB | $(ratio "$diff_sent" "$changed_bytes") | $(mb "$(column_of results-today.txt 3 | median)") / $(mb "$(column_of results-differential.txt 3 | median)") MB | $(( $(column_of results-today.txt 2 | median | cut -d. -f1) / 1024 )) / $(( $(column_of results-differential.txt 2 | median | cut -d. -f1) / 1024 )) MiB |"
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
