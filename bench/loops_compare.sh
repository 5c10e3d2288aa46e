#!/usr/bin/env bash
# Runs bench/loops.kav (compiled and run by kavri) beside lua5.4 on the reference
# loops.lua, same algorithm, and prints the times and the ratio (target: Kavri at most
# Lua's time), medians of several runs each. LuaJIT's interpreter (`luajit -joff`) runs
# the same file as the next mark. Installs lua5.4 and luajit when missing.
# KAVRI_LOOPS_OTHER=DIR adds the kavri of another build tree (an earlier commit's, say)
# to the same alternation. Not run by CI.
# Usage: bench/loops_compare.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
lua_file=${KAVRI_LOOPS_LUA:-$root/../shared/bench/loops.lua}
for tool in lua5.4 luajit; do
  if ! command -v $tool >/dev/null; then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get install -y -qq $tool >/dev/null
  fi
done
[ -f "$lua_file" ] || { echo "missing: $lua_file" >&2; exit 1; }
bin="$build/bin/kavri"
other=${KAVRI_LOOPS_OTHER:+$KAVRI_LOOPS_OTHER/bin/kavri}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/loops.kav" -o "$tmp/loops.bim" # compile once: the run is measured

# Runs a command with its output in $tmp/out; appends "wall cpu" (cpu: user and system,
# which a loaded machine disturbs less than the wall time) to the file $1.
measure() {
  local file=$1 start end
  shift
  start=$(date +%s%N)
  {
    TIMEFORMAT='%3U %3S'
    time "$@" >"$tmp/out"
  } 2>"$tmp/cpu"
  end=$(date +%s%N)
  awk -v d=$((end - start)) -v cpu="$(tail -1 "$tmp/cpu")" \
    'BEGIN { split(cpu, c, " "); printf "%.4f %.4f\n", d / 1e9, c[1] + c[2] }' >>"$file"
}
median() { sort -n -k"$2" "$1" | awk -v col="$2" '{ v[NR] = $col } END { print v[int((NR + 1) / 2)] }'; }

# The tools run in turn, KAVRI_LOOPS_RUNS times (default 5); the medians are compared, so
# that a moment of load on a shared machine does not decide the ratio.
runs=${KAVRI_LOOPS_RUNS:-5}
for ((r = 0; r < runs; r++)); do
  measure "$tmp/k" "$bin" "$tmp/loops.bim"
  kout=$(cat "$tmp/out")
  [ -z "$other" ] || measure "$tmp/o" "$other" "$tmp/loops.bim"
  measure "$tmp/l" lua5.4 "$lua_file"
  lout=$(cat "$tmp/out")
  measure "$tmp/j" luajit -joff "$lua_file"
done
echo "kavri: $kout"
echo "lua:   $lout"
for col in 2 1; do
  what=$([ $col = 2 ] && echo cpu || echo wall)
  k=$(median "$tmp/k" $col)
  l=$(median "$tmp/l" $col)
  j=$(median "$tmp/j" $col)
  o=$([ -z "$other" ] || median "$tmp/o" $col)
  awk -v k="$k" -v l="$l" -v j="$j" -v o="$o" -v n="$runs" -v what="$what" 'BEGIN {
    printf "%s, medians of %d: kavri %.3f s, lua5.4 %.3f s, luajit -joff %.3f s", what, n, k, l, j
    if (o != "") printf ", other kavri %.3f s", o
    printf "\n  kavri / lua5.4 %.2f (target <= 1.0), kavri / luajit -joff %.2f", k / l, k / j
    if (o != "") printf ", other kavri / lua5.4 %.2f", o / l
    printf "\n"
  }'
done
