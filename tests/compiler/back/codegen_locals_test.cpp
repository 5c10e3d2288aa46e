// Tests that trees keep their loop indices and block locals after their scopes closed:
// a model with nested loops, an aggregate and routine locals is parsed (every scope
// closed, its dictionary entries recycled), then code-generated, and the symbols the
// trees hold are checked: names, kinds, iterator back links and the slots given to them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "compiler/back/codegen.h"
#include "tests/compiler/front/parsefixture.h"

namespace {

class TreeLocals : public mctest::ParseTest {};

// Every symbol a tree refers to, with the iterator clauses that declare indices.
struct Walk {
  std::vector<const exprnode *> clauses;
  std::vector<kvhte *> refs;

  void block(const kvmcblock *b) {
    if (!b) return;
    for (const kvmcstat *c = b->first; c; c = c->next) stat(c->stmt);
    for (const kvlstcell *c = b->onclose; c; c = c->next) stat(static_cast<const statnode *>(c->item));
  }
  void list(const kvlstcell *l) {
    for (; l; l = l->next) exp(static_cast<const exprnode *>(l->item));
  }
  void stat(const statnode *s) {
    if (!s) return;
    switch (stakind(s)) {
      case STA_FORALL:
        list(s->f[0].l);
        block(s->f[2].blk);
        break;
      case STA_IF:
      case STA_THEN:
      case STA_ELSE:
      case STA_BLOCK:
        block(s->f[0].blk);
        break;
      case STA_WHILE:
        exp(s->f[0].e);
        block(s->f[1].blk);
        break;
      case STA_ASGN:
        exp(s->f[0].e);
        exp(s->f[1].e);
        break;
      case STA_COND:
      case STA_EVAL:
      case STA_DROP:
        exp(s->f[0].e);
        break;
      case STA_INTCALL:
        list(s->f[0].l);
        break;
      case STA_CALL:
        list(s->f[1].l);
        break;
      default:
        break;
    }
  }
  void exp(const exprnode *e) {
    if (!e) return;
    switch (expgroup(e)) {
      case EXP_REF:
      case EXP_LVAL:
        refs.push_back(e->f[0].sym);
        list(e->f[1].l);
        break;
      case EXP_ITER:
        if ((e->code & EXP_VALMASK) == 0) break;  // a counter clause
        clauses.push_back(e);
        for (int f : {ITF_FILTER, ITF_START, ITF_END}) exp(e->f[f].e);
        break;
      case EXP_AGGR:
        list(e->f[0].l);
        exp(e->f[2].e);
        exp(e->f[3].e);
        break;
      case EXP_BLOCK:
        block(e->f[0].blk);
        exp(e->f[1].e);
        break;
      case EXP_CONV:
      case EXP_NEG:
      case EXP_LIN:
        exp(e->f[0].e);
        break;
      case EXP_ADD:
      case EXP_MUL:
      case EXP_SUB:
      case EXP_DIV:
      case EXP_CMP:
      case EXP_POW:
        exp(e->f[0].e);
        exp(e->f[1].e);
        break;
      case EXP_CALL:
        if ((e->aux & CALL_FORMMASK) == CALL_INLINE)
          list(e->f[0].l);
        else
          stat(e->f[0].st);
        break;
      default:
        break;
    }
  }
};

uint32_t slotof(const kvhte *s) { return s->type >> 20; }

// Checks the trees of the main program and of the routine once code was generated;
// runs before the compilation is released.
void checktrees(const Walk &main, const Walk &proc) {
  // Each clause's index is the symbol its range expression links back to, and every
  // reference to an index inside the loop is that same symbol.
  std::map<std::string, const kvhte *> indices;
  for (const Walk *w : {&main, &proc})
    for (const exprnode *c : w->clauses) {
      const kvhte *s = c->f[ITF_INDEX].sym;
      ASSERT_NE(s, nullptr);
      ASSERT_NE(s->name, nullptr);
      EXPECT_EQ(symstruct(s), MCK_INDEX) << s->name;
      EXPECT_EQ(symtype(s), EXT_INT) << s->name;
      EXPECT_EQ(s->value.ptr, c) << s->name;
      uint32_t slot = slotof(s);
      EXPECT_TRUE(slot >= 1 && slot < 0xffe) << s->name << " slot " << slot;
      indices.try_emplace(s->name, s);  // the first "i" is the outer loop's
    }
  std::set<std::string> names;
  for (auto &[n, s] : indices) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"i", "j", "k", "l", "u", "v"}));
  // Nested loops hold their indices in distinct slots.
  EXPECT_NE(slotof(indices["i"]), slotof(indices["j"]));
  EXPECT_NE(slotof(indices["j"]), slotof(indices["k"]));
  EXPECT_NE(slotof(indices["i"]), slotof(indices["k"]));

  // Named references by name; the hidden local holding the case selector has none.
  std::map<std::string, std::set<const kvhte *>> used;
  std::set<const kvhte *> hidden;
  for (const Walk *w : {&main, &proc})
    for (kvhte *s : w->refs) (s->name ? used[s->name] : hidden).insert(s);
  for (const char *n : {"j", "k", "l", "v"}) {  // names given to one index only
    ASSERT_EQ(used[n].size(), 1u) << n;
    EXPECT_EQ(*used[n].begin(), indices[n]) << n;
  }

  // The routine's locals: the parameter, a routine-level local and the hidden local of
  // the case inside the loop; each a local with a slot of its own.
  ASSERT_EQ(hidden.size(), 1u);
  std::vector<const kvhte *> locals{*used["n"].begin(), *used["x"].begin(), *hidden.begin()};
  ASSERT_EQ(used["n"].size(), 1u);
  ASSERT_EQ(used["x"].size(), 1u);
  std::set<uint32_t> slots{slotof(indices["l"])};
  for (const kvhte *s : locals) {
    EXPECT_EQ(symstruct(s), STRUCT_REF);
    EXPECT_EQ(symtype(s), EXT_INT);
    uint32_t slot = slotof(s);
    EXPECT_TRUE(slot >= 1 && slot < 0xffe) << (s->name ? s->name : "hidden") << " slot " << slot;
    slots.insert(slot);
  }
  EXPECT_EQ(slots.size(), 4u);
}

