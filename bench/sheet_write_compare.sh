#!/usr/bin/env bash
# kvsheet's csv writer beside a C++ writer on std::to_chars (the floor): sheet_write.kav
# writes a dynamic 2-D real array of N * 1000 cells as csv rows (i, j, value) in the
# default real format "%.10g", sheet_write_floor.cpp writes the same bytes from a plain
# vector (checked with cmp); each side times its write alone, opening and closing the
# file included. Runs alternate, kavri then floor, and the medians of
# KAVRI_SHEET_WRITE_RUNS (default 5) are compared, at 10^5, 3x10^5 and 10^6 rows
# (KAVRI_SHEET_WRITE_SIZES, values of N); the last line is the growth exponent of each
# side from the smallest to the largest size. Target: at most 1.5 times the floor at
# 10^6 rows. Not run by CI.
# Usage: bench/sheet_write_compare.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin="$build/bin/kavri"
runs=${KAVRI_SHEET_WRITE_RUNS:-5}
sizes=${KAVRI_SHEET_WRITE_SIZES:-"100 300 1000"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/sheet_write.kav" -o "$tmp/write.bim"
c++ -O2 -std=c++20 -o "$tmp/floor" "$root/bench/sheet_write_floor.cpp"
source "$root/bench/timing.sh"

# The "seconds S" line of a run's output.
inner() { awk '$1 == "seconds" { print $2 }' "$tmp/out"; }

first= last=
for n in $sizes; do
  : >"$tmp/k"
  : >"$tmp/f"
  for ((r = 0; r < runs; r++)); do
    rm -f "$tmp/k.csv" "$tmp/f.csv"  # an existing file would be read first
    "$bin" "$tmp/write.bim" "OUT=$tmp/k.csv" "N=$n" >"$tmp/out"
    inner >>"$tmp/k"
    "$tmp/floor" "$tmp/f.csv" "$n" >"$tmp/out"
    inner >>"$tmp/f"
  done
  cmp -s "$tmp/k.csv" "$tmp/f.csv" || { echo "the files differ at N = $n" >&2; exit 1; }
  k=$(median "$tmp/k")
  f=$(median "$tmp/f")
  awk -v n="$n" -v k="$k" -v f="$f" -v r="$runs" 'BEGIN {
    printf "csv write of %d rows: kavri %.3f s, to_chars floor %.3f s (medians of %d), ratio %.2f (target <= 1.5 at 10^6)\n",
      n * 1000, k, f, r, k / (f > 0.0001 ? f : 0.0001) }'
  [ -n "$first" ] || first="$n $k $f"
  last="$n $k $f"
done
[ "$first" = "$last" ] || echo "$first $last" | awk '{ g = log($4 / $1); printf "growth exponent from %d to %d rows: kavri %.2f, floor %.2f\n", $1 * 1000, $4 * 1000, log($5 / $2) / g, log($6 / $3) / g }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
