#!/usr/bin/env bash
# Installs what is missing, builds, starts the private test broker, runs every
# test with CTest and stops the broker again (also when a step fails). Exits
# non-zero when any test fails. Extra arguments go to ctest (e.g. `-L unit`).
#
#   OSTREL_BUILD_DIR        build directory (default build/)
#   OSTREL_TEST_BROKER_PORT AMQP port of the test broker (default: broker.sh's)
#   OSTREL_TEST_TIMEOUT     seconds a single test may take (default 300)
#   OSTREL_JOBS             build jobs and parallel tests (default: one per core)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${OSTREL_BUILD_DIR:-$REPO/build}
BROKER="$REPO/scripts/broker.sh"
JOBS=${OSTREL_JOBS:-$(nproc)}

"$REPO/scripts/install.sh"
"$REPO/scripts/build.sh"

# Only a broker that this run started is stopped at the end; one that was
# already running (a developer's) is used and left alone.
stop_broker=0
cleanup() {
  if [ "$stop_broker" = 1 ]; then "$BROKER" stop || true; fi
}
trap cleanup EXIT

if [ -x "$BROKER" ]; then
  if "$BROKER" status >/dev/null 2>&1; then
    echo "test.sh: using the test broker that is already running"
    # Its own port: a start on the default one would fail and stop it.
    "$BROKER" start --port "$(cat "$REPO/.broker/port")" >/dev/null  # rewrites .broker/env for it
  else
    stop_broker=1  # set first: a start that fails halfway is cleaned up too
    port_args=()
    if [ -n "${OSTREL_TEST_BROKER_PORT:-}" ]; then port_args=(--port "$OSTREL_TEST_BROKER_PORT"); fi
    "$BROKER" start "${port_args[@]}"
  fi
  set -a
  # shellcheck disable=SC1091
  . "$REPO/.broker/env"
  set +a
else
  echo "test.sh: scripts/broker.sh is not there; tests that need the broker will skip"
fi

ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" \
  --timeout "${OSTREL_TEST_TIMEOUT:-300}" "$@"
