// Interpreter speed on hand-assembled code: an integer loop with a remainder, a real
// loop, a dense-array sum through the array internal functions, and the whole algorithm
// of ../shared/bench/loops.lua (compare with `time lua5.4 loops.lua`). Counters give the
// time per executed instruction.
#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/exec/kvinterp.h"
#include "runtime/values/arrays.h"
#include "runtime/values/sets.h"
#include "support/kvasm.h"
#include "support/testmodel.h"

namespace {

// A model with one code block, a context and a caller's stack area.
struct Machine {
  kvtest::ModelPtr model = kvtest::makeModel();
  kvexecctx ctx;
  kvcodeblock block{};
  kvtest::Asm a;
  int64_t cells[4] = {};
  void *globals[5] = {};
  kvslot stack[16] = {};

  Machine() {
    kvinitctx(&ctx, model.get());
    model->blocks = &block;
    model->nblocks = 1;
    for (int k = 1; k <= 4; ++k) globals[k] = &cells[k - 1];
    kvsetifunc(KVIF_ARRCELLREF, kvif_arrcellref);
    kvsetifunc(KVIF_ARRCELLVAL, kvif_arrcellval);
  }
  ~Machine() { kvendctx(&ctx); }
  void load() {
    a.finish();
    block.codewords = static_cast<uint32_t>(a.code.size());
    a.code.push_back(kvi_make(KVOP_HEADER));  // the word after the code
    block.code = a.code.data();
    block.globals = globals;
    block.nbglobals = 5;
  }
  kvslot run(uint32_t header) {
    ctx.stackbase = stack + 1;
    ctx.stackend = stack + 16;
    ctx.sp = stack;
    ctx.status = 0;
    if (kvexecproc(&ctx, a.code.data() + header) != 0) std::abort();
    return stack[1];
  }
};

// for i = 1 to n: body; locals: 1 i, 2 n (set by the caller of this helper).
template <class Body>
void countedLoop(kvtest::Asm &a, uint32_t i, uint32_t n, Body body) {
  a.pushi(1);
  a.op(KVOP_STORELI, i);
  int top = a.mark(), end = a.label();
  a.op(KVOP_PUSHLI, i);
  a.op(KVOP_PUSHLI, n);
  a.op(KVOP_GTI);
  a.jump(KVOP_JT, end);
  body();
  a.op(KVOP_INCL, i);
  a.jump(KVOP_JMP, top);
  a.bind(end);
}
constexpr int kLoopOverhead = 6;  // instructions per round besides the body

// s = s + (i * 3) % 7 for i = 1..n; locals 1 i, 2 n, 3 s.
void intBody(kvtest::Asm &a) {
  a.op(KVOP_PUSHLI, 3);
  a.op(KVOP_PUSHLI, 1);
  a.pushi(3);
  a.op(KVOP_MULI);
  a.pushi(7);
  a.op(KVOP_MATHI, KVMF_IMOD);
  a.op(KVOP_ADDI);
  a.op(KVOP_STORELI, 3);
}
constexpr int kIntBody = 8;

// t = t + a(i) with the array in global 1; locals 1 i, 2 n, 4 t.
void sumBody(kvtest::Asm &a) {
  a.op(KVOP_PUSHLR, 4);
  a.op(KVOP_PUSHLI, 1);
  a.ref(KVOP_PUSHGP, 1);
  a.op(KVOP_IFN, KVIF_ARRCELLVAL);
  a.op(KVOP_ADDR);
  a.op(KVOP_STORELR, 4);
}
constexpr int kSumBody = 6;

void setCounters(benchmark::State &state, double instructions) {
  state.counters["ns/instr"] = benchmark::Counter(
      instructions * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_IntegerLoop(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Machine m;
  uint32_t f = m.a.routine(0, 3, 8);
  m.a.pushi(n);
  m.a.op(KVOP_STORELI, 2);
  countedLoop(m.a, 1, 2, [&] { intBody(m.a); });
  m.a.op(KVOP_PUSHLI, 3);
  m.a.op(KVOP_RETI);
  m.load();
  for (auto _ : state) benchmark::DoNotOptimize(m.run(f).i);
  setCounters(state, double(n) * (kIntBody + kLoopOverhead));
}
BENCHMARK(BM_IntegerLoop)->Arg(10000000)->Unit(benchmark::kMillisecond);

// t = t + i * 0.5
void BM_RealLoop(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Machine m;
  uint32_t f = m.a.routine(0, 4, 8);
  m.a.pushi(n);
  m.a.op(KVOP_STORELI, 2);
  countedLoop(m.a, 1, 2, [&] {
    m.a.op(KVOP_PUSHLR, 4);
    m.a.op(KVOP_PUSHLI, 1);
    m.a.op(KVOP_TOREAL);
    m.a.pushr(0.5);
    m.a.op(KVOP_MULR);
    m.a.op(KVOP_ADDR);
    m.a.op(KVOP_STORELR, 4);
  });
  m.a.op(KVOP_PUSHLR, 4);
  m.a.op(KVOP_RETR);
  m.load();
  for (auto _ : state) benchmark::DoNotOptimize(m.run(f).r);
  setCounters(state, double(n) * (7 + kLoopOverhead));
}
BENCHMARK(BM_RealLoop)->Arg(10000000)->Unit(benchmark::kMillisecond);

kvarray *denseArray(Machine &m, int n) {
  kvset *s = kvnewset(&m.ctx, KV_TYP_INT, 1, n);
  kvarray *arr = kvnewarray(&m.ctx, KV_TYP_REAL, 1, &s);
  std::memcpy(&m.cells[0], &arr, sizeof arr);
  return arr;
}

void BM_DenseArraySum(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Machine m;
  denseArray(m, n);
  uint32_t f = m.a.routine(0, 4, 8);
  m.a.pushi(n);
  m.a.op(KVOP_STORELI, 2);
  countedLoop(m.a, 1, 2, [&] { sumBody(m.a); });
  m.a.op(KVOP_PUSHLR, 4);
  m.a.op(KVOP_RETR);
  m.load();
  for (auto _ : state) benchmark::DoNotOptimize(m.run(f).r);
  setCounters(state, double(n) * (kSumBody + kLoopOverhead));
}
BENCHMARK(BM_DenseArraySum)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Routine calls: fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2), 12 instructions a call.
void BM_RecursiveCalls(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Machine m;
  uint32_t main = m.a.routine(0, 0, 2);
  int fib = m.a.label();
  m.a.pushi(n);
  m.a.callLabel(fib);
  m.a.op(KVOP_RETI);
  uint32_t f = m.a.routineAt(fib, 1, 0, 4);
  int small = m.a.label();
  m.a.op(KVOP_PUSHLI, 1);
  m.a.pushi(2);
  m.a.op(KVOP_LTI);
  m.a.jump(KVOP_JT, small);
  m.a.op(KVOP_PUSHLI, 1);
  m.a.pushi(1);
  m.a.op(KVOP_SUBI);
  m.a.call(f);
  m.a.op(KVOP_PUSHLI, 1);
  m.a.pushi(2);
  m.a.op(KVOP_SUBI);
  m.a.call(f);
  m.a.op(KVOP_ADDI);
  m.a.op(KVOP_RETI);
  m.a.bind(small);
  m.a.op(KVOP_PUSHLI, 1);
  m.a.op(KVOP_RETI);
  m.load();
  double calls = 0;
  for (auto _ : state) calls = m.run(main).i;  // fib(n) itself, for checking
  double a = 1, b = 1;                         // calls of fib(k): c(k) = c(k-1) + c(k-2) + 1
  for (int k = 2; k <= n; ++k) {
    double c = a + b + 1;
    a = b;
    b = c;
  }
  benchmark::DoNotOptimize(calls);
  state.counters["ns/call"] =
      benchmark::Counter(b * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RecursiveCalls)->Arg(25)->Unit(benchmark::kMillisecond);

// loops.lua: the integer loop over 10^7, a(i) := i * 0.5 over 10^6, then ten sums of a.
void BM_LoopsLua(benchmark::State &state) {
  const int n = 10000000, size = 1000000;
  Machine m;
  denseArray(m, size);
  uint32_t f = m.a.routine(0, 5, 8);
  m.a.pushi(n);
  m.a.op(KVOP_STORELI, 2);
  countedLoop(m.a, 1, 2, [&] { intBody(m.a); });
  m.a.pushi(size);
  m.a.op(KVOP_STORELI, 2);
  countedLoop(m.a, 1, 2, [&] {  // a(i) := i * 0.5
    m.a.op(KVOP_PUSHLI, 1);
    m.a.op(KVOP_TOREAL);
    m.a.pushr(0.5);
    m.a.op(KVOP_MULR);
    m.a.op(KVOP_PUSHLI, 1);
    m.a.ref(KVOP_PUSHGP, 1);
    m.a.op(KVOP_IFN, KVIF_ARRCELLREF);
    m.a.op(KVOP_STOREINDR);
  });
  m.a.pushi(10);
  m.a.op(KVOP_STORELI, 5);
  int rounds = m.a.mark(), done = m.a.label();
  m.a.op(KVOP_PUSHLI, 5);
  m.a.jump(KVOP_JF, done);
  countedLoop(m.a, 1, 2, [&] { sumBody(m.a); });
  m.a.op(KVOP_DECL, 5);
  m.a.jump(KVOP_JMP, rounds);
  m.a.bind(done);
  m.a.op(KVOP_PUSHLR, 4);
  m.a.op(KVOP_RETR);
  m.load();
  double t = 0;
  for (auto _ : state) t = m.run(f).r;
  if (t != 2.5000025e12) state.SkipWithError("wrong sum");
  setCounters(state, double(n) * (kIntBody + kLoopOverhead) + double(size) * (8 + kLoopOverhead) +
                         10.0 * size * (kSumBody + kLoopOverhead));
}
BENCHMARK(BM_LoopsLua)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
