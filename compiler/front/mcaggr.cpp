// Loops and aggregates over iterator lists: the checks of a list, the hidden
// collections of computed sets and lists, counters, the aggregate node with its
// neutral value, and the wrapping of a loop or aggregate whose condition does not
// depend on its indices.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <utility>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcgram.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "runtime/exec/kvifuncs.h"

namespace {

// Block flag under which an implicitly declared array is dynamic: an array expression
// has cells only where its filters let the loop through.
constexpr uint32_t kDynamicArrays = 0x10;

exprnode *item(kvlstcell *c) { return static_cast<exprnode *>(c->item); }
bool iscounter(const exprnode *c) { return expgroup(c) == EXP_ITER && (c->code & EXP_VALMASK) == 0; }
bool isplain(const exprnode *e) { return expgroup(e) == EXP_REF && e->f[0].sym && !e->f[1].l && !e->f[2].acc; }

// A hidden collection symbol declared at the frame's level.
kvhte *hidden(uint32_t kind) {
  int level = kvmcs.frameblock ? kvmcs.frameblock->level : 0;
  return declarename(nullptr, kind, mcnew<kvmcsetrec>(), level);
}

kvlstcell *one(void *x) { return lstcons(&kvmcs.pool, x, nullptr); }

// Prepares the collection of a set or list clause; see setiter and listiter.
kvhte *collection(exprnode **e, kvlstcell **init, bool islist) {
  *init = nullptr;
  exprnode *x = *e;
  uint32_t structure = islist ? STRUCT_LIST : STRUCT_SET;
  if (isplain(x) && symstruct(x->f[0].sym) == structure) {
    if (!islist) {
      *e = nullptr;
      return x->f[0].sym;
    }
    // The body may assign to the list, which frees its nodes: the loop walks a copy of
    // what the list held when it started.
    x = mkexp_intcall(x->code & EXP_VALMASK, KVIF_LISTCOPY, one(x), 0);
  }
  exprnode *cst = cstvalueof(x);
  if (expgroup(cst) == EXP_CONST && !cst->f[0].l) {
    comperror(MCMSG_152_EMPTY_SET_LOOP_DETECTED);
    if (exptype(cst) == 0) cst->code |= EXT_INT;
  }
  uint32_t type = exptype(x);
  if (expgroup(cst) == EXP_CONST) {
    kvhte *s = hidden((islist ? STRUCT_LIST : STRUCT_SET | MCK_HASHED) | exptype(cst));
    *init = one(mksta_newstg(s, one(cst), 0));
    *e = nullptr;
    return s;
  }
  if (expgroup(x) == EXP_REF) {  // indices or accessors: no release statement
    uint32_t saved = kvmcs.blkflags;
    kvmcs.blkflags |= MCB_NORELEASE;
    uint32_t kind =
        islist ? (STRUCT_LIST | MCK_DYNAMIC)
               : (expstruct(x) == EXS_RANGE ? STRUCT_SET | MCK_DYNAMIC : STRUCT_SET | MCK_DYNAMIC | MCK_HASHED);
    kvhte *s = hidden(kind | type);
    kvmcs.blkflags = saved;
    *init = one(mksta_newstg(s, one(x), 0));
    return s;
  }
  kvhte *s = hidden((islist ? STRUCT_LIST | MCK_DYNAMIC : STRUCT_SET | MCK_DYNAMIC | MCK_HASHED) | type);
  *init = one(mksta_newstg(s, one(x), 0));
  return s;
}

int opnumber(long token) {
  switch (token) {
    case T_SUM:
    case T_UNION:
    case T_COUNT:
      return 0;
    case T_PROD:
    case T_INTER:
      return 1;
    case T_MIN:
      return 2;
    case T_MAX:
      return 3;
    case T_OR:
      return 4;
    default:
      return 5;
  }
}

// The counter of a loop or aggregate: set to 0 before it, increased by 1 each round.
kvlstcell *countwith(exprnode *var) {
  bool real = exptype(var) == EXT_REAL;
  if (kvmcs.curblock->up)
    appendstat_blk(mksta_asgn(ASGN_SET, var, real ? mkexp_real(0) : mkexp_int(0)), kvmcs.curblock->up);
  exprnode *c = mkexp_counter(nullptr, mksta_asgn(ASGN_ADD, var, real ? mkexp_real(1) : mkexp_int(1)));
  return c ? one(c) : nullptr;
}

// Appends a loop, inside an `if' on the conditions that hold for the whole loop.
void appendloop(statnode *loop, exprnode *pre) {
  if (!pre) {
    appendstat_blk(loop);
    return;
  }
  openblock(1, 1, kvmcs.blkflags | MCB_STMT);
  appendstat_blk(mkstat(pre, STA_COND));
  openblock(1, 1, kvmcs.blkflags);
  appendstat_blk(loop);
  appendstat_blk(mkstat(closeblock(), STA_THEN));
  appendstat_blk(mkstat(closeblock(), STA_IF));
}

}  // namespace

