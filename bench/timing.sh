# Timing helpers of the comparison scripts, sourced by them: `seconds CMD...` runs a
# command with its output in $tmp/out and prints its wall time; `median FILE` prints the
# median of the numbers in FILE, one a line. Needs $tmp set by the caller.

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >"$tmp/out"
  end=$(date +%s%N)
  awk -v d=$((end - start)) 'BEGIN { printf "%.3f", d / 1e9 }'
}

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
