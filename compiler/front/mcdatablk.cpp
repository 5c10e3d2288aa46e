// Data blocks and metadata symbols: lists of constant nodes become typed arrays that the
// back end's program model registers as {kind, count, payload} records; type records
// get the blocks that describe their members and fields.
#include "compiler/front/mcdatablk.h"

#include <cstring>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"

namespace {

// Kind of a constant node: its value type, booleans as integers; -1 for anything else.
int constant_kind(const exprnode *e) {
  if (!e || expgroup(e) != EXP_CONST || expstruct(e) != EXS_SCALAR) return -1;
  uint32_t type = exptype(e);
  if (type == EXT_BOOL) return DBK_INT;
  if (type == EXT_INT || type == EXT_REAL || type == EXT_STRING || type == EXT_REF) return static_cast<int>(type);
  return -1;
}

uint32_t int_of(const exprnode *e) { return e->aux; }

// A kind-1 block of 32-bit words.
uint32_t word_block(const uint32_t *words, int n) {
  auto *payload = static_cast<uint32_t *>(mcalloc(sizeof(uint32_t) * static_cast<size_t>(n)));
  std::memcpy(payload, words, sizeof(uint32_t) * static_cast<size_t>(n));
  return regbinblk(DBK_INT, n, payload);
}

}  // namespace

uint32_t new_datablk(kvlstcell *list, int *kind, uint32_t *size) {
  int k = list ? constant_kind(lstitem<exprnode>(list)) : -1;
  if (k < 0) mcinterr("new_datablk", "wrong type");
  int n = lstlen(list);
  size_t elem = k == DBK_REAL ? sizeof(double) : sizeof(uint32_t);
  void *payload = mcalloc(elem * static_cast<size_t>(n));
  int i = 0;
  for (kvlstcell *c = list; c; c = c->next, ++i) {
    auto *e = lstitem<exprnode>(c);
    if (constant_kind(e) != k) mcinterr("new_datablk", "wrong type");
    if (k == DBK_REAL)
      static_cast<double *>(payload)[i] = e->f[0].r;
    else if (k == DBK_STRING)
      static_cast<uint32_t *>(payload)[i] = regbinstr(e->f[0].s);
    else
      static_cast<uint32_t *>(payload)[i] = int_of(e);
  }
  if (kind) *kind = k;
  if (size) *size = static_cast<uint32_t>(elem * static_cast<size_t>(n));
  return regbinblk(k, n, payload);
}

uint32_t new_rawblk(const void *bytes, size_t n, int prefixed) {
  size_t head = prefixed ? 4 : 0;
  auto *payload = static_cast<unsigned char *>(mcalloc(n + head));
  if (prefixed) {
    uint32_t v = static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  }
  if (n) std::memcpy(payload + head, bytes, n);
  return regbinblk(DBK_RAW, static_cast<int>(n + head), payload);
}

void defmetasym(const char *name, kvlstcell *list) {
  int kind = 0;
  uint32_t size = 0;
  uint32_t ref = new_datablk(list, &kind, &size);
  auto *rec = mcnew<kvmcmetarec>();
  rec->dataref = ref;
  rec->size = size;
  kvhte *entry = kvfindstring(kvmcs.maindict, mcintern(name), 1);
  declarename(entry, MCK_METALIST | static_cast<uint32_t>(kind), rec, 1);
}

int bldarrtypndx() {
  for (int i = 0; i < kvmcs.ntypes; ++i) {
    kvmctype *t = typerecof(MCT_FIRST + static_cast<uint32_t>(i));
    if (!t || (t->structure & MCK_STRUCTMASK) != STRUCT_ARRAY || !t->w3.ndxlist || t->ndxnamesblk) continue;
    kvlstcell *refs = nullptr;
    for (int d = t->count - 1; d >= 0; --d) {
      kvhte *set = t->w2.ndxsets ? t->w2.ndxsets[d] : nullptr;
      auto *rec = set ? static_cast<kvmcscalar *>(set->value.ptr) : nullptr;
      refs = consrefcst(refs, rec ? static_cast<uint32_t>(rec->storage) : 0);
    }
    if (!refs) continue;
    t->ndxnamesblk = new_datablk(refs, nullptr, nullptr);
    lstfree(&kvmcs.pool, refs, 0);
  }
  return 0;
}

// A Kavri problem type's component block: 0 first when `mpproblem` is reached, then the
// module types reachable from it in visiting order. A type reaching none keeps no block
// and a count of 0 (the loader then gives it the default components).
void problem_block(kvhte *sym, kvmctype *t) {
  std::vector<char> mark(4096, 0);
  std::vector<kvhte *> found;
  collecttypes(sym, mark, found);
  t->count = 0;
  if (found.empty()) return;
  std::vector<uint32_t> codes;
  // `mpproblem` once registered is the alias "&P" of its code.
  kvhte *mp = kvfindstring(kvmcs.maindict, "&P", KVDICO_FINDONLY);
  if (mp && mark[symtype(mp)]) codes.push_back(0);
  for (kvhte *m : found) codes.push_back(static_cast<uint32_t>(findtypnum(m)));
  t->count = static_cast<int>(codes.size());
  t->w2.datablock = word_block(codes.data(), t->count);
}

int bldtypeblks() {
  for (int i = 0; i < kvmcs.ntypes; ++i) {
    kvmctype *t = typerecof(MCT_FIRST + static_cast<uint32_t>(i));
    if (!t || !(t->flags & MCTF_KAVRI)) continue;
    if (t->flags & MCTF_PROBLEM) {
      problem_block(typesymof(MCT_FIRST + static_cast<uint32_t>(i)), t);
      continue;
    }
    uint32_t structure = t->structure & MCK_STRUCTMASK;
    if (structure == STRUCT_UNION && t->count > 0) {
      t->w2.datablock = word_block(t->w1.members, t->count);
    } else if (structure == STRUCT_RECORD) {
      int nfields = t->count & 0xffff;
      int state = t->count >> 16;
      if (nfields > 0) {
        t->w3.datablock = word_block(t->w2.fieldtypes, nfields);
        // The field-name list already holds string constants (see regrecfields).
        if (t->w1.fieldnames) t->fieldnamesblk = new_datablk(t->w1.fieldnames, nullptr, nullptr);
      }
      // State bits 1 (defined here) and 2 (defined elsewhere): without either the record
      // is only declared, and the writer marks it incomplete.
      if (!(state & 3)) t->structure |= 0x80000;
    }
  }
  return 0;
}
