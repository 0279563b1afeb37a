#!/usr/bin/env bash
# Wide-area install benchmark, run by hand: cold installs of the player by the executable as players run it
# (`VelkinBootstrapper --console --base URL`, empty install root), over an emulated long link, side by side
# with curl + b3sum + unzip over the same link, over HTTP and over HTTPS.
#
#   bench/wan_bench.sh [BUILD_FOLDER...]      (default: build-release, made by scripts/build-release.sh)
#
# Each build folder is one variant of the program; with several, every run goes through them in turn
# (ABAB), so that a busy moment of the machine falls on all of them alike. Over HTTP a variant runs its
# bootstrap/VelkinBootstrapper. Over HTTPS it runs bench-authority/VelkinBootstrapper, the same program
# with the benchmark's certificate authority trusted beside the Mozilla list (bench/authority/CMakeLists.txt;
# built here with `cmake --build FOLDER --target velkin_bench_authority_program` when missing): the program
# trusts no setting, so the authority is linked in, and only into that benchmark executable.
#
# The kernel here has no netem, so ../shared/bench/wan_proxy.py (beside the repository; WAN_PROXY names
# another copy) emulates the link in user space on loopback: one-way delay each way, one shared bottleneck
# rate, TCP slow start per connection from ten segments, the handshake's round trip charged before the
# first bytes. nginx serves the release behind it. Every variant and protocol gets a release of its own
# whose bootstrapper is that very executable (the asset archives are shared), so that the install's
# self-replacement puts the same program back. The first launch of each runs on loopback, untimed, to
# register the URI schemes in its own HOME; every timed run starts without a Versions folder.
#
# Wire time is the bytes of the manifest and the packages at the link's rate; the excess is the install's
# time less that, also in round trips.
#
# Environment: SIZES (MB of packages, default "60 250"), LINKS (default "50:100 150:50 200:20": round trip
# in ms and rate in Mbit/s), PROTOCOLS (default "http https"), RUNS (timed installs of each variant,
# default 3; medians), PIPELINE_RUNS (timed runs of the scripted pipeline, default 1), TLS_PROTOCOLS (what
# the server offers, default "TLSv1.2 TLSv1.3"), TRACE=1 (one more run
# of each variant under strace, accounted for by bench/wan_trace.py; TRACE=attempts lists every
# connection too), KEEP=1 (keep the work folder, with the traces).
set -euo pipefail

