#!/usr/bin/env bash
# Installs the npm packages of one test peer folder into its node_modules,
# exactly as its package-lock.json pins them. Safe to run again: nothing is
# done while the marker package is there and newer than the lock file.
#
#   tests/node/install-package.sh DIR MARKER   (MARKER: a package name, e.g. ws)
set -euo pipefail
cd "$1"
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is not installed" >&2
  exit 1
fi
if [ -f "node_modules/$2/package.json" ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
  exit 0
fi
npm ci --ignore-scripts --no-audit --no-fund
