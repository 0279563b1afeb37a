#!/usr/bin/env bash
# Runs the release executable in a clean room: a minimal Debian 12 root (debootstrap --variant=minbase)
# with only libc6, libx11-6, libgl1 and Mesa added, none of the libraries the program is built from.
# Inside the root, as an ordinary user:
#   --help, --where, --pack of the demo's small asset tree and --verify of the result;
#   a console install and launch from that release, served by nginx outside the root on loopback;
#   the same launch in its window, on an Xvfb display outside the root (its socket is bind-mounted in).
# The root is made once and kept in build-clean-room/root (VELKIN_CLEAN_ROOM overrides); it needs root
# privileges and Debian's package archive. Where it cannot be made the script says why and exits 77.
# Usage: clean-room.sh [--if-made] [EXECUTABLE]    (default: build-release/bootstrap/VelkinBootstrapper)
#   --if-made: skip rather than make the root (debootstrap takes minutes; the test command uses this).
set -euo pipefail
cd "$(dirname "$0")/.."
if_made=0
[[ ${1:-} == --if-made ]] && { if_made=1; shift; }
exe=$(realpath "${1:-build-release/bootstrap/VelkinBootstrapper}")
base=$(realpath -m "${VELKIN_CLEAN_ROOM:-build-clean-room}")
root=$base/root
mirror=http://deb.debian.org/debian
added=libc6,libx11-6,libgl1,libglx-mesa0,libgl1-mesa-dri

skip() { echo "clean room skipped: $*"; exit 77; }
fail() { echo "clean room FAILED: $*"; exit 1; }
[[ -x $exe ]] || fail "$exe is not an executable (run scripts/build-release.sh)"
[[ $(id -u) -eq 0 ]] || skip "making and entering the root needs root privileges"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/install-deps.sh installs it)"
command -v nginx >/dev/null || skip "nginx is not installed"
command -v Xvfb >/dev/null || skip "Xvfb is not installed"

if [[ ! -f $base/root.done ]]; then
  ((if_made)) && skip "the root is not made yet; scripts/clean-room.sh makes it once (a few minutes)"
  echo "== making the clean room in $root (debootstrap minbase + $added)"
  rm -rf "$root"
  mkdir -p "$base"
  debootstrap --variant=minbase --include="$added" bookworm "$root" "$mirror" >"$base/debootstrap.log" 2>&1 ||
    { tail -20 "$base/debootstrap.log"; skip "debootstrap could not make the root (see $base/debootstrap.log)"; }
  chroot "$root" useradd --create-home --shell /bin/sh player
  touch "$base/root.done"
fi

# Nothing the program is built from may be in the root, or the room proves nothing.
for package in libcurl4 libcurl3-gnutls libzip4 libglfw3 libfmt9 libstb0 libpng16-16 libdeflate0 libimgui-dev libssl3; do
  if chroot "$root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    fail "$package is installed in the clean room"
  fi
done

work=$root/home/player/room
mounts=()
cleanup() {
  [[ -n ${nginx_pid:-} ]] && kill "$nginx_pid" 2>/dev/null || true
  [[ -n ${xvfb_pid:-} ]] && kill "$xvfb_pid" 2>/dev/null || true
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" || true; done
}
trap cleanup EXIT
mount -t proc proc "$root/proc" && mounts+=("$root/proc") || skip "cannot mount /proc in the root"
mkdir -p "$root/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix" && mounts+=("$root/tmp/.X11-unix") ||
  skip "cannot bind-mount the X11 socket folder into the root"

rm -rf "$work"
mkdir -p "$work/bin" "$work/builds" "$work/nginx"
cp "$exe" "$work/bin/VelkinBootstrapper"
cp "$exe" "$work/builds/VelkinBootstrapper"
# The clients: a shell script that records how it was started, under each client's name.
for client in VelkinPlayerBeta VelkinStudio VelkinGvx; do
  printf '#!/bin/sh\necho "client started in $(pwd): $*" >> "$HOME/room/client.log"\n' > "$work/builds/$client"
  chmod 755 "$work/builds/$client"
done
# The demo's asset tree (20 MB, the folders a client needs).
rm -rf "$work/assets"
python3 scripts/make-demo-assets.py "$work/assets"
chroot "$root" chown -R player:player /home/player/room

# in_room COMMAND...: runs as the user "player" in the root with a plain environment.
in_room() {
  chroot --userspec=player:player "$root" /usr/bin/env -i HOME=/home/player PATH=/usr/bin:/bin \
    LANG=C.UTF-8 ${DISPLAY_IN_ROOM:+DISPLAY=$DISPLAY_IN_ROOM} "$@"
}
program=/home/player/room/bin/VelkinBootstrapper
step() { echo "== $*"; }

step "ldd in the room"
in_room ldd "$program" | sed 's/ (0x[0-9a-f]*)//'

step "--help"
in_room "$program" --help | grep -q -- "--pack" || fail "--help did not print the usage"
step "--where"
where=$(in_room "$program" --where)
echo "$where"
[[ $where == *"/home/player/.velkin"* ]] || fail "--where printed $where"

step "--pack and --verify"
in_room "$program" --pack --linux --version version-room-1 --binaries /home/player/room/builds \
  --assets /home/player/room/assets --into /home/player/room/deploy | tail -3
in_room "$program" --verify --into /home/player/room/deploy | tail -3

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    limit_rate 8m;  # slow enough to see the window during the install
    location /deploy/ { alias $work/deploy/; }
  }
}
CONF
nginx -p "$work/nginx/" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
link='velkin-player://launchmode:play+gameinfo:ROOM-TICKET+placeid:1818+userid:42'

step "console install and launch from http://127.0.0.1:$port"
in_room "$program" --console --base "http://127.0.0.1:$port" "$link" | tr '\r' '\n' | grep -v '^ *\[' | tail -6
sleep 1
grep -q "version-room-1-linux" "$work/client.log" || fail "the client was not started from the installed version"
cat "$work/client.log"

step "the window under Xvfb: a fresh install and launch"
display=:$((100 + port % 400))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [[ -S /tmp/.X11-unix/X${display#:} ]] && break; sleep 0.1; done
rm -rf "$root/home/player/.velkin" "$work/client.log"
DISPLAY_IN_ROOM=$display in_room "$program" --base "http://127.0.0.1:$port" "$link" >"$work/window.log" 2>&1 &
launch_pid=$!
shown=""
for _ in $(seq 100); do
  shown=$(DISPLAY=$display xdotool search --onlyvisible --name . 2>/dev/null | head -1 || true)
  [[ -n $shown ]] && break
  sleep 0.1
done
[[ -n $shown ]] || { cat "$work/window.log"; fail "no window appeared"; }
echo "window $(DISPLAY=$display xdotool getwindowname "$shown") shown, $(DISPLAY=$display xdotool getwindowgeometry "$shown" | sed -n 's/.*Geometry: //p')"
wait "$launch_pid" || { cat "$work/window.log"; fail "the windowed launch failed"; }
sleep 1
grep -q "version-room-1-linux" "$work/client.log" || fail "the windowed launch did not start the client"
cat "$work/client.log"
echo "clean room: ok"
