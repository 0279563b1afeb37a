#!/usr/bin/env bash
# What signing costs a launch that finds its installation current, run by hand: the program built with the
# test keys (tests/support/keys) against the same program without keys, both in console mode against
# nginx on loopback, on a small release that the program packs and signs itself.
#
#   bench/signed_fast_path.sh [BUILD_FOLDER]      (default: build-release; build works too)
#
# Environment: RUNS (timed launches of each program, default 15, taken in turns; the medians are
# reported), KEEP=1 keeps the work folder. Prints each program's median and the requests of one launch.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
repo=$(dirname "$here")
build=$(realpath "${1:-$repo/build-release}")
runs=${RUNS:-15}
plain="$build/bootstrap/VelkinBootstrapper"
signed="$build/tests/test-keys/VelkinBootstrapper"
client="$build/tests/velkin_demo_client"
for file in "$plain" "$signed" "$client"; do
  [[ -x "$file" ]] || { echo "no $file: build VelkinBootstrapper and velkin_e2e_tests there first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velkin-signed-bench-XXXXXX)
nginx_pid=""
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ "${KEEP:-0}" == 1 ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# The release: the signing program as its bootstrapper (so that nothing replaces itself), the demo client.
mkdir -p "$work/binaries"
cp "$signed" "$work/binaries/VelkinBootstrapper"
for name in VelkinPlayerBeta VelkinStudio VelkinGvx; do cp "$client" "$work/binaries/$name"; done
python3 "$repo/scripts/make-demo-assets.py" "$work/assets"
"$signed" --pack --linux --version version-bench --binaries "$work/binaries" --assets "$work/assets" \
  --into "$work/deploy" --signing-key "$repo/tests/support/keys/first.pem" >/dev/null

nginx_dir="$work/nginx"
mkdir -p "$nginx_dir"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$nginx_dir/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 64; }
http {
  types { application/zip zip; text/plain txt; }
  default_type application/octet-stream;
  log_format velkin '\$request \$status';
  access_log $nginx_dir/access.log velkin;
  client_body_temp_path $nginx_dir/body; proxy_temp_path $nginx_dir/proxy; fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi; scgi_temp_path $nginx_dir/scgi;
  server { listen 127.0.0.1:$port; location /deploy/ { alias $work/deploy/; } }
}
EOF
"$(command -v nginx || echo /usr/sbin/nginx)" -p "$nginx_dir/" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" &
nginx_pid=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

python3 - "$work" "http://127.0.0.1:$port" "$plain" "$signed" "$runs" <<'EOF'
import os, shutil, statistics, subprocess, sys, time
work, base, plain, signed, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
log = os.path.join(work, "nginx", "access.log")

def sandbox(name, program):
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, "bin"))
    shutil.copy(program, os.path.join(home, "bin", "VelkinBootstrapper"))
    env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local/share")}
    return [os.path.join(home, "bin", "VelkinBootstrapper"), "--console", "--base", base], env

def launch(command, env):
    start = time.perf_counter()
    subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start

programs = {"without keys": sandbox("plain", plain), "with keys": sandbox("signed", signed)}
for command, env in programs.values():
    launch(command, env)  # installs, and registers the schemes
    launch(command, env)  # a first fast path, to warm the page cache
times = {name: [] for name in programs}
for _ in range(runs):
    for name, (command, env) in programs.items():
        times[name].append(launch(command, env))
for name, samples in times.items():
    print(f"{name}: median {statistics.median(samples) * 1000:.1f} ms over {runs} launches "
          f"(min {min(samples) * 1000:.1f}, max {max(samples) * 1000:.1f})")
before = len(open(log).readlines())
launch(*programs["with keys"])
time.sleep(0.2)
print("requests of one launch with keys:", "; ".join(line.strip() for line in open(log).readlines()[before:]))
EOF
