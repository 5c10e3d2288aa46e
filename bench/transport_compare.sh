#!/usr/bin/env bash
# Compares generating and exporting the N x N transport LP: Kavri's runtime through its
# C interface (bench/transport_bench --once) and the same model written in Kavri
# (bench/transport.kav, compiled once and run by bin/kavri) beside glpsol --check
# --wfreemps on transport.mod, for N = 100, 300 and 1000 (KAVRI_GLPSOL_SIZES): wall time, peak memory and the
# ratios (medians of several runs). Then checks that the MPS files of N = 100 give the same
# optimum. Last, the model's LP and MPS exports beside the hand-written floor
# (bench/transport_floor, which writes the same bytes straight from the formulas) at
# N = 1000 and 4000 (KAVRI_FLOOR_SIZES): time ratios and the model's peak memory per
# variable. Not run by CI.
# Usage: bench/transport_compare.sh [build directory, default build]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bin/transport_bench
model=${KAVRI_TRANSPORT_MOD:-$root/../shared/bench/transport.mod}
floor=$build/bin/transport_floor
for tool in glpsol /usr/bin/time "$bench" "$floor"; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -f "$model" ] || { echo "missing: $model" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Runs a command writing the file $1 (removed first); prints "seconds peak-KiB
# cpu-seconds" (cpu: user and system, which a loaded machine disturbs less). Every
# run writes a new file: overwriting the previous run's output would charge the tool
# with the file system freeing it (50 ms for the 80 MB of N = 1000).
measure() {
  local start end
  rm -f "$1"
  shift
  start=$(date +%s%N)
  /usr/bin/time -f '%M %U %S' -o "$tmp/mem" "$@" >/dev/null 2>"$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
  end=$(date +%s%N)
  echo "$(awk -v d=$((end - start)) 'BEGIN { printf "%.3f", d / 1e9 }') $(tail -1 "$tmp/mem" | awk '{ print $1, $2 + $3 }')"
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
for n in ${KAVRI_GLPSOL_SIZES:-100 300 1000}; do  # 100 is needed for the optimum check
  printf 'data;\nparam N := %d;\nparam M := %d;\nend;\n' "$n" "$n" >"$tmp/t$n.dat"
  for f in gt gm kt km mt mm; do : >"$tmp/$f"; done
  for ((r = 0; r < runs; r++)); do
    read -r t m _ < <(measure "$tmp/g$n.mps" glpsol --check -m "$model" -d "$tmp/t$n.dat" --wfreemps "$tmp/g$n.mps")
    echo "$t" >>"$tmp/gt" && echo "$m" >>"$tmp/gm"
    read -r t m _ < <(measure "$tmp/k$n.mps" "$bench" --once "$n" "$tmp/k$n.mps")
    echo "$t" >>"$tmp/kt" && echo "$m" >>"$tmp/km"
    read -r t m _ < <(measure "$tmp/m$n.mps" "$kavri" "$tmp/transport.bim" N="$n" M="$n" OUT="$tmp/m$n.mps")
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

# The floor: the model against the hand-written program, both writing the same file, in
# alternating runs; the floor's bytes are checked against the model's first.
for format in lp mps; do
  lp=$([ "$format" = lp ] && echo true || echo false)
  "$kavri" "$tmp/transport.bim" N=100 M=100 LP="$lp" OUT="$tmp/check.$format"
  "$floor" "$format" 100 "$tmp/floor.$format"
  cmp -s "$tmp/check.$format" "$tmp/floor.$format" || { echo "the floor's $format file differs from the model's" >&2; exit 1; }
done
printf '\n%6s %6s  %10s %10s %7s  %10s %10s %7s  %12s\n' N format "floor s" "model s" "ratio" "floor cpu" "model cpu" \
  "ratio" "model B/var"
for n in ${KAVRI_FLOOR_SIZES:-1000 4000}; do
  for format in lp mps; do
    lp=$([ "$format" = lp ] && echo true || echo false)
    for f in ft fc mt mc mm; do : >"$tmp/$f"; done
    for ((r = 0; r < runs; r++)); do
      read -r t m c < <(measure "$tmp/f.$format" "$floor" "$format" "$n" "$tmp/f.$format")
      echo "$t" >>"$tmp/ft" && echo "$c" >>"$tmp/fc"
      read -r t m c < <(measure "$tmp/m.$format" "$kavri" "$tmp/transport.bim" N="$n" M="$n" LP="$lp" OUT="$tmp/m.$format")
      echo "$t" >>"$tmp/mt" && echo "$c" >>"$tmp/mc" && echo "$m" >>"$tmp/mm"
    done
    rm -f "$tmp/f.$format" "$tmp/m.$format"
    awk -v n="$n" -v f="$format" -v ft="$(median "$tmp/ft")" -v mt="$(median "$tmp/mt")" -v fc="$(median "$tmp/fc")" \
      -v mc="$(median "$tmp/mc")" -v mm="$(median "$tmp/mm")" 'BEGIN {
      printf "%6d %6s  %10.3f %10.3f %6.2fx  %10.2f %10.2f %6.2fx  %12.1f\n", n, f, ft, mt, mt / (ft > 0 ? ft : 0.001),
        fc, mc, mc / (fc > 0 ? fc : 0.01), mm * 1024 / (n * n)
    }'
  done
done
echo "ratio = model time / floor time (target: wall time 1.5 or less for LP and MPS at N = 1000 and 4000);"
echo "  cpu sums every thread's, and the sizing and the LP writer work on up to eight"
echo "model B/var = the model run's peak resident memory / N^2 variables (target: 80 or less)"
echo "times and peaks: medians of $runs alternating runs"
