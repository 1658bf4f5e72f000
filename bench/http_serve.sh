#!/usr/bin/env bash
# HTTP benchmark of `trov serve` with h2load, next to nginx answering a fixed
# 200 on the same machine: HTTP/1.1 keep-alive and HTTP/2 (prior knowledge),
# 64 connections, for GET /healthz and an authenticated API read (the token
# lookup in the database). Prints requests per second and p99 latency.
#   bench/http_serve.sh [requests per run]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TROV_BUILD_DIR:-$root/build}"
n="${1:-50000}"
"$root/scripts/build" trov >/dev/null
work="$(mktemp -d "${TMPDIR:-/tmp}/trov-bench-XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

token="$("$build/trov" --json serve init --admin bench --data "$work/data" | sed -n 's/.*"token": "\(.*\)".*/\1/p')"
TROV_LOG=warn "$build/trov" serve --data "$work/data" --listen 127.0.0.1:0 2>"$work/serve.err" &
pids+=($!)
for _ in $(seq 1 100); do
  port="$(grep -o '127\.0\.0\.1:[0-9]*' "$work/serve.err" 2>/dev/null | head -1 | cut -d: -f2 || true)"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { cat "$work/serve.err" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ng1="$(free_port)"
ng2="$(free_port)"
cat >"$work/nginx.conf" <<CONF
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/b; proxy_temp_path $work/p; fastcgi_temp_path $work/f; uwsgi_temp_path $work/u; scgi_temp_path $work/s;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$ng1; location / { return 200 "ok\n"; } }
  server { listen 127.0.0.1:$ng2 http2; location / { return 200 "ok\n"; } }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" 2>/dev/null
sleep 0.3

# One run: prints "label  req/s  p99 ms  statuses".
run() {
  local label="$1"; shift
  local log="$work/h2load.log"
  rm -f "$log"
  local out
  out="$(h2load -n "$n" -c 64 --log-file="$log" "$@" 2>&1)"
  local rps statuses p99
  rps="$(printf '%s\n' "$out" | sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p')"
  statuses="$(printf '%s\n' "$out" | sed -n 's/^status codes: //p')"
  p99="$(cut -f3 "$log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2f", a[i]/1000}')"
  printf '%-44s %10s req/s   p99 %7s ms   %s\n' "$label" "$rps" "$p99" "$statuses"
}

auth=(-H "authorization: Bearer $token")
run "trov   HTTP/1.1 GET /healthz" --h1 "http://127.0.0.1:$port/healthz"
run "trov   HTTP/2   GET /healthz" -m 10 "http://127.0.0.1:$port/healthz"
run "trov   HTTP/1.1 GET /api/v1/whoami (token)" --h1 "${auth[@]}" "http://127.0.0.1:$port/api/v1/whoami"
run "trov   HTTP/2   GET /api/v1/whoami (token)" -m 10 "${auth[@]}" "http://127.0.0.1:$port/api/v1/whoami"
run "nginx  HTTP/1.1 fixed 200" --h1 "http://127.0.0.1:$ng1/"
run "nginx  HTTP/2   fixed 200" -m 10 "http://127.0.0.1:$ng2/"
