#!/usr/bin/env bash
# Installs the NATS test client's package into node_modules here,
# exactly as package-lock.json pins it. Safe to run again.
exec bash "$(dirname "$0")/../install-package.sh" "$(dirname "$0")" nats
