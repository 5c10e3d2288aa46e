// Statements, loops and blocks: statement lists with their line markers, the dispatch
// over the statement kinds, conditional chains, while and repeat loops, loops over index
// sets (which also drive aggregates), break, next and return, case selection through
// jump tables, read statements, creation of storage and objects, calls, and the
// statements that talk to the runtime. Assignments are codegen_ref.cpp's.
#include <cassert>
#include <cstring>
#include <vector>

#include "compiler/back/codegen.h"
#include "compiler/back/emit.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypes.h"

namespace {

// Turns statement nodes into stack-machine code by recursive descent: comp_stat picks a routine by
// kind, and nested blocks and lists lead back to it. Shared state ties the routines together:
// cgs.curblock is the block being compiled, cgs.loops is the stack of open loops whose labels and
// cleanup lists serve break, next and return, and the depth change given with emitted instructions
// has to match what they push and pop. A routine that enters a block saves curblock, switches it
// and hands the saved one to comp_blockend at the end; a loop must switch curblock before pushloop
// records it.
exprnode *sexp(const statnode *s, int i) { return s->f[i].e; }

// ---- Blocks ----

void comp_blk(kvmcblock *b) {
  if (!b) return;
  kvmcblock *saved = cgs.curblock;
  cgs.curblock = b;
  comp_statlist(b->first);
  comp_blockend(saved);
}

// End-of-block statements of the blocks from the current one up to `last` (included).
void onclose_upto(kvmcblock *last) {
  // The walk follows the up links from the innermost block outwards, so inner blocks are closed
  // before the ones around them. If `last` is not among the ancestors, it runs on to the root.
  for (kvmcblock *b = cgs.curblock; b; b = b->up) {
    comp_onclose(b);
    if (b == last) break;
  }
}

// ---- Loops ----

cgloop *pushloop() {
  auto *l = mcnew<cgloop>();
  // -1 means that no label exists yet. looplabel fills the field when a jump first needs it, and
  // the loop code places the label only if the field is no longer negative.
  l->nextlabel = l->exitlabel = -1;
  l->block = cgs.curblock;  // the loop's body
  l->outer = cgs.loops;
  cgs.loops = l;
  return l;
}

// Must pair with pushloop, once the loop's code is complete: a break compiled after this refers to
// the enclosing loop.
void poploop() { cgs.loops = cgs.loops->outer; }

void comp_cleanup(cgloop *l) { comp_stmtlist(l->cleanup); }

// break (exit) and next with k levels.
void comp_breaknext(statnode *s, bool isbreak) {
  assert(stakind(s) == (isbreak ? STA_BREAK : STA_NEXT));
  // The level count sits above the kind bits, and a count of 0 is taken as 1.
  int levels = static_cast<int>(s->kind >> STA_NUMSHIFT);
  if (levels < 1) levels = 1;
  cgloop *l = cgs.loops;
  // Loops left completely are unwound here, since the jump skips their tails. For `break 2` this
  // runs once: the inner loop's cleanup and the end-of-block statements up to its body are
  // emitted, then l is the outer loop, whose exit label is the target.
  for (int i = 1; i < levels; ++i) {
    if (!l) codegenerr(MCMSG_147_TRYING_INTERRUPT_NON_EXISTING);
    comp_cleanup(l);
    onclose_upto(l->block);
    l = l->outer;
  }
  if (!l) codegenerr(MCMSG_147_TRYING_INTERRUPT_NON_EXISTING);
  // A break jumps past the code at the loop's next label, so it must emit the cleanup itself. For
  // next, that code still runs and deletes the loop-owned value there; emitting the cleanup here
  // too would delete it twice.
  if (isbreak) {
    comp_cleanup(l);
    cgjump(KVOP_JMP, looplabel(&l->exitlabel), 0);
  } else {
    cgjump(KVOP_JMP, looplabel(&l->nextlabel), 0);
  }
}

// Emits the pending cleanup of the open loops, innermost first, then the end-of-block statements
// of the blocks below the routine's body, and jumps to the shared return label. comp_statlist
// places that label in front of the result statement.
void comp_return() {
  for (cgloop *l = cgs.loops; l; l = l->outer) comp_cleanup(l);
  // The blocks being left: the routine's body ends after the return label itself.
  for (kvmcblock *b = cgs.curblock; b && b != cgs.body && b->up; b = b->up) comp_onclose(b);
  cgjump(KVOP_JMP, looplabel(&cgs.retlabel), 0);
}

// Handles both forms: bit 0x100 of the kind marks a while loop, tested at the top; without it the
// loop is a repeat, which runs its body first and ends once the condition is true. Constant
// conditions drop the test, and a while loop on a false constant emits nothing.
void comp_while(statnode *s) {
  assert(stakind(s) == STA_WHILE);
  exprnode *cond = sexp(s, 0);
  kvmcblock *body = s->f[1].blk;
  bool iswhile = (s->kind & 0x100) != 0;
  if (iswhile && isfalsecst(cond)) return;
  kvmcblock *saved = cgs.curblock;
  cgs.curblock = body;
  cgloop *l = pushloop();
  uint32_t top = cglabel();
  if (iswhile) {
    // For a while loop the next label is known at once, because going on means testing the
    // condition again at the top.
    l->nextlabel = top;
    cglabelhere(top);
    if (!istruecst(cond)) {
      if (s->aux) emitlinemark(s->aux);
      comp_cond(cond);
      cgjump(KVOP_JF, looplabel(&l->exitlabel), -1);
    }
    comp_statlist(body->first);
    cgjump(KVOP_JMP, top, 0);
  } else if (istruecst(cond)) {
    comp_statlist(body->first);
    if (l->nextlabel >= 0) cglabelhere(static_cast<uint32_t>(l->nextlabel));
  } else if (isfalsecst(cond)) {
    l->nextlabel = top;
    cglabelhere(top);
    comp_statlist(body->first);
    cgjump(KVOP_JMP, top, 0);
  } else {
    cglabelhere(top);
    comp_statlist(body->first);
    // In a tested repeat, next has to land in front of the condition rather than at the top, or it
    // would skip the exit test.
    if (l->nextlabel >= 0) cglabelhere(static_cast<uint32_t>(l->nextlabel));
    // The condition is compiled after the body, whose statements have set other line markers, so
    // its own line is marked again.
    if (s->aux) emitlinemark(s->aux);
    comp_cond(cond);
    // Jumping back on false gives the `until` sense: the loop falls out once the condition holds.
    cgjump(KVOP_JF, top, -1);
  }
  // The label comes before comp_blockend, so whatever that emits for the body is reached by a
  // break as well as by the normal end.
  if (l->exitlabel >= 0) cglabelhere(static_cast<uint32_t>(l->exitlabel));
  poploop();
  comp_blockend(saved);
}

// ---- Conditional chain ----

void comp_ifchain(statnode *s) {
  assert(stakind(s) == STA_IF);
  kvmcblock *chain = s->f[0].blk;
  kvmcblock *saved = cgs.curblock;
  cgs.curblock = chain;
  std::vector<kvmcstat *> cells;
  for (kvmcstat *c = chain->first; c; c = c->next) cells.push_back(c);
  // Yields 0xff past the end of the chain or for an empty cell, which lets the lookups for then
  // and else below probe positions without a bounds check.
  auto kindat = [&](size_t i) { return i < cells.size() && cells[i]->stmt ? stakind(cells[i]->stmt) : 0xffu; };
  int64_t end = -1;
  // A condition takes along the then and else cells right after it. For the cells cond a, then A,
  // cond b, then B the code is: a, JF l1, A, JMP end, l1: b, JF l2, B, l2: end. Other cells are
  // compiled in place.
  for (size_t i = 0; i < cells.size();) {
    statnode *st = cells[i]->stmt;
    if (kindat(i) != STA_COND) {
      comp_stat(st);
      ++i;
      continue;
    }
    exprnode *cond = sexp(st, 0);
    size_t j = i + 1;
    statnode *thenb = kindat(j) == STA_THEN ? cells[j++]->stmt : nullptr;
    statnode *elseb = kindat(j) == STA_ELSE ? cells[j++]->stmt : nullptr;
    bool more = j < cells.size();
    i = j;
    // A condition known to be true makes the rest of the chain unreachable, so its branch is
    // compiled without a jump and the later cells are dropped.
    if (istruecst(cond)) {
      if (thenb) comp_blk(thenb->f[0].blk);
      break;
    }
    // A condition known to be false leaves no test and no then branch in the code; the chain goes
    // on with the next cell.
    if (isfalsecst(cond)) {
      if (elseb) comp_blk(elseb->f[0].blk);
      continue;
    }
    uint32_t endl = looplabel(&end);
    comp_cond(cond);
    if (thenb) {
      uint32_t l = cglabel();
      cgjump(KVOP_JF, l, -1);
      comp_blk(thenb->f[0].blk);
      if (elseb) {
        cgjump(KVOP_JMP, endl, 0);
        cglabelhere(l);
        comp_blk(elseb->f[0].blk);
      } else if (more) {
        cgjump(KVOP_JMP, endl, 0);
        cglabelhere(l);
        // The next condition is reached by the jump to l, and this routine does not go through
        // comp_statlist, so the line marker has to be emitted here.
        if (cells[j]->line >= 1) emitlinemark(static_cast<uint32_t>(cells[j]->line));
      } else {
        cglabelhere(l);
      }
    } else {
      // Without a then branch, a true condition has nothing to run and leaves the chain directly.
      cgjump(KVOP_JT, endl, -1);
      if (elseb) comp_blk(elseb->f[0].blk);
    }
  }
  if (end >= 0) cglabelhere(static_cast<uint32_t>(end));
  comp_blockend(saved);
}

// Index sets of an array built from it: index set d of the array, stored into the set.
void comp_tabndx(statnode *s) {
  assert(stakind(s) == STA_TABNDX);
  kvhte *array = s->f[0].sym;
  auto *rec = array && symstruct(array) == STRUCT_ARRAY ? static_cast<kvmcarray *>(array->value.ptr) : nullptr;
  if (!rec) cgfatal("comp_tabndx", "Where is the table?");
  for (int d = 0; d < rec->nbndx; ++d) {
    kvhte *set = rec->ndxsets ? rec->ndxsets[d] : nullptr;
    int32_t *storage = set ? symstorage(set) : nullptr;
    // Dimensions without a set, or whose set already has a nonzero storage word, are skipped.
    if (!storage || *storage != 0) continue;
    pushint(d);
    comp_getval(array, nullptr, nullptr);
    // The call takes the dimension number and the array and leaves one value, the set, which
    // comp_setval then stores.
    callifn(KVIF_ARRSET, -1);
    comp_setval(set, nullptr, nullptr);
  }
}

// ---- Case selection ----

void comp_caseblk(statnode *s) {
  assert(stakind(s) == STA_CASE);
  uint32_t n = s->kind >> STA_NUMSHIFT;
  kvlstcell *numbers = s->f[0].l;
  kvmcblock *block = s->f[1].blk;
  kvmcblock *saved = cgs.curblock;
  cgs.curblock = block;
  kvmcstat *c = block->first;
  // Statements in front of the selector, such as line changes, are compiled first; the first
  // condition cell is the selector itself.
  for (; c && stakind(c->stmt) != STA_COND; c = c->next) comp_stat(c->stmt);
  if (!c) cgfatal("comp_caseblk", "invalid statement");
  comp_exp(sexp(c->stmt, 0));
  c = c->next;

  uint32_t table = cglabel(), deflt = cglabel(), end = cglabel();
  reflabel(table, emitjump(op(KVOP_JMPTAB), -1));
  reglabelhere(table, 0);  // the operand names the table's header word
  uint32_t *words = nullptr;
  // Reserves n + 1 words directly behind the jump: word 0 for the default and words 1 to n for the
  // table entries. They are filled in after the branches, because the branch labels do not exist
  // yet.
  vimiput_dat(&words, 2, -static_cast<int>(n + 1));

  std::vector<uint32_t> branches;  // label of branch k at k - 1
  bool haselse = false;
  for (; c; c = c->next) {
    statnode *st = c->stmt;
    switch (stakind(st)) {
      case STA_LINE:
        comp_stat(st);
        break;
      case STA_NOP:
        // An empty branch still takes a number, so that later branches keep theirs; its label is
        // simply the end.
        branches.push_back(end);
        break;
      case STA_THEN: {
        uint32_t l = cglabel();
        branches.push_back(l);
        cglabelhere(l);
        comp_blk(st->f[0].blk);
        // The last cell needs no jump, as it falls through to the end label.
        if (c->next) cgjump(KVOP_JMP, end, 0);
        break;
      }
      case STA_ELSE:
        haselse = true;
        // No jump to the end follows the else branch, so it must come after the then branches, or
        // control would run on into the next one.
        cglabelhere(deflt);
        comp_blk(st->f[0].blk);
        break;
      default:
        cgfatal("comp_caseblk", "invalid statement");
    }
  }
  // Without an else branch the default label coincides with the end, and unmatched values do
  // nothing.
  if (!haselse) cglabelhere(deflt);
  cglabelhere(end);
  reflabel(deflt, &words[0]);
  uint32_t i = 1;
  // The list gives a branch number for each table entry, counted from 1, with 0 for the default.
  // With n = 4 and the list 1, 0, 2, word 1 goes to the first branch, word 2 to the default and
  // word 3 to the second branch.
  for (kvlstcell *k = numbers; k && i <= n; k = k->next, ++i) {
    uint32_t branch = static_cast<uint32_t>(k->key);
    if (branch > branches.size()) cgfatal("comp_caseblk", "invalid jump");
    reflabel(branch ? branches[branch - 1] : deflt, &words[i]);
  }
  // Entries beyond the end of the list go to the default: word 4 in the example above.
  for (; i <= n; ++i) reflabel(deflt, &words[i]);
  comp_blockend(saved);
}

// ---- Calls ----

uint32_t callflags(const statnode *s) { return s->kind & (LSP_TYPED | LSP_RESULT | LSP_PLAIN | LSP_KINDS); }

// Pushes the parameters with comp_lspar, which also reports the depth change for the call, then
// emits the call form for the kind. Temporaries made for the parameters are deleted after the
// call, when it no longer needs them; comp_deltemps is told whether a result was asked for.
void comp_call(statnode *s) {
  uint32_t flags = callflags(s);
  int change = 0;
  kvlstcell *temps = nullptr;
  switch (stakind(s)) {
    case STA_INTCALL:
      temps = comp_lspar(s->f[0].l, flags, &change);
      // These two runtime functions leave one more value than the parameter list accounts for:
      // READVAL a success flag beside the value, SETBOUNDS a second bound.
      callifn(s->aux, change + (s->aux == KVIF_READVAL || s->aux == KVIF_SETBOUNDS ? 1 : 0));
      break;
    case STA_LIBCALL:
      temps = comp_lspar(s->f[0].l, flags, &change);
      emitlibcall(s->aux, change);
      break;
    case STA_CALL: {
      kvhte *routine = s->f[0].sym;
      temps = comp_lspar(s->f[1].l, flags, &change);
      // A routine for which setproclabel returns true is called through its external reference;
      // otherwise the call is a jump to the label numbered in its procedure record.
      if (setproclabel(routine))
        emitlibcall(procfref(routine), change);
      else
        reflabel(static_cast<uint32_t>(procrec(routine)->number), emitjump(op(KVOP_CALL), change));
      break;
    }
    case STA_REFCALL: {
      // The reference is the list's last cell: the first in source order, pushed last.
      kvlstcell *args = s->f[1].l, *ref = args;
      kvlstcell *prev = nullptr;
      while (ref && ref->next) prev = ref, ref = ref->next;
      // The list is cut before its last cell so that comp_lspar sees just the parameters, and
      // joined again afterwards because the node must stay intact. For a, b, ref it compiles a and
      // b, then ref goes on top; with ref alone comp_lspar gets an empty list.
      if (prev) prev->next = nullptr;
      temps = comp_lspar(prev ? args : nullptr, flags, &change);
      if (prev) prev->next = ref;
      comp_exp(static_cast<exprnode *>(ref->item));
      // The extra -1 is the reference itself, which the instruction takes off the stack along with
      // the parameters.
      emit(op(KVOP_REFCALL), change - 1);
      break;
    }
    default:
      break;
  }
  comp_deltemps(temps, (flags & LSP_RESULT) != 0);
}

// ---- Read ----

void comp_read(statnode *s) {
  assert(stakind(s) == STA_READ);
  bool line = s->aux != 0;
  kvlstcell *items = s->f[0].l;
  // With no items a plain read emits nothing, while the line form still consumes a line.
  if (!items) {
    if (line) callifn(KVIF_READLN, 0);
    return;
  }
  callifn(KVIF_READBEGIN, 0);
  uint32_t fail = cglabel();
  int base = pmg.depth;
  // The items in source order, as the read builder lists them.
  std::vector<exprnode *> v;
  for (kvlstcell *c = items; c; c = c->next) v.push_back(static_cast<exprnode *>(c->item));
  int n = static_cast<int>(v.size());
  uint32_t lineflag = line ? 0x1000 : 0;
  for (int i = 0; i < n; ++i) {
    exprnode *e = v[static_cast<size_t>(i)];
    kvhte *sym = expgroup(e) == EXP_REF ? e->f[0].sym : nullptr;
    // A reference that can be assigned to receives a value. Anything else, a constant or an index
    // included, is evaluated and handed to the runtime as text to match against the input.
    if (sym && symstruct(sym) != MCK_INDEX && symstruct(sym) != STRUCT_CONST) {
      pushtypecode(exptype(e) | lineflag);
      // Leaves the value and, above it, a flag. The jump takes the flag, and comp_setval stores
      // the value.
      callifn(KVIF_READVAL, 1);
      cgjump(KVOP_JF, fail, -1);
      comp_setval(sym, e->f[1].l, e->f[2].acc);
    } else {
      comp_exp(e);
      pushtypecode(exptype(e) | lineflag);
      callifn(KVIF_READSTRING, -1);
      // A failed match skips the remaining items. After the last item there is nothing to skip, so
      // the result is just popped.
      if (i + 1 < n)
        cgjump(KVOP_JF, fail, -1);
      else
        emit(op(KVOP_POP), -1);
    }
  }
  // Jumps from different items meet at the label below, so the tracked depth is put back to what
  // it was on entry.
  pmg.depth = base;
  cglabelhere(fail);
  // Placed after the fail label, so the line is finished even when an item could not be read.
  if (line) callifn(KVIF_READLN, 0);
}

// ---- Creation ----

void comp_newstg(statnode *s) {
  assert(stakind(s) == STA_NEWSTG);
  kvhte *sym = s->f[0].sym;
  kvlstcell *values = s->f[1].l;
  bool shared = (s->kind & 0x200) != 0;
  uint32_t storage = sym->type & 0x60fff;
  switch (symstruct(sym)) {
    case STRUCT_ARRAY: {
      // The list holds the last index set first: pushed in list order, the first index
      // set ends nearest the count, where the runtime takes its dimension 0.
      int k = 0;
      for (kvlstcell *c = values; c; c = c->next, ++k) comp_exp(static_cast<exprnode *>(c->item));
      // With two index sets the stack holds 2 sets, the count and the type word, 4 entries; the
      // call's change of -(2 + 1) leaves just the new array. The shared form pushes an address as
      // well and takes one more.
      pushint(k);
      uint32_t word = storage | (!(s->kind & 0x100) && sym->level >= 2 ? 0x80000 : 0);
      pushtypecode(static_cast<int32_t>(word));
      if (shared) {
        comp_getgladr(sym);
        callifn(KVIF_NEWSHARRAY, -(k + 2));
      } else {
        callifn(KVIF_NEWARRAY, -(k + 1));
      }
      break;
    }
    case STRUCT_SET:
    case STRUCT_LIST: {
      bool list = symstruct(sym) == STRUCT_LIST;
      exprnode *init = values ? static_cast<exprnode *>(values->item) : nullptr;
      // A list declared without a value starts empty, as a dynamic one does.
      if ((sym->type & MCK_DYNAMIC) || (list && !init)) {
        if (init) {
          comp_exp(init);
          // -1 stands where the type word goes in the form without a value, so the runtime can
          // tell that a value lies below it.
          pushint(-1);
          callifn(list ? KVIF_NEWLIST : KVIF_NEWSET, -1);
        } else {
          uint32_t word = list ? (0x20000 | (sym->type & 0xfff)) : (storage | (s->kind & 0x400 ? 0x80000 : 0));
          pushtypecode(word);
          if (shared) {
            comp_getgladr(sym);
            callifn(list ? KVIF_NEWSHLIST : KVIF_NEWSHSET, -1);
          } else {
            callifn(list ? KVIF_NEWLIST : KVIF_NEWSET, 0);
          }
        }
      } else {
        if (!init) cgfatal("newstg", "Wrong structure for `newstg'");
        comp_exp(init);
        // A computed value is finalised before it is stored. The call consumes its argument, hence
        // the DUP, which keeps a copy for comp_setval; constants skip this step.
        if (expgroup(init) != EXP_CONST) {
          emit(op(KVOP_DUP), 1);
          callifn(list ? KVIF_LISTFINAL : KVIF_SETFINAL, -1);
        }
      }
      break;
    }
    default:
      cgfatal("newstg", "Wrong structure for `newstg'");
  }
  // Relies on each case above leaving exactly one value on the stack.
  comp_setval(sym, nullptr, nullptr);
}

// For a plain symbol, makes a new object and stores it. For an element or a component, getref is
// emitted for its effect and the reference it pushes is dropped, so nothing is stored here.
void comp_create(statnode *s) {
  assert(stakind(s) == STA_CREATE);
  exprnode *t = sexp(s, 0);
  kvhte *sym = t->f[0].sym;
  if (t->f[1].l || t->f[2].acc) {
    getref(sym, t->f[1].l, t->f[2].acc);
    emit(op(KVOP_POP), -1);
    return;
  }
  uint32_t type = exptype(t);
  bool shared = (s->kind & 0x200) != 0;
  if (type == EXT_LINEXP) {
    callifn(KVIF_NEWVAR, 1);
  } else if (type == EXT_LINCTR) {
    callifn(KVIF_NEWCTR, 1);
  } else if (type >= 10) {
    pushtypecode(type);
    if (shared) {
      comp_getgladr(sym);
      callifn(KVIF_SHAREDX, -1);
    } else {
      callifn(KVIF_XNEW, 0);
    }
  } else {
    // Of the types below 10, just the linear expression and the constraint reach a creation call;
    // the rest are plain values and end the compilation here.
    cgfail("comp_create", "scalar is not a reference");
  }
  comp_setval(sym, nullptr, nullptr);
}

void comp_cstgrp(statnode *s) {
  assert(stakind(s) == STA_CSTGRP);
  kvhte *sym = s->f[0].sym;
  if (symstruct(sym) != STRUCT_SET && symstruct(sym) != STRUCT_LIST) cgfatal("cstgrp", "Wrong structure for `cstgrp'");
  const char *name = nsqualname(sym, 0);
  // For names with this prefix the bare prefix is registered in place of the full name, so they
  // share one string, and the type is pushed beneath it. Either form leaves one value to store.
  if (name && std::strncmp(name, "{A%", 3) == 0) {
    pushtypecode(symtype(sym));
    emitdref(op(KVOP_PUSHGADDR), regbinstr(mcintern("{A%")), 1);
    callifn(KVIF_NEWCSTGRP, -1);
  } else {
    emitdref(op(KVOP_PUSHGADDR), regbinstr(name), 1);
    callifn(KVIF_NEWCSTGRP, 0);
  }
  comp_setval(sym, nullptr, nullptr);
}

// Pushes a type or structure code, the value and the name, in that order, and the call removes the
// three. Sets and ranges share one code.
void comp_publish(statnode *s) {
  assert(stakind(s) == STA_PUBLISH);
  exprnode *name = sexp(s, 0), *value = sexp(s, 1);  // the node holds the name first
  switch (expstruct(value)) {
    case EXS_SCALAR:
      pushtypecode(exptype(value));
      break;
    case EXS_SET:
    case EXS_RANGE:
      pushint(0x3000);
      break;
    case EXS_ARRAY:
      pushint(0x2000);
      break;
    case EXS_LIST:
      pushint(0x4000);
      break;
    default:
      cgfatal("comp_publish", "unexpected group");
  }
  comp_exp(value);
  comp_exp(name);
  callifn(KVIF_PUBLISH, -3);
}

// Switch of the current problem: to a problem value, or, for an integer constant (a
// problem type written in place of the value), to the model's own problem of that type,
// named by its negated type code.
void comp_withpb(exprnode *pb) {
  if (exptype(pb) == EXT_INT && expgroup(pb) == EXP_CONST) {
    auto type = static_cast<uint32_t>(pb->aux);
    // In a package the type code goes through pushtypecode, so the negation has to be an
    // instruction; otherwise it is done at compile time, and type 12 is pushed as -12.
    if (kvmcs.compflags & MCF_PACKAGE) {
      pushtypecode(type);
      emit(op(KVOP_NEGI), 0);
    } else {
      pushint(-static_cast<int32_t>(type));
    }
    callifn(KVIF_OPENPB, -1);
    return;
  }
  comp_exp(pb);
  pushtypecode(exptype(pb));
  callifn(KVIF_OPENPB, -2);
}

// Deletion of a local's value at the end of its block (the statement holds the local
// record, which reads like a symbol) or of a variable's value.
void comp_delete(statnode *s) {
  assert(stakind(s) == STA_DELETE);
  auto *x = static_cast<kvhte *>(s->f[0].p);
  // The top 12 bits of the type word tell where the value lives: 0 and 0xffe are read as a
  // variable, 0xfff means no storage, and other numbers are the local slot itself. A word of
  // 0x0050000c gives slot 5.
  uint32_t reg = x->type >> 20;
  uint32_t st = x->type & MCK_STRUCTMASK, type = x->type & MCK_TYPEMASK;
  // Arrays, sets and lists have fixed codes; the rest combine 0x1000 with the type, so type 12
  // gives 0x100c.
  uint32_t kind = st == STRUCT_ARRAY ? 0x2000 : st == STRUCT_SET ? 0x3000 : st == STRUCT_LIST ? 0x4000 : 0x1000 | type;
  if (reg == 0 || reg == 0xffe) {
    comp_getval(x, nullptr, nullptr);
  } else if (reg == 0xfff) {
    return;  // never given storage: nothing to delete
  } else {
    emit(op(KVOP_PUSHLP, reg), 1);
  }
  comp_delcmd(kind);
}

}  // namespace

