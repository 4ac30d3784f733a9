#!/usr/bin/env bash
# Installs what is missing, builds, and runs velmora on the example show.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh velmora
exec "${VELMORA_BUILD_DIR:-build}/cmd/velmora/velmora" --config examples/show.yaml "$@"
