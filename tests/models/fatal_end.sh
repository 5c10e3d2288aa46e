#!/usr/bin/env bash
# A fatal message ends the host with its own status, 104, after the output the model has
# written so far: a model doubles a text under a small address-space limit until it runs
# out of memory. The model lives here, not beside the model tests, which run unbounded.
# Usage: fatal_end.sh KAVRI. Not for sanitizer builds (their shadow memory needs more
# address space than the limit leaves).
set -uo pipefail
kavri=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > fatal_end.kav <<'MODEL'
model fatal_end
 writeln("written before the end")
 s := "0123456789abcdef"
 repeat
  s += s
 until getsize(s) < 0
end-model
MODEL
(ulimit -v 600000 && "$kavri" fatal_end.kav > out.txt 2> err.txt < /dev/null)
status=$?
ok=0
[ "$status" = 104 ] || { echo "exit status $status, expected 104"; ok=1; }
[ "$(cat out.txt)" = "written before the end" ] || { echo "output lost:"; cat out.txt; ok=1; }
printf 'Kavri: E-4: Not enough memory.\nFatal error. Exiting.\n' > expected.err
cmp -s expected.err err.txt || { echo "messages differ:"; cat err.txt; ok=1; }
exit $ok
