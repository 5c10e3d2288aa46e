#!/usr/bin/env bash
# kvquad's export of a problem with a quadratic objective against the runtime's plain
# export of the same problem with its linear objective, both timed inside one run of
# bench/quad_export.kav (an N x N transport problem). Target: the quadratic export within
# 2.5 times of the plain one. Usage: quad_export_compare.sh [KAVRI] [N...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kavri=$(realpath "${1:-$here/../build/bin/kavri}")
shift || true
sizes=("${@:-100 200}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
for n in ${sizes[*]}; do
  for lp in false true; do
    read -r _ plain _ quadratic < <("$kavri" "$here/quad_export.kav" N="$n" M="$n" LP="$lp")
    awk -v n="$n" -v lp="$lp" -v p="$plain" -v q="$quadratic" \
      'BEGIN { printf "N=%d %s: plain %.3f s, quadratic %.3f s, ratio %.2f\n", n, (lp == "true" ? "LP" : "MPS"), p, q, q / p }'
  done
done
