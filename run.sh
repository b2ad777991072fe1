#!/usr/bin/env bash
# Installs what is missing, builds, and runs a scenario on the simulated phone
# (the built-in day when none is given). The arguments go to `phone run` as
# they stand, so paths are the caller's, taken from the folder run.sh is
# called from. The install and the build report on stderr: stdout holds the
# run's timeline alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

"$here/install.sh" >&2
# CMake's default generator for a new build folder; one made before keeps its own.
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" --parallel "$(nproc)" >&2
exec "$here/build/phone/phone" run "$@"
