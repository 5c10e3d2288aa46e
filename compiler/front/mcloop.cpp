// Conditional statements, loops, loop labels and jumps. A loop body is a block whose
// flags count it as one loop level (MCB_LABELLOOP, not inherited by inner blocks);
// blocks with MCB_LOOP belong to the same nest of loop constructs, so a jump may leave
// every loop up to the outermost one of the nest.
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"

namespace {

// Marks of the blocks that an `elif' adds: the else wrapper around the nested `if'.
constexpr uint32_t BLK_ELIF = 0x100;

bool samelabel(const char *a, const char *b) { return a && b && a == b; }

// Opens the body of a loop: one loop level, with its label.
void open_loop(const char *label) {
  openblock(1, 1, kvmcs.blkflags | MCB_LOOP);
  kvmcs.blkflags |= MCB_LABELLOOP;
  kvmcs.curblock->label = checklabel(label);
}

void close_into(uint32_t kind) { appendstat_blk(mkstat(closeblock(), kind)); }

statnode *jump(int isbreak, int levels) {
  return mkstat_node((static_cast<uint32_t>(levels) << STA_NUMSHIFT) | (isbreak ? STA_BREAK : STA_NEXT), 0);
}

}  // namespace

// ---- if / elif / else ----

void then_open(exprnode *cond) {
  openblock(1, 1, kvmcs.blkflags | MCB_STMT);
  appendstat_blk(mkstat(cond ? cond : mkexp_true(), STA_COND));
  openblock(1, 1, kvmcs.blkflags);
}

void then_close() { close_into(STA_THEN); }

void elif_open(exprnode *cond) {
  openblock(1, 1, kvmcs.blkflags);
  kvmcs.curblock->kind |= BLK_ELIF;
  then_open(cond);
}

void else_open() { openblock(1, 1, kvmcs.blkflags); }
void else_close() { close_into(STA_ELSE); }

void if_close() {
  close_into(STA_IF);
  while (kvmcs.curblock->kind & BLK_ELIF) {
    close_into(STA_ELSE);
    close_into(STA_IF);
  }
}

void if_single_close() {
  then_close();
  if_close();
}

// ---- Labels ----

const char *checklabel(const char *label) {
  if (!label) return nullptr;
  label = mcintern(label);
  for (kvmcblock *b = kvmcs.curblock ? kvmcs.curblock->up : nullptr; b; b = b->up)
    if (samelabel(b->label, label)) {
      comperror(MCMSG_179_LABEL_ALREADY_USE, label);
      ++kvmcs.nberrors;
      return nullptr;
    }
  return label;
}

long labeldepth(const char *label) {
  if (!label) {
    comperror(MCMSG_178_LABEL_NOT_FOUND, "");
    return -1;
  }
  label = mcintern(label);
  long depth = (kvmcs.blkflags & MCB_LABELLOOP) ? 1 : 0;
  for (kvmcblock *b = kvmcs.curblock; b; b = b->up) {
    if (!(b->savedflags & MCB_LOOP)) {
      if (samelabel(b->label, label)) return depth;
      break;
    }
    if (b->savedflags & MCB_LABELLOOP) {
      if (samelabel(b->label, label)) return depth;
      ++depth;
    }
  }
  comperror(MCMSG_178_LABEL_NOT_FOUND, label);
  return -1;
}

int loopdepth() {
  if (!(kvmcs.blkflags & MCB_LOOP)) return 0;
  int depth = (kvmcs.blkflags & MCB_LABELLOOP) ? 1 : 0;
  for (kvmcblock *b = kvmcs.curblock; b && (b->savedflags & MCB_LOOP); b = b->up)
    if (b->savedflags & MCB_LABELLOOP) ++depth;
  return depth;
}

void closepbs(int levels) {
  int k = (kvmcs.blkflags & MCB_LABELLOOP) ? levels - 1 : levels;
  kvmcblock *b = kvmcs.curblock;
  while (b && k > 0) {  // past k blocks that sit directly in a loop
    if (b->savedflags & MCB_LABELLOOP) --k;
    b = b->up;
  }
  // b is the outermost loop block left: every problem block opened inside it closes.
  int limit = b ? b->savedpbopen : kvmcs.nb_pbopen;
  for (int open = kvmcs.nb_pbopen; open > limit; --open) appendstat_blk(mksta_intcall(KVIF_CLOSEPB, 0));
}

void loop_jump(int isbreak, long levels) {
  if (levels < 1 || levels > loopdepth()) {
    comperror(MCMSG_147_TRYING_INTERRUPT_NON_EXISTING);
    ++kvmcs.nberrors;
    return;
  }
  closepbs(static_cast<int>(levels));
  appendstat_blk(jump(isbreak, static_cast<int>(levels)));
}

void return_stmt() {
  int limit = 0;
  if (kvmcs.blkflags & MCB_ROUTINE) limit = kvmcs.frameblock ? kvmcs.frameblock->savedpbopen : 0;
  for (int open = kvmcs.nb_pbopen; open > limit; --open) appendstat_blk(mksta_intcall(KVIF_CLOSEPB, 0));
  appendstat_blk(mkstat_node(STA_RETURN, 0));
}

// ---- while / repeat ----

void while_open(const char *label) { open_loop(label); }

void while_stmt(long line, exprnode *cond) {
  kvmcblock *body = closeblock();
  appendstat_blk(mksta_while(0x100, static_cast<int>(line), cond ? cond : mkexp_false(), body));
}

void repeat_open(const char *label) { open_loop(label); }

void repeat_stmt(long line, exprnode *cond) {
  if (cond && (cond->code & EXP_VALMASK) != EXT_BOOL) {
    comperror(MCMSG_108_LOGICAL_EXPRESSION_EXPECTED_HERE);
    ++kvmcs.nberrors;
    cond = nullptr;
  }
  kvmcblock *body = closeblock();
  appendstat_blk(mksta_while(0, static_cast<int>(line), cond ? cond : mkexp_true(), body));
}

exprnode *logical_cond(exprnode *e) {
  if (e && (e->code & EXP_VALMASK) != EXT_BOOL) {
    comperror(MCMSG_108_LOGICAL_EXPRESSION_EXPECTED_HERE);
    ++kvmcs.nberrors;
    return nullptr;
  }
  return e;
}

// ---- forall ----

void iter_open() { openblock(1, 1, kvmcs.blkflags | MCB_LOOP); }

void loop_label(const char *label) {
  kvmcs.blkflags |= MCB_LABELLOOP;
  kvmcs.curblock->label = checklabel(label);
}

// ---- with blocks over problems ----

int problem_enter(exprnode *problem) {
  exprnode *v = problem ? ref2val(problem) : nullptr;
  kvmctype *t = v && expstruct(v) == EXS_SCALAR ? typerecof(exptype(v)) : nullptr;
  if (!t || !(t->flags & MCTF_PROBLEM)) {
    comperror(MCMSG_207_PROBLEM_REFERENCE_TYPE_EXPECTED);
    return 1;
  }
  appendstat_blk(mkstat(v, STA_WITHPB));
  ++kvmcs.nb_pbopen;
  return 0;
}

void problem_type_enter(long type) {
  appendstat_blk(mkstat(mkexp_int(static_cast<int32_t>(type)), STA_WITHPB));
  ++kvmcs.nb_pbopen;
}

void problem_leave() {
  appendstat_blk(mksta_intcall(KVIF_CLOSEPB, 0));
  --kvmcs.nb_pbopen;
}
