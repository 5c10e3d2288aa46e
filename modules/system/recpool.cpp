// The record pool of a run: module objects (texts, dates, parse contexts...) carved from
// 2048-byte slabs, with one free list per record kind. Slabs go only with the run, so a
// released record is reused but never returned to the heap.
#include <cstdlib>

#include "sysmod.h"

namespace {

constexpr int kSlabBytes = 2048;

// A slab begins with the link to the older slab and its free byte count; records are
// carved from the end of its free space.
struct slabhead {
  slabhead *next;
  int64_t freebytes;
};
static_assert(sizeof(slabhead) == 16);

void *carve(kvexecctx *ctx, syscontext *c, int size) {
  auto *slab = static_cast<slabhead *>(c->slabs);
  if (!slab || slab->freebytes < size) {
    slab = static_cast<slabhead *>(std::malloc(kSlabBytes));
    if (!slab) {
      sysmsg(ctx, "SYSTEM: Out of memory error.\n");
      return nullptr;
    }
    slab->next = static_cast<slabhead *>(c->slabs);
    slab->freebytes = kSlabBytes - static_cast<int64_t>(sizeof(slabhead));
    c->slabs = slab;
  }
  slab->freebytes -= size;
  return reinterpret_cast<char *>(slab + 1) + slab->freebytes;
}

}  // namespace

void *sysrecalloc(kvexecctx *ctx, syscontext *c, int list, int size) {
  if (void *rec = c->freelists[list]) {
    c->freelists[list] = *static_cast<void **>(rec);
    return rec;
  }
  return carve(ctx, c, size);
}

void sysrecfree(syscontext *c, int list, void *rec) {
  *static_cast<void **>(rec) = c->freelists[list];
  c->freelists[list] = rec;
}

void sysrecclear(syscontext *c) {
  for (auto *slab = static_cast<slabhead *>(c->slabs); slab;) {
    slabhead *next = slab->next;
    std::free(slab);
    slab = next;
  }
  c->slabs = nullptr;
  for (void *&head : c->freelists) head = nullptr;
}

int syscountslabs(const syscontext *c) {
  int n = 0;
  for (auto *slab = static_cast<const slabhead *>(c->slabs); slab; slab = slab->next) ++n;
  return n;
}
