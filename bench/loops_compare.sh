#!/usr/bin/env bash
# Runs bench/loops.kav (compiled and run by kavri) beside lua5.4 on the reference
# loops.lua, same algorithm, and prints both times and their ratio (target: Kavri at
# most 1.5 times Lua's time), median of several runs each. Installs lua5.4 when missing.
# Not run by CI.
# Usage: bench/loops_compare.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
lua_file=${KAVRI_LOOPS_LUA:-$root/../shared/bench/loops.lua}
if ! command -v lua5.4 >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq lua5.4 >/dev/null
fi
[ -f "$lua_file" ] || { echo "missing: $lua_file" >&2; exit 1; }
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/loops.kav" -o "$tmp/loops.bim"  # compile once: the run is measured

source "$root/bench/timing.sh"
# The two run in turn, KAVRI_LOOPS_RUNS times (default 5); the medians are compared, so
# that a moment of load on a shared machine does not decide the ratio.
runs=${KAVRI_LOOPS_RUNS:-5}
: >"$tmp/k"
: >"$tmp/l"
for ((r = 0; r < runs; r++)); do
  seconds "$bin" "$tmp/loops.bim" >>"$tmp/k" && echo >>"$tmp/k"
  kout=$(cat "$tmp/out")
  seconds lua5.4 "$lua_file" >>"$tmp/l" && echo >>"$tmp/l"
  lout=$(cat "$tmp/out")
done
echo "kavri: $kout"
echo "lua:   $lout"
k=$(median "$tmp/k")
l=$(median "$tmp/l")
awk -v k="$k" -v l="$l" -v n="$runs" 'BEGIN { printf "kavri %.3f s, lua5.4 %.3f s (medians of %d), ratio %.2f (target <= 1.5)\n", k, l, n, k / l }'