kvhte *setiter(exprnode **set, kvlstcell **init) { return collection(set, init, false); }

kvhte *listiter(exprnode **list, kvlstcell **init, bool *reversed) {
  while (isintcall(*list, KVIF_REVERSED)) {
    *list = item(((*list)->f[0].st->f[0].l));
    *reversed = !*reversed;
  }
  return collection(list, init, true);
}

exprnode *mkexp_counter(exprnode *first, statnode *increment) {
  if (!increment) return nullptr;
  exprnode *c = mkexp_node(EXP_ITER, 7);
  c->f[0].l = lstcons(&kvmcs.pool, first, one(increment));
  return c;
}

int checkiters(kvlstcell *list) {
  if (!list || (!list->next && iscounter(item(list)))) {
    comperror(MCMSG_209_MISSING_LOOP_INDICES);
    return 1;
  }
  kvlstcell *counter = nullptr;
  for (kvlstcell *c = list; c; c = c->next)
    if (iscounter(item(c))) {
      if (counter) {
        comperror(MCMSG_208_ONLY_ONE_COUNTER);
        return 1;
      }
      counter = c;
    }
  if (counter && counter != list) {  // to the head, the others keeping their order
    void *ctr = counter->item;
    for (kvlstcell *c = list; c != counter; c = c->next) std::swap(c->item, ctr);
    counter->item = ctr;
  }
  // Storage statements of every clause move to the last one's list (the outermost
  // clause: the list holds the innermost first), except those whose values read an index
  // of the loop itself: they stay with their clause, made as its loop starts.
  kvlstcell *last = list;
  while (last->next) last = last->next;
  uint32_t indexlevel = EXP_LEVELMASK;  // the lowest level of the loop's indices
  for (kvlstcell *c = list; c; c = c->next)
    if (!iscounter(item(c)) && item(c)->f[1].sym)
      indexlevel =
          std::min(indexlevel, static_cast<uint32_t>(std::max<int>(item(c)->f[1].sym->level, 0)) << EXP_LEVELSHIFT);
  auto readsindex = [indexlevel](const statnode *st) {
    for (kvlstcell *v = st->f[1].l; v; v = v->next)
      if (v->item && explevelof(item(v)) >= indexlevel) return true;
    return false;
  };
  kvlstcell *moved = nullptr;
  for (kvlstcell *c = list; c != last; c = c->next) {
    exprnode *cl = item(c);
    if (iscounter(cl)) continue;
    kvlstcell *keep = nullptr;
    for (kvlstcell *s = cl->f[0].l; s; s = s->next) {
      auto *st = static_cast<statnode *>(s->item);
      if (st && stakind(st) == STA_NEWSTG && !readsindex(st))
        moved = lstappend(&kvmcs.pool, st, moved);
      else
        keep = lstappend(&kvmcs.pool, st, keep);
    }
    cl->f[0].l = keep;
  }
  if (moved && !iscounter(item(last))) item(last)->f[0].l = lstconcat(moved, item(last)->f[0].l);
  return 0;
}