TEST_F(TreeLocals, IndicesAndLocalsOutliveTheirScopesThroughCodeGeneration) {
  Walk main, proc;
  int rc = -1;
  inspect = [&] {
    kvmcblock *root = kvmcs.curblock;
    kvmcblock *body = kvmcs.routines ? procrec(static_cast<kvhte *>(kvmcs.routines->item))->body : nullptr;
    // Scopes of later statements reuse the recycled entries of earlier ones.
    rc = comp_model();
    main.block(root);
    proc.block(body);
    if (rc == 0) checktrees(main, proc);
  };
  mctest::Result r = compile(R"(model m
declarations
  t: integer
end-declarations
procedure p(n: integer)
  declarations
    x: integer
  end-declarations
  forall(l in 1..n) do
    case l mod 3 + x of
      0: x += l
      else x += 2 * l
    end-case
  end-do
  t := t + x
end-procedure
forall(i in 1..t, j in 1..i) do
  forall(k in j..t) t += i * j + k
end-do
t := sum(i in 1..t, u in i..t) i * u
forall(v in 1..t) t += v
p(4)
end-model
)");
  ASSERT_EQ(r.status, 0) << r.messages;
  ASSERT_EQ(rc, 0) << r.messages;
}

}  // namespace

namespace {

// A function's result, its parameter, its locals and its loop index all take slots of
// the frame the front end counted.
TEST_F(TreeLocals, AFunctionsResultParameterLocalsAndIndicesFitItsFrame) {
  int rc = -1;
  std::vector<uint32_t> slots;
  inspect = [&] {
    rc = comp_model();
    if (rc) return;
    kvmcproc *f = procrec(static_cast<kvhte *>(kvmcs.routines->item));
    for (kvlstcell *c = f->params; c; c = c->next) slots.push_back(static_cast<kvhte *>(c->item)->type >> 20);
    Walk w;
    w.block(f->body);
    for (const exprnode *c : w.clauses) slots.push_back(c->f[ITF_INDEX].sym->type >> 20);
  };
  mctest::Result r = compile(R"(model m
declarations
  t: integer
end-declarations
function f(a: integer): integer
  declarations
    y: integer
    z: real
  end-declarations
  forall(q in 1..a, w in q..a) y += q * w
  z := y
  returned := y + 1
end-function
t := f(3)
end-model
)");
  ASSERT_EQ(r.status, 0) << r.messages;
  ASSERT_EQ(rc, 0) << r.messages;
  // a, y, z, returned and the two indices, each in a slot of its own
  std::set<uint32_t> distinct(slots.begin(), slots.end());
  EXPECT_EQ(slots.size(), 6u);
  EXPECT_EQ(distinct.size(), slots.size());
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(distinct.count(0xfff), 0u);
}

}  // namespace
