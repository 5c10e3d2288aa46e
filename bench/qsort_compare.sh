#!/usr/bin/env bash
# kvsystem's qsort of reals in place beside std::sort of the same values: each side
# times the sort alone (kvsystem_sort.kav: the values read from the array, sorted and
# written back; kvsystem_sort.cpp: std::sort of a vector) and prints the same check of
# the order. Runs alternate, kavri then C++, and the medians of KAVRI_QSORT_RUNS (default
# 7) are compared at 10^5, 3x10^5 and 10^6 values (KAVRI_QSORT_SIZES); the last line is
# the growth exponent of each side from the smallest to the largest size (1 is linear;
# n log n over that range is about 1.2). Target: at most 1.2 times std::sort at 10^6.
# Not run by CI.
# Usage: bench/qsort_compare.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin="$build/bin/kavri"
runs=${KAVRI_QSORT_RUNS:-7}
sizes=${KAVRI_QSORT_SIZES:-"100000 300000 1000000"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/kvsystem_sort.kav" -o "$tmp/sort.bim"
c++ -O2 -std=c++20 -o "$tmp/sort" "$root/bench/kvsystem_sort.cpp"
source "$root/bench/timing.sh"

first= last=
for n in $sizes; do
  : >"$tmp/k"
  : >"$tmp/c"
  for ((r = 0; r < runs; r++)); do
    "$bin" "$tmp/sort.bim" "N=$n" >"$tmp/kout"
    "$tmp/sort" "$n" >"$tmp/cout"
    sed -n 's/^seconds //p' "$tmp/kout" >>"$tmp/k"
    sed -n 's/^seconds //p' "$tmp/cout" >>"$tmp/c"
  done
  [ "$(sed 1d "$tmp/kout")" = "$(sed 1d "$tmp/cout")" ] || { echo "the orders differ at $n" >&2; exit 1; }
  k=$(median "$tmp/k")
  c=$(median "$tmp/c")
  awk -v n="$n" -v k="$k" -v c="$c" -v r="$runs" 'BEGIN {
    printf "qsort of %d reals: kavri %.4f s, std::sort %.4f s (medians of %d), ratio %.2f (target <= 1.2 at 10^6)\n",
      n, k, c, r, k / (c > 0.00001 ? c : 0.00001) }'
  [ -n "$first" ] || first="$n $k $c"
  last="$n $k $c"
done
[ "$first" = "$last" ] || echo "$first $last" | awk '{ g = log($4 / $1); printf "growth exponent from %d to %d values: kavri %.2f, std::sort %.2f\n", $1, $4, log($5 / $2) / g, log($6 / $3) / g }'
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
