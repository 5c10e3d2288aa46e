// The evaluation entries that solver modules call on an extracted problem: values of
// rows and of the objective, gradients, the Hessian of the Lagrangian and its product
// with a direction; and the value of one tree at the model's solution. Linear rows and a
// linear objective come from the constant arrays of the extraction, trees from the
// evaluation passes. No entry prints: a failed evaluation returns 1.
#include <cmath>
#include <cstring>

#include "nlsolv.h"
#include "nltape.h"

namespace {

double runtimesolution(void *ctx, kvmpvar *var) { return kvmod_ni()->getvsol(static_cast<kvexecctx *>(ctx), var); }

bool columnwiseonly(const nlsolvprob *r) { return (r->flags & KVNL_XF_COLJAC) != 0; }
bool hasslots(const nlsolvprob *r) { return !(r->flags & KVNL_XF_NOSLOTS); }

// A pass at a point over the record's node slots; the stack lives with the caller.
nlpass passat(kvexecctx *ctx, nlsolvprob *r, const double *x, nlwalkstack *stack) {
  return {ctx, static_cast<double *>(r->workarea), r->workvals, x, stack};
}

// The value of linear row k (nnl <= k < nrows) from the constant Jacobian; its constant
// is the right-hand side's.
double linearrow(const nlsolvprob *r, int k, const double *x) {
  double sum = 0.0;
  for (int32_t e = r->rowstart[k]; e < r->rowstart[k + 1]; ++e) sum += r->jacbase[e] * x[r->jaccol[e]];
  return sum;
}

double linearobjective(const nlsolvprob *r, const double *x) {
  double sum = r->objconst;
  const bool compact = r->flags & KVNL_XF_OBJLIST;
  for (int32_t k = 0; k < r->nobjcoef; ++k) {
    const int32_t col = r->objcols[k];
    sum += (compact ? r->objcoef[k] : r->objcoef[col]) * x[col];
  }
  return sum;
}

int treevalue(nlpass *p, const nlnode *root, double *out) { return evalpoint(p, root, out) ? 1 : 0; }

int objectivevalue(kvexecctx *ctx, nlsolvprob *r, const double *x, double *out) {
  if (r->objclass == 0) {
    *out = linearobjective(r, x);
    return 0;
  }
  nlwalkstack stack;
  nlpass p = passat(ctx, r, x, &stack);
  return treevalue(&p, nlobjroot(r), out);
}

// Rows first .. last-1 of the trees or of the linear part into out[0 ..].
int treerows(kvexecctx *ctx, nlsolvprob *r, const double *x, double *out) {
  nlwalkstack stack;
  nlpass p = passat(ctx, r, x, &stack);
  for (int k = 0; k < r->nnl; ++k)
    if (treevalue(&p, nlrowroot(r, k), &out[k])) return 1;
  return 0;
}

void linearrows(const nlsolvprob *r, const double *x, double *out) {
  for (int k = r->nnl; k < r->nrows; ++k) out[k - r->nnl] = linearrow(r, k, x);
}

// ---- Gradients ----

// The value of function f (row f, or the objective as nnl) at p's point, with its gradient
// added into grad: by its tape, or by the tree passes.
int gradientof(nlpass *p, nlsolvprob *r, int f, double *grad, double *value) {
  nltapes *t = nltapesof(r);
  if (nltaped(t, f)) return tapegradient(t, f, p->work, p->point, grad, 1.0, value) ? 1 : 0;
  const nlnode *root = nlfnroot(r, f);
  if (gradfwd(p, root, value)) return 1;
  p->grad = grad;
  return gradrev(p, root, 1.0) ? 1 : 0;
}

// The gradient of function f as a list: out[k - from] = the partial by column cols[k].
int gradientlist(nlpass *p, nlsolvprob *r, int f, double *out, const int32_t *cols, int from, int to, double *value) {
  if (!nltaped(nltapesof(r), f))
    return fgradcols(p, nlfnroot(r, f), out, cols, from, to, r->workvals, p->point, value) ? 1 : 0;
  double *grad = r->workvals;
  for (int k = from; k < to; ++k) grad[cols[k]] = 0.0;
  if (gradientof(p, r, f, grad, value)) return 1;
  for (int k = from; k < to; ++k) out[k - from] = grad[cols[k]];
  return 0;
}

// The objective's gradient: a list aligned with its columns, or dense.
int objectivegradient(kvexecctx *ctx, nlsolvprob *r, double *grad, const double *x, double *value, bool dense) {
  const bool compact = r->flags & KVNL_XF_OBJLIST;
  if (r->objclass == 0) {
    if (dense && compact) {
      for (int32_t k = 0; k < r->nobjcoef; ++k) grad[r->objcols[k]] = r->objcoef[k];
    } else if (dense) {
      std::memcpy(grad, r->objcoef, static_cast<size_t>(r->ncols) * sizeof(double));
    } else {
      for (int32_t k = 0; k < r->nobjcoef; ++k) grad[k] = compact ? r->objcoef[k] : r->objcoef[r->objcols[k]];
    }
    if (value) *value = linearobjective(r, x);
    return 0;
  }
  nlwalkstack stack;
  nlpass p = passat(ctx, r, x, &stack);
  double v = 0.0;
  if (dense ? gradientof(&p, r, r->nnl, grad, &v) : gradientlist(&p, r, r->nnl, grad, r->objcols, 0, r->nobjcoef, &v))
    return 1;
  if (value) *value = v;
  return 0;
}

int treegradient(kvexecctx *ctx, nlsolvprob *r, int k, double *grad, const double *x, double *value, bool dense) {
  nlwalkstack stack;
  nlpass p = passat(ctx, r, x, &stack);
  double v = 0.0;
  if (dense ? gradientof(&p, r, k, grad, &v)
            : gradientlist(&p, r, k, grad, r->jaccol, r->rowstart[k], r->rowstart[k + 1], &v))
    return 1;
  if (value) *value = v;
  return 0;
}

void lineargradient(const nlsolvprob *r, int k, double *grad, const double *x, double *value, bool dense) {
  for (int32_t e = r->rowstart[k]; e < r->rowstart[k + 1]; ++e) {
    if (dense)
      grad[r->jaccol[e]] = r->jacbase[e];
    else
      grad[e - r->rowstart[k]] = r->jacbase[e];
  }
  if (value) *value = linearrow(r, k, x);
}

// Groups of rows: the whole Jacobian's values (-2), the trees' (-3) or the linear rows'
// (-4), with the rows' values.
int groupgradient(kvexecctx *ctx, nlsolvprob *r, int row, double *grad, const double *x, double *value) {
  if (row != -4) {
    nlwalkstack stack;
    nlpass p = passat(ctx, r, x, &stack);
    for (int k = 0; k < r->nnl; ++k) {
      const int32_t from = r->rowstart[k], to = r->rowstart[k + 1];
      double v = 0.0;
      if (gradientlist(&p, r, k, grad + from, r->jaccol, from, to, &v)) return 1;
      if (value) value[k] = v;
    }
  }
  if (row == -3 || r->nnl == r->nrows) return 0;
  if (columnwiseonly(r)) return 1;
  const int32_t first = r->rowstart[r->nnl];
  const int32_t count = r->rowstart[r->nrows] - first;
  std::memcpy(grad + (row == -2 ? first : 0), r->jacbase + first, static_cast<size_t>(count) * sizeof(double));
  if (value)
    for (int k = r->nnl; k < r->nrows; ++k) value[row == -2 ? k : k - r->nnl] = linearrow(r, k, x);
  return 0;
}

// ---- Hessian-vector products ----

bool weighted(double f) { return !(f == 0); }  // a NaN counts: the caller gave it

// Adds factor times the Hessian of function f along dir into p->grad; x null: the
// partials of the last forward pass at a point serve.
int addproduct(nlpass *p, nlrevstack &rev, nlsolvprob *r, int f, double factor, const double *dir, const double *x) {
  double v = 0.0;
  if (nltapes *t = nltapesof(r); nltaped(t, f)) return tapehessprod(t, f, p->work, x, dir, p->grad, factor) ? 1 : 0;
  const nlnode *root = nlfnroot(r, f);
  if (x) {
    p->point = x;
    if (hessfwd(p, root, &v)) return 1;
  }
  p->point = dir;
  if (hesstan(p, root, &v)) return 1;
  return hessrev(p, rev, root, 0.0, factor) ? 1 : 0;
}

}  // namespace

