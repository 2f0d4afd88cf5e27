#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the service need.
# Idempotent: does nothing (and prints nothing) when all of them are there.
set -euo pipefail

PACKAGES=(
    build-essential g++ cmake make pkg-config
    googletest libgtest-dev libgmock-dev
    nlohmann-json3-dev
    libtinyxml2-dev
    libsqlite3-dev libsqlitecpp-dev
    libssl-dev openssl
    libpaho-mqtt-dev libpaho-mqttpp-dev
    mosquitto mosquitto-clients
    libcli11-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
