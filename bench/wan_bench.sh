#!/usr/bin/env bash
# Wide-area install benchmark, run by hand: a cold install of the player over an emulated long link,
# side by side with curl + b3sum + unzip over the same link, over HTTP and over HTTPS.
#
#   bench/wan_bench.sh [BUILD_FOLDER]      (default: build)
#
# The kernel here has no netem, so ../shared/bench/wan_proxy.py (beside the repository; WAN_PROXY names
# another copy) emulates the link in user space on loopback: one-way delay each way, one shared
# bottleneck rate, TCP slow start per connection from ten segments, the handshake's round trip charged
# before the first bytes. nginx serves the release on loopback behind it, over HTTP and over HTTPS with a
# test certificate authority made here; the install runs through bench/install_run, which is the
# program's install code with the test authority handed to the transport.
#
# Environment: RUNS (default 3; medians reported), SCALE (percent of the 300 MiB release, default 30,
# about 85 MiB of packages), LINKS (default "50:100 150:50", round trip in ms and rate in Mbit/s),
# PROTOCOLS (default "http https"), SWEEP="1 2 4 6" measures those numbers of ranges in flight instead
# (HTTP only), KEEP=1 keeps the work folder.
set -euo pipefail

build=$(realpath "${1:-build}")
runs=${RUNS:-3}
scale=${SCALE:-30}
links=${LINKS:-"50:100 150:50"}
protocols=${PROTOCOLS:-"http https"}
program="$build/bootstrap/VelkinBootstrapper"
install_run="$build/bench/install_run"
proxy=${WAN_PROXY:-$(dirname "$(realpath "$0")")/../../shared/bench/wan_proxy.py}
for file in "$program" "$install_run"; do [[ -x "$file" ]] || { echo "$file is not built" >&2; exit 1; }; done
[[ -f "$proxy" ]] || { echo "no link emulator at $proxy (set WAN_PROXY)" >&2; exit 1; }
for tool in nginx curl b3sum zip unzip python3 openssl; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "$tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velkin-wan-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [[ "${KEEP:-0}" == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

here=$(dirname "$(realpath "$0")")
source "$here/make_release.sh"
release_size=$(cat "$release/$v1"/*.zip "$release/LinuxPlayer64/manifest.txt" | wc -c)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A test authority and a certificate for 127.0.0.1.
tls="$work/tls"
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" \
  -days 2 -subj "/CN=Velkin Bench Authority" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/server.key" -out "$tls/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -set_serial 1 -days 2 \
  -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null

nginx_dir="$work/nginx"
mkdir -p "$nginx_dir"
http_port=$(free_port)
https_port=$(free_port)
cat >"$nginx_dir/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 256; }
http {
  types { application/zip zip; text/plain txt; }
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path $nginx_dir/body; proxy_temp_path $nginx_dir/proxy; fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi; scgi_temp_path $nginx_dir/scgi;
  sendfile on;
  server { listen 127.0.0.1:$http_port; location /deploy/ { alias $release/; } }
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $tls/server.pem; ssl_certificate_key $tls/server.key;
    location /deploy/ { alias $release/; }
  }
}
EOF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$nginx_dir/" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" &
pids+=($!)
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$http_port/deploy/LinuxPlayer64/manifest.txt" && break; sleep 0.1; done

# What a user would script: curl each archive whole, b3sum it, unzip it.

# One timed command: "<wall seconds> <peak KiB>" appended to the named result file.
timed() {
  local out=$1; shift
  sync
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }
  cat "$work/time.txt" >>"$work/$out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() { awk -v c="$2" '{ print $c }' "$work/$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

start_proxy() {  # upstream port, rtt, rate -> sets proxy_port
  proxy_port=$(free_port)
  python3 "$proxy" "$proxy_port" "$1" "$2" "$3" >"$work/proxy.out" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
  for _ in $(seq 50); do grep -q ready "$work/proxy.out" && return; sleep 0.1; done
  echo "the link emulator did not start" >&2; exit 1
}
stop_proxy() { kill "$proxy_pid" 2>/dev/null; wait "$proxy_pid" 2>/dev/null || true; }

echo "serving $((release_size / MiB)) MiB of packages; $runs runs of each measurement; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
if [[ -n "${SWEEP:-}" ]]; then
  echo "| link | ranges in flight | cold install (median) | ÷ wire time |"
  echo "|---|---|---|---|"
fi
for link in $links; do
  rtt=${link%%:*} rate=${link##*:}
  wire=$(awk -v b="$release_size" -v r="$rate" 'BEGIN { printf "%.2f", b * 8 / (r * 1e6) }')
  if [[ -n "${SWEEP:-}" ]]; then
    start_proxy "$http_port" "$rtt" "$rate"
    for n in $SWEEP; do
      rm -f "$work/sweep.txt"
      for ((run = 1; run <= runs; run++)); do
        rm -rf "$work/root"
        timed sweep.txt "$install_run" "$work/root" "http://127.0.0.1:$proxy_port" --parallel "$n"
      done
      t=$(column_of sweep.txt 1 | median)
      echo "| $rtt ms, $rate Mbit/s | $n | $t s ($(column_of sweep.txt 1 | xargs)) | $(ratio "$t" "$wire") |"
    done
    stop_proxy
    continue
  fi
  for protocol in $protocols; do
    if [[ $protocol == https ]]; then upstream=$https_port ca=(--ca "$tls/ca.pem") curl_ca="$tls/ca.pem"
    else upstream=$http_port ca=() curl_ca=""; fi
    start_proxy "$upstream" "$rtt" "$rate"
    base="$protocol://127.0.0.1:$proxy_port"
    rm -f "$work/cold.txt" "$work/pipeline.txt"
    for ((run = 1; run <= runs; run++)); do
      rm -rf "$work/root"
      timed cold.txt "$install_run" "$work/root" "$base" "${ca[@]}"
      grep -q "^ready: $v1" "$work/run.log" || { echo "the install did not finish" >&2; cat "$work/run.log" >&2; exit 1; }
      rm -rf "$work/pipeline" "$work/downloads"
      timed pipeline.txt "$here/scripted_install.sh" "$base" "$work/pipeline" "$work/downloads" "$curl_ca"
    done
    stop_proxy
    cold=$(column_of cold.txt 1 | median)
    pipe=$(column_of pipeline.txt 1 | median)
    echo "| $rtt ms, $rate Mbit/s, $protocol | wire $wire s | install ${cold} s ($(column_of cold.txt 1 | xargs)), peak $(( $(column_of cold.txt 2 | median | cut -d. -f1) / 1024 )) MiB | pipeline ${pipe} s ($(column_of pipeline.txt 1 | xargs)) | ÷ wire $(ratio "$cold" "$wire") | ÷ pipeline $(ratio "$cold" "$pipe") |"
  done
done
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
