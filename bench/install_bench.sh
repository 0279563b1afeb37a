#!/usr/bin/env bash
# Install benchmark, run by hand: the built program in console mode against nginx on loopback, side by side
# with the pipeline a user would script for the same work (curl each archive whole, b3sum it, unzip it).
#
#   bench/install_bench.sh [BUILD_FOLDER]      (default: build)
#
# Environment: RUNS (timed runs of each measurement, default 5; the median is reported), SCALE (percent of
# the default release size of about 300 MiB, default 100), KEEP=1 keeps the work folder for a look around.
#
# Measures (a) a cold install, (b) the pipeline, (c) an upgrade that reuses the three asset packages and
# (d) the fast path; reports (a)/(b), the peak resident memory of (a) and the requests of (d).
set -euo pipefail

build=$(realpath "${1:-build}")
runs=${RUNS:-5}
scale=${SCALE:-100}
program="$build/bootstrap/VelkinBootstrapper"
[[ -x "$program" ]] || { echo "no built program at $program" >&2; exit 1; }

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

MiB=1048576
bytes() { echo $(( $1 * MiB * scale / 100 )); }   # MiB at the chosen scale, in bytes

# Three kinds of data: random (does not compress, like sound and compressed textures), base64 of random
# (compresses to about 75 %) and script-like text (compresses to well under 20 %).
random_file() { head -c "$(bytes "$2")" /dev/urandom >"$1"; }
random_files() {  # folder, prefix, count, MiB each
  local i
  for ((i = 0; i < $3; i++)); do random_file "$1/$2$i.bin" "$4"; done
}
# The producers of a stream cut short by head end on SIGPIPE, which is no failure here.
base64_stream() { head -c $(( $1 * 3 / 4 + 4096 )) /dev/urandom | base64 -w 96 | head -c "$1" || true; }
text_stream() { seq 1 100000000 | sed 's/.*/local v& = load("asset&.tex") -- step &/' | head -c "$1" || true; }
split_into() {  # stream on stdin -> folder/prefixNNNN.suffix of the given size in bytes
  split -b "$3" -d -a 4 --additional-suffix="$4" - "$1/$2"
}

echo "building a release of about $((300 * scale / 100)) MiB in $work ..."
src="$work/src"
mkdir -p "$src"/content/{fonts,scripts,sky,textures,animations,sounds} \
  "$src"/platformcontent/pc/{textures/sky,textures/misc,shadercache} "$src"/shaders "$src"/bin
random_files "$src/content/fonts" font 3 4
text_stream "$(bytes 12)" | split_into "$src/content/scripts" script_ 32768 .lua
random_files "$src/content/sky" sky 4 8
base64_stream "$(bytes 96)" | split_into "$src/content/textures" texture_ $(( $(bytes 96) / 8 )) .tex
base64_stream "$(bytes 25)" | split_into "$src/content/animations" anim_ 262144 .anim
random_file "$src/content/sounds/music.ogg" 32
for face in rt lf up dn bk ft; do base64_stream "$(bytes 6)" >"$src/platformcontent/pc/textures/sky/sky512_$face.tex"; done
random_files "$src/platformcontent/pc/textures/misc" misc 20 2
text_stream "$(bytes 12)" | split_into "$src/platformcontent/pc/shadercache" cache_ 65536 .bin
random_file "$src/platformcontent/pc/video.bin" 12
text_stream "$(bytes 30)" | split_into "$src/shaders" shader_ 16384 .glsl
random_file "$src/shaders/precompiled.bin" 16

client_executable() {  # a stand-in client: half random, half text, different for every build
  { head -c "$(bytes 12)" /dev/urandom; text_stream "$(bytes 12)"; } >"$src/bin/VelkinPlayerBeta"
  chmod 755 "$src/bin/VelkinPlayerBeta"
}
# The release's bootstrapper is the program itself, so the program never replaces itself during the runs.
mkdir -p "$work/bin"
cp "$program" "$work/bin/VelkinBootstrapper"
cp "$program" "$src/bin/VelkinBootstrapper"

