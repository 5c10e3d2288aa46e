#!/usr/bin/env bash
# kvjobs' rmt driver against a pipe in the same run: MB/s of a model that copies a 256 MB
# file of a local instance (kavri -ra, started by connect) to a local file through
# rmt:[node,63], beside cat of the same file through a pipe into a file (target: at least
# a quarter of the pipe's rate); 2 and 8 KB blocks reported beside. Median of several
# runs each; the instance's start is part of the model's time. Not run by CI.
# Usage: bench/jobs_rmt_compare.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export PATH="$build/bin:$PATH"  # connect starts this very host
"$bin" -c "$root/bench/jobs_rmt_copy.kav" -o "$tmp/copy.bim"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$tmp/src.bin"
mb=256

source "$root/bench/timing.sh"
runs=${KAVRI_RMT_RUNS:-3}
: >"$tmp/p"
for ((r = 0; r < runs; r++)); do
  seconds bash -c "cat '$tmp/src.bin' | cat >'$tmp/pipe.bin'" >>"$tmp/p" && echo >>"$tmp/p"
done
p=$(median "$tmp/p")
awk -v t="$p" -v mb=$mb 'BEGIN { printf "pipe (cat | cat): %.1f MB/s\n", mb / t }'
for kb in 63 8 2; do
  : >"$tmp/k$kb"
  for ((r = 0; r < runs; r++)); do
    rm -f "$tmp/copy.bin"
    seconds "$bin" "$tmp/copy.bim" "SRC=$tmp/src.bin" "DST=$tmp/copy.bin" "KB=$kb" >>"$tmp/k$kb" && echo >>"$tmp/k$kb"
    cmp -s "$tmp/src.bin" "$tmp/copy.bin" || { echo "rmt copy with $kb KB blocks differs" >&2; exit 1; }
  done
  k=$(median "$tmp/k$kb")
  awk -v t="$k" -v p="$p" -v mb=$mb -v kb=$kb 'BEGIN {
    printf "rmt:[n,%d]: %.1f MB/s, %.2f of the pipe'"'"'s rate%s\n", kb, mb / t, p / t, kb == 63 ? " (target >= 0.25)" : "" }'
done
