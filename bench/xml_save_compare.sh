#!/usr/bin/env bash
# kvxml's load + save of a generated document beside a C program on expat that parses
# the same file, writes it out again and syncs it to the disk as kvxml's save does
# (target: at most 1.5 times it, in wall time and in cpu time, user plus system, which a
# busy disk does not lengthen), and the peak resident memory of jsonload + jsonsave of a
# generated JSON file beside python3's json.load + json.dump of it (target: at most 5
# times the file). The sides alternate, RUNS times each (default 3), medians printed;
# kavri's start-up is subtracted from its times. With a second build directory, its kavri
# (an earlier commit's) takes its turn in every run too, for a before and after in one run
# (its XML and JSON files compared with this build's).
# Not run by CI.
# Usage: bench/xml_save_compare.sh [build directory, default build] [megabytes, default 100] [runs]
#   [build directory of the earlier commit]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
megabytes=${2:-100}
runs=${3:-3}
before=${4:-}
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
# Wall seconds of a command, as `seconds`, with its cpu seconds appended to the file $1.
timed() {
  local cpufile=$1
  shift
  seconds /usr/bin/time -f "%U %S" -o "$tmp/cpu" "$@"
  awk '{ printf "%.2f\n", $1 + $2 }' "$tmp/cpu" >>"$cpufile"
}
# Peak resident memory of a command in MB.
peakmb() {
  /usr/bin/time -f %M -o "$tmp/rss" "$@" >/dev/null
  awk '{ printf "%.0f", $1 / 1024 }' "$tmp/rss"
}

for i in $(seq "$runs"); do
  timed "$tmp/startcpu" "$bin" "$tmp/empty.bim" >>"$tmp/start"
  echo >>"$tmp/start"
  timed "$tmp/kavricpu" "$bin" "$tmp/roundtrip.bim" "FILE=$tmp/big.xml" "OUT=$tmp/out.xml" >>"$tmp/kavri"
  echo >>"$tmp/kavri"
  timed "$tmp/floorcpu" "$tmp/expat" "$tmp/big.xml" save "$tmp/expat.xml" >>"$tmp/floor"
  echo >>"$tmp/floor"
  if [ -n "$before" ]; then
    timed "$tmp/beforecpu" "$before/bin/kavri" "$tmp/roundtrip.bim" "FILE=$tmp/big.xml" "OUT=$tmp/before.xml" \
      >>"$tmp/before"
    echo >>"$tmp/before"
    cmp -s "$tmp/before.xml" "$tmp/out.xml" || echo "the two builds wrote different files" >&2
  fi
  peakmb "$bin" "$tmp/roundtrip.bim" "FILE=$tmp/big.json" "OUT=$tmp/out.json" JSON=true >>"$tmp/jsonrss"
  echo >>"$tmp/jsonrss"
  if [ -n "$before" ]; then
    peakmb "$before/bin/kavri" "$tmp/roundtrip.bim" "FILE=$tmp/big.json" "OUT=$tmp/before.json" JSON=true \
      >>"$tmp/beforerss"
    echo >>"$tmp/beforerss"
    cmp -s "$tmp/before.json" "$tmp/out.json" || echo "the two builds wrote different JSON files" >&2
  fi
  peakmb python3 -c 'import json, sys; json.dump(json.load(open(sys.argv[1])), open(sys.argv[2], "w"), indent=2)' \
    "$tmp/big.json" "$tmp/python.json" >>"$tmp/pyrss"
  echo >>"$tmp/pyrss"
done
xmlmb=$(du -m "$tmp/big.xml" | cut -f1)
jsonmb=$(du -m "$tmp/big.json" | cut -f1)
awk -v k="$(median "$tmp/kavri")" -v s="$(median "$tmp/start")" -v f="$(median "$tmp/floor")" -v mb="$xmlmb" \
  -v b="$([ -n "$before" ] && median "$tmp/before")" -v bc="$([ -n "$before" ] && median "$tmp/beforecpu")" \
  -v kc="$(median "$tmp/kavricpu")" -v sc="$(median "$tmp/startcpu")" -v fc="$(median "$tmp/floorcpu")" \
  -v j="$(median "$tmp/jsonrss")" -v p="$(median "$tmp/pyrss")" -v jmb="$jsonmb" -v n="$runs" \
  -v bj="$([ -n "$before" ] && median "$tmp/beforerss")" 'BEGIN {
  k -= s; if (k < 0) k = 0
  printf "XML load + save of %d MB, medians of %d: kavri %.3f s (start-up %.3f s subtracted), expat writer %.3f s\n", mb, n, k, s, f
  printf "ratio to the expat writer %.2f (target <= 1.5)\n", k / (f > 0.001 ? f : 0.001)
  kc -= sc; if (kc < 0) kc = 0
  printf "cpu time: kavri %.2f s, expat writer %.2f s, ratio %.2f (target <= 1.5)\n", kc, fc, kc / (fc > 0.01 ? fc : 0.01)
  if (b != "") printf "the earlier build: %.3f s, ratio %.2f; cpu %.2f s, ratio %.2f\n", b - s, (b - s) / (f > 0.001 ? f : 0.001), bc - sc, (bc - sc) / (fc > 0.01 ? fc : 0.01)
  printf "JSON load + save of %d MB, peak memory: kavri %d MB (%.1f times the file, target <= 5), python3 json %d MB\n", jmb, j, j / jmb, p
  if (bj != "") printf "the earlier build: %d MB (%.1f times the file)\n", bj, bj / jmb }'
