#!/usr/bin/env bash
# A private RabbitMQ node on loopback for tests and local runs.
#
#   scripts/broker.sh start  [--port N] [--dir DIR] [--join NODE [--peer-dir PDIR]]
#   scripts/broker.sh stop   [--dir DIR] [--leave]
#   scripts/broker.sh status [--dir DIR]
#
# The node keeps everything under DIR (default <repo>/.broker): its HOME (and
# so its Erlang cookie), mnesia and log directories, a test CA with a server
# certificate, and the PIDs of the processes this script started. It runs its
# own epmd on a private port, so no Erlang command leaves an epmd on 4369.
#
# Ports, from N (default 5673; the local run profile uses 5672):
#   N          AMQP on 127.0.0.1
#   N+10000    AMQPS on 127.0.0.1 and 127.0.0.2 (certificate for localhost and
#              127.0.0.1 only, so 127.0.0.2 is a wrong host name)
#   N+20000    Erlang distribution
#   N+30000    epmd
# Every rabbitmqctl call, of any node, listens on one port of 61000-61999 for
# its own distribution while it runs (RabbitMQ's default is 35672-35682, where
# the epmd of the nodes on 5672 and 5673 sits: a call running then took it).
#
# `start` writes DIR/env (and prints it): lines to source, e.g.
#   export OSTREL_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:5673/%2f
# and DIR/rabbitmqctl, a wrapper that reaches this node.
# `stop` stops every process that `start` launched, also after a start that
# failed halfway; it is safe to call when nothing runs.
#
# A second node joined to a first one (a two-node cluster on loopback):
#   scripts/broker.sh start --port 5686 --dir /tmp/n1
#   scripts/broker.sh start --port 5696 --dir /tmp/n2 --join ostrel-5686@localhost --peer-dir /tmp/n1
# PDIR (default <repo>/.broker) is the first node's DIR: the joined node takes
# its Erlang cookie and registers with its epmd (nodes on one host find each
# other through one epmd), then runs stop_app, join_cluster, start_app. A
# start of a joined node that is still a member skips the join. The first
# node's `stop` leaves its epmd running while the other node uses it, and its
# next `start` takes that epmd again. `stop --leave` takes a joined node out of
# the cluster (reset) before it stops, so that DIR can be a single node again.
set -u

RABBIT_BIN=/usr/lib/rabbitmq/bin
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SCRIPT="$REPO/scripts/broker.sh"

# The whole header comment above, however long it grows.
usage() {
  awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
PORT=5673
DIR="$REPO/.broker"
JOIN=
PEER_DIR="$REPO/.broker"
LEAVE=0
while [ $# -gt 0 ]; do
  case "$1" in
    --join) JOIN=${2:?--join needs a node name}; shift 2 ;;
    --join=*) JOIN=${1#--join=}; shift ;;
    --peer-dir) PEER_DIR=${2:?--peer-dir needs a path}; shift 2 ;;
    --peer-dir=*) PEER_DIR=${1#--peer-dir=}; shift ;;
    --leave) LEAVE=1; shift ;;
    --port) PORT=${2:?--port needs a number}; shift 2 ;;
    --port=*) PORT=${1#--port=}; shift ;;
    --dir) DIR=${2:?--dir needs a path}; shift 2 ;;
    --dir=*) DIR=${1#--dir=}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "broker.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
done
case "$PORT" in
  ''|*[!0-9]*) echo "broker.sh: --port must be a number" >&2; exit 2 ;;
esac
if [ "$PORT" -lt 1024 ] || [ "$PORT" -gt 35000 ]; then
  echo "broker.sh: --port must be between 1024 and 35000" >&2; exit 2
fi
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)

# A start remembers its port so that stop/status need no --port.
if [ "$cmd" != start ] && [ -f "$DIR/port" ]; then PORT=$(cat "$DIR/port"); fi
TLS_PORT=$((PORT + 10000))
DIST_PORT=$((PORT + 20000))
EPMD_PORT=$((PORT + 30000))
NODE="ostrel-$PORT@localhost"

