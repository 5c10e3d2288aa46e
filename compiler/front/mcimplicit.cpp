// Implicit declarations: the sets behind index-set expressions of array declarations,
// and the small type tests the grammar uses on them.
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mctypes.h"

namespace {

constexpr int kArgsToList = 221;  // internal function: remaining arguments as a list

// Parameters of a routine are declared at level 2 before the routine is opened.
bool paramscope() { return (kvmcs.blkflags & MCB_ROUTINE) && kvmcs.curlevel == 2 && !kvmcs.curroutine; }

bool emptyconst(const exprnode *e) { return expgroup(e) == EXP_CONST && !e->f[0].l; }

// The empty set of a type: the empty range for integers.
exprnode *emptyof(uint32_t t) {
  return t == EXT_INT ? mkexp_const_rngset(nullptr, nullptr, 1) : mkexp_constset(t, nullptr, 1);
}

// The index set an undeclared array gets for one subscript.
exprnode *implicitndx(exprnode *x) {
  uint32_t t = exptype(x);
  if (expgroup(x) == EXP_CONST && expstruct(x) == EXS_SCALAR)
    return t == EXT_INT ? mkexp_const_rngset(x, x, 0) : mkexp_constset(t, lstcons(&kvmcs.pool, x, nullptr), 0);
  kvhte *i = expgroup(x) == EXP_REF && !x->f[1].l && !x->f[2].acc ? x->f[0].sym : nullptr;
  if (!i || symstruct(i) != MCK_INDEX || !i->value.ptr) return emptyof(t);
  auto *it = static_cast<exprnode *>(i->value.ptr);  // the iterator clause of the index
  if (expgroup(it) != EXP_ITER) return emptyof(t);
  int frame = kvmcs.frameblock ? kvmcs.frameblock->level : 1;
  if (auto *set = static_cast<exprnode *>(it->f[2].p)) {
    if (expgroup(set) == EXP_REF && set->f[0].sym && set->f[0].sym->level <= frame) return set;
    return emptyof(t);
  }
  exprnode *lo = it->f[5].e, *hi = it->f[6].e;
  if (lo && hi && lo->code == EXT_INT && hi->code == EXT_INT) return mkexp_const_rngset(lo, hi, 0);
  return emptyof(EXT_INT);
}

}  // namespace

kvhte *autoarray(kvhte *sym, kvlstcell *indices, uint32_t type) {
  kvlstcell *sets = nullptr;
  for (kvlstcell *c = indices; c; c = c->next) {
    exprnode *s = implicitndx(static_cast<exprnode *>(c->item));
    if (!s) return nullptr;
    sets = lstappend(&kvmcs.pool, s, sets);
  }
  if (ndxsets(sets)) return nullptr;
  uint32_t storage = (kvmcs.blkflags & 0x10) ? (MCK_DYNAMIC | MCK_HASHED) : (kvmcs.blkflags & 0x2) ? MCK_HASHED : 0;
  kvhte *a = declarename(sym, storage | (type & MCK_TYPEMASK) | STRUCT_ARRAY, sets, 0);
  if (!a) return nullptr;
  appendstat_blk(mksta_newstg(a, sets, 0), kvmcs.frameblock);
  return a;
}

void initvarargs(kvhte *routine) {
  if (!routine || !(routine->type & MCK_DYNAMIC) || symstruct(routine) != STRUCT_ROUTINE) return;
  kvlstcell *p = procrec(routine)->params;
  while (p && p->next) p = p->next;
  if (!p) return;
  auto *last = static_cast<kvhte *>(p->item);  // a local record, read like a symbol
  exprnode *args = mkexp_intcall(symvalcode(last->type), kArgsToList, lstcons(&kvmcs.pool, mkexp_symref(last), nullptr), 0);
  appendstat_blk(mksta_newstg(last, lstcons(&kvmcs.pool, args, nullptr), 0));
  addonclose(kvmcs.curblock, mkstat(last, STA_DELETE));
}

exprnode *ndxset(kvhte *sym, exprnode *e) {
  if (!e) return nullptr;
  if (expgroup(e) == EXP_REF) return e;
  bool range = expstruct(e) == EXS_RANGE;
  if (range && !sym && expgroup(e) == EXP_CONST && !emptyconst(e)) {
    int frame = kvmcs.frameblock ? kvmcs.frameblock->level : 1;
    if (frame == 1 || (frame == 2 && (kvmcs.blkflags & MCB_ROUTINE))) return e;
  }
  uint32_t kind = (range ? STRUCT_SET : STRUCT_SET | MCK_HASHED) | exptype(e);
  if (emptyconst(e)) kind |= MCK_DYNAMIC;
  kvhte *s = declarename(sym, kind, nullptr, 0);
  if (!s) return nullptr;
  if (!paramscope()) appendstat_blk(mksta_newstg(s, lstcons(&kvmcs.pool, e, nullptr), 0));
  return mkexp_symref(s);
}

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
    if (st == STRUCT_ARRAY || st == STRUCT_SET || st == STRUCT_LIST || st == MCT_PROCREF || st == STRUCT_RECORD ||
        !(r->flags & MCTF_KAVRI) || (r->structure & MCK_TYPEMASK) == code)
      return code;
    code = r->structure & MCK_TYPEMASK;
  }
  return code;
}

int notcollection(uint32_t t) {
  kvmctype *r = typerecof(t);
  if (!r || !(r->flags & MCTF_KAVRI)) return 1;
  uint32_t st = r->structure & MCK_STRUCTMASK;
  return st == STRUCT_ARRAY || st == STRUCT_SET || st == STRUCT_LIST ? 0 : 1;
}

int sharedindices(kvlstcell *list) {
  for (kvlstcell *c = list; c; c = c->next) {
    auto *e = static_cast<exprnode *>(c->item);
    kvhte *s = e && expgroup(e) == EXP_REF ? e->f[0].sym : nullptr;
    if (!s) return 1;
    if (s->name && s->name[0] == '{' && s->name[1] != 'A') continue;
    auto *r = symstruct(s) == STRUCT_SET ? static_cast<kvmcsetrec *>(s->value.ptr) : nullptr;
    if (r && r->cstvalue) continue;
    bool shared = false;
    for (kvlstcell *d = kvmcs.sharedsyms; d && !shared; d = d->next) shared = d->item == s;
    if (!shared) return 1;
  }
  return 0;
}
