#!/usr/bin/env bash
# Installs what is missing, builds, and runs a scenario on the simulated phone
# (the built-in default when none is given). Extra arguments go to `phone run`.
set -euo pipefail
cd "$(dirname "$0")"

scenario=${1:-scenarios/day.toml}
shift || true

./install.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
./build/phone/phone run "$scenario" "$@"
