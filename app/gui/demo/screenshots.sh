#!/usr/bin/env bash
# Takes the README's pictures of the two windows with the demo program on a
# private Xvfb display (no tray, so the main window shows as an ordinary
# window); the desktop around each window becomes transparent.
#   app/gui/demo/screenshots.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build=${1:?build folder}
out=${2:?output folder}
demo="$build/bin/sentrel_gui_demo"
mkdir -p "$out"
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT

# The screen is the window plus a 12-pixel margin; the demo centres the window.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 663x293x24 -wr -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
export QT_QPA_PLATFORM=xcb
unset DBUS_SESSION_BUS_ADDRESS

shoot() { # name, demo arguments...
  local name=$1; shift
  "$demo" "$@" --quit-after 4000 >/dev/null 2>&1 &
  local pid=$!
  sleep 2
  import -window root "$work/$name"
  wait $pid || true
  convert "$work/$name" -alpha set -fill none -draw "color 0,0 floodfill" "$out/$name"
}
shoot main-window.png --window main --cameras 2
shoot sign-in.png --window sign-in --user demo@example.com
echo "screenshots in $out"
