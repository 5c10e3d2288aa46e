#!/usr/bin/env bash
# Solves the MPS files model tests export: runs the host on each model below in a fresh
# directory and checks cbc's optimum of the MPS file it writes (NAME.mps). cbc (and clp)
# read the exported layout, blank lines included, which glpsol's MPS reader refuses; cbc
# takes the objective sense from its command line.
# Usage: solve_mps.sh KAVRI. Skipped (status 77) where cbc is not installed.
set -euo pipefail
command -v cbc >/dev/null || exit 77
kavri=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# model name, sense, optimum as cbc prints it
while read -r name sense optimum; do
  "$kavri" -f g "$here/$name.kav" >/dev/null
  cbc "$name.mps" "-$sense" -solve > "$name.sol" 2>&1
  if ! grep -q "^Optimal objective $optimum " "$name.sol"; then
    echo "$name: optimum $optimum expected"
    cat "$name.sol"
    exit 1
  fi
  echo "$name: optimum $optimum"
done <<'CASES'
mps_export max 12
CASES
