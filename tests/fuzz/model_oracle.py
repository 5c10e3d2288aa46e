#!/usr/bin/env python3
"""Generated-model oracle: random models whose every printed value this script computes.

Each model declares index ranges (some ending at the last integer), dense and sparse
arrays filled in loops, arrays over strings, decision variables and constraints, and
prints sums, counts, cells read at loop indices and existence tests; it exports its
problem as an LP file. The script computes what the model must print and what the LP
file must hold (objective, rows, their senses and right-hand sides), runs the host on
the model and compares. A model that does not compile, crashes, runs past the time
bound or prints anything else fails the check; the model is kept for the report.

Usage: model_oracle.py KAVRI [--seed N] [--runs N] [--seconds S] [--keep DIR]
Runs models N, N+1, ... until --runs models ran or --seconds passed, whichever comes
first; exit status 0 when every model gave what was computed, 1 otherwise.
"""

import argparse
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

INT_MAX = 2147483647
RUN_BOUND = 120  # seconds one model may take (a sanitizer build is slow)


def real(v):
    """A real as writeln prints it."""
    return "%.10g" % v


def offset(var, low):
    """var - low as Kavri text, without a doubled minus sign."""
    return "(%s - %d)" % (var, low) if low >= 0 else "(%s + %d)" % (var, -low)


def plus(value):
    """+ value as Kavri text."""
    return "+ %s" % real(value) if value >= 0 else "- %s" % real(-value)


