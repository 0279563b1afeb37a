#!/usr/bin/env bash
# Resume benchmark, run by hand: a cold install of the player cut off (SIGKILL, as a power cut or a closed
# laptop ends it) once a share of its package bytes has arrived, over an emulated long link, and the
# launch after it, timed against a whole cold install over the same link; then, when asked, the cold
# install on loopback against the same program built without keeping partial downloads.
#
#   bench/resume_bench.sh [PROGRAM]      (default: build-release/bootstrap/VelkinBootstrapper)
#
# The release is the install benchmark's (bench/make_release.sh: about 300 MiB of packages at SCALE=100),
# served by nginx on loopback behind ../shared/bench/wan_proxy.py (WAN_PROXY names another copy), which
# emulates the link in user space (this kernel has no netem). The program runs as players run it,
# `VelkinBootstrapper --console --base URL`, with HOME in a temporary folder.
#
# The cut: the install root is read every 10 ms, and the launch is killed once it holds SHARE percent of
# the package bytes (the packages whose markers are written, and the bytes the partial downloads in
# ROOT/Downloads hold by their records), which trails what the server has sent by the bytes of the ranges
# in flight that were not yet kept. The next launch is timed, and nginx's log gives the bytes it fetched
# (the sum of $body_bytes_sent of its package requests), set beside the bytes that were still missing at
# the cut and the packages then in progress (begun, not unpacked). Each run does a whole cold install and
# a cut one with the launch after it, in turn; medians are reported.
#
# NO_PARTIALS=PROGRAM also times cold installs on loopback, PROGRAM and the program under test in turn:
# build PROGRAM from the same sources with the partial downloads switched off (in update/install.cpp,
# route_packages opens no PartialDownload) to see what keeping them costs a cold install.
#
# Environment: RUNS (default 3), SHARE (default 70), SCALE (default 100), LINK (default 50:100, round trip
# in ms and rate in Mbit/s; none: only the loopback comparison), NO_PARTIALS, KEEP=1 keeps the work folder.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
program=$(realpath "${1:-$here/../build-release/bootstrap/VelkinBootstrapper}")
runs=${RUNS:-3}
share=${SHARE:-70}
scale=${SCALE:-100}
link=${LINK:-50:100}
proxy=${WAN_PROXY:-$here/../../shared/bench/wan_proxy.py}
no_partials=${NO_PARTIALS:-}
[[ -x "$program" ]] || { echo "$program is not an executable" >&2; exit 1; }
[[ -z "$no_partials" || -x "$no_partials" ]] || { echo "NO_PARTIALS: $no_partials is not an executable" >&2; exit 1; }
[[ -f "$proxy" || "$link" == none ]] || { echo "no link emulator at $proxy (set WAN_PROXY)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "install Debian's time package" >&2; exit 1; }
for tool in nginx curl b3sum zip python3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "$tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velkin-resume-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [[ "${KEEP:-0}" == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

source "$here/make_release.sh"
manifest="$release/LinuxPlayer64/manifest.txt"
package_bytes=$(awk 'NR > 1 { s += $3 } END { print s }' "$manifest")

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
  server { listen 127.0.0.1:$port; location /deploy/ { alias $release/; } }
}
EOF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$nginx_dir/" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" &
pids+=($!)
direct="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -sf -o /dev/null "$direct/deploy/LinuxPlayer64/manifest.txt" && break; sleep 0.1; done

if [[ "$link" != none ]]; then
  proxy_port=$(free_port)
  python3 "$proxy" "$proxy_port" "$port" "${link%%:*}" "${link##*:}" >"$work/proxy.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q ready "$work/proxy.out" && break; sleep 0.1; done
  grep -q ready "$work/proxy.out" || { echo "the link emulator did not start" >&2; exit 1; }
  over_link="http://127.0.0.1:$proxy_port"
fi

