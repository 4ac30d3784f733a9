#!/usr/bin/env bash
# Coverage-guided fuzzing of every decoder and parser with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer. Builds build-fuzz/ beside
# the checkout (clang-14), runs each target for SECONDS (default 45) on a
# copy of its seed corpus, and prints one table. Crash inputs land in
# build-fuzz/fuzz-out/<target>/.
#   bench/fuzz/run.sh                 all targets
#   bench/fuzz/run.sh json expr       some
#   SECONDS_PER_TARGET=300 JOBS=4 bench/fuzz/run.sh config
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$src/../build-fuzz}"
seconds="${SECONDS_PER_TARGET:-45}"
jobs="${JOBS:-4}"
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(osc artnet psn freed midi framer template expr json config)

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
  -DVELMORA_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target velmora_fuzz >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
printf '%-10s %10s %12s %8s %s\n' target seconds executions crashes corpus
for t in "${targets[@]}"; do
  out="$build/fuzz-out/$t"
  rm -rf "$out"
  mkdir -p "$out/corpus"
  cp "$src/tests/fixtures/fuzz/$t/"* "$out/corpus/" 2>/dev/null || true
  set +e
  "$build/fuzz/fuzz_$t" "$out/corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
    -timeout=10 -artifact_prefix="$out/" -print_final_stats=1 >"$out/log" 2>&1
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/log" | grep -o '[0-9]*$' || echo "?")
  crashes=$(find "$out" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | wc -l)
  corpus=$(find "$out/corpus" -type f | wc -l)
  printf '%-10s %10s %12s %8s %s\n' "$t" "$seconds" "${execs:-?}" "$crashes" "$corpus"
done
