#!/usr/bin/env bash
# kvnl's derivatives for solver modules against hand-written C++ and ADOL-C on the same
# functions (bench/nl_hess_bench.cpp, bench/nl_hess_adolc.cpp), in one run: the gradient
# and the Hessian-vector product of Σ x_i²·sin(x_{i+1}) at n = 10^6, the sparse Hessian of
# the same terms as n-1 rows at n = 10^5. The benchmarks run 5 times each in random
# interleaving (KAVRI_NLHESS_REPS) and the medians are compared; each is also timed at two
# other sizes, and the growth exponent of kvnl's time is printed (1 is linear). Targets: within 2, 2.5 and 3 times of the hand-written code, and within 2
# times of ADOL-C. Installs libadolc-dev when missing.
# Usage: nl_hess_compare.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../build}")
if ! dpkg -s libadolc-dev >/dev/null 2>&1; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq libadolc-dev >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -O2 -std=c++17 -o "$tmp/nl_hess_adolc" "$here/nl_hess_adolc.cpp" -ladolc
"$build/bin/nl_hess_bench" --benchmark_min_time=0.5 --benchmark_repetitions="${KAVRI_NLHESS_REPS:-5}" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_.*_median"/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); print $1, $4 }' >"$tmp/all"
# The main sizes by name, as the ADOL-C side names them; every size for the growth.
awk '$1 ~ /\/1000000$/ || $1 ~ /Sparse.*\/100000$/ { sub(/\/.*/, "", $1); print }' "$tmp/all" >"$tmp/kvnl"
"$tmp/nl_hess_adolc" >"$tmp/adolc"
awk '
  FNR == NR { t[$1] = $2; next }
  { t[$1] = $2 }
  END {
    split("Gradient HessVec SparseHessian", what, " ")
    split("gradient hessvec sparsehess", peer, " ")
    split("2 2.5 3", target, " ")
    for (i = 1; i <= 3; i++) {
      k = t["BM_Kvnl" what[i]]; h = t["BM_Hand" what[i]]; a = t["adolc_" peer[i]]
      printf "%-14s kvnl %9.3f ms  hand %9.3f ms (x%.2f, target %s)  ADOL-C %9.3f ms (x%.2f, target 2)\n",
        what[i], k, h, k / h, target[i], a, k / a
    }
  }' "$tmp/kvnl" "$tmp/adolc"
awk '{ split($1, p, "/"); name = p[1]; n = p[2]
  if (name in last) printf "%s n=%d: %.3f ms, exponent %.2f\n", name, n, $2, log($2 / last[name]) / log(n / lastn[name])
  else printf "%s n=%d: %.3f ms\n", name, n, $2
  last[name] = $2; lastn[name] = n }' <(sort -t/ -k1,1 -k2,2n "$tmp/all")
