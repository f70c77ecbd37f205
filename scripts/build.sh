#!/usr/bin/env bash
# Configures (Ninja, RelWithDebInfo) and builds everything into build/, one job
# per core (OSTREL_JOBS sets another number). OSTREL_BUILD_DIR picks another
# directory; extra arguments go to the build tool (for example a target name).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${OSTREL_BUILD_DIR:-$REPO/build}
JOBS=${OSTREL_JOBS:-$(nproc)}

cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" -j "$JOBS" -- "$@"
