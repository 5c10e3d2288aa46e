// Scoped dictionaries: interned names to entries ordered by scope level, so the
// innermost declaration is found first and a whole scope is dropped at once.
// Entries live in the dictionary's lexicon's arena. Behind the published record each
// dictionary notes, per scope level, the names linked at that level, so that closing a
// scope visits only the buckets that scope touched. Not for: interning itself
// (lexicon.cpp); a dictionary has no lock, its user serialises access.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <type_traits>

#include "kvda_rt.h"
#include "runtime/foundation/lexicon.h"

namespace {

constexpr int kMinBuckets = 16;
constexpr int kMaxBuckets = 1 << 30;  // the count is an int

// Returned for a null name; callers only read it.
const kvhte kZeroEntry{};

// Names linked at one scope level since that level was last cleared (a name may be
// noted more than once, or stay noted after its entry moved: clearing tolerates both).
struct ScopeNames {
  const char **names;
  int count;
  int capacity;
};

// The published record and, behind it, the scope notes (levels 1 and above; level 0
// and the preserved level -1 are dropped only by a walk over every bucket).
struct DicoRecord {
  kvdico dico;
  ScopeNames *scopes;  // indexed by level, nscopes of them
  int nscopes;
};
static_assert(std::is_standard_layout_v<DicoRecord> && offsetof(DicoRecord, dico) == 0);

DicoRecord *record_of(kvdico *dico) { return reinterpret_cast<DicoRecord *>(dico); }

size_t table_bytes(int nbuckets) { return sizeof(kvhte *) * static_cast<size_t>(nbuckets); }

kvhte **new_table(kvdico *dico, int nbuckets) {
  return static_cast<kvhte **>(kvlexalloc(dico->lexicon, table_bytes(nbuckets)));
}

kvhte **bucket_in(kvhte **buckets, int nbuckets, const char *name) {
  assert(name != nullptr);
  return &buckets[kvinternedhash(name) & static_cast<uint32_t>(nbuckets - 1)];
}

kvhte **bucket_of(kvdico *dico, const char *name) { return bucket_in(dico->buckets, dico->nbuckets, name); }

kvhte *first_of_name(kvhte *chain, const char *name) {
  while (chain != nullptr && chain->name != name) chain = chain->next;
  return chain;
}

// Grows an array of the lexicon's arena to at least `needed` elements.
template <class T>
void reserve_in(kvlexicon *lex, T *&items, int &capacity, int needed) {
  if (needed <= capacity) return;
  const int grown = std::max({needed, capacity * 2, 8});
  auto *bigger = static_cast<T *>(kvlexalloc(lex, sizeof(T) * static_cast<size_t>(grown)));
  if (items != nullptr) {
    std::copy_n(items, capacity, bigger);
    kvlexrecycle(lex, items, sizeof(T) * static_cast<size_t>(capacity));
  }
  items = bigger;
  capacity = grown;
}

void note_in_scope(kvdico *dico, const char *name, int level) {
  if (level <= 0) return;
  DicoRecord *r = record_of(dico);
  reserve_in(dico->lexicon, r->scopes, r->nscopes, level + 1);
  ScopeNames &scope = r->scopes[level];
  reserve_in(dico->lexicon, scope.names, scope.capacity, scope.count + 1);
  scope.names[scope.count++] = name;
}

void forget_scopes(kvdico *dico) {
  DicoRecord *r = record_of(dico);
  for (int level = 0; level < r->nscopes; ++level) r->scopes[level].count = 0;
}

// Gives the notes back to the lexicon. A preserve, or a reset (after which the lexicon
// drops what it allocated since the preserve), must not leave the record pointing at them.
void release_scopes(kvdico *dico) {
  DicoRecord *r = record_of(dico);
  for (int level = 0; level < r->nscopes; ++level) {
    ScopeNames &scope = r->scopes[level];
    if (scope.names != nullptr) kvlexrecycle(dico->lexicon, scope.names, sizeof(const char *) * scope.capacity);
  }
  if (r->scopes != nullptr) kvlexrecycle(dico->lexicon, r->scopes, sizeof(ScopeNames) * r->nscopes);
  r->scopes = nullptr;
  r->nscopes = 0;
}

// Links `e` in front of the entries of its level and below (the innermost first).
void link_by_level(kvdico *dico, kvhte **head, kvhte *e) {
  while (*head != nullptr && (*head)->level > e->level) head = &(*head)->next;
  e->next = *head;
  *head = e;
  note_in_scope(dico, e->name, e->level);
}

// Links `e` behind the entries of its level and above: keeps the order of equal levels.
void link_keeping_order(kvhte **head, kvhte *e) {
  while (*head != nullptr && (*head)->level >= e->level) head = &(*head)->next;
  e->next = *head;
  *head = e;
}

bool unlink(kvhte **head, kvhte *e) {
  while (*head != nullptr && *head != e) head = &(*head)->next;
  if (*head == nullptr) return false;
  *head = e->next;
  return true;
}

void check_did(const kvdico *dico, const kvhte *e, const char *where) {
  if (e->did != dico->did) kvdictfatal(where, "different did in operation");
}

// Moves every entry into `target` (zeroed, `count` buckets) and makes it current.
void rehash(kvdico *dico, kvhte **target, int count) {
  for (int b = 0; b < dico->nbuckets; ++b) {
    for (kvhte *e = dico->buckets[b], *next; e != nullptr; e = next) {
      next = e->next;
      link_keeping_order(bucket_in(target, count, e->name), e);
    }
  }
  if (dico->buckets != dico->presbuckets) kvlexrecycle(dico->lexicon, dico->buckets, table_bytes(dico->nbuckets));
  dico->buckets = target;
  dico->nbuckets = count;
  dico->growat = count + 1;
}

// Every way of adding an entry calls this first: chains stay short however the entries
// come (declarations, duplicates for inner scopes, moves from other dictionaries).
void make_room_for_entry(kvdico *dico) {
  if (dico->nentries < dico->growat || dico->nbuckets >= kMaxBuckets) return;
  const int count = dico->nbuckets * 2;
  rehash(dico, new_table(dico, count), count);
}

kvhte *new_entry(kvdico *dico, const char *name, int level) {
  auto *e = static_cast<kvhte *>(kvlexalloc(dico->lexicon, sizeof(kvhte)));
  e->name = name;
  e->level = static_cast<int16_t>(level);
  e->did = dico->did;
  return e;
}

void recycle_entry(kvdico *dico, kvhte *e) { kvlexrecycle(dico->lexicon, e, sizeof(kvhte)); }

// Unlinks and recycles the entries above `level` at the front of one chain.
void clear_chain_above(kvdico *dico, kvhte **head, int level) {
  while (*head != nullptr && (*head)->level > level) {
    kvhte *e = *head;
    *head = e->next;
    dico->nentries--;
    recycle_entry(dico, e);
  }
}

// Unlinks `e` from its chain in `dico`; entries that shadowed it shadow what it shadowed.
void detach(kvdico *dico, kvhte *e) {
  kvhte **head = bucket_of(dico, e->name);
  for (kvhte *x = *head; x != nullptr && x != e; x = x->next)
    if (x->next_same == e) x->next_same = e->next_same;
  if (!unlink(head, e)) kvdictfatal("chdicohte", "NULL");
  dico->nentries--;
}

}  // namespace

