#!/usr/bin/env bash
# Takes the README's picture of the progress window in the package phase: docs/window.png.
# Needs the ordinary build (velkin_window_preview) and Xvfb with xwd.
#   scripts/window-screenshot.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
preview="$build/tests/velkin_window_preview"
[[ -x "$preview" ]] || { echo "build $preview first" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid=
preview_pid=
cleanup() {
  [[ -n "$preview_pid" ]] && kill "$preview_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to fd 3 once it accepts clients.
mkfifo "$work/ready"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/ready" >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 15 number <"$work/ready"
display=":$number"

DISPLAY=$display "$preview" package >/dev/null &
preview_pid=$!
sleep 1.5  # a few frames

xwd -root -silent -display "$display" >"$work/screen.xwd"
mkdir -p docs
# The window is centred on the 1024 x 768 screen.
python3 scripts/xwd-to-png.py "$work/screen.xwd" docs/window.png $(((1024 - 500) / 2)) $(((768 - 320) / 2)) 500 320
echo "wrote docs/window.png"
