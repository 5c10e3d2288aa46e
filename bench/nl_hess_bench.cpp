// kvnl's derivatives for solver modules on f = Σ x_i²·sin(x_{i+1}): the gradient (entry 3)
// and the Hessian-vector product (entry 5) of f as one objective at n = 10^6, and the
// sparse Hessian (entry 4, flag 0x40) of the same terms as n-1 rows at n = 10^5, each
// beside the same derivative written by hand; each also at two other sizes for the
// growth (10^5 and 3 x 10^5; 2.5 x 10^4 and 4 x 10^5 rows). Targets: within 2, 2.5 and 3
// times of the hand-written code; the `per_elem_ns` counters of one run compare them.
// bench/nl_hess_compare.sh adds ADOL-C on the same functions. With KAVRI_NLHESS_DUMP=PATH
// the derivatives are written raw to PATH instead, to compare two builds with cmp.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kvnl.h"
#include "nlclass.h"
#include "nlsolv.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/values/mpvar.h"
#include "support/testmodel.h"

extern "C" int kvnl_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

kvnitable benchni;
int columnof(kvexecctx *, kvmpvar *v) { return v ? v->column : -1; }

// A run with n variables (column i for x_i) and kvnl's context; the problem is the
// objective tree or n-1 rows, extracted through the load callback with a matrix of
// columns only, as the runtime's generator would hand it.
struct Problem {
  kvtest::ModelPtr model = kvtest::makeModel();
  kvexecctx ctx{};
  kvslot stack[8]{};
  std::vector<kvmpvar *> vars;
  kvdsoresetfn reset = nullptr;
  nlctx *c = nullptr;
  void *probslots[2] = {};
  nlsolvprob *r = nullptr;
  nlctr *objective = nullptr;
  std::vector<double> x, dir, lb, ub;
  std::vector<int32_t> colstart;

  Problem(int n, bool asrows, uint32_t flags) {
    KVDAinit();
    kvinitstreams(model.get());  // messages go to the model's error stream
    kvinittmpctx(&ctx, model.get());
    ctx.sp = ctx.stackbase = stack;
    ctx.stackend = stack + 8;
    int ifversion = 0, version = 0;
    kvdsointer *table = nullptr;
    kvnl_init(kvgetnitable(), &ifversion, &version, &table);
    benchni = *kvni_table(kvgetnitable());
    benchni.getvarnum = columnof;
    kvmod_setni(reinterpret_cast<const void *const *>(&benchni));
    for (int i = 0; i < table->nsvc; ++i)
      if (table->svcs[i].code == KVDSO_SVC_RESET) reset = reinterpret_cast<kvdsoresetfn>(table->svcs[i].value);
    c = static_cast<nlctx *>(reset(&ctx, nullptr, version));
    probslots[1] = nlprobnew(&ctx, c, nullptr, 0);
    c->probslot = 0;
    kvctx_head(&ctx)->pbcomps = probslots;
    vars.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      vars[static_cast<size_t>(i)] = kvnewvar(&ctx);
      vars[static_cast<size_t>(i)]->column = i;
    }
    build(n, asrows);
    extract(n, flags);
    x.resize(static_cast<size_t>(n));
    dir.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      x[static_cast<size_t>(i)] = 0.5 + 0.001 * (i % 1000);
      dir[static_cast<size_t>(i)] = 1.0 - 0.0005 * (i % 1000);
    }
  }
  ~Problem() {
    nlrelmat(&ctx, r);
    if (objective) nlrelease(&ctx, c, objective);
    kvctx_head(&ctx)->pbcomps = nullptr;
    reset(&ctx, c, 0);
    kvendctx(&ctx);
    kvendstreams(model.get());
    KVDAfinish();
  }

  // x_i²·sin(x_{i+1})
  nlnode *term(int i) {
    nlnode *square = nlnewnode(&ctx, c, NLKW_POWK);
    square->a.node = mkterm(&ctx, c, vars[static_cast<size_t>(i)], 1.0);
    square->b.num = 2.0;
    nlnode *sine = nlnewnode(&ctx, c, NL_SIN | NL_UNARY);
    sine->a.node = mkterm(&ctx, c, vars[static_cast<size_t>(i) + 1], 1.0);
    nlnode *p = nlnewnode(&ctx, c, NLKW_PROD);
    p->a.node = square;
    p->b.node = sine;
    return p;
  }
  void build(int n, bool asrows) {
    if (asrows) {
      for (int i = 0; i + 1 < n; ++i) {
        nlctr *e = nlnewctr(&ctx, c);
        e->root = term(i);
        e->flags = CT_LEQ;
        attachctr(&ctx, c, e, static_cast<nlprob *>(probslots[1]));
      }
      return;
    }
    objective = nlnewctr(&ctx, c);
    nlnode *sum = nlnewnode(&ctx, c, NLKW_NSUM);
    nlcell **tail = &sum->a.cell;
    for (int i = 0; i + 1 < n; ++i) {
      auto *cell = static_cast<nlcell *>(nlalloc(&ctx, c, NLW_CELL));
      cell->expr = term(i);
      *tail = cell;
      tail = &cell->next;
    }
    objective->root = sum;
  }
  void extract(int n, uint32_t flags) {
    if ((flags & KVNL_XF_HESS) == KVNL_XF_HESSSPARSE) flags |= KVNL_XF_HESSUPPER;
    r = static_cast<nlsolvprob *>(std::calloc(1, sizeof(nlsolvprob)));
    r->nlctx = c;
    r->flags = flags;
    r->objective = objective;
    nlprep prep{};
    nlprepare(&ctx, c, objective, &prep, (flags & KVNL_XF_HESS) ? 2 : 1, nullptr);
    r->prep = &prep;
    lb.assign(static_cast<size_t>(n), 0.0);
    ub.assign(static_cast<size_t>(n), 1e20);
    colstart.assign(static_cast<size_t>(n) + 1, 0);
    kvmatdesc m{};
    m.ncols = n;
    m.colstart32 = colstart.data();
    m.lb = lb.data();
    m.ub = ub.data();
    std::vector<double> obj(static_cast<size_t>(n), 0.0);
    m.obj = obj.data();
    if (nlloadmat(&ctx, r, &m)) std::abort();
    nlfreeprep(&ctx, &prep);
    r->prep = nullptr;
  }
};

