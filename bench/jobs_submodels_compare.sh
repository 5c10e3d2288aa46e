#!/usr/bin/env bash
# kvjobs' sub-model runs against processes: a model loads M copies of a small sub-model
# (bench/jobs_submodel.kav) and runs them all in threads of its process (`run` of each,
# then `waitforend` of each), beside M processes of the host running the same BIM file,
# all started at once and waited for. Goal: the threads take at most the processes'
# time (ratio <= 1) at any load. M = 25, 50 and 100; the two sides alternate, medians
# of RUNS pairs (default 5); the growth exponent is that of the time from 25 to 100.
# The machine is shared: the load average is printed beside each size. Not run by CI.
# Usage: bench/jobs_submodels_compare.sh [build directory, default build] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-5}
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$root/bench/timing.sh"
"$bin" -c "$root/bench/jobs_submodel.kav" -o "$tmp/sub.bim"
"$bin" -c "$root/bench/jobs_submodels.kav" -o "$tmp/subs.bim"

processes() {
  local pids=() k
  for ((k = 0; k < $1; k++)); do
    "$bin" "$tmp/sub.bim" >/dev/null &
    pids+=($!)
  done
  for k in "${pids[@]}"; do wait "$k"; done
}

declare -A threads_at procs_at
for models in 25 50 100; do
  : >"$tmp/t" && : >"$tmp/p"
  for ((r = 0; r < runs; r++)); do
    seconds "$bin" "$tmp/subs.bim" "BIM=$tmp/sub.bim" "MODELS=$models" >>"$tmp/t" && echo >>"$tmp/t"
    seconds processes "$models" >>"$tmp/p" && echo >>"$tmp/p"
  done
  threads_at[$models]=$(median "$tmp/t")
  procs_at[$models]=$(median "$tmp/p")
  awk -v m="$models" -v t="${threads_at[$models]}" -v p="${procs_at[$models]}" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN { printf "%3d sub-models: threads %.3f s, processes %.3f s, ratio %.2f (goal <= 1), load %s\n", m, t, p, t / p, load }'
done
awk -v a="${threads_at[25]}" -v b="${threads_at[100]}" -v c="${procs_at[25]}" -v d="${procs_at[100]}" \
  'BEGIN { printf "growth 25 -> 100: threads n^%.2f, processes n^%.2f\n", log(b / a) / log(4), log(d / c) / log(4) }'
