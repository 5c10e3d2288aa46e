#!/usr/bin/env bash
# Filling a hashed set of integers in a model beside filling a Lua table with the same
# keys: 10^6 and 10^7 distinct integers (multiples of 7, so that Lua keeps them in its
# hash part as Kavri keeps them in buckets), one insertion a loop iteration. Prints both
# times, their ratio (target near 1 at 10^7) and how each grows from 10^6 to 10^7 (the
# exponent: 1 for a linear fill), medians of alternating runs. Installs lua5.4 when
# missing. Not run by CI.
# Usage: bench/sets_compare.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${KAVRI_SETS_RUNS:-3}
if ! command -v lua5.4 >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq lua5.4 >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/fill.kav" <<'EOF'
model fill
  parameters
    N = 1000
  end-parameters
  declarations
    s: set of integer
  end-declarations
  forall(i in 1..N) s += {i * 7}
  writeln(getsize(s))
end-model
EOF
cat >"$tmp/fill.lua" <<'EOF'
local n = tonumber(arg[1])
local t = {}
for i = 1, n do t[i * 7] = true end
local count = 0
for _ in pairs(t) do count = count + 1 end
print(count)
EOF
"$build/bin/kavri" -c "$tmp/fill.kav" -o "$tmp/fill.bim"

# Runs a command; prints "wall-seconds cpu-seconds" (cpu: user and system, which a
# loaded machine disturbs less than the wall time).
seconds() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%U %S' -o "$tmp/cpu" "$@" >"$tmp/out"
  end=$(date +%s%N)
  awk -v d=$((end - start)) -v cpu="$(tail -1 "$tmp/cpu")" 'BEGIN { split(cpu, c, " "); printf "%.4f %.4f\n", d / 1e9, c[1] + c[2] }'
}
# Median of column $2 of file $1.
median() { awk -v k="$2" '{ print $k }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for n in 1000000 10000000; do
  : >"$tmp/k$n" && : >"$tmp/l$n"
  for ((r = 0; r < runs; r++)); do
    seconds "$build/bin/kavri" "$tmp/fill.bim" N="$n" >>"$tmp/k$n"
    [ "$(cat "$tmp/out")" = "$n" ] || { echo "kavri counted $(cat "$tmp/out"), not $n" >&2; exit 1; }
    seconds lua5.4 "$tmp/fill.lua" "$n" >>"$tmp/l$n"
    [ "$(cat "$tmp/out")" = "$n" ] || { echo "lua counted $(cat "$tmp/out"), not $n" >&2; exit 1; }
  done
  for col in 1 2; do echo "$(median "$tmp/k$n" $col) $(median "$tmp/l$n" $col)" >"$tmp/m$n.$col"; done
done
for col in 1 2; do
  read -r k6 l6 <"$tmp/m1000000.$col"
  read -r k7 l7 <"$tmp/m10000000.$col"
  awk -v k6="$k6" -v l6="$l6" -v k7="$k7" -v l7="$l7" -v what="$([ $col = 1 ] && echo wall || echo cpu)" 'BEGIN {
    printf "%s time, 10^6 elements: kavri %.3f s, lua5.4 %.3f s, ratio %.2f\n", what, k6, l6, k6 / l6
    printf "%s time, 10^7 elements: kavri %.3f s, lua5.4 %.3f s, ratio %.2f (target near 1)\n", what, k7, l7, k7 / l7
    printf "%s time, growth exponent 10^6 -> 10^7: kavri %.2f, lua5.4 %.2f (1 = linear)\n", what,
      log(k7 / k6) / log(10), log(l7 / l6) / log(10)
  }'
done
echo "medians of $runs alternating runs"
