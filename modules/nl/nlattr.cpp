// An nlctr as a constraint of its problem: type, hidden flag, name, value at the solution,
// and the initial values of variables that kvnl hands to nonlinear solvers; and the small
// entries of the table published for solver modules.
#include <cstdio>
#include <cstring>
#include <new>

#include "kvda_rt.h"
#include "kvnl.h"
#include "nlclass.h"
#include "nleval.h"
#include "nlsolv.h"
#include "nlsolver.h"

namespace {

nlctr *ctrarg(kvexecctx *ctx, void *cv) { return nlarg(ctx, nlc(cv), 0); }

// Shows or hides c; a shown constraint joins the current problem when it has a type.
int sethidden(kvexecctx *ctx, nlctx *c, nlctr *e, bool hide) {
  const bool hidden = (e->flags & NLF_HIDDEN) != 0;
  if (hide == hidden) return KV_ST_OK;
  if (hide)
    e->flags |= NLF_HIDDEN;
  else
    e->flags &= ~NLF_HIDDEN;
  nlmarkprob(c, e);
  return hide ? KV_ST_OK : attachctr(ctx, c, e, nlcurprob(ctx, c));
}

double runtimesolution(void *ctx, kvmpvar *var) { return kvmod_ni()->getvsol(static_cast<kvexecctx *>(ctx), var); }

// The run's walk stack for evaluations at the solution, or null (a walk then makes its
// own) when it is missing or already in use by an enclosing evaluation.
nlwalkstack *takewalkstack(nlctx *c) {
  if (c->walkbusy) return nullptr;
  if (!c->walkstack) c->walkstack = new (std::nothrow) nlwalkstack;
  if (c->walkstack) c->walkbusy = 1;
  return static_cast<nlwalkstack *>(c->walkstack);
}

}  // namespace

void nlfreewalkstack(nlctx *c) {
  delete static_cast<nlwalkstack *>(c->walkstack);
  c->walkstack = nullptr;
}

int nlevalsolution(kvexecctx *ctx, nlctx *c, const nlnode *root, double *value, const char **errname) {
  nleval e = {ctx, c->solvalfn, c->solvaldata, nullptr, takewalkstack(c)};
  if (!e.valfn) {
    e.valfn = runtimesolution;
    e.valdata = ctx;
  }
  const int code = evalexpr(&e, root, value);
  if (e.stack) c->walkbusy = 0;
  *errname = e.errname;
  return code;
}

// ---- Routines ----

// settype(c, t)
int nlopsettype(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlctr *e = ctrarg(ctx, cv);
  const auto type = static_cast<uint32_t>(static_cast<int32_t>(kvmod_arg(ctx, 1).i));
  if (!e) return kvmod_done(ctx, 2, KV_ST_OK);
  if (type > CT_RNG) return kvmod_done(ctx, 2, nlfail(ctx, "NL: Constraint type not supported.\n"));
  e->flags = (e->flags & ~NLF_CLEARMASK) | type | NLF_CHANGED;
  return kvmod_done(ctx, 2, attachctr(ctx, c, e, nlcurprob(ctx, c)));
}

int nlopgettype(kvexecctx *ctx, void *cv) {
  const nlctr *e = ctrarg(ctx, cv);
  return kvmod_intresult(ctx, 1, e ? static_cast<int>(e->flags & NLF_TYPE) : 0);
}

int nlopsethidden(kvexecctx *ctx, void *cv) {
  nlctr *e = ctrarg(ctx, cv);
  const bool hide = static_cast<int32_t>(kvmod_arg(ctx, 1).i) != 0;
  return kvmod_done(ctx, 2, e ? sethidden(ctx, nlc(cv), e, hide) : KV_ST_OK);
}

int nlopishidden(kvexecctx *ctx, void *cv) {
  const nlctr *e = ctrarg(ctx, cv);
  return kvmod_intresult(ctx, 1, !e || (e->flags & NLF_HIDDEN) ? 1 : 0);
}

// The unnamed routine that names a constraint.
int nlopsetname(kvexecctx *ctx, void *cv) {
  nlctr *e = ctrarg(ctx, cv);
  void *name = kvmod_arg(ctx, 1).p;
  if (e) kvmod_ni()->setobjattr(ctx, nlc(cv)->nlctrtype, e, name);
  return kvmod_done(ctx, 2, KV_ST_OK);
}

int nlopgetsol(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  const nlctr *e = ctrarg(ctx, cv);
  if (!e || !e->root) return kvmod_realresult(ctx, 1, 0.0);
  double value = 0.0;
  const char *errname = nullptr;
  const int code = nlevalsolution(ctx, c, e->root, &value, &errname);
  if (code == NLX_OK) return kvmod_realresult(ctx, 1, value);
  if (code == NLX_DIVZERO)
    nlfail(ctx, "NL: Division by 0.\n");
  else if (code == NLX_MATH)
    kvmod_error(ctx, nl_messages, "NL: Math error (%s).\n", errname ? errname : "");
  else
    nlinternal(ctx, "getsol");
  kvmod_realresult(ctx, 1, 0.0);
  return KV_ST_MATH;
}

