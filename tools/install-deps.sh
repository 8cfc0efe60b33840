#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  # fuzz targets (tools/fuzz.sh): clang 14 and its libFuzzer/sanitizer runtime
  clang libclang-rt-14-dev
  # the formatting check of the normal test stage
  clang-format-14
  # libraries the program links
  libopencv-dev
  gsoap libgsoap-dev
  libssl-dev
  libjpeg-dev
  libcurl4-openssl-dev
  libx264-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libgstrtspserver-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav
  qt6-base-dev
  libsystemd-dev
  # tools the tests and the demo drive
  ffmpeg gstreamer1.0-tools xvfb trayer imagemagick x11-apps xdotool openssl curl socat wrk nginx-light
  iproute2 procps python3 xdg-utils
  # the live page's screenshot and its test (tools/chromium-shot.sh)
  chromium
  # the peer of the footprint bench (bench/footprint_bench.py)
  motion
  # installation checks: desktop entries, the systemd unit, a fresh Debian root
  desktop-file-utils systemd debootstrap
)

missing=()
for p in "${packages[@]}"; do
  # dpkg-query answers "install ok installed" only for a fully installed package
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

# Node and npm run the stock ONVIF client of the tests (npm package
# "onvif"); a Node installed some other way is used as it is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