class Model:
    """One random model: its source lines, the lines it must print and its problem."""

    def __init__(self, rnd, number):
        self.rnd = rnd
        self.name = "gen%d" % number
        self.body = []
        self.expected = []
        self.rows = []  # (terms {variable: coefficient}, sense, right-hand side)
        self.objective = {}
        self.maximise = False
        self.make_sets()

    # ---- Index ranges and arrays ----

    def make_range(self, largest):
        size = self.rnd.randint(2, largest)
        if self.rnd.random() < 0.3:  # a range that ends at the last integer
            return INT_MAX - size + 1, INT_MAX
        low = self.rnd.randint(-5, 5)
        return low, low + size - 1

    def make_sets(self):
        self.I = self.make_range(7)
        self.J = self.make_range(5)

    def indices(self, bounds):
        return range(bounds[0], bounds[1] + 1)

    # ---- Statements, each with what it prints ----

    def fill_dense(self):
        a, b, c, d = (self.rnd.randint(0, 9), self.rnd.randint(0, 9), self.rnd.randint(0, 20), self.rnd.randint(2, 13))
        li, lj = self.I[0], self.J[0]
        self.body.append("forall(i in I, j in J) A(i, j) := (%s * %d + %s * %d + %d) mod %d" %
                         (offset("i", li), a, offset("j", lj), b, c, d))
        self.A = {(i, j): ((i - li) * a + (j - lj) * b + c) % d for i in self.indices(self.I) for j in self.indices(self.J)}
        h = self.rnd.randint(-8, 8) + 0.5
        self.body.append("forall(i in I) R(i) := %s * 0.5 %s" % (offset("i", li), plus(-h)))
        self.R = {i: (i - li) * 0.5 - h for i in self.indices(self.I)}

    def fill_sparse(self):
        p = self.rnd.randint(2, 4)
        q = self.rnd.randint(0, p - 1)
        li, lj = self.I[0], self.J[0]
        self.body.append("forall(i in I, j in J | (%s + %s) mod %d = %d) S(i, j) := A(i, j) * 0.25 + 1" %
                         (offset("i", li), offset("j", lj), p, q))
        self.S = {(i, j): self.A[i, j] * 0.25 + 1 for (i, j) in self.A if ((i - li) + (j - lj)) % p == q}
        self.body.append('forall(i in I) D("k" + %s) := A(i, %d)' % (offset("i", li), lj))
        self.D = {"k%d" % (i - li): self.A[i, lj] for i in self.indices(self.I)}

    def print_sums(self):
        self.body.append('writeln("sum A ", sum(i in I, j in J) A(i, j))')
        self.expected.append("sum A %d" % sum(self.A.values()))
        self.body.append('writeln("sum S ", sum(i in I, j in J | exists(S(i, j))) S(i, j), " ", getsize(S))')
        self.expected.append("sum S %s %d" % (real(sum(self.S.values())), len(self.S)))
        self.body.append('writeln("sum R ", sum(i in I) R(i) * A(i, %d))' % self.J[0])
        self.expected.append("sum R %s" % real(sum(self.R[i] * self.A[i, self.J[0]] for i in self.indices(self.I))))

    def print_cells_at_indices(self):
        width = self.J[1] - self.J[0] + 1
        shift = self.rnd.randint(0, width - 1)
        self.body.append("n := 0")
        self.body.append("forall(i in I) n += A(i, %d + (%s + %d) mod %d)" % (self.J[0], offset("i", self.I[0]), shift, width))
        self.body.append('writeln("cells ", n)')
        total = sum(self.A[i, self.J[0] + ((i - self.I[0]) + shift) % width] for i in self.indices(self.I))
        self.expected.append("cells %d" % total)
        t = self.rnd.randint(0, 8)
        self.body.append("n := 0")
        self.body.append("forall(i in I, j in J | A(i, j) > %d) n += 1" % t)
        self.body.append('writeln("above ", n)')
        self.expected.append("above %d" % sum(1 for v in self.A.values() if v > t))
        self.body.append("n := 0")
        self.body.append("forall(j in J) do")
        self.body.append("  forall(i in I) n += %s" % offset("j", self.J[0]))
        self.body.append("end-do")
        self.body.append('writeln("rounds ", n)')
        self.expected.append("rounds %d" % sum(j - self.J[0] for j in self.indices(self.J) for _ in self.indices(self.I)))

    def print_exists(self):
        some = self.rnd.choice(sorted(self.D))
        self.body.append('writeln(exists(D("%s")), " ", exists(D("none")), " ", D("%s"))' % (some, some))
        self.expected.append("true false %d" % self.D[some])
        i, j = self.rnd.choice(sorted(self.A))
        self.body.append("writeln(exists(S(%d, %d)))" % (i, j))
        self.expected.append("true" if (i, j) in self.S else "false")

    def constraints(self):
        rows = self.rnd.randint(1, 3)
        li, lj = self.I[0], self.J[0]
        for k in range(1, rows + 1):
            m = self.rnd.randint(1, 3)
            r = self.rnd.randint(0, m - 1)
            sense = self.rnd.choice(["<=", ">=", "="])
            rhs = self.rnd.randint(-20, 20) + 0.5
            self.body.append("ck(%d) := sum(i in I | %s mod %d = %d) R(i) * x(i) + sum(j in J) (A(%d, j) + 1) * y(j) %s %s" %
                             (k, offset("i", li), m, r, li, sense, real(rhs)))
            terms = {}
            for i in self.indices(self.I):
                if (i - li) % m == r and self.R[i] != 0:
                    terms["x(%d)" % i] = self.R[i]
            for j in self.indices(self.J):
                terms["y(%d)" % j] = self.A[li, j] + 1
            self.rows.append((terms, sense, rhs))
        # A constraint assigned another one (or what folds to it) holds a copy of it.
        form = self.rnd.choice(["ck(%d)", "(ck(%d))", "1 * ck(%d)", "ck(%d) + 0"])
        self.body.append("cc := " + form % rows)
        self.rows.append(self.rows[-1])
        self.maximise = self.rnd.random() < 0.5
        self.body.append('exportprob(%s, "gen.lp", sum(i in I) A(i, %d) * x(i))' % ("EP_MAX" if self.maximise else "0", lj))
        self.objective = {"x(%d)" % i: self.A[i, lj] for i in self.indices(self.I) if self.A[i, lj] != 0}
        self.body.append('writeln("exported")')
        self.expected.append("exported")

    def source(self):
        self.fill_dense()
        self.fill_sparse()
        steps = [self.print_sums, self.print_cells_at_indices, self.print_exists]
        self.rnd.shuffle(steps)
        for step in steps:
            step()
        self.constraints()
        head = [
            "model %s" % self.name,
            "  declarations",
            "    I = %d..%d" % self.I,
            "    J = %d..%d" % self.J,
            "    A: array(I, J) of integer",
            "    R: array(I) of real",
            "    S: dynamic array(I, J) of real",
            "    D: dynamic array(string) of integer",
            "    x: array(I) of mpvar",
            "    y: array(J) of mpvar",
            "    ck: array(1..3) of linctr",
            "    cc: linctr",
            "    n: integer",
            "  end-declarations",
        ]
        return "\n".join(head + ["  " + line for line in self.body] + ["end-model", ""])


# ---- Reading the LP file back ----

