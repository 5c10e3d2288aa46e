#!/usr/bin/env bash
# kvsystem's text operations beside plain C++ in the same run (target: Kavri at most 10
# times the C++ time), median of several runs each. Cases: 1e6 appends of a fresh 10-byte
# text to one text (kvsystem_append.kav against kvsystem_append.cpp's std::string loop);
# a 10 MB text of 1e6 comma-separated fields, integers and non-ASCII words, read field by
# field (kvsystem_parse.kav against kvsystem_parse.cpp's strtol loop; target at most 10
# times), and the same at 1 MB (target: the 10 MB run at most 12 times the 1 MB run);
# qsort and regreplace, timed inside each side; newtar and untar of 100 files of 1 MB
# against tar -cf and tar -xf of the same tree (target at most 1.5 times; see the end).
# Not run by CI.
# Usage: bench/kvsystem_compare.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/kvsystem_append.kav" -o "$tmp/append.bim"  # compile once: the run is measured
c++ -O2 -std=c++20 -o "$tmp/append" "$root/bench/kvsystem_append.cpp"

source "$root/bench/timing.sh"
runs=${KAVRI_KVSYSTEM_RUNS:-5}
: >"$tmp/k"
: >"$tmp/c"
for ((r = 0; r < runs; r++)); do
  seconds "$bin" "$tmp/append.bim" >>"$tmp/k" && echo >>"$tmp/k"
  kout=$(cat "$tmp/out")
  seconds "$tmp/append" >>"$tmp/c" && echo >>"$tmp/c"
  cout=$(cat "$tmp/out")
done
[ "$kout" = "$cout" ] || { echo "outputs differ: kavri '$kout', c++ '$cout'" >&2; exit 1; }
k=$(median "$tmp/k")
c=$(median "$tmp/c")
awk -v k="$k" -v c="$c" -v n="$runs" 'BEGIN { printf "append: kavri %.3f s, c++ %.3f s (medians of %d), ratio %.2f (target <= 10)\n", k, c, n, k / (c > 0.001 ? c : 0.001) }'

# Field by field: the files are made here, the same bytes for both sides.
"$bin" -c "$root/bench/kvsystem_parse.kav" -o "$tmp/parse.bim"
c++ -O2 -std=c++20 -o "$tmp/parse" "$root/bench/kvsystem_parse.cpp"
python3 - "$tmp" <<'PY'
import sys
for name, n in (("big", 1000000), ("small", 100000)):
    fields = [str(i % 1000) if i % 2 == 0 else "wörter-%06d" % i for i in range(n)]
    open(sys.argv[1] + "/" + name + ".txt", "w", encoding="utf-8").write(",".join(fields) + "\n")
PY
: >"$tmp/kb"
: >"$tmp/ks"
: >"$tmp/cb"
for ((r = 0; r < runs; r++)); do
  seconds "$bin" "$tmp/parse.bim" "FILE=$tmp/big.txt" >>"$tmp/kb" && echo >>"$tmp/kb"
  kout=$(cat "$tmp/out")
  seconds "$bin" "$tmp/parse.bim" "FILE=$tmp/small.txt" >>"$tmp/ks" && echo >>"$tmp/ks"
  seconds "$tmp/parse" "$tmp/big.txt" >>"$tmp/cb" && echo >>"$tmp/cb"
  cout=$(cat "$tmp/out")
done
[ "$kout" = "$cout" ] || { echo "outputs differ: kavri '$kout', c++ '$cout'" >&2; exit 1; }
kb=$(median "$tmp/kb")
ks=$(median "$tmp/ks")
cb=$(median "$tmp/cb")
awk -v k="$kb" -v c="$cb" -v s="$ks" -v n="$runs" 'BEGIN {
  printf "parse: kavri %.3f s, c++ %.3f s (medians of %d), ratio %.2f (target <= 10)\n", k, c, n, k / (c > 0.001 ? c : 0.001)
  printf "parse scaling: 10 MB %.3f s, 1 MB %.3f s, ratio %.2f (target <= 12)\n", k, s, k / (s > 0.001 ? s : 0.001) }'

