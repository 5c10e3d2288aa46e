#!/usr/bin/env bash
# Solves what a model test exports: runs the host on tests/models/lp_export.kav in a
# fresh directory and checks glpsol's optimum of the LP file it writes.
# Usage: solve_lp.sh KAVRI. Skipped (status 77) where glpsol is not installed.
set -euo pipefail
command -v glpsol >/dev/null || exit 77
kavri=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$kavri" -f g "$here/lp_export.kav" >/dev/null
glpsol --lp lp_export.lp -o solution.txt >/dev/null
grep -q "^Objective:  obj = 12 (MAXimum)" solution.txt || { cat solution.txt; exit 1; }
echo "optimum 12 found"
