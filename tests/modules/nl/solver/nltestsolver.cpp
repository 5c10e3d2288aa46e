// A solver module of the test tree, written as an outside solver would be: it includes
// nothing but kvda_ni.h and kvnl.h. It finds kvnl by name, extracts the current problem
// through kvnl's table (rows as bounds, a square Hessian, the entity named when bounds
// cross), starts from the problem's initial values and runs Newton's method on the KKT
// system of its equality rows, with the values, gradients and Hessians of kvnl's
// evaluation entries. After solving it installs its column values where the extracted
// record forwards the runtime's solution reads, and reports the status and objective.
// Its reset registers a token type whose tokens are plain numbers: tok(r). getprobstat
// shows models the runtime's status word of the problem.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kvda_ni.h"
#include "kvmod_table.h"
#include "kvnl.h"

namespace {

const kvnitable *ni = nullptr;

constexpr int kMaxIterations = 100;
constexpr double kTolerance = 1e-12;

// The per-run context: kvnl's table and context, the extracted record, the solution.
struct solver {
  const kvnl_table *nltable = nullptr;
  void *nlctx = nullptr;
  nlsolvprob *record = nullptr;
  std::vector<double> x;
  int tokentype = -1;
};

// Binds kvnl's table and per-run context; false when kvnl is not loaded.
bool bind(kvexecctx *ctx, solver *s) {
  kvdsorec *nl = ni->finddso("kvnl");
  if (!nl) return false;
  void *table = nullptr;
  void **cell = ni->getdsoctx(ctx, nl, &table);
  s->nltable = static_cast<const kvnl_table *>(table);
  s->nlctx = cell ? *cell : nullptr;
  return s->nltable && s->nlctx;
}

// ---- Tokens: a number held on the heap ----

void *copynumber(kvexecctx *, void *, uint32_t, void *data) {
  return new (std::nothrow) double(*static_cast<double *>(data));
}
void releasenumber(kvexecctx *, void *, uint32_t, void *data) { delete static_cast<double *>(data); }
double evalnumber(void *, void *, uint32_t, void *data, int *) { return *static_cast<double *>(data); }
int preparenumber(kvexecctx *, void *, nlprep *, uint32_t, void *, uint32_t, int) { return 0; }
const kvnl_tokdesc kNumberToken = {1, copynumber, releasenumber, evalnumber, preparenumber};

// ---- Dense linear algebra ----

// Solves a x = b (a is n x n, row-major) by elimination with partial pivoting; false when
// a is singular. b becomes x.
bool solvedense(std::vector<double> &a, std::vector<double> &b, int n) {
  for (int k = 0; k < n; ++k) {
    int pivot = k;
    for (int i = k + 1; i < n; ++i)
      if (std::fabs(a[i * n + k]) > std::fabs(a[pivot * n + k])) pivot = i;
    if (std::fabs(a[pivot * n + k]) < 1e-300) return false;
    if (pivot != k) {
      for (int j = 0; j < n; ++j) std::swap(a[k * n + j], a[pivot * n + j]);
      std::swap(b[k], b[pivot]);
    }
    for (int i = k + 1; i < n; ++i) {
      const double f = a[i * n + k] / a[k * n + k];
      for (int j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
      b[i] -= f * b[k];
    }
  }
  for (int k = n - 1; k >= 0; --k) {
    double sum = b[k];
    for (int j = k + 1; j < n; ++j) sum -= a[k * n + j] * b[j];
    b[k] = sum / a[k * n + k];
  }
  return true;
}

// ---- Newton's method on the KKT system ----

// One Newton step from (x, lambda): false when an evaluation failed or the system is
// singular; *residual is the largest violation before the step.
bool newtonstep(kvexecctx *ctx, solver *s, std::vector<double> &x, std::vector<double> &lambda, double *residual) {
  nlsolvprob *r = s->record;
  const int n = r->ncols, m = r->nrows, k = n + m;
  auto grad = s->nltable->evalgrad;
  auto hess = s->nltable->evalhess;
  std::vector<double> kkt(static_cast<size_t>(k) * k, 0.0), rhs(static_cast<size_t>(k), 0.0), g(n), h(size_t(n) * n);
  double value = 0.0;
  if (grad(ctx, r, -1, g.data(), x.data(), &value, 1) != 0) return false;
  for (int j = 0; j < n; ++j) rhs[j] = -g[j];
  *residual = 0.0;
  for (int i = 0; i < m; ++i) {
    std::fill(g.begin(), g.end(), 0.0);
    if (grad(ctx, r, i, g.data(), x.data(), &value, 1) != 0) return false;
    for (int j = 0; j < n; ++j) {
      kkt[size_t(j) * k + n + i] = g[j];  // J transposed
      kkt[size_t(n + i) * k + j] = g[j];  // J
      rhs[j] -= lambda[i] * g[j];
    }
    rhs[n + i] = r->rowlb[i] - value;
  }
  if (n > 0 && hess(ctx, r, h.data(), 1.0, lambda.data(), x.data()) != 0) return false;
  // The square layout fills one half: each pair is read from whichever half holds it.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double upper = h[size_t(std::min(i, j)) * n + std::max(i, j)];
      const double lower = h[size_t(std::max(i, j)) * n + std::min(i, j)];
      kkt[size_t(i) * k + j] = upper != 0.0 ? upper : lower;
    }
  for (double v : rhs) *residual = std::max(*residual, std::fabs(v));
  if (!solvedense(kkt, rhs, k)) return false;
  for (int j = 0; j < n; ++j) x[j] += rhs[j];
  for (int i = 0; i < m; ++i) lambda[i] += rhs[n + i];
  return true;
}

// The problem's initial values by column; 0 where none is given.
std::vector<double> startingpoint(kvexecctx *ctx, solver *s) {
  std::vector<double> x(static_cast<size_t>(s->record->ncols), 0.0);
  auto nextinit = s->nltable->nextinit;
  kvmpvar *var = nullptr;
  double value = 0.0;
  for (void *cell = nextinit(ctx, s->nlctx, nullptr, &var, &value); cell;
       cell = nextinit(ctx, s->nlctx, cell, &var, &value)) {
    const int column = ni->getvarnum(ctx, var);
    if (column >= 0 && column < s->record->ncols) x[size_t(column)] = value;
  }
  return x;
}

// The solution's column values, read by the record's descriptor for the runtime.
double columnvalue(kvexecctx *, void *data, int kind, int index) {
  const auto *s = static_cast<const solver *>(data);
  return kind == 0 && index >= 0 && size_t(index) < s->x.size() ? s->x[size_t(index)] : 0.0;
}

// Only equality rows: the method has no inequality handling.
bool equalitiesonly(const nlsolvprob *r) {
  for (int i = 0; i < r->nrows; ++i)
    if (r->rowlb[i] != r->rowub[i]) return false;
  return true;
}

int solve(kvexecctx *ctx, solver *s, void *objective) {
  auto getprob = s->nltable->getprob;
  const int flags = KVNL_XF_NAMEINFEAS | KVNL_XF_BOUNDS | KVNL_XF_HESSUPPER | KVNL_XF_HESSLOWER;
  const int status = getprob(ctx, s->nlctx, &s->record, flags, nullptr, objective, nullptr, nullptr, s);
  if (status != 0) return status;
  nlsolvprob *r = s->record;
  if (!equalitiesonly(r)) return ni->dispmsg(ctx, "nlminimise: only equality rows are solved.\n"), 2;
  std::vector<double> x = startingpoint(ctx, s), lambda(static_cast<size_t>(r->nrows), 0.0);
  double residual = 1.0;
  for (int i = 0; i < kMaxIterations && residual > kTolerance; ++i)
    if (!newtonstep(ctx, s, x, lambda, &residual)) return ni->dispmsg(ctx, "nlminimise: no Newton step.\n"), 3;
  if (residual > kTolerance) return ni->dispmsg(ctx, "nlminimise: no convergence.\n"), 4;
  double objval = 0.0;
  if (s->nltable->evalrows(ctx, r, -1, x.data(), &objval) != 0) return 3;
  s->x = x;
  // The record forwards the runtime's solution reads to its value hook once solved.
  r->valuehook = reinterpret_cast<kvnl_valuehook_fn>(reinterpret_cast<void *>(columnvalue));
  r->hookdata = s;
  s->nltable->setprobstat(ctx, s->nlctx, 1, objval);
  return 0;
}

// ---- Routines ----

solver *ctxof(void *modctx) { return static_cast<solver *>(modctx); }
kvslot *&top(kvexecctx *ctx) { return kvctx_head(ctx)->stacktop; }

// nlminimise(objective): 0 when solved, else the extraction's status or 2-4.
int minimise(kvexecctx *ctx, void *modctx) {
  solver *s = ctxof(modctx);
  void *objective = top(ctx)->p;
  const int status = bind(ctx, s) ? solve(ctx, s, objective) : -1;
  top(ctx)->i = status;
  return 0;
}

// tok(r): an expression of one number token.
int token(kvexecctx *ctx, void *modctx) {
  solver *s = ctxof(modctx);
  const double value = top(ctx)->r;
  void *e = nullptr;
  if (bind(ctx, s) && s->tokentype >= 0) {
    auto *data = new (std::nothrow) double(value);
    e = data ? s->nltable->tokenexpr(ctx, s->nlctx, s->tokentype, data) : nullptr;
    if (!e) delete data;
  }
  top(ctx)->p = e;
  return e ? 0 : 11;
}

// getprobstat: the runtime's status word of the current problem (bit 0: a solution), which
// models cannot read otherwise.
int probstat(kvexecctx *ctx, void *) {
  const kvctxhead *h = kvctx_head(ctx);
  if (h->stacktop + 1 >= h->stacklimit) return 4;
  (++top(ctx))->i = ni->getprobstat(ctx);
  return 0;
}

// The per-run context; the token type is registered before the run's first expression.
void *reset(kvexecctx *ctx, void *modctx, int) {
  if (modctx) {
    delete ctxof(modctx);
    return nullptr;
  }
  auto *s = new (std::nothrow) solver;
  if (s && bind(ctx, s)) s->tokentype = s->nltable->regtoken(ctx, s->nlctx, s, &kNumberToken);
  return s;
}

const kvdsofct fcts[] = {
    {"nlminimise", 1, 1, 1, "|nlctr|", minimise},
    {"tok", 2, 0xfff, 1, "nlctr:r", token},
    {"getprobstat", 3, 1, 0, "", probstat},
};
const char *const deps[] = {"kvnl", nullptr};
const char *const types[] = {"kvnl.nlctr", nullptr};
const kvdsosvc svcs[] = {
    kvmod_svc_reset(reset),
    kvmod_svc_deplist(deps),
    kvmod_svc_priority(1),
    kvmod_svc_exttypes(types),
};
kvdsointer table = {0, nullptr, 3, const_cast<kvdsofct *>(fcts), 0, nullptr, 4, const_cast<kvdsosvc *>(svcs)};

}  // namespace

extern "C" __attribute__((visibility("default"))) int nltestsolver_init(const void *const *nitable, int *ifversion,
                                                                        int *version, kvdsointer **out) {
  ni = kvni_table(nitable);
  *ifversion = 5024;
  *version = 1000000;
  *out = &table;
  return 0;
}