# A joined node uses its peer's epmd; `start --join` records it.
if [ "$cmd" = start ] && [ -n "$JOIN" ]; then
  case "$JOIN" in
    ostrel-*@localhost) ;;
    *) echo "broker.sh: --join takes a node this script started, ostrel-<port>@localhost" >&2; exit 2 ;;
  esac
  PEER_PORT=${JOIN#ostrel-}; PEER_PORT=${PEER_PORT%@localhost}
  [ "$PEER_PORT" != "$PORT" ] || { echo "broker.sh: a node cannot join itself" >&2; exit 2; }
  PEER_DIR=$(cd "$PEER_DIR" 2>/dev/null && pwd) || { echo "broker.sh: no directory $PEER_DIR" >&2; exit 2; }
  if [ "$(cat "$PEER_DIR/port" 2>/dev/null)" != "$PEER_PORT" ]; then
    echo "broker.sh: $PEER_DIR holds no node on port $PEER_PORT (give its DIR with --peer-dir)" >&2; exit 2
  fi
  EPMD_PORT=$((PEER_PORT + 30000))
elif [ "$cmd" != start ] && [ -f "$DIR/join" ]; then
  JOIN=$(cat "$DIR/join")
  PEER_PORT=${JOIN#ostrel-}; PEER_PORT=${PEER_PORT%@localhost}
  EPMD_PORT=$((PEER_PORT + 30000))
fi

# Every Erlang command of this node runs with these, so none of them talks to
# (or starts) a shared epmd, or reads the system's rabbitmq-env.conf.
node_env() {
  export HOME="$DIR/home"
  export RABBITMQ_HOME_DIR="$DIR/home"
  export RABBITMQ_NODENAME="$NODE"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$PORT"
  export RABBITMQ_DIST_PORT="$DIST_PORT"
  # Distribution on loopback too, not on every interface.
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_MNESIA_BASE="$DIR/mnesia"
  export RABBITMQ_LOG_BASE="$DIR/log"
  export RABBITMQ_PID_FILE="$DIR/beam.pid"
  export RABBITMQ_CONFIG_FILE="$DIR/rabbitmq.conf"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$DIR/advanced.config"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$DIR/enabled_plugins"
  export RABBITMQ_CONF_ENV_FILE="$DIR/rabbitmq-env.conf"
  export ERL_EPMD_ADDRESS=127.0.0.1
  export ERL_EPMD_PORT="$EPMD_PORT"
  ctl_dist_env
}

# A CLI call's own distribution port: above the kernel's ephemeral range and
# every port of the project's nodes, on loopback. The rabbitmqctl wrapper that
# `start` writes exports the same.
CTL_DIST_ENV="RABBITMQ_CTL_DIST_PORT_MIN=61000 RABBITMQ_CTL_DIST_PORT_MAX=61999"
CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
ctl_dist_env() {
  # shellcheck disable=SC2086
  export $CTL_DIST_ENV RABBITMQ_CTL_ERL_ARGS="$CTL_ERL_ARGS"
}

alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }
pid_of() { [ -f "$DIR/$1.pid" ] && tr -dc '0-9' <"$DIR/$1.pid"; }

ctl() { (node_env; "$RABBIT_BIN/rabbitmqctl" -n "$NODE" "$@"); }

make_tls() {
  local tls="$DIR/tls"
  [ -f "$tls/server.pem" ] && [ -f "$tls/ca.pem" ] && return 0
  mkdir -p "$tls"
  (
    set -e
    cd "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=ostrel test CA" \
      -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
    printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
      "extendedKeyUsage=serverAuth" >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
      -extfile server.ext -out server.pem 2>/dev/null
    chmod 644 server.key
  ) || { echo "broker.sh: could not make the test certificates" >&2; return 1; }
}

write_config() {
  mkdir -p "$DIR/home" "$DIR/mnesia" "$DIR/log"
  echo '[].' >"$DIR/enabled_plugins"
  : >"$DIR/rabbitmq-env.conf"
  echo '[].' >"$DIR/advanced.config"
  cat >"$DIR/rabbitmq.conf" <<EOF
listeners.tcp.1 = 127.0.0.1:$PORT
listeners.ssl.1 = 127.0.0.1:$TLS_PORT
listeners.ssl.2 = 127.0.0.2:$TLS_PORT
ssl_options.cacertfile = $DIR/tls/ca.pem
ssl_options.certfile = $DIR/tls/server.pem
ssl_options.keyfile = $DIR/tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
loopback_users.guest = true
log.file.level = info
log.console = false
EOF
  cat >"$DIR/rabbitmqctl" <<EOF
#!/bin/sh
# rabbitmqctl against the private node on port $PORT.
export HOME='$DIR/home' RABBITMQ_NODENAME='$NODE' ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=$EPMD_PORT
export RABBITMQ_CONF_ENV_FILE='$DIR/rabbitmq-env.conf' RABBITMQ_MNESIA_BASE='$DIR/mnesia'
export RABBITMQ_LOG_BASE='$DIR/log' RABBITMQ_ENABLED_PLUGINS_FILE='$DIR/enabled_plugins'
export $CTL_DIST_ENV RABBITMQ_CTL_ERL_ARGS='$CTL_ERL_ARGS'
exec $RABBIT_BIN/rabbitmqctl -n '$NODE' "\$@"
EOF
  chmod +x "$DIR/rabbitmqctl"
}

write_env() {
  {
    echo "export OSTREL_TEST_AMQP_URL=amqp://guest:guest@127.0.0.1:$PORT/%2f"
    echo "export OSTREL_TEST_AMQPS_PORT=$TLS_PORT"
    echo "export OSTREL_TEST_CA_FILE=$DIR/tls/ca.pem"
    echo "export OSTREL_RABBITMQCTL=$DIR/rabbitmqctl"
    echo "export OSTREL_BROKER_SCRIPT=$SCRIPT"
    echo "export OSTREL_BROKER_DIR=$DIR"
  } >"$DIR/env"
  cat "$DIR/env"
}

stop_pid() {
  local name=$1 pid
  pid=$(pid_of "$name")
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 100); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null; sleep 0.2; fi
  fi
  rm -f "$DIR/$name.pid"
}

