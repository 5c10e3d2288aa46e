// Piecewise-linear functions of one variable: the point lists and the node that holds
// them, the three `pwlin` routines (through points, from breakpoints and slopes, from a
// list of segments) and the `@&` routines of the segment type `pws`.
#include <cmath>

#include "kvda_rt.h"
#include "nlmod.h"

int addpoint(kvexecctx *ctx, nlctx *c, nlpoints *p, double x, double y) {
  if (p->last && p->last->x == x && p->last->y == y) return 0;
  auto *q = static_cast<nlpoint *>(nlalloc(ctx, c, NLW_POINT));
  if (!q) return 1;
  q->x = x;
  q->y = y;
  (p->last ? p->last->next : p->first) = q;
  p->last = q;
  return 0;
}

namespace {

// The line through two points as an expression of x: a constant, a term or their sum.
nlnode *line(kvexecctx *ctx, nlctx *c, kvmpvar *x, const nlpoint &p, const nlpoint &q) {
  if (p.y == q.y) return mkconst(ctx, c, p.y);
  const double slope = (q.y - p.y) / (q.x - p.x);
  nlnode *t = mkterm(ctx, c, x, slope);
  if (q.x * p.y == q.y * p.x || !t) return t;  // through the origin
  nlnode *k = mkconst(ctx, c, (p.y * q.x - q.y * p.x) / (q.x - p.x));
  if (!k) return t;
  nlnode *sum = nlnewnode(ctx, c, NLKW_SUM);
  if (!sum) {
    delexpr(ctx, c, k);
    delexpr(ctx, c, t);
    return nullptr;
  }
  sum->a.node = k;
  sum->b.node = t;
  return sum;
}

}  // namespace

nlnode *mkpwlin(kvexecctx *ctx, nlctx *c, kvmpvar *x, nlpoints *p, bool *failed) {
  const int count = chkpoints(ctx, c, p);
  if (count == 2) {
    const nlpoint first = *p->first, last = *p->last;
    delpoints(ctx, c, p);
    nlnode *n = line(ctx, c, x, first, last);
    *failed = c->nomem != 0;
    return n;
  }
  nlnode *n = count < 2 ? nullptr : nlnewnode(ctx, c, NL_PWLIN);
  *failed = !n;
  if (!n) {
    delpoints(ctx, c, p);
    return nullptr;
  }
  n->a.var = x;
  n->b.ptr = p;
  nlvarref(ctx, x);
  return n;
}

namespace {

int nullreference(kvexecctx *ctx) { return kvmod_error(ctx, nl_messages, "NL: Null reference (%s).\n", "pwlin"); }
int badbreakpoints(kvexecctx *ctx) { return nlfail(ctx, "NL: Invalid list of breakpoints for `pwlin'.\n"); }

// The width of the segment that only fixes the slope s beyond the last breakpoint.
double outerwidth(double s) { return std::fabs(s) >= 1 ? 1.0 : 1000.0; }

// A number of a list of reals (an integer is taken too).
double listnumber(int type, const kvvalue &v) { return (type & 0xfff) == KV_TYP_INT ? v.i : v.r; }

nlpoints *newpoints(kvexecctx *ctx, nlctx *c) { return static_cast<nlpoints *>(nlalloc(ctx, c, NLW_POINTS)); }

// The result of a pwlin routine: a new value over the root, or the failing status.
int pwlinresult(kvexecctx *ctx, nlctx *c, int nargs, nlnode *root, bool failed) {
  nlctr *e = failed ? nullptr : nlnewctr(ctx, c);
  if (e)
    e->root = root;
  else
    delexpr(ctx, c, root);
  return kvmod_ptrresult(ctx, nargs, e, e ? KV_ST_OK : KV_ST_REPORTED);
}

// Builds the node from a filled point record (taken over).
int pointsresult(kvexecctx *ctx, nlctx *c, int nargs, kvmpvar *x, nlpoints *p, bool filled) {
  if (!filled) {
    delpoints(ctx, c, p);
    return kvmod_ptrresult(ctx, nargs, nullptr, KV_ST_REPORTED);
  }
  bool failed = false;
  nlnode *root = mkpwlin(ctx, c, x, p, &failed);
  return pwlinresult(ctx, c, nargs, root, failed);
}

}  // namespace

