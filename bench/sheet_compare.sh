#!/usr/bin/env bash
# kvsheet's csv driver: a generated file of 10^6 rows (i, j, value) read into a dynamic
# 2-D real array by `initialisations from "kvsheet.csv:..."` through kavri (start-up
# subtracted), beside glpsol's `table ... IN "CSV"` on the same file (target: faster)
# and a C++ std::from_chars reader filling a hash map (the floor; target: at most 4
# times it). Then the array written back beside glpsol's `table ... OUT "CSV"`,
# reported. Medians of alternating runs (KAVRI_SHEET_RUNS, default 3), wall and cpu
# (user and system: the steadier one on a loaded machine). Not run by CI.
# Usage: bench/sheet_compare.sh [build directory, default build] [rows, default 1000000]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rows=${2:-1000000}
runs=${KAVRI_SHEET_RUNS:-3}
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

# Runs a command; prints "wall-seconds cpu-seconds".
timed() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%U %S' -o "$tmp/cpu" "$@" >"$tmp/out"
  end=$(date +%s%N)
  awk -v d=$((end - start)) -v cpu="$(tail -1 "$tmp/cpu")" 'BEGIN { split(cpu, c, " "); printf "%.4f %.4f\n", d / 1e9, c[1] + c[2] }'
}
# Median of column $2 of file $1.
median() { awk -v k="$2" '{ print $k }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for side in start kavri both glpin glpboth floor; do : >"$tmp/t.$side"; done
for ((r = 0; r < runs; r++)); do
  timed "$bin" "$tmp/empty.bim" >>"$tmp/t.start"
  timed "$bin" "$tmp/load.bim" "FILE=$tmp/big.csv" >>"$tmp/t.kavri"
  cells=$(head -1 "$tmp/out")
  rm -f "$tmp/kavri_out.csv" "$tmp/glpk_out.csv"
  timed "$bin" "$tmp/load.bim" "FILE=$tmp/big.csv" "OUT=$tmp/kavri_out.csv" >>"$tmp/t.both"
  timed glpsol --math "$tmp/in.mod" >>"$tmp/t.glpin"
  timed glpsol --math "$tmp/out.mod" >>"$tmp/t.glpboth"
  timed "$tmp/floor" "$tmp/big.csv" >>"$tmp/t.floor"
done
for col in 1 2; do
  args=()
  for side in start kavri both glpin glpboth floor; do args+=(-v "$side=$(median "$tmp/t.$side" $col)"); done
  awk "${args[@]}" -v n="$cells" -v what="$([ $col = 1 ] && echo wall || echo cpu)" 'BEGIN {
    k = kavri - start; if (k < 0) k = 0
    w = both - kavri; if (w < 0) w = 0; gw = glpboth - glpin; if (gw < 0) gw = 0
    printf "%s: read of %d cells: kavri %.3f s (start-up %.3f s subtracted), glpsol %.3f s, from_chars floor %.3f s\n",
      what, n, k, start, glpin, floor
    printf "%s: ratio to glpsol %.2f (target < 1), to the floor %.2f (target <= 4)\n", what,
      k / (glpin > 0.001 ? glpin : 0.001), k / (floor > 0.001 ? floor : 0.001)
    printf "%s: write of the same array: kavri %.3f s, glpsol %.3f s, ratio %.2f\n", what, w, gw,
      w / (gw > 0.001 ? gw : 0.001) }'
done
echo "medians of $runs alternating runs"
