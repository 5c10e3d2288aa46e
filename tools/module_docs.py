#!/usr/bin/env python3
"""Writes the reference pages docs/modules/NAME.md from the modules' own description
tables, as tools/kvdsoinfo prints them, so that the pages list what the modules hold.

Each page is the module's hand-written introduction (docs/modules/NAME.intro.md)
followed by generated tables: constants, routines (with the one-line descriptions of
docs/modules/routines.tsv: module, routine name, what it does), types, parameters and
I/O drivers.

  tools/module_docs.py KVDSOINFO [--check]

With --check nothing is written: the script fails when a page differs from what the
tables give, or when a routine has no description (the test of the reference).
"""
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs" / "modules"
MODULES = ["kvsystem", "kvssl", "kvjobs", "kvxml", "kvsheet", "kvnl", "kvquad", "kvreflect", "kvetc", "kvoci",
           "zlib"]

BASIC = {"i": "integer", "r": "real", "s": "string", "S": "string", "b": "boolean", "v": "mpvar",
         "c": "linctr", "I": "range", "a": "array", "e": "set", "l": "list", "u": "any", "f": "routine",
         "?": "any value"}


class Signature:
    """Reads a parameter signature ("siA|text|.r", ...) into the language's type names."""

    def __init__(self, text):
        self.text = text
        self.pos = 0

    def peek(self):
        return self.text[self.pos] if self.pos < len(self.text) else ""

    def take(self):
        c = self.peek()
        self.pos += 1
        return c

    def until(self, end):
        stop = self.text.index(end, self.pos)
        word, self.pos = self.text[self.pos:stop], stop + 1
        return word

    def element(self):
        c = self.take()
        if c == "|":
            return self.until("|")
        if c == "%":
            code, self.pos = self.text[self.pos:self.pos + 3], self.pos + 3
            return "type %" + code
        if c == "!":
            return self.until("!")
        return BASIC.get(c, c)

    def parameter(self):
        c = self.peek()
        if c == "*":
            self.take()
            return "..."
        if c == "A":
            self.take()
            indices = []
            while self.peek() != ".":
                indices.append(self.element())
            self.take()
            of = self.element()
            return f"array({', '.join(indices)}) of {of}" if indices else f"array of {of}"
        if c in "EL":
            self.take()
            return ("set of " if c == "E" else "list of ") + self.element()
        if c == "F":
            self.take()
            result = "" if self.peek() == "(" else self.element()
            self.take()  # (
            inner = []
            while self.peek() != ")":
                inner.append(self.parameter())
            self.take()
            return f"function({', '.join(inner)}): {result}" if result else f"procedure({', '.join(inner)})"
        return self.element()

    def parameters(self):
        params = []
        while self.pos < len(self.text):
            params.append(self.parameter())
        return params


OPERATORS = {"@+": "addition", "@-": "subtraction or negation", "@*": "product", "@/": "division",
             "@d": "integer division (div)", "@m": "modulo (mod)", "@^": "power", "@a": "and", "@o": "or",
             "@n": "not", "@<": "less than", "@>": "greater than", "@l": "less or equal",
             "@g": "greater or equal", "@=": "equal", "@#": "not equal", "@&": "copy or conversion",
             "@:": "assignment (:=)", "@P": "+=", "@M": "-=", "@0": "the empty value", "@1": "the value one",
             "@2": "the largest value", "@3": "the smallest value", "@_": "an expression used as a statement",
             "@S": "concatenation"}


def result_name(result):
    """The language's name of a result type: structured ones come as canonical names."""
    if result.startswith("&[") or result.startswith("&{"):
        kind = "list of " if result.startswith("&[") else "set of "
        rest = result[2:].lstrip("d")
        if rest.startswith("n"):
            return kind + rest[1:]
        return kind + BASIC.get(rest, rest)
    return result


def parameter_list(signature):
    # A result named before the parameters ends with the first ':' outside |...|.
    in_name, cut = False, -1
    for i, c in enumerate(signature):
        if c == "|":
            in_name = not in_name
        elif c == ":" and not in_name:
            cut = i
            break
    return Signature(signature[cut + 1:]).parameters()


def read_tables(kvdsoinfo, module):
    out = subprocess.run([kvdsoinfo, module], capture_output=True, text=True, check=True).stdout
    tables = {}
    for line in out.splitlines():
        kind, *fields = line.split("\t")
        tables.setdefault(kind, []).append(fields)
    return tables


def read_descriptions():
    lines = {}
    for line in (DOCS / "routines.tsv").read_text().splitlines():
        if line and not line.startswith("#"):
            module, name, text = line.split("\t")
            lines[(module, name)] = text
    return lines


