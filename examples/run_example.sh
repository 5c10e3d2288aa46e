#!/usr/bin/env bash
# Runs one worked example: copies examples/NAME into a working directory, prepares its
# data (prepare.py, when the example has one), runs NAME.kav with kavri (compiler
# letters from the example's `flags' file) and, with --check, compares the output with
# expected.out and runs check.py on the files the run wrote. An example's `needs' file
# lists the programs it runs (cbc, clp, glpsol) and the python modules its check reads
# with (python3:openpyxl); with --check a missing one skips the example (status 77).
# Usage: examples/run_example.sh KAVRI NAME WORKDIR [--check]
set -euo pipefail
kavri=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
name=$2
work=$3
check=${4:-}
example="$here/$name"
[ -f "$example/$name.kav" ] || { echo "no example $name" >&2; exit 2; }
# The system's python, whose modules (openpyxl) the setup script installs.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

if [ -n "$check" ] && [ -f "$example/needs" ]; then
  while read -r need; do
    case "$need" in
      "") ;;
      python3:*) "$python" -c "import ${need#python3:}" 2>/dev/null || { echo "SKIPPED: no $need"; exit 77; } ;;
      *) command -v "$need" > /dev/null || { echo "SKIPPED: no $need"; exit 77; } ;;
    esac
  done < "$example/needs"
fi

rm -rf "$work"
mkdir -p "$work"
cp -R "$example/." "$work/"
cd "$work"
[ -f prepare.py ] && "$python" prepare.py
letters=()
[ -f flags ] && letters=(-f "$(tr -d '\n' < flags)")
# A sub-model of the example finds kavri on PATH.
export PATH="$(dirname "$kavri"):$PATH"
if [ -z "$check" ]; then
  "$kavri" "${letters[@]}" "$name.kav"
  exit
fi
"$kavri" "${letters[@]}" "$name.kav" > output.txt 2> messages.txt < /dev/null || {
  echo "$name: kavri failed"
  cat output.txt messages.txt
  exit 1
}
failed=0
if ! cmp -s expected.out output.txt; then
  echo "$name: the output differs"
  diff -u --label expected --label actual expected.out output.txt | head -40
  failed=1
fi
if [ -s messages.txt ]; then
  echo "$name: messages"
  cat messages.txt
  failed=1
fi
if [ -f check.py ] && ! "$python" check.py; then
  echo "$name: check.py failed"
  failed=1
fi
exit $failed
