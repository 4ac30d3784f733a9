#!/usr/bin/env bash
# Installs the WebSocket test server's package into node_modules here,
# exactly as package-lock.json pins it. Safe to run again.
exec bash "$(dirname "$0")/../install-package.sh" "$(dirname "$0")" ws