# Sorting and regular expressions: each side prints the time of the operation alone
# ("seconds S") and then its result, which must agree. qsort of 1e6 reals in place against
# std::sort of the same values (target at most 3 times); regreplace of '[0-9]+' by '#'
# over a 10 MB text with 1e6 matches against a loop finding every match with TRE's
# tre_regwnexec on the decoded text (target at most 2 times).
c++ -O2 -std=c++20 -o "$tmp/sort" "$root/bench/kvsystem_sort.cpp"
c++ -O2 -std=c++20 -o "$tmp/regex" "$root/bench/kvsystem_regex.cpp" $(pkg-config --cflags --libs tre)
# inner NAME TARGET BIM CXX: medians of the inner times, the results compared.
inner() {
  local name=$1 target=$2 bim=$3 cxx=$4
  : >"$tmp/ik"
  : >"$tmp/ic"
  for ((r = 0; r < runs; r++)); do
    "$bin" "$bim" >"$tmp/kout"
    "$cxx" >"$tmp/cout"
    sed -n 's/^seconds //p' "$tmp/kout" >>"$tmp/ik"
    sed -n 's/^seconds //p' "$tmp/cout" >>"$tmp/ic"
  done
  if [ "$(sed 1d "$tmp/kout")" != "$(sed 1d "$tmp/cout")" ]; then
    echo "$name: results differ: kavri '$(sed 1d "$tmp/kout")', c++ '$(sed 1d "$tmp/cout")'" >&2
    exit 1
  fi
  awk -v k="$(median "$tmp/ik")" -v c="$(median "$tmp/ic")" -v n="$runs" -v name="$name" -v t="$target" 'BEGIN {
    printf "%s: kavri %.3f s, c++ %.3f s (medians of %d), ratio %.2f (target <= %s)\n", name, k, c, n, k / (c > 0.001 ? c : 0.001), t }'
}
"$bin" -c "$root/bench/kvsystem_sort.kav" -o "$tmp/sort.bim"
"$bin" -c "$root/bench/kvsystem_regex.kav" -o "$tmp/regex.bim"
inner qsort 3 "$tmp/sort.bim" "$tmp/sort"
inner regreplace 2 "$tmp/regex.bim" "$tmp/regex"

# Archives: newtar of 100 files of 1 MB against `tar -cf` of the same tree, and untar of
# the archive against `tar -xf` into a fresh directory each time.
"$bin" -c "$root/bench/kvsystem_tar.kav" -o "$tmp/tar.bim"
mkdir -p "$tmp/tree"
for i in $(seq -w 1 100); do head -c 1048576 /dev/urandom >"$tmp/tree/f$i"; done
: >"$tmp/tk"
: >"$tmp/tc"
: >"$tmp/xk"
: >"$tmp/xc"
for ((r = 0; r < runs; r++)); do
  rm -rf "$tmp/xk.d" "$tmp/xc.d" && mkdir "$tmp/xk.d" "$tmp/xc.d"
  seconds "$bin" "$tmp/tar.bim" MODE=create "DIR=$tmp/tree" "ARCHIVE=$tmp/k.tar" >>"$tmp/tk" && echo >>"$tmp/tk"
  [ "$(cat "$tmp/out")" = 0 ] || { echo "newtar failed: $(cat "$tmp/out")" >&2; exit 1; }
  seconds tar -cf "$tmp/c.tar" -C "$tmp/tree" . >>"$tmp/tc" && echo >>"$tmp/tc"
  seconds "$bin" "$tmp/tar.bim" MODE=extract "DIR=$tmp/xk.d" "ARCHIVE=$tmp/k.tar" >>"$tmp/xk" && echo >>"$tmp/xk"
  [ "$(cat "$tmp/out")" = 0 ] || { echo "untar failed: $(cat "$tmp/out")" >&2; exit 1; }
  seconds tar -xf "$tmp/k.tar" -C "$tmp/xc.d" >>"$tmp/xc" && echo >>"$tmp/xc"
done
diff -r "$tmp/tree" "$tmp/xk.d" >/dev/null || { echo "untar: the files differ" >&2; exit 1; }
awk -v k="$(median "$tmp/tk")" -v c="$(median "$tmp/tc")" -v x="$(median "$tmp/xk")" -v y="$(median "$tmp/xc")" \
  -v n="$runs" 'BEGIN {
  printf "newtar: kavri %.3f s, tar -cf %.3f s (medians of %d), ratio %.2f (target <= 1.5)\n", k, c, n, k / (c > 0.001 ? c : 0.001)
  printf "untar: kavri %.3f s, tar -xf %.3f s (medians of %d), ratio %.2f (target <= 1.5)\n", x, y, n, x / (y > 0.001 ? y : 0.001) }'
