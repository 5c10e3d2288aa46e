// The fixture kvnl's unit tests share: kvnl loaded on a real execution context, the
// current problem's nonlinear slot, a copy of the runtime's table that answers a
// variable's column from the test, and builders of trees node by node. The builders
// keep the list tails and variable references as kvnl's own constructors do, so that
// the operators and releases meet the trees they would build.
#ifndef KAVRI_TESTS_MODULES_NL_NLBUILDERS_H
#define KAVRI_TESTS_MODULES_NL_NLBUILDERS_H

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "nlmod.h"
#include "runtime/values/mpvar.h"
#include "tests/modules/modfixture.h"

extern "C" int kvnl_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

class NlModuleTest : public ModuleTest {
 public:  // the random tree makers build through the fixture
  nlctx *c = nullptr;
  std::vector<kvmpvar *> vars;  // in column order

  kvexecctx *context() { return &ctx; }

  // A new variable whose column is its place in vars.
  kvmpvar *var() {
    kvmpvar *v = kvnewvar(&ctx);
    v->column = static_cast<int>(vars.size());
    vars.push_back(v);
    return v;
  }
  nlnode *k(double v) { return mkconst(&ctx, c, v); }
  nlnode *t(kvmpvar *x, double a = 1.0) { return mkterm(&ctx, c, x, a); }
  nlnode *un(uint32_t kind, nlnode *a, double b = 0.0) {
    nlnode *n = nlnewnode(&ctx, c, kind | NL_UNARY);
    n->a.node = a;
    n->b.num = b;
    return n;
  }
  nlnode *bin(uint32_t kind, nlnode *a, nlnode *b) {
    nlnode *n = nlnewnode(&ctx, c, kind | NL_BINARY);
    n->a.node = a;
    n->b.node = b;
    return n;
  }
  nlnode *sum(nlnode *a, nlnode *b) { return bin(NL_SUM, a, b); }
  nlnode *prod(nlnode *a, nlnode *b) { return bin(NL_PROD, a, b); }
  // An n-ary sum, fmax or fmin of the expressions in order.
  nlnode *list(uint32_t kind, std::vector<nlnode *> exprs) {
    nlnode *n = nlnewnode(&ctx, c, kind | NL_LIST);
    for (nlnode *e : exprs) {
      auto *cell = static_cast<nlcell *>(nlalloc(&ctx, c, NLW_CELL));
      cell->expr = e;
      append(n, cell);
    }
    return n;
  }
  nlnode *nsum(std::vector<nlnode *> exprs) { return list(NL_NSUM, std::move(exprs)); }
  nlnode *lin(std::vector<std::pair<kvmpvar *, double>> terms) {
    nlnode *n = nlnewnode(&ctx, c, NLKW_LIN);
    for (auto [x, a] : terms) append(n, mkltlin(&ctx, c, x, a));
    return n;
  }
  nlnode *quad(std::vector<std::tuple<kvmpvar *, kvmpvar *, double>> terms) {
    nlnode *n = nlnewnode(&ctx, c, NLKW_QUAD);
    for (auto [x, y, a] : terms) {
      auto *q = static_cast<nlqterm *>(nlalloc(&ctx, c, NLW_QTERM));
      *q = {nullptr, x, y, a};
      nlvarref(&ctx, x);
      nlvarref(&ctx, y);
      append(n, q);
    }
    return n;
  }
  // The expressions of a sum, fmax or fmin list, first to last.
  static std::vector<nlnode *> cells(const nlnode *list) {
    std::vector<nlnode *> out;
    for (nlcell *cell = list->a.cell; cell; cell = cell->next) out.push_back(cell->expr);
    return out;
  }
  // An expression value over the tree, held once.
  nlctr *value(nlnode *root) {
    nlctr *e = nlnewctr(&ctx, c);
    e->root = root;
    return e;
  }

 protected:
  void *probslots[2] = {};  // the current problem's components: base problem, mpproblem.nl
  kvnitable ni{};           // the runtime's table as the test changes it, once installed

  void SetUp() override {
    ModuleTest::SetUp();
    load(kvnl_init);
    c = nlc(modctx);
  }
  void TearDown() override {
    kvctx_head(&ctx)->pbcomps = nullptr;
    ModuleTest::TearDown();
    kvmod_setni(kvgetnitable());  // ni goes with the fixture
  }
  // Makes p the current problem's nonlinear part.
  void setcurrent(nlprob *p) {
    probslots[1] = p;
    c->probslot = 0;
    kvctx_head(&ctx)->pbcomps = probslots;
  }
  // Puts ni in the runtime's place: a solver's column of a variable is the one the test
  // wrote into it. The test may change more of ni before or after.
  void usetestcolumns() {
    ni = *kvni_table(kvgetnitable());
    ni.getvarnum = [](kvexecctx *, kvmpvar *v) { return v ? v->column : -1; };
    kvmod_setni(reinterpret_cast<const void *const *>(&ni));
  }

 private:
  // List nodes chain their cells from a and keep the last in b.
  template <class Cell>
  static void append(nlnode *n, Cell *cell) {
    auto *&first = reinterpret_cast<Cell *&>(n->a.ptr);
    auto *&last = reinterpret_cast<Cell *&>(n->b.ptr);
    (last ? last->next : first) = cell;
    last = cell;
  }
};

#endif
