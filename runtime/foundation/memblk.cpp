// Memory blocks: descriptor tokens (SipHash-2-4 under two per-process random keys, over
// the descriptor's address, data pointer and size), registering the empty descriptors
// a host or the runtime set up, freeing descriptors, and the named blocks of a model.
// Not for: reading or writing blocks (drv_mem.cpp).
#include "runtime/foundation/memblk.h"

#include <cstdlib>
#include <cstring>

#include "platform/kvplat_fs.h"
#include "platform/kvplat_mem.h"
#include "runtime/foundation/hostnamed.h"
#include "runtime/foundation/kvstate.h"

namespace {

struct TokenKeys {
  uint64_t k0, k1;
};

// Drawn once per process; the address mixed in covers a failing random source.
const TokenKeys &token_keys() {
  static const TokenKeys keys = [] {
    unsigned char bytes[16] = {};
    kvplat::random_bytes(bytes);
    TokenKeys k;
    std::memcpy(&k, bytes, sizeof k);
    k.k0 ^= reinterpret_cast<uintptr_t>(&k);
    return k;
  }();
  return keys;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sipround(uint64_t v[4]) {
  v[0] += v[1];
  v[1] = rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotl(v[0], 32);
  v[2] += v[3];
  v[3] = rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotl(v[2], 32);
}

// SipHash-2-4 of three 64-bit words.
uint64_t siphash3(const TokenKeys &k, const uint64_t words[3]) {
  uint64_t v[4] = {k.k0 ^ 0x736f6d6570736575ULL, k.k1 ^ 0x646f72616e646f6dULL, k.k0 ^ 0x6c7967656e657261ULL,
                   k.k1 ^ 0x7465646279746573ULL};
  auto absorb = [&v](uint64_t m) {
    v[3] ^= m;
    sipround(v);
    sipround(v);
    v[0] ^= m;
  };
  for (int i = 0; i < 3; ++i) absorb(words[i]);
  absorb(uint64_t{24} << 56);  // length byte of a 24-byte message, no tail
  v[2] ^= 0xff;
  for (int i = 0; i < 4; ++i) sipround(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

bool is_empty(const kvmemblkdesc *d) { return !d->data && d->size == 0; }

// The token of a descriptor at `address`; never 0 for a non-empty one.
uint64_t token_of(const void *address, const kvmemblkdesc *d) {
  if (is_empty(d)) return 0;
  const uint64_t words[3] = {reinterpret_cast<uintptr_t>(address), reinterpret_cast<uintptr_t>(d->data), d->size};
  uint64_t t = siphash3(token_keys(), words);
  return t ? t : 1;
}

// The empty descriptors registered with kvsetupmemblk are the host's (hostnamed.h). An
// empty descriptor carries no token, so this is what tells one set up for a model from
// any 24 zero bytes. An entry ends when its descriptor is filled (the token takes over)
// or freed.
uint64_t key_of(const void *desc) { return reinterpret_cast<uintptr_t>(desc); }

void enrol(const void *desc) { kvhostnamed_add(kvhostkind::emptyblock, key_of(desc), 0); }
void withdraw(const void *desc) { kvhostnamed_remove(kvhostkind::emptyblock, key_of(desc), 0); }
bool enrolled(const void *desc) { return kvhostnamed_has(kvhostkind::emptyblock, key_of(desc), 0); }

// Stores the token of a descriptor where it is.
void seal(kvmemblkdesc *desc) { desc->token = token_of(desc, desc); }

kvhte *list_entry(kvmodel *model, bool create) {
  return kvfindstring(model->dico, kvmemblklist, create ? 1 : KVDICO_FINDONLY);
}

// An entry of level 0 or a preserved one is shadowed at level 1 before it changes.
kvhte *writable(kvmodel *model, kvhte *entry) {
  if (entry->level > 0) return entry;
  kvhte *copy = kvduphtentry(model->dico, entry, 1);
  copy->type = entry->type;
  copy->value = entry->value;
  return copy;
}

kvhte *first_named(kvmodel *model) {
  kvhte *list = list_entry(model, false);
  return list ? static_cast<kvhte *>(list->value.ptr) : nullptr;
}

}  // namespace

bool kvmemdescvalid(const kvmemblkdesc *desc) { return desc->token == token_of(desc, desc); }

bool kvmemdescat(uint64_t address, bool bymodel, kvmemblkdesc *copy) {
  const auto *at = reinterpret_cast<const kvmemblkdesc *>(static_cast<uintptr_t>(address));
  if (!kvplat::copy_if_readable(at, copy, sizeof *copy) || copy->token != token_of(at, copy)) return false;
  return !bymodel || !is_empty(copy) || enrolled(at);
}

void kvmemdescstore(kvmemblkdesc *desc, void *data, uint64_t size) {
  desc->data = data;
  desc->size = size;
  seal(desc);
  if (!is_empty(desc)) withdraw(desc);
}

void kvmemdescclear(kvmemblkdesc *desc) {
  std::free(desc->data);
  *desc = kvmemblkdesc{};
  withdraw(desc);
}

kvmemblk *kvmemnamed(kvhte *entry) {
  if (!entry || (entry->type & KV_TYP_KINDMASK) != kvmemblkkind) return nullptr;
  return static_cast<kvmemblk *>(entry->value.ptr);
}

kvmemblk *kvmemnewnamed(kvmodel *model, kvhte *entry) {
  entry = writable(model, entry);
  kvhte *list = writable(model, list_entry(model, true));
  auto *h = static_cast<kvmemblk *>(kvallocmem(&model->mem, sizeof(kvmemblk), KVALLOC_ZERO));
  h->entry = entry;
  h->next = list->value.ptr;
  h->pos = -1;
  h->step = kvmemdefstep;
  entry->type = kvmemblkkind;
  entry->value.ptr = h;
  list->value.ptr = entry;
  return h;
}

int kvmemdelnamed(kvmodel *model, kvhte *entry) {
  kvmemblk *h = kvmemnamed(entry);
  if (h->pos != -1) return 4;
  kvhte *list = writable(model, list_entry(model, true));
  void **link = &list->value.ptr;
  while (*link && *link != entry) link = &kvmemnamed(static_cast<kvhte *>(*link))->next;
  if (*link) *link = h->next;
  std::free(h->data);
  kvrecyclemem(&model->mem, h, sizeof(kvmemblk));
  entry->type &= ~KV_TYP_KINDMASK;
  entry->value.ptr = nullptr;
  return 0;
}

uint64_t kvmemblkstotal(kvmodel *model) {
  uint64_t total = 0;
  for (kvhte *e = first_named(model); e; e = static_cast<kvhte *>(kvmemnamed(e)->next))
    if (kvmemnamed(e)->data) total += kvmemnamed(e)->size;
  return total;
}

void kvfreememblks(kvmodel *model) {
  for (kvhte *e = first_named(model); e; e = static_cast<kvhte *>(kvmemnamed(e)->next)) {
    kvmemblk *h = kvmemnamed(e);
    std::free(h->data);
    h->data = nullptr;
    h->size = 0;
  }
}

extern "C" {

// Also registers an empty descriptor, so that a model may name it; the registration
// ends when the descriptor is filled or freed (KVDAfreememblk, delete).
KAVRI_EXPORT void kvsetupmemblk(kvmemblkdesc *desc) {
  if (!desc) return;
  seal(desc);
  if (is_empty(desc))
    enrol(desc);
  else
    withdraw(desc);
}

KAVRI_EXPORT int KVDAfreememblk(kvmemblkdesc *desc) {
  if (!desc || !kvmemdescvalid(desc)) return 1;
  kvmemdescclear(desc);
  return 0;
}

}  // extern "C"