// setinitval(x, v): also published for solver modules.
int nlopsetinitval(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  auto *x = static_cast<kvmpvar *>(kvmod_arg(ctx, 0).p);
  const double v = kvmod_arg(ctx, 1).r;
  nlprob *p = nlcurprob(ctx, c);
  if (!x || !p) return kvmod_done(ctx, 2, KV_ST_OK);
  if (p->inithook && p->inithookdata) {
    reinterpret_cast<nlinithookfn>(p->inithook)(ctx, p->inithookdata, x, v);
    return kvmod_done(ctx, 2, KV_ST_OK);
  }
  nlterm *cell = mkltlin(ctx, c, x, v);
  if (!cell) return kvmod_done(ctx, 2, KV_ST_REPORTED);
  cell->next = p->initvals;
  p->initvals = cell;
  return kvmod_done(ctx, 2, KV_ST_OK);
}

namespace {

// Overwrites the initial values of variables in the matrix with their solution values and
// marks their columns; the number of columns marked.
int refreshinitvals(kvexecctx *ctx, nlprob *p, unsigned char *marks, int ncols) {
  const kvnitable *ni = kvmod_ni();
  int marked = 0;
  for (nlterm *t = p->initvals; t; t = t->next) {
    const int col = ni->getvarnum(ctx, t->var);
    if (col < 0 || col >= ncols) continue;
    t->coef = ni->getvsol(ctx, t->var);
    // A variable set twice has two cells but one column: count the column once, so
    // that every other column still gets its value below.
    if (!marks[col]) ++marked;
    marks[col] = 1;
  }
  return marked;
}

}  // namespace

int nlopcopysoltoinit(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  const kvnitable *ni = kvmod_ni();
  nlprob *p = nlcurprob(ctx, c);
  int ncols = 0;
  ni->getmatsize(ctx, &ncols, nullptr, nullptr, nullptr);
  if (!p || ncols <= 0 || !(ni->getprobstat(ctx) & 1)) return KV_ST_OK;
  auto *marks =
      static_cast<unsigned char *>(ni->ctxalloc(ctx, static_cast<size_t>(ncols), KVALLOC_ZERO | KVALLOC_QUIET));
  if (!marks) return nloutofmemory(ctx);
  int count = refreshinitvals(ctx, p, marks, ncols);
  int status = KV_ST_OK;
  kvmpvar *var = nullptr;
  int col = 0;
  for (int it = ni->getnextmatcol(ctx, 0, &var, &col); it > 0 && count < ncols && status == KV_ST_OK;
       it = ni->getnextmatcol(ctx, it, &var, &col)) {
    if (col < 0 || col >= ncols || marks[col] || !var) continue;
    nlterm *cell = mkltlin(ctx, c, var, ni->getvsol(ctx, var));
    if (!cell) {
      status = KV_ST_REPORTED;
      break;
    }
    cell->next = p->initvals;
    p->initvals = cell;
    marks[col] = 1;
    ++count;
  }
  ni->ctxfree(ctx, marks);
  return status;
}

int nlopclearinitvals(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlprob *p = nlcurprob(ctx, c);
  // The cells go back to the pool; the references they hold stay to the end of the run.
  while (nlterm *t = p ? p->initvals : nullptr) {
    p->initvals = t->next;
    nlfree(c, NLW_TERM, t);
  }
  return KV_ST_OK;
}

// ---- Published entries ----

