#!/usr/bin/env bash
# kvjobs' rmt driver against cp in the same run: a model starts a local instance (kavri
# -ra, started by connect) and copies a file of random bytes through rmt:[node,63], from
# the instance to a local file and from a local file to the instance (fcopy), beside cp
# of the same file. Goal: each copy at most 1.5 times cp's time. Sizes 25, 50 and 100
# MB; each model run and each cp alternate, medians of RUNS pairs (default 5); the
# instance's start is part of the model's time; the growth exponent is that of the
# time from 25 to 100 MB. The machine is shared: the load average is printed beside
# each size. Not run by CI.
# Usage: bench/jobs_rmt_compare.sh [build directory, default build] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export PATH="$build/bin:$PATH"  # connect starts this very host
source "$root/bench/timing.sh"
"$bin" -c "$root/bench/jobs_rmt_copy.kav" -o "$tmp/copy.bim"

declare -A at
for mb in 25 50 100; do
  head -c $((mb * 1024 * 1024)) /dev/urandom >"$tmp/src.bin"
  : >"$tmp/from" && : >"$tmp/to" && : >"$tmp/cp"
  for ((r = 0; r < runs; r++)); do
    rm -f "$tmp/copy.bin"
    seconds "$bin" "$tmp/copy.bim" "SRC=$tmp/src.bin" "DST=$tmp/copy.bin" >>"$tmp/from" && echo >>"$tmp/from"
    cmp -s "$tmp/src.bin" "$tmp/copy.bin" || { echo "rmt copy from the instance differs" >&2; exit 1; }
    rm -f "$tmp/copy.bin"
    seconds cp "$tmp/src.bin" "$tmp/copy.bin" >>"$tmp/cp" && echo >>"$tmp/cp"
    rm -f "$tmp/copy.bin"
    seconds "$bin" "$tmp/copy.bim" "SRC=$tmp/src.bin" "DST=$tmp/copy.bin" TOREMOTE=true >>"$tmp/to" && echo >>"$tmp/to"
    cmp -s "$tmp/src.bin" "$tmp/copy.bin" || { echo "rmt copy to the instance differs" >&2; exit 1; }
  done
  at[from$mb]=$(median "$tmp/from")
  at[to$mb]=$(median "$tmp/to")
  at[cp$mb]=$(median "$tmp/cp")
  awk -v mb=$mb -v f="${at[from$mb]}" -v t="${at[to$mb]}" -v c="${at[cp$mb]}" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "%3d MB: cp %.3f s; rmt from the instance %.3f s, %.2f of cp; to the instance %.3f s, %.2f of cp (goal <= 1.5); load %s\n",
             mb, c, f, f / c, t, t / c, load }'
done
awk -v f1="${at[from25]}" -v f4="${at[from100]}" -v t1="${at[to25]}" -v t4="${at[to100]}" -v c1="${at[cp25]}" -v c4="${at[cp100]}" \
  'BEGIN { printf "growth 25 -> 100 MB: from n^%.2f, to n^%.2f, cp n^%.2f\n", log(f4 / f1) / log(4), log(t4 / t1) / log(4), log(c4 / c1) / log(4) }'
