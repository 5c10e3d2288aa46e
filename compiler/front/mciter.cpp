// Iterator clauses of loops and aggregates: building the EXP_ITER nodes, the level a
// clause or condition depends on, and the placement of every part of a condition at
// the outermost clause where it can be tested, or in front of the whole loop. With the
// default compile flags, an existence test of an array cell over the loop's own
// indices turns its clauses into a sparse iteration (mcsparse.cpp).
#include <algorithm>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"

namespace {

exprnode *item(kvlstcell *c) { return static_cast<exprnode *>(c->item); }
uint32_t lv(int level) { return static_cast<uint32_t>(level < 0 ? 0 : level) << EXP_LEVELSHIFT; }

uint32_t clvlist(int v, kvlstcell *l) {
  uint32_t m = 0;
  for (; l; l = l->next) m = std::max(m, subexp_clv(v, item(l)));
  return m;
}

uint32_t symlevel(const kvhte *s) { return s ? lv(s->level) : 0; }

bool isand(const exprnode *e) { return e && expgroup(e) == EXP_MUL && exptype(e) == EXT_BOOL; }

// The clause's index level in the code-word form.
uint32_t indexlevel(const exprnode *clause) { return symlevel(clause->f[1].sym); }

// Distributes condition c of clause `home`, walking outward from clause `from`;
// returns what stays (null when every part moved away).
exprnode *place(std::vector<exprnode *> &c, int home, int from, exprnode *cond, exprnode **pre) {
  uint32_t l = explevelof(cond);
  int p = from;
  while (p >= 0 && l < indexlevel(c[p])) --p;
  if (p < 0) {
    andchainadd(pre, cond);
    return nullptr;
  }
  if (isand(cond)) {
    exprnode *a = place(c, home, p, cond->f[0].e, pre);
    exprnode *b = place(c, home, p, cond->f[1].e, pre);
    if (a && b) {
      cond->f[0].e = a;
      cond->f[1].e = b;
      return cond;
    }
    mcrelease(cond, 8 + 8 * 2);
    return a ? a : b;
  }
  if (l == indexlevel(c[p]) && p != home) {
    andchainadd(&c[p]->f[4].e, cond);
    return nullptr;
  }
  return cond;
}

}  // namespace

exprnode *mkexp_subrng(kvhte *index, kvhte *set, kvhte *list, exprnode *cond, exprnode *lo, exprnode *hi,
                       uint32_t listval) {
  if ((lo && !hi) || (list && (lo || set)) || (!cond && !lo && !set && !list))
    mcinterr("mkexp_subrng", "Corrupted iterator");
  if (lo && lo != hi && ((lo->code & EXP_VALMASK) != EXT_INT || (hi->code & EXP_VALMASK) != EXT_INT))
    mcinterr("mkexp_subrng", "Corrupted iterator");
  uint32_t code;
  if (hi)
    code = hi->code & EXP_VALMASK;
  else if (set)
    code = symvalcode(set->type) & EXP_TYPEMASK;
  else if (list)
    code = symvalcode(list->type) & EXP_TYPEMASK;
  else
    code = EXT_BOOL;
  int v = kvmcs.curlevel - 1;
  uint32_t level = std::max({subexp_clv(v, lo), subexp_clv(v, hi), subexp_clv(v, cond)});
  exprnode *e = mkexp_node(code | EXP_ITER | level, 7);
  if (list) e->aux = listval << 16;
  e->f[1].sym = index;
  e->f[2].sym = set;
  e->f[3].sym = list;
  e->f[4].e = cond;
  e->f[5].e = lo;
  e->f[6].e = hi;
  return e;
}

void setitercond(exprnode *clause, exprnode *cond) {
  clause->f[4].e = cond;
  uint32_t l = subexp_clv(kvmcs.curlevel - 1, cond);
  if (l > explevelof(clause)) clause->code = (clause->code & ~EXP_LEVELMASK) | l;
}

