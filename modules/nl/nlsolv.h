// What kvnl does for solver modules on an extracted problem (nlsolvprob): the structure
// and values of the Hessian of the Lagrangian, the gradient of one tree over a list of
// columns, and the evaluation entries of the published table.
#ifndef KVNL_NLSOLV_H
#define KVNL_NLSOLV_H

#include "kvnl.h"
#include "nleval.h"

// ---- Second-order derivatives (nlhess.cpp) ----

// The walk stacks of the Hessian passes, grown once and reused for every function and
// column of one entry call.
struct nlrevframe {
  const nlnode *n;
  const nlcell *cell;  // the next cell of a list node still to walk, or null
  double t;            // second-order adjoint
  double w;            // first-order adjoint
};
using nlrevstack = nlstack<nlrevframe>;

// The second-order and first-order adjoints a node reached with (t, w) hands its operands,
// from its work entries s (hessfwd's partials and hesstan's tangents); tb and wb are a
// binary node's second operand's.
struct nladjoints {
  double ta, wa, tb, wb;
};
// Products, quotients and powers (integer division and modulo share the power's entries,
// though no pass reaches them).
inline nladjoints nlbinaryadjoints(uint32_t kind, const double *s, double t, double w) {
  if (kind == NL_PROD) return {t * s[0] + w * s[3], w * s[0], t * s[1] + w * s[2], w * s[1]};
  if (kind == NL_DIV)
    return {t * s[0] + w * s[5] * s[3], w * s[0], t * s[1] + w * (s[5] * s[2] + s[4] * s[3]), w * s[1]};
  return {t * s[0] + w * (s[5] * s[2] + s[6] * s[4]), w * s[0], t * s[1] + w * (s[6] * s[3] + s[5] * s[4]), w * s[1]};
}
// exp, the rounding functions and the other functions of one operand.
inline nladjoints nlunaryadjoints(uint32_t kind, const double *s, double t, double w) {
  if (kind == NL_EXP) return {s[0] * (t + w * s[1]), s[0] * w, 0.0, 0.0};
  if (kind >= NL_FLOOR && kind <= NL_ABS) return {t * s[0], w * s[0], 0.0, 0.0};
  return {t * s[0] + w * s[1] * s[2], w * s[0], 0.0, 0.0};
}

// Adds the second-order adjoints of n's variables into p->grad, n being reached with the
// adjoints (t, w); needs hessfwd at a point and hesstan along a direction.
int hessrev(nlpass *p, nlrevstack &stack, const nlnode *n, double t, double w);
// The value of n at point, with out[k - from] = the partial by column cols[k] for k in
// [from, to); grad (ncols doubles) is scratch.
int fgradcols(nlpass *p, const nlnode *n, double *out, const int32_t *cols, int from, int to, double *grad,
              const double *point, double *value);

// Which column pairs interact in the trees of a problem. `deps` holds two flags per node
// slot, `marks` one per column.
struct nldeprec {
  kvexecctx *ctx;
  uint32_t *deps;
  uint32_t *marks;
  int target;
};
// 1 when n depends on the target column's variable, else 0 (or an exit code as -code).
int hessdep(nldeprec *d, const nlnode *n);
// Marks the columns whose variables interact with the target column in n: 0 or an exit code.
int hessmark(nldeprec *d, const nlnode *n, uint32_t f);

// Number of structure entries, or -1 when a pass failed.
int64_t hesscount(kvexecctx *ctx, nlsolvprob *r);
// Fills the structure's column starts and rows; false when a pass failed.
bool hessstruct(kvexecctx *ctx, nlsolvprob *r);
// The Hessian of the Lagrangian at point in the layout of the flags: 0, or 1 when a pass
// failed (or no Hessian flag is set).
int hesssparse(kvexecctx *ctx, nlsolvprob *r, double *values, double sigma, const double *lambda, const double *point);
int hesslower(kvexecctx *ctx, nlsolvprob *r, double *values, double sigma, const double *lambda, const double *point);
int hessupper(kvexecctx *ctx, nlsolvprob *r, double *values, double sigma, const double *lambda, const double *point);

// The tree of list row i and of the objective.
inline const nlnode *nlrowroot(const nlsolvprob *r, int i) { return static_cast<const nlctr *>(r->rows[i])->root; }
inline const nlnode *nlobjroot(const nlsolvprob *r) {
  return r->objective ? static_cast<const nlctr *>(r->objective)->root : nullptr;
}
// The tree of function f: row f, or the objective as nnl. Passes on a tape do not read it
// (each row's nlctr is one more cache miss).
inline const nlnode *nlfnroot(const nlsolvprob *r, int f) { return f == r->nnl ? nlobjroot(r) : nlrowroot(r, f); }

// The bytes of the record's work block ahead of the word that holds its tapes (nltape.h):
// the work values and the work area behind them.
inline size_t nlworkbytes(const nlsolvprob *r) {
  const size_t ncols = static_cast<size_t>(r->ncols), maxtok = static_cast<size_t>(r->maxtok);
  const size_t size = maxtok * 8 > ncols * 4 ? (ncols + maxtok) * 8 : ncols * 12;
  return (size + 7) / 8 * 8;
}

// ---- Evaluation entries (nlentry.cpp) ----

double nlevalsol(kvexecctx *ctx, const void *root, int *err, const char **errname);
int nlevalrows(kvexecctx *ctx, nlsolvprob *r, int row, const double *x, double *out);
int nlevalgrad(kvexecctx *ctx, nlsolvprob *r, int row, double *grad, const double *x, double *value, int dense);
int nlevalhess(kvexecctx *ctx, nlsolvprob *r, double *hess, double objfactor, const double *rowfactors,
               const double *x);
int nlhessvec(kvexecctx *ctx, nlsolvprob *r, double *out, const double *dir, double objfactor, const double *rowfactors,
              const double *x);

// ---- Extraction (nlextract.cpp) ----

// The constant part of a canonical sum, and a row's name from where its constraint was
// attached (nlattr.cpp).
double nlconstpart(const void *node);
int nlrowlabel(kvexecctx *ctx, void *cv, const char *prefix, int number, const void *obj, char *buf, int size);

int nlgetprob(kvexecctx *ctx, void *cv, nlsolvprob **cell, int flags, kvlinctr *linobj, void *nlobj, void *extra,
              kvnl_valuehook_fn valuehook, void *hookdata);
// The load callback of the descriptor: 0, or 1 after a message (or silently when the
// preparation failed).
int nlloadmat(kvexecctx *ctx, nlsolvprob *r, const kvmatdesc *m);
void nlrelmat(kvexecctx *ctx, nlsolvprob *r);
void nlfreeprobparts(kvexecctx *ctx, nlsolvprob *r, int parts);
// 1 when obj is a list row of r still without a name.
int nlrowfilter(kvexecctx *ctx, void *rec, int type, void *obj);
// Stores the name of obj's row: 0, or 1 when memory ran out.
int nlrowname(kvexecctx *ctx, void *rec, int type, void *obj, const char *name);

#endif