release="$work/release"
write_manifest() {  # version -> release/version/manifest.txt in the written form
  local version=$1 folder name
  {
    echo "$version"
    for name in bootstrapper client content platformcontent shaders; do
      case $name in bootstrapper | client) folder=. ;; *) folder=$name ;; esac
      local archive="$release/$version/$name.zip"
      echo "$name $folder $(stat -c %s "$archive") $(b3sum --no-names "$archive")"
    done
  } >"$release/$version/manifest.txt"
}
zip_executable() { (cd "$src/bin" && zip -q -X "$release/$1/$2.zip" "$3"); }

v1=version-bench-1-linux
v2=version-bench-2-linux
mkdir -p "$release/$v1" "$release/$v2" "$release/LinuxPlayer64"
client_executable
zip_executable "$v1" bootstrapper VelkinBootstrapper
zip_executable "$v1" client VelkinPlayerBeta
for asset in content platformcontent shaders; do (cd "$src/$asset" && zip -q -r -X "$release/$v1/$asset.zip" .); done
write_manifest "$v1"
# The next build changes both executables' archives and keeps the asset archives byte for byte.
client_executable
zip_executable "$v2" bootstrapper VelkinBootstrapper
zip_executable "$v2" client VelkinPlayerBeta
for asset in content platformcontent shaders; do ln "$release/$v1/$asset.zip" "$release/$v2/$asset.zip"; done
write_manifest "$v2"
publish() { cp "$release/$1/manifest.txt" "$release/LinuxPlayer64/manifest.txt"; }
publish "$v1"

largest_package=$(stat -c '%s %n' "$release/$v1"/*.zip | sort -n | tail -1)
largest_entry=$(python3 -c 'import sys, zipfile; print(max(i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist()))' \
  "${largest_package#* }")
memory_target=$(( (${largest_package%% *} + largest_entry) / 1024 + 64 * 1024 ))   # KiB
release_size=$(cat "$release/$v1"/*.zip | wc -c)
rm -rf "$src"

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
cat >"$work/pipeline.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
base=$1 into=$2 downloads=$3
mkdir -p "$downloads"
curl -sf -o "$downloads/manifest.txt" "$base/deploy/LinuxPlayer64/manifest.txt"
version=$(head -n 1 "$downloads/manifest.txt")
tail -n +2 "$downloads/manifest.txt" | while read -r name folder size hash; do
  archive="$downloads/$name.zip"
  curl -sf -o "$archive" "$base/deploy/$version/$name.zip"
  echo "$hash  $archive" | b3sum --check --quiet
  destination="$into/$version"
  [[ "$folder" == . ]] || destination="$destination/$folder"
  mkdir -p "$destination"
  unzip -q -o "$archive" -d "$destination"
  rm "$archive"
done
EOF
chmod +x "$work/pipeline.sh"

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
  timed pipeline.txt "$work/pipeline.sh" "$base" "$work/pipeline" "$work/downloads"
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
echo "| (a)/(b) | $(ratio "$cold" "$pipeline") wall, $(ratio "$cold_cpu" "$pipeline_cpu") cpu | at most 1.0 |"
echo "| peak resident memory of (a) | $(mib "$cold_memory") MiB | at most $(mib "$memory_target") MiB (largest package $((${largest_package%% *} / MiB)) MiB + its largest entry $((largest_entry / MiB)) MiB + 64 MiB) |"
echo "| (c) upgrade reusing the asset packages | ${upgrade} s wall, ${upgrade_cpu} s cpu, peak $(mib "$upgrade_memory") MiB, requests: $(wc -l <<<"$upgrade_requests") | |"
echo "| (d) fast path | ${fast} s, peak $(mib "$fast_memory") MiB, requests per run: ${fast_requests% } | one manifest request |"
echo
echo "upgrade requests:"; sed 's/^/  /' <<<"$upgrade_requests"
echo "fast path request: $fast_log"
