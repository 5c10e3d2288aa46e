#!/usr/bin/env bash
# kvnl's derivatives for solver modules against hand-written C++ and ADOL-C on the same
# functions (bench/nl_hess_bench.cpp, bench/nl_hess_adolc.cpp), in one run: the gradient
# and the Hessian-vector product of Σ x_i²·sin(x_{i+1}) at n = 10^6, the sparse Hessian of
# the same terms as n-1 rows at n = 10^5. Targets: within 3, 5 and 5 times of the
# hand-written code, and within 2 times of ADOL-C. Installs libadolc-dev when missing.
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
"$build/bin/nl_hess_bench" --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_/ { gsub(/"/, "", $1); sub(/\/.*/, "", $1); print $1, $4 }' >"$tmp/kvnl"
"$tmp/nl_hess_adolc" >"$tmp/adolc"
awk '
  FNR == NR { t[$1] = $2; next }
  { t[$1] = $2 }
  END {
    split("Gradient HessVec SparseHessian", what, " ")
    split("gradient hessvec sparsehess", peer, " ")
    split("3 5 5", target, " ")
    for (i = 1; i <= 3; i++) {
      k = t["BM_Kvnl" what[i]]; h = t["BM_Hand" what[i]]; a = t["adolc_" peer[i]]
      printf "%-14s kvnl %9.3f ms  hand %9.3f ms (x%.2f, target %d)  ADOL-C %9.3f ms (x%.2f, target 2)\n",
        what[i], k, h, k / h, target[i], a, k / a
    }
  }' "$tmp/kvnl" "$tmp/adolc"
