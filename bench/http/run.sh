#!/usr/bin/env bash
# HTTP benchmark: wrk at 50 connections against http.server -> a processor
# that makes an HTTPResponse -> router.output back to the same http.server,
# beside nginx answering `return 200` with one worker, in the same run.
# Prints one table.
#
#   bench/http/run.sh                 (VELMORA_BUILD_DIR, default build/)
#   HTTP_BENCH_SECONDS=10 HTTP_BENCH_CONNECTIONS=50 bench/http/run.sh
#
# Needs wrk and nginx (Debian packages wrk, nginx-light or nginx).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
SECONDS_PER_RUN="${HTTP_BENCH_SECONDS:-10}"
CONNECTIONS="${HTTP_BENCH_CONNECTIONS:-50}"
THREADS="${HTTP_BENCH_THREADS:-2}"

for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "$tool is not installed" >&2
    exit 1
  fi
done
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

if [ ! -f "$BUILD_DIR/build.ninja" ] && [ ! -f "$BUILD_DIR/Makefile" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! cmake --build "$BUILD_DIR" --target http_bench_server >"${TMPDIR:-/tmp}/http-bench-build.log" 2>&1; then
  cat "${TMPDIR:-/tmp}/http-bench-build.log" >&2
  exit 1
fi
SERVER="$BUILD_DIR/bench/http/http_bench_server"

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

NGINX_PORT="$(free_port)"
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
error_log $WORK/nginx/logs/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200 "ok"; }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)

VELMORA_PORT="$(free_port)"
"$SERVER" "$VELMORA_PORT" 2>"$WORK/velmora.log" &
PIDS+=($!)
wait_port "$NGINX_PORT"
wait_port "$VELMORA_PORT"

# wrk's latency figures in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "%s", v }'
}

declare -A RPS P50 P99 ERRS
measure() {
  local name="$1" url="$2" out
  wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "$url" >/dev/null 2>&1 || true  # warm-up
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "$url")"
  RPS[$name]="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")"
  P50[$name]="$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
  P99[$name]="$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
  ERRS[$name]="$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')"
}

measure nginx "http://127.0.0.1:$NGINX_PORT/"
measure velmora "http://127.0.0.1:$VELMORA_PORT/"

ratio="$(awk -v a="${RPS[velmora]}" -v b="${RPS[nginx]}" 'BEGIN { printf "%.0f%%", 100 * a / b }')"
printf '\nHTTP request/response, wrk -t%s -c%s -d%ss on %s cores\n' "$THREADS" "$CONNECTIONS" "$SECONDS_PER_RUN" "$(nproc)"
printf '%-48s %12s %10s %10s  %s\n' "server" "requests/s" "p50 ms" "p99 ms" "errors"
printf '%-48s %12s %10s %10s  %s\n' "nginx return 200 (1 worker)" "${RPS[nginx]}" "${P50[nginx]}" "${P99[nginx]}" "${ERRS[nginx]:-}"
printf '%-48s %12s %10s %10s  %s\n' "velmora http.server -> respond -> router.output" "${RPS[velmora]}" "${P50[velmora]}" \
  "${P99[velmora]}" "${ERRS[velmora]:-}"
printf 'velmora / nginx: %s of the requests per second (target 30%%, p99 under 5 ms)\n' "$ratio"
