#!/usr/bin/env bash
# Store benchmark: kv.set and kv.get round trips per second on routes of a
# real router against a local redis-server (one route, and 8 routes at
# once), beside redis-benchmark's SET and GET with the same number of
# connections in the same run; db.query inserts and selects per second on
# a file database, in the file's own journal mode and in WAL. One table.
#
#   bench/store/run.sh                 (VELMORA_BUILD_DIR, default build/)
#   STORE_BENCH_SECONDS=5 STORE_BENCH_ROUTES=8 bench/store/run.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
SECONDS_EACH="${STORE_BENCH_SECONDS:-3}"
ROUTES="${STORE_BENCH_ROUTES:-8}"
. "$ROOT/bench/lib.sh"

for tool in redis-server redis-cli redis-benchmark; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (Debian package redis-server / redis-tools)" >&2
    exit 1
  fi
done
bench_configure
cmake --build "$BUILD_DIR" --target store_route_bench >/dev/null

BENCH="$BUILD_DIR/bench/store/store_route_bench"
WORK="$(mktemp -d)"
PORT=""
cleanup() {
  if [ -n "$PORT" ]; then redis-cli -p "$PORT" shutdown nosave >/dev/null 2>&1 || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

PORT="$(free_port)"
redis-server --port "$PORT" --bind 127.0.0.1 --save '' --appendonly no --daemonize yes \
  --dir "$WORK" --logfile "$WORK/redis.log" --pidfile "$WORK/redis.pid"
for _ in $(seq 1 100); do
  if [ "$(redis-cli -p "$PORT" ping 2>/dev/null)" = "PONG" ]; then break; fi
  sleep 0.05
done

ROWS=()
per_second() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }

# redis-benchmark: requests per second of SET and GET, one request in
# flight per connection, as many connections as routes.
for clients in 1 "$ROUTES"; do
  requests=$((clients * 20000))
  csv="$(redis-benchmark -p "$PORT" -c "$clients" -n "$requests" -P 1 -t set,get -d 8 --csv 2>/dev/null)"
  for op in SET GET; do
    rps="$(awk -F, -v op="\"$op\"" '$1 == op { gsub(/"/, "", $2); printf "%.0f", $2 }' <<<"$csv")"
    ROWS+=("redis-benchmark $op|$clients|$rps/s|$clients connection(s), no pipelining")
  done
done

while IFS=, read -r name threads ops secs; do
  rps="$(per_second "$ops" "$secs")"
  case "$name" in
    kv.*) detail="$threads route(s) at once, one redis round trip each" ;;
    *) detail="$threads route(s) at once, file database, $ops in ${secs}s" ;;
  esac
  ROWS+=("$name|$threads|$rps/s|$detail")
done < <("$BENCH" "$PORT" "$WORK" "$SECONDS_EACH" "$ROUTES" 2>"$WORK/bench.log")
if grep -q "failed" "$WORK/bench.log"; then grep "failed" "$WORK/bench.log" >&2; fi

printf '%-28s | %-7s | %-10s | %s\n' "case" "routes" "rate" "detail"
printf '%s\n' "------------------------------------------------------------------------------------------------"
for row in "${ROWS[@]}"; do
  IFS='|' read -r a b c d <<<"$row"
  printf '%-28s | %-7s | %-10s | %s\n' "$a" "$b" "$c" "$d"
done
