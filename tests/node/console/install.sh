#!/usr/bin/env bash
# Installs the browser driver (puppeteer-core; the browser is Debian's chromium) into node_modules here,
# exactly as package-lock.json pins it. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v npm >/dev/null 2>&1; then
  echo "npm is not installed" >&2
  exit 1
fi
if [ -f node_modules/puppeteer-core/package.json ] && [ node_modules/.package-lock.json -nt package-lock.json ]; then
  exit 0
fi
npm ci --ignore-scripts --no-audit --no-fund
