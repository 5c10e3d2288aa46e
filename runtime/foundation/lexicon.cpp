// Lexicons: interned strings shared between models, the compiler and threads.
// Each distinct text is stored once in the lexicon's own arena; a frozen table is
// searched without the lock, by the lexicon and by its children.
// Not for: names-to-entries maps (dictionary.cpp).
#include "runtime/foundation/lexicon.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "runtime/foundation/hashmap.h"

namespace {

constexpr int kMinBuckets = 128;
constexpr int kMaxBuckets = 1 << 30;  // the count is an int
constexpr size_t kLexChunk = 4096;
constexpr size_t kEntryHeader = offsetof(kvlexentry, text);

static_assert(sizeof(std::mutex) <= sizeof(kvlexicon::lock.bytes));
static_assert(alignof(std::mutex) <= alignof(long long));
static_assert(kEntryHeader == 12, "the hash lies just in front of the text");
static_assert(sizeof(kvlexicon) % 8 == 0);

std::mutex &lock_of(kvlexicon *lex) { return *std::launder(reinterpret_cast<std::mutex *>(lex->lock.bytes)); }

// Link, hash, characters and zero byte, rounded to 8: at least 16.
size_t entry_bytes(size_t length) { return (kEntryHeader + length + 1 + 7) & ~size_t{7}; }

kvlexentry **new_table(kvlexicon *lex, int nbuckets) {
  return static_cast<kvlexentry **>(kvallocmem(&lex->mm, sizeof(kvlexentry *) * nbuckets, KVALLOC_ZERO));
}

// Byte by byte: an entry's text may be shorter than `length`, so a bulk compare
// could read past its end.
bool same_text(const char *entry, const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (entry[i] != text[i]) return false;
  return entry[length] == '\0';
}

const char *search(kvlexentry *const *buckets, int nbuckets, const char *text, size_t length, uint32_t hash) {
  for (const kvlexentry *e = buckets[hash & (nbuckets - 1)]; e != nullptr; e = e->next)
    if (e->hash == hash && same_text(e->text, text, length)) return e->text;
  return nullptr;
}

const char *search_frozen(const kvlexicon *lex, const char *text, size_t length, uint32_t hash) {
  if (lex->presbuckets == nullptr) return nullptr;
  return search(lex->presbuckets, lex->presnbuckets, text, length, hash);
}

// REQUIRES: lock held.
void double_table(kvlexicon *lex) {
  assert(lex->nbuckets < kMaxBuckets);
  const int newcount = lex->nbuckets * 2;
  kvlexentry **table = new_table(lex, newcount);
  for (int b = 0; b < lex->nbuckets; ++b) {
    for (kvlexentry *e = lex->buckets[b], *next; e != nullptr; e = next) {
      next = e->next;
      kvlexentry **head = &table[e->hash & (newcount - 1)];
      e->next = *head;
      *head = e;
    }
  }
  lex->buckets = table;  // the old table stays in the arena
  lex->nbuckets = newcount;
}

// REQUIRES: lock held, e's text absent, its hash set.
const char *link_entry(kvlexicon *lex, kvlexentry *e) {
  if (lex->nstrings > lex->nbuckets) double_table(lex);
  kvlexentry **head = &lex->buckets[e->hash & (lex->nbuckets - 1)];
  e->next = *head;
  *head = e;
  lex->nstrings++;
  return e->text;
}

// REQUIRES: lock held.
kvlexentry *new_entry(kvlexicon *lex, size_t length) {
  return static_cast<kvlexentry *>(kvallocmem(&lex->mm, entry_bytes(length), 0));
}

// REQUIRES: lock held, text absent.
const char *insert(kvlexicon *lex, const char *text, size_t length, uint32_t hash) {
  kvlexentry *e = new_entry(lex, length);
  e->hash = hash;
  std::memcpy(e->text, text, length);
  e->text[length] = '\0';
  return link_entry(lex, e);
}

// The frozen table first, without the lock; then the own table under it.
const char *lookup(kvlexicon *lex, const char *text, size_t length, bool may_insert) {
  if (length == 0 || text == nullptr) return nullptr;
  const uint32_t hash = kvhashstr(text, length);
  if (const char *found = search_frozen(lex, text, length, hash)) return found;
  std::lock_guard guard(lock_of(lex));
  if (const char *found = search(lex->buckets, lex->nbuckets, text, length, hash)) return found;
  return may_insert ? insert(lex, text, length, hash) : nullptr;
}

// Interns the text of an entry built outside the table (hash set): the entry itself
// becomes the string, or goes back when the text is there already.
const char *adopt(kvlexicon *lex, kvlexentry *e, size_t length) {
  if (const char *found = search_frozen(lex, e->text, length, e->hash)) {
    kvlexrecycle(lex, e, entry_bytes(length));
    return found;
  }
  std::lock_guard guard(lock_of(lex));
  if (const char *found = search(lex->buckets, lex->nbuckets, e->text, length, e->hash)) {
    kvrecyclemem(&lex->mm, e, entry_bytes(length));
    return found;
  }
  return link_entry(lex, e);
}

// Drops the strings since the freeze (all of them when never frozen).
// REQUIRES: lock held.
void reset_locked(kvlexicon *lex) {
  if (lex->presmark != nullptr) {
    kvfreemem(&lex->mm, lex->presmark);
  } else {
    kvfreemem(&lex->mm, reinterpret_cast<char *>(lex) + sizeof(kvlexicon));
    // Without a mark the only frozen table is a parent's: keep seeing its strings,
    // or names interned again here would stop comparing equal to the parent's.
  }
  lex->nbuckets = kMinBuckets;
  lex->nstrings = 0;
  lex->buckets = new_table(lex, kMinBuckets);
}

int table_size_for(int size) {
  int n = kMinBuckets;
  while (n < size && n < kMaxBuckets) n *= 2;
  return n;
}

}  // namespace

