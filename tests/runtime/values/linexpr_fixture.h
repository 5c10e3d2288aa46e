// Fixture of the linear-problem tests: a model with three problem types (the base type
// code 10, a module extension code 11 with counting services, a composite code 12 over
// both), a runtime stack, and the main problem created as a run does.
#ifndef KAVRI_TESTS_LINEXPR_FIXTURE_H
#define KAVRI_TESTS_LINEXPR_FIXTURE_H

#include <map>
#include <utility>
#include <vector>

#include "runtime/values/problem.h"
#include "valfixture.h"

// Object of the extension problem type: counts its references and the copies into it.
struct ExtPb {
  int nref;
  int copies;
};

inline void *extcreate(kvexecctx *ctx, void *, void *value, int) {
  if (value) {
    static_cast<ExtPb *>(value)->nref++;
    return value;
  }
  auto *x = static_cast<ExtPb *>(kvallocmem(&ctx->model->mem, sizeof(ExtPb), KVALLOC_ZERO));
  x->nref = 1;
  return x;
}
inline void extdelete(kvexecctx *, void *, void *value, int) { static_cast<ExtPb *>(value)->nref--; }
inline int extcopy(kvexecctx *, void *, void *target, void *, int) {
  static_cast<ExtPb *>(target)->copies++;
  return 0;
}

class LinTest : public ValueTest {
 protected:
  static constexpr uint32_t kBase = 10, kExt = 11, kComp = 12;
  kvslot stack[32]{};

  void SetUp() override {
    ValueTest::SetUp();
    ctx.stackbase = stack;
    ctx.sp = stack;
    ctx.stackend = stack + 32;
    deftype(0, KV_TYP_PROBTYPE);
    setservices(0, kvcreatepbsvc, kvdelpbsvc, kvcopypbsvc);
    deftype(1, KV_TYP_MODTYPE);
    setservices(1, extcreate, extdelete, extcopy);
    deftype(2, KV_TYP_PROBTYPE);
    setservices(2, kvcreatecpbsvc, kvdelcpbsvc, kvcopycpbsvc);
    kvdefprobtype(&model, 0, 0, kvcopypbsvc, kvsizepbsvc);
    kvdefprobtype(&model, 1, 1, extcopy, nullptr);
    const int comp = kvdefprobtype(&model, 2, 0, kvcopycpbsvc, kvsizecpbsvc);
    const uint32_t codes[] = {kExt, 0};
    kvdefpbcomps(&ctx, comp, 2, codes);
    push_int(0);
    EXPECT_EQ(kvifopenpb(&ctx), KV_ST_OK);
  }

  void TearDown() override {
    kvfreepbtable(&model);
    ValueTest::TearDown();
  }

  void setservices(int i, kvsvccreate c, kvsvcdelete d, kvsvccopy cp) {
    types[i].create = c;
    types[i].del = d;
    types[i].copy = cp;
  }

  kvproblem *mainpb() { return static_cast<kvproblem *>(model.pbtable); }

  void push_int(int64_t i) { (++ctx.sp)->i = i; }
  void push_real(double r) { (++ctx.sp)->r = r; }
  void push_ptr(void *p) { (++ctx.sp)->p = p; }
  void *pop_ptr() { return (ctx.sp--)->p; }
  double pop_real() { return (ctx.sp--)->r; }

  // sum of coef * var, plus the constant k.
  kvlinexp *expr(std::initializer_list<std::pair<double, kvmpvar *>> terms, double k = 0.0) {
    kvlinexp *e = kvtermexp(&ctx, kvconstterm(&ctx, k));
    for (auto [c, v] : terms) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, c, v));
    return e;
  }

  // (number, coefficient) of every term once sorted.
  std::vector<std::pair<int, double>> content(kvlinexp *e) {
    std::vector<std::pair<int, double>> out;
    if (!e) return out;
    if (e->nunsorted) kvtlssort(&ctx, e);
    for (const kvtermref t : kvlinexpterms(e)) out.emplace_back(t.var->number, t.coef);
    return out;
  }

  // A posted constraint "e type 0".
  kvlinctr *post(kvlinexp *e, int type) {
    kvlinctr src{};
    src.flags = KVCTR_NEW | (static_cast<uint32_t>(type) << KVCTR_TYPESHIFT);
    src.expr = e;
    kvlinctr *c = kvnewctr(&ctx);
    kvassignctr(&ctx, c, &src);
    kvlinexpfree(&ctx, e);
    return c;
  }
};

#endif
