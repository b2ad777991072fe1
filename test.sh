#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite, then the
# same code built again under AddressSanitizer and UndefinedBehaviorSanitizer
# running the suite, the built-in day and a short run of each fuzz target.
# With --quick only the first build and its suite.
set -euo pipefail
cd "$(dirname "$0")"

./install.sh --tests
# CMake's default generator for a new build folder (so CI, on a fresh clone,
# builds the way `cmake -S . -B build && cmake --build build` does); a
# folder made before, say with -G Ninja, keeps its own. The sanitizer build
# below uses Ninja, so both generators are built.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"

[[ ${1:-} == --quick ]] && exit 0

CC=clang-14 CXX=clang++-14 cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPHONE_SANITIZE=ON >/dev/null
cmake --build build-sanitize
# use_sigaltstack=0: the recompiler gives the thread that makes its first JIT
# a signal stack of its own, which AddressSanitizer would otherwise try to
# unmap as its own when that thread ends (phone test's runs end theirs).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:use_sigaltstack=0 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-sanitize --output-on-failure -j "$(nproc)"
