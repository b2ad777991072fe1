#!/usr/bin/env bash
# Installs every Debian package the build and the runs need; with --tests
# also what only the tests need (the sanitizer and fuzz build, a browser for
# report.html). Run as root on Debian 12; installs only what is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    gcc-arm-none-eabi
    libunicorn-dev libdynarmic-dev libtomlplusplus-dev libfmt-dev libcli11-dev
    libfreetype-dev libpng-dev zlib1g-dev xfonts-base
    libsndfile1-dev espeak-ng sox
    libdw-dev
    googletest libgtest-dev nlohmann-json3-dev
)
# What only the tests need: clang and libFuzzer for the sanitizer build and
# the fuzz targets, headless Chromium and its WebDriver to open report.html
# as a user does, the clients the debugger and coverage tests drive, and
# xmllint to check phone test's JUnit XML against its schema.
test_packages=(
    clang-14 libfuzzer-14-dev
    chromium chromium-driver python3-selenium
    gdb-multiarch lcov
    libxml2-utils
)
if [[ ${1:-} == --tests ]]; then
    packages+=("${test_packages[@]}")
fi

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