uint32_t subexp_clv(int v, const exprnode *e) {
  if (!e) return 0;
  if (explevelof(e) < lv(v)) return explevelof(e);
  switch (expgroup(e)) {
    case EXP_CONST:
    case EXP_PROCREF:
    case EXP_DATABLK:
      return explevelof(e);
    case EXP_REF:
    case EXP_LVAL: {
      int l = e->f[0].sym ? e->f[0].sym->level : 0;
      if (l >= v) return 0;
      return std::max(lv(l), clvlist(v, e->f[1].l));
    }
    case EXP_V2REF:
    case EXP_REF2REF:
    case EXP_CONV:
    case EXP_NEG:
    case EXP_REFOF:
    case EXP_LIN:
    case EXP_CTR2LIN:
    case EXP_POW:
      return subexp_clv(v, e->f[0].e);
    case EXP_BLOCK:
      return subexp_clv(v, e->f[1].e);
    case EXP_ADD:
    case EXP_MUL:
    case EXP_SUB:
    case EXP_DIV:
    case EXP_CMP:
      return std::max(subexp_clv(v, e->f[0].e), subexp_clv(v, e->f[1].e));
    case EXP_IF:
      return std::max({subexp_clv(v, e->f[0].e), subexp_clv(v, e->f[1].e), subexp_clv(v, e->f[2].e)});
    case EXP_STRCAT:
      return clvlist(v, e->f[0].l);
    case EXP_CALL:
      switch (e->aux & CALL_FORMMASK) {
        case CALL_LIB:
        case CALL_INT:
          return clvlist(v, e->f[0].st->f[0].l);
        case CALL_USER:
        case CALL_REF:
          return clvlist(v, e->f[0].st->f[1].l);
        case CALL_INLINE:
          return clvlist(v, e->f[0].l);
        default:
          return 0;
      }
    case EXP_AGGR:
      return std::max(iterclv(v, e->f[0].l), subexp_clv(v, e->f[2].e));
    default:
      mcinterr("subexp_clv", "");
  }
}

uint32_t iterclv(int v, kvlstcell *clauses) {
  uint32_t m = 0;
  for (; clauses; clauses = clauses->next) {
    exprnode *c = item(clauses);
    if (expgroup(c) != EXP_ITER) continue;
    m = std::max({m, symlevel(c->f[2].sym ? c->f[2].sym : c->f[3].sym), subexp_clv(v, c->f[4].e),
                  subexp_clv(v, c->f[5].e), subexp_clv(v, c->f[6].e)});
  }
  return m;
}

exprnode *placeiterconds(kvlstcell **list, kvlstcell **counter) {
  *counter = nullptr;
  if (!*list) return nullptr;
  if ((item(*list)->code & EXP_VALMASK) == 0 && expgroup(item(*list)) == EXP_ITER) {
    *counter = item(*list)->f[0].l;
    *list = (*list)->next;
  }
  std::vector<exprnode *> c;  // source order: innermost last
  for (kvlstcell *l = *list; l; l = l->next) c.insert(c.begin(), item(l));
  exprnode *pre = nullptr;
  for (int k = static_cast<int>(c.size()) - 1; k >= 0; --k) {
    exprnode *cond = c[k]->f[4].e;
    if (!cond || !c[k]->f[1].sym) continue;
    c[k]->f[4].e = place(c, k, k, cond, &pre);
  }
  if ((kvmcs.compflags & MCF_DEFAULT) && !c.empty()) existsrewrite(c.data(), static_cast<int>(c.size()));
  return pre;
}

// ---- Grammar actions ----

void iter_names(kvlstcell *names) {
  reglocvar(lstlen(names), kvmcs.curblock);
  for (kvlstcell *c = names; c; c = c->next) {
    auto *s = static_cast<kvhte *>(c->item);
    if (s && s->type == 0) s->type = MCK_UNDEFINED;
  }
}