exprnode *aggrneutral(int op, uint32_t code) {
  uint32_t st = code & EXP_STRUCTMASK, type = code & EXP_TYPEMASK;
  if (st == EXS_SET || st == EXS_RANGE) return mkexp_constset(type, nullptr, 1);
  if (st == EXS_LIST) return mkexp_constlist(type, nullptr);
  switch (type) {
    case EXT_INT:
      if (op == 0) return mkexp_int(0);
      if (op == 1) return mkexp_int(1);
      if (op == 2) return mkexp_int(INT_MAX);
      if (op == 3) return mkexp_int(INT_MIN);
      break;
    case EXT_REAL:
      if (op == 0) return mkexp_real(0.0);
      if (op == 1) return mkexp_real(1.0);
      if (op == 2) return mkexp_real(DBL_MAX);
      if (op == 3) return mkexp_real(-DBL_MAX);
      break;
    case EXT_LINEXP:
      if (op == 0) return mkexp_real(0.0);
      break;
    case EXT_STRING:
      if (op == 2) return mkexp_str(mcintern("\xf4\x8f\xbf\xbf"));  // U+10FFFF, above every text
      if (op == 3) return mkexp_str(nullptr);
      break;
    case EXT_BOOL:
      return op == 4 ? mkexp_false() : mkexp_true();
    default:
      break;
  }
  comperror(MCMSG_2_GENERAL_ERROR, "mkexp_aggr", "agtype");
  return nullptr;
}

exprnode *mkexp_aggr(int op, kvlstcell *clauses, exprnode *operand, exprnode **cond) {
  *cond = nullptr;
  bool onlycounter = clauses && !clauses->next && iscounter(item(clauses));
  if (!clauses || !operand || onlycounter) {
    if (op >= 4)
      comperror(MCMSG_111_LOGICAL_EXPRESSION_EXPECTED_OPERATOR, aggrname(op, 0));
    else
      comperror(MCMSG_112_NUMERIC_EXPRESSION_EXPECTED_OPERATOR,
                aggrname(op, operand && (expstruct(operand) == EXS_SET || expstruct(operand) == EXS_RANGE)));
    return nullptr;
  }
  uint32_t st = expstruct(operand), type = exptype(operand);
  bool modtype = st == EXS_SCALAR && ismodtype(type);
  bool ok = st == EXS_SET || st == EXS_RANGE || st == EXS_LIST || modtype ||
            (st == EXS_SCALAR &&
             (type == EXT_INT || type == EXT_REAL || type == EXT_LINEXP || type == EXT_STRING || type == EXT_BOOL));
  if (!ok) {
    errincompat(8, aggrname(op, 0), operand->code & EXP_VALMASK, 0);
    return nullptr;
  }
  // A module's sum or product routine takes the value over, as its binary operators do:
  // a variable's value is copied first.
  if (modtype && op != 2 && op != 3 && !(operand = opcopyarg(operand))) return nullptr;
  exprnode *e = mkexp_node(EXP_AGGR, 4);
  e->aux = static_cast<uint32_t>(op);
  kvlstcell *counter = nullptr;
  *cond = placeiterconds(&clauses, &counter);
  e->f[0].l = lstrev(clauses);
  e->f[1].l = counter;
  e->f[2].e = operand;
  uint32_t code = operand->code & EXP_VALMASK;
  if (st == EXS_RANGE) code = type | EXS_SET;
  int v = kvmcs.curblock->level;
  uint32_t level = std::max(subexp_clv(v, operand), iterclv(v, e->f[0].l));
  e->code = code | EXP_AGGR | level;
  // A module type starts from the value its module gives (the code generator calls the
  // type's routine for it): the neutral node only carries the type.
  e->f[3].e = modtype ? mkexp_typeid(type, 0) : aggrneutral(op, code);
  return e;
}

// ---- Grammar actions ----

int aggregate(long op, kvlstcell *iterators, exprnode *operand, exprnode **result) {
  *result = nullptr;
  if (!(kvmcs.blkflags & MCB_LOOP)) return 2;
  if (op == T_COUNT) operand = mkexp_int(1);
  exprnode *cond = nullptr;
  exprnode *e = mkexp_aggr(opnumber(op), iterators, operand, &cond);
  kvmcblock *b = closeblock();
  if (!e) return 1;
  if (cond && ismodtype(exptype(e))) {
    // No neutral value to fall back on at compile time: the condition is tested inside.
    andchainadd(&item(e->f[0].l)->f[4].e, cond);
    cond = nullptr;
  }
  exprnode *value = mkexp_block(b, e);
  *result = cond ? mkexp_if(cond, value, e->f[3].e) : value;
  return *result ? 0 : 1;
}

