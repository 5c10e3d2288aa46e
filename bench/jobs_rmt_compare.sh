#!/usr/bin/env bash
# kvjobs' rmt driver against cp in the same run: a model starts a local instance (kavri
# -ra, started by connect) and copies a file of random bytes through rmt:[node,63], from
# the instance to a local file and from a local file to the instance (fcopy), beside cp
# of the same file. Goal: each copy at most 1.5 times cp's time. Sizes 25, 50 and 100
# MB; each model run and each cp alternate, medians of RUNS pairs (default 5); the
# instance's start is part of the model's time; the growth exponent is that of the
# time from 25 to 100 MB. The machine is shared: the load average is printed beside
# each size. Beside the wall times, the cpu time (user and system, the instance's
# included) of each copy, which a loaded machine disturbs less. With a second build
# directory BASE, each copy of that build runs right after the same copy of the first,
# in the same series, and is reported beside it. Not run by CI.
# Usage: bench/jobs_rmt_compare.sh [build directory, default build] [RUNS] [BASE]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
base=${3:+$(cd "$3" && pwd)}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$root/bench/timing.sh"
# `timed KIND CMD...`: the wall time into $tmp/KIND and the cpu time into $tmp/KIND.cpu.
timed() {
  local kind=$1 TIMEFORMAT='%3R %3U %3S'
  shift
  { time "$@" >"$tmp/out"; } 2>"$tmp/rusage"
  awk '{ printf "%.3f\n", $1 }' "$tmp/rusage" >>"$tmp/$kind"
  awk '{ printf "%.3f\n", $2 + $3 }' "$tmp/rusage" >>"$tmp/$kind.cpu"
}
# `copy PREFIX BUILD WAY...`: one copy by the model of BUILD (connect starts that very
# host), timed as PREFIXfrom or PREFIXto and checked against its source.
copy() {
  local prefix=$1 dir=$2 kind=from
  shift 2
  (($# > 0)) && kind=to
  rm -f "$tmp/copy.bin"
  PATH="$dir/bin:$PATH" timed "$prefix$kind" "$dir/bin/kavri" "$tmp/copy$prefix.bim" "SRC=$tmp/src.bin" \
    "DST=$tmp/copy.bin" "$@"
  cmp -s "$tmp/src.bin" "$tmp/copy.bin" || { echo "rmt copy ($prefix$kind) differs" >&2; exit 1; }
}
"$build/bin/kavri" -c "$root/bench/jobs_rmt_copy.kav" -o "$tmp/copy.bim"
[ -z "$base" ] || "$base/bin/kavri" -c "$root/bench/jobs_rmt_copy.kav" -o "$tmp/copybase.bim"
prefixes=("")
[ -z "$base" ] || prefixes+=(base)

declare -A at
for mb in 25 50 100; do
  head -c $((mb * 1024 * 1024)) /dev/urandom >"$tmp/src.bin"
  for kind in from to basefrom baseto cp; do : >"$tmp/$kind" && : >"$tmp/$kind.cpu"; done
  for ((r = 0; r < runs; r++)); do
    copy "" "$build"
    [ -z "$base" ] || copy base "$base"
    rm -f "$tmp/copy.bin"
    timed cp cp "$tmp/src.bin" "$tmp/copy.bin"
    copy "" "$build" TOREMOTE=true
    [ -z "$base" ] || copy base "$base" TOREMOTE=true
  done
  for kind in from to basefrom baseto cp; do
    [ -s "$tmp/$kind" ] || continue
    at[$kind$mb]=$(median "$tmp/$kind")
    at[$kind.cpu$mb]=$(median "$tmp/$kind.cpu")
  done
  for p in "${prefixes[@]}"; do
    awk -v mb=$mb -v f="${at[${p}from$mb]}" -v t="${at[${p}to$mb]}" -v c="${at[cp$mb]}" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
      -v fc="${at[${p}from.cpu$mb]}" -v tc="${at[${p}to.cpu$mb]}" -v cc="${at[cp.cpu$mb]}" -v who="${p:+ (base)}" \
      'BEGIN { printf "%3d MB%s: cp %.3f s; rmt from the instance %.3f s, %.2f of cp; to the instance %.3f s, %.2f of cp (goal <= 1.5); load %s\n",
               mb, who, c, f, f / c, t, t / c, load
               printf "        cpu: cp %.3f s; from the instance %.3f s, %.2f of cp; to the instance %.3f s, %.2f of cp\n",
               cc, fc, fc / cc, tc, tc / cc }'
  done
done
for p in "${prefixes[@]}"; do
  awk -v f1="${at[${p}from25]}" -v f4="${at[${p}from100]}" -v t1="${at[${p}to25]}" -v t4="${at[${p}to100]}" \
    -v c1="${at[cp25]}" -v c4="${at[cp100]}" -v fc1="${at[${p}from.cpu25]}" -v fc4="${at[${p}from.cpu100]}" \
    -v tc1="${at[${p}to.cpu25]}" -v tc4="${at[${p}to.cpu100]}" -v cc1="${at[cp.cpu25]}" -v cc4="${at[cp.cpu100]}" \
    -v who="${p:+ (base)}" \
    'function growth(a, b) { return log(b / a) / log(4) }
     BEGIN { printf "growth 25 -> 100 MB%s: from n^%.2f, to n^%.2f, cp n^%.2f; cpu: from n^%.2f, to n^%.2f, cp n^%.2f\n",
             who, growth(f1, f4), growth(t1, t4), growth(c1, c4), growth(fc1, fc4), growth(tc1, tc4), growth(cc1, cc4) }'
done
