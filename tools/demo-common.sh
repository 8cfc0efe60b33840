# shellcheck shell=bash disable=SC2154  # `top` comes from the sourcing script
# Pieces shared by tools/run-demo.sh and the screenshot scripts: build the
# program, run in a network namespace of its own, start the local stand-in of the service and the program against
# it, read what the stand-in keeps, and end both again. Sourced, not run.
#
# Callers set `top` (the source folder) before sourcing; afterwards `bin`
# is the program's folder. demo_stop ends whatever demo_start_* started.

bin=$top/build/bin
standin_pid=
program_pid=

demo_build() {
  "$top/tools/install-deps.sh"
  cmake -S "$top" -B "$top/build" -G Ninja >/dev/null
  cmake --build "$top/build" --target Sentrel_RevUvorad   # with the tunnel client, the CGI and window modules, the encoder
  # The program serves its folder's public_html; the installed pages go there.
  mkdir -p "$bin/public_html"
  cp "$top"/packaging/public_html/*.html "$bin/public_html/"
}

# demo_private_network NAME SCRIPT [arguments...]: builds, then runs SCRIPT
# again with its arguments inside a network namespace of its own, where only
# loopback exists (a program already running on this machine is left
# alone); where no namespace can be made, goes on with this machine's
# loopback. Inside, it brings loopback up and returns.
demo_private_network() {
  local name=$1 script=$2
  shift 2
  if [ -z "${SENTREL_SCREENSHOT_INSIDE:-}" ]; then
    demo_build
    if unshare --user --map-root-user --net true 2>/dev/null; then
      exec env SENTREL_SCREENSHOT_INSIDE=netns unshare --user --map-root-user --net "$script" "$@"
    fi
    echo "$name: no network namespace available; using this machine's loopback" >&2
    export SENTREL_SCREENSHOT_INSIDE=host
  fi
  if [ "$SENTREL_SCREENSHOT_INSIDE" = netns ]; then
    ip link set lo up
  fi
}

# demo_start_standin STATE_FOLDER LOG [stand-in options...]: the stand-in
# with the account demo/demo, writing the program's CORE configuration; it
# returns once the stand-in listens (its ports in STATE_FOLDER/ports.json).
demo_start_standin() {
  local state=$1 log=$2
  shift 2
  mkdir -p "$state"
  rm -f "$state/ports.json"
  python3 "$top/tools/standin/sentrel_standin.py" --state "$state" --account demo:demo \
    --write-core-config "$bin/Sentrel_RevUvorad_CORE_Config.ini" \
    --ports-file "$state/ports.json" "$@" > "$log" 2>&1 &
  standin_pid=$!
  for _ in $(seq 100); do [ -s "$state/ports.json" ] && return 0; sleep 0.1; done
  echo "the stand-in did not start; see $log" >&2
  return 1
}

# demo_start_program LOG [program options...]: the program, signing in as
# demo/demo, in a process group of its own (its tunnel clients join it).
demo_start_program() {
  local log=$1
  shift
  echo demo | setsid "$bin/Sentrel_RevUvorad" "$@" --login demo > "$log" 2>&1 &
  program_pid=$!
}

# True while the program runs (an ended one not yet waited for is a zombie:
# kill -0 still finds it).
demo_program_running() {
  [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null \
    && [ "$(ps -o stat= -p "$program_pid" 2>/dev/null | cut -c1)" != Z ]
}

# demo_camera_field STATE_FOLDER FIELD: a field of the camera the stand-in
# registered last (empty before it has one).
demo_camera_field() {
  python3 -c 'import json,sys; c=json.load(open(sys.argv[1]))["cameras"]; print(c[-1][sys.argv[2]] if c else "")' \
    "$1/cameras.json" "$2" 2>/dev/null || true
}

# The program gets SIGTERM and its normal shutdown (about 10 s); should it
# hang, its process group is killed. Then the stand-in goes.
demo_stop() {
  if demo_program_running; then
    echo "Shutting the program down..."
    kill -TERM "$program_pid" 2>/dev/null || true
    for _ in $(seq 150); do demo_program_running || break; sleep 0.1; done
    if demo_program_running; then
      echo "the program did not end within 15 s: killing it" >&2
      kill -KILL -- "-$program_pid" 2>/dev/null || true
    fi
    wait "$program_pid" 2>/dev/null || true
  fi
  program_pid=
  if [ -n "$standin_pid" ]; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  standin_pid=
}
