#!/usr/bin/env bash
# kvsheet's csv driver: a generated file of 10^6 rows (i, j, value) read into a dynamic
# 2-D real array by `initialisations from "kvsheet.csv:..."` through kavri (start-up
# subtracted), beside glpsol's `table ... IN "CSV"` on the same file (target: faster)
# and a C++ std::from_chars reader filling a hash map (the floor; target: at most 4
# times it). Then the array written back beside glpsol's `table ... OUT "CSV"`,
# reported. One run each. Not run by CI.
# Usage: bench/sheet_compare.sh [build directory, default build] [rows, default 1000000]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rows=${2:-1000000}
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/sheet_load.kav" -o "$tmp/load.bim"
"$bin" -c "$root/bench/sheet_empty.kav" -o "$tmp/empty.bim"
c++ -O2 -std=c++20 -o "$tmp/floor" "$root/bench/sheet_floor.cpp"
# 1000 values of i, each with rows / 1000 values of j.
awk -v n="$rows" 'BEGIN { srand(7); print "i,j,value"; per = int(n / 1000); if (per < 1) per = 1
  for (k = 0; k < n; k++) printf "%d,%d,%.6f\n", int(k / per) + 1, k % per + 1, rand() * 1000 }' >"$tmp/big.csv"
cat >"$tmp/in.mod" <<MOD
set K dimen 2;
param v{K};
table tin IN "CSV" "$tmp/big.csv": K <- [i, j], v ~ value;
printf "%d\n", card(K);
end;
MOD
cat >"$tmp/out.mod" <<MOD
set K dimen 2;
param v{K};
table tin IN "CSV" "$tmp/big.csv": K <- [i, j], v ~ value;
table tout{(i, j) in K} OUT "CSV" "$tmp/glpk_out.csv": i, j, v[i, j] ~ value;
end;
MOD

source "$root/bench/timing.sh"
start=$(seconds "$bin" "$tmp/empty.bim")
kavri=$(seconds "$bin" "$tmp/load.bim" "FILE=$tmp/big.csv")
cells=$(head -1 "$tmp/out")
both=$(seconds "$bin" "$tmp/load.bim" "FILE=$tmp/big.csv" "OUT=$tmp/kavri_out.csv")
glpin=$(seconds glpsol --math "$tmp/in.mod")
glpboth=$(seconds glpsol --math "$tmp/out.mod")
floor=$(seconds "$tmp/floor" "$tmp/big.csv")
awk -v k="$kavri" -v s="$start" -v g="$glpin" -v f="$floor" -v b="$both" -v gb="$glpboth" -v n="$cells" 'BEGIN {
  k -= s; if (k < 0) k = 0
  w = b - s - k; if (w < 0) w = 0; gw = gb - g; if (gw < 0) gw = 0
  printf "read of %d cells: kavri %.3f s (start-up %.3f s subtracted), glpsol %.3f s, from_chars floor %.3f s\n", n, k, s, g, f
  printf "ratio to glpsol %.2f (target < 1), to the floor %.2f (target <= 4)\n", k / (g > 0.001 ? g : 0.001), k / (f > 0.001 ? f : 0.001)
  printf "write of the same array: kavri %.3f s, glpsol %.3f s, ratio %.2f\n", w, gw, w / (gw > 0.001 ? gw : 0.001) }'
