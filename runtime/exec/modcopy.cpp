// Copies of a loaded model: a new model on the same code, constant data, types and
// module bindings as its source, with global data, bound routine tables, dictionaries
// and module contexts of its own. A copy of a copy is made from the source, which the
// copy keeps alive (one more reference).
// Not for: sharing data between a copy and its owner (modshare.cpp).
#include <cstring>
#include <unordered_map>
#include <vector>

#include "runtime/exec/bimload.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/refs.h"

namespace {

// Where the copy's own data lies for each block of the source: pointers into the
// source's global regions and deferred reference blocks move to the same offsets there.
struct Relocation {
  const kvmodel *source;
  kvmodel *copy;
  std::vector<std::vector<char *>> defcopies;  // per block, per deferred block

  void *move(void *p) const {
    auto *q = static_cast<char *>(p);
    if (!q) return p;
    for (int b = 0; b < source->nblocks; ++b) {
      const kvcodeblock &from = source->blocks[b];
      if (from.globregion && q >= from.globregion && q < from.globregion + from.globbytes)
        return copy->blocks[b].globregion + (q - from.globregion);
      for (int d = 0; d < from.nbdefblocks; ++d) {
        char *start = from.constdata + from.defblocks[d].offset;
        if (q >= start && q < start + 8 * uint64_t{from.defblocks[d].count})
          return defcopies[static_cast<size_t>(b)][static_cast<size_t>(d)] + (q - start);
      }
    }
    // Per-run module context cells are the copy's own.
    if (source->dsoctx && q >= reinterpret_cast<const char *>(source->dsoctx) &&
        q < reinterpret_cast<const char *>(source->dsoctx + source->maxdsonum + 1))
      return reinterpret_cast<char *>(copy->dsoctx) + (q - reinterpret_cast<const char *>(source->dsoctx));
    return p;
  }
};

template <class T>
T *copy_array(kvmodel *model, const T *from, size_t n) {
  if (!from || n == 0) return nullptr;
  auto *to = static_cast<T *>(kvallocmem(&model->mem, sizeof(T) * n, 0));
  std::memcpy(static_cast<void *>(to), from, sizeof(T) * n);
  return to;
}

// The copy's code blocks: shared code and constants, own globals and tables.
void copy_blocks(Relocation &r) {
  const kvmodel *src = r.source;
  kvmodel *copy = r.copy;
  copy->nblocks = src->nblocks;
  copy->blocks = copy_array(copy, src->blocks, static_cast<size_t>(src->nblocks));
  r.defcopies.resize(static_cast<size_t>(src->nblocks));
  for (int b = 0; b < src->nblocks; ++b) {
    kvcodeblock &cb = copy->blocks[b];
    const kvcodeblock &from = src->blocks[b];
    cb.globregion =
        from.globbytes ? static_cast<char *>(kvallocmem(&copy->mem, from.globbytes, KVALLOC_ZERO)) : nullptr;
    for (int d = 0; d < from.nbdefblocks; ++d) {
      const uint64_t bytes = 8 * uint64_t{from.defblocks[d].count};
      r.defcopies[static_cast<size_t>(b)].push_back(
          static_cast<char *>(kvallocmem(&copy->mem, bytes ? bytes : 8, KVALLOC_ZERO)));
    }
    cb.symbols = copy_array(copy, from.symbols, static_cast<size_t>(from.nbsymbols));
    cb.dico = b == 0 ? copy->dico : kvnewdico(copy->lexicon, 0, b);
  }
  copy->dsoctx = static_cast<void **>(kvallocmem(&copy->mem, sizeof(void *) * (src->maxdsonum + 1), KVALLOC_ZERO));
  copy->dsopars = static_cast<void **>(kvallocmem(&copy->mem, sizeof(void *) * (src->maxdsonum + 1), KVALLOC_ZERO));
  for (int b = 0; b < src->nblocks; ++b) {
    kvcodeblock &cb = copy->blocks[b];
    const kvcodeblock &from = src->blocks[b];
    cb.globals = copy_array(copy, from.globals, static_cast<size_t>(from.nbglobals));
    for (int k = 0; k < cb.nbglobals; ++k) cb.globals[k] = r.move(cb.globals[k]);
    // The bound table holds the default entry 0 before its nbroutines routines.
    cb.routines = copy_array(copy, from.routines, static_cast<size_t>(from.nbroutines) + 1);
    for (int k = 0; cb.routines && k <= cb.nbroutines; ++k)
      cb.routines[k].ctxcell = static_cast<void **>(r.move(cb.routines[k].ctxcell));
    for (int d = 0; d < from.nbdefblocks; ++d) {
      const auto *words = reinterpret_cast<void *const *>(from.constdata + from.defblocks[d].offset);
      auto *to = reinterpret_cast<void **>(r.defcopies[static_cast<size_t>(b)][static_cast<size_t>(d)]);
      for (uint32_t k = 0; k < from.defblocks[d].count; ++k) to[k] = r.move(words[k]);
    }
  }
}

// The dictionary of a name in block b, as the loader chose it: the block's own for
// hidden names (except "!!" and "!@" names, the exact "!@" staying in the block's).
kvdico *dico_of(kvmodel *copy, int b, const char *name) {
  if (name[0] != '!') return copy->dico;
  if ((std::strncmp(name, "!!", 2) == 0 || std::strncmp(name, "!@", 2) == 0) && std::strcmp(name, "!@") != 0)
    return copy->dico;
  return copy->blocks[b].dico;
}

// Symbol entries again in the copy's dictionaries: same kinds, values moved; a routine's
// overloads become further entries of the same name.
void copy_symbols(Relocation &r) {
  const kvmodel *src = r.source;
  kvmodel *copy = r.copy;
  std::unordered_map<const kvhte *, kvhte *> made;
  const auto remake = [&](int b, const kvhte *e) {
    if (auto it = made.find(e); it != made.end()) return it->second;
    kvdico *dico = dico_of(copy, b, e->name);
    kvhte *mine = kvfindstring(dico, e->name, KVDICO_FINDONLY);
    mine = mine ? kvduphtentry(dico, mine, mine->level) : kvfindstring(dico, e->name, 0);
    mine->type = e->type;
    mine->value.ptr = r.move(e->value.ptr);
    made[e] = mine;
    return mine;
  };
  for (int b = 0; b < src->nblocks; ++b) {
    kvcodeblock &cb = copy->blocks[b];
    for (int i = 0; i < cb.nbsymbols; ++i)
      if (cb.symbols[i]) cb.symbols[i] = remake(b, cb.symbols[i]);
  }
  // Entries no block lists (metadata joined at load, packages, hidden entries).
  for (int b = 0; b < src->nblocks; ++b) {
    kvdico *from = b == 0 ? src->dico : src->blocks[b].dico;
    if (!from || (b > 0 && from == src->dico)) continue;
    int bucket = -1;
    for (kvhte *e = kvgetnexthte(from, &bucket, nullptr); e; e = kvgetnexthte(from, &bucket, e))
      if (!made.count(e) && !kvfindstring(dico_of(copy, b, e->name), e->name, KVDICO_FINDONLY)) remake(b, e);
  }
}

}  // namespace

