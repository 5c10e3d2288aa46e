#!/usr/bin/env bash
# Checks what the built libraries and modules export, so that a host or another library
# can never bind to one of their internal names: each library only its prefixed names,
# each module only its entry NAME_init.
# Usage: check_exports.sh BUILD-DIR [MODULE-DIR...]: the libraries of BUILD-DIR/lib, the
# modules of BUILD-DIR/dso and of each MODULE-DIR.
set -uo pipefail
build=$1
shift
failures=0

# exports FILE: the names FILE defines in its dynamic symbol table, one a line.
exports() {
  nm -D --defined-only "$1" | awk '{ print $NF }' | sed 's/@.*//' | sort -u
}

# check FILE PATTERN [any]: every exported name of FILE matches the extended regex
# PATTERN, and FILE exports something unless a third argument is given.
check() {
  local file=$1 pattern=$2 maybe_none=${3:-} names stray
  if [ ! -f "$file" ]; then
    echo "--- $file: missing"
    failures=$((failures + 1))
    return
  fi
  if ! names=$(exports "$file"); then
    echo "--- $file: nm failed"
    failures=$((failures + 1))
    return
  fi
  stray=$(grep -Ev "^($pattern)\$" <<< "$names")
  if [ -n "$stray" ]; then
    echo "--- $(basename "$file") exports names outside ^($pattern)\$:"
    head -20 <<< "$stray"
    failures=$((failures + 1))
  fi
  if [ -z "$names" ] && [ -z "$maybe_none" ]; then
    echo "--- $(basename "$file") exports nothing"
    failures=$((failures + 1))
  fi
}

check "$build/lib/libkvnls.so" 'QNLS.*'
check "$build/lib/libkvda_rt.so" 'KVDA.*|kv.*'
check "$build/lib/libkvda_mc.so" 'KVDAcompmod|KVDAcompmodsec|KVDAexecmod|kvcompmod'
[ -f "$build/lib/libkvociclient.so" ] && check "$build/lib/libkvociclient.so" 'OCI[A-Za-z0-9]+|kvociclient_filedb'

modules=0
for dir in "$build/dso" "$@"; do
  for module in "$dir"/*.dso; do
    [ -e "$module" ] || continue
    check "$module" "$(basename "$module" .dso)_init" any  # a test module may lack its entry
    modules=$((modules + 1))
  done
done
echo "3 libraries and $modules modules checked, $failures with stray names"
((failures == 0))
