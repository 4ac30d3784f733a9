#!/usr/bin/env bash
# What the operator's tools cost the UDP relay (net.udp.server ->
# router.output -> net.udp.client, API on): messages per second and latency
# with nothing attached, with a Prometheus-style scraper of /metrics at
# 1 Hz, and with one headless chromium on the console's live monitor.
# Prints one table.
#
#   bench/console/run.sh            (VELMORA_BUILD_DIR, default build/)
#   CONSOLE_BENCH_SECONDS=5 bench/console/run.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
RUN_SECONDS="${CONSOLE_BENCH_SECONDS:-5}"
. "$ROOT/bench/lib.sh"

bench_configure
bench_build console-bench velmora udp_loadgen
bash "$ROOT/tests/node/console/install.sh" >/dev/null

LOADGEN="$BUILD_DIR/bench/udp-relay/udp_loadgen"
VELMORA="$BUILD_DIR/cmd/velmora/velmora"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

IN="$("$LOADGEN" --free-port)"; OUT="$("$LOADGEN" --free-port)"; API="$("$LOADGEN" --free-port)"
cat >"$WORK/relay.yaml" <<YAML
api: {enabled: true, port: $API}
modules:
  - {id: in, type: net.udp.server, params: {ip: 127.0.0.1, port: $IN}}
  - {id: out, type: net.udp.client, params: {host: 127.0.0.1, port: $OUT}}
routes:
  - input: in
    processors:
      - {type: router.output, params: {module: out}}
YAML
"$VELMORA" --config "$WORK/relay.yaml" --log-level warn 2>"$WORK/velmora.log" & PIDS+=($!)
for _ in $(seq 1 50); do
  if "$LOADGEN" --target "$IN" --listen "$OUT" --mode rate --rate 1000 --seconds 0.05 | grep -qv 'received=0 '; then break; fi
done

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
ROWS=()
measure() {
  local label=$1 load args line
  for load in "max" "20000/s"; do
    case "$load" in
      max) args=(--mode max) ;;
      *) args=(--mode rate --rate 20000) ;;
    esac
    line="$("$LOADGEN" --target "$IN" --listen "$OUT" --seconds "$RUN_SECONDS" --size 32 "${args[@]}")"
    ROWS+=("$(printf '| %-22s | %-8s | %15s | %7s | %7s | %7s |' "$label" "$load" \
      "$(field delivered "$line")" "$(field loss "$line")" "$(field p50 "$line")" "$(field p99 "$line")")")
  done
}

measure "nothing attached"

# The scraper: one GET /metrics a second, as Prometheus does by default.
( while :; do curl -s -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$API/metrics" >>"$WORK/scrapes"; sleep 1; done ) &
SCRAPER=$!; PIDS+=($SCRAPER)
measure "/metrics scraped 1 Hz"
kill "$SCRAPER"; wait "$SCRAPER" 2>/dev/null || true
SCRAPE_MS="$(awk '{s+=$1; n++} END {if (n) printf "%.2f", 1000*s/n}' "$WORK/scrapes")"
SCRAPE_BYTES="$(curl -s "http://127.0.0.1:$API/metrics" | wc -c)"

node "$ROOT/bench/console/attach.js" "http://127.0.0.1:$API/" >"$WORK/browser.log" 2>&1 & BROWSER=$!; PIDS+=($BROWSER)
for _ in $(seq 1 100); do grep -q attached "$WORK/browser.log" && break; sleep 0.1; done
grep -q attached "$WORK/browser.log" || { cat "$WORK/browser.log" >&2; exit 1; }
measure "console monitor open"
kill -TERM "$BROWSER"; wait "$BROWSER" 2>/dev/null || true

echo "UDP relay with the control API on, 32-byte datagrams, ${RUN_SECONDS} s per load, 127.0.0.1, $(nproc) CPUs"
echo "one /metrics scrape: ${SCRAPE_MS} ms, ${SCRAPE_BYTES} bytes; $(grep -o 'page counted.*' "$WORK/browser.log" || echo 'page count unknown')"
echo "| attached               | load     | delivered msg/s | loss %  | p50 us  | p99 us  |"
echo "|------------------------|----------|-----------------|---------|---------|---------|"
printf '%s\n' "${ROWS[@]}"
