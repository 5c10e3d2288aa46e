#!/usr/bin/env bash
# kvsheet's csv writer beside a C++ writer on std::to_chars (the floor): sheet_write.kav
# writes a dynamic 2-D real array of N * 1000 cells as csv rows (i, j, value) in the
# default real format "%.10g", sheet_write_floor.cpp writes the same bytes from a plain
# vector (checked with cmp); each side times its write alone, opening and closing the
# file included (kavri's safe save waits for its fsync, the floor does not sync). Runs
# alternate, kavri then floor, and the medians of KAVRI_SHEET_WRITE_RUNS (default 5) are
# compared, at 10^5, 3x10^5 and 10^6 rows (KAVRI_SHEET_WRITE_SIZES, values of N), by
# the clock and by cpu time (user and system; kavri's is that of a run that writes less
# that of a run that only fills the array, the steadier measure on a loaded machine);
# the last lines are the growth exponents of each side from the smallest to the largest
# size. A second build directory runs its kavri too, in turn with the first, and is shown
# beside it. Target: at most 1.5 times the floor at 10^6 rows. Not run by CI.
# Usage: bench/sheet_write_compare.sh [build directory, default build] [other build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
other=${2:-}
runs=${KAVRI_SHEET_WRITE_RUNS:-5}
sizes=${KAVRI_SHEET_WRITE_SIZES:-"100 300 1000"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sides=(k)
"$build/bin/kavri" -c "$root/bench/sheet_write.kav" -o "$tmp/k.bim"
if [ -n "$other" ]; then
  sides+=(o)
  "$other/bin/kavri" -c "$root/bench/sheet_write.kav" -o "$tmp/o.bim"
fi
c++ -O2 -std=c++20 -o "$tmp/floor" "$root/bench/sheet_write_floor.cpp"
source "$root/bench/timing.sh"

# The "NAME S" line of a run's output.
inner() { awk -v name="$1" '$1 == name { print $2 }' "$tmp/out"; }
# Runs kavri of a side: the process's cpu seconds (user and system).
cpurun() {
  local bin=$1
  shift
  /usr/bin/time -f '%U %S' -o "$tmp/cpu" "$bin" "$@" >"$tmp/out"
  tail -1 "$tmp/cpu" | awk '{ print $1 + $2 }'
}
kavri_of() { if [ "$1" = k ]; then echo "$build/bin/kavri"; else echo "$other/bin/kavri"; fi; }

declare -A first last
for n in $sizes; do
  for s in "${sides[@]}" f; do : >"$tmp/$s.wall"; : >"$tmp/$s.cpu"; done
  for ((r = 0; r < runs; r++)); do
    for s in "${sides[@]}"; do
      rm -f "$tmp/$s.csv"  # an existing file would be read first
      bin=$(kavri_of "$s")
      whole=$(cpurun "$bin" "$tmp/$s.bim" "OUT=$tmp/$s.csv" "N=$n")
      inner seconds >>"$tmp/$s.wall"
      fill=$(cpurun "$bin" "$tmp/$s.bim" "OUT=$tmp/$s.csv" "N=$n" WRITE=false)
      awk -v w="$whole" -v f="$fill" 'BEGIN { print w - f }' >>"$tmp/$s.cpu"
    done
    "$tmp/floor" "$tmp/f.csv" "$n" >"$tmp/out"
    inner seconds >>"$tmp/f.wall"
    inner cpu >>"$tmp/f.cpu"
  done
  for s in "${sides[@]}"; do
    cmp -s "$tmp/$s.csv" "$tmp/f.csv" || { echo "the files differ at N = $n" >&2; exit 1; }
  done
  fw=$(median "$tmp/f.wall")
  fc=$(median "$tmp/f.cpu")
  for s in "${sides[@]}"; do
    kw=$(median "$tmp/$s.wall")
    kc=$(median "$tmp/$s.cpu")
    label=$([ "$s" = k ] && echo "kavri" || echo "kavri ($other)")
    awk -v n="$n" -v l="$label" -v kw="$kw" -v kc="$kc" -v fw="$fw" -v fc="$fc" -v r="$runs" 'BEGIN {
      printf "csv write of %d rows: %s %.3f s (cpu %.3f s), to_chars floor %.3f s (cpu %.3f s), medians of %d; ratio %.2f (cpu %.2f) (target <= 1.5 at 10^6)\n",
        n * 1000, l, kw, kc, fw, fc, r, kw / (fw > 0.0001 ? fw : 0.0001), kc / (fc > 0.0001 ? fc : 0.0001) }'
    [ -n "${first[$s]:-}" ] || first[$s]="$n $kw $kc $fw $fc"
    last[$s]="$n $kw $kc $fw $fc"
  done
done
for s in "${sides[@]}"; do
  [ "${first[$s]}" = "${last[$s]}" ] && continue
  label=$([ "$s" = k ] && echo "kavri" || echo "kavri ($other)")
  echo "${first[$s]} ${last[$s]}" | awk -v l="$label" '{ g = log($6 / $1)
    printf "growth exponent from %d to %d rows: %s %.2f (cpu %.2f), floor %.2f (cpu %.2f)\n", $1 * 1000, $6 * 1000, l,
      log($7 / $2) / g, log($8 / $3) / g, log($9 / $4) / g, log($10 / $5) / g }'
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
