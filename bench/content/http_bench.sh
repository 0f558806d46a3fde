#!/usr/bin/env bash
# Side-by-side figures of the HTTP file server and a plain static server (nginx) on the same
# files: requests per second for a 1 KiB file with 4 and 64 connections, and throughput for a
# 64 MiB file. Run on demand: bench/content/http_bench.sh <build folder> [seconds per run]
set -euo pipefail

build=${1:?usage: http_bench.sh <build folder> [seconds]}
seconds=${2:-5}
server_bin="$build/bench/kelvo_http_bench_server"
for tool in wrk nginx; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed (apt-get install wrk nginx-light)"; exit 1; }
done
[ -x "$server_bin" ] || { echo "build kelvo_http_bench_server first"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work" # nginx workers run as another user
kelvo_pid=""
nginx_pid=""
cleanup() {
  [ -n "$kelvo_pid" ] && kill "$kelvo_pid" 2> /dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/Assets/bench" "$work/nginx/logs"
head -c 1024 /dev/urandom > "$work/Assets/bench/small.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/Assets/bench/large.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
kelvo_port=$(free_port)
nginx_port=$(free_port)

# The server reads standard input until it closes: keep a pipe open to it.
mkfifo "$work/kelvo.in"
"$server_bin" "$work" "$kelvo_port" < "$work/kelvo.in" > "$work/kelvo.out" 2>&1 &
kelvo_pid=$!
exec 3> "$work/kelvo.in"

cat > "$work/nginx/nginx.conf" << CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/Assets/bench;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
sleep 1

rate() { wrk -t "$1" -c "$2" -d "${seconds}s" "$3" | awk '/Requests\/sec/ {print $2}'; }
transfer() { wrk -t "$1" -c "$2" -d "${seconds}s" "$3" | awk '/Transfer\/sec/ {print $2}'; }

small_kelvo="http://127.0.0.1:$kelvo_port/file?path=bench%5Csmall.bin&type=1"
large_kelvo="http://127.0.0.1:$kelvo_port/file?path=bench%5Clarge.bin&type=1"
small_nginx="http://127.0.0.1:$nginx_port/small.bin"
large_nginx="http://127.0.0.1:$nginx_port/large.bin"

printf '%-32s %14s %14s %8s\n' "case" "kelvo" "nginx" "ratio"
for connections in 4 64; do
  threads=$(( connections < 4 ? connections : 4 ))
  k=$(rate "$threads" "$connections" "$small_kelvo")
  n=$(rate "$threads" "$connections" "$small_nginx")
  printf '%-32s %14s %14s %8s\n' "1 KiB, $connections connections (req/s)" "$k" "$n" \
    "$(python3 -c "print(f'{float(\"$k\")/float(\"$n\"):.2f}')")"
done
k=$(transfer 2 4 "$large_kelvo")
n=$(transfer 2 4 "$large_nginx")
to_bytes() { python3 -c "
import re,sys
v=sys.argv[1]; m=re.match(r'([0-9.]+)([KMGT]?B)', v); u={'B':1,'KB':1<<10,'MB':1<<20,'GB':1<<30,'TB':1<<40}
print(float(m.group(1))*u[m.group(2)])" "$1"; }
printf '%-32s %14s %14s %8s\n' "64 MiB, 4 connections (per s)" "$k" "$n" \
  "$(python3 -c "print(f'{$(to_bytes "$k")/$(to_bytes "$n"):.2f}')")"
echo "goal: at least 0.5 of nginx for the small file and 0.9 for the large one"
