#!/usr/bin/env bash
# kvxml's load + save of a generated document beside a C program on expat that parses
# the same file and writes it out again (target: at most 1.5 times it), and the peak
# resident memory of jsonload + jsonsave of a generated JSON file beside python3's
# json.load + json.dump of it (target: at most 5 times the file). The sides alternate,
# RUNS times each (default 3), medians printed; kavri's start-up is subtracted from its
# times. Not run by CI.
# Usage: bench/xml_save_compare.sh [build directory, default build] [megabytes, default 100] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
megabytes=${2:-100}
runs=${3:-3}
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/xml_roundtrip.kav" -o "$tmp/roundtrip.bim"
"$bin" -c "$root/bench/xml_empty.kav" -o "$tmp/empty.bim"
c++ -O2 -std=c++20 -o "$tmp/expat" "$root/bench/xml_expat.cpp" -lexpat
# The documents of xml_compare.sh and json_compare.sh.
awk -v mb="$megabytes" 'BEGIN {
  print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"; print "<data>"
  line = "  <rec id=\"%d\" kind=\"a&amp;b\">\n    <name>item %d</name>\n    <value>%d.5</value>\n  </rec>\n"
  for (i = 0; size < mb * 1048576; i++) {
    s = sprintf(line, i, i, i); size += length(s); printf "%s", s
    if (i % 1000 == 0) print "  <!-- block " i " -->"
  }
  print "</data>" }' >"$tmp/big.xml"
awk -v mb="$megabytes" 'BEGIN {
  print "["
  line = "  {\"id\": %d, \"name\": \"item %d\", \"note\": \"a\\tb \\u00e9\", \"value\": %d.5, \"ok\": true, \"none\": null, \"tags\": [1, 2, \"x\"]},\n"
  for (i = 0; size < mb * 1048576; i++) { s = sprintf(line, i, i, i); size += length(s); printf "%s", s }
  print "  {}"; print "]" }' >"$tmp/big.json"

source "$root/bench/timing.sh"
# Peak resident memory of a command in MB.
peakmb() {
  /usr/bin/time -f %M -o "$tmp/rss" "$@" >/dev/null
  awk '{ printf "%.0f", $1 / 1024 }' "$tmp/rss"
}

for i in $(seq "$runs"); do
  seconds "$bin" "$tmp/empty.bim" >>"$tmp/start"
  echo >>"$tmp/start"
  seconds "$bin" "$tmp/roundtrip.bim" "FILE=$tmp/big.xml" "OUT=$tmp/out.xml" >>"$tmp/kavri"
  echo >>"$tmp/kavri"
  seconds "$tmp/expat" "$tmp/big.xml" save "$tmp/expat.xml" >>"$tmp/floor"
  echo >>"$tmp/floor"
  peakmb "$bin" "$tmp/roundtrip.bim" "FILE=$tmp/big.json" "OUT=$tmp/out.json" JSON=true >>"$tmp/jsonrss"
  echo >>"$tmp/jsonrss"
  peakmb python3 -c 'import json, sys; json.dump(json.load(open(sys.argv[1])), open(sys.argv[2], "w"), indent=2)' \
    "$tmp/big.json" "$tmp/python.json" >>"$tmp/pyrss"
  echo >>"$tmp/pyrss"
done
xmlmb=$(du -m "$tmp/big.xml" | cut -f1)
jsonmb=$(du -m "$tmp/big.json" | cut -f1)
awk -v k="$(median "$tmp/kavri")" -v s="$(median "$tmp/start")" -v f="$(median "$tmp/floor")" -v mb="$xmlmb" \
  -v j="$(median "$tmp/jsonrss")" -v p="$(median "$tmp/pyrss")" -v jmb="$jsonmb" -v n="$runs" 'BEGIN {
  k -= s; if (k < 0) k = 0
  printf "XML load + save of %d MB, medians of %d: kavri %.3f s (start-up %.3f s subtracted), expat writer %.3f s\n", mb, n, k, s, f
  printf "ratio to the expat writer %.2f (target <= 1.5)\n", k / (f > 0.001 ? f : 0.001)
  printf "JSON load + save of %d MB, peak memory: kavri %d MB (%.1f times the file, target <= 5), python3 json %d MB\n", jmb, j, j / jmb, p }'