namespace {

double constofsum(const nlnode *n) {
  const nlnode *first = n->a.cell ? n->a.cell->expr : nullptr;
  return nliskind(first, NL_CONST) ? first->a.num : 0.0;
}

// Canonical sums put their constant first.
double nlconstvalue(const void *node) {
  const auto *n = static_cast<const nlnode *>(node);
  if (!n) return 0.0;
  switch (nlkindof(n)) {
    case NL_CONST:
      return n->a.num;
    case NL_NSUM:
      return constofsum(n);
    case NL_SUM:
      if (nliskind(n->a.node, NL_CONST)) return n->a.node->a.num;
      return nliskind(n->a.node, NL_NSUM) ? constofsum(n->a.node) : 0.0;
    default:
      return 0.0;
  }
}

void nladdcoef(double *vec, int *idx, int *n, double value, int col) {
  vec[col] += value;
  int count = *n;
  int at = 0;
  if (count == 0 || col > idx[count - 1]) {
    at = count;
  } else if (col < idx[0]) {
    at = 0;
  } else {
    int low = 0, high = count;  // col lies within [idx[low], idx[high - 1]]
    while (low < high) {
      const int mid = low + (high - low) / 2;
      if (idx[mid] == col) return;
      if (idx[mid] < col)
        low = mid + 1;
      else
        high = mid;
    }
    at = low;
  }
  std::memmove(idx + at + 1, idx + at, sizeof(int) * static_cast<size_t>(count - at));
  idx[at] = col;
  *n = count + 1;
}

void nlsetuserdata(kvexecctx *, void *cv, kvnl_valfn fn, void *data) {
  nlctx *c = nlc(cv);
  c->solvalfn = fn;
  c->solvaldata = fn ? data : nullptr;
}

// The part of a source file's name that a row name shows: no directory, no ".kav".
void sourcebase(const char *file, const char **base, int *length) {
  const char *start = file;
  for (const char *p = file; *p; ++p)
    if (*p == '/' || *p == '\\') start = p + 1;
  size_t len = std::strlen(start);
  if (len >= 4 && std::strcmp(start + len - 4, ".kav") == 0) len -= 4;
  *base = start;
  *length = static_cast<int>(len);
}

// snprintf's count, or -1 when the text did not fit.
int fitted(int written, int size) { return written < 0 || written >= size ? -1 : written; }

int nlgetname(kvexecctx *ctx, void *cv, const char *prefix, int number, const void *obj, char *buf, int size) {
  const nlctx *c = nlc(cv);
  const kvnitable *ni = kvmod_ni();
  if (size < 0) size = 0;
  const size_t room = static_cast<size_t>(size);
  if (c && c->locmap && obj) {
    // Found, not read: a position of 0 is stored as a null value.
    void **slot = ni->hmfind(ctx, c->locmap, reinterpret_cast<uintptr_t>(obj), KVHM_UPDATE);
    const intptr_t position = slot ? reinterpret_cast<intptr_t>(*slot) : -1;
    int line = 0;
    const char *file = nullptr;
    if (position >= 0 && ni->getlineloc(ctx, static_cast<int>(position), &line, &file) == 0 && file) {
      const char *base = nullptr;
      int length = 0;
      sourcebase(file, &base, &length);
      const int written = std::snprintf(buf, room, "(%d,%.*s,%d)", number, length, base, line);
      if (written > 0 && written < size) return written;
    }
  }
  return fitted(std::snprintf(buf, room, "%s%d", prefix ? prefix : "", number), size);
}

int nlsethook1(kvexecctx *, void *cv, void *fn, void *data) {
  nlctx *c = nlc(cv);
  c->hook1fn = reinterpret_cast<nlhook1fn>(fn);
  c->hook1data = fn ? data : nullptr;
  return 0;
}

int nlsethook2(kvexecctx *, void *cv, void *fn, void *data) {
  nlctx *c = nlc(cv);
  c->hook2fn = reinterpret_cast<nlhook2fn>(fn);
  c->hook2data = fn ? data : nullptr;
  return 0;
}

uint32_t nlexprkind(const void *record) {
  uint32_t word = 0;
  std::memcpy(&word, record, sizeof word);
  return word;
}

int nlsethidden(kvexecctx *ctx, void *cv, void *ctr, int hide) {
  auto *e = static_cast<nlctr *>(ctr);
  return e ? sethidden(ctx, nlc(cv), e, hide != 0) : KV_ST_OK;
}

}  // namespace

double nlconstpart(const void *node) { return nlconstvalue(node); }
int nlrowlabel(kvexecctx *ctx, void *cv, const char *prefix, int number, const void *obj, char *buf, int size) {
  return nlgetname(ctx, cv, prefix, number, obj, buf, size);
}

const kvnl_table nlpublished = {
    .getprob = nlgetprob,
    .freeprobparts = nlfreeprobparts,
    .evalrows = nlevalrows,
    .evalgrad = nlevalgrad,
    .evalhess = nlevalhess,
    .hessvec = nlhessvec,
    .setprobstat = nlsetprobstat,
    .rownumber = nlrownumber,
    .ctrrow = nlctrrow,
    .nextrow = nlnextrow,
    .nextinit = nlnextinit,
    .cellvalue = nlcellvalue,
    .evalsol = nlevalsol,
    .prepare = nlprepare,
    .freeprep = nlfreeprep,
    .constvalue = nlconstvalue,
    .linpart = nllinpart,
    .addcoef = nladdcoef,
    .getqterms = nlgetqterms,
    .freeblock = nlfreeblock,
    .takeflag = nltakeflag,
    .testflag = nltestflag,
    .regtoken = nlregtoken,
    .tokenexpr = nltokenexpr,
    .dupctr = nldupctr,
    .fromlinctr = nlfromlinctr,
    .countvars = nlcountvars,
    .regvar = nlregvar,
    .setuserdata = nlsetuserdata,
    .setinitval = nlopsetinitval,
    .getname = nlgetname,
    .sethook1 = nlsethook1,
    .sethook2 = nlsethook2,
    .probchanged = nlprobchanged,
    .chkquad = nlchkquad,
    .exprkind = nlexprkind,
    .sethidden = nlsethidden,
};
