// The N x N transport LP (the reference model of the benchmark comparison) built through
// the runtime's C API as a running model would build it: index sets, a dense array of
// mpvar, sums, constraints and the main problem, then exported as MPS.
// `transport_bench --once N FILE` builds and exports once (for the comparison script);
// without it, Google Benchmark times N = 100, 300 and 1000.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvda.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/values/arrays.h"
#include "runtime/values/ctrfuncs.h"
#include "runtime/values/export.h"
#include "runtime/values/sets.h"
#include "support/testmodel.h"

namespace {

// A started runtime with a model at the start of its run.
class Run {
 public:
  Run() {
    KVDAinit();
    kvregbuiltindrv();
    model_ = kvtest::newModel();
    kvinitstreams(model_);
    kvinittmpctx(&ctx_, model_);
    model_->runctx = nullptr;
    (++ctx_.sp)->i = 0;
    kvifopenpb(&ctx_);
  }
  ~Run() {
    kvfreepbtable(model_);
    kvendctx(&ctx_);
    kvendstreams(model_);
    kvtest::deleteModel(model_);
    KVDAfinish();
  }
  Run(const Run &) = delete;
  Run &operator=(const Run &) = delete;
  kvexecctx *ctx() { return &ctx_; }

 private:
  kvmodel *model_;
  kvexecctx ctx_;
};

// Posts "e type 0" as a statement does.
void post(kvexecctx *ctx, kvlinexp *e, int type) {
  (++ctx->sp)->p = e;
  (++ctx->sp)->i = int64_t{type} << KVCTR_TYPESHIFT;
  kvifanonctr(ctx);
}

kvmpvar *cell(kvexecctx *ctx, kvarray *x, int i, int j) {
  const int t[2] = {i, j};
  kvvalue v;
  x->find(ctx, x, t, &v);
  return static_cast<kvmpvar *>(v.p);
}

kvlinexp *add(kvexecctx *ctx, kvlinexp *e, double coef, kvmpvar *v) {
  return kvlinexpaddterm(ctx, e, kvnewterm(ctx, coef, v));
}

// Builds the model of transport.mod for N = M = n and exports it to `file`: 0 or the
// export's status.
int transport(int n, const char *file) {
  Run run;
  kvexecctx *ctx = run.ctx();
  kvset *sets[2] = {kvnewset(ctx, KV_TYP_INT, 1, n), kvnewset(ctx, KV_TYP_INT, 1, n)};
  kvarray *x = kvnewarray(ctx, KV_TYP_MPVAR, 2, sets);
  double total_supply = 0;
  for (int i = 1; i <= n; i++) total_supply += 100 + i % 17;
  const double demand = total_supply / n * 0.99;

  kvlinexp *obj = nullptr;
  for (int i = 1; i <= n; i++)
    for (int j = 1; j <= n; j++) obj = add(ctx, obj, ((i * 7919 + j * 104729) % 1000) / 10.0 + 1, cell(ctx, x, i, j));
  kvlinctr *total = kvnewctr(ctx);
  (++ctx->sp)->p = obj;
  (++ctx->sp)->i = 0;
  (++ctx->sp)->p = total;
  kvifctrassign(ctx);
  kvsetobjective(ctx, total);

  for (int i = 1; i <= n; i++) {  // sup{i}: sum{j} x[i,j] <= supply[i]
    kvlinexp *e = kvtermexp(ctx, kvconstterm(ctx, -(100.0 + i % 17)));
    for (int j = 1; j <= n; j++) e = add(ctx, e, 1, cell(ctx, x, i, j));
    post(ctx, e, CT_LEQ);
  }
  for (int j = 1; j <= n; j++) {  // dem{j}: sum{i} x[i,j] >= demand[j]
    kvlinexp *e = kvtermexp(ctx, kvconstterm(ctx, -demand));
    for (int i = 1; i <= n; i++) e = add(ctx, e, 1, cell(ctx, x, i, j));
    post(ctx, e, CT_GEQ);
  }
  return kvexportprob(ctx, EP_MPS, file, reinterpret_cast<kvlinctr *>(1));
}

void BM_TransportMps(benchmark::State &state) {
  char file[] = "/tmp/kvtransport_XXXXXX.mps";
  const int fd = mkstemps(file, 4);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  close(fd);
  for (auto _ : state) {
    if (transport(static_cast<int>(state.range(0)), file) != 0) state.SkipWithError("export failed");
  }
  std::remove(file);
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(0));
}
BENCHMARK(BM_TransportMps)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) return transport(std::atoi(argv[2]), argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
