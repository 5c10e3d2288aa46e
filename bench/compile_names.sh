#!/usr/bin/env bash
# Compile time per line as the number of declared names grows: generates two models, one
# with 16,000 names and one with 160,000 (half of them global variables, half routines
# with a parameter, each routine a scope that closes and calls the one before), compiles them with kavri -c in
# alternating pairs and prints the median time per line of each and their ratio (target:
# the large model at most 1.5 times the small one's time per line). Not run by CI.
# Usage: bench/compile_names.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${KAVRI_NAMES_RUNS:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A model of $1 declared names: $1 / 2 variables vK and as many routines pK.
generate() {
  local half=$(($1 / 2))
  awk -v n="$half" 'BEGIN {
    print "model names"
    print "  declarations"
    for (k = 1; k <= n; k++) printf "    v%d: real\n", k
    print "  end-declarations"
    for (k = 1; k <= n; k++) {
      printf "  procedure p%d(a: real)\n", k
      printf "    v%d := a + %d\n", k, k
      if (k > 1) printf "    p%d(a)\n", k - 1
      print "  end-procedure"
    }
    printf "  p%d(1)\n", n
    print "end-model"
  }'
}

seconds() {
  local start end
  start=$(date +%s%N)
  "$build/bin/kavri" -c "$1" -o "$tmp/out.bim" 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
  [ ! -s "$tmp/err" ] || { head -5 "$tmp/err" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v d=$((end - start)) 'BEGIN { printf "%.4f\n", d / 1e9 }'
}
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

generate 16000 >"$tmp/small.kav"
generate 160000 >"$tmp/large.kav"
: >"$tmp/small" && : >"$tmp/large"
for ((r = 0; r < runs; r++)); do
  seconds "$tmp/small.kav" >>"$tmp/small"
  seconds "$tmp/large.kav" >>"$tmp/large"
done
awk -v s="$(median "$tmp/small")" -v l="$(median "$tmp/large")" -v ns="$(wc -l <"$tmp/small.kav")" \
  -v nl="$(wc -l <"$tmp/large.kav")" -v runs="$runs" 'BEGIN {
  ps = s / ns * 1e6; pl = l / nl * 1e6
  printf "16,000 names: %d lines in %.3f s, %.2f us per line\n", ns, s, ps
  printf "160,000 names: %d lines in %.3f s, %.2f us per line\n", nl, l, pl
  printf "time per line, 160,000 / 16,000 names: %.2f (target <= 1.5; medians of %d alternating runs)\n", pl / ps, runs
}'
