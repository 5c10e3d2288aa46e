// Internal side of lexicons: the string hash, the interned-string layout that
// dictionaries read, and the locked memory operations dictionaries use. The
// exported operations are in kvda_rt.h.
#ifndef KVDA_RUNTIME_FOUNDATION_LEXICON_H
#define KVDA_RUNTIME_FOUNDATION_LEXICON_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvda_rt.h"

// A string of a lexicon: the interned pointer is `text`, so the hash lies just
// in front of the first character.
struct kvlexentry {
  kvlexentry *next;
  uint32_t hash;
  char text[];
};

// 32-bit hash of a byte string (Thomas Wang's integer hash over 4-byte words).
uint32_t kvhashstr(const char *text, size_t length);

// Hash stored in front of an interned string.
inline uint32_t kvinternedhash(const char *interned) {
  uint32_t hash;
  std::memcpy(&hash, interned - sizeof(uint32_t), sizeof hash);
  return hash;
}

// Zero-filled block of the lexicon's manager, and its return; both take the lock.
void *kvlexalloc(kvlexicon *lex, size_t length);
void kvlexrecycle(kvlexicon *lex, void *block, size_t length);

// Internal error of the dictionary layer (runtime message 1): ends the process.
[[noreturn]] void kvdictfatal(const char *where, const char *reason);

#endif