export HOME="$work/home"
mkdir -p "$HOME"
root="$HOME/.velkin"
launcher="$work/bin/VelkinBootstrapper"  # the program, as make_release.sh put it there
# An untimed first launch registers the URI schemes in the new HOME and brings the release into the page cache.
"$launcher" --console --base "$direct" >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }

# The package bytes nginx has sent since line $1 of its log; waits until a launch's requests are all logged.
log_lines() { sleep 0.3; wc -l <"$nginx_dir/access.log"; }
sent_since() { tail -n +"$(($1 + 1))" "$nginx_dir/access.log" | awk '/\.zip / { s += $1 } END { print s + 0 }'; }

# One timed launch: "<wall seconds> <package bytes fetched>" appended to the named result file.
timed_launch() {  # result file, base
  local before
  before=$(log_lines)
  sync
  /usr/bin/time -f '%e' -o "$work/time.txt" "$launcher" --console --base "$2" >"$work/run.log" 2>&1 ||
    { cat "$work/run.log" >&2; exit 1; }
  grep -q "^ready: $v1" "$work/run.log" || { echo "the install did not finish" >&2; cat "$work/run.log" >&2; exit 1; }
  sleep 0.3
  echo "$(cat "$work/time.txt") $(sent_since "$before")" >>"$work/$1"
}

