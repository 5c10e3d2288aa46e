#!/usr/bin/env bash
# Checks how run_models.sh treats a folder's loopback service: a service that cannot start
# skips the folder (77), one that fails fails it, and one that starts gives the cases its
# settings and is stopped after them. Usage: run_models_test.sh KAVRI.
set -uo pipefail
kavri=$1
runner="$(cd "$(dirname "$0")" && pwd)/run_models.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# make_folder NAME START-STATUS: a folder of one passing case whose service.sh exits with
# START-STATUS on start, prints a setting, and on stop records that setting in NAME.stopped.
make_folder() {
  local dir="$work/$1"
  mkdir -p "$dir"
  printf 'model hello\n  writeln("hello")\nend-model\n' > "$dir/hello.kav"
  echo hello > "$dir/hello.out"
  cat > "$dir/service.sh" <<SERVICE
case "\$1" in
  start) echo "KAVRI_TEST_SERVICE=$1"; exit $2 ;;
  stop) echo "\$KAVRI_TEST_SERVICE" > "$work/$1.stopped" ;;
esac
SERVICE
}

# expect NAME STATUS: runs the folder NAME and checks the runner's status.
expect() {
  bash "$runner" "$kavri" "$work/$1" > "$work/$1.log" 2>&1
  local status=$?
  if [ "$status" != "$2" ]; then
    echo "--- $1: runner status $status, expected $2"
    cat "$work/$1.log"
    failures=$((failures + 1))
  fi
}

make_folder unavailable 77
expect unavailable 77
make_folder broken 3
expect broken 1
make_folder running 0
expect running 0
if [ "$(cat "$work/running.stopped" 2>/dev/null)" != running ]; then
  echo "--- running: the service was not stopped with its settings"
  failures=$((failures + 1))
fi
[ -e "$work/unavailable.stopped" ] && { echo "--- unavailable: a service that never started was stopped"; failures=$((failures + 1)); }
((failures == 0))