kvmodel *kvclonemodel(kvexecctx *ctx, int number) {
  kvst_mainlock lock(true);
  kvmodel *found = kvfindmodel(ctx, nullptr, number);
  if (!found || (found->flags & KVMOD_NORUN)) return nullptr;
  kvmodel *owner = nullptr;
  if (ctx && ctx->model == found && (found->flags & KVMOD_SHARED))
    for (owner = found; owner->shareowner;) owner = owner->shareowner;
  kvmodel *src = found;
  while (src->origin) src = src->origin;

  kvmodel *copy = kvnewmodel(nullptr, 0, 0, 0, src);
  if (kvsetmodname(ctx, copy, "*") != 0) {
    kvfreemodel(copy);
    return nullptr;
  }
  copy->flags = src->flags & (KVMOD_FORWARD | KVMOD_SHARED);
  copy->bimprefix = src->bimprefix;
  copy->pkgnames = src->pkgnames;
  copy->nbdsos = src->nbdsos;
  copy->maxdsonum = src->maxdsonum;
  copy->dsos = src->dsos;
  copy->dsonums = src->dsonums;
  copy->dsovers = src->dsovers;
  copy->dsoranks = src->dsoranks;
  copy->codebase = src->codebase;
  copy->codesize = src->codesize;
  copy->haslineinfo = src->haslineinfo;
  copy->shareable = src->shareable;
  copy->sigchecks = src->sigchecks;
  Relocation r{src, copy, {}};
  copy_blocks(r);
  copy->nbtypes = src->nbtypes;
  copy->types = copy_array(copy, src->types, static_cast<size_t>(src->nbtypes));
  for (int i = 0; i < copy->nbtypes; ++i) copy->types[i].owner = static_cast<void **>(r.move(copy->types[i].owner));
  // Reference cursors are interned per model: the copy's cursor types get empty tables.
  copy->nbrefcsr = src->nbrefcsr;
  copy->refcsrcells = copy_array(copy, src->refcsrcells, static_cast<size_t>(src->nbrefcsr));
  for (int k = 0; k < copy->nbrefcsr; ++k) copy->refcsrcells[k] = kvreftab{};
  for (int i = 0, k = 0; i < copy->nbtypes; ++i)
    if (kvtwkind(copy->types[i].type) == KV_TYP_REFCURSOR && k < copy->nbrefcsr)
      kvrefcsrtab(&copy->types[i]) = &copy->refcsrcells[k++];
  copy->nbpbcomps = src->nbpbcomps;
  copy->pbcomps = src->pbcomps;
  copy->nbroutines = src->nbroutines;
  copy->routines = copy_array(copy, src->routines, static_cast<size_t>(src->nbroutines) + 1);
  for (int k = 0; copy->routines && k <= copy->nbroutines; ++k)
    copy->routines[k].ctxcell = static_cast<void **>(r.move(copy->routines[k].ctxcell));
  copy_symbols(r);
  // The lexicon, on top of the source's frozen texts, already holds the copy's name:
  // it stays open (what runs intern there stays until the copy goes); resets return
  // the dictionary to this state.
  kvmarkmodelbase(copy, 1);
  kvdicosetpres(copy->dico);
  copy->flags |= KVMOD_RESET;
  copy->origin = src;
  copy->shareowner = owner;
  ++src->refcount;
  return copy;
}

namespace {

bool empty_text(const char *t) { return !t || !*t; }

// A model number written in decimal, 1 to 2147483646; 0 otherwise.
int model_number(const char *text) {
  if (!text || !*text) return 0;
  int64_t n = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + (*p - '0');
    if (n > 2147483646) return 0;
  }
  return static_cast<int>(n);
}

}  // namespace

kvmodel *kvloadmodsec(kvexecctx *ctx, const char *fname, const char *name, const char *options, const char *keyarg,
                      const char *keydata, const char *extra) {
  kvmodel *model;
  const int number = model_number(fname);
  if (options && std::strcmp(options, "!CLONE!") == 0 && name && std::strcmp(name, "*") == 0 && number > 0 &&
      empty_text(keyarg) && empty_text(keydata) && empty_text(extra))
    model = kvclonemodel(ctx, number);
  else
    model = kvloadmodel(ctx, fname, name, options, keyarg, keydata, extra);
  kvmodel *launcher = ctx ? ctx->model : nullptr;
  if (model && launcher && launcher->monitor &&
      launcher->monitor(launcher->monitordata, 1, model, static_cast<int>(sizeof(kvmodel))) < 0) {
    kvunloadmod(ctx, model);
    return nullptr;
  }
  return model;
}