# Kills the launch with process id $1 once the install root holds $share % of the package bytes; prints
# "<bytes held> <packages in progress>" at the cut.
cut_at_share() {
  python3 - "$1" "$root" "$manifest" "$share" <<'EOF'
import os, signal, sys, time
pid, root, manifest, share = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
lines = open(manifest).read().split("\n")
version, packages = lines[0].strip(), [l.split() for l in lines[1:] if l.strip()]
total = sum(int(p[2]) for p in packages)

def held(name, size, digest):
    folder = os.path.join(root, "Versions", version)
    try:
        if open(os.path.join(folder, f".{name}.unpacked")).read().strip() == digest:
            return size, False
    except OSError:
        pass
    try:
        if os.path.getsize(os.path.join(root, "Downloads", digest + ".part")) != size:
            return 0, False
        ranges = open(os.path.join(root, "Downloads", digest + ".have")).read().split("\n")[1:]
        return sum(int(e) - int(b) for b, e in (r.split() for r in ranges if r)), True
    except (OSError, ValueError):
        return 0, False

while True:
    state = [held(p[0], int(p[2]), p[3]) for p in packages]
    kept = sum(s[0] for s in state)
    if kept >= total * share / 100:
        os.kill(pid, signal.SIGKILL)
        break
    try:
        os.kill(pid, 0)
    except OSError:
        sys.exit("the launch ended before the cut")
    time.sleep(0.01)
time.sleep(0.2)
state = [held(p[0], int(p[2]), p[3]) for p in packages]
print(sum(s[0] for s in state), sum(1 for s in state if s[1]))
EOF
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() { awk -v c="$2" '{ print $c }' "$work/$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }

if [[ "$link" != none ]]; then
  echo "$(mb "$package_bytes") MB of packages over ${link%%:*} ms, ${link##*:} Mbit/s; cut at $share %; $runs runs; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  for ((run = 1; run <= runs; run++)); do
    rm -rf "$root/Versions" "$root/Downloads"
    timed_launch cold.txt "$over_link"

    rm -rf "$root/Versions" "$root/Downloads"
    before=$(log_lines)
    "$launcher" --console --base "$over_link" >"$work/cut.log" 2>&1 &
    cut_pid=$!
    read -r held in_progress < <(cut_at_share "$cut_pid") || true
    wait "$cut_pid" 2>/dev/null || true
    [[ -n "${held:-}" ]] || { echo "the cut did not happen" >&2; cat "$work/cut.log" >&2; exit 1; }
    cut_sent=$(sent_since "$before")
    missing=$((package_bytes - held))
    timed_launch resumed.txt "$over_link"
    fetched=$(tail -n 1 "$work/resumed.txt" | cut -d' ' -f2)
    # Target: the bytes fetched at most 1.1 times those still missing plus 4 MiB per package in progress.
    bound=$(awk -v m="$missing" -v p="$in_progress" 'BEGIN { printf "%.0f", 1.1 * m + p * 4 * 1048576 }')
    echo "$missing $in_progress $bound $cut_sent $held" >>"$work/cut.txt"
    echo "run $run: cold $(tail -n 1 "$work/cold.txt" | cut -d' ' -f1) s; cut with $(mb "$held") MB held ($(mb "$cut_sent") MB sent), $in_progress packages in progress; next launch $(tail -n 1 "$work/resumed.txt" | cut -d' ' -f1) s, fetched $(mb "$fetched") MB of $(mb "$missing") MB missing (bound $(mb "$bound") MB)"
  done

  cold=$(column_of cold.txt 1 | median)
  resumed=$(column_of resumed.txt 1 | median)
  echo
  echo "| Measure | Result (median of $runs) | Target |"
  echo "|---|---|---|"
  echo "| whole cold install | ${cold} s ($(column_of cold.txt 1 | xargs)), $(mb "$(column_of cold.txt 2 | median)") MB fetched | |"
  echo "| next launch after a cut at $share % | ${resumed} s ($(column_of resumed.txt 1 | xargs)) | |"
  echo "| ÷ whole cold install | $(ratio "$resumed" "$cold") | at most 0.40 |"
  echo "| bytes the next launch fetched | $(mb "$(column_of resumed.txt 2 | median)") MB (runs: $(for b in $(column_of resumed.txt 2); do printf '%s ' "$(mb "$b")"; done)MB) | at most 1.1 × missing + 4 MiB per package in progress: $(mb "$(column_of cut.txt 3 | median)") MB (missing $(mb "$(column_of cut.txt 1 | median)") MB, $(column_of cut.txt 2 | median) in progress) |"
fi

if [[ -n "$no_partials" ]]; then
  # Both programs install the player channel without its bootstrapper package: the release's is the
  # program under test, which the other would otherwise put in its own place after its first run. Each
  # run starts a fresh copy of its program from the same path, so the scheme registration stays as it is.
  cp "$manifest" "$work/manifest-whole.txt"
  grep -v '^bootstrapper ' "$work/manifest-whole.txt" >"$manifest"
  mkdir -p "$work/run"
  for ((run = 1; run <= runs; run++)); do
    for side in with without; do
      rm -rf "$root/Versions" "$root/Downloads"
      [[ $side == with ]] && cp "$program" "$work/run/VelkinBootstrapper" || cp "$no_partials" "$work/run/VelkinBootstrapper"
      sync
      /usr/bin/time -f '%e %U %S' -o "$work/time.txt" "$work/run/VelkinBootstrapper" --console --base "$direct" \
        >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }
      grep -q "^ready: $v1" "$work/run.log" || { echo "the install did not finish" >&2; cat "$work/run.log" >&2; exit 1; }
      awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time.txt" >>"$work/loopback-$side.txt"
    done
  done
  cp "$work/manifest-whole.txt" "$manifest"
  if [[ "$link" == none ]]; then
    echo "| Measure | Result (median of $runs) | Target |"
    echo "|---|---|---|"
  fi
  with=$(column_of loopback-with.txt 1 | median)
  without=$(column_of loopback-without.txt 1 | median)
  echo "| cold install on loopback without the bootstrapper package, keeping partials | ${with} s ($(column_of loopback-with.txt 1 | xargs)), $(column_of loopback-with.txt 2 | median) s processor ($(column_of loopback-with.txt 2 | xargs)) | |"
  echo "| the same, the program without partials | ${without} s ($(column_of loopback-without.txt 1 | xargs)), $(column_of loopback-without.txt 2 | median) s processor ($(column_of loopback-without.txt 2 | xargs)) | |"
  echo "| ÷ without partials | $(ratio "$with" "$without") wall, $(ratio "$(column_of loopback-with.txt 2 | median)" "$(column_of loopback-without.txt 2 | median)") processor | at most 1.10 |"
fi
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
