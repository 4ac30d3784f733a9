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
grep -E 'tests passed|tests failed' "$log" | tail -n 1
rm -f "$log"
exit "$status"