// pwlin(x, [x1, y1, x2, y2, ...]).
int nloppwspoints(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  auto *x = static_cast<kvmpvar *>(kvmod_arg(ctx, 0).p);
  auto *list = static_cast<kvlist *>(kvmod_arg(ctx, 1).p);
  if (!x || !list) return kvmod_ptrresult(ctx, 2, nullptr, nullreference(ctx));
  const kvnitable *ni = kvmod_ni();
  const int size = ni->getlistsize(list);
  if (size < 4 || size % 2 != 0)
    return kvmod_ptrresult(ctx, 2, nullptr, nlfail(ctx, "NL: `pwlin' requires a list of at least 4 elements.\n"));
  nlpoints *p = newpoints(ctx, c);
  if (!p) return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_REPORTED);
  int tx = 0, ty = 0;
  kvvalue vx{}, vy{};
  bool filled = true;
  for (void *at = ni->getnextlistelt(list, nullptr, &tx, &vx); at && filled;
       at = ni->getnextlistelt(list, at, &tx, &vx)) {
    at = ni->getnextlistelt(list, at, &ty, &vy);
    if (!at) break;
    filled = addpoint(ctx, c, p, listnumber(tx, vx), listnumber(ty, vy)) == 0;
  }
  return pointsresult(ctx, c, 2, x, p, filled);
}

namespace {

// The points of the function that is 0 at 0, with slopes s[0..n] around the breakpoints
// x[1..n] (n >= 1, strictly increasing, no slope repeating its predecessor); x and y have
// n + 2 entries.
void slopepoints(int n, double *x, const double *s, double *y) {
  x[n + 1] = x[n] + outerwidth(s[n]);
  if (x[1] > 0) {
    x[0] = 0.0;
    y[0] = 0.0;
    for (int i = 1; i <= n + 1; ++i) y[i] = y[i - 1] + (x[i] - x[i - 1]) * s[i - 1];
    return;
  }
  x[0] = x[1] - outerwidth(s[0]);
  // k: the breakpoint that starts the segment holding 0.
  int k = n;
  if (x[n] > 0 && n >= 2) {
    if (x[2] >= 0) {
      k = 1;
    } else {
      k = 2;
      while (k + 1 <= n && x[k + 1] < 0) ++k;
    }
  }
  y[k] = s[k] * x[k];
  for (int i = k - 1; i >= 0; --i) y[i] = y[i + 1] - (x[i + 1] - x[i]) * s[i];
  for (int i = k + 1; i <= n + 1; ++i) y[i] = y[i - 1] + (x[i] - x[i - 1]) * s[i - 1];
}

// Removes every slope equal to the one before it with its breakpoint; the new count.
int dropflatbreaks(int n, double *x, double *s) {
  int kept = 0;
  for (int i = 1; i <= n; ++i) {
    if (s[i] == s[kept]) continue;
    ++kept;
    x[kept] = x[i];
    s[kept] = s[i];
  }
  return kept;
}

// Reads n numbers of a list into out.
void readnumbers(kvlist *list, double *out) {
  const kvnitable *ni = kvmod_ni();
  int type = 0;
  kvvalue v{};
  for (void *at = ni->getnextlistelt(list, nullptr, &type, &v); at; at = ni->getnextlistelt(list, at, &type, &v))
    *out++ = listnumber(type, v);
}

// The expression for breakpoints x[1..n] and slopes s[0..n] (arrays of n + 2); null with
// *failed set after a message.
nlnode *fromslopes(kvexecctx *ctx, nlctx *c, kvmpvar *var, int n, double *x, double *s, double *y, bool *failed) {
  *failed = false;
  for (int i = 1; i < n; ++i)
    if (!(x[i] < x[i + 1])) {
      badbreakpoints(ctx);
      *failed = true;
      return nullptr;
    }
  n = dropflatbreaks(n, x, s);
  if (n == 0) {
    nlnode *t = mkterm(ctx, c, var, s[0]);
    *failed = c->nomem != 0;
    return t;
  }
  slopepoints(n, x, s, y);
  nlpoints *p = newpoints(ctx, c);
  bool filled = p != nullptr;
  for (int i = 0; filled && i <= n + 1; ++i) filled = addpoint(ctx, c, p, x[i], y[i]) == 0;
  if (!filled) {
    if (p) delpoints(ctx, c, p);
    *failed = true;
    return nullptr;
  }
  return mkpwlin(ctx, c, var, p, failed);
}

}  // namespace

