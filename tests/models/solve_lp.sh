#!/usr/bin/env bash
# Solves what model tests export: runs the host on each model below in a fresh directory
# and checks glpsol's optimum of the LP file it writes (NAME.lp).
# Usage: solve_lp.sh KAVRI. Skipped (status 77) where glpsol is not installed.
set -euo pipefail
command -v glpsol >/dev/null || exit 77
kavri=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# model name, optimum as glpsol prints it
while read -r name optimum; do
  "$kavri" -f g "$here/$name.kav" >/dev/null
  glpsol --lp "$name.lp" -o "$name.sol" >/dev/null
  if ! grep -q "^Objective:  obj = $optimum (MAXimum)" "$name.sol"; then
    echo "$name: optimum $optimum expected"
    cat "$name.sol"
    exit 1
  fi
  echo "$name: optimum $optimum"
done <<'CASES'
lp_export 12
milestone2 47
CASES