// The collection a clause iterates over: a set symbol, bounds, or a list symbol.
kvlstcell *iter_over(kvlstcell *names, exprnode *set) {
  int n = lstlen(names);
  unreglocvar(n, kvmcs.curblock);
  for (kvlstcell *c = names; c; c = c->next) {
    auto *s = static_cast<kvhte *>(c->item);
    if (s && s->type == MCK_UNDEFINED) s->type = 0;
  }
  if (!set) return nullptr;
  kvhte *setsym = nullptr, *listsym = nullptr;
  exprnode *lo = nullptr, *hi = nullptr;
  kvlstcell *init = nullptr;
  bool reversed = false;
  if (expstruct(set) == EXS_LIST) {
    listsym = listiter(&set, &init, &reversed);
  } else if (expstruct(set) == EXS_RANGE && expgroup(set) == EXP_CONST && set->f[0].l && set->f[0].l->next &&
             (item(set->f[0].l)->code != EXT_INT || item(set->f[0].l->next)->code != EXT_INT)) {
    hi = item(set->f[0].l);  // a range with computed bounds
    lo = item(set->f[0].l->next);
  } else if (expstruct(set) == EXS_SET || expstruct(set) == EXS_RANGE) {
    setsym = setiter(&set, &init);
  } else {
    comperror(MCMSG_132_SET_LIST_EXPRESSION_EXPECTED);
    return nullptr;
  }
  kvlstcell *clauses = nullptr;                         // built innermost first, returned in source order
  for (kvlstcell *c = lstrev(names); c; c = c->next) {  // outer indices get the lower levels
    exprnode *clause = mkexp_subrng(nullptr, setsym, listsym, nullptr, lo, hi, reversed);
    kvhte *index = new_index(static_cast<kvhte *>(c->item), clause);
    if (!index) {
      auto *name = static_cast<kvhte *>(c->item);
      comperror(MCMSG_169_CANNOT_USED_INDEX_NAME, name && name->name ? name->name : "");
      return nullptr;
    }
    clauses = lstcons(&kvmcs.pool, clause, clauses);
  }
  clauses = lstrev(clauses);
  // Each loop over bounds or a set keeps its upper bound, each loop over a list its
  // cursor, in a hidden local slot of the loop block besides the index's.
  if (lo != hi || setsym || listsym) reglocvar(n, kvmcs.curblock);
  // The storage of a hidden collection is created with the first clause.
  if (clauses) item(clauses)->f[0].l = init;
  return clauses;
}

kvlstcell *iter_single(kvhte *name, exprnode *value) {
  if (name->type == MCK_UNDEFINED) name->type = 0;
  unreglocvar(1, kvmcs.curblock);
  if (!value) return nullptr;
  if (expstruct(value) != EXS_SCALAR) {
    comperror(MCMSG_170_EXPECTS_SCALAR_HERE_USE);
    return nullptr;
  }
  exprnode *clause = mkexp_subrng(nullptr, nullptr, nullptr, nullptr, value, value, 0);
  if (!new_index(name, clause)) return nullptr;
  return lstcons(&kvmcs.pool, clause, nullptr);
}

kvlstcell *iter_filter(kvlstcell *clauses, exprnode *cond) {
  if (!clauses || !cond) return clauses;
  kvlstcell *last = clauses;
  while (last->next) last = last->next;
  setitercond(item(last), cond);
  return clauses;
}

int check_iterators(kvlstcell *iterators) {
  // The grammar lists clauses in source order; the builders keep the innermost first.
  std::vector<void *> items;
  for (kvlstcell *c = iterators; c; c = c->next) items.push_back(c->item);
  kvlstcell *c = iterators;
  for (auto it = items.rbegin(); it != items.rend(); ++it, c = c->next) c->item = *it;
  return checkiters(iterators);
}

// ---- with: names bound to values for the block ----