// pwlin(x, breakpoints, slopes): the function that is 0 at 0.
int nloppwslopes(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  auto *var = static_cast<kvmpvar *>(kvmod_arg(ctx, 0).p);
  auto *breaks = static_cast<kvlist *>(kvmod_arg(ctx, 1).p);
  auto *slopes = static_cast<kvlist *>(kvmod_arg(ctx, 2).p);
  if (!var || !breaks || !slopes) return kvmod_ptrresult(ctx, 3, nullptr, nullreference(ctx));
  const kvnitable *ni = kvmod_ni();
  const int n = ni->getlistsize(breaks);
  const int nslopes = ni->getlistsize(slopes);
  if (nslopes != n + 1)
    return kvmod_ptrresult(
        ctx, 3, nullptr,
        kvmod_error(ctx, nl_messages, "NL: Invalid number of slopes for `pwlin' (%d<>%d).\n", n + 1, nslopes));
  const size_t count = static_cast<size_t>(n) + 2;
  auto *x = static_cast<double *>(ni->ctxalloc(ctx, 3 * count * sizeof(double), KVALLOC_ZERO | KVALLOC_QUIET));
  if (!x) return kvmod_ptrresult(ctx, 3, nullptr, nloutofmemory(ctx));
  double *s = x + count, *y = s + count;
  readnumbers(breaks, x + 1);
  readnumbers(slopes, s);
  bool failed = false;
  nlnode *root = fromslopes(ctx, c, var, n, x, s, y, &failed);
  ni->ctxfree(ctx, x);
  return pwlinresult(ctx, c, 3, root, failed);
}

namespace {

bool sameline(const nlpws *a, const nlpws *b) { return a->coef == b->coef && a->cst == b->cst && a->var == b->var; }
double valueat(const nlpws *g, double x) { return x * g->coef + g->cst; }

// The segments of a list, checked, without those that repeat their predecessor's line:
// their count, or -1 after a message. *var gets the variable they share.
int readsegments(kvexecctx *ctx, kvlist *list, nlpws **out, kvmpvar **var) {
  const kvnitable *ni = kvmod_ni();
  int type = 0, n = 0;
  kvvalue v{};
  const nlpws *previous = nullptr;
  *var = nullptr;
  for (void *at = ni->getnextlistelt(list, nullptr, &type, &v); at; at = ni->getnextlistelt(list, at, &type, &v)) {
    auto *g = static_cast<nlpws *>(v.p);
    if (!g) return nullreference(ctx), -1;
    if (previous && !(g->x > previous->x)) return badbreakpoints(ctx), -1;
    previous = g;
    if (g->var && *var && g->var != *var)
      return nlfail(ctx, "NL: Only 1 variable should appear in the list of segments for `pwlin'.\n"), -1;
    if (g->var) *var = g->var;
    if (n > 0 && sameline(out[n - 1], g)) continue;
    out[n++] = g;
  }
  return n;
}

// One segment: its line a x + m for every x.
nlnode *onesegment(kvexecctx *ctx, nlctx *c, const nlpws *g) {
  if (!g->var || g->coef == 0.0) return mkconst(ctx, c, g->cst);
  nlnode *t = mkterm(ctx, c, g->var, g->coef);
  if (g->cst == 0.0 || !t) return t;
  nlnode *k = mkconst(ctx, c, g->cst);
  nlnode *sum = k ? nlnewnode(ctx, c, NLKW_SUM) : nullptr;
  if (!sum) {
    delexpr(ctx, c, k);
    delexpr(ctx, c, t);
    return nullptr;
  }
  sum->a.node = k;
  sum->b.node = t;
  return sum;
}

// Segment i holds from its breakpoint to the next one; the function jumps where two
// consecutive lines disagree.
nlnode *fromsegments(kvexecctx *ctx, nlctx *c, nlpws *const *g, int n, kvmpvar *var, bool *failed) {
  nlpoints *p = newpoints(ctx, c);
  bool filled = p != nullptr;
  for (int i = 0; filled && i < n; ++i) {
    const double b = g[i]->x, y = valueat(g[i], b);
    if (i > 0 && valueat(g[i - 1], b) != y) filled = addpoint(ctx, c, p, b, valueat(g[i - 1], b)) == 0;
    if (filled) filled = addpoint(ctx, c, p, b, y) == 0;
  }
  const nlpws *last = g[n - 1];
  const double end = last->x + outerwidth(last->coef);
  if (filled) filled = addpoint(ctx, c, p, end, valueat(last, end)) == 0;
  if (!filled) {
    if (p) delpoints(ctx, c, p);
    *failed = true;
    return nullptr;
  }
  return mkpwlin(ctx, c, var, p, failed);
}

}  // namespace

