// Implicit declarations: arrays declared by their first assignment, the sets behind
// index-set expressions, `with` bindings of arrays with named indices, the list of
// variable arguments, and the small type tests the grammar uses.
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mctypes.h"

namespace {

constexpr int kArgsToList = 221;  // internal function: remaining arguments as a list

// Parameters of a routine are declared at level 2 before the routine is opened.
bool paramscope() { return (kvmcs.blkflags & MCB_ROUTINE) && kvmcs.curlevel == 2 && !kvmcs.curroutine; }

// Tests for a constant without any operand list, which is how an empty set or range appears here.
bool emptyconst(const exprnode *e) { return expgroup(e) == EXP_CONST && !e->f[0].l; }

// The empty set of a type: the empty range for integers.
exprnode *emptyof(uint32_t t) {
  return t == EXT_INT ? mkexp_const_rngset(nullptr, nullptr, 1) : mkexp_constset(t, nullptr, 1);
}

// The index set an undeclared array gets for one subscript.
exprnode *implicitndx(exprnode *x) {
  uint32_t t = exptype(x);
  // A constant subscript gives a set of just that value: A(3) gets the range 3..3, A("x") a set
  // holding "x".
  if (expgroup(x) == EXP_CONST && expstruct(x) == EXS_SCALAR)
    return t == EXT_INT ? mkexp_const_rngset(x, x, 0) : mkexp_constset(t, lstcons(&kvmcs.pool, x, nullptr), 0);
  // Only a plain name qualifies; a subscripted or otherwise accessed reference leaves `i` null and
  // gets the empty set.
  kvhte *i = expgroup(x) == EXP_REF && !x->f[1].l && !x->f[2].acc ? x->f[0].sym : nullptr;
  if (!i || symstruct(i) != MCK_INDEX || !i->value.ptr) return emptyof(t);
  auto *it = static_cast<exprnode *>(i->value.ptr);  // the iterator clause of the index
  if (expgroup(it) != EXP_ITER) return emptyof(t);
  int frame = kvmcs.frameblock ? kvmcs.frameblock->level : 1;
  // A set the loop made for itself (no name) exists only from the loop on, after the
  // array's creation at the start of the frame: its bounds, when constant, serve instead.
  kvhte *set = it->f[2].sym;
  // The array is created in the frame block, so a named set serves only if its level is not deeper
  // than the frame. With the frame at level 1, a set declared at level 3 is replaced by an empty
  // one.
  if (set && set->name) return set->level <= frame ? mkexp_symref(set) : emptyof(t);
  exprnode *lo = it->f[5].e, *hi = it->f[6].e;
  // A loop over 1..10 with constant bounds thus gives the array the index range 1..10.
  if (lo && hi && lo->code == EXT_INT && hi->code == EXT_INT) return mkexp_const_rngset(lo, hi, 0);
  if (set) return emptyof(t);
  return emptyof(EXT_INT);
}

}  // namespace

// Declares `sym` as an array with one index set per subscript and puts its creation in the frame
// block. Null means a set or the declaration failed; callers count the error.
kvhte *autoarray(kvhte *sym, kvlstcell *indices, uint32_t type) {
  kvlstcell *sets = nullptr;
  for (kvlstcell *c = indices; c; c = c->next) {
    exprnode *s = implicitndx(static_cast<exprnode *>(c->item));
    if (!s) return nullptr;
    // Appending keeps the order of `indices`, which declarename expects to be newest first.
    sets = lstappend(&kvmcs.pool, s, sets);
  }
  if (ndxsets(sets)) return nullptr;
  // Bit 0x10 is tested first and wins over 0x2: with both set, the array is dynamic as well as
  // hashed.
  uint32_t storage = (kvmcs.blkflags & 0x10) ? (MCK_DYNAMIC | MCK_HASHED) : (kvmcs.blkflags & 0x2) ? MCK_HASHED : 0;
  kvhte *a = declarename(sym, storage | (type & MCK_TYPEMASK) | STRUCT_ARRAY, sets, 0);
  if (!a) return nullptr;
  // The frame block is used, not the current one, because the first assignment may stand in a loop
  // or branch while the array must exist for the whole frame.
  appendstat_blk(mksta_newstg(a, sets, 0), kvmcs.frameblock);
  return a;
}

// Acts only on routines marked dynamic that have a parameter. The last parameter is given fresh
// storage filled with the list of remaining arguments.
void initvarargs(kvhte *routine) {
  if (!routine || !(routine->type & MCK_DYNAMIC) || symstruct(routine) != STRUCT_ROUTINE) return;
  kvlstcell *p = procrec(routine)->params;
  while (p && p->next) p = p->next;
  if (!p) return;
  auto *last = static_cast<kvhte *>(p->item);  // a local record, read like a symbol
  exprnode *args =
      mkexp_intcall(symvalcode(last->type), kArgsToList, lstcons(&kvmcs.pool, mkexp_symref(last), nullptr), 0);
  appendstat_blk(mksta_newstg(last, lstcons(&kvmcs.pool, args, nullptr), 0));
  // The storage made above belongs to the current block, so its deletion is tied to that block's
  // closing.
  addonclose(kvmcs.curblock, mkstat(last, STA_DELETE));
}