def cell(text):
    return text.replace("|", "\\|")


def routine_rows(module, tables, descriptions, missing):
    """One row per routine name, in table order: its kind, its calls (the overloads) and
    what it does."""
    rows = {}
    for name, kind, result, _, sig in tables.get("routine", []):
        result = result_name(result)
        call = f"{name}({', '.join(parameter_list(sig))})" + (f": {result}" if result else "")
        if name in rows:
            row = rows[name]
            row[2].append(call)
            if kind not in row[1]:
                row[1] = "procedure, function"
            continue
        # An operator may have a line of its own where its meaning on the module's types
        # differs from the usual one (text repetition for a product).
        what = descriptions.get((module, name))
        if what is None and name.startswith("@"):
            what = OPERATORS.get(name, OPERATORS.get(name[:2]))
        if what is None:
            missing.append(f"{module} {name}")
            what = ""
        rows[name] = [name, kind, [call], what]
    return [(name, kind, "<br>".join(f"`{cell(c)}`" for c in calls), what) for name, kind, calls, what in
            rows.values()]


def page(module, tables, descriptions, missing):
    intro = (DOCS / f"{module}.intro.md").read_text().rstrip() + "\n"
    parts = [intro, "\n<!-- Generated by tools/module_docs.py from the module's description table: edit\n"
             f"     {module}.intro.md and routines.tsv, not the lines below. -->\n"]
    version = tables["module"][0]
    needs = [n[0] for n in tables.get("needs", [])]
    parts.append(f"\nVersion {version[1]}" + (f"; needs {', '.join(needs)}" if needs else "") + ".\n")
    rows = routine_rows(module, tables, descriptions, missing)
    named = [r for r in rows if not r[0].startswith("@")]
    operators = [r for r in rows if r[0].startswith("@")]
    if named:
        parts.append("\n## Routines\n\n| routine | kind | call | what it does |\n|---|---|---|---|\n")
        for name, kind, call, what in named:
            parts.append(f"| `{name}` | {kind} | {call} | {cell(what)} |\n")
    if operators:
        parts.append("\n## Operators\n\nRoutines the compiler calls for the operators on the module's types; "
                     "a model writes the operator (`a + b`, `q := x * y`), not the routine.\n\n"
                     "| operator | call | what it does |\n|---|---|---|\n")
        for name, kind, call, what in operators:
            parts.append(f"| `{cell(name)}` | {call} | {cell(what)} |\n")
    if tables.get("constant"):
        parts.append("\n## Constants\n\n| constant | type | value |\n|---|---|---|\n")
        for name, kind, value in tables["constant"]:
            parts.append(f"| `{name}` | {kind} | `{cell(value)}` |\n" if value else f"| `{name}` | {kind} | |\n")
    if tables.get("type"):
        parts.append("\n## Types\n\n| type | properties |\n|---|---|\n")
        for name, props in tables["type"]:
            parts.append(f"| `{name}` | {props} |\n")
    if tables.get("parameter"):
        parts.append("\n## Parameters\n\nRead with `getparam`, set with `setparam` (r: read only, rw: both).\n\n"
                     "| parameter | type | access |\n|---|---|---|\n")
        for name, kind, access, _ in tables["parameter"]:
            parts.append(f"| `{name}` | {kind} | {access} |\n")
    if tables.get("driver"):
        parts.append("\n## I/O drivers\n\nA file name `" + module + ".DRIVER:...` (or `DRIVER:...`) opens a "
                     "stream through the driver; the forms of the names:\n\n| driver | name form |\n|---|---|\n")
        for name, info in tables["driver"]:
            parts.append(f"| `{name}` | `{cell(info)}` |\n" if info else f"| `{name}` | |\n")
    return "".join(parts)


def main():
    kvdsoinfo = sys.argv[1]
    check = "--check" in sys.argv[2:]
    descriptions = read_descriptions()
    missing, differ = [], []
    for module in MODULES:
        text = page(module, read_tables(kvdsoinfo, module), descriptions, missing)
        target = DOCS / f"{module}.md"
        if check:
            if not target.exists() or target.read_text() != text:
                differ.append(str(target.relative_to(ROOT)))
        else:
            target.write_text(text)
    for name in missing:
        print(f"no description in docs/modules/routines.tsv: {name}")
    for name in differ:
        print(f"{name} differs from the module's table: run tools/module_docs.py {kvdsoinfo}")
    return 1 if missing or differ else 0


if __name__ == "__main__":
    sys.exit(main())
