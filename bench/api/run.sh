#!/usr/bin/env bash
# Control API benchmark: wrk with 50 connections on GET /health and
# GET /api/v1/config of the velmora command, and the cost of one routed
# input with 0, 1 and 10 WebSocket subscribers. Prints one table.
#
#   bench/api/run.sh                 (VELMORA_BUILD_DIR, default build/)
#   API_BENCH_SECONDS=10 bench/api/run.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
RUN_SECONDS="${API_BENCH_SECONDS:-5}"
CONNECTIONS=50
THREADS="${API_BENCH_THREADS:-4}"
. "$ROOT/bench/lib.sh"

if ! command -v wrk >/dev/null 2>&1; then
  echo "wrk is not installed (Debian package wrk)" >&2
  exit 1
fi
bench_configure
cmake --build "$BUILD_DIR" --target velmora api_broadcast_bench >/dev/null

VELMORA="$BUILD_DIR/cmd/velmora/velmora"
BROADCAST="$BUILD_DIR/bench/api/api_broadcast_bench"
bench_work_dir

PORT="$(free_port)"
# A configuration of realistic size for GET /api/v1/config.
cat >"$WORK/config.yaml" <<YAML
api:
  enabled: true
  port: $PORT
modules:
  - id: desk
    type: net.udp.client
    params:
      host: 127.0.0.1
      port: 9
  - id: lights
    type: net.udp.client
    params:
      host: 127.0.0.1
      port: 9
routes:
  - input: desk
  - input: lights
    processors:
      - type: time.sleep
        params:
          duration: 0
YAML
"$VELMORA" --config "$WORK/config.yaml" --log-level warn 2>"$WORK/velmora.log" &
PID=$!
for _ in $(seq 1 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
  sleep 0.05
done

ROWS=()
http_row() {
  local path=$1 out rps p50 p99
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${RUN_SECONDS}s" --latency "http://127.0.0.1:$PORT$path")"
  rps="$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  if grep -q 'Non-2xx' <<<"$out"; then rps="$rps (non-2xx!)"; fi
  ROWS+=("GET $path, $CONNECTIONS connections|$rps req/s|p50 $p50, p99 $p99")
}
http_row /health
http_row /api/v1/config

csv="$("$BROADCAST" --benchmark_format=csv --benchmark_min_time=1 2>/dev/null | grep '^"BM_')"
while IFS=, read -r name iterations real cpu unit _bytes _items _label _err _msg delivered; do
  subs="$(tr -d '"' <<<"$name" | cut -d/ -f2)"
  ROWS+=("one input, $subs WebSocket subscribers|$(printf '%.0f' "$real") ${unit}/input|router thread CPU $(printf '%.0f' "$cpu") ${unit}; $(printf '%.2f' "${delivered:-0}") events delivered per subscriber and input")
done <<<"$csv"

printf '%-44s | %-18s | %s\n' "case" "figure" "detail"
printf '%s\n' "--------------------------------------------------------------------------------------------------------"
for row in "${ROWS[@]}"; do
  IFS='|' read -r a b c <<<"$row"
  printf '%-44s | %-18s | %s\n' "$a" "$b" "$c"
done
