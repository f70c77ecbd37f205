#!/usr/bin/env bash
# Installs what is missing, builds, starts the private test broker, runs every
# test with CTest and stops the broker again (also when a step fails). Exits
# non-zero when any test fails. Extra arguments go to ctest (e.g. `-L unit`).
#
#   OSTREL_SANITIZE         address (ASan+UBSan) or thread (TSan): the same
#                           tests on a sanitized build (build-asan/, build-tsan/)
#   OSTREL_BUILD_DIR        build directory (default build/)
#   OSTREL_TEST_BROKER_PORT AMQP port of the test broker (default: broker.sh's)
#   OSTREL_TEST_TIMEOUT     seconds a single test may take (default 300)
#   OSTREL_JOBS             build jobs and parallel tests (default: one per core)
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/sanitize.sh
. "$REPO/scripts/sanitize.sh"
BUILD_DIR=${OSTREL_BUILD_DIR:-$REPO/$SANITIZE_BUILD}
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
  port_args=()
  if [ -n "${OSTREL_TEST_BROKER_PORT:-}" ]; then port_args=(--port "$OSTREL_TEST_BROKER_PORT"); fi
  if "$BROKER" status >/dev/null 2>&1; then
    echo "test.sh: using the test broker that is already running"
    # Its own port: a start on the default one would fail and stop it.
    "$BROKER" start --port "$(cat "$REPO/.broker/port")" >/dev/null  # rewrites .broker/env for it
  else
    stop_broker=1  # set first: a start that fails halfway is cleaned up too
    "$BROKER" start "${port_args[@]}"
  fi
  set -a
  # shellcheck disable=SC1091
  . "$REPO/.broker/env"
  set +a
else
  echo "test.sh: scripts/broker.sh is not there; tests that need the broker will skip"
fi

# The worker's sanitizer reports of an earlier run must not fail this one.
if [ -n "${OSTREL_SANITIZE:-}" ]; then
  rm -rf "$BUILD_DIR/sanitizer-reports"
  mkdir -p "$BUILD_DIR/sanitizer-reports"
  # Time limits of the tests stretch by this factor (the sanitizer's slowness).
  export OSTREL_TEST_TIME_SCALE=${OSTREL_TEST_TIME_SCALE:-$SANITIZE_TIME_SCALE}
fi

status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" \
  --timeout "${OSTREL_TEST_TIMEOUT:-300}" "$@" || status=$?

# Each test that runs the worker fails on a report of its own; one that no
# test claimed (a worker started some other way) fails the run.
if [ -n "${OSTREL_SANITIZE:-}" ] && [ -n "$(ls -A "$BUILD_DIR/sanitizer-reports")" ]; then
  for report in "$BUILD_DIR"/sanitizer-reports/*; do
    echo "test.sh: sanitizer report $report:"
    cat "$report"
  done
  status=1
fi
exit "$status"