uint32_t kvhashstr(const char *text, size_t length) {
  uint32_t h = 0;
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    const auto *p = reinterpret_cast<const unsigned char *>(text + i);
    h = kvhashint32(h ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24));
  }
  if (i < length) {
    uint32_t w = 0;
    for (size_t k = 0; i + k < length; ++k)
      w |= static_cast<uint32_t>(static_cast<unsigned char>(text[i + k])) << (8 * k);
    h = kvhashint32(h ^ w);
  }
  return h;
}

void *kvlexalloc(kvlexicon *lex, size_t length) {
  std::lock_guard guard(lock_of(lex));
  return kvallocmem(&lex->mm, length, KVALLOC_ZERO);
}

void kvlexrecycle(kvlexicon *lex, void *block, size_t length) {
  std::lock_guard guard(lock_of(lex));
  kvrecyclemem(&lex->mm, block, length);
}

void kvdictfatal(const char *where, const char *reason) {
  kverror(nullptr, KVMSG_1_INTERNAL_ERROR_FATAL, where, reason);
  std::abort();  // the fatal row does not return
}

extern "C" {

kvlexicon *kvnewlexicon(int size, kvlexicon *parent) {
  if (size < 0) {
    if (parent == nullptr) kvdictfatal("newlexicon", "invalid use");
    std::lock_guard guard(lock_of(parent));
    parent->refcount++;
    return parent;
  }
  kvlexentry **frozen = nullptr;
  int nfrozen = 0;
  if (parent != nullptr) {
    std::lock_guard guard(lock_of(parent));
    frozen = parent->presbuckets;
    nfrozen = parent->presnbuckets;
    if (frozen == nullptr) kvdictfatal("newlexicon", "invalid use");
  }
  kvmeman mm;
  kvinitmeman(&mm, kLexChunk, KVMEM_KIND_RECYCLE);
  auto *lex = static_cast<kvlexicon *>(kvallocmem(&mm, sizeof(kvlexicon), KVALLOC_ZERO));
  lex->mm = mm;  // from here on the lexicon owns the arena that holds it
  new (lex->lock.bytes) std::mutex;
  lex->refcount = 1;
  lex->presbuckets = frozen;
  lex->presnbuckets = nfrozen;
  lex->nbuckets = parent != nullptr ? kMinBuckets : table_size_for(size);
  lex->buckets = new_table(lex, lex->nbuckets);
  return lex;
}

const char *kvregstringl(kvlexicon *lex, const char *text, size_t length) { return lookup(lex, text, length, true); }

const char *kvregstring(kvlexicon *lex, const char *text) {
  return text == nullptr ? nullptr : kvregstringl(lex, text, std::strlen(text));
}

const char *kvteststringl(kvlexicon *lex, const char *text, size_t length) { return lookup(lex, text, length, false); }

const char *kvstrcat(kvlexicon *lex, const char *a, const char *b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  // The result is written once, straight into a new entry, and hashed there: loops that
  // grow a text by appending copy each intermediate text once, not twice.
  const size_t la = std::strlen(a), lb = std::strlen(b), total = la + lb;
  kvlexentry *e;
  {
    std::lock_guard guard(lock_of(lex));
    e = new_entry(lex, total);
  }
  std::memcpy(e->text, a, la);
  std::memcpy(e->text + la, b, lb);
  e->text[total] = '\0';
  e->hash = kvhashstr(e->text, total);
  return adopt(lex, e, total);
}

const char *kvstrdif(kvlexicon *lex, const char *text, const char *suffix) {
  if (text == nullptr || text == suffix) return nullptr;
  if (suffix == nullptr) return text;
  const size_t lt = std::strlen(text), ls = std::strlen(suffix);
  if (ls >= lt || std::memcmp(text + lt - ls, suffix, ls) != 0) return text;
  return kvregstringl(lex, text, lt - ls);
}

int kvlexsetpres(kvlexicon *lex) {
  if (lex == nullptr) kvdictfatal("lexsetpres", "NULL");
  std::lock_guard guard(lock_of(lex));
  if (lex->refcount != 1) return 0;
  void *freepos = kvnextmemblk(&lex->mm, nullptr);
  if (lex->presmark != nullptr && freepos == lex->presmark) return 0;
  lex->presmark = freepos;
  if (lex->presbuckets == nullptr) {
    lex->presbuckets = lex->buckets;
    lex->presnbuckets = lex->nbuckets;
    reset_locked(lex);
  } else if (lex->nstrings > 0) {
    kvdictfatal("lexsetpres", "multiple setpres");
  }
  return 0;
}

void kvlexreset(kvlexicon *lex) {
  if (lex == nullptr) kvdictfatal("lexreset", "NULL");
  std::lock_guard guard(lock_of(lex));
  if (lex->refcount == 1) reset_locked(lex);
}

void kvdellexicon(kvlexicon *lex) {
  if (lex == nullptr) kvdictfatal("dellexicon", "NULL");
  int before;
  {
    std::lock_guard guard(lock_of(lex));
    before = lex->refcount--;
  }
  if (before > 1) return;
  lock_of(lex).~mutex();
  kvmeman mm = lex->mm;  // the record lives in the arena being cleared
  kvclearmeman(&mm);
}

size_t kvlexsize(kvlexicon *lex) {
  std::lock_guard guard(lock_of(lex));
  return kvsizememan(&lex->mm);
}

int64_t kvlexentsize(kvlexicon *, void *, const char *text, int) {
  return text == nullptr ? 0 : static_cast<int64_t>(entry_bytes(std::strlen(text)));
}

}  // extern "C"
