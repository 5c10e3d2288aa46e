#!/usr/bin/env bash
# kvxml's jsonload of a generated 100 MB file by a model through kavri (start-up
# subtracted) beside rapidjson's DOM parse and nlohmann::json::parse of the same file
# (targets: at most 4 times rapidjson, no slower than nlohmann). One run each. Installs
# rapidjson-dev and nlohmann-json3-dev when missing. Not run by CI.
# Usage: bench/json_compare.sh [build directory, default build] [megabytes, default 100]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
megabytes=${2:-100}
if [ ! -f /usr/include/rapidjson/document.h ] || [ ! -f /usr/include/nlohmann/json.hpp ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq rapidjson-dev nlohmann-json3-dev >/dev/null
fi
bin="$build/bin/kavri"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" -c "$root/bench/json_load.kav" -o "$tmp/load.bim"
"$bin" -c "$root/bench/xml_empty.kav" -o "$tmp/empty.bim"
c++ -O2 -std=c++20 -o "$tmp/peers" "$root/bench/json_peers.cpp"
# An array of records with strings (an escape now and then), numbers, booleans, nulls and
# a nested array, one record a line.
awk -v mb="$megabytes" 'BEGIN {
  print "["
  line = "  {\"id\": %d, \"name\": \"item %d\", \"note\": \"a\\tb \\u00e9\", \"value\": %d.5, \"ok\": true, \"none\": null, \"tags\": [1, 2, \"x\"]},\n"
  for (i = 0; size < mb * 1048576; i++) { s = sprintf(line, i, i, i); size += length(s); printf "%s", s }
  print "  {}"; print "]" }' >"$tmp/big.json"

source "$root/bench/timing.sh"
start=$(seconds "$bin" "$tmp/empty.bim")
kavri=$(seconds "$bin" "$tmp/load.bim" "FILE=$tmp/big.json")
nodes=$(cat "$tmp/out")
rapid=$(seconds "$tmp/peers" rapidjson "$tmp/big.json")
nlohmann=$(seconds "$tmp/peers" nlohmann "$tmp/big.json")
awk -v k="$kavri" -v s="$start" -v r="$rapid" -v n="$nlohmann" -v c="$nodes" 'BEGIN {
  k -= s; if (k < 0) k = 0
  printf "jsonload of %d nodes: kavri %.3f s (start-up %.3f s subtracted), rapidjson %.3f s, nlohmann %.3f s\n", c, k, s, r, n
  printf "ratio to rapidjson %.2f (target <= 4), to nlohmann %.2f (target <= 1)\n", k / (r > 0.001 ? r : 0.001), k / (n > 0.001 ? n : 0.001) }'
