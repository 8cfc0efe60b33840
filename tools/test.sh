#!/usr/bin/env bash
# Installs what the project needs, builds it and runs the tests, stage by
# stage, stopping at the first stage that fails. Each stage prints the wall
# time of its build and of its tests; a summary follows at the end.
#
#   tools/test.sh              every stage, in this order:
#     --normal     the formatting check (clang-format), then the normal build
#                  (build/) and the whole suite
#     --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/),
#                  the whole suite (the Debian package install is not made
#                  from a sanitizer build)
#     --tsan       ThreadSanitizer (build-tsan/): only the threaded parts, the
#                  tests labelled capture, http, streaming, tunnel_client and
#                  supervisor, and only what they need is built
#     --fuzz       fuzz smoke: tools/fuzz.sh 30 (build-fuzz/)
#   tools/test.sh --sanitize --tsan    the named stages only, in that order
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

all_stages=(normal sanitize tsan fuzz)
tsan_labels=(capture http streaming tunnel_client supervisor)

wanted=()
for argument in "$@"; do
  case "$argument" in
    --normal | --sanitize | --tsan | --fuzz) wanted+=("${argument#--}") ;;
    -h | --help) usage ;;
    *) echo "$0: unknown option $argument" >&2; usage ;;
  esac
done
[ "${#wanted[@]}" -gt 0 ] || wanted=("${all_stages[@]}")
stages=()
for stage in "${all_stages[@]}"; do
  for w in "${wanted[@]}"; do
    if [ "$w" = "$stage" ]; then stages+=("$stage"); break; fi
  done
done

# Most tests wait on timers and peers (20-second protocol waits, sleeping
# relays) rather than compute, so more run at once than there are cores.
jobs=$(( $(nproc) * 2 ))
[ "$jobs" -ge 4 ] || jobs=4

summary=()
started=0
timer_start() { started=$(date +%s); }
# Records and prints how long the step begun by timer_start took.
timer_stop() {
  local seconds=$(( $(date +%s) - started ))
  local line
  line=$(printf '%-10s %-6s %4dm%02ds' "$1" "$2" $((seconds / 60)) $((seconds % 60)))
  summary+=("$line")
  echo "==> $line"
}
print_summary() {
  local status=$?
  if [ "${#summary[@]}" -gt 0 ]; then
    echo
    echo "==> wall times"
    printf '    %s\n' "${summary[@]}"
  fi
  [ "$status" -eq 0 ] || echo "==> FAILED (exit status $status)" >&2
}
trap print_summary EXIT

banner() { echo; echo "==> stage $1: $2"; }

# configure_and_build DIR STAGE [cmake args...] [-- targets...]
configure_and_build() {
  local dir="$1" stage="$2"
  shift 2
  local cmake_args=() targets=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ "$#" -eq 0 ] || { shift; targets=("$@"); }
  timer_start
  cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}"
  if [ "${#targets[@]}" -gt 0 ]; then
    cmake --build "$dir" --target "${targets[@]}"
  else
    cmake --build "$dir"
  fi
  timer_stop "$stage" build
}

run_ctest() {
  local dir="$1" stage="$2"
  shift 2
  timer_start
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
  timer_stop "$stage" tests
}

# A program a test starts may report to an output the test does not judge;
# ctest keeps every test's output, so a report anywhere fails the stage.
check_reports() {
  local log="$1/Testing/Temporary/LastTest.log"
  if grep -nE 'WARNING: ThreadSanitizer|ERROR: (Address|Leak)Sanitizer|: runtime error: ' "$log" >&2; then
    echo "tools/test.sh: sanitizer reports in the output of passing tests (see $log)" >&2
    exit 1
  fi
}

# Every tracked C and C++ source follows .clang-format; the check fails on the
# first file that would change and names it.
check_format() {
  timer_start
  git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror
  timer_stop format check
}

./tools/install-deps.sh

for stage in "${stages[@]}"; do
  case "$stage" in
    normal)
      banner normal "formatting, build/, every test"
      check_format
      configure_and_build build normal
      run_ctest build normal
      ;;
    sanitize)
      banner sanitize "AddressSanitizer + UndefinedBehaviorSanitizer, build-asan/, every test"
      configure_and_build build-asan sanitize -DSENTREL_SANITIZE=ON
      run_ctest build-asan sanitize
      check_reports build-asan
      ;;
    tsan)
      banner tsan "ThreadSanitizer, build-tsan/, labels ${tsan_labels[*]}"
      label_regex="^($(IFS='|'; echo "${tsan_labels[*]}"))\$"
      configure_and_build build-tsan tsan -DSENTREL_TSAN=ON -- "${tsan_labels[@]/#/tests_}"
      # The corpus replays of the fuzz targets share these labels but run on
      # one thread: left out.
      run_ctest build-tsan tsan -L "$label_regex" -E '^fuzz_'
      check_reports build-tsan
      ;;
    fuzz)
      banner fuzz "tools/fuzz.sh 30, build-fuzz/"
      if [ ! -x tools/fuzz.sh ]; then
        echo "tools/test.sh: tools/fuzz.sh is missing or not executable: the fuzz smoke cannot run" >&2
        exit 1
      fi
      timer_start
      ./tools/fuzz.sh 30
      timer_stop fuzz build+run
      ;;
  esac
done