namespace {

// A set, list or array bound by `with': a local of the block that takes the value, and a clause
// over a single value with an anonymous index, so that the block runs once.
kvlstcell *collection_binding(kvhte *name, exprnode *value) {
  // An array: a whole declared array, whose index sets the local takes, or a value of an
  // array type of the type table (a record field, a routine's result), whose structure
  // and index sets the local takes.
  const kvhte *src = expgroup(value) == EXP_REF && !value->f[1].l && !value->f[2].acc ? value->f[0].sym : nullptr;
  const kvmcarray *arr =
      src && symstruct(src) == STRUCT_ARRAY && isglobal(src) ? static_cast<const kvmcarray *>(src->value.ptr) : nullptr;
  kvmctype *arrtype = nullptr;
  uint32_t typecode = 0;
  if (expstruct(value) == EXS_ARRAY && !arr) {
    int dims = 0;
    kvhte **sets = nullptr;
    uint32_t flags = 0;
    // Array expressions (blocks) have no such type: they stay refused.
    if (expgroup(value) == EXP_REF && getarrinfo(value, &dims, &sets, &flags, &typecode)) arrtype = typerecof(typecode);
    if (!arrtype || !(arrtype->flags & MCTF_KAVRI) || (arrtype->structure & MCK_STRUCTMASK) != STRUCT_ARRAY) {
      comperror(MCMSG_223_REFERENCE_ARRAY_EXPECTED_HERE);
      return nullptr;
    }
  }
  uint32_t kind = arr                             ? (src->type & (0x60000 | MCK_TYPEMASK)) | STRUCT_ARRAY
                  : arrtype                       ? STRUCT_REF | typecode
                  : expstruct(value) == EXS_LIST  ? STRUCT_LIST | MCK_DYNAMIC | declared_list_type(value)
                  : expstruct(value) == EXS_RANGE ? STRUCT_SET | MCK_DYNAMIC | exptype(value)
                                                  : STRUCT_SET | MCK_DYNAMIC | MCK_HASHED | exptype(value);
  void *rec = arr ? static_cast<void *>(arr->ndxlist) : arrtype ? nullptr : mcnew<kvmcsetrec>();
  // The value is computed once the block's own slots exist: the slots its loops (an
  // aggregate) need come on top of them.
  kvmcblock *block = kvmcs.curblock;
  int valueslots = block->maxlocals, ownbefore = block->nblocals;
  kvhte *local = declarename(name, kind, rec, kvmcs.curlevel);
  if (!local) {
    comperror(MCMSG_169_CANNOT_USED_INDEX_NAME, name->name);
    return nullptr;
  }
  appendstat_blk(mksta_newstg(local, arr ? arr->ndxlist : arrtype ? arrtype->w3.ndxlist : nullptr, 0));
  if (buildassign(mkexp_symref(local), ASGOP_SET, value)) return nullptr;
  exprnode *once = mkexp_int(1);
  exprnode *clause = mkexp_subrng(nullptr, nullptr, nullptr, nullptr, once, once, 0);
  if (!new_index(nullptr, clause)) return nullptr;
  block->maxlocals = std::max(block->maxlocals, valueslots + block->nblocals - ownbefore);
  return lstcons(&kvmcs.pool, clause, nullptr);
}

}  // namespace

void with_open() { openblock(1, 1, kvmcs.blkflags | MCB_LOOP); }

kvlstcell *with_binding(kvhte *name, kvlstcell *indexnames, exprnode *value) {
  if (!value) return nullptr;
  if (name->type == MCK_UNDEFINED) name->type = 0;
  if (indexnames) return bindarray(name, indexnames, value);  // an array with named indices
  uint32_t st = expstruct(value);
  if (exptype(value) == 0 && st != EXS_LIST) {  // an untyped list binds a list of any
    comperror(MCMSG_156_NO_TYPE, name->name);
    return nullptr;
  }
  if (st == EXS_SET || st == EXS_RANGE || st == EXS_LIST || st == EXS_ARRAY) return collection_binding(name, value);
  exprnode *clause = mkexp_subrng(nullptr, nullptr, nullptr, nullptr, value, value, 0);
  if (!new_index(name, clause)) {
    comperror(MCMSG_169_CANNOT_USED_INDEX_NAME, name->name);
    return nullptr;
  }
  return lstcons(&kvmcs.pool, clause, nullptr);
}

int with_stmt(kvlstcell *bindings) { return forall_stmt(bindings); }