extern "C" {

kvdico *kvnewdico(kvlexicon *lex, int size, int did) {
  auto *dico = &static_cast<DicoRecord *>(kvlexalloc(lex, sizeof(DicoRecord)))->dico;
  int count = kMinBuckets;
  while (count < size && count < kMaxBuckets) count *= 2;
  dico->lexicon = lex;
  dico->did = static_cast<int16_t>(did);
  dico->nbuckets = count;
  dico->buckets = new_table(dico, count);
  dico->growat = count + 1;
  dico->presnbuckets = count;
  return dico;
}

kvhte *kvfindrstring(kvdico *dico, const char *name, int level) {
  if (name == nullptr) return const_cast<kvhte *>(&kZeroEntry);
  if (kvhte *found = first_of_name(*bucket_of(dico, name), name)) return found;
  if (level == KVDICO_FINDONLY) return nullptr;
  make_room_for_entry(dico);
  kvhte *e = new_entry(dico, name, level);
  link_by_level(dico, bucket_of(dico, name), e);
  dico->nentries++;
  return e;
}

kvhte *kvfindstring(kvdico *dico, const char *text, int level) {
  return kvfindrstring(dico, kvregstring(dico->lexicon, text), level);
}

kvhte *kvfindstringl(kvdico *dico, const char *text, size_t length, int level) {
  return kvfindrstring(dico, kvregstringl(dico->lexicon, text, length), level);
}

kvhte *kvduphtentry(kvdico *dico, kvhte *entry, int level) {
  check_did(dico, entry, "duphtentry");
  if (level < entry->level) kvdictfatal("duphtentry", "HTE duplication not possible (level)");
  make_room_for_entry(dico);
  kvhte **head = bucket_of(dico, entry->name);
  kvhte *e = new_entry(dico, entry->name, level);
  e->next_same = first_of_name(*head, entry->name);
  link_by_level(dico, head, e);
  dico->nentries++;
  return e;
}

void kvchlevhte(kvdico *dico, kvhte *entry, int level) {
  check_did(dico, entry, "chlevhte");
  if (level == entry->level) return;
  kvhte **head = bucket_of(dico, entry->name);
  const bool raising = level > entry->level;
  if (raising ? first_of_name(*head, entry->name) != entry
              : entry->next_same != nullptr && level < entry->next_same->level)
    kvdictfatal("chlevhte", "Complex Change Hte Level not implemented");
  if (!unlink(head, entry)) kvdictfatal("chlevhte", "NULL");
  entry->level = static_cast<int16_t>(level);
  link_by_level(dico, head, entry);
}

void kvchdicohte(kvdico *from, kvhte *entry, kvdico *to, int level) {
  if (from == to) return;
  check_did(from, entry, "chdicohte");
  detach(from, entry);
  entry->next = nullptr;
  entry->next_same = nullptr;
  entry->did = to->did;
  entry->level = static_cast<int16_t>(level);
  make_room_for_entry(to);
  kvhte **head = bucket_of(to, entry->name);
  if (kvhte *same = first_of_name(*head, entry->name)) {
    if (same->type == 0 && same->value.i == 0) {
      if (same->next_same != nullptr) kvdictfatal("chdicohte", "next_same<>NULL");
      unlink(head, same);
      to->nentries--;
      recycle_entry(to, same);
    } else if (same->level > level) {
      kvdictfatal("chdicohte", "htl->level>newlevel");
    } else {
      entry->next_same = same;
    }
  }
  link_by_level(to, head, entry);
  to->nentries++;
}

void kvclearlevel(kvdico *dico, int level) {
  DicoRecord *r = record_of(dico);
  if (level < 0) {  // level 0 is not noted: every chain is looked at
    for (int b = 0; b < dico->nbuckets; ++b) clear_chain_above(dico, &dico->buckets[b], level);
    forget_scopes(dico);
    return;
  }
  for (int above = r->nscopes - 1; above > level; --above) {
    ScopeNames &scope = r->scopes[above];
    for (int k = 0; k < scope.count; ++k) clear_chain_above(dico, bucket_of(dico, scope.names[k]), level);
    scope.count = 0;
  }
}

void kvdicosetpres(kvdico *dico) {
  if (dico == nullptr) kvdictfatal("dicosetpres", "NULL");
  if (dico->presbuckets != nullptr && dico->presbuckets != dico->buckets)
    kvlexrecycle(dico->lexicon, dico->presbuckets, table_bytes(dico->presnbuckets));
  dico->presbuckets = dico->buckets;
  dico->presnbuckets = dico->nbuckets;
  for (int b = 0; b < dico->nbuckets; ++b)
    for (kvhte *e = dico->buckets[b]; e != nullptr && e->level >= 0; e = e->next) e->level = -1;
  release_scopes(dico);
}

void kvdicoreset(kvdico *dico) {
  if (dico == nullptr) kvdictfatal("dicoreset", "NULL");
  release_scopes(dico);
  if (dico->presbuckets == nullptr) {  // back to empty; old entries stay in the arena
    dico->nbuckets = dico->presnbuckets;
    dico->buckets = new_table(dico, dico->nbuckets);
    dico->growat = dico->nbuckets + 1;
    dico->nentries = 0;
    return;
  }
  for (int b = 0; b < dico->nbuckets; ++b) {
    kvhte **head = &dico->buckets[b];
    while (*head != nullptr && (*head)->level >= 0) {
      *head = (*head)->next;
      dico->nentries--;
    }
  }
  if (dico->buckets != dico->presbuckets) {
    std::fill_n(dico->presbuckets, dico->presnbuckets, nullptr);
    rehash(dico, dico->presbuckets, dico->presnbuckets);
  }
}

void kvdeldico(kvdico *dico) {
  if (dico == nullptr) kvdictfatal("deldico", "NULL");
  for (int b = 0; b < dico->nbuckets; ++b) {
    for (kvhte *e = dico->buckets[b], *next; e != nullptr; e = next) {
      next = e->next;
      recycle_entry(dico, e);
    }
  }
  kvlexrecycle(dico->lexicon, dico->buckets, table_bytes(dico->nbuckets));
  release_scopes(dico);
  kvlexrecycle(dico->lexicon, record_of(dico), sizeof(DicoRecord));
}

int kvgetallhtes(kvdico *dico, kvhte **out, int max) {
  if (out == nullptr || max <= 0) return dico->nentries;
  int n = 0;
  for (int b = 0; b < dico->nbuckets && n < max; ++b)
    for (kvhte *e = dico->buckets[b]; e != nullptr && n < max; e = e->next) out[n++] = e;
  return dico->nentries;
}

kvhte *kvgetnexthte(kvdico *dico, int *bucket, kvhte *prev) {
  if (dico == nullptr) return nullptr;
  int b = 0;
  if (prev != nullptr && *bucket >= 0 && *bucket < dico->nbuckets) {
    if (prev->next != nullptr) return prev->next;
    b = *bucket + 1;
  }
  for (; b < dico->nbuckets; ++b) {
    if (dico->buckets[b] != nullptr) {
      *bucket = b;
      return dico->buckets[b];
    }
  }
  *bucket = dico->nbuckets;
  return nullptr;
}

}  // extern "C"