// pwlin(segments).
int nloppwsegments(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  auto *list = static_cast<kvlist *>(kvmod_arg(ctx, 0).p);
  if (!list) return kvmod_ptrresult(ctx, 1, nullptr, nullreference(ctx));
  const kvnitable *ni = kvmod_ni();
  const int size = ni->getlistsize(list);
  if (size <= 0) return kvmod_ptrresult(ctx, 1, nullptr, nlfail(ctx, "NL: Empty list of segments for `pwlin'.\n"));
  auto *segments = static_cast<nlpws **>(ni->ctxalloc(ctx, static_cast<size_t>(size) * sizeof(nlpws *), KVALLOC_QUIET));
  if (!segments) return kvmod_ptrresult(ctx, 1, nullptr, nloutofmemory(ctx));
  kvmpvar *var = nullptr;
  const int n = readsegments(ctx, list, segments, &var);
  nlnode *root = nullptr;
  bool failed = n < 0;
  if (n == 1) {
    root = onesegment(ctx, c, segments[0]);
    failed = c->nomem != 0;
  } else if (n > 1 && !var) {
    nlfail(ctx, "NL: Missing variable for `pwlin'.\n");
    failed = true;
  } else if (n > 1) {
    root = fromsegments(ctx, c, segments, n, var, &failed);
  }
  ni->ctxfree(ctx, segments);
  return pwlinresult(ctx, c, 1, root, failed);
}

// ---- Segments ----

namespace {

nlpws *newsegment(kvexecctx *ctx, nlctx *c) { return static_cast<nlpws *>(nlpwscreate(ctx, c, nullptr, 0)); }

int segresult(kvexecctx *ctx, int nargs, nlpws *g, int status) {
  kvslot *&sp = kvmod_top(ctx);
  sp -= nargs - 1;
  sp->p = g;
  return status;
}

}  // namespace

// A copy of a segment, with its own reference of the variable.
int nlopsegcopy(kvexecctx *ctx, void *cv) {
  const auto *g = static_cast<const nlpws *>(kvmod_arg(ctx, 0).p);
  if (!g) return segresult(ctx, 1, nullptr, KV_ST_OK);
  nlpws *copy = newsegment(ctx, nlc(cv));
  if (!copy) return segresult(ctx, 1, nullptr, KV_ST_REPORTED);
  nlpwscopy(ctx, cv, copy, const_cast<nlpws *>(g), 0);
  return segresult(ctx, 1, copy, KV_ST_OK);
}

// The segment from breakpoint b of a linear expression of at most one variable.
int nlopsegment(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  const double b = kvmod_arg(ctx, 0).r;
  auto *l = static_cast<kvlinctr *>(kvmod_arg(ctx, 1).p);
  nlpws *g = newsegment(ctx, c);
  if (!g) return segresult(ctx, 2, nullptr, KV_ST_REPORTED);
  g->x = b;
  if (!l) return segresult(ctx, 2, g, KV_ST_OK);
  const kvnitable *ni = kvmod_ni();
  kvmpvar *var = nullptr;
  kvlinterm *it = ni->getnextterm(ctx, l, nullptr, &var, &g->cst);
  if (!it) return segresult(ctx, 2, g, KV_ST_OK);
  double coef = 0.0;
  if (ni->getnextterm(ctx, l, it, &var, &coef)) {
    nlpwsdelete(ctx, c, g, 0);
    return segresult(ctx, 2, nullptr, nlfail(ctx, "NL: `pws' requires a 1-term linear expression.\n"));
  }
  g->coef = coef;
  g->var = var;
  nlvarref(ctx, var);
  return segresult(ctx, 2, g, KV_ST_OK);
}
