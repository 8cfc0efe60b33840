#!/usr/bin/env bash
# The whole system on this machine: installs and builds, starts the local
# stand-in of the service (SOAP service, HTTPS upload receiver, tunnel relay)
# and the program against it, signs in with the stand-in account demo/demo,
# and prints where to watch the live stream and how to order a clip.
# Ctrl-C (or SIGTERM) shuts the program down and stops the stand-in.
#
#   tools/run-demo.sh               windowed when a display is there, else headless
#   tools/run-demo.sh --headless    never a window
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# shellcheck source=tools/demo-common.sh
. "$top/tools/demo-common.sh"
mode=()
if [ "${1:-}" = "--headless" ] || [ -z "${DISPLAY:-}" ]; then mode=(--headless); fi

demo_build

demo=$top/build/demo
state=$demo/standin
mkdir -p "$demo"

# Without a webcam the program gets a synthetic one (a GStreamer test picture).
camera=()
if ! v4l2_present=$(ls /dev/video* 2>/dev/null) || [ -z "$v4l2_present" ]; then camera=(--synthetic-camera); fi

stop() {
  trap - EXIT INT TERM
  demo_stop
}
trap stop EXIT INT TERM

demo_start_standin "$state" "$demo/standin.log" "${camera[@]}"
demo_start_program "$demo/program.log" "${mode[@]}"

# Registered once the stand-in keeps the camera; the stream answers soon after.
for _ in $(seq 300); do
  [ -n "$(demo_camera_field "$state" username)" ] && break
  demo_program_running || { echo "the program ended; see $demo/program.log"; exit 1; }
  sleep 0.2
done
user=$(demo_camera_field "$state" username)
password=$(demo_camera_field "$state" password)
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["user_token"])' "$state/service.json")
rtsp_port=$(sed -n 's/^RTSP_PORT=//p' "$bin/Sentrel_RevUvorad_CORE_Config.ini" | tr -d '\r')
read -r http_user rtsp_user < <(python3 -c 'import json,sys; p=json.load(open(sys.argv[1])); print(p["http_user"], p["rtsp_user"])' "$state/ports.json")

cat <<INFO

Sentrel RevUvorad is running against the local stand-in (${mode[*]:-windowed}).
  camera credentials   $user / $password
  live stream          ffplay -rtsp_transport tcp "rtsp://$user:$password@127.0.0.1:${rtsp_port:-2134}/"
  through the relay    ffplay -rtsp_transport tcp "rtsp://$user:$password@127.0.0.1:$rtsp_user/"
  order a clip         curl -u $user:$password "http://127.0.0.1:$http_user/axis-cgi/fetchReel.cgi?length=10&preOffset=5&token=$token"
  snapshot             curl -u $user:$password -o snapshot.jpg http://127.0.0.1:62000/axis-cgi/jpg/image.cgi
  MJPEG                ffplay "http://$user:$password@127.0.0.1:62000/axis-cgi/mjpg/video.cgi"
  live page            http://$user:$password@127.0.0.1:62000/live.html
  clips land in        $state/clips/
  logs                 $demo/program.log, $demo/standin.log
Ctrl-C shuts it down.
INFO
wait "$program_pid" || true
