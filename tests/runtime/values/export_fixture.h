// Fixture of the matrix and export tests: the linear-problem fixture with a stream set,
// helpers that post constraints as a running model does, and a fake solver module that
// keeps a copy of the matrix it was given.
#ifndef KAVRI_TESTS_EXPORT_FIXTURE_H
#define KAVRI_TESTS_EXPORT_FIXTURE_H

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvda.h"
#include "linexpr_fixture.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/values/ctrfuncs.h"
#include "runtime/values/export.h"
#include "runtime/values/matrix.h"

// What a solver module received at its last load.
struct FakeSolver {
  int loads = 0;
  int releases = 0;
  int answer = 0;
  kvmatdesc desc{};
  std::vector<double> obj, rhs, range, coef, lb, ub, entlimit, setweight;
  std::vector<int> colstart, rowind, entcol, setstart, setcol;
  std::string rowtype, enttype, settype;

  template <class T, class S>
  static std::vector<T> copy(const S *p, int64_t n) {
    return p ? std::vector<T>(p, p + n) : std::vector<T>();
  }
  int take(const kvmatdesc *d) {
    loads++;
    desc = *d;
    const int64_t nz = d->ncoefs;
    obj = copy<double>(d->obj, d->ncols);
    rhs = copy<double>(d->rhs, d->nrows);
    range = copy<double>(d->range, d->nrows);
    coef = copy<double>(d->coef, nz);
    lb = copy<double>(d->lb, d->ncols);
    ub = copy<double>(d->ub, d->ncols);
    colstart = d->colstart32 ? copy<int>(d->colstart32, d->ncols + 1) : copy<int>(d->colstart64, d->ncols + 1);
    rowind = copy<int>(d->rowind, nz);
    rowtype = d->rowtype ? std::string(reinterpret_cast<const char *>(d->rowtype), size_t(d->nrows)) : "";
    entcol = copy<int>(d->entcol, d->nentities);
    entlimit = copy<double>(d->entlimit, d->nentities);
    enttype = d->enttype ? std::string(reinterpret_cast<const char *>(d->enttype), size_t(d->nentities)) : "";
    setstart = d->setstart32 ? copy<int>(d->setstart32, d->nsets + 1) : copy<int>(d->setstart64, d->nsets + 1);
    setcol = copy<int>(d->setcol, d->nsetmembers);
    setweight = copy<double>(d->setweight, d->nsetmembers);
    settype = d->settype ? std::string(reinterpret_cast<const char *>(d->settype), size_t(d->nsets)) : "";
    return answer;
  }
};

inline int fakeload(kvexecctx *, void *s, void *d) {
  return static_cast<FakeSolver *>(s)->take(static_cast<kvmatdesc *>(d));
}
inline void fakerelease(kvexecctx *, void *s) { static_cast<FakeSolver *>(s)->releases++; }
inline double fakecolumn(kvexecctx *, void *, int, int column) { return column; }

class MatrixTest : public LinTest {
 protected:
  // Row types G L E R, set types 1 2, '+' default lower bounds, entities I B P S N.
  kvsolveriface iface{{'?', 'G', 'L', 'E', 'R', '1', '2', '+', 'I', 'B', 'P', 'S', 'N'},
                      {},
                      fakeload,
                      fakerelease,
                      fakecolumn,
                      nullptr};
  FakeSolver solver;

  kvmpvar *var() { return kvnewvar(&ctx); }

  // A relation written as a statement (anonymous constraint).
  int anon(kvlinexp *e, int type) {
    push_ptr(e);
    push_int(int64_t{type} << KVCTR_TYPESHIFT);
    return kvifanonctr(&ctx);
  }
  // A named constraint assigned "e type 0".
  kvlinctr *named(kvlinexp *e, int type) {
    kvlinctr *c = kvnewctr(&ctx);
    push_ptr(e);
    push_int(int64_t{type} << KVCTR_TYPESHIFT);
    push_ptr(c);
    EXPECT_EQ(kvifctrassign(&ctx), KV_ST_OK);
    return c;
  }
  // lo <= e <= hi as a named range constraint.
  kvlinctr *range(kvlinexp *e, double lo, double hi) {
    kvlinctr *c = named(e, CT_UNB);
    push_real(hi);
    push_real(lo);
    push_ptr(c);
    EXPECT_EQ(kvifsetrange(&ctx), KV_ST_OK);
    return c;
  }
  // The problem's objective.
  kvlinctr *objective(kvlinexp *e) {
    kvlinctr *c = named(e, CT_UNB);
    kvpbsetobjective(&ctx, mainpb(), c);
    kvdelctr(&ctx, c);
    return c;
  }
  // Gives entry `index` of a kind of the named problem p the name `name`, as a model's
  // identifier does: the other entries stay as they are (a generated name unmade).
  static void give_name(kvproblem *p, int kind, int index, const char *name) {
    const char **&table = kind == 0 ? p->mat.colnames : kind == 1 ? p->mat.rownames : p->mat.setnames;
    if (!table) {  // made by asking for a name, which makes those near it too: emptied again
      kvpbname(p, kind, index);
      const int count = kind == 0 ? p->mat.ncols : kind == 1 ? p->mat.nrows : p->mat.nsets;
      std::fill(table, table + count, nullptr);
    }
    table[index] = name;
  }
  int load(int options = 0) {
    return kvloadmat(&ctx, kvresolveobj(mainpb(), reinterpret_cast<kvlinctr *>(1)), nullptr, options, &iface, &solver);
  }
};

// With a stream set, a fresh working directory, and files read back whole.
class ExportTest : public MatrixTest {
 protected:
  std::filesystem::path dir;

  void SetUp() override {
    MatrixTest::SetUp();
    char tmpl[] = "/tmp/kvexport_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(KVDAinit(), 0);
    kvregbuiltindrv();
    ASSERT_EQ(kvinitstreams(&model), 0);
    ctx.realfmt = kvdefrealfmt;
  }
  void TearDown() override {
    kvendstreams(&model);
    KVDAfinish();
    std::filesystem::remove_all(dir);
    MatrixTest::TearDown();
  }

  std::string path(const std::string &name) const { return (dir / name).string(); }
  static std::string read(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // exportprob(options, file, objective) through internal function 88.
  int exportprob(int options, const std::string &file, kvlinctr *obj = reinterpret_cast<kvlinctr *>(1)) {
    push_ptr(obj);
    push_ptr(const_cast<char *>(file.c_str()));
    push_int(options);
    return kvifexportprob(&ctx);
  }
  std::string exported(int options, kvlinctr *obj = reinterpret_cast<kvlinctr *>(1)) {
    const std::string file = path(options & EP_MPS ? "out.mps" : "out.lp");
    EXPECT_EQ(exportprob(options, file, obj), KV_ST_OK);
    std::string text = read(file);
    std::filesystem::remove(file);
    return text;
  }
  static std::string golden(const std::string &name) {
    return read(std::string(KAVRI_TEST_SOURCE_DIR) + "/runtime/values/golden/" + name);
  }
};

#endif
