#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL server (the service of kvoci's model cases,
# on a Unix socket in a temporary directory), with PGHOST and PGDATABASE set for it.
# Exits 77 when the server cannot start here.
# Usage: with_postgres.sh SERVICE-SCRIPT COMMAND...
set -uo pipefail
service=$1
shift
state=$(mktemp -d) || exit 1
settings=$(bash "$service" start "$state")
status=$?
if ((status != 0)); then
  rm -rf "$state"
  exit "$status"
fi
trap 'bash "$service" stop "$state"; rm -rf "$state"' EXIT
while IFS= read -r line; do
  [ -n "$line" ] && export "$line"
done <<< "$settings"
"$@"
