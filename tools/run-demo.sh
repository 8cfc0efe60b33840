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
mode=()
if [ "${1:-}" = "--headless" ] || [ -z "${DISPLAY:-}" ]; then mode=(--headless); fi

./tools/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target Sentrel_RevUvorad   # with the tunnel client, the module and the encoder

bin=$top/build/bin
demo=$top/build/demo
state=$demo/standin
mkdir -p "$demo"
rm -f "$demo/ports.json"

# Without a webcam the program gets a synthetic one (a GStreamer test picture).
camera=()
if ! v4l2_present=$(ls /dev/video* 2>/dev/null) || [ -z "$v4l2_present" ]; then camera=(--synthetic-camera); fi

python3 tools/standin/sentrel_standin.py --state "$state" --account demo:demo \
  --write-core-config "$bin/Sentrel_RevUvorad_CORE_Config.ini" "${camera[@]}" \
  --ports-file "$demo/ports.json" > "$demo/standin.log" 2>&1 &
standin=$!
program=
stop() {
  trap - EXIT INT TERM
  if [ -n "$program" ] && kill -0 "$program" 2>/dev/null; then
    echo "Shutting the program down..."
    kill -TERM "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
  fi
  kill -TERM "$standin" 2>/dev/null || true
  wait "$standin" 2>/dev/null || true
}
trap stop EXIT INT TERM

for _ in $(seq 100); do [ -s "$demo/ports.json" ] && break; sleep 0.1; done
[ -s "$demo/ports.json" ] || { echo "the stand-in did not start; see $demo/standin.log"; exit 1; }

echo demo | "$bin/Sentrel_RevUvorad" "${mode[@]}" --login demo > "$demo/program.log" 2>&1 &
program=$!

# Registered once the stand-in keeps the camera; the stream answers soon after.
camera_field() {
  python3 -c 'import json,sys; c=json.load(open(sys.argv[1]))["cameras"]; print(c[-1][sys.argv[2]] if c else "")' \
    "$state/cameras.json" "$1" 2>/dev/null || true
}
for _ in $(seq 300); do
  [ -n "$(camera_field username)" ] && break
  kill -0 "$program" 2>/dev/null || { echo "the program ended; see $demo/program.log"; exit 1; }
  sleep 0.2
done
user=$(camera_field username)
password=$(camera_field password)
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["user_token"])' "$state/service.json")
rtsp_port=$(sed -n 's/^RTSP_PORT=//p' "$bin/Sentrel_RevUvorad_CORE_Config.ini" | tr -d '\r')
read -r http_user rtsp_user < <(python3 -c 'import json,sys; p=json.load(open(sys.argv[1])); print(p["http_user"], p["rtsp_user"])' "$demo/ports.json")

cat <<INFO

Sentrel RevUvorad is running against the local stand-in (${mode[*]:-windowed}).
  camera credentials   $user / $password
  live stream          ffplay -rtsp_transport tcp "rtsp://$user:$password@127.0.0.1:${rtsp_port:-2134}/"
  through the relay    ffplay -rtsp_transport tcp "rtsp://$user:$password@127.0.0.1:$rtsp_user/"
  order a clip         curl -u $user:$password "http://127.0.0.1:$http_user/axis-cgi/fetchReel.cgi?length=10&preOffset=5&token=$token"
  clips land in        $state/clips/
  logs                 $demo/program.log, $demo/standin.log
Ctrl-C shuts it down.
INFO
wait "$program" || true
