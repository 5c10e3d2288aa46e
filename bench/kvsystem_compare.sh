#!/usr/bin/env bash
# kvsystem's text operations beside plain C++ in the same run (target: Kavri at most 10
# times the C++ time), median of several runs each. Cases: 1e6 appends of a fresh 10-byte
# text to one text (kvsystem_append.kav against kvsystem_append.cpp's std::string loop).
# Not run by CI.
# Usage: bench/kvsystem_compare.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/kvsystem_append.kav" -o "$tmp/append.bim"  # compile once: the run is measured
c++ -O2 -std=c++20 -o "$tmp/append" "$root/bench/kvsystem_append.cpp"

source "$root/bench/timing.sh"
runs=${KAVRI_KVSYSTEM_RUNS:-5}
: >"$tmp/k"
: >"$tmp/c"
for ((r = 0; r < runs; r++)); do
  seconds "$bin" "$tmp/append.bim" >>"$tmp/k" && echo >>"$tmp/k"
  kout=$(cat "$tmp/out")
  seconds "$tmp/append" >>"$tmp/c" && echo >>"$tmp/c"
  cout=$(cat "$tmp/out")
done
[ "$kout" = "$cout" ] || { echo "outputs differ: kavri '$kout', c++ '$cout'" >&2; exit 1; }
k=$(median "$tmp/k")
c=$(median "$tmp/c")
awk -v k="$k" -v c="$c" -v n="$runs" 'BEGIN { printf "append: kavri %.3f s, c++ %.3f s (medians of %d), ratio %.2f (target <= 10)\n", k, c, n, k / (c > 0.001 ? c : 0.001) }'