// Turns an index expression into something an array can be declared over. References pass through,
// some constants stay expressions, and the rest is stored in a newly declared set whose reference
// is returned. Null means a null input or a failed declaration.
exprnode *ndxset(kvhte *sym, exprnode *e) {
  if (!e) return nullptr;
  if (expgroup(e) == EXP_REF) return e;
  bool range = expstruct(e) == EXS_RANGE;
  // A named empty set skips this and is declared below, as are empty sets of parameters.
  if (!sym && emptyconst(e) && !paramscope()) return mkexp_privndx(e);
  if (range && !sym && expgroup(e) == EXP_CONST && !emptyconst(e)) {
    int frame = kvmcs.frameblock ? kvmcs.frameblock->level : 1;
    // At the outermost frame, or at level 2 within a routine, an unnamed constant range needs no
    // set of its own. Deeper frames declare one.
    if (frame == 1 || (frame == 2 && (kvmcs.blkflags & MCB_ROUTINE))) return e;
  }
  uint32_t kind = (range ? STRUCT_SET : STRUCT_SET | MCK_HASHED) | exptype(e);
  // A set that starts empty must be able to grow, hence dynamic.
  if (emptyconst(e)) kind |= MCK_DYNAMIC;
  kvhte *s = declarename(sym, kind, nullptr, 0);
  if (!s) return nullptr;
  // Parameter sets are only declared; no storage statement is added, since the routine is not open
  // yet.
  if (!paramscope()) appendstat_blk(mksta_newstg(s, lstcons(&kvmcs.pool, e, nullptr), 0));
  return mkexp_symref(s);
}

// Replaces the items in place and returns 1 at the first failure, a null item included. Cells
// before the failing one have then already been changed.
int ndxsets(kvlstcell *list) {
  for (kvlstcell *c = list; c; c = c->next) {
    auto *e = static_cast<exprnode *>(c->item);
    if (e && expgroup(e) == EXP_REF) continue;
    exprnode *r = ndxset(nullptr, e);
    if (!r) return 1;
    c->item = r;
  }
  return 0;
}

uint32_t basetypeof(uint32_t code) {
  while (code >= MCT_FIRST) {
    kvmctype *r = typerecof(code);
    if (!r) return code;
    uint32_t st = r->structure & MCK_STRUCTMASK;
    // Stops at structured types, at types not defined in the language, and at a type naming
    // itself, which would loop forever. If T2 is T1 and T1 is integer, T2 gives integer; if T1 is
    // an array, T2 gives T1.
    if (st == STRUCT_ARRAY || st == STRUCT_SET || st == STRUCT_LIST || st == MCT_PROCREF || st == STRUCT_RECORD ||
        !(r->flags & MCTF_KAVRI) || (r->structure & MCK_TYPEMASK) == code)
      return code;
    code = r->structure & MCK_TYPEMASK;
  }
  return code;
}

// The result is in reverse order of `pairs`: values a, b, c come out as c, b, a. A pair with a
// path names a field inside a record, so it is refused, as is a null pair.
kvlstcell *fieldvalues(const char *type, kvlstcell *pairs) {
  kvlstcell *out = nullptr;
  for (kvlstcell *c = pairs; c; c = c->next) {
    auto *p = static_cast<kvmcfieldpair *>(c->item);
    if (!p || p->path) {
      comperror(MCMSG_129_TYPE_NOT_RECORD, type ? type : "");
      return nullptr;
    }
    out = lstcons(&kvmcs.pool, p->value, out);
  }
  return out;
}

// Zero means the type is an array, set or list; unknown type codes count as not a collection.
int notcollection(uint32_t t) {
  kvmctype *r = typerecof(t);
  if (!r || !(r->flags & MCTF_KAVRI)) return 1;
  uint32_t st = r->structure & MCK_STRUCTMASK;
  return st == STRUCT_ARRAY || st == STRUCT_SET || st == STRUCT_LIST ? 0 : 1;
}

// Returns 0 when every index set passes one of the tests below, and 1 at the first that does not.
// An empty list gives 0.
int sharedindices(kvlstcell *list) {
  for (kvlstcell *c = list; c; c = c->next) {
    auto *e = static_cast<exprnode *>(c->item);
    kvhte *s = e && expgroup(e) == EXP_REF ? e->f[0].sym : nullptr;
    if (!s) return 1;
    if (s->name && s->name[0] == '{' && s->name[1] != 'A') continue;
    // The value is read as a set record only after the structure test, because what it points to
    // depends on the kind of symbol.
    auto *r = symstruct(s) == STRUCT_SET ? static_cast<kvmcsetrec *>(s->value.ptr) : nullptr;
    if (r && r->cstvalue) continue;
    bool shared = false;
    for (kvlstcell *d = kvmcs.sharedsyms; d && !shared; d = d->next) shared = d->item == s;
    if (!shared) return 1;
  }
  return 0;
}

