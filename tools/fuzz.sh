#!/usr/bin/env bash
# Builds the fuzz targets as libFuzzer programs with clang (build-fuzz/) and
# runs each for SECONDS (default 30) on a working copy of its seed corpus,
# with its dictionary. Prints per target: executions, coverage (cov/ft) and
# corpus size. Exits non-zero when any target found a crash, leak or
# time-out; the inputs land in build-fuzz/artifacts/ (the repository's
# corpus is never written).
#
#   tools/fuzz.sh [SECONDS] [TARGET...]    TARGET: http_request, base64, ...
set -euo pipefail

seconds="${1:-30}"
shift || true
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
fuzz_dir="$root/tests/fuzz"

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in "$fuzz_dir"/fuzz_*.cpp; do
    name="$(basename "$source" .cpp)"
    targets+=("${name#fuzz_}")
  done
fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSENTREL_FUZZ=ON >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/artifacts" "$build/work"
failed=()
printf '\n%-16s %12s %8s %8s %8s  %s\n' target executions cov ft corpus result
for target in "${targets[@]}"; do
  work="$build/work/$target"
  log="$build/work/$target.log"
  rm -rf "$work"
  mkdir -p "$work"
  cp "$fuzz_dir/corpus/$target/"* "$work/"
  options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
           -artifact_prefix="$build/artifacts/$target-")
  [ -f "$fuzz_dir/$target.dict" ] && options+=(-dict="$fuzz_dir/$target.dict")

  status=0
  "$build/tests/fuzz_$target" "${options[@]}" "$work" >"$log" 2>&1 || status=$?

  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  last="$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  corpus="$(find "$work" -type f | wc -l)"
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED (exit $status, see $log)"
    failed+=("$target")
  fi
  printf '%-16s %12s %8s %8s %8s  %s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$result"
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: ${failed[*]} found faults; inputs in $build/artifacts/" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a fault"
