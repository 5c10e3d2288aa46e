#!/usr/bin/env bash
# The host's keys and letters of signed and encrypted BIM files: -k, -p and -w when
# compiling (-c, -f S and E) and when running a BIM file (-l), and the command lines it
# refuses. The keys are made by a first model through kvssl.
# Usage: host_keys.sh KAVRI.
set -uo pipefail
kavri=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export KAVRI_SSL="$work/sslhome"
failed=0

# expect STATUS TEXT COMMAND...: the command's exit status, and TEXT in what it printed.
expect() {
  local status=$1 text=$2
  shift 2
  local out
  out=$("$@" 2>&1)
  local got=$?
  if [ "$got" != "$status" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAILED: $* -> $got (expected $status, \"$text\"):"
    echo "$out"
    failed=1
  fi
}

cat > keys.kav <<'MODEL'
model keys
uses "kvssl"
declarations
  K: dynamic array(range) of integer
end-declarations
writeln(RSAgenkey(2048, "me.key") > 0)
writeln(RSAgenkey(2048, "reader.key") > 0)
writeln(RSAloadkey(K, "me.key") > 0)
writeln(RSAsavekey(K, "me.pub", false) > 0)
end-model
MODEL
printf 'model sub\n writeln("sub runs")\nend-model\n' > sub.kav
expect 0 "true
true
true
true" "$kavri" keys.kav
printf './me.pub\n' > keys.lst
printf 'sesame\n' > pw
printf 'sesame!\n' > other

expect 0 "" "$kavri" -c -f S -k me.key sub.kav -o signed.bim
expect 0 "sub runs" "$kavri" -l T -p keys.lst signed.bim
expect 102 "Signature verification error (key not found)" "$kavri" -l T signed.bim
expect 0 "" "$kavri" -c -f E -w pw sub.kav -o password.bim
expect 0 "sub runs" "$kavri" -w pw password.bim
expect 102 "corrupted" "$kavri" -w other password.bim
expect 0 "" "$kavri" -c -f E -k reader.key -p keys.lst sub.kav -o forme.bim
expect 0 "sub runs" "$kavri" -k me.key forme.bim
expect 0 "sub runs" "$kavri" -k reader.key forme.bim
expect 0 "sub runs" "$kavri" -f "S E" -k me.key -w pw sub.kav
expect 0 "sub runs" "$kavri" -f "S E" -k me.key -p keys.lst -w pw -l T sub.kav
expect 64 "-k or with -w, not both" "$kavri" -k me.key -w pw forme.bim
expect 64 "-l needs a model to load" "$kavri" -c -l T sub.kav
exit $failed
