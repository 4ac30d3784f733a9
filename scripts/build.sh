#!/usr/bin/env bash
# Configures and builds into ./build (or $VELMORA_BUILD_DIR). Arguments of the
# form -DNAME=VALUE go to the configuration; the others name targets to build
# (all when none).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${VELMORA_BUILD_DIR:-build}"
GENERATOR=()
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then GENERATOR=(-G Ninja); fi
DEFINES=()
TARGETS=()
for a in "$@"; do
  case "$a" in
    -D*) DEFINES+=("$a") ;;
    *) TARGETS+=(--target "$a") ;;
  esac
done
cmake -S . -B "$BUILD_DIR" "${GENERATOR[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${DEFINES[@]}"
cmake --build "$BUILD_DIR" -j "$(nproc)" "${TARGETS[@]}"
