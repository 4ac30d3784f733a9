#!/usr/bin/env bash
# Messages per second and one-way latency through the embedded NATS server
# (natsd) beside the Debian nats-server, in one run on this machine:
# 1 publisher -> 1 subscriber and 1 -> 10, 64-byte payloads. Throughput is
# the publish rate of an unpaced run until every subscriber has all
# messages; latency comes from a run paced at RATE messages per second.
#   bench/nats/run.sh [BUILD_DIR] [MESSAGES] [RATE]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
messages="${2:-1000000}"
rate="${3:-50000}"
cmake --build "$build" -j 6 --target natsd_standalone nats_bench >/dev/null
bench="$build/bench/nats/nats_bench"
natsd="$build/bench/nats/natsd_standalone"
command -v nats-server >/dev/null || { echo "nats-server is not installed" >&2; exit 1; }

. "$here/../lib.sh"
wait_port() { for _ in $(seq 100); do (echo > /dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

port_ref=$(free_port); nats-server -a 127.0.0.1 -p "$port_ref" >/dev/null 2>&1 & pids+=($!)
port_ours=$(free_port); "$natsd" 127.0.0.1 "$port_ours" >/dev/null 2>&1 & pids+=($!)
wait_port "$port_ref"; wait_port "$port_ours"

printf '%-12s %-5s %12s %12s %10s %10s\n' server subs "pub msgs/s" "deliv msg/s" "p50 us" "p99 us"
for subs in 1 10; do
  n=$messages; [ "$subs" -gt 1 ] && n=$((messages / 5))
  for server in nats-server natsd; do
    port=$port_ref; [ "$server" = natsd ] && port=$port_ours
    out=$("$bench" "$port" "$subs" "$n" "$rate")
    tput=$(awk '$1=="throughput"{print $4}' <<<"$out")
    lat=$(awk '$1=="latency"{print $5, $6}' <<<"$out")
    printf '%-12s %-5s %12s %12s %10s %10s\n' "$server" "$subs" "$tput" "$((tput * subs))" $lat
  done
done
