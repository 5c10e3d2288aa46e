// kvnls internals shared by its source files: the library state and its lock, encoding
// records and their coders, UTF-8 reading, the per-thread result buffer.
// Not for: anything exported (include/kvnls.h) or used outside kvnls.
#ifndef KVNLS_NLS_INTERNAL_H
#define KVNLS_NLS_INTERNAL_H

#include "kvnls.h"

#include <cstdint>
#include <mutex>

namespace kvnls {

// A coder turns the bytes of one encoding into another (decoder: into UTF-8, encoder:
// from UTF-8). Flags QNLS_STRICT and QNLS_MOREIN; status QNLS_OK, QNLS_INCOMPLETE
// (input ends inside a character and QNLS_MOREIN is set), QNLS_OUTFULL, QNLS_INVALID
// (strict only). Both cursors end just past what was converted; a character is
// written whole or not at all. Coders keep no state between calls and never allocate.
using nlscoder = int (*)(void *data, const char **src, const char *srcend, char **dst, char *dstend, int flags);

struct nlsencoding {
  const char *name;  // canonical name (QNLSgetencname)
  nlscoder decoder;  // bytes of this encoding -> UTF-8
  nlscoder encoder;  // UTF-8 -> bytes of this encoding
  void *data;        // null for the built-in encodings; code-page data otherwise
};

constexpr int nls_builtin_count = 10;  // ids 0 to 9; code pages from 10 on
constexpr int nls_alias_count = 5;     // ids -1 to -5

// The process-wide state. Every field is guarded by nlslock().
struct nlsstate {
  int refcount;                // QNLSinit calls not yet matched by QNLSfinish
  int alias[nls_alias_count];  // alias[k] is the real id behind -(k + 1)
  int enccount;
  int enccapacity;
  nlsencoding **table;     // index = encoding id
  char *localedir;         // default locale directory (UTF-8, owned) or null
  char lang[4];            // current language, lowercase ASCII, zero padded
  std::uint32_t zeroword;  // always 0: the shared empty string, narrow or wide
  ::nlsdomain *domains;    // head of the list of open message domains
};

// The re-entrant library lock.
std::recursive_mutex &nlslock();
// REQUIRES: nlslock() held to read or write the fields.
nlsstate &nlsstate_get();

// Resolves an alias in *id and returns the record; null for an id below -5 or at or
// above the count. Takes the lock only while it reads the table.
nlsencoding *nlsencbyid(int *id);
// Id of an encoding name, -1 unknown or unusable, -2 out of memory.
// REQUIRES: nlslock() held.
int nlsencbyname(const char *name);

// The library's shared empty string (four zero bytes are readable there).
const char *nlsemptystr();

// Per-thread result buffer: created on first use with 256 bytes, grows by doubling,
// never shrinks. Null when out of memory or while the library is not initialised.
struct nlsthreadbuf {
  char *data;
  int size;
};
nlsthreadbuf *nlsgetthreadbuf();
// Doubles the buffer; false (buffer unchanged) when memory runs out.
bool nlsgrowthreadbuf(nlsthreadbuf *buffer);

// The middle dot that decoders write for undecodable input.
constexpr char nls_replacement[] = "\xC2\xB7";
constexpr int nls_replacement_length = 2;

// Built-in coders (records 0 to 9).
extern const nlsencoding nls_builtin_encodings[nls_builtin_count];

// ---- Code pages ----

// Builds the coders of a code page into *out (name left null). 0 done; -1 unknown or
// unsupported code page (also when out of memory while probing); -2 out of memory.
int nlsaddcodepage(int codepage, nlsencoding *out);
// The code page number of a code-page encoding's data.
int nlscodepageof(const void *data);
// Frees a code page's data.
void nlsfreecodepage(void *data);

// ---- Message domains (message catalog files) ----

// Sets the language from the user's locale. REQUIRES: nlslock() held.
void nlssyslang();

}  // namespace kvnls

#include "nls/utf8.h"  // UTF-8 reading and writing, one rule for every coder

#endif
