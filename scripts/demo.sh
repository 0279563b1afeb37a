#!/usr/bin/env bash
# The main job, end to end on this machine:
#   1. installs what the build needs and builds the release executable (scripts/build-release.sh) and a
#      demo client (a stand-in game client that prints the arguments it was started with);
#   2. packs a demo release with the program's own "--pack --linux" and verifies it;
#   3. serves the release with nginx on a free loopback port;
#   4. launches it with a sample launch link: registration of the URI schemes, installation with
#      progress, start of the demo client; then a second launch that finds the installation current.
# Everything happens below build/demo, including HOME: the desktop entries and the install root of the
# demo never touch your own desktop. With a display (DISPLAY set) the launch runs in its window.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# The release build: the executable players get, which the release carries as its bootstrapper.
./scripts/build-release.sh velkin_demo_client

demo=$repo/build/demo
rm -rf "$demo"
mkdir -p "$demo/bin" "$demo/builds/linux" "$demo/home" "$demo/nginx"

# The program runs from a copy: it replaces itself with the release's build after an install, and the
# build output must stay as it is.
cp build-release/bootstrap/VelkinBootstrapper "$demo/bin/VelkinBootstrapper"
cp build-release/bootstrap/VelkinBootstrapper "$demo/builds/linux/VelkinBootstrapper"
for client in VelkinPlayerBeta VelkinStudio VelkinGvx; do
  cp build-release/tests/velkin_demo_client "$demo/builds/linux/$client"
done
python3 scripts/make-demo-assets.py "$demo/assets"

echo "== packing the demo release"
"$demo/bin/VelkinBootstrapper" --pack --linux --version version-demo-1 \
  --binaries "$demo/builds/linux" --assets "$demo/assets" --into "$demo/deploy"
"$demo/bin/VelkinBootstrapper" --verify --into "$demo/deploy"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$demo/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log warn;
events { worker_connections 64; }
http {
  types { application/zip zip; text/plain txt; }
  access_log $demo/nginx/access.log;
  client_body_temp_path $demo/nginx/body;
  proxy_temp_path $demo/nginx/proxy;
  fastcgi_temp_path $demo/nginx/fastcgi;
  uwsgi_temp_path $demo/nginx/uwsgi;
  scgi_temp_path $demo/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    # Loopback is too fast to watch: at this rate the install takes a few seconds.
    limit_rate 12m;
    location /deploy/ { alias $demo/deploy/; }
  }
}
CONF
/usr/sbin/nginx -p "$demo/nginx/" -c "$demo/nginx/nginx.conf" -e "$demo/nginx/error.log" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
base=http://127.0.0.1:$port
echo "== release served at $base/deploy/"

export HOME=$demo/home
unset LOCALAPPDATA APPDATA SystemDrive XDG_CONFIG_HOME XDG_DATA_HOME
mode=()
[[ -n "${DISPLAY:-}" ]] || mode=(--console)

link='velkin-player://launchmode:play+gameinfo:DEMO-TICKET-0042+placelauncherurl:https%3A%2F%2Fvelkin.games%2Fgame%2Fjoin%3FplaceId%3D1818+placeid:1818+userid:42+launchtime:1766000000000+browsertrackerid:7'

echo "== first launch (HOME=$HOME)"
"$demo/bin/VelkinBootstrapper" --base "$base" "${mode[@]}" "$link"
sleep 1  # the demo client prints from its own process

echo
echo "== second launch: the installation is current"
"$demo/bin/VelkinBootstrapper" --base "$base" "${mode[@]}" "$link"
sleep 1

echo
echo "== desktop entries written below $HOME/.local/share/applications"
ls "$HOME/.local/share/applications"
echo "== requests the release server answered"
awk '{print $6, $7, $9}' "$demo/nginx/access.log" | sed 's/"//g'