// ---- Statement lists ----

void comp_stmtlist(kvlstcell *stmts) {
  for (kvlstcell *c = stmts; c; c = c->next) comp_stat(static_cast<statnode *>(c->item));
}

// Emits code without changing curblock or the list, so the same statements can be emitted again on
// each path that leaves the block.
void comp_onclose(kvmcblock *b) { comp_stmtlist(b->onclose); }

void comp_statlist(kvmcstat *list) {
  for (kvmcstat *c = list; c; c = c->next) {
    statnode *s = c->stmt;
    if (!s) continue;
    uint32_t kind = stakind(s);
    if (c->line >= 1 && kind != STA_LINE) emitlinemark(static_cast<uint32_t>(c->line));
    if (kind == STA_RETURN) {
      // Further returns right behind this one are redundant. If the result statement comes next,
      // falling into it does the job and no jump is emitted.
      kvmcstat *n = c->next;
      while (n && n->stmt && stakind(n->stmt) == STA_RETURN) n = n->next;
      if (!n || !n->stmt || stakind(n->stmt) != STA_EVAL) comp_stat(s);
      // Dead code up to the result statement: only file changes count.
      while (n && (!n->stmt || stakind(n->stmt) != STA_EVAL)) {
        if (n->stmt && stakind(n->stmt) == STA_LINE) comp_stat(n->stmt);
        n = n->next;
      }
      if (!n) return;
      // Compilation resumes at the result statement: for return, assignment, result, the
      // assignment is dropped. If no result statement follows, the list ends above.
      c = n;
      s = c->stmt;
      kind = STA_EVAL;
      if (c->line >= 1) emitlinemark(static_cast<uint32_t>(c->line));
    }
    // Places the return label just before the result is evaluated, so jumps from comp_return end
    // up there. A negative label means that no return has asked for one so far.
    if (kind == STA_EVAL && cgs.retlabel >= 0 && labelvalue(static_cast<uint32_t>(cgs.retlabel)) == 1)
      cglabelhere(static_cast<uint32_t>(cgs.retlabel));
    comp_stat(s);
  }
}

