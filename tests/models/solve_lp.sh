#!/usr/bin/env bash
# Solves what model tests export: runs the host on each model below in a fresh directory
# and checks a solver's optimum of the file it writes: glpsol's of the LP files (NAME.lp)
# and, where it is installed, cbc's too; cbc's of the MPS files (NAME.mps). cbc (like
# clp) reads the exported MPS layout, blank lines included, which glpsol's MPS readers
# refuse; it takes the objective sense from its command line. Every case maximises.
# Usage: solve_lp.sh KAVRI [lp|mps] (lp by default). Skipped (status 77) where the
# format's solver is not installed.
set -euo pipefail
format=${2:-lp}
solver=glpsol
[ "$format" = mps ] && solver=cbc
command -v "$solver" >/dev/null || exit 77
kavri=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# format, model name, optimum as the solver prints it
while read -r kind name optimum; do
  [ "$kind" = "$format" ] || continue
  "$kavri" -f g "$here/$name.kav" >/dev/null
  # A solver that refuses the file fails the case with its messages, not the script.
  if [ "$format" = mps ]; then
    cbc "$name.mps" -max -solve > "$name.sol" 2>&1 || true
    log="$name.sol"
    expected="^Optimal objective $optimum "
  else
    glpsol --lp "$name.lp" -o "$name.sol" > "$name.log" 2>&1 || true
    log="$name.log"
    expected="^Objective:  obj = $optimum (MAXimum)"
  fi
  if ! grep -q "$expected" "$name.sol" 2>/dev/null; then
    echo "$name: optimum $optimum expected"
    cat "$log"
    exit 1
  fi
  # cbc reads the LP files too, where it is installed: its solution's first line is
  # "Optimal - objective value 12.00000000".
  if [ "$format" = lp ] && command -v cbc >/dev/null; then
    cbc "$name.lp" -max -solve -solu "$name.cbc" > "$name.cbclog" 2>&1 || true
    if ! head -1 "$name.cbc" 2>/dev/null | awk -v want="$optimum" '/^Optimal/ && $NF + 0 == want + 0 { ok = 1 } END { exit !ok }'; then
      echo "$name: optimum $optimum expected of cbc"
      cat "$name.cbclog"
      exit 1
    fi
  fi
  echo "$name: optimum $optimum"
done <<'CASES'
lp lp_export 12
lp milestone2 47
lp local_names 11
lp lp_names 36
lp lp_name_lines 42
lp lp_unbounded_integers 9
lp range_infinite_sides 7
mps mps_export 12
mps local_names 11
mps range_infinite_sides 7
mps mps_ranges_without_rhs 5
CASES
