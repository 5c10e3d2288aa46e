// Test support of the code generator: trees built with the front end's constructors
// (symbols, blocks, statements), the driver run over them, and the generated code run
// on the interpreter with the program model's data references bound to test memory
// (global cells, interned strings, data blocks). No BIM file involved.
#ifndef KAVRI_TESTS_COMPILER_BACK_CGRUN_H
#define KAVRI_TESTS_COMPILER_BACK_CGRUN_H

#include <cstring>
#include <string>
#include <vector>

#include "compiler/back/codegen.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvinterp.h"
#include "support/testmodel.h"
#include "tests/compiler/back/cgfixture.h"

class CgRun : public CgFixture {
 protected:
  kvtest::ModelPtr model = kvtest::makeModel();
  kvexecctx ctx;
  kvcodeblock block{};
  std::vector<uint32_t> words;
  std::vector<void *> globals;
  alignas(8) char scalars[1024] = {};
  void *pointers[64] = {};
  kvslot stack[256] = {};
  std::string output;  // messages of the compilation and of the last run

  void SetUp() override {
    CgFixture::SetUp();
    kvinitctx(&ctx, model.get());
    model->blocks = &block;
    model->nblocks = 1;
  }
  void TearDown() override {
    kvendctx(&ctx);
    CgFixture::TearDown();
  }

  kvmcblock *root() const {
    kvmcblock *b = kvmcs.curblock;
    while (b->up) b = b->up;
    return b;
  }
  void add(statnode *s, kvmcblock *b = nullptr) { appendstat_blk(s, b ? b : root()); }
  // A statement block inside `up`, with n locals.
  kvmcblock *newblock(kvmcblock *up, int nlocals = 0) {
    auto *b = mcnew<kvmcblock>();
    b->kind = 1;
    b->up = up;
    b->nblocals = nlocals;
    return b;
  }

  // ---- Symbols ----
  kvhte *global(const char *name, uint32_t kind) {
    kvhte *entry = kvfindstring(kvmcs.maindict, mcintern(name), 1);
    void *rec;
    switch (kind & MCK_STRUCTMASK) {
      case STRUCT_ARRAY:
        rec = mcnew<kvmcarray>();
        break;
      case STRUCT_SET:
      case STRUCT_LIST:
        rec = mcnew<kvmcsetrec>();
        break;
      default:
        rec = mcnew<kvmcscalar>();
    }
    return declarename(entry, kind, rec, 1);
  }
  // A local of block b (its count raised), as the front end's newlocvar leaves it.
  kvhte *local(const char *name, uint32_t kind, kvmcblock *b) {
    kvhte *entry = kvfindstring(kvmcs.maindict, mcintern(name), 1);
    auto *l = mcnew<kvmclocal>();
    l->name = entry->name;
    l->kind = kind | MCK_LOCAL;
    l->prevrec = mcnew<kvmcscalar>();  // the record the symbol had as a global
    l->count1 = l->count2 = 1;
    b->nblocals++;
    // Built in place: declarename would make the symbol local a second time.
    if (entry->level != 2) kvchlevhte(kvmcs.maindict, entry, 2);
    entry->type = kind | MCK_LOCAL;
    entry->value.ptr = l;
    return entry;
  }
  // A loop index over start..end (the same node for a single value).
  exprnode *iter(kvhte **index, exprnode *start, exprnode *end, kvmcblock *counted) {
    exprnode *it = mkexp_node(EXP_ITER, ITF_COUNT);
    // The index as new_index leaves it: its local record, whose record is the clause.
    auto *l = mcnew<kvmclocal>();
    l->level = 2;
    l->kind = MCK_INDEX | EXT_INT | MCK_LOCAL;
    l->prevrec = it;
    l->count1 = l->count2 = 1;
    auto *sym = reinterpret_cast<kvhte *>(l);
    it->f[ITF_INDEX].sym = sym;
    it->f[ITF_START].e = start;
    it->f[ITF_END].e = end;
    counted->nblocals += start == end ? 1 : 2;  // the index and its bound
    *index = sym;
    return it;
  }

  // ---- Expressions ----
  static exprnode *ref(kvhte *s) { return mkexp_symref(s); }
  static exprnode *bin(uint32_t code, exprnode *a, exprnode *b, uint32_t aux = 0) {
    exprnode *e = mkexp_node(code, 2);
    e->aux = aux;
    e->f[0].e = a;
    e->f[1].e = b;
    return e;
  }
  static statnode *assign(exprnode *target, exprnode *value, uint32_t variant = ASGN_SET) {
    return mksta_asgn(variant, target, value);
  }

  // ---- Compilation and run ----
  int compile() {
    testing::internal::CaptureStderr();
    int rc = comp_model();
    output = testing::internal::GetCapturedStderr();
    words = code();
    return rc;
  }

  // Binds every data reference of the model to test memory.
  void bind() {
    std::vector<uint32_t> values;
    for (kvlstcell *c = curpm()->drefs; c; c = c->next) values.insert(values.begin(), static_cast<uint32_t>(c->key));
    globals.assign(values.size(), nullptr);
    for (size_t i = 1; i < values.size(); ++i) {
      uint32_t v = values[i];
      switch (v & 3) {
        case 0:
          for (pmstring *s = curpm()->strfirst; s; s = s->next)
            if (s->index * 4 == v) globals[i] = const_cast<char *>(s->text);
          break;
        case 1: {
          pmblock *b = findblock(v);
          if (!b) break;
          if (b->kind == DBK_STRING) {  // string indexes become the texts
            auto **texts = new const char *[b->count];
            for (uint32_t k = 0; k < b->count; ++k) {
              uint32_t sref = static_cast<uint32_t *>(b->data)[k];
              texts[k] = nullptr;
              for (pmstring *s = curpm()->strfirst; s; s = s->next)
                if (s->index * 4 == sref) texts[k] = s->text;
            }
            owned.push_back(texts);
            globals[i] = texts;
          } else {
            globals[i] = b->data;
          }
          break;
        }
        case 3:
          globals[i] = (v & REF_AREA2) ? static_cast<void *>(&pointers[(v & 0x7ffffffc) / 4])
                                       : static_cast<void *>(scalars + (v & ~3u));
          break;
        default:
          break;
      }
    }
  }

  // Runs the main routine; returns its status.
  int run() {
    bind();
    block.code = words.data();
    block.codewords = static_cast<uint32_t>(words.size());
    block.globals = globals.data();
    block.nbglobals = static_cast<int>(globals.size());
    block.name = "test";
    ctx.stackbase = stack + 1;
    ctx.stackend = stack + 256;
    ctx.sp = stack;
    testing::internal::CaptureStderr();
    int status = kvexecproc(&ctx, words.data());
    output = testing::internal::GetCapturedStderr();
    return status;
  }

  int32_t intof(kvhte *g) const {
    int32_t v;
    std::memcpy(&v, scalars + (static_cast<kvmcscalar *>(g->value.ptr)->storage & ~3), 4);
    return v;
  }
  double realof(kvhte *g) const {
    double v;
    std::memcpy(&v, scalars + (static_cast<kvmcscalar *>(g->value.ptr)->storage & ~3), 8);
    return v;
  }

  ~CgRun() override {
    for (auto *p : owned) delete[] p;
  }

 private:
  std::vector<const char **> owned;
};

#endif