// ---- Loops over index sets ----

namespace {

// State shared by the nested bloop calls of one loop. With instr 0 it is a statement loop using
// body and record; otherwise an aggregate using aggr and instr, and record is null. outerexit is
// set once, by the outermost level.
struct bloopctx {
  uint32_t instr;
  kvmcblock *body;
  exprnode *aggr;
  cgloop *record;  // statement loops
  uint32_t outerexit;
  bool outerset;
};

exprnode *itf(exprnode *spec, int i) { return spec->f[i].e; }

// A filter that is (or begins with) the existence step of a sparse loop.
bool existnode(exprnode *x) {
  // An added condition is multiplied onto the step, which is then the left factor; bloop tests the
  // right factor separately.
  if (x && expgroup(x) == EXP_MUL && exptype(x) == EXT_BOOL) x = x->f[0].e;
  return x && expgroup(x) == EXP_CALL && x->f[0].st && stakind(x->f[0].st) == STA_INTCALL &&
         (x->f[0].st->aux == KVIF_EXISTSSTEP || x->f[0].st->aux == KVIF_EXISTSSTEPMASK);
}

// The set or list a loop walks: the iterator holds its symbol (a hidden one for a
// collection written on the spot); the loop reads it through a reference.
exprnode *itfsym(exprnode *spec, int i) { return spec->f[i].sym ? mkexp_symref(spec->f[i].sym) : nullptr; }

// Compiles one level and recurses for the levels inside it: setup, top label, bound test and
// filter, inner level or body, next label, step back to the top, exit label. The forms differ in
// setup and step: a sparse walk over array cells, a list walk, and a count between bounds.
void bloop(kvlstcell *specs, kvlstcell *perlevel, bloopctx &cx) {
  exprnode *spec = static_cast<exprnode *>(specs->item);
  comp_stmtlist(spec->f[ITF_PRE].l);
  // The last entry is kept for the innermost body. With p1, p2, p3 and two loops, p1 is emitted
  // before the outer loop, p2 before the inner one, and so once per outer round, and p3 ahead of
  // the body.
  if (lstlen(perlevel) > 1) {
    // The first per-level statement belongs to this level; a counter has none (null).
    if (perlevel->item) comp_stat(static_cast<statnode *>(perlevel->item));
    perlevel = perlevel->next;
  }
  kvhte *index = spec->f[ITF_INDEX].sym;
  exprnode *set = itfsym(spec, ITF_SET), *list = itfsym(spec, ITF_LIST), *filter = itf(spec, ITF_FILTER);
  exprnode *start = itf(spec, ITF_START), *end = itf(spec, ITF_END);
  uint32_t top = cglabel(), next = cglabel(), exitl = cglabel();
  bool single = false;
  int slot = 0, bound = 0, cursor = 0;
  statnode *exist = nullptr;
  exprnode *existcond = nullptr;
  statnode *pending = nullptr;

  kvlstcell *inner = specs->next;  // the iterators of the loops inside this one
  if (spec->aux & ITER_SPARSE) {
    // One walk over the array's cells sets the indices of this specification and of the
    // following sparse ones up to the one whose filter holds the existence test.
    kvlstcell *holder = specs;
    while (!existnode(itf(static_cast<exprnode *>(holder->item), ITF_FILTER)) && holder->next &&
           (static_cast<exprnode *>(holder->next->item)->aux & ITER_SPARSE))
      holder = holder->next;
    exprnode *x = itf(static_cast<exprnode *>(holder->item), ITF_FILTER);
    if (x && expgroup(x) == EXP_MUL && exptype(x) == EXT_BOOL) {
      existcond = x->f[1].e;
      x = x->f[0].e;
    }
    if (!existnode(x)) cgfail("comp_bloop", "EXIST2 not found");
    exist = x->f[0].st;
    for (kvlstcell *c = specs;; c = c->next) {
      auto *cs = static_cast<exprnode *>(c->item);
      // The first specification's preparation was emitted on entry, so repeating it here would run
      // it twice.
      if (c != specs) comp_stmtlist(cs->f[ITF_PRE].l);
      if (!cs->f[ITF_INDEX].sym) cgfail("comp_bloop", "No variable id in optim rng lst");
      localslot(cs->f[ITF_INDEX].sym);
      if (c == holder) break;
    }
    inner = holder->next;
    int change = 0;
    comp_lspar(exist->f[0].l, 0, &change);
    // The call gets the existence test's own parameters and leaves a flag, which is the + 1; true
    // means there is no cell to visit.
    callifn(exist->aux == KVIF_EXISTSSTEP ? KVIF_ARRFIRST : KVIF_FIRSTENTM, change + 1);
    cgjump(KVOP_JT, exitl, -1);
    cglabelhere(top);
    if (existcond) {
      comp_cond(existcond);
      cgjump(KVOP_JF, next, -1);
    }
    filter = nullptr;
  } else if (list) {
    slot = index ? localslot(index) : nextreg();
    cursor = nextreg();
    // The walk starts with a null cursor and jumps straight to the step, so one runtime call
    // fetches the first element as well as the later ones.
    pushnull();
    emit(op(KVOP_STORELP, static_cast<uint32_t>(cursor)), -1);
    cgjump(KVOP_JMP, next, 0);
    cglabelhere(top);
  } else {
    bool fromset = false;
    if (start) {
      comp_exp(start);
    } else {
      if (!set || end) cgfail("comp_bloop", "No starting point for a loop");
      comp_exp(set);
      // The set is replaced by its two bounds. The one on top goes into the index slot, and the
      // one below stays on the stack until it is stored as the bound.
      callifn(KVIF_SETBOUNDS, 1);
      fromset = true;
    }
    slot = index ? localslot(index) : nextreg();
    uint32_t it = index ? symtype(index) : 1;
    uint32_t ist = index ? symstruct(index) : MCK_INDEX;
    if (ist != MCK_INDEX && ist != STRUCT_REF && ist != STRUCT_CONST) cgfail("comp_bloop", "not ref and not index!");
    // An index over bounds or a set counts positions; a name bound to one value (`with')
    // holds that value, which needs the slot form of its type.
    bool counts = ist == MCK_INDEX && (fromset || start != end);
    uint32_t store = counts || it == 1 || it == 4 ? KVOP_STORELI : it == 2 ? KVOP_STORELR : KVOP_STORELP;
    emit(op(store, static_cast<uint32_t>(slot)), -1);
    if (index && it > 4 && ist != MCK_INDEX && start && expgroup(start) != EXP_REF && cx.record) {
      // The loop owns the object its index holds: deleted after each round and when
      // control leaves the loop early.
      pending = mkstat(regrecord(index), STA_DELETE);
      cx.record->cleanup = lstcons(&kvmcs.pool, pending, cx.record->cleanup);
    }
    // This compares the nodes, not their values: one shared node marks a name bound to a single
    // value, which needs no bound, test or step. Bounds written as 3 and 3 in separate nodes still
    // make a loop.
    single = !fromset && start == end;
    if (!single) {
      if (!fromset) {
        if (!end) cgfail("comp_bloop", "No ending point for a loop");
        comp_exp(end);
      }
      bound = nextreg();
      emit(op(KVOP_STORELI, static_cast<uint32_t>(bound)), -1);
      // Testing before the first round makes an empty range such as 1..0 run no round.
      cglabelhere(top);
      emit(op(KVOP_PUSHLI, static_cast<uint32_t>(slot)), 1);
      emit(op(KVOP_PUSHLI, static_cast<uint32_t>(bound)), 1);
      emit(op(KVOP_GTI), -1);
      cgjump(KVOP_JT, exitl, -1);
    }
  }
  if (filter) {
    // A rejected element goes to the step, not to the exit, and passes the deletion there too.
    comp_cond(filter);
    cgjump(KVOP_JF, next, -1);
  }
  // The outermost level gets here first, so a break leaves the whole nest rather than one index.
  if (cx.record && cx.record->exitlabel < 0) cx.record->exitlabel = exitl;
  if (!cx.outerset) {
    cx.outerexit = exitl;
    cx.outerset = true;
  }
  if (inner) {
    bloop(inner, perlevel, cx);
  } else {
    if (perlevel) comp_stmtlist(perlevel);
    if (cx.instr == 0) {
      // Set at the innermost level, so a next moves on to the next combination of indices.
      cx.record->nextlabel = next;
      comp_statlist(cx.body->first);
    } else {
      comp_aggrbody(cx.aggr, cx.instr, next, cx.outerexit, single);
    }
  }
  cglabelhere(next);
  if (pending) {
    comp_stat(pending);
    // The normal path has now emitted the deletion. Left in the list, it would be emitted again by
    // breaks compiled after this level.
    cx.record->cleanup = lstdelitem(&kvmcs.pool, pending, cx.record->cleanup, 0);
  }
  if (exist) {
    int change = 0;
    // The parameters are pushed again for the step, as the first call consumed them. The flag is
    // false while there is another cell, and the loop then returns to the top.
    comp_lspar(exist->f[0].l, 0, &change);
    callifn(exist->aux == KVIF_EXISTSSTEP ? KVIF_ARRNEXT : KVIF_NEXTENTM, change + 1);
    cgjump(KVOP_JF, top, -1);
  } else if (list) {
    emit(op(KVOP_PUSHLADDR, static_cast<uint32_t>(slot)), 1);
    emit(op(KVOP_PUSHLADDR, static_cast<uint32_t>(cursor)), 1);
    comp_exp(list);
    // Takes the addresses of the element slot and the cursor plus the list, and leaves a flag that
    // is false as long as an element was found.
    callifn(spec->aux & ITER_BACKWARD ? KVIF_LISTPREV : KVIF_LISTNEXT, -2);
    cgjump(KVOP_JF, top, -1);
  } else if (!single) {
    // The round at the bound is the last: the index is not stepped past it, where the
    // last integer would wrap round and the test at the top would never end the loop.
    emit(op(KVOP_PUSHLI, static_cast<uint32_t>(slot)), 1);
    emit(op(KVOP_PUSHLI, static_cast<uint32_t>(bound)), 1);
    emit(op(KVOP_GEI), -1);
    cgjump(KVOP_JT, exitl, -1);
    emit(op(KVOP_INCL, static_cast<uint32_t>(slot)), 0);
    cgjump(KVOP_JMP, top, 0);
  }
  cglabelhere(exitl);
}

}  // namespace

