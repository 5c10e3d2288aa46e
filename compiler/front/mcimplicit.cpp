// Implicit declarations: the sets behind index-set expressions of array declarations,
// and the small type tests the grammar uses on them.
#include "compiler/front/mcdecl.h"
#include "compiler/front/mctypes.h"

namespace {

// Parameters of a routine are declared at level 2 before the routine is opened.
bool paramscope() { return (kvmcs.blkflags & MCB_ROUTINE) && kvmcs.curlevel == 2 && !kvmcs.curroutine; }

bool emptyconst(const exprnode *e) { return expgroup(e) == EXP_CONST && !e->f[0].l; }

}  // namespace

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
