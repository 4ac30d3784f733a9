#!/usr/bin/env bash
# UDP relay benchmark: the velmora command on the show path (net.udp.server
# -> osc.message.decode -> osc.message.create -> osc.message.encode ->
# router.output -> net.udp.client) with 1, 4 and 16 routes on the input, the
# same command forwarding bytes untouched, a relaying route beside one that
# sleeps 10 ms, and the raw C relay (recv -> send) as the ceiling, in the same
# run, under the same loads. Prints one table.
#
#   bench/udp-relay/run.sh            (VELMORA_BUILD_DIR, default build/)
#   UDP_BENCH_SECONDS=5 bench/udp-relay/run.sh
#   UDP_BENCH_RELAY_CPUS=2,3 UDP_BENCH_LOAD_CPUS=4,5 bench/udp-relay/run.sh
#
# The relay under test (raw or velmora) and the load generator run pinned to
# their own CPUs (taskset), so that runs compare on a shared machine.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
RUN_SECONDS="${UDP_BENCH_SECONDS:-3}"
SIZE="${UDP_BENCH_SIZE:-32}"
RELAY_CPUS="${UDP_BENCH_RELAY_CPUS:-2,3}"
LOAD_CPUS="${UDP_BENCH_LOAD_CPUS:-4,5}"
ONLY="${UDP_BENCH_ONLY:-}"  # a space-separated list of row names to run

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

loadgen() { taskset -c "$LOAD_CPUS" "$LOADGEN" "$@"; }

# Waits until datagrams come through the relay on IN -> OUT.
wait_ready() {
  local in=$1 out=$2
  for _ in $(seq 1 50); do
    if loadgen --target "$in" --listen "$out" --mode rate --rate 1000 --seconds 0.05 ${OSC:+--osc 1} | grep -qv 'received=0 '; then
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
    line="$(loadgen --target "$in" --listen "$out" --seconds "$RUN_SECONDS" --size "$SIZE" ${OSC:+--osc 1} "${args[@]}")"
    ROWS+=("$(printf '| %-14s | %-10s | %13s | %15s | %7s | %7s | %7s |' "$relay" "$load" \
      "$(field offered "$line")" "$(field delivered "$line")" "$(field loss "$line")" \
      "$(field p50 "$line")" "$(field p99 "$line")")")
  done
}

wanted() { [ -z "$ONLY" ] || [[ " $ONLY " == *" $1 "* ]]; }

# run_velmora NAME CONFIG: starts the command pinned, measures, stops it.
run_velmora() {
  local name=$1 cfg=$2
  taskset -c "$RELAY_CPUS" "$VELMORA" --config "$cfg" --log-level warn 2>"$cfg.log" & RELAY_PID=$!
  wait_ready "$IN" "$OUT"
  measure "$name" "$IN" "$OUT"
  stop_relay
}

modules_yaml() {
  cat <<YAML
modules:
  - id: in
    type: net.udp.server
    params: {ip: 127.0.0.1, port: $IN}
  - id: out
    type: net.udp.client
    params: {host: 127.0.0.1, port: $OUT}
routes:
YAML
}

show_route_yaml() {
  cat <<YAML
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
}

# A route of a cue family that does not concern this message.
filler_route_yaml() {
  cat <<YAML
  - input: in
    processors:
      - type: string.decode
      - type: filter.regex
        params: {pattern: "^/cue/[0-9]+/go$"}
YAML
}

# Raw C relay.
if wanted raw; then
  IN="$(loadgen --free-port)"; OUT="$(loadgen --free-port)"
  taskset -c "$RELAY_CPUS" "$RAW" "$IN" "$OUT" & RELAY_PID=$!
  wait_ready "$IN" "$OUT"
  measure "raw C" "$IN" "$OUT"
  stop_relay
fi

# velmora forwarding bytes.
if wanted bytes; then
  IN="$(loadgen --free-port)"; OUT="$(loadgen --free-port)"
  { modules_yaml; cat <<YAML
  - input: in
    processors:
      - type: router.output
        params:
          module: out
YAML
  } >"$WORK/bytes.yaml"
  run_velmora "vel. bytes" "$WORK/bytes.yaml"
fi

# velmora on the OSC show path with 1, 4 and 16 routes on the input.
OSC=1
for n in 1 4 16; do
  wanted "osc$n" || continue
  IN="$(loadgen --free-port)"; OUT="$(loadgen --free-port)"
  { modules_yaml; show_route_yaml; for _ in $(seq 2 "$n"); do filler_route_yaml; done; } >"$WORK/osc$n.yaml"
  run_velmora "vel. OSC x$n" "$WORK/osc$n.yaml"
done

# A relaying route beside one that sleeps 10 ms on the same input: the
# relay's rate must not fall to the sleeper's (about 100/s).
if wanted sleep; then
  IN="$(loadgen --free-port)"; OUT="$(loadgen --free-port)"
  { modules_yaml; show_route_yaml; cat <<YAML
  - input: in
    processors:
      - type: time.sleep
        params: {duration: 10}
YAML
  } >"$WORK/sleep.yaml"
  run_velmora "vel. OSC+sleep" "$WORK/sleep.yaml"
fi
unset OSC

echo "UDP relay, ${SIZE}-byte datagrams (28-byte OSC messages on the OSC rows), ${RUN_SECONDS} s per load, 127.0.0.1,"
echo "relay on CPUs $RELAY_CPUS, load generator on CPUs $LOAD_CPUS, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(OSC xN: N routes on the input, the first relays, the others decode a string and run a non-matching filter.regex)"
echo "| relay          | load       | offered msg/s | delivered msg/s | loss %  | p50 us  | p99 us  |"
echo "|----------------|------------|---------------|-----------------|---------|---------|---------|"
printf '%s\n' "${ROWS[@]}"