void comp_bloop(kvlstcell *specs, uint32_t instr, kvmcblock *body, kvlstcell *perlevel, exprnode *aggr) {
  if (!specs) cgfail("comp_bloop", "No starting point for a loop");
  // A statement loop takes the record on top of cgs.loops, so its caller must have called
  // pushloop; aggregates run without one.
  bloopctx cx{instr, body, aggr, instr == 0 ? cgs.loops : nullptr, 0, false};
  bloop(specs, perlevel, cx);
}

// ---- Dispatch ----

void comp_stat(statnode *s) {
  if (!s) cgfail("comp_stat", "NULL statement not handled");
  cgstackguard("comp_exp");
  uint32_t kind = s->kind & STA_KINDMASK;
  switch (kind) {
    case STA_NOP:
      emit(op(KVOP_NOP), 0);
      return;
    case STA_LINE:
      if (s->f[0].s) regdbgfileline(curpm()->codesize / 4, s->f[0].s);
      return;
    case STA_NEWSTG:
      comp_newstg(s);
      return;
    case STA_CREATE:
      comp_create(s);
      return;
    case STA_DELETE:
      comp_delete(s);
      return;
    case STA_ASGN:
      comp_asgn(s);
      return;
    case STA_IF:
      comp_ifchain(s);
      return;
    case STA_THEN:
    // Both are consumed by the conditional chain or the case selection and are invalid as
    // statements of their own.
    case STA_ELSE:
      cgfail("comp_stat", "`then' or `else' without `if'");
    case STA_FORALL: {
      kvmcblock *saved = cgs.curblock;
      cgs.curblock = s->f[2].blk;
      pushloop();
      // bloop places the exit label itself, so none is placed here, unlike in comp_while.
      comp_bloop(s->f[0].l, 0, s->f[2].blk, s->f[1].l, nullptr);
      poploop();
      comp_blockend(saved);
      return;
    }
    case STA_WHILE:
      comp_while(s);
      return;
    case STA_INTCALL:
    case STA_LIBCALL:
    case STA_CALL:
    case STA_REFCALL:
      comp_call(s);
      return;
    case STA_COND:
      cgfail("comp_stat", "isolated expression in statement");
    case STA_CTR:
      if (uint32_t type = s->kind & 0xf0000) {
        comp_explin(sexp(s, 0));
        pushint(static_cast<int32_t>(type));
        callifn(KVIF_ANONCTR, -2);
      } else {
        comp_exp(sexp(s, 0));
        callifn(KVIF_POSTCTR, -1);
      }
      return;
    case STA_SETPAR:
      comp_exp(sexp(s, 0));
      emit(op(KVOP_SETCTRL, s->kind >> STA_NUMSHIFT), -1);
      return;
    case STA_READ:
      comp_read(s);
      return;
    case STA_BREAK:
      comp_breaknext(s, true);
      return;
    case STA_NEXT:
      comp_breaknext(s, false);
      return;
    case STA_EVAL:
      // The value stays on the stack as the result, so nothing pops it.
      if (sexp(s, 0)) comp_exp(sexp(s, 0));
      return;
    case STA_TABNDX:
      comp_tabndx(s);
      return;
    case STA_DBGLOCAL:
      if (kvmcs.compflags & MCF_DEBUG) regdbglocal(static_cast<kvhte *>(s->f[0].p));
      return;
    case STA_DELCELL:
      comp_delcel(sexp(s, 0));
      return;
    case STA_BLOCK:
      comp_blk(s->f[0].blk);
      return;
    case STA_WITHPB:
      comp_withpb(sexp(s, 0));
      return;
    case STA_PUBLISH:
      comp_publish(s);
      return;
    case STA_RETURN:
      comp_return();
      return;
    case STA_DROP: {
      exprnode *e = sexp(s, 0);
      comp_exp(e);
      // Scalars with type codes up to 4 can just be popped; other values go through the delete
      // command, which needs their kind.
      if (!expstruct(e) && exptype(e) <= 4)
        emit(op(KVOP_POP), -1);
      else
        comp_delcmd(expkind(e));
      return;
    }
    case STA_CSTGRP:
      comp_cstgrp(s);
      return;
    case STA_CASE:
      comp_caseblk(s);
      return;
    default:
      cgfail("comp_stat", "Unknown statement code");
  }
}
