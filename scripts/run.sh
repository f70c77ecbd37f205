#!/usr/bin/env bash
# Installs what is missing, builds the worker (only its own target: no tests,
# fuzzers or benchmarks), starts a local RabbitMQ node on 127.0.0.1:5672 (the
# worker's default broker address) and runs the worker in the foreground with
# the given options; the node is stopped when the worker ends or on Ctrl-C.
# The worker reads a `.env` file from the working directory or a parent, so
# settings may live there instead of on the command line. Of the node's start
# it prints only the address line (not the test suite's `export` lines).
#
#   scripts/run.sh --chain-id 900 --exchange-name requests --queue-name requests \
#     --event-exchange events --event-queue events --quorix-rpc-urls URL
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${OSTREL_BUILD_DIR:-$REPO/build}
BROKER="$REPO/scripts/broker.sh"
# Apart from the test broker's directory, so a test run and a local run can
# live side by side.
BROKER_DIR="$REPO/.broker/run"
WORKER="$BUILD_DIR/src/ostrel"

# The node's start, without the lines meant for the test suite's shell.
start_broker() {
  "$BROKER" start --port 5672 --dir "$BROKER_DIR" | sed '/^export /d'
  echo "run.sh: rabbitmqctl for this node: $BROKER_DIR/rabbitmqctl"
}

"$REPO/scripts/install.sh"
"$REPO/scripts/build.sh" ostrel

if [ ! -x "$BROKER" ]; then
  echo "run.sh: scripts/broker.sh is not there; start a broker on 127.0.0.1:5672 yourself" >&2
fi

if [ ! -f "$WORKER" ] || [ ! -x "$WORKER" ]; then
  if [ -x "$BROKER" ]; then
    start_broker
    echo "run.sh: the worker ($WORKER) is not built yet; the local broker keeps running."
    echo "run.sh: stop it with: scripts/broker.sh stop --dir $BROKER_DIR"
  else
    echo "run.sh: the worker ($WORKER) is not built yet"
  fi
  exit 0
fi

stop_broker=0
worker=
# shellcheck disable=SC2317  # called from the EXIT trap
cleanup() {
  if [ -n "$worker" ] && kill -0 "$worker" 2>/dev/null; then kill -TERM "$worker" 2>/dev/null || true; fi
  if [ "$stop_broker" = 1 ]; then "$BROKER" stop --dir "$BROKER_DIR" || true; fi
}
trap cleanup EXIT

if [ -x "$BROKER" ]; then
  stop_broker=1
  start_broker
fi

# The worker runs as a child so that the broker can be stopped after it; an
# interrupt or terminate is passed on to it.
"$WORKER" "$@" &
worker=$!
trap 'kill -TERM "$worker" 2>/dev/null || true' INT TERM
rc=0
while :; do
  wait "$worker" && rc=0 || rc=$?
  kill -0 "$worker" 2>/dev/null || break  # wait returned early for a trapped signal
done
exit "$rc"