double nlevalsol(kvexecctx *ctx, const void *root, int *err, const char **errname) {
  kvdsorec *self = kvmod_ni()->finddso("kvnl");
  void **cell = self ? kvmod_ni()->getdsoctx(ctx, self, nullptr) : nullptr;
  auto *c = cell ? static_cast<nlctx *>(*cell) : nullptr;
  double value = 0.0;
  const char *name = nullptr;
  int code = NLX_OK;
  if (c) {
    code = nlevalsolution(ctx, c, static_cast<const nlnode *>(root), &value, &name);
  } else {
    nleval e = {ctx, runtimesolution, ctx, nullptr, nullptr};
    code = evalexpr(&e, static_cast<const nlnode *>(root), &value);
    name = e.errname;
  }
  *err = code;
  if (code == NLX_OK) return value;
  if (errname) *errname = name ? name : "";
  return 0.0;
}

int nlevalrows(kvexecctx *ctx, nlsolvprob *r, int row, const double *x, double *out) {
  if (row == -1) return objectivevalue(ctx, r, x, out);
  if (row == -2 || row == -3) {
    if (treerows(ctx, r, x, out)) return 1;
    if (row == -3 || r->nnl == r->nrows) return 0;
    if (columnwiseonly(r)) return 1;
    linearrows(r, x, out + r->nnl);
    return 0;
  }
  if (row == -4) {
    if (r->nnl == r->nrows) return 0;
    if (columnwiseonly(r)) return 1;
    linearrows(r, x, out);
    return 0;
  }
  if (row < 0) return 0;
  if (row >= r->nrows) return 1;
  if (row < r->nnl) {
    nlwalkstack stack;
    nlpass p = passat(ctx, r, x, &stack);
    return treevalue(&p, nlrowroot(r, row), out);
  }
  if (columnwiseonly(r)) return 1;
  *out = linearrow(r, row, x);
  return 0;
}

