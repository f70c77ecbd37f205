#!/usr/bin/env bash
# Configures (Ninja, RelWithDebInfo) and builds everything into build/, one job
# per core (OSTREL_JOBS sets another number). OSTREL_BUILD_DIR picks another
# directory; extra arguments go to the build tool (for example a target name).
# OSTREL_SANITIZE=address (ASan+UBSan) or thread (TSan) builds the tree with
# that sanitizer, without the benchmarks, into build-asan/ or build-tsan/.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/sanitize.sh
. "$REPO/scripts/sanitize.sh"
BUILD_DIR=${OSTREL_BUILD_DIR:-$REPO/$SANITIZE_BUILD}
JOBS=${OSTREL_JOBS:-$(nproc)}

cmake -S "$REPO" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_SANITIZE="${OSTREL_SANITIZE:-}" "${SANITIZE_CMAKE_ARGS[@]}"
cmake --build "$BUILD_DIR" -j "$JOBS" -- "$@"