void perelem(benchmark::State &state, int n) {
  state.counters["per_elem_ns"] = benchmark::Counter(static_cast<double>(n) * state.iterations() * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- Gradient ----

void BM_KvnlGradient(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Problem p(n, false, 0);
  std::vector<double> g(static_cast<size_t>(n));
  double value = 0.0;
  for (auto _ : state) {
    if (nlevalgrad(&p.ctx, p.r, -1, g.data(), p.x.data(), &value, 1)) state.SkipWithError("gradient failed");
    benchmark::DoNotOptimize(g.data());
  }
  perelem(state, n);
}
BENCHMARK(BM_KvnlGradient)->Arg(100000)->Arg(300000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void handgradient(const std::vector<double> &x, std::vector<double> &g, double *value) {
  const size_t n = x.size();
  double f = 0.0;
  std::fill(g.begin(), g.end(), 0.0);
  for (size_t i = 0; i + 1 < n; ++i) {
    const double s = std::sin(x[i + 1]), c = std::cos(x[i + 1]);
    f += x[i] * x[i] * s;
    g[i] += 2 * x[i] * s;
    g[i + 1] += x[i] * x[i] * c;
  }
  *value = f;
}

void BM_HandGradient(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x(static_cast<size_t>(n)), g(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = 0.5 + 0.001 * (i % 1000);
  double value = 0.0;
  for (auto _ : state) {
    handgradient(x, g, &value);
    benchmark::DoNotOptimize(g.data());
  }
  perelem(state, n);
}
BENCHMARK(BM_HandGradient)->Arg(100000)->Arg(300000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// ---- Hessian-vector product ----

void BM_KvnlHessVec(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Problem p(n, false, KVNL_XF_HESSSPARSE);
  std::vector<double> out(static_cast<size_t>(n));
  for (auto _ : state) {
    if (nlhessvec(&p.ctx, p.r, out.data(), p.dir.data(), 1.0, nullptr, p.x.data()))
      state.SkipWithError("product failed");
    benchmark::DoNotOptimize(out.data());
  }
  perelem(state, n);
}
BENCHMARK(BM_KvnlHessVec)->Arg(100000)->Arg(300000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_HandHessVec(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x(static_cast<size_t>(n)), d(static_cast<size_t>(n)), out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    x[static_cast<size_t>(i)] = 0.5 + 0.001 * (i % 1000);
    d[static_cast<size_t>(i)] = 1.0 - 0.0005 * (i % 1000);
  }
  for (auto _ : state) {
    std::fill(out.begin(), out.end(), 0.0);
    for (size_t i = 0; i + 1 < x.size(); ++i) {
      const double s = std::sin(x[i + 1]), c = std::cos(x[i + 1]);
      const double hii = 2 * s, hij = 2 * x[i] * c, hjj = -x[i] * x[i] * s;
      out[i] += hii * d[i] + hij * d[i + 1];
      out[i + 1] += hij * d[i] + hjj * d[i + 1];
    }
    benchmark::DoNotOptimize(out.data());
  }
  perelem(state, n);
}
BENCHMARK(BM_HandHessVec)->Arg(100000)->Arg(300000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// ---- Sparse Hessian of the rows ----

void BM_KvnlSparseHessian(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Problem p(n, true, KVNL_XF_HESSSPARSE);
  std::vector<double> h(static_cast<size_t>(p.r->nhess)), lambda(static_cast<size_t>(n), 1.0);
  for (auto _ : state) {
    if (nlevalhess(&p.ctx, p.r, h.data(), 0.0, lambda.data(), p.x.data())) state.SkipWithError("hessian failed");
    benchmark::DoNotOptimize(h.data());
  }
  perelem(state, n);
}
BENCHMARK(BM_KvnlSparseHessian)->Arg(25000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

// The same values into an upper-triangle structure by columns: (i, i), (i, i+1).
void BM_HandSparseHessian(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> x(static_cast<size_t>(n)), lambda(static_cast<size_t>(n), 1.0);
  for (int i = 0; i < n; ++i) x[static_cast<size_t>(i)] = 0.5 + 0.001 * (i % 1000);
  std::vector<double> h(2 * static_cast<size_t>(n));
  for (auto _ : state) {
    std::fill(h.begin(), h.end(), 0.0);
    for (size_t i = 0; i + 1 < x.size(); ++i) {
      const double s = std::sin(x[i + 1]), c = std::cos(x[i + 1]), l = lambda[i];
      h[2 * i] += l * 2 * s;
      h[2 * i + 1] += l * 2 * x[i] * c;
      h[2 * i + 2] += -l * x[i] * x[i] * s;
    }
    benchmark::DoNotOptimize(h.data());
  }
  perelem(state, n);
}
BENCHMARK(BM_HandSparseHessian)->Arg(25000)->Arg(100000)->Arg(400000)->Unit(benchmark::kMillisecond);

// ---- The derivatives themselves ----

// Appends the bits of values to out.
bool writedoubles(std::FILE *out, const std::vector<double> &values) {
  return std::fwrite(values.data(), sizeof(double), values.size(), out) == values.size();
}

// The derivatives that the benchmarks take, at each of their sizes, written raw to path,
// so that the outputs of two builds can be compared byte for byte (cmp): 0, or 1 when an
// evaluation or the write failed.
int dumpderivatives(const char *path) {
  std::FILE *out = std::fopen(path, "wb");
  if (!out) return 1;
  bool ok = true;
  for (int n : {100000, 300000, 1000000}) {
    Problem grad(n, false, 0);
    std::vector<double> g(static_cast<size_t>(n) + 1);
    ok = ok && !nlevalgrad(&grad.ctx, grad.r, -1, g.data(), grad.x.data(), &g[static_cast<size_t>(n)], 1) &&
         writedoubles(out, g);
    Problem prod(n, false, KVNL_XF_HESSSPARSE);
    std::vector<double> hv(static_cast<size_t>(n));
    ok = ok && !nlhessvec(&prod.ctx, prod.r, hv.data(), prod.dir.data(), 1.0, nullptr, prod.x.data()) &&
         writedoubles(out, hv);
    // A product without a point after a gradient at another point, from the partials
    // both left.
    std::vector<double> shifted(prod.x);
    for (double &v : shifted) v += 0.25;
    ok = ok && !nlevalgrad(&prod.ctx, prod.r, -1, g.data(), shifted.data(), &g[static_cast<size_t>(n)], 1) &&
         !nlhessvec(&prod.ctx, prod.r, hv.data(), prod.dir.data(), 0.5, nullptr, nullptr) && writedoubles(out, g) &&
         writedoubles(out, hv);
  }
  for (int n : {25000, 100000, 400000}) {
    Problem rows(n, true, KVNL_XF_HESSSPARSE);
    std::vector<double> h(static_cast<size_t>(rows.r->nhess)), lambda(static_cast<size_t>(n), 1.0);
    for (size_t i = 0; i < lambda.size(); ++i) lambda[i] = 1.0 - 0.001 * static_cast<double>(i % 700);
    ok = ok && !nlevalhess(&rows.ctx, rows.r, h.data(), 0.0, lambda.data(), rows.x.data()) && writedoubles(out, h);
  }
  return std::fclose(out) == 0 && ok ? 0 : 1;
}

}  // namespace

// With KAVRI_NLHESS_DUMP=PATH the derivatives are written to PATH instead of timed.
int main(int argc, char **argv) {
  if (const char *path = std::getenv("KAVRI_NLHESS_DUMP")) return dumpderivatives(path);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
