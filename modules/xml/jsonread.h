// kvxml's streaming JSON reader: reads the run's current input stream line by line and
// reports each value through a jsoncallbacks table. Nesting is kept on an explicit stack,
// so that the depth of the input never deepens the native stack.
#ifndef KVXML_JSONREAD_H
#define KVXML_JSONREAD_H

#include <cstddef>
#include <cstdint>

#include "kvmod_ni.h"
#include "kvxml.h"

constexpr int JSON_CHUNK = 1024;
constexpr size_t JSON_KEYMAX = 2048;

struct jsonreader {
  kvexecctx *ctx;
  char chunk[JSON_CHUNK];  // the current input line (or part of it), zero-terminated
  int32_t pos;             // read position in chunk
  int32_t stored;          // bytes the last read stored in chunk
  long linebefore;         // bytes of the chunk's line before it (a line longer than a chunk)
  char *tok;               // text of the current string or number
  size_t tokcap, toklen;
  char *nesting;  // 'a' or 'o' per open array or object
  size_t nestcap, depth;
  char key[JSON_KEYMAX + 1];
  const char *message;  // the first syntax error, null when none
  void *user;
  const jsoncallbacks *callbacks;
};

// Prepares a reader of ctx's current input; jsonfinish releases its buffers.
void jsonstart(jsonreader *r, kvexecctx *ctx, void *user, const jsoncallbacks *callbacks);
void jsonfinish(jsonreader *r);
// The next character after refilling the line buffer (the slow path of jsonnextchar).
int jsonrefill(jsonreader *r);
// The next character of the input: 0 at the end, -1 after an error.
inline int jsonnextchar(jsonreader *r) {
  if (r->pos < r->stored && !r->message) {
    const unsigned char c = static_cast<unsigned char>(r->chunk[r->pos]);
    if (c != 0) {
      ++r->pos;
      return c;
    }
  }
  return jsonrefill(r);
}
// Skips whitespace from c on: the first other character, 0 at the end, -1 after an error.
inline int jsonskipws(jsonreader *r, int c) {
  while (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f') c = jsonnextchar(r);
  return c;
}
// Reads the value starting with `first` (key: the member name or null): the next
// non-blank character after it (0 at the end), or -1 after an error or a stop.
int jsonparsevalue(jsonreader *r, const char *key, int first);
// Reads one value and requires the end of the input after it: 0, or nonzero after a
// failure (a message in r->message for a syntax error, none for a stop or trailing data).
int jsonparsedocument(jsonreader *r);
// Prints the reader's failure report: position and message, or "parsing aborted".
void jsonreport(jsonreader *r);

#endif
