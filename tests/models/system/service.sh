#!/usr/bin/env bash
# A folder outside every case's working directory, given to the cases as the read-only
# path list (KAVRI_ROPATH): restricted cases check that what lies there can be read but
# neither deleted, touched nor given a new time. Its files are made afresh on each start.
# Usage: service.sh start DIR (prints the setting for the cases) | service.sh stop DIR
set -uo pipefail
action=$1 state=$2
case $action in
  start)
    mkdir -p "$state/ro/sub" || exit 1
    echo kept > "$state/ro/keep.txt"
    echo kept > "$state/ro/sub/inner.txt"
    touch -d '2001-02-03 04:05:06' "$state/ro/keep.txt" "$state/ro/sub/inner.txt"
    echo "KAVRI_ROPATH=$state/ro"
    ;;
  stop)
    rm -rf "$state/ro"
    ;;
esac
