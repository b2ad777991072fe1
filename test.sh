#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

./install.sh
# CMake's default generator for a new build folder (so CI, on a fresh clone,
# builds the way `cmake -S . -B build && cmake --build build` does); a
# folder made before, say with -G Ninja, keeps its own.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