do_stop() {
  local server beam
  server=$(pid_of server)
  beam=$(pid_of beam)
  # A clean shutdown first; the TERM to the PIDs below covers a node that
  # never answered.
  if alive "$server" || alive "$beam"; then
    (ctl shutdown --timeout 20 >/dev/null 2>&1 &
     wait_pid=$!; for _ in $(seq 1 150); do alive $wait_pid || break; sleep 0.1; done
     alive $wait_pid && kill -KILL $wait_pid 2>/dev/null) || true
  fi
  stop_pid server
  stop_pid beam
  # A node joined to this one still registers here: its epmd stays (and this
  # node's next start takes it again).
  local others
  others=$( (node_env; epmd -port "$EPMD_PORT" -names 2>/dev/null) | awk '$1 == "name" {print $2}' |
            grep -vx "ostrel-$PORT" | tr '\n' ' ')
  if [ -n "$others" ] && alive "$(pid_of epmd)"; then
    echo "epmd on $EPMD_PORT left running for ${others% }"
  else
    stop_pid epmd
  fi
  rm -f "$DIR/env"
  echo "broker stopped ($DIR)"
}

# A joined node leaves its cluster: reset tells the other node, and this
# node's data starts afresh.
do_leave() {
  [ -f "$DIR/join" ] || { echo "broker.sh: $DIR holds no joined node" >&2; return 1; }
  if alive "$(pid_of server)" && ctl await_startup --timeout 5 >/dev/null 2>&1; then
    ctl stop_app >/dev/null && ctl reset >/dev/null || { echo "broker.sh: the node could not leave its cluster" >&2; return 1; }
  else
    echo "broker.sh: the node is not running; its data goes (rabbitmqctl forget_cluster_node on the other node)" >&2
    rm -rf "$DIR/mnesia"
  fi
  rm -f "$DIR/join"
}

do_status() {
  local server epmd
  server=$(pid_of server)
  epmd=$(pid_of epmd)
  if alive "$server" && ctl await_startup --timeout 5 >/dev/null 2>&1; then
    echo "broker running on 127.0.0.1:$PORT (amqps $TLS_PORT), node $NODE, pid $server, epmd pid ${epmd:-?}"
    return 0
  fi
  if alive "$server" || alive "$epmd"; then
    echo "broker not ready ($DIR): server pid ${server:-none}, epmd pid ${epmd:-none}"
    return 1
  fi
  echo "broker stopped ($DIR)"
  return 3
}