def lp_name(form):
    """The name an LP file writes as form: each "#" and two hexadecimal digits a byte."""
    return re.sub(r"#([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), form)


def parse_terms(text):
    terms = {}
    text = text.strip()
    pos = 0
    number = r"(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?"
    pattern = re.compile(r"\s*([+-])?\s*(%s)?\s*([A-Za-z_]\w*(?:\([^)]*\))?)" % number)
    while pos < len(text):
        m = pattern.match(text, pos)
        if not m or m.end() == pos:
            raise ValueError("cannot read terms at %r" % text[pos:])
        sign = -1.0 if m.group(1) == "-" else 1.0
        coef = float(m.group(2)) if m.group(2) else 1.0
        name = lp_name(m.group(3))
        terms[name] = terms.get(name, 0.0) + sign * coef
        pos = m.end()
    return {k: v for k, v in terms.items() if v != 0.0}


def read_lp(path):
    """(maximise, objective terms, [(terms, sense, rhs)]) of an LP file."""
    with open(path) as f:
        lines = [line.rstrip("\n") for line in f if not line.startswith("\\")]
    section, maximise, entries = None, None, {"obj": [], "rows": []}
    for line in lines:
        word = line.strip()
        if word in ("Maximize", "Minimize"):
            section, maximise = "obj", word == "Maximize"
            entries["obj"].append("")
        elif word == "Subject To":
            section = "rows"
        elif word in ("Bounds", "End", "Generals", "Binaries"):
            section = None
        elif not word:
            continue
        elif section == "rows" and re.match(r"^\S+: ", line):
            entries["rows"].append(line.split(": ", 1)[1])
        elif section:
            entries[section][-1] += " " + line
    objective = parse_terms(entries["obj"][0]) if entries["obj"] else {}
    rows = []
    for text in entries["rows"]:
        m = re.match(r"^(.*?)\s*(<=|>=|=)\s*(\S+)\s*$", text)
        if not m:
            raise ValueError("cannot read row %r" % text)
        rows.append((parse_terms(m.group(1)), m.group(2), float(m.group(3))))
    return maximise, objective, rows


def same_terms(a, b):
    if set(a) != set(b):
        return False
    return all(math.isclose(a[k], b[k], rel_tol=1e-9, abs_tol=1e-9) for k in a)


def row_key(row):
    terms, sense, rhs = row
    return (sense, round(rhs, 6), tuple(sorted((k, round(v, 6)) for k, v in terms.items())))


def check_lp(model, path):
    """A description of how the LP file differs from the model's problem, or None."""
    try:
        maximise, objective, rows = read_lp(path)
    except (OSError, ValueError) as e:
        return "LP file unreadable: %s" % e
    if maximise is not None and maximise != model.maximise:
        return "objective sense %s, expected %s" % (maximise, model.maximise)
    if not same_terms(objective, model.objective):
        return "objective %r, expected %r" % (objective, model.objective)
    got = sorted(row_key(r) for r in rows)
    want = sorted(row_key(r) for r in model.rows)
    if got != want:
        return "rows %r, expected %r" % (got, want)
    return None


def run_one(kavri, number, keep):
    model = Model(random.Random(number), number)
    text = model.source()
    work = tempfile.mkdtemp(prefix="kvoracle")
    try:
        source = os.path.join(work, model.name + ".kav")
        with open(source, "w") as f:
            f.write(text)
        env = dict(os.environ, HOME=work)
        try:
            done = subprocess.run([kavri, "-f", "g", os.path.basename(source)], cwd=work, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=RUN_BOUND)
            problem = None
            out = done.stdout.splitlines()
            if done.returncode != 0:
                problem = "exit status %d" % done.returncode
            elif done.stderr:
                problem = "messages: %s" % done.stderr.strip()
            elif out != model.expected:
                problem = "output %r, expected %r" % (out, model.expected)
            else:
                problem = check_lp(model, os.path.join(work, "gen.lp"))
            if problem and done.stderr:
                problem += "\n" + done.stderr.strip()
        except subprocess.TimeoutExpired:
            problem = "no end within %d s" % RUN_BOUND
        if problem:
            kept = os.path.join(keep, model.name + ".kav")
            os.makedirs(keep, exist_ok=True)
            shutil.copy(source, kept)
            print("FAILED: model %d (kept as %s): %s" % (number, kept, problem))
            return False
        return True
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("kavri")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--keep", default=os.getcwd())
    args = parser.parse_args()
    kavri = os.path.abspath(args.kavri)
    start, ran, ok = time.monotonic(), 0, True
    for number in range(args.seed, args.seed + args.runs):
        if time.monotonic() - start > args.seconds:
            break
        ok = run_one(kavri, number, args.keep) and ok
        ran += 1
    print("%d generated models, %s" % (ran, "all as computed" if ok else "some differ"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