int nlevalgrad(kvexecctx *ctx, nlsolvprob *r, int row, double *grad, const double *x, double *value, int dense) {
  if (!hasslots(r)) return 1;
  if (row < -4) return 0;
  if (row <= -2) return groupgradient(ctx, r, row, grad, x, value);
  if (row >= r->nrows) return 1;
  if (dense) std::memset(grad, 0, static_cast<size_t>(r->ncols) * sizeof(double));
  if (row == -1) return objectivegradient(ctx, r, grad, x, value, dense != 0);
  if (row < r->nnl) return treegradient(ctx, r, row, grad, x, value, dense != 0);
  if (columnwiseonly(r)) return 1;
  lineargradient(r, row, grad, x, value, dense != 0);
  return 0;
}

int nlevalhess(kvexecctx *ctx, nlsolvprob *r, double *hess, double objfactor, const double *rowfactors,
               const double *x) {
  if (r->flags & KVNL_XF_HESSSPARSE) return hesssparse(ctx, r, hess, objfactor, rowfactors, x);
  if (r->flags & KVNL_XF_HESSUPPER) return hessupper(ctx, r, hess, objfactor, rowfactors, x);
  return hesslower(ctx, r, hess, objfactor, rowfactors, x);
}

int nlhessvec(kvexecctx *ctx, nlsolvprob *r, double *out, const double *dir, double objfactor, const double *rowfactors,
              const double *x) {
  if (!(r->flags & KVNL_XF_HESS)) return 1;
  std::memset(out, 0, static_cast<size_t>(r->ncols) * sizeof(double));
  nlwalkstack stack;
  nlrevstack rev;
  nlpass p = {ctx, static_cast<double *>(r->workarea), out, x, &stack};
  if (weighted(objfactor) && r->objclass >= 1 && addproduct(&p, rev, r, r->nnl, objfactor, dir, x)) return 1;
  for (int k = 0; rowfactors && k < r->nnl; ++k)
    if (rowfactors[k] != 0 && addproduct(&p, rev, r, k, rowfactors[k], dir, x)) return 1;
  return 0;
}
