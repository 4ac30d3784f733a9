#!/usr/bin/env bash
# Installs the browser driver (puppeteer-core; the browser is Debian's chromium) into node_modules here,
# exactly as package-lock.json pins it. Safe to run again.
exec bash "$(dirname "$0")/../install-package.sh" "$(dirname "$0")" puppeteer-core
