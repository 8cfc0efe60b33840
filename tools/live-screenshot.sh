#!/usr/bin/env bash
# Takes the README's picture of the live page (public_html/live.html) from
# the real program: headless, signed in to the local stand-in of the service
# as demo/demo, with a synthetic camera, the page opened by headless
# Chromium with the camera credentials (tools/chromium-shot.sh).
#
#   tools/live-screenshot.sh [OUTPUT.png]        default: docs/live-page.png
#
# Runs in a network namespace of its own when one can be made (only its
# loopback exists there; a program already running on this machine is left
# alone). The run after the build ends within SCREENSHOT_TIME_LIMIT seconds
# (default 120); logs stay in build/live-screenshot/.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# shellcheck source=tools/demo-common.sh
. "$top/tools/demo-common.sh"
out=$(realpath -m "${1:-$top/docs/live-page.png}")
limit=${SCREENSHOT_TIME_LIMIT:-120}

demo_private_network live-screenshot "$top/tools/live-screenshot.sh" "$out"

shots=$top/build/live-screenshot
rm -rf "$shots"
mkdir -p "$shots"
deadline=$((SECONDS + limit))
finish() {
  local status=$?
  trap - EXIT INT TERM
  demo_stop >/dev/null
  [ "$status" -eq 0 ] || { echo "live-screenshot: failed; logs in $shots/" >&2; tail -n 5 "$shots"/*.log >&2 || true; }
  exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM

demo_start_standin "$shots/standin" "$shots/standin.log" --synthetic-camera
demo_start_program "$shots/program.log" --headless
until [ -n "$(demo_camera_field "$shots/standin" username)" ]; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "live-screenshot: no registration within ${limit} s" >&2; exit 1; }
  demo_program_running || { echo "live-screenshot: the program ended" >&2; exit 1; }
  sleep 0.3
done
user=$(demo_camera_field "$shots/standin" username)
password=$(demo_camera_field "$shots/standin" password)
until curl -sf -m 5 -o /dev/null -u "$user:$password" http://127.0.0.1:62000/axis-cgi/jpg/image.cgi; do
  [ "$SECONDS" -lt "$deadline" ] || { echo "live-screenshot: no snapshot within ${limit} s" >&2; exit 1; }
  sleep 0.3
done
mkdir -p "$(dirname "$out")"
"$top/tools/chromium-shot.sh" "http://$user:$password@127.0.0.1:62000/live.html" "$out"
echo "live-screenshot: $out"
