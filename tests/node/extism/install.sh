#!/usr/bin/env bash
# Installs the reference plug-in host into node_modules here, exactly as
# package-lock.json pins it. Safe to run again.
exec bash "$(dirname "$0")/../install-package.sh" "$(dirname "$0")" @extism/extism
