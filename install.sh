#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the runs need.
# Run as root on Debian 12; installs only what is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    gcc-arm-none-eabi
    libunicorn-dev libdynarmic-dev libtomlplusplus-dev libfmt-dev libcli11-dev
    libfreetype-dev libpng-dev zlib1g-dev xfonts-base
    libsndfile1-dev espeak-ng sox
    googletest libgtest-dev
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
