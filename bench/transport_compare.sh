#!/usr/bin/env bash
# Compares generating and exporting the N x N transport LP: Kavri's runtime through its
# C interface (bench/transport_bench --once) and the same model written in Kavri
# (bench/transport.kav, compiled once and run by bin/kavri) beside glpsol --check
# --wfreemps on transport.mod, for N = 100, 300 and 1000: wall time, peak memory and the
# ratios (medians of several runs). Then checks that the MPS files of N = 100 give the same
# optimum. Not run by CI.
# Usage: bench/transport_compare.sh [build directory, default build]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bin/transport_bench
model=${KAVRI_TRANSPORT_MOD:-$root/../shared/bench/transport.mod}
for tool in glpsol /usr/bin/time "$bench"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -f "$model" ] || { echo "missing: $model" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs a command writing the file $1 (removed first); prints "seconds peak-KiB". Every
# run writes a new file: overwriting the previous run's output would charge the tool
# with the file system freeing it (50 ms for the 80 MB of N = 1000).
measure() {
  local start end
  rm -f "$1"
  shift
  start=$(date +%s%N)
  /usr/bin/time -f '%M' -o "$tmp/mem" "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$(awk -v d=$((end - start)) 'BEGIN { printf "%.3f", d / 1e9 }') $(tail -1 "$tmp/mem")"
}

# Optimum that glpsol finds in a free MPS file (empty lines dropped: its reader refuses them).
optimum() {
  grep -v '^$' "$1" >"$tmp/solve.mps"
  glpsol --freemps "$tmp/solve.mps" --min -o "$tmp/solve.txt" >/dev/null
  awk '/^Objective:/ { print $4 }' "$tmp/solve.txt"
}

kavri=$build/bin/kavri
"$kavri" -c "$root/bench/transport.kav" -o "$tmp/transport.bim"
printf '%6s  %10s %10s %7s  %10s %10s %7s  %10s %7s %7s %7s\n' N "C-API s" "glpsol s" "speedup" "C-API MiB" "glpsol MiB" "memory" \
  "model s" "speedup" "vs C" "memory"
# Median of a file of numbers.
source "$root/bench/timing.sh"  # median
# The three run in turn, KAVRI_TRANSPORT_RUNS times (default 3); times and peaks are the
# medians, so that a moment of load on a shared machine does not decide the ratios.
runs=${KAVRI_TRANSPORT_RUNS:-3}
for n in 100 300 1000; do
  printf 'data;\nparam N := %d;\nparam M := %d;\nend;\n' "$n" "$n" >"$tmp/t$n.dat"
  for f in gt gm kt km mt mm; do : >"$tmp/$f"; done
  for ((r = 0; r < runs; r++)); do
    read -r t m < <(measure "$tmp/g$n.mps" glpsol --check -m "$model" -d "$tmp/t$n.dat" --wfreemps "$tmp/g$n.mps")
    echo "$t" >>"$tmp/gt" && echo "$m" >>"$tmp/gm"
    read -r t m < <(measure "$tmp/k$n.mps" "$bench" --once "$n" "$tmp/k$n.mps")
    echo "$t" >>"$tmp/kt" && echo "$m" >>"$tmp/km"
    read -r t m < <(measure "$tmp/m$n.mps" "$kavri" "$tmp/transport.bim" N="$n" M="$n" OUT="$tmp/m$n.mps")
    echo "$t" >>"$tmp/mt" && echo "$m" >>"$tmp/mm"
  done
  gt=$(median "$tmp/gt") gm=$(median "$tmp/gm") kt=$(median "$tmp/kt") km=$(median "$tmp/km")
  mt=$(median "$tmp/mt") mm=$(median "$tmp/mm")
  awk -v n="$n" -v kt="$kt" -v gt="$gt" -v km="$km" -v gm="$gm" -v mt="$mt" -v mm="$mm" 'BEGIN {
    printf "%6d  %10.3f %10.3f %6.1fx  %10.1f %10.1f %6.2fx  %10.3f %6.1fx %6.2fx %6.2fx\n", n, kt, gt,
      gt / (kt > 0 ? kt : 0.001), km / 1024, gm / 1024, km / gm, mt, gt / (mt > 0 ? mt : 0.001), mt / (kt > 0 ? kt : 0.001), mm / gm
  }'
done
echo "model: bench/transport.kav run by kavri; vs C = model time / C-API time (target at N = 1000: 2.5 or less)"
echo "speedup = glpsol time / kavri time (target at N = 1000: 20x or more)"
echo "memory = kavri peak / glpsol peak (target at N = 1000: 0.25 or less)"

kopt=$(optimum "$tmp/k100.mps")
mopt=$(optimum "$tmp/m100.mps")
gopt=$(optimum "$tmp/g100.mps")
echo "optimum at N = 100: C-API MPS $kopt, model MPS $mopt, glpsol MPS $gopt"
[ "$kopt" = "$gopt" ] && [ "$mopt" = "$gopt" ] || { echo "optima differ" >&2; exit 1; }