here=$(dirname "$(realpath "$0")")
builds=("$@")
[[ ${#builds[@]} -gt 0 ]] || builds=("$here/../build-release")
sizes=${SIZES:-"60 250"}
links=${LINKS:-"50:100 150:50 200:20"}
protocols=${PROTOCOLS:-"http https"}
runs=${RUNS:-3}
pipeline_runs=${PIPELINE_RUNS:-1}
# What the server offers over HTTPS: what nginx offers by default since 1.23.4 (Debian 12's 1.22 still
# leaves TLS 1.3 out unless told).
tls_protocols=${TLS_PROTOCOLS:-"TLSv1.2 TLSv1.3"}
proxy=${WAN_PROXY:-$here/../../shared/bench/wan_proxy.py}
[[ -f "$proxy" ]] || { echo "no link emulator at $proxy (set WAN_PROXY)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "install Debian's time package" >&2; exit 1; }
for tool in nginx curl b3sum zip unzip python3 openssl; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "$tool is missing" >&2; exit 1; }
done
[[ -z "${TRACE:-}" ]] || command -v strace >/dev/null || { echo "strace is missing (TRACE)" >&2; exit 1; }

variants=()
for build in "${builds[@]}"; do
  build=$(realpath "$build")
  [[ -x "$build/bootstrap/VelkinBootstrapper" ]] || { echo "no program in $build" >&2; exit 1; }
  if [[ " $protocols " == *" https "* && ! -x "$build/bench-authority/VelkinBootstrapper" ]]; then
    cmake --build "$build" --target velkin_bench_authority_program >/dev/null
  fi
  variants+=("$build")
done

work=$(mktemp -d /tmp/velkin-wan-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  [[ "${KEEP:-0}" == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() { awk -v c="$2" '{ print $c }' "$1"; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# The program a variant runs over a protocol, and a short name for the pair.
program_of() { if [[ $2 == https ]]; then echo "${variants[$1]}/bench-authority/VelkinBootstrapper"; else echo "${variants[$1]}/bootstrap/VelkinBootstrapper"; fi; }
key_of() { echo "v$1-$2"; }

# A certificate for 127.0.0.1 from each variant's benchmark authority (they differ per build folder).
tls="$work/tls"
mkdir -p "$tls"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$tls/server.key" -out "$tls/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext"

http_port=$(free_port)
nginx_dir="$work/nginx"
mkdir -p "$nginx_dir"
servers=""
https_ports=()
for i in "${!variants[@]}"; do
  authority="${variants[$i]}/bench-authority"
  https_ports+=("$(free_port)")
  [[ " $protocols " == *" https "* ]] || continue
  openssl x509 -req -in "$tls/server.csr" -CA "$authority/authority.pem" -CAkey "$authority/authority.key" \
    -set_serial "$((i + 1))" -days 2 -extfile "$tls/server.ext" -out "$tls/server-$i.pem" 2>/dev/null
  cat "$tls/server-$i.pem" >"$tls/chain-$i.pem"
  servers+="server { listen 127.0.0.1:${https_ports[$i]} ssl; ssl_protocols $tls_protocols; ssl_certificate $tls/chain-$i.pem;
    ssl_certificate_key $tls/server.key; location / { root $work/served; } }
"
done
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
  server { listen 127.0.0.1:$http_port; location / { root $work/served; } }
  $servers
}
EOF
mkdir -p "$work/served"
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$nginx_dir/" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" &
pids+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$http_port/" && break; sleep 0.1; done

start_proxy() {  # upstream port, rtt, rate -> sets proxy_port
  proxy_port=$(free_port)
  python3 "$proxy" "$proxy_port" "$1" "$2" "$3" >"$work/proxy.out" 2>&1 &
  proxy_pid=$!
  pids+=("$proxy_pid")
  for _ in $(seq 50); do grep -q ready "$work/proxy.out" && return; sleep 0.1; done
  echo "the link emulator did not start" >&2; exit 1
}
stop_proxy() { kill "$proxy_pid" 2>/dev/null; wait "$proxy_pid" 2>/dev/null || true; }

# One timed command: "<wall seconds> <peak KiB>" appended to the named result file.
timed() {
  local out=$1; shift
  sync
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; exit 1; }
  cat "$work/time.txt" >>"$out"
}

# A release of about SIZE MB for every variant and protocol below $work/served/<key>/deploy, the asset
# archives made once and linked into each.
make_releases() {
  local size=$1 sized="$work/release-$1" i protocol key deploy name folder archive
  local scale=$(( (size * 100 + 151) / 302 ))   # make_release.sh makes about 302 MB of packages at 100
  ( work=$sized program=$(program_of 0 http); mkdir -p "$sized"; source "$here/make_release.sh" >/dev/null )
  for i in "${!variants[@]}"; do
    for protocol in $protocols; do
      key=$(key_of "$i" "$protocol")
      deploy="$work/served/$key/deploy"
      rm -rf "$work/served/$key"
      mkdir -p "$deploy/LinuxPlayer64" "$deploy/$v1" "$work/zip-$key"
      ln "$sized/release/$v1"/{client,content,platformcontent,shaders}.zip "$deploy/$v1/"
      cp "$(program_of "$i" "$protocol")" "$work/zip-$key/VelkinBootstrapper"
      (cd "$work/zip-$key" && zip -q -X "$deploy/$v1/bootstrapper.zip" VelkinBootstrapper)
      rm -rf "$work/zip-$key"
      {
        echo "$v1"
        for name in bootstrapper client content platformcontent shaders; do
          case $name in bootstrapper | client) folder=. ;; *) folder=$name ;; esac
          archive="$deploy/$v1/$name.zip"
          echo "$name $folder $(stat -c %s "$archive") $(b3sum --no-names "$archive")"
        done
      } >"$deploy/LinuxPlayer64/manifest.txt"
      # Its own HOME and a copy of the program to run, registered once over loopback, untimed.
      mkdir -p "$work/home-$key" "$work/bin-$key"
      cp "$(program_of "$i" "$protocol")" "$work/bin-$key/VelkinBootstrapper"
      rm -rf "$work/home-$key/.velkin/Versions"
      local direct="http://127.0.0.1:$http_port/$key"
      [[ $protocol == https ]] && direct="https://127.0.0.1:${https_ports[$i]}/$key"
      HOME="$work/home-$key" "$work/bin-$key/VelkinBootstrapper" --console --base "$direct" >"$work/run.log" 2>&1 ||
        { cat "$work/run.log" >&2; exit 1; }
    done
  done
  rm -rf "$sized"
}
v1=version-bench-1-linux
served_bytes() { cat "$work/served/$1/deploy/$v1"/*.zip "$work/served/$1/deploy/LinuxPlayer64/manifest.txt" | wc -c; }

install_once() {  # variant index, protocol, base URL, result file [strace output]
  local key; key=$(key_of "$1" "$2")
  rm -rf "$work/home-$key/.velkin/Versions"
  local command=(env HOME="$work/home-$key" "$work/bin-$key/VelkinBootstrapper" --console --base "$3")
  if [[ -n "${5:-}" ]]; then
    command=(strace -f -ttt -s 256 --seccomp-bpf -e trace=execve,connect,sendto,recvfrom,close -e signal=none -o "$5" "${command[@]}")
  fi
  timed "$4" "${command[@]}"
  grep -q "^ready: $v1" "$work/run.log" || { echo "the install did not finish" >&2; cat "$work/run.log" >&2; exit 1; }
}

echo "load before: $(load); $runs runs of each install, $pipeline_runs of each pipeline; variants: ${variants[*]}"
for size in $sizes; do
  make_releases "$size"
  echo
  first_protocol=${protocols%% *}
  echo "release of $(( $(served_bytes "$(key_of 0 "$first_protocol")") / 1000000 )) MB (manifest and packages, ${first_protocol^^} variant 0)"
  echo "| link | protocol | variant | wire | cold install (runs) | excess | round trips | peak | pipeline (runs) | ÷ pipeline | load |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for link in $links; do
    rtt=${link%%:*} rate=${link##*:}
    for protocol in $protocols; do
      results="$work/results-$size-$rtt-$protocol"
      rm -rf "$results"; mkdir -p "$results"
      for ((run = 1; run <= runs; run++)); do
        for i in "${!variants[@]}"; do
          upstream=$http_port; [[ $protocol == https ]] && upstream=${https_ports[$i]}
          start_proxy "$upstream" "$rtt" "$rate"
          install_once "$i" "$protocol" "$protocol://127.0.0.1:$proxy_port/$(key_of "$i" "$protocol")" "$results/install-$i"
          if ((i == 0 && run <= pipeline_runs)); then
            rm -rf "$work/pipeline" "$work/downloads"
            ca=""; [[ $protocol == https ]] && ca="${variants[0]}/bench-authority/authority.pem"
            timed "$results/pipeline" "$here/scripted_install.sh" "$protocol://127.0.0.1:$proxy_port/$(key_of 0 "$protocol")" \
              "$work/pipeline" "$work/downloads" "$ca"
          fi
          stop_proxy
        done
        load >>"$results/load"
      done
      pipe=$( [[ -s "$results/pipeline" ]] && column_of "$results/pipeline" 1 | median || echo 0)
      for i in "${!variants[@]}"; do
        key=$(key_of "$i" "$protocol")
        wire=$(calc "$(served_bytes "$key") * 8 / ($rate * 1e6)")
        cold=$(column_of "$results/install-$i" 1 | median)
        excess=$(calc "$cold - $wire")
        peak=$(( $(column_of "$results/install-$i" 2 | median | cut -d. -f1) / 1024 ))
        echo "| $rtt ms, $rate Mbit/s | $protocol | $i | $wire s | $cold s ($(column_of "$results/install-$i" 1 | xargs)) | $excess s | $(calc "$excess * 1000 / $rtt") | $peak MiB | $pipe s ($( [[ -s "$results/pipeline" ]] && column_of "$results/pipeline" 1 | xargs)) | $( [[ $pipe != 0 ]] && calc "$cold / $pipe" || echo -) | $(cut -d' ' -f1 "$results/load" | xargs) |"
      done
      if [[ -n "${TRACE:-}" ]]; then
        for i in "${!variants[@]}"; do
          upstream=$http_port; [[ $protocol == https ]] && upstream=${https_ports[$i]}
          start_proxy "$upstream" "$rtt" "$rate"
          trace="$work/trace-$size-$rtt-$protocol-$i.txt"
          install_once "$i" "$protocol" "$protocol://127.0.0.1:$proxy_port/$(key_of "$i" "$protocol")" "$results/traced-$i" "$trace"
          stop_proxy
          echo "trace of variant $i, $size MB, $rtt ms, $rate Mbit/s, $protocol (load $(load)):"
          python3 "$here/wan_trace.py" "$trace" "$rtt" "$rate" ${TRACE/attempts/--attempts} 2>&1 | grep -v '^$' | sed 's/^/    /' ||
            true
        done
      fi
    done
  done
done
echo
echo "load after: $(load)"
