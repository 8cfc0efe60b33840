#!/usr/bin/env bash
# Load run of the HTTP server beside nginx serving the same file on the same
# machine: wrk with 100 connections against a static file and against the
# 401 path, with the server's threads and descriptors before and after.
# Usage: bench/http_load.sh [seconds]   (run after building; needs wrk, nginx)
set -euo pipefail
seconds=${1:-30}
top=$(cd "$(dirname "$0")/.." && pwd)
server=$top/build/bench/http_bench_server
for tool in wrk nginx; do
  command -v $tool >/dev/null || { echo "http_load: $tool is not installed (tools/install-deps.sh)"; exit 1; }
done
[ -x "$server" ] || { echo "http_load: build first ($server missing)"; exit 1; }

work=$(mktemp -d)
trap 'kill $server_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/public_html"
head -c 4096 /dev/urandom | base64 -w 76 > "$work/public_html/index.html"

port=62080
(cd "$work" && exec "$server" $port) & server_pid=$!
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:62081; root $work/public_html; }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' & nginx_pid=$!
sleep 1

counts() { echo "threads $(awk '/^Threads/ {print $2}' /proc/$server_pid/status), descriptors $(ls /proc/$server_pid/fd | wc -l)"; }
# One request per connection, as the camera serves them: nginx is asked to
# close too, so both pay for a connection per request.
rps() { wrk -t2 -c100 -d"${seconds}s" -H 'Connection: close' "$@" 2>&1 | awk '/Requests\/sec/ {print $2}'; }

echo "server before:   $(counts)"
ours_static=$(rps http://127.0.0.1:$port/index.html)
ours_401=$(rps http://127.0.0.1:$port/axis-cgi/fetchReel.cgi)
sleep 2
echo "server after:    $(counts)"
nginx_static=$(rps http://127.0.0.1:62081/index.html)
echo "static 4 KiB file, requests/s:  ours $ours_static   nginx $nginx_static   ratio $(awk -v a="$ours_static" -v b="$nginx_static" 'BEGIN {printf "%.2f", a/b}')"
echo "401 path, requests/s:           ours $ours_401"
kill -0 $server_pid && echo "server still running"
