#!/usr/bin/env bash
# The CPU time (user and system, every thread) of kvquad's export beside the runtime's
# plain export of the same problem (bench/quad_export.kav), where quad_export_compare.sh
# compares wall times: the plain export formats its file on several threads, kvquad's
# objective is written on the calling thread. Each run makes the problem and exports it
# REPEAT times one way: not at all, plainly, or with the quadratic objective; an export's
# CPU time is its run's less the run without export, over REPEAT. The three runs take
# turns, KAVRI_QUAD_RUNS rounds (default 5); prints the medians and the median ratio.
# Usage: quad_export_cpu.sh [KAVRI] [N...]   (REPEAT: KAVRI_QUAD_REPEAT, default 5)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kavri=$(realpath "${1:-$here/../build/bin/kavri}")
shift || true
sizes=(${@:-1000})
runs=${KAVRI_QUAD_RUNS:-5}
repeat=${KAVRI_QUAD_REPEAT:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
source "$here/timing.sh"
# The CPU seconds of one run of the model with the given exports.
cpu() {
  local TIMEFORMAT='%U %S'
  { time "$kavri" "$here/quad_export.kav" "$@" >/dev/null; } 2>&1 | awk '{ print $1 + $2 }'
}
for lp in false true; do
  for n in "${sizes[@]}"; do
    : >"$tmp/plain" && : >"$tmp/quad" && : >"$tmp/ratio"
    for ((r = 0; r < runs; ++r)); do
      none=$(cpu N="$n" M="$n" LP="$lp" PLAIN=0 QUADRATIC=0)
      plain=$(cpu N="$n" M="$n" LP="$lp" PLAIN="$repeat" QUADRATIC=0)
      quad=$(cpu N="$n" M="$n" LP="$lp" PLAIN=0 QUADRATIC="$repeat")
      awk -v a="$none" -v b="$plain" -v c="$quad" -v k="$repeat" -v f="$tmp" 'BEGIN {
        p = (b - a) / k; q = (c - a) / k
        print p >> (f "/plain"); print q >> (f "/quad"); print q / p >> (f "/ratio") }'
    done
    awk -v n="$n" -v lp="$lp" -v p="$(median "$tmp/plain")" -v q="$(median "$tmp/quad")" \
      -v ratio="$(median "$tmp/ratio")" 'BEGIN {
      printf "N=%d %s: CPU plain %.3f s, quadratic %.3f s, ratio %.2f\n", n, (lp == "true" ? "LP" : "MPS"), p, q, ratio }'
  done
done
