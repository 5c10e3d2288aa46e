#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for kvoci's cases: created in a temporary directory,
# reached only through a Unix socket there (no TCP), trusted for the user "u", and removed
# on stop. Run as root, the server runs as the unprivileged user postgres. Exits 77 when
# the server binaries are not installed.
# Usage: service.sh start DIR (prints the libpq settings for the cases) | service.sh stop DIR
set -uo pipefail
action=$1 state=$2

server_bin() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  [ -n "$dir" ] && [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ] && echo "$dir"
}

as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres > /dev/null 2>&1 || exit 77
  as_owner=(runuser -u postgres --)
fi

case $action in
  start)
    bin=$(server_bin) || exit 77
    pgdir=$(mktemp -d /tmp/kvoci_pg.XXXXXX) || exit 1
    echo "$pgdir" > "$state/pgdir"
    [ ${#as_owner[@]} -gt 0 ] && chown postgres "$pgdir"
    if ! "${as_owner[@]}" "$bin/initdb" -D "$pgdir/data" -U u --auth=trust -E UTF8 --no-locale \
        > "$pgdir/initdb.log" 2>&1; then
      cat "$pgdir/initdb.log" >&2
      exit 1
    fi
    if ! "${as_owner[@]}" "$bin/pg_ctl" -D "$pgdir/data" -l "$pgdir/server.log" -w -t 60 \
        -o "-c listen_addresses='' -c unix_socket_directories='$pgdir' -c fsync=off" start > /dev/null; then
      cat "$pgdir/server.log" >&2
      exit 1
    fi
    echo "PGHOST=$pgdir"
    echo "PGDATABASE=postgres"
    ;;
  stop)
    pgdir=$(cat "$state/pgdir" 2> /dev/null) || exit 0
    case $pgdir in /tmp/kvoci_pg.*) ;; *) exit 1 ;; esac
    if bin=$(server_bin) && [ -d "$pgdir/data" ]; then
      "${as_owner[@]}" "$bin/pg_ctl" -D "$pgdir/data" -m immediate -w stop > /dev/null 2>&1
    fi
    rm -rf "$pgdir"
    ;;
esac
