// Fixture of the parser tests: a started runtime with a context whose streams the
// compiler reads, a fresh directory for source files, and a helper that compiles a
// source text and gives back the messages it printed and the expressions the statement
// builders received, written as terms ("mul(2,3)").
#ifndef KAVRI_TESTS_COMPILER_FRONT_PARSEFIXTURE_H
#define KAVRI_TESTS_COMPILER_FRONT_PARSEFIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/memblk.h"
#include "support/testmodel.h"
#include "tests/runtime/foundation/paths_fixture.h"

namespace mctest {

// An expression node as a term: constants by value, references by name, operators by
// group ("mul(2,x)"), comparisons by comparator ("cmp144(a,b)"), constraints by type
// ("ctr10000(lin(...))"), calls by form and number ("int39(S)", "math4(x)").
// Argument lists are shown in source order (the last argument is their first cell);
// inline math calls in list order (their first cell is the left operand).
inline std::string term(const exprnode *e);
inline std::string terms(const kvlstcell *l, bool listorder = false) {
  std::string out;
  for (; l; l = l->next) {
    std::string t = term(static_cast<const exprnode *>(l->item));
    out = out.empty() ? t : listorder ? out + "," + t : t + "," + out;
  }
  return out;
}
inline std::string term(const exprnode *e) {
  if (!e) return "null";
  auto one = [&](const char *op) { return std::string(op) + "(" + term(e->f[0].e) + ")"; };
  auto two = [&](const char *op) { return std::string(op) + "(" + term(e->f[0].e) + "," + term(e->f[1].e) + ")"; };
  switch (expgroup(e)) {
    case EXP_CONST:
      if (expstruct(e) == EXS_LIST) return "[" + terms(e->f[0].l) + "]";
      if (exptype(e) == EXT_INT) return std::to_string(static_cast<int32_t>(e->aux));
      if (exptype(e) == EXT_REAL) return std::to_string(e->f[0].r);
      if (exptype(e) == EXT_BOOL) return e->aux ? "true" : "false";
      if (exptype(e) == EXT_STRING) return std::string("\"") + (e->f[0].s ? e->f[0].s : "") + "\"";
      return "const";
    case EXP_REF:
      return e->f[0].sym->name;
    case EXP_V2REF:
      return term(e->f[0].e);  // a value looked up in its index set
    case EXP_CONV:
      return one(("conv" + std::to_string(exptype(e))).c_str());
    case EXP_NEG:
      return one(exptype(e) == EXT_BOOL ? "not" : "neg");
    case EXP_ADD:
      return two(exptype(e) == EXT_BOOL ? "or" : "add");
    case EXP_MUL:
      return two(exptype(e) == EXT_BOOL ? "and" : "mul");
    case EXP_SUB:
      return two("sub");
    case EXP_DIV:
      return two(exptype(e) == EXT_INT ? "idiv" : "div");
    case EXP_POW:
      return two("pow");
    case EXP_LIN:
      return one("lin");
    case EXP_IF:
      return "if(" + term(e->f[0].e) + "," + term(e->f[1].e) + "," + term(e->f[2].e) + ")";
    case EXP_STRCAT:
      return "cat(" + terms(e->f[0].l) + ")";
    case EXP_CMP:
      if (exptype(e) == EXT_LINCTR) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "ctr%x", e->aux);
        return one(buf);
      }
      return two(("cmp" + std::to_string(e->aux)).c_str());
    case EXP_CALL:
      switch (e->aux & CALL_FORMMASK) {
        case CALL_INLINE:
          return "math" + std::to_string(e->aux >> 4) + "(" + terms(e->f[0].l, true) + ")";
        case CALL_INT:
          return "int" + std::to_string(e->f[0].st->aux) + "(" + terms(e->f[0].st->f[0].l) + ")";
        case CALL_LIB:
          return "lib" + std::to_string(e->f[0].st->aux) + "(" + terms(e->f[0].st->f[0].l) + ")";
        default:
          return "call";
      }
    default:
      return "node";
  }
}

// A global of the given kind with the record a test built for it, published as a
// declaration publishes it (the declarations build their records themselves).
inline kvhte *rawglobal(const char *name, uint32_t kind, void *rec) {
  auto *s = static_cast<kvhte *>(mcalloc(sizeof(kvhte)));
  s->level = 1;
  s->type = kind;
  s->value.ptr = rec;
  regsymbol(s, kvmcs.blkflags);
  s->name = name;
  return s;
}

struct Result {
  int status = 0;
  int errors = 0;
  std::string messages;
  std::vector<std::string> stmts;  // "builder:term"
};

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KVDAinit(), 0);
    model_ = kvtest::newModel();
    ASSERT_EQ(kvinitstreams(model_), 0);
    kvinittmpctx(&ctx_, model_);
    model_->runctx = nullptr;
  }
  void TearDown() override {
    kvendctx(&ctx_);
    kvendstreams(model_);
    kvfreememblks(model_);
    kvtest::deleteModel(model_);
    KVDAfinish();
  }

  std::string path(const std::string &name) const { return dir_ / name; }
  void write(const std::string &name, const std::string &text) { std::ofstream(path(name), std::ios::binary) << text; }

  // Compiles `text` as the file `name` of the test directory.
  Result compile(const std::string &text, const std::string &name = "m.kav", const char *incprefix = nullptr) {
    write(name, text);
    return compile_file(path(name), incprefix);
  }
  Result compile_file(const std::string &file, const char *incprefix = nullptr) {
    static std::vector<std::string> *stmts;
    static std::function<void()> *atstmt;
    Result r;
    stmts = &r.stmts;
    atstmt = &during;
    mcstmthook = [](const char *builder, exprnode *value) {
      stmts->push_back(std::string(builder) + ":" + term(value));
      if (*atstmt) (*atstmt)();
    };
    testing::internal::CaptureStderr();
    r.status = parse(&ctx_, flags, file.c_str(), parsemodel, nullptr, incprefix);
    r.errors = kvmcs.nberrors;
    r.messages = testing::internal::GetCapturedStderr();
    mcstmthook = nullptr;
    if (inspect) inspect();
    endcompiler();
    return r;
  }

  static int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  std::function<void()> inspect;  // runs after the parse, before the release
  std::function<void()> during;   // runs at every statement handed to the hook, mid-parse
  uint32_t flags = 0x10;          // compile flags
  FreshDir dir_;
  kvmodel *model_ = nullptr;
  kvexecctx ctx_{};
};

}  // namespace mctest

#endif
