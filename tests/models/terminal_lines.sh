#!/usr/bin/env bash
# Output to a terminal reaches it at each line end: a model behind a pseudo-terminal
# writes a line (a text alone, then with a number) and then waits for a line of
# input; the line must be on the terminal before any input is sent, and the model ends
# once it gets one. The wait for each line is bounded so that a held line fails the test
# rather than hanging it. Usage: terminal_lines.sh KAVRI. Skipped (77) without python3.
set -uo pipefail
kavri=$(realpath "$1")
command -v python3 > /dev/null || { echo "SKIPPED: no python3 for the pseudo-terminal"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cat > terminal_lines.kav <<'MODEL'
model terminal_lines
  declarations
    answer: string
  end-declarations
  writeln("first line")
  readln(answer)
  writeln("second line ", 2)
  readln(answer)
  writeln("got ", answer)
end-model
MODEL
"$kavri" -c terminal_lines.kav > compile.txt 2>&1 || { cat compile.txt; exit 1; }
python3 - "$kavri" terminal_lines.bim <<'PY'
import os, pty, select, sys

pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])

seen = b""

def wait_for(text, bound=30):
    """Reads the terminal until text shows; fails when it has not after `bound` s."""
    global seen
    while text not in seen:
        ready, _, _ = select.select([fd], [], [], bound)
        if not ready:
            sys.exit("held back: %r not on the terminal, which shows %r" % (text, seen))
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            sys.exit("the model ended before %r, having shown %r" % (text, seen))
        seen += chunk

wait_for(b"first line\r\n")
os.write(fd, b"one\n")
wait_for(b"second line 2\r\n")
os.write(fd, b"two\n")
wait_for(b"got two\r\n")
_, status = os.waitpid(pid, 0)
sys.exit(0 if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else "exit status %r" % status)
PY
