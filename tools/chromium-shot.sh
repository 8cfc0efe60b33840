#!/usr/bin/env bash
# A screenshot of one page by headless Chromium, kept to the loopback: no
# first-run, sync, component, metrics or background fetches, and every host
# name but 127.0.0.1 resolves to nothing. Used by tools/live-screenshot.sh
# and the live page's test.
#
#   tools/chromium-shot.sh URL OUTPUT.png [WIDTH,HEIGHT] [MILLISECONDS]
#
# MILLISECONDS (default 4000) is how long the page runs before the shot;
# a stream never finishes loading, so the shot is taken on time, not on load.
set -euo pipefail
url=$1
out=$(realpath -m "$2")
size=${3:-720,660}
wait_ms=${4:-4000}
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "chromium-shot: no chromium (tools/install-deps.sh installs it)" >&2
  exit 2
fi
profile=$(mktemp -d /tmp/sentrel-chromium-XXXXXX)
trap 'rm -rf "$profile"' EXIT
rm -f "$out"
# Headless Chromium may leave helper processes; the time limit ends them all.
timeout -k 5 $((wait_ms / 1000 + 40)) "$browser" --headless --no-sandbox --disable-gpu \
  --user-data-dir="$profile" --no-first-run --no-default-browser-check --disable-default-apps \
  --disable-extensions --disable-sync --disable-background-networking --disable-component-update \
  --disable-domain-reliability --disable-client-side-phishing-detection --disable-breakpad \
  --metrics-recording-only --no-pings --safebrowsing-disable-auto-update --password-store=basic \
  --disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication \
  --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1" --proxy-server="direct://" \
  --hide-scrollbars --window-size="$size" --timeout="$wait_ms" \
  --screenshot="$out" "$url" > "$profile/chromium.log" 2>&1 || true
if [ ! -s "$out" ]; then
  echo "chromium-shot: no screenshot of $url" >&2
  tail -n 20 "$profile/chromium.log" >&2
  exit 1
fi
