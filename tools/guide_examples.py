#!/usr/bin/env python3
"""Runs the examples of the guide's pages (docs/guide*.md) and compares what they print
with the text the page shows after each, so that the guide says what the system does.

In a page:
  ```data FILE        a file written into the example's folder before the next model
  ```kavri ARGS       a model, run as `kavri OPTIONS MODEL.kav ITEMS` (ARGS: options such
                      as -f g, and NAME=VALUE items)
  ```text             right after a model: its standard output, then its messages, then
                      "[exit N]" when the exit status is not 0
Code blocks of other kinds (```kav for fragments, ```sh) are not run.

  tools/guide_examples.py KAVRI [--update]

--update writes the outputs into the pages instead of comparing them.
"""
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^```(\S*)[ \t]*(.*)$")


def blocks(lines):
    """(kind, args, first line, last line) of each fenced block: lines[first:last] is its body."""
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m or not m.group(1):
            i += 1
            continue
        end = i + 1
        while end < len(lines) and lines[end] != "```":
            end += 1
        yield m.group(1), m.group(2), i + 1, end
        i = end + 1


def model_name(source):
    m = re.search(r"^\s*model\s+(\w+)", source, re.M)
    return m.group(1) if m else "example"


def run(kavri, work, source, args):
    name = model_name(source)
    (work / f"{name}.kav").write_text(source)
    words = args.split()
    # Options come before the model, NAME=VALUE items after it.
    options = [w for w in words if "=" not in w or w.startswith("-")]
    items = [w for w in words if "=" in w and not w.startswith("-")]
    argv = [kavri] + options + [f"{name}.kav"] + items
    done = subprocess.run(argv, cwd=work, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60)
    out = done.stdout + done.stderr
    if done.returncode != 0:
        out += ("" if out.endswith("\n") or not out else "\n") + f"[exit {done.returncode}]\n"
    return out


def check_page(kavri, page, update):
    lines = page.read_text().split("\n")
    failures = []
    edits = []
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        pending = None  # output of the last model, waiting for its text block
        for kind, args, first, last in blocks(lines):
            body = "\n".join(lines[first:last]) + "\n"
            if kind == "data":
                (work / args.strip()).write_text(body)
            elif kind == "kavri":
                pending = (run(kavri, work, body, args), first)
            elif kind == "text" and pending:
                actual, at = pending
                pending = None
                if actual != body:
                    if update:
                        edits.append((first, last, actual.rstrip("\n").split("\n")))
                    else:
                        failures.append(f"{page.name}:{at}: the model prints\n{actual}instead of\n{body}")
            elif kind == "text":
                pass
        if pending:
            failures.append(f"{page.name}:{pending[1]}: a model without its output block")
    if update and edits:
        for first, last, new in reversed(edits):
            lines[first:last] = new
        page.write_text("\n".join(lines))
    return failures


def main():
    kavri = shutil.which(sys.argv[1]) or sys.argv[1]
    update = "--update" in sys.argv[2:]
    failures = []
    for page in sorted((ROOT / "docs").glob("guide*.md")):
        failures += check_page(str(pathlib.Path(kavri).resolve()), page, update)
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
