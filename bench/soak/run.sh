#!/usr/bin/env bash
# Soak of the OSC show path: 50,000 datagrams a second through velmora for
# DURATION seconds (default 600) with 200 reconfigurations through the
# control API, 20 WebSocket event clients and 10 TCP clients that never
# read. Prints one table: datagrams in and out, lost inside and outside the
# reconfiguration windows, RSS and descriptors before and after.
#
#   bench/soak/run.sh                       (VELMORA_BUILD_DIR, default build/)
#   DURATION=120 RATE=50000 UPDATES=200 bench/soak/run.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD_DIR="${VELMORA_BUILD_DIR:-$ROOT/build}"
export DURATION="${DURATION:-600}" RATE="${RATE:-50000}" UPDATES="${UPDATES:-200}"
export WS_CLIENTS="${WS_CLIENTS:-20}" TCP_CLIENTS="${TCP_CLIENTS:-10}"
. "$ROOT/bench/lib.sh"

bench_configure
bench_build soak velmora
exec python3 "$ROOT/bench/soak/soak.py" "$BUILD_DIR/cmd/velmora/velmora"