fail_start() {
  echo "broker.sh: $1" >&2
  for f in "$DIR/log/server.out" "$DIR/log/$NODE.log"; do
    [ -f "$f" ] && { echo "--- tail of $f" >&2; tail -n 30 "$f" >&2; }
  done
  do_stop >/dev/null
  exit 1
}

do_start() {
  if [ -z "$JOIN" ] && [ -f "$DIR/join" ]; then
    echo "broker.sh: $DIR holds a node joined to $(cat "$DIR/join"): start it with that --join," \
      "or take it out with stop --leave" >&2
    exit 1
  fi
  if alive "$(pid_of server)"; then
    if do_status >/dev/null; then
      echo "broker already running ($DIR)"
      write_env
      return 0
    fi
    do_stop >/dev/null
  fi
  # Leftovers of an earlier start (epmd without a node) go first.
  do_stop >/dev/null
  command -v openssl >/dev/null || fail_start "openssl is not installed"
  [ -x "$RABBIT_BIN/rabbitmq-server" ] || fail_start "rabbitmq-server is not installed"
  # This node's own epmd, kept from its last stop for a joined node, is taken again.
  local own_epmd=0
  if [ -z "$JOIN" ] && alive "$(pid_of epmd)" && (node_env; epmd -port "$EPMD_PORT" -names >/dev/null 2>&1); then
    own_epmd=1
  fi
  local ports="$PORT $TLS_PORT $DIST_PORT"
  [ -z "$JOIN" ] && [ $own_epmd = 0 ] && ports="$ports $EPMD_PORT"
  for p in $ports; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      fail_start "port $p on 127.0.0.1 is already in use"
    fi
  done
  echo "$PORT" >"$DIR/port"
  make_tls || fail_start "no TLS material"
  write_config

  if [ -n "$JOIN" ]; then
    (node_env; epmd -port "$EPMD_PORT" -names >/dev/null 2>&1) || fail_start "no epmd of $JOIN on port $EPMD_PORT"
    # One cookie for both nodes, or they may not talk.
    install -m 400 "$PEER_DIR/home/.erlang.cookie" "$DIR/home/.erlang.cookie.new" ||
      fail_start "cannot read the cookie of $JOIN"
    mv -f "$DIR/home/.erlang.cookie.new" "$DIR/home/.erlang.cookie"
  elif [ $own_epmd = 0 ]; then
    (node_env; exec setsid epmd -address 127.0.0.1 -port "$EPMD_PORT" </dev/null >"$DIR/log/epmd.out" 2>&1) &
    echo $! >"$DIR/epmd.pid"
    for _ in $(seq 1 50); do
      (node_env; epmd -port "$EPMD_PORT" -names >/dev/null 2>&1) && break
      sleep 0.1
    done
  fi

  (node_env; exec setsid "$RABBIT_BIN/rabbitmq-server" </dev/null >"$DIR/log/server.out" 2>&1) &
  echo $! >"$DIR/server.pid"

  # await_startup fails at once until the node has registered with epmd.
  local deadline=$((SECONDS + 90))
  until ctl await_startup --timeout 10 >/dev/null 2>&1; do
    alive "$(pid_of server)" || fail_start "rabbitmq-server exited during start"
    [ $SECONDS -ge $deadline ] && fail_start "node not ready after 90 s"
    sleep 0.5
  done
  if [ -n "$JOIN" ]; then
    if ctl cluster_status 2>/dev/null | grep -q "^$JOIN\$"; then
      echo "node $NODE is already in a cluster with $JOIN"
    else
      { ctl stop_app && ctl join_cluster "$JOIN" && ctl start_app; } >"$DIR/log/join.out" 2>&1 ||
        fail_start "could not join $JOIN (see $DIR/log/join.out)"
      echo "node $NODE joined $JOIN"
    fi
    echo "$JOIN" >"$DIR/join"
  fi
  echo "broker running on 127.0.0.1:$PORT (amqps $TLS_PORT), node $NODE"
  write_env
}

case "$cmd" in
  start) do_start ;;
  stop) if [ $LEAVE = 1 ]; then do_leave || exit 1; fi; do_stop ;;
  status) do_status ;;
  -h|--help|help) usage ;;
  *) usage >&2; exit 2 ;;
esac
