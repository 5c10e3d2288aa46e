#!/usr/bin/env bash
# Solves the MPS file with a quadratic objective that a kvquad model test exports: clp
# must read it whole (QUADOBJ, bounds and all) and find the known minimum. Only
# minimisations: clp takes no objective sense from the file.
# Usage: solve_qp.sh KAVRI. Skipped (status 77) where clp is not installed.
set -euo pipefail
command -v clp >/dev/null || exit 77
kavri=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)/quad
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# model name, minimum as clp prints it
while read -r name optimum; do
  "$kavri" -f g "$here/$name.kav" >/dev/null
  clp "$name.mps" -primalS > "$name.sol" 2>&1
  if ! grep -q "^Optimal objective $optimum " "$name.sol"; then
    echo "$name: optimum $optimum expected"
    cat "$name.sol"
    exit 1
  fi
  echo "$name: optimum $optimum"
done <<'CASES'
qp_clp 4.75
CASES
