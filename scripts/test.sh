#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The last line is
# ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# npm packages of the test peers; a registry hiccup gets two more tries, and
# a peer that still cannot be installed makes its tests skip, not the run fail.
for installer in tests/node/*/install.sh; do
  [ -f "$installer" ] || continue
  bash "$installer" || { sleep 5; bash "$installer"; } || { sleep 15; bash "$installer"; } ||
    echo "warning: $installer failed; the tests that need it will skip" >&2
done
bash scripts/build.sh
BUILD_DIR="${VELMORA_BUILD_DIR:-build}"
log="$(mktemp)"
status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" --timeout 600) 2>&1 | tee "$log" || status=$?
# VELMORA_TEST_SANITIZE=address,undefined (or thread) runs the suite once
# more in a sanitizer build before the summary.
if [ "$status" -eq 0 ] && [ -n "${VELMORA_TEST_SANITIZE:-}" ]; then
  SAN_DIR="${BUILD_DIR}-sanitize"
  VELMORA_BUILD_DIR="$SAN_DIR" bash scripts/build.sh -DVELMORA_SANITIZE="$VELMORA_TEST_SANITIZE" 2>&1 | tail -n 3
  (cd "$SAN_DIR" && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$(nproc)" --timeout 900) 2>&1 |
    tee -a "$log" || status=$?
fi
grep -E 'tests passed|tests failed' "$log" | tail -n 1
rm -f "$log"
exit "$status"
