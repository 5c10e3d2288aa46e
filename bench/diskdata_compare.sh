#!/usr/bin/env bash
# Reading a 10^6-row (i, j, value) csv table into a dynamic 2-dimension array with
# kvetc's `diskdata` (sparse layout) through kavri, start-up subtracted (an empty model
# run), beside the hand-written floor (bench/diskdata_floor.cpp: std::from_chars) and,
# where models can load it, kvsheet's csv read of the same file. Prints each time and
# the ratio to the floor (target for diskdata: at most 4), medians of alternating runs.
# Not run by CI.
# Usage: bench/diskdata_compare.sh [build directory, default build]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${KAVRI_DISKDATA_RUNS:-3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
source "$root/bench/timing.sh"

python3 - "$tmp/t.csv" <<'PY'
import random, sys
random.seed(1)
with open(sys.argv[1], "w") as f:
    for n in range(1000000):
        f.write("%d,%d,%.6f\n" % (n // 1000 + 1, n % 1000 + 1, random.uniform(-1000, 1000)))
PY
cat >"$tmp/empty.kav" <<'KAV'
model empty
  uses "kvetc"
  writeln(0)
end-model
KAV
cat >"$tmp/diskdata.kav" <<'KAV'
model diskdata
  uses "kvetc"
  declarations
    A: dynamic array(range, range) of real
  end-declarations
  diskdata(ETC_SPARSE + ETC_CSV, "t.csv", A)
  writeln(getsize(A))
end-model
KAV
cat >"$tmp/sheet.kav" <<'KAV'
model sheet
  uses "kvsheet"
  declarations
    A: dynamic array(range, range) of real
  end-declarations
  initialisations from "kvsheet.csv:t.csv"
    A as "[]"
  end-initialisations
  writeln(getsize(A))
end-model
KAV
cd "$tmp"
kavri=$build/bin/kavri
"$kavri" -c empty.kav -o empty.bim >/dev/null
"$kavri" -c diskdata.kav -o diskdata.bim >/dev/null
sheet=yes
{ "$kavri" -c sheet.kav -o sheet.bim && "$kavri" sheet.bim; } >/dev/null 2>&1 || sheet=no
for ((r = 0; r < runs; r++)); do
  seconds "$build/bin/diskdata_floor" t.csv >>floor.t
  echo >>floor.t
  seconds "$kavri" empty.bim >>empty.t
  echo >>empty.t
  seconds "$kavri" diskdata.bim >>diskdata.t
  echo >>diskdata.t
  if [ "$sheet" = yes ]; then
    seconds "$kavri" sheet.bim >>sheet.t
    echo >>sheet.t
  fi
done
floor=$(median floor.t)
start=$(median empty.t)
awk -v f="$floor" -v s="$start" -v d="$(median diskdata.t)" 'BEGIN {
  printf "floor (from_chars)     %.3f s\n", f
  printf "diskdata               %.3f s (start-up %.3f s subtracted)  ratio %.2f (target <= 4)\n", d - s, s, (d - s) / f }'
if [ "$sheet" = yes ]; then
  awk -v f="$floor" -v s="$start" -v k="$(median sheet.t)" 'BEGIN {
    printf "kvsheet csv            %.3f s  ratio %.2f\n", k - s, (k - s) / f }'
else
  echo "kvsheet csv            not loadable by models here: skipped"
fi
