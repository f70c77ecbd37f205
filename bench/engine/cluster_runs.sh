#!/usr/bin/env bash
# The multi-worker figures end to end: a private node alone, then two nodes
# joined into a cluster with each node pinned to CPUs of its own (taskset),
# bench_cluster's cases on each, and the nodes stopped at the end.
#
#   bench/engine/cluster_runs.sh [--port P] [--port2 Q] [--messages M] [--rounds R]
#                                [--cpus0 0,1] [--cpus1 2,3] [--only single|cluster|loss|quorum]
#
# Every node is restarted before each case (bench_cluster --fresh).
# CLUSTER_CASES adds to the cluster's two first cases (default
# "--case two-each:0,1,0,1"; e.g. also "--case four-on-0:0,0,0,0").
# LOSS_CASE replaces the loss run's workers (default "loss:0,1": one on each
# node; "loss:0,1,0,1" is two on each).
# Ports P (default 5686) and Q (default 5696) and their +10000/+20000/+30000
# must be free; the node directories go under ${TMPDIR:-/tmp}/ostrel-cluster-runs.
set -u
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN=${OSTREL_BUILD_DIR:-$REPO/build}/bench/engine/bench_cluster
BROKER="$REPO/scripts/broker.sh"
P=5686 Q=5696 M=2000 R=3 CPUS0=0,1 CPUS1=2,3 ONLY=
while [ $# -gt 0 ]; do
  case "$1" in
    --port) P=$2; shift 2 ;;
    --port2) Q=$2; shift 2 ;;
    --messages) M=$2; shift 2 ;;
    --rounds) R=$2; shift 2 ;;
    --cpus0) CPUS0=$2; shift 2 ;;
    --cpus1) CPUS1=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    *) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
[ -x "$BIN" ] || { echo "build bench_cluster first (scripts/build.sh bench_cluster)" >&2; exit 2; }
WORK=${TMPDIR:-/tmp}/ostrel-cluster-runs
U0="amqp://guest:guest@127.0.0.1:$P/%2f" U1="amqp://guest:guest@127.0.0.1:$Q/%2f"
export OSTREL_BROKER_SCRIPT=$BROKER
want() { [ -z "$ONLY" ] || [ "$ONLY" = "$1" ]; }
stop_all() {
  "$BROKER" stop --dir "$WORK/n1" --leave >/dev/null 2>&1 || "$BROKER" stop --dir "$WORK/n1" >/dev/null 2>&1
  for d in "$WORK/n0" "$WORK/single"; do "$BROKER" stop --dir "$d" >/dev/null 2>&1; done
}
trap stop_all EXIT
rm -rf "$WORK"; mkdir -p "$WORK"
echo "# $(date -u +%FT%TZ), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(git -C "$REPO" rev-parse --short HEAD)"

if want single; then
  echo "## one node, unpinned"
  "$BROKER" start --port "$P" --dir "$WORK/single" >/dev/null || exit 1
  "$BIN" --amqp-urls "$U0" --broker-dirs "$WORK/single" --messages "$M" --rounds "$R" --fresh \
    --case w1:0 --case w2:0,0 --case w4:0,0,0,0
  "$BROKER" stop --dir "$WORK/single" >/dev/null
fi

if want cluster || want loss || want quorum; then
  taskset -c "$CPUS0" "$BROKER" start --port "$P" --dir "$WORK/n0" >/dev/null || exit 1
  taskset -c "$CPUS1" "$BROKER" start --port "$Q" --dir "$WORK/n1" --join "ostrel-$P@localhost" \
    --peer-dir "$WORK/n0" >/dev/null || exit 1
  for d in n0 n1; do
    echo "# $d: CPUs $(taskset -pc "$(cat "$WORK/$d/beam.pid")" | sed 's/.*: //'), schedulers online" \
      "$("$WORK/$d/rabbitmqctl" eval 'erlang:system_info(schedulers_online).' 2>/dev/null)"
  done
fi
if want cluster; then
  echo "## two nodes, node 0 on CPUs $CPUS0, node 1 on CPUs $CPUS1; the queue on node 0"
  "$BIN" --amqp-urls "$U0,$U1" --broker-dirs "$WORK/n0,$WORK/n1" --messages "$M" --rounds "$R" --fresh \
    --node-cpus "$CPUS0:$CPUS1" --case both-on-0:0,0 --case one-each:0,1 ${CLUSTER_CASES:---case two-each:0,1,0,1}
fi
if want loss; then
  echo "## node 0 (the queue's home) down for 30 s, workers ${LOSS_CASE:-loss:0,1} (node of each)"
  "$BIN" --amqp-urls "$U0,$U1" --broker-dirs "$WORK/n0,$WORK/n1" --messages "$M" --case "${LOSS_CASE:-loss:0,1}" --loss 30
fi
if want quorum; then
  echo "## the worker's queue exists as a quorum queue"
  "$BIN" --amqp-urls "$U0" --quorum 12
fi
