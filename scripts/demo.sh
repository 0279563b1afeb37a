#!/usr/bin/env bash
# The main job, end to end on this machine, on the signed path:
#   1. installs what the build needs and builds the release executable (scripts/build-release.sh) and a
#      demo client (a stand-in game client that prints the arguments it was started with);
#   2. makes a release key pair for the demo (build/demo-key, kept for later runs) and builds the release
#      executable once more with its public key (RELEASE_KEYS, into build-demo-signed): a program that
#      installs only releases signed with that key;
#   3. packs a demo release with that program's own "--pack --linux --signing-key", verifies its packages
#      and signatures with "--verify --public-key";
#   4. serves the release with nginx on a free loopback port, and beside it a copy whose manifest was
#      changed after signing;
#   5. launches it with a sample launch link: registration of the URI schemes, installation with
#      progress, start of the demo client; then a second launch that finds the installation current;
#      then a launch against the changed copy, which is refused while the installed version stays.
# Everything happens below build/demo, including HOME: the desktop entries and the install root of the
# demo never touch your own desktop. With a display (DISPLAY set) the launch runs in its window.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

# Both release builds compile the same sources with the same options: the second takes them from ccache.
export CCACHE_BASEDIR=$repo
# The release build: the executable players get (and the demo client beside it).
./scripts/build-release.sh velkin_demo_client

# The demo's release key. The private half signs the release and never leaves this machine; the public
# half is built into the program.
key=$repo/build/demo-key
if [[ ! -f "$key/release-key.pem" ]]; then
  mkdir -p "$key"
  openssl genpkey -algorithm ed25519 -out "$key/release-key.pem"
  openssl pkey -in "$key/release-key.pem" -pubout -out "$key/release-key.pub.pem"
  echo "== made the demo's release key in $key"
fi
# The same release build with that key.
RELEASE_KEYS="$key/release-key.pub.pem" RELEASE_BUILD_FOLDER=build-demo-signed ./scripts/build-release.sh
signed_program=build-demo-signed/bootstrap/VelkinBootstrapper

demo=$repo/build/demo
rm -rf "$demo"
mkdir -p "$demo/bin" "$demo/builds/linux" "$demo/home" "$demo/nginx"

# The program runs from a copy: it replaces itself with the release's build after an install, and the
# build output must stay as it is. The release carries the program with the key as its bootstrapper, so
# that the program it replaces itself with checks signatures too.
cp "$signed_program" "$demo/bin/VelkinBootstrapper"
cp "$signed_program" "$demo/builds/linux/VelkinBootstrapper"
for client in VelkinPlayerBeta VelkinStudio VelkinGvx; do
  cp build-release/tests/velkin_demo_client "$demo/builds/linux/$client"
done
python3 scripts/make-demo-assets.py "$demo/assets"

echo "== packing and signing the demo release"
"$demo/bin/VelkinBootstrapper" --pack --linux --version version-demo-1 \
  --binaries "$demo/builds/linux" --assets "$demo/assets" --into "$demo/deploy" \
  --signing-key "$key/release-key.pem" --expires "$(date -u -d '+90 days' +%Y-%m-%dT%H:%M:%SZ)"
"$demo/bin/VelkinBootstrapper" --verify --into "$demo/deploy" --public-key "$key/release-key.pub.pem"

# What someone who can write to the server might do: change the signed manifest (here, a comment line).
mkdir -p "$demo/tampered/LinuxPlayer64"
ln -s "$demo/deploy/version-demo-1-linux" "$demo/tampered/version-demo-1-linux"
cp "$demo/deploy/LinuxPlayer64/manifest.sig" "$demo/tampered/LinuxPlayer64/"
{ cat "$demo/deploy/LinuxPlayer64/manifest.txt"; echo "# nothing to see here"; } > "$demo/tampered/LinuxPlayer64/manifest.txt"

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
    location /tampered/deploy/ { alias $demo/tampered/; }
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
echo "== third launch: the manifest on the server was changed after signing"
"$demo/bin/VelkinBootstrapper" --base "$base/tampered" --console "$link" || echo "(exit status $?)"
echo "still installed: $(ls "$HOME/.velkin/Versions")"

echo
echo "== desktop entries written below $HOME/.local/share/applications"
ls "$HOME/.local/share/applications"
echo "== requests the release server answered"
awk '{print $6, $7, $9}' "$demo/nginx/access.log" | sed 's/"//g'
