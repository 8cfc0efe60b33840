#!/bin/sh
# Installs the npm package "onvif" (a stock ONVIF client) into $1 once per
# build folder; the client test needs it.
set -u
dir=$1
if [ -f "$dir/node_modules/onvif/package.json" ]; then
    echo "onvif client already installed in $dir"
    exit 0
fi
mkdir -p "$dir"
if ! command -v npm >/dev/null 2>&1; then
    echo "onvif: npm is missing (tools/install-deps.sh installs nodejs and npm)" >&2
    exit 1
fi
# A package already in npm's cache is taken from it without asking the
# registry again.
if ! npm install --prefix "$dir" --prefer-offline --no-audit --no-fund --loglevel=error --fetch-timeout=30000 \
    --fetch-retries=1 "onvif@^0.8" >"$dir/npm.log" 2>&1; then
    cat "$dir/npm.log" >&2
    echo "onvif: npm could not install the package \"onvif\"; is the npm registry reachable?" >&2
    exit 1
fi
echo "onvif client installed in $dir"
