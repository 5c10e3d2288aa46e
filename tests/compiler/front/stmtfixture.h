// Statement dumps for the statement-builder tests: the statements of a block written as
// short terms ("intcall123(\"hi\\n\")", "if{cond(..);then{..}}"), so a test compares
// the tree a source text built with one string.
#ifndef KAVRI_TESTS_COMPILER_FRONT_STMTFIXTURE_H
#define KAVRI_TESTS_COMPILER_FRONT_STMTFIXTURE_H

#include <functional>
#include <string>
#include <vector>

#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "tests/compiler/front/parsefixture.h"

namespace mctest {

std::string stmt(const statnode *s);
std::string expr(const exprnode *e);

inline std::string args(kvlstcell *l) {  // list order
  std::string out;
  for (; l; l = l->next) out += (out.empty() ? "" : ",") + expr(static_cast<exprnode *>(l->item));
  return out;
}

inline std::string expr(const exprnode *e) {
  if (!e) return "null";
  switch (expgroup(e)) {
    case EXP_CONST:
      if (expstruct(e) == EXS_SET || expstruct(e) == EXS_RANGE) return "{" + args(e->f[0].l) + "}";
      if (expstruct(e) == EXS_LIST) return "[" + args(e->f[0].l) + "]";
      if (exptype(e) == EXT_REAL) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.17g", e->f[0].r);
        return buf;
      }
      return term(e);
    case EXP_REF: {
      std::string s = e->f[0].sym && e->f[0].sym->name ? e->f[0].sym->name : "?";
      if (e->f[1].l) s += "(" + args(e->f[1].l) + ")";
      return s;
    }
    case EXP_LVAL:
      return "place(" + std::string(e->f[0].sym && e->f[0].sym->name ? e->f[0].sym->name : "?") + ")";
    case EXP_DATABLK:
      return "datablk";
    case EXP_CALL: {
      if ((e->aux & CALL_FORMMASK) == CALL_INLINE)
        return "fn" + std::to_string(e->aux >> 4) + "(" + args(e->f[0].l) + ")";
      const statnode *c = e->f[0].st;
      return "call" + std::to_string(c->aux) + "(" + args(c->f[0].l) + ")";
    }
    case EXP_AGGR:
      return "aggr" + std::to_string(e->aux) + "(" + expr(e->f[2].e) + "|" + expr(e->f[3].e) + ")";
    case EXP_ITER: {
      if ((e->code & EXP_VALMASK) == 0) return "counter";
      auto name = [](const kvhte *s) { return std::string(s && s->name ? s->name : "?"); };
      std::string out = std::string(e->aux & 0xffff ? "sparse " : "") + name(e->f[1].sym) + " in " +
                        (e->f[2].sym ? name(e->f[2].sym)
                         : e->f[5].e ? expr(e->f[5].e) + ".." + expr(e->f[6].e)
                                     : "?");
      return e->f[4].e ? out + " | " + expr(e->f[4].e) : out;
    }
    case EXP_CONV:
      return "conv" + std::to_string(exptype(e)) + "(" + expr(e->f[0].e) + ")";
    case EXP_NEG:
      return std::string(exptype(e) == EXT_BOOL ? "not(" : "neg(") + expr(e->f[0].e) + ")";
    case EXP_ADD:
    case EXP_MUL:
    case EXP_SUB:
    case EXP_DIV:
    case EXP_CMP: {
      // The operator's name as term() gives it, with the operands written here.
      exprnode shell = *e;
      static exprnode leaf = [] {
        exprnode n{};
        n.code = EXT_STRING;
        return n;
      }();
      shell.f[0].e = shell.f[1].e = &leaf;
      std::string op = term(&shell);
      return op.substr(0, op.find('(')) + "(" + expr(e->f[0].e) + "," + expr(e->f[1].e) + ")";
    }
    default:
      return term(e);
  }
}

inline std::string block(const kvmcblock *b) {
  std::string out;
  for (const kvmcstat *c = b ? b->first : nullptr; c; c = c->next) {
    if (stakind(c->stmt) == STA_LINE) continue;
    out += (out.empty() ? "" : ";") + stmt(c->stmt);
  }
  return out;
}

