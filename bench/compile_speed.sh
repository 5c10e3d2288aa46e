#!/usr/bin/env bash
# Compile speed: generates a model of about 50,000 lines (declarations, assignments,
# loops, constraints and output in blocks of ten lines), compiles it with kavri -c and
# prints the lines per second. Not run by CI.
# Usage: bench/compile_speed.sh [build directory, default build] [lines, default 50000]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
lines=${2:-50000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
model="$tmp/generated.kav"
blocks=$(((lines - 6) / 10))
{
  echo "model generated"
  echo "  declarations"
  echo "    a: array(1..$blocks) of real"
  echo "    x: array(1..$blocks) of mpvar"
  echo "    c: array(1..$blocks) of linctr"
  echo "  end-declarations"
  for ((k = 1; k <= blocks; k++)); do
    echo "  a($k) := $k * 0.5 + 1"
    echo "  if a($k) > 10 then"
    echo "    a($k) := a($k) / 2"
    echo "  end-if"
    echo "  forall(i in 1..3) do"
    echo "    a($k) := a($k) + i"
    echo "  end-do"
    echo "  c($k) := x($k) + 2 * x($(((k % blocks) + 1))) <= a($k)"
    echo "  writeln(\"block $k: \", a($k))"
    echo "  ! block $k ends"
  done
  echo "end-model"
} >"$model"
n=$(wc -l <"$model")
start=$(date +%s%N)
"$build/bin/kavri" -c "$model" -o "$tmp/generated.bim"
end=$(date +%s%N)
awk -v n="$n" -v d=$((end - start)) 'BEGIN { s = d / 1e9; printf "%d lines in %.3f s: %.0f lines per second\n", n, s, n / s }'
