#!/usr/bin/env bash
# MIDI benchmark on a private JACK server with the dummy driver: a peer's
# note-on goes through velmora (midi.input -> router.output -> midi.output)
# and back to the peer. Prints latency (p50/p99) and messages per second.
#
#   bench/midi/run.sh     (VELMORA_BUILD_DIR, default build/; MIDI_BENCH_SECONDS, default 5)
# The dummy driver's period decides the floor: 256 frames at 48 kHz = 5.3 ms
# per cycle, so latencies are about one or two periods; MIDI_BENCH_PERIOD
# changes it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
SECONDS_RUN="${MIDI_BENCH_SECONDS:-5}"
PERIOD="${MIDI_BENCH_PERIOD:-256}"
cmake --build "$BUILD_DIR" --target velmora midi_peer_bench >/dev/null
PEER="$BUILD_DIR/bench/midi/midi_peer_bench"
VELMORA="$BUILD_DIR/cmd/velmora/velmora"
WORK="$(mktemp -d)"
export JACK_DEFAULT_SERVER="velmora-bench-$$" JACK_NO_START_SERVER=1 VELMORA_MIDI_API=jack
JACKD_PID=""; VEL_PID=""
cleanup() {
  [ -n "$VEL_PID" ] && kill -INT "$VEL_PID" 2>/dev/null; [ -n "$VEL_PID" ] && wait "$VEL_PID" 2>/dev/null
  [ -n "$JACKD_PID" ] && kill "$JACKD_PID" 2>/dev/null; [ -n "$JACKD_PID" ] && wait "$JACKD_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p "$PERIOD" >"$WORK/jackd.log" 2>&1 &
JACKD_PID=$!
sleep 1
cat >"$WORK/show.yaml" <<YAML
modules:
  - {id: keys, type: midi.input, params: {port: "bench-out"}}
  - {id: synth, type: midi.output, params: {port: "bench-in"}}
routes:
  - input: keys
    processors:
      - {type: router.output, params: {module: synth}}
YAML
run_peer() {
  local client="peer$$-$1"; shift
  # velmora looks its ports up once at start, so the peer's ports come first.
  "$PEER" "$client" "$@" >"$WORK/peer.out" 2>"$WORK/peer.err" &
  local peer=$!
  for _ in $(seq 1 50); do grep -q "ports open" "$WORK/peer.err" 2>/dev/null && break; sleep 0.1; done
  "$VELMORA" --config "$WORK/show.yaml" >"$WORK/velmora.log" 2>&1 &
  VEL_PID=$!
  wait "$peer" || { cat "$WORK/peer.err" "$WORK/velmora.log" >&2; exit 1; }
  kill -INT "$VEL_PID"; wait "$VEL_PID" 2>/dev/null || true; VEL_PID=""
  cat "$WORK/peer.out"
}
lat="$(run_peer a latency 2000)"
rate="$(run_peer b rate "$SECONDS_RUN")"
p50="$(sed -n 's/.*p50_us=\([0-9]*\).*/\1/p' <<<"$lat")"
p99="$(sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' <<<"$lat")"
mps="$(sed -n 's/.*msg_per_s=\([0-9]*\).*/\1/p' <<<"$rate")"
echo "| path | period | p50 µs | p99 µs | msg/s (64 in flight) |"
echo "|---|---|---|---|---|"
echo "| midi.input -> router.output -> midi.output, JACK dummy | $PERIOD frames @ 48 kHz | $p50 | $p99 | $mps |"
