#!/usr/bin/env bash
# kvquad's export of a problem with a quadratic objective against the runtime's plain
# export of the same problem with its linear objective, both timed inside one run of
# bench/quad_export.kav (an N x N transport problem, N^2 quadratic terms), the two
# exports in turn in each run. Each size and format runs KAVRI_QUAD_RUNS times (default
# 5); prints the medians, the median of the runs' ratios and, from the second size on,
# the growth exponent of the quadratic export's time against the number of terms (1 is
# linear). Target: the quadratic export within 2 times of the plain one.
# Usage: quad_export_compare.sh [KAVRI] [N...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kavri=$(realpath "${1:-$here/../build/bin/kavri}")
shift || true
sizes=(${@:-250 500 1000})
runs=${KAVRI_QUAD_RUNS:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
source "$here/timing.sh"
for lp in false true; do
  previous=
  for n in "${sizes[@]}"; do
    : >"$tmp/plain" && : >"$tmp/quad" && : >"$tmp/ratio"
    for ((r = 0; r < runs; ++r)); do
      read -r _ plain _ quadratic < <("$kavri" "$here/quad_export.kav" N="$n" M="$n" LP="$lp")
      echo "$plain" >>"$tmp/plain"
      echo "$quadratic" >>"$tmp/quad"
      awk -v p="$plain" -v q="$quadratic" 'BEGIN { print q / p }' >>"$tmp/ratio"
    done
    p=$(median "$tmp/plain") q=$(median "$tmp/quad") ratio=$(median "$tmp/ratio")
    awk -v n="$n" -v lp="$lp" -v p="$p" -v q="$q" -v ratio="$ratio" -v prev="$previous" 'BEGIN {
      printf "N=%d %s: plain %.3f s, quadratic %.3f s, ratio %.2f", n, (lp == "true" ? "LP" : "MPS"), p, q, ratio
      split(prev, pq, ":")
      if (prev != "") printf ", exponent %.2f", log(q / pq[2]) / log((n * n) / (pq[1] * pq[1]))
      printf "\n" }'
    previous="$n:$q"
  done
done