namespace {

// The record a symbol was declared with, also for a local (whose value is its local record).
void *declrecord(kvhte *s) {
  void *rec = s->value.ptr;
  // The names are compared as pointers, to tell a local record from a record of another kind.
  if (islocalsym(s) && rec && rec != s && static_cast<kvmclocal *>(rec)->name == s->name)
    rec = static_cast<kvmclocal *>(rec)->prevrec;
  return rec;
}

}  // namespace

// Declares local names for an array expression and its index sets, and returns the binding
// clauses: the array first, then its sets in order. The shape comes from the expression's array
// type or, failing that, from the record of the array it names.
kvlstcell *bindarray(kvhte *sym, kvlstcell *names, exprnode *expr) {
  if (!expr) return nullptr;
  uint32_t kind;
  int count;
  kvhte **sets;
  kvmctype *tr = expstruct(expr) == EXS_ARRAY ? typerecof(exptype(expr)) : nullptr;
  kvhte *a = expgroup(expr) == EXP_REF && !expr->f[1].l && !expr->f[2].acc ? expr->f[0].sym : nullptr;
  if (tr && (tr->flags & MCTF_KAVRI) && (tr->structure & MCK_STRUCTMASK) == STRUCT_ARRAY) {
    kind = tr->structure & ~MCK_SCOPEMASK;
    count = tr->count;
    sets = tr->w2.ndxsets;
  } else if (a && symstruct(a) == STRUCT_ARRAY && declrecord(a)) {
    auto *r = static_cast<kvmcarray *>(declrecord(a));
    kind = a->type & ~MCK_SCOPEMASK;
    count = r->nbndx;
    sets = r->ndxsets;
  } else {
    comperror(MCMSG_223_REFERENCE_ARRAY_EXPECTED_HERE);
    return nullptr;
  }
  std::vector<kvhte *> order;
  // The names arrive newest first; inserting at the front restores source order, so order[i]
  // matches sets[i].
  for (kvlstcell *c = names; c; c = c->next) order.insert(order.begin(), static_cast<kvhte *>(c->item));
  // Checked before anything is declared, so a wrong count leaves no symbols behind.
  if (static_cast<int>(order.size()) != count) {
    comperror(MCMSG_103_INCORRECT_NUMBER_SUBSCRIPTS, a && a->name ? a->name : (sym && sym->name ? sym->name : ""),
              count, static_cast<int>(order.size()));
    return nullptr;
  }
  uint32_t saved = kvmcs.blkflags;
  // Every exit from here on must put the saved flags back.
  kvmcs.blkflags |= MCB_NORELEASE;
  std::vector<kvhte *> declared;
  kvlstcell *ndx = nullptr;  // newest first, as declarename reads index lists
  for (int i = 0; i < count; ++i) {
    // Where the set is unknown, a dynamic set of integers stands in for it.
    uint32_t k = sets && sets[i] ? (sets[i]->type & ~MCK_SCOPEMASK) : (STRUCT_SET | MCK_DYNAMIC | MCT_INT);
    kvhte *n = declarename(order[static_cast<size_t>(i)], k, nullptr, kvmcs.curlevel);
    if (!n) {
      kvmcs.blkflags = saved;
      return nullptr;
    }
    declared.push_back(n);
    ndx = lstcons(&kvmcs.pool, mkexp_symref(n), ndx);
  }
  // The index names must be declared first, since the array's declaration refers to them through
  // `ndx`.
  kvhte *arr = declarename(sym, kind & (MCK_TYPEMASK | MCK_STRUCTMASK | MCK_DYNAMIC | MCK_HASHED), ndx, kvmcs.curlevel);
  if (!arr) {
    kvmcs.blkflags = saved;
    return nullptr;
  }
  kvlstcell *clauses = lstcons(&kvmcs.pool, mkexp_subrng(arr, nullptr, nullptr, nullptr, expr, expr, 0), nullptr);
  for (int i = 0; i < count; ++i) {
    // Index sets are numbered from 1, so the first pass asks for set 1 and binds it to the first
    // name.
    exprnode *set = mkexp_arrindex(expr, lstcons(&kvmcs.pool, mkexp_int(i + 1), nullptr), 0);
    if (!set) {
      kvmcs.blkflags = saved;
      return nullptr;
    }
    clauses = lstappend(
        &kvmcs.pool, mkexp_subrng(declared[static_cast<size_t>(i)], nullptr, nullptr, nullptr, set, set, 0), clauses);
  }
  kvmcs.blkflags = saved;
  return clauses;
}
