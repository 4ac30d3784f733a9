#!/usr/bin/env bash
# Installs every system package the build and the tests need. Idempotent and
# non-interactive; runs apt only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libssl-dev libcurl4-openssl-dev
  libcli11-dev libyaml-cpp-dev libsimdjson-dev libre2-dev
  clang-14 lld-14 libmozjs-102-dev wabt
  curl socat liblo-tools tshark wrk
  nginx-light
  json-schema-test-suite
  libsqlite3-dev sqlite3 libhiredis-dev redis-server
  libpaho-mqttpp-dev libpaho-mqtt-dev mosquitto mosquitto-clients
  libnats-dev nats-server
  librtmidi-dev jackd2
  libre-dev librem-dev sip-tester
  golang-go ola python3 python3-prometheus-client iproute2
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another repository that bundles npm; only ask apt when absent.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; answer no.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  # jackd asks whether to allow realtime priority; the tests need none.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
