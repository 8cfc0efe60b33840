#!/usr/bin/env bash
# Takes the README's picture of the main window from the real program:
# windowed, on a private Xvfb display with trayer as its notification area,
# signed in to the local stand-in of the service as demo/demo, with a
# synthetic camera (a GStreamer test picture through CAMERA_SOURCES). The
# window starts hidden in the tray; the script opens it as a person would,
# with the tray icon's menu ("Show"), waits until the preview shows the
# moving picture and the status line says the camera is live, and saves the
# window with its cut corners transparent.
#
#   tools/screenshot.sh [OUTPUT.png]        default: docs/window.png
#
# Everything runs in a network namespace of its own when one can be made:
# only its loopback exists there, and a program or stand-in already running
# on this machine (ports, the single-instance lock) is left alone. The run
# after the build ends within SCREENSHOT_TIME_LIMIT seconds (default 180);
# whatever the script started is ended on every way out. Logs and the
# intermediate pictures stay in build/screenshot/.
#
# The status line is read back through `Sentrel_RevUvorad --status` when the
# program has that option; without it the script only waits for the camera's
# registration with the stand-in and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# shellcheck source=tools/demo-common.sh
. "$top/tools/demo-common.sh"
out=$(realpath -m "${1:-$top/docs/window.png}")
limit=${SCREENSHOT_TIME_LIMIT:-180}

demo_private_network screenshot "$top/tools/screenshot.sh" "$out"

shots=$top/build/screenshot
rm -rf "$shots"
mkdir -p "$shots/empty"
deadline=$((SECONDS + limit))
xvfb_pid=
trayer_pid=

finish() {
  local status=$?
  trap - EXIT INT TERM
  demo_stop >/dev/null
  for pid in $trayer_pid $xvfb_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    echo "screenshot: failed; logs in $shots/" >&2
    tail -n 5 "$shots"/*.log >&2 2>/dev/null || true
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM

# wait_for WHAT COMMAND...: polls COMMAND until it succeeds; fails the whole
# run at the time limit.
wait_for() {
  local what=$1
  shift
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "screenshot: gave up after ${limit} s waiting for $what" >&2
      return 1
    fi
    if [ -n "$program_pid" ] && ! demo_program_running; then
      echo "screenshot: the program ended while waiting for $what" >&2
      return 1
    fi
    sleep 0.3
  done
}

# --- display and notification area ---
exec 3>"$shots/display"
Xvfb -displayfd 3 -screen 0 1024x600x24 -br -nolisten tcp > "$shots/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
wait_for "the X server" test -s "$shots/display"
DISPLAY=":$(head -n1 "$shots/display")"
export DISPLAY
export QT_QPA_PLATFORM=xcb
# The XEmbed tray of this display, not a desktop's D-Bus notifier host.
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
trayer --edge bottom --align right --widthtype request --height 24 > "$shots/trayer.log" 2>&1 &
trayer_pid=$!

# --- the stand-in and the program ---
demo_start_standin "$shots/standin" "$shots/standin.log" --synthetic-camera
# The program opens the service's login page after signing in: no browser
# of this desktop must come up on the display (xdg-open falls back to $BROWSER).
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
export BROWSER=true XDG_CONFIG_HOME=$shots/empty XDG_CONFIG_DIRS=$shots/empty \
  XDG_DATA_HOME=$shots/empty XDG_DATA_DIRS=$shots/empty
demo_start_program "$shots/program.log"

# --- the tray icon's menu: "Show" ---
program_windows() { timeout 10 xdotool search --onlyvisible --class '^Sentrel_RevUvorad$' 2>/dev/null || true; }
# The docked icon: the program's only small window.
find_icon() {
  local w
  for w in $(program_windows); do
    eval "$(timeout 10 xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" -le 48 ] && [ "$HEIGHT" -le 48 ]; then icon=$w; return 0; fi
  done
  return 1
}
find_menu() {
  local w
  for w in $(program_windows); do
    [ "$w" = "$icon" ] && continue
    [ "$(timeout 10 xdotool getwindowname "$w")" = "Sentrel RevUvorad" ] && continue
    menu=$w
    return 0
  done
  return 1
}
# The main window: its title, and the skin's size.
find_window() {
  local w
  for w in $(timeout 10 xdotool search --onlyvisible --name '^Sentrel RevUvorad$' 2>/dev/null || true); do
    eval "$(timeout 10 xdotool getwindowgeometry --shell "$w")"
    if [ "$WIDTH" = 639 ] && [ "$HEIGHT" = 269 ]; then window=$w; return 0; fi
  done
  return 1
}

icon=
menu=
window=
wait_for "the tray icon" find_icon
# The program shows its window only from the tray, and only once it has
# started up; a notice it opens meanwhile would be a window of its own.
timeout 10 xdotool mousemove --window "$icon" 11 11 click 3
wait_for "the tray menu" find_menu
# "Show" is the menu's first item.
timeout 10 xdotool mousemove --window "$menu" 40 12 click 1
wait_for "the main window" find_window
timeout 10 xdotool mousemove 0 0 # no hover picture, no tooltip
eval "$(timeout 10 xdotool getwindowgeometry --shell "$window")"
win_x=$X win_y=$Y win_w=$WIDTH win_h=$HEIGHT

# --- live picture and status ---
# Where the preview sits in the window (app/gui/SkinLayout.h: kPreview).
preview_crop="160x120+$((win_x + 22))+$((win_y + 62))"
grab_preview() { timeout 10 import -window root -crop "$preview_crop" +repage "$1"; }
# The test picture moves; the skin's artwork does not.
preview_moves() {
  grab_preview "$shots/preview-a.png" && sleep 0.6 && grab_preview "$shots/preview-b.png" || return 1
  # compare exits 1 when the pictures differ (0: alike, 2: trouble)
  local status=0
  compare -metric AE "$shots/preview-a.png" "$shots/preview-b.png" null: 2>/dev/null || status=$?
  [ "$status" = 1 ]
}
wait_for "the live picture in the preview" preview_moves

registered() { [ -n "$(demo_camera_field "$shots/standin" username)" ]; }
wait_for "the camera's registration with the stand-in" registered
if "$bin/Sentrel_RevUvorad" --help 2>/dev/null | grep -q -- '--status'; then
  camera_live() { timeout 10 "$bin/Sentrel_RevUvorad" --status 2>/dev/null | grep -q 'Camera live'; }
  wait_for "a status line saying \"Camera live\"" camera_live
  echo "screenshot: status: $(timeout 10 "$bin/Sentrel_RevUvorad" --status 2>/dev/null | head -n1)"
else
  echo "screenshot: this program has no --status; the status line is shown as the program reports it" >&2
fi
# One more refresh of the preview and the status line after the checks.
sleep 1

# --- the picture ---
timeout 20 import -window root "$shots/screen.png"
mkdir -p "$(dirname "$out")"
convert "$shots/screen.png" -crop "${win_w}x${win_h}+${win_x}+${win_y}" +repage -alpha set -fill none \
  -draw "color 0,0 floodfill" -draw "color $((win_w - 1)),0 floodfill" \
  -draw "color 0,$((win_h - 1)) floodfill" -draw "color $((win_w - 1)),$((win_h - 1)) floodfill" \
  "$out"
echo "screenshot: $out (${win_w}x${win_h})"
