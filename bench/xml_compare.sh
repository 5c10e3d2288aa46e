#!/usr/bin/env bash
# kvxml's load of a generated 100 MB document by a model through kavri (start-up
# subtracted) beside expat alone with counting handlers and 2048-byte reads (target: at
# most 2 times expat), and expat with no handlers as the ceiling. One run each. Not run
# by CI.
# Usage: bench/xml_compare.sh [build directory, default build] [megabytes, default 100]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
megabytes=${2:-100}
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/xml_load.kav" -o "$tmp/load.bim"
"$bin" -c "$root/bench/xml_empty.kav" -o "$tmp/empty.bim"
c++ -O2 -std=c++20 -o "$tmp/expat" "$root/bench/xml_expat.cpp" -lexpat
# Records of elements with attributes, texts, a comment now and then, indented.
awk -v mb="$megabytes" 'BEGIN {
  print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"; print "<data>"
  line = "  <rec id=\"%d\" kind=\"a&amp;b\">\n    <name>item %d</name>\n    <value>%d.5</value>\n  </rec>\n"
  for (i = 0; size < mb * 1048576; i++) {
    s = sprintf(line, i, i, i); size += length(s); printf "%s", s
    if (i % 1000 == 0) print "  <!-- block " i " -->"
  }
  print "</data>" }' >"$tmp/big.xml"

source "$root/bench/timing.sh"
start=$(seconds "$bin" "$tmp/empty.bim")
kavri=$(seconds "$bin" "$tmp/load.bim" "FILE=$tmp/big.xml")
nodes=$(cat "$tmp/out")
counting=$(seconds "$tmp/expat" "$tmp/big.xml")
null=$(seconds "$tmp/expat" "$tmp/big.xml" null)
awk -v k="$kavri" -v s="$start" -v c="$counting" -v z="$null" -v n="$nodes" 'BEGIN {
  k -= s; if (k < 0) k = 0
  printf "load of %d nodes: kavri %.3f s (start-up %.3f s subtracted), expat counting %.3f s, expat null %.3f s\n", n, k, s, c, z
  printf "ratio to counting expat %.2f (target <= 2), to null expat %.2f\n", k / (c > 0.001 ? c : 0.001), k / (z > 0.001 ? z : 0.001) }'
