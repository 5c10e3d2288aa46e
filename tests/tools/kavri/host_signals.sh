#!/usr/bin/env bash
# The host at a terminal: a signal during a run stops it with the output kept, a message
# and the host's status (130 for SIGINT, 143 for SIGTERM), also while the model waits in
# a module; a module not found is followed by the directories searched; at a terminal a
# run-time error of a model without line information gets a hint; a save stopped by the
# file-size limit fails and keeps the old file, also on a remote instance, while the
# programs a model starts still get that signal's default action. Every wait is bounded.
# Usage: host_signals.sh KAVRI TESTDSO (the test modules' folder, tests/runtime/testdso)
set -uo pipefail
kavri=$(realpath "$1")
testdso=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# wait_for FILE TEXT: up to 20 s for the text to appear in the file.
wait_for() {
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# finish PID: the status of the process in $status, killing it after 20 s ("hung").
finish() {
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    kill -KILL "$1"
    wait "$1"
    status=hung
    return
  fi
  wait "$1"
  status=$?
}

cat > busy.kav <<'MODEL'
model busy
 writeln("started")
 fflush
 ! Written after the flush: the output buffer holds it when the signal comes.
 forall(i in 1..3) writeln("kept ", i)
 k := 0
 while (true) do
  k += 1
 end-do
end-model
MODEL
cat > sleeper.kav <<'MODEL'
model sleeper
 uses "kvsystem"
 writeln("started")
 fflush
 writeln("kept")
 sleep(600000)
end-model
MODEL

# interrupt MODEL SIGNAL STATUS NAME: runs the model, sends the signal once it started.
interrupt() {
  "$kavri" "$1" > "$1.out" 2> "$1.err" < /dev/null &
  local pid=$!
  wait_for "$1.out" started || fail "$1 did not start"
  kill -"$2" "$pid"
  finish "$pid"
  [ "$status" = "$3" ] || fail "$1 after SIG$2: status $status, expected $3"
  grep -q "^kept" "$1.out" || fail "$1 after SIG$2: the buffered output was lost: $(cat "$1.out")"
  [ "$(tail -1 "$1.err")" = "kavri: the run was interrupted ($4)" ] ||
    fail "$1 after SIG$2: messages: $(cat "$1.err")"
}
# A launcher waiting for events while its sub-model loops: both stop.
cat > looper.kav <<'MODEL'
model looper
 k := 0
 while (true) k += 1
end-model
MODEL
cat > launcher.kav <<'MODEL'
model launcher
 uses "kvjobs"
 declarations
  m: Model
 end-declarations
 if compile("looper.kav") <> 0 then exit(1); end-if
 load(m, "looper.bim")
 run(m)
 writeln("started")
 fflush
 writeln("kept")
 wait
end-model
MODEL

interrupt busy.kav INT 130 SIGINT
interrupt busy.kav TERM 143 SIGTERM
interrupt sleeper.kav INT 130 SIGINT
interrupt launcher.kav INT 130 SIGINT
# With line information the runtime also says where the run stopped.
"$kavri" -f g busy.kav > g.out 2> g.err < /dev/null &
pid=$!
wait_for g.out started || fail "busy.kav -f g did not start"
kill -INT "$pid"
finish "$pid"
[ "$status" = 130 ] || fail "-f g: status $status"
grep -q "^Kavri: Interrupted at line [0-9]* of \`busy.kav'.$" g.err || fail "-f g: messages: $(cat g.err)"

# A module not found: the second line names the directories searched.
cat > nomodule.kav <<'MODEL'
model nomodule
 uses "kvnosuchmodule"
 writeln("not reached")
end-model
MODEL
KAVRI_DSO=/nonexistent/dso "$kavri" nomodule.kav > nomodule.out 2> nomodule.err < /dev/null
status=$?
[ "$status" = 101 ] || fail "nomodule: status $status"
sed -n 1p nomodule.err | grep -q "^Kavri: E-350: Module \`kvnosuchmodule' not found.$" || fail "nomodule: $(cat nomodule.err)"
sed -n 2p nomodule.err | grep -q "^kavri: modules are searched in /nonexistent/dso;.*/dso (KAVRI_DSO adds" ||
  fail "nomodule: no search path: $(cat nomodule.err)"

# A BIM file whose module is not found when it loads: the note follows the load's
# messages.
cat > usetest.kav <<'MODEL'
model usetest
 uses "tmmodel"
 writeln(answer)
end-model
MODEL
KAVRI_DSO="$testdso" "$kavri" -c usetest.kav > /dev/null 2>&1 || fail "usetest.kav does not compile"
KAVRI_DSO=/nonexistent/dso "$kavri" usetest.bim > usetest.out 2> usetest.err < /dev/null
status=$?
[ "$status" = 102 ] || fail "usetest.bim: status $status"
grep -q "^Kavri: E-350: Module \`tmmodel' not found.$" usetest.err || fail "usetest.bim: $(cat usetest.err)"
[ "$(grep -c '^Kavri: E-350' usetest.err)" = 1 ] || fail "usetest.bim: the repeated load printed: $(cat usetest.err)"
tail -1 usetest.err | grep -q "^kavri: modules are searched in /nonexistent/dso;" ||
  fail "usetest.bim: no search path: $(cat usetest.err)"

# At a terminal (script gives one) the first run-time error without a line gets a hint;
# with a file as standard error it does not.
cat > divzero.kav <<'MODEL'
model divzero
 a := 0
 writeln(1 div a)
 writeln(2 div a)
end-model
MODEL
"$kavri" divzero.kav > dz.out 2> dz.err < /dev/null
printf 'Kavri: E-51: Division by zero.\n' | cmp -s - dz.err || fail "divzero to a file: $(cat dz.err)"
if command -v script > /dev/null; then
  script -qec "'$kavri' divzero.kav" /dev/null < /dev/null > tty.txt 2>&1
  [ "$(grep -c 'compile with -f g to have the line' tty.txt)" = 1 ] || fail "divzero at a terminal: $(cat tty.txt)"
fi
# A save stopped by the file-size limit (ulimit -f) is a failed write the model hears of:
# the process goes on, the old file stays whole and nothing is left beside it.
cat > bigsave.kav <<'MODEL'
model bigsave
 uses "kvsheet"
 declarations
  A: array(1..100000) of real
 end-declarations
 forall(i in 1..100000) A(i) := i / 7
 initialisations to "kvsheet.csv:big.csv"
  A as "[A1:B100000]"
 end-initialisations
 writeln("after the save")
end-model
MODEL
printf 'old,content\n' > big.csv
(ulimit -f 64; "$kavri" bigsave.kav > bigsave.out 2> bigsave.err < /dev/null)
status=$?
[ "$status" = 103 ] || fail "bigsave: status $status: $(cat bigsave.err)"
printf 'old,content\n' | cmp -s - big.csv || fail "bigsave: the old file changed"
[ "$(ls -A | grep -c '^\.*big\.csv.\|^\.kvsave\|^\.tmp')" = 0 ] || fail "bigsave: left beside: $(ls -A)"
grep -q "File too large" bigsave.err || fail "bigsave: $(cat bigsave.err)"
# A remote instance (started by connect, the host found in PATH) saves under the same limit: its model's save
# fails as it would at the root, and the instance lives on to answer.
cat > remotesave.kav <<'MODEL'
model remotesave
 uses "kvjobs"
 declarations
  k: Kavri
  m: Model
 end-declarations
 if connect(k, "") <> 0 then exit(1); end-if
 if compile(k, "", "bigsave.kav", "bigsave.bim") <> 0 then exit(2); end-if
 load(k, m, "bigsave.bim")
 run(m)
 waitforend(m)
 writeln("ended ", getstatus(m), ", instance ", getsysinfo(k, 1) <> "")
 unload(m)
 disconnect(k)
end-model
MODEL
(ulimit -f 64; PATH="$(dirname "$kavri"):$PATH" "$kavri" remotesave.kav > remotesave.out 2> remotesave.err < /dev/null)
status=$?
[ "$status" = 0 ] || fail "remotesave: status $status: $(cat remotesave.err)"
grep -q "^ended [0-9]*, instance true$" remotesave.out || fail "remotesave: $(cat remotesave.out remotesave.err)"
! grep -q "^ended -3," remotesave.out || fail "remotesave: the instance died: $(cat remotesave.out)"
grep -q "File too large" remotesave.err || fail "remotesave: $(cat remotesave.err)"
printf 'old,content\n' | cmp -s - big.csv || fail "remotesave: the old file changed"
# The host's own handling of the file-size limit stays its own: a program the model
# starts gets the signal's default action, not an inherited "ignored" (SIGXFSZ, number
# 25, is bit 24 of the mask of ignored signals).
sigxfsz_ignored() { (($(printf '%d' "0x$(sed -n 's/^SigIgn:\t*//p' "$1")") & (1 << 24))); }
cat > childsignals.kav <<'MODEL'
model childsignals
 uses "kvsystem"
 system("cat", ["/proc/self/status"])
end-model
MODEL
if [ -r /proc/self/status ] && ! sigxfsz_ignored /proc/self/status; then
  "$kavri" childsignals.kav > childsignals.out 2> childsignals.err < /dev/null || fail "childsignals: $(cat childsignals.err)"
  grep -q '^SigIgn:' childsignals.out || fail "childsignals: no status: $(cat childsignals.out)"
  ! sigxfsz_ignored childsignals.out || fail "childsignals: a started program ignores SIGXFSZ"
fi

exit $failed
