#!/usr/bin/env bash
# Runs bench/loops.kav (compiled and run by kavri) beside lua5.4 on the reference
# loops.lua, same algorithm, and prints both times and their ratio (target: Kavri at
# most 1.5 times Lua's time). Installs lua5.4 when missing. Not run by CI.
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

seconds() {
  local start end
  start=$(date +%s%N)
  "$@" >"$tmp/out"
  end=$(date +%s%N)
  awk -v d=$((end - start)) 'BEGIN { printf "%.3f", d / 1e9 }'
}
k=$(seconds "$bin" "$tmp/loops.bim")
echo "kavri: $(cat "$tmp/out")"
l=$(seconds lua5.4 "$lua_file")
echo "lua:   $(cat "$tmp/out")"
awk -v k="$k" -v l="$l" 'BEGIN { printf "kavri %.3f s, lua5.4 %.3f s, ratio %.2f (target <= 1.5)\n", k, l, k / l }'
