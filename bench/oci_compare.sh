#!/usr/bin/env bash
# kvoci's batch transfers: 10^5 rows inserted into a SQLite table by OCIexecute with an
# array and read back into another (bench/oci_xfer.kav, start-up subtracted), beside the
# same statements run through the SQLite C API in one transaction (the floor). One run
# each; the ratio is printed. Not run by CI.
# Usage: bench/oci_compare.sh [build directory, default build] [rows, default 100000]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rows=${2:-100000}
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/oci_xfer.kav" -o "$tmp/xfer.bim"
"$bin" -c "$root/bench/sheet_empty.kav" -o "$tmp/empty.bim"
c++ -O2 -std=c++20 -o "$tmp/floor" "$root/bench/oci_floor.cpp" -lsqlite3

source "$root/bench/timing.sh"
start=$(seconds "$bin" "$tmp/empty.bim")
kavri=$(cd "$tmp" && seconds "$bin" "$tmp/xfer.bim" "DB=$tmp/kavri.db" "N=$rows")
moved=$(cat "$tmp/out")
floor=$(seconds "$tmp/floor" "$tmp/floor.db" "$rows")
echo "rows moved and equal: kavri $moved, floor $(cat "$tmp/out")"
awk -v k="$kavri" -v s="$start" -v f="$floor" -v n="$rows" 'BEGIN {
  k -= s; if (k < 0) k = 0
  printf "%d rows written and read back: kavri %.3f s (start-up %.3f s subtracted), SQLite C API floor %.3f s\n", n, k, s, f
  printf "ratio to the floor %.2f\n", k / (f > 0.001 ? f : 0.001) }'
