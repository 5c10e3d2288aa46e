#!/usr/bin/env bash
# The growth of an nlctr built in a loop (bench/nl_build_loop.kav): `e := e * x` and
# `e := e + sin(x)` at three sizes, each size run several times in turn with the others
# (KAVRI_NLBUILD_RUNS, default 5) and the median taken. Prints the time per step and the
# exponent of the growth between sizes (1 is linear, 2 quadratic). Target: linear.
# Usage: nl_build_compare.sh [KAVRI] [N1 N2 N3]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/timing.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
kavri=$(realpath "${1:-$here/../build/bin/kavri}")
(($# > 1)) && sizes=("${@:2}") || sizes=(5000 20000 80000)
for op in 0 1; do
  for ((r = 0; r < ${KAVRI_NLBUILD_RUNS:-5}; ++r)); do
    for n in "${sizes[@]}"; do "$kavri" "$here/nl_build_loop.kav" N="$n" OP="$op" >>"$tmp/$op.$n"; done
  done
  previous=
  for n in "${sizes[@]}"; do
    t=$(median "$tmp/$op.$n")
    awk -v op="$op" -v n="$n" -v t="$t" -v pn="${previous%:*}" -v pt="${previous#*:}" 'BEGIN {
      printf "%s N=%d: %.4f s, %.3f us per step", (op == 0 ? "e := e * x" : "e := e + sin(x)"), n, t, t / n * 1e6
      if (pn != "") printf ", exponent %.2f", log(t / pt) / log(n / pn)
      printf "\n" }'
    previous="$n:$t"
  done
done
