#!/usr/bin/env bash
# SIP benchmark, with sipp as the caller (run as root):
#  1. call set-up rate: sipp places calls at a rising rate (sipp -r) on a
#     sip.call.server whose route sends nothing (INVITE, 100, 180, 200, ACK,
#     BYE from the server, 200); the first rate at which a call fails (a
#     486 once more than 64 calls are up, a time-out) ends the climb.
#  2. pacing under load: ten calls at once, each playing a 3 s WAV file; the
#     RTP arrival times against a perfect 20 ms clock.
# Prints one table.
#
#   bench/sip/run.sh            (VELMORA_BUILD_DIR, default build/)
#   SIP_BENCH_SECONDS=5 SIP_BENCH_MAX_RATE=3200 bench/sip/run.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
SECONDS_PER_RATE="${SIP_BENCH_SECONDS:-3}"
MAX_RATE="${SIP_BENCH_MAX_RATE:-3200}"
. "$ROOT/bench/lib.sh"

command -v sipp >/dev/null || { echo "sipp (Debian sip-tester) is needed" >&2; exit 1; }
bench_configure
bench_build sip-bench velmora sip_rtp_probe
VELMORA="$BUILD_DIR/cmd/velmora/velmora"
PROBE="$BUILD_DIR/bench/sip/sip_rtp_probe"
SCENARIO="$ROOT/tests/fixtures/sip/call-listen.xml"
bench_work_dir

start_velmora() {  # config file
  "$VELMORA" --config "$1" --log-level debug 2>"$WORK/velmora.log" &
  PID=$!
  for _ in $(seq 1 100); do
    grep -q "msg=listening" "$WORK/velmora.log" && return 0
    sleep 0.05
  done
  echo "velmora did not start:" >&2
  cat "$WORK/velmora.log" >&2
  exit 1
}
stop_velmora() {
  kill -INT "$PID"; wait "$PID" || true; PID=""
}

# 1. Set-up rate.
PORT=$(free_port)
cat >"$WORK/setup.yaml" <<YAML
modules:
  - {id: phone, type: sip.call.server, params: {ip: 127.0.0.1, port: $PORT}}
routes:
  - input: phone
    processors:
      - {type: debug.log}
YAML
start_velmora "$WORK/setup.yaml"
printf '%-34s %12s %10s %10s %12s\n' "case" "calls/s" "ok" "failed" "achieved/s"
rate=50
best=0
while [ "$rate" -le "$MAX_RATE" ]; do
  calls=$((rate * SECONDS_PER_RATE))
  begin=$(date +%s.%N)
  set +e
  sipp "127.0.0.1:$PORT" -sf "$SCENARIO" -s 4711 -i 127.0.0.1 -p "$(free_port)" -m "$calls" -r "$rate" -l 1000 \
    -key rtp_ip 127.0.0.1 -key rtp_port 9 -timeout $((SECONDS_PER_RATE * 4 + 10)) -timeout_error -nostdin \
    -trace_stat -stf "$WORK/stat.csv" >/dev/null 2>&1
  set -e
  end=$(date +%s.%N)
  ok=$(tail -1 "$WORK/stat.csv" | awk -F';' '{print $16}')
  failed=$(tail -1 "$WORK/stat.csv" | awk -F';' '{print $18}')
  rm -f "$WORK/stat.csv"
  achieved=$(awk -v n="${ok:-0}" -v a="$begin" -v b="$end" 'BEGIN { printf "%.0f", n / (b - a) }')
  printf '%-34s %12d %10s %10s %12s\n' "set-up at sipp -r $rate" "$rate" "${ok:-?}" "${failed:-?}" "$achieved"
  if [ "${failed:-1}" != "0" ] || [ "${ok:-0}" != "$calls" ]; then break; fi
  best=$rate
  rate=$((rate * 2))
done
printf '%-34s %12d\n' "highest rate without a failure" "$best"
stop_velmora

# 2. Pacing of ten playbacks at once.
PORT=$(free_port)
RTP=$(free_port)
python3 - "$WORK/tone.wav" <<'PY'
import math, struct, sys
rate, secs = 44100, 3.0
data = b''.join(struct.pack('<hh', v, v) for v in (int(16000 * math.sin(2 * math.pi * 440 * i / rate)) for i in range(int(rate * secs))))
fmt = struct.pack('<HHIIHH', 1, 2, rate, rate * 4, 4, 16)
body = b'WAVEfmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' + struct.pack('<I', len(data)) + data
open(sys.argv[1], 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
PY
cat >"$WORK/play.yaml" <<YAML
modules:
  - {id: phone, type: sip.call.server, params: {ip: 127.0.0.1, port: $PORT}}
routes:
  - input: phone
    processors:
      - {type: sip.response.audio.create, params: {preWait: 0, postWait: 0, audioFile: "$WORK/tone.wav"}}
      - {type: router.output, params: {module: phone}}
YAML
start_velmora "$WORK/play.yaml"
"$PROBE" "$RTP" 6 >"$WORK/probe.txt" &
PROBE_PID=$!
sleep 0.2
sipp "127.0.0.1:$PORT" -sf "$SCENARIO" -s 4711 -i 127.0.0.1 -p "$(free_port)" -m 10 -r 100 -l 10 \
  -key rtp_ip 127.0.0.1 -key rtp_port "$RTP" -timeout 20 -timeout_error -nostdin >/dev/null 2>&1 || true
wait "$PROBE_PID"
stop_velmora
read -r line <"$WORK/probe.txt"
val() { echo "$line" | tr ' ' '\n' | grep "^$1=" | cut -d= -f2; }
printf '%-34s %12s\n' "playback streams / packets" "$(val streams) / $(val packets)"
printf '%-34s %12s\n' "offset from 20 ms clock p50 (ms)" "$(val offset_p50_ms)"
printf '%-34s %12s\n' "offset from 20 ms clock p99 (ms)" "$(val offset_p99_ms)"
printf '%-34s %12s\n' "offset from 20 ms clock max (ms)" "$(val offset_max_ms)"
printf '%-34s %12s\n' "packet gap p1 / p50 / p99 (ms)" "$(val gap_p1_ms) / $(val gap_p50_ms) / $(val gap_p99_ms)"
