#!/usr/bin/env bash
# UDP relay benchmark: the velmora command on the show path (net.udp.server
# -> osc.message.decode -> osc.message.create -> osc.message.encode ->
# router.output -> net.udp.client), the same command forwarding bytes
# untouched, and the raw C relay (recv -> send) as the ceiling, in the same
# run, under the same loads. Prints one table.
#
#   bench/udp-relay/run.sh            (VELMORA_BUILD_DIR, default build/)
#   UDP_BENCH_SECONDS=5 bench/udp-relay/run.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
RUN_SECONDS="${UDP_BENCH_SECONDS:-3}"
SIZE="${UDP_BENCH_SIZE:-32}"

if [ ! -f "$BUILD_DIR/build.ninja" ] && [ ! -f "$BUILD_DIR/Makefile" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! cmake --build "$BUILD_DIR" --target velmora udp_raw_relay udp_loadgen >"${TMPDIR:-/tmp}/udp-relay-build.log" 2>&1; then
  cat "${TMPDIR:-/tmp}/udp-relay-build.log" >&2
  exit 1
fi

LOADGEN="$BUILD_DIR/bench/udp-relay/udp_loadgen"
RAW="$BUILD_DIR/bench/udp-relay/udp_raw_relay"
VELMORA="$BUILD_DIR/cmd/velmora/velmora"
WORK="$(mktemp -d)"
RELAY_PID=""

cleanup() {
  if [ -n "$RELAY_PID" ]; then kill -INT "$RELAY_PID" 2>/dev/null || true; wait "$RELAY_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# Waits until datagrams come through the relay on IN -> OUT.
wait_ready() {
  local in=$1 out=$2
  for _ in $(seq 1 50); do
    if "$LOADGEN" --target "$in" --listen "$out" --mode rate --rate 1000 --seconds 0.05 ${OSC:+--osc 1} | grep -qv 'received=0 '; then
      return 0
    fi
  done
  echo "relay on $in did not come up" >&2
  return 1
}

stop_relay() {
  kill -INT "$RELAY_PID"
  wait "$RELAY_PID" || true
  RELAY_PID=""
}

# field NAME LINE
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }

ROWS=()
measure() {
  local relay=$1 in=$2 out=$3
  local load args line
  for load in "max" "window 64" "20000/s"; do
    case "$load" in
      max) args=(--mode max) ;;
      window*) args=(--mode window --window 64) ;;
      *) args=(--mode rate --rate 20000) ;;
    esac
    line="$("$LOADGEN" --target "$in" --listen "$out" --seconds "$RUN_SECONDS" --size "$SIZE" ${OSC:+--osc 1} "${args[@]}")"
    ROWS+=("$(printf '| %-8s | %-10s | %13s | %15s | %7s | %7s | %7s |' "$relay" "$load" \
      "$(field offered "$line")" "$(field delivered "$line")" "$(field loss "$line")" \
      "$(field p50 "$line")" "$(field p99 "$line")")")
  done
}

# Raw C relay.
IN="$("$LOADGEN" --free-port)"; OUT="$("$LOADGEN" --free-port)"
"$RAW" "$IN" "$OUT" & RELAY_PID=$!
wait_ready "$IN" "$OUT"
measure "raw C" "$IN" "$OUT"
stop_relay

# velmora.
IN="$("$LOADGEN" --free-port)"; OUT="$("$LOADGEN" --free-port)"
cat >"$WORK/relay.yaml" <<YAML
api:
  enabled: false
  port: 8080
modules:
  - id: in
    type: net.udp.server
    params:
      ip: 127.0.0.1
      port: $IN
  - id: out
    type: net.udp.client
    params:
      host: 127.0.0.1
      port: $OUT
routes:
  - input: in
    processors:
      - type: router.output
        params:
          module: out
YAML
"$VELMORA" --config "$WORK/relay.yaml" --log-level warn 2>"$WORK/velmora.log" & RELAY_PID=$!
wait_ready "$IN" "$OUT"
measure "velmora" "$IN" "$OUT"
stop_relay

# velmora on the OSC show path.
IN="$("$LOADGEN" --free-port)"; OUT="$("$LOADGEN" --free-port)"
cat >"$WORK/osc.yaml" <<YAML
modules:
  - id: in
    type: net.udp.server
    params: {ip: 127.0.0.1, port: $IN}
  - id: out
    type: net.udp.client
    params: {host: 127.0.0.1, port: $OUT}
routes:
  - input: in
    processors:
      - type: osc.message.decode
      - type: osc.message.create
        params:
          address: "/relay{{.Payload.Address}}"
          args:
            - "{{with index .Payload.Args 0}}{{.Value}}{{end}}"
            - "{{with index .Payload.Args 1}}{{.Value}}{{end}}"
          types: hh
      - type: osc.message.encode
      - type: router.output
        params: {module: out}
YAML
"$VELMORA" --config "$WORK/osc.yaml" --log-level warn 2>"$WORK/velmora-osc.log" & RELAY_PID=$!
OSC=1
wait_ready "$IN" "$OUT"
measure "vel. OSC" "$IN" "$OUT"
stop_relay
unset OSC

echo "UDP relay, ${SIZE}-byte datagrams (28-byte OSC messages on the OSC path), ${RUN_SECONDS} s per load, 127.0.0.1, $(nproc) CPUs"
echo "| relay    | load       | offered msg/s | delivered msg/s | loss %  | p50 us  | p99 us  |"
echo "|----------|------------|---------------|-----------------|---------|---------|---------|"
printf '%s\n' "${ROWS[@]}"
