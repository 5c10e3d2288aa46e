#!/usr/bin/env bash
# The remote-instance server (kvdasrv, found beside the host in PATH) for the ksrv and
# kssh cases: on 127.0.0.1 with a port it picks, contexts "open" (setting a accepted) and
# "locked" (password pw, settings a and b accepted), instances started in DIR, and
# "restricted" (restriction flags 0x48, instances started in DIR/work, DIR/ro their
# read-only folder holding secret.txt, their temporary directory under DIR/tmp/a).
# A relay (relay.py) forwards to the server until the file KVDASRV_RELAYSTOP exists.
# Prints KVDASRV_PORT=N, KVDASRV_RELAY=N and KVDASRV_RELAYSTOP=FILE.
# Usage: service.sh start DIR | service.sh stop DIR
set -uo pipefail
action=$1 state=$2

case $action in
  start)
    server=$(command -v kvdasrv) || exit 77
    umask 077
    cat > "$state/srv.conf" <<CONF
listen 127.0.0.1
port 0
timeout 20
context open
  accept a
  workdir $state
context locked
  password pw
  accept a b
  workdir $state
context restricted
  restrict 0x48
  workdir $state/work
CONF
    mkdir -p "$state/work" "$state/ro" "$state/tmp/a"
    echo secret > "$state/ro/secret.txt"
    KAVRI_ROPATH="$state/ro" KAVRI_TMP="$state/tmp/a" \
      "$server" -c "$state/srv.conf" > "$state/port" 2> "$state/server.log" < /dev/null &
    echo $! > "$state/pid"
    for _ in $(seq 100); do
      port=$(head -1 "$state/port" 2> /dev/null)
      if [ -n "$port" ]; then
        python3 "$(dirname "$0")/relay.py" "$port" "$state/relay.stop" > "$state/relayport" 2>> "$state/server.log" < /dev/null &
        echo $! > "$state/relaypid"
        for _ in $(seq 100); do
          relay=$(head -1 "$state/relayport" 2> /dev/null)
          [ -n "$relay" ] && break
          sleep 0.1
        done
        echo "KVDASRV_PORT=$port"
        echo "KVDASRV_RELAY=$relay"
        echo "KVDASRV_RELAYSTOP=$state/relay.stop"
        exit 0
      fi
      kill -0 "$(cat "$state/pid")" 2> /dev/null || break
      sleep 0.1
    done
    cat "$state/server.log" >&2
    exit 1
    ;;
  stop)
    relaypid=$(cat "$state/relaypid" 2> /dev/null) && kill "$relaypid" 2> /dev/null
    pid=$(cat "$state/pid" 2> /dev/null) || exit 0
    kill "$pid" 2> /dev/null
    for _ in $(seq 50); do
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.1
    done
    exit 0
    ;;
esac
