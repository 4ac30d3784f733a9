#!/usr/bin/env bash
# HTTP benchmark: wrk at 50 connections against the velmora binary running
# http.server -> http.response.create -> router.output back to the same
# http.server, beside nginx answering `return 200` with one worker, in the
# same run. Prints one table.
#
#   bench/http/run.sh                 (VELMORA_BUILD_DIR, default build/)
#   HTTP_BENCH_SECONDS=10 HTTP_BENCH_CONNECTIONS=50 HTTP_BENCH_ROUNDS=3 bench/http/run.sh
#
# HTTP_BENCH_BASELINE=/path/to/another/velmora adds a row for that binary
# (an older build, say), measured in the same rounds.
#
# Needs wrk and nginx (Debian packages wrk, nginx-light).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
SECONDS_PER_RUN="${HTTP_BENCH_SECONDS:-10}"
CONNECTIONS="${HTTP_BENCH_CONNECTIONS:-50}"
THREADS="${HTTP_BENCH_THREADS:-2}"
# The servers take turns this many times; the table shows the round with the
# median requests per second of each (a shared machine is noisy).
ROUNDS="${HTTP_BENCH_ROUNDS:-3}"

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
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

if ! cmake --build "$BUILD_DIR" --target velmora >"$WORK/build.log" 2>&1; then
  cat "$WORK/build.log" >&2
  exit 1
fi
VELMORA="$BUILD_DIR/cmd/velmora/velmora"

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
NGINX_PID=$!

VELMORA_PORT="$(free_port)"
cat >"$WORK/velmora.yaml" <<CONF
modules:
  - id: web
    type: http.server
    params:
      port: $VELMORA_PORT
routes:
  - input: web
    processors:
      - type: http.response.create
        params:
          status: 200
          body: ok
      - type: router.output
        params:
          module: web
CONF
"$VELMORA" --config "$WORK/velmora.yaml" --log-level warn 2>"$WORK/velmora.log" &
PIDS+=($!)
VELMORA_PID=$!
wait_port "$NGINX_PORT"
wait_port "$VELMORA_PORT"

SERVERS=(nginx velmora)
if [ -n "${HTTP_BENCH_BASELINE:-}" ]; then
  BASELINE_PORT="$(free_port)"
  sed "s/port: $VELMORA_PORT/port: $BASELINE_PORT/" "$WORK/velmora.yaml" >"$WORK/baseline.yaml"
  "$HTTP_BENCH_BASELINE" --config "$WORK/baseline.yaml" --log-level warn 2>"$WORK/baseline.log" &
  PIDS+=($!)
  BASELINE_PID=$!
  wait_port "$BASELINE_PORT"
  SERVERS+=(baseline)
fi

# wrk's latency figures in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) { sub(/us$/, "", v); printf "%.3f", v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); printf "%.3f", v }
    else if (v ~ /s$/) { sub(/s$/, "", v); printf "%.3f", v * 1000 }
    else printf "%s", v }'
}

# CPU time a process has used, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

declare -A RESULTS
# One run: "requests/s p50 p99 cpu errors..." appended to RESULTS[name].
measure() {
  local name="$1" url="$2" pid="$3" out before after cpu rps p50 p99 errs
  wrk -t"$THREADS" -c"$CONNECTIONS" -d1s "$url" >/dev/null 2>&1 || true  # warm-up
  before="$(cpu_ticks "$pid")"
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency "$url")"
  after="$(cpu_ticks "$pid")"
  # Share of one core the server used while measured.
  cpu="$(awk -v a="$before" -v b="$after" -v t="$(getconf CLK_TCK)" -v s="$SECONDS_PER_RUN" \
    'BEGIN { printf "%.0f%%", 100 * (b - a) / t / s }')"
  rps="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")"
  p50="$(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")")"
  p99="$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
  errs="$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')"
  RESULTS[$name]+="$rps $p50 $p99 $cpu $errs"$'\n'
}
# The median round by requests per second.
median() { sort -n <<<"${RESULTS[$1]%$'\n'}" | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'; }

for _ in $(seq 1 "$ROUNDS"); do
  measure nginx "http://127.0.0.1:$NGINX_PORT/" "$NGINX_PID"
  measure velmora "http://127.0.0.1:$VELMORA_PORT/" "$VELMORA_PID"
  if [ -n "${BASELINE_PID:-}" ]; then measure baseline "http://127.0.0.1:$BASELINE_PORT/" "$BASELINE_PID"; fi
done
declare -A RPS P50 P99 CPU ERRS
for name in "${SERVERS[@]}"; do
  read -r RPS[$name] P50[$name] P99[$name] CPU[$name] ERRS[$name] <<<"$(median "$name")"
done

ratio="$(awk -v a="${RPS[velmora]}" -v b="${RPS[nginx]}" 'BEGIN { printf "%.0f%%", 100 * a / b }')"
printf '\nHTTP request/response, wrk -t%s -c%s -d%ss, median of %s rounds, on %s cores\n' "$THREADS" "$CONNECTIONS" \
  "$SECONDS_PER_RUN" "$ROUNDS" "$(nproc)"
row() { printf '%-62s %11s %8s %8s %6s  %s\n' "$@"; }
row "server" "requests/s" "p50 ms" "p99 ms" "CPU" "errors"
row "nginx return 200 (1 worker)" "${RPS[nginx]}" "${P50[nginx]}" "${P99[nginx]}" "${CPU[nginx]}" "${ERRS[nginx]:-}"
row "velmora http.server -> http.response.create -> router.output" "${RPS[velmora]}" "${P50[velmora]}" \
  "${P99[velmora]}" "${CPU[velmora]}" "${ERRS[velmora]:-}"
if [ -n "${BASELINE_PID:-}" ]; then
  row "the same, baseline binary (HTTP_BENCH_BASELINE)" "${RPS[baseline]}" "${P50[baseline]}" "${P99[baseline]}" "${CPU[baseline]}" \
    "${ERRS[baseline]:-}"
fi
row "Node-RED http in -> http response" "-" "-" "-" "-" "not run: no other router is installed here"
printf 'velmora / nginx: %s of the requests per second (target 30%%, p99 under 5 ms); load average %s\n' "$ratio" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