int forall_stmt(kvlstcell *iterators) {
  if (!(kvmcs.blkflags & MCB_LOOP)) return 2;
  kvlstcell *counter = nullptr;
  exprnode *pre = placeiterconds(&iterators, &counter);
  kvmcblock *body = closeblock();
  if (!iterators) return 1;
  appendloop(mksta_forall(iterators, body, counter), pre);
  return 0;
}

// array(iterators) value: an anonymous array over the iterators' index sets, filled by
// a loop; the value of the block opened by array_expr_open is the array.
void array_expr_open() { openblock(1, 1, kvmcs.blkflags | MCB_STMT); }

int array_expr(kvlstcell *iterators, exprnode *value, exprnode **result) {
  *result = nullptr;
  if (!(kvmcs.blkflags & MCB_LOOP)) return 2;
  bool ok = iterators && value;
  if (ok && expstruct(value) != EXS_SCALAR) {
    comperror(MCMSG_157_SCALAR_EXPRESSION_EXPECTED);
    ok = false;
  }
  // The indices in subscript order (the last first, as the iterator list holds them).
  kvlstcell *indices = nullptr;
  for (kvlstcell *c = iterators; ok && c; c = c->next)
    if (!iscounter(item(c))) indices = lstappend(&kvmcs.pool, mkexp_symref(item(c)->f[1].sym), indices);
  // The array belongs to the expression's block, made anew at each evaluation; its
  // user takes the value as a temporary and deletes it, so it has no release statement.
  kvhte *array = nullptr;
  if (ok) {
    kvmcblock *frame = kvmcs.frameblock;
    uint32_t flags = kvmcs.blkflags;
    kvmcs.frameblock = kvmcs.curblock->up;
    kvmcs.blkflags |= MCB_NORELEASE | kDynamicArrays;
    array = autoarray(nullptr, indices, exptype(value));
    kvmcs.frameblock = frame;
    kvmcs.blkflags = flags;
  }
  if (array && buildassign(mkexp_ref(array, indices), ASGOP_SET, value)) array = nullptr;
  int status = forall_stmt(array ? iterators : nullptr);
  kvmcblock *b = closeblock();
  if (status || !array) return 1;
  *result = mkexp_block(b, mkexp_symref(array));
  return *result ? 0 : 1;
}

void counter_open() {}

exprnode *iter_expr_check(exprnode *e) {
  if (!e) return nullptr;
  uint32_t st = expstruct(e), t = exptype(e);
  if (st == EXS_SET || st == EXS_RANGE || st == EXS_LIST || (st == EXS_SCALAR && (t == EXT_INT || t == EXT_REAL)))
    return e;
  comperror(MCMSG_132_SET_LIST_EXPRESSION_EXPECTED);
  ++kvmcs.nberrors;  // the failed production recovers without counting
  return nullptr;
}

kvlstcell *iter_expr_clause(exprnode *e, long ascounter) {
  if (!e) return nullptr;
  bool scalar = expstruct(e) == EXS_SCALAR;
  if (isplain(e) && symstruct(e->f[0].sym) == MCK_INDEX) {
    comperror(MCMSG_153_TRYING_ASSIGN_INDEX, e->f[0].sym->name);
    return nullptr;
  }
  if (ascounter) {
    if (!scalar || expgroup(e) != EXP_REF) {
      comperror(MCMSG_157_SCALAR_EXPRESSION_EXPECTED);
      return nullptr;
    }
    return countwith(e);
  }
  if (scalar) {
    comperror(MCMSG_168_EXPECTED_HERE, "as counter");
    return nullptr;
  }
  // A collection in iterator position: iterated by an anonymous index.
  reglocvar(1, kvmcs.curblock);
  return iter_over(one(nullptr), e);
}

kvlstcell *new_counter(kvhte *name) {
  int level = kvmcs.curblock->up ? kvmcs.curblock->up->level : kvmcs.curlevel;
  kvhte *s = declarename(name, STRUCT_REF | EXT_INT, mcnew<kvmcscalar>(), level);
  if (!s) {
    comperror(MCMSG_169_CANNOT_USED_INDEX_NAME, name->name);
    return nullptr;
  }
  return countwith(mkexp_symref(s));
}