inline std::string stmt(const statnode *s) {
  if (!s) return "null";
  switch (stakind(s)) {
    case STA_NOP:
      return "nop";
    case STA_INTCALL:
      return "intcall" + std::to_string(s->aux) + "(" + args(s->f[0].l) + ")";
    case STA_ASGN: {
      const char *op = (s->kind & STA_VARMASK) == ASGN_ADD ? "+=" : (s->kind & STA_VARMASK) == ASGN_SUB ? "-=" : ":=";
      return expr(s->f[0].e) + op + expr(s->f[1].e);
    }
    case STA_IF:
      return "if{" + block(s->f[0].blk) + "}";
    case STA_THEN:
      return "then{" + block(s->f[0].blk) + "}";
    case STA_ELSE:
      return "else{" + block(s->f[0].blk) + "}";
    case STA_COND:
      return "cond(" + expr(s->f[0].e) + ")";
    case STA_FORALL:
      return "forall(" + args(s->f[0].l) + "){" + block(s->f[2].blk) + "}";
    case STA_WHILE:
      return std::string(s->kind & 0x100 ? "while" : "repeat") + "{" + block(s->f[1].blk) + "}";
    case STA_BREAK:
      return "break" + std::to_string(s->kind >> STA_NUMSHIFT);
    case STA_NEXT:
      return "next" + std::to_string(s->kind >> STA_NUMSHIFT);
    case STA_READ:
      return std::string(s->aux ? "readln(" : "read(") + args(s->f[0].l) + ")";
    case STA_CASE: {
      std::string table;
      for (kvlstcell *c = s->f[0].l; c; c = c->next) table += (table.empty() ? "" : ",") + std::to_string(c->key);
      return "case" + std::to_string(s->kind >> STA_NUMSHIFT) + "[" + table + "]{" + block(s->f[1].blk) + "}";
    }
    case STA_BLOCK:
      return "block{" + block(s->f[0].blk) + "}";
    case STA_CALL:
      return "call(" + args(s->f[1].l) + ")";
    default:
      return "stmt" + std::to_string(stakind(s));
  }
}

// The statements of the main block, without line markers and without the final
// statement every model gets.
inline kvmcblock *mainblock() {
  kvmcblock *b = kvmcs.curblock;
  while (b && b->up) b = b->up;
  return b;
}

// Fixture of the statement-builder tests: compiles a model body and dumps its main
// block, or runs builders by hand inside the compilation of an empty model.
class StmtTest : public ParseTest {
 protected:
  // Compiles `text` as the body of a model and gives the main block's statements.
  std::string body(const std::string &text, Result *out = nullptr) {
    std::string dump;
    inspect = [&] { dump = block(mainblock()); };
    Result r = compile("model m\n" + text + "\nend-model\n");
    inspect = nullptr;
    if (out) *out = r;
    return dump;
  }
  // Runs `build` inside a compilation of an empty model; gives the statements it
  // appended to the main block and keeps the messages it printed in `messages`.
  std::string run(const std::function<void()> &build) {
    std::string dump;
    inspect = [&] {
      kvmcblock *main = mainblock();
      kvmcstat *before = main->last;
      testing::internal::CaptureStderr();
      build();
      messages = testing::internal::GetCapturedStderr();
      for (kvmcstat *c = before ? before->next : main->first; c; c = c->next)
        dump += (dump.empty() ? "" : ";") + stmt(c->stmt);
    };
    compile("model m\nend-model\n");
    inspect = nullptr;
    return dump;
  }
  static kvhte *global(const char *name, uint32_t kind, void *rec) { return rawglobal(name, kind, rec); }
  static kvlstcell *list(std::vector<exprnode *> items) {  // newest first, as the grammar lists
    kvlstcell *l = nullptr;
    for (exprnode *e : items) l = lstcons(&kvmcs.pool, e, l);
    return l;
  }
  std::string messages;
};

}  // namespace mctest

#endif
