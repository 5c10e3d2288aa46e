// The text data format of initialisations blocks: the reader and writer entry points
// (operations 5 and 6 of the plain-file and tmp drivers, fallback of kvinitfrom and
// kvinitto) and the lexical layer they share (separators, comments, the encoding
// header, texts and data skipping, optionally echoed to the current output).
// Not for: the binary formats (drv_bin.h) or opening the block's stream.
#ifndef KAVRI_TXTINIT_H
#define KAVRI_TXTINIT_H

#include <cstdint>
#include <string>
#include <vector>

#include "kvda_rt.h"

struct kvutype;

// Operation 5: reads the labels from the current input; the number of labels not read.
int kvtxtinitfrom(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values,
                  int *counts);
// Operation 6: writes the labels to the current output, merging with the old content
// when the driver opened it as input; the number of labels not written.
int kvtxtinitto(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values);

// The text writer of the format (bare, quoted or escaped); the characters written.
int kvtxt_writetext(kvexecctx *ctx, const char *text);

// Character reader of the format on the current input. With `echo`, every consumed
// character is copied to the current output (merging keeps the old layout).
struct kvtxtlex {
  kvexecctx *ctx;
  bool echo = false;
  bool header = false;  // an encoding header was met
  int lastout = '\n';   // the last character echoed ('\n' before any)

  int peek() const { return kvnextchar(ctx); }
  int take();
  // Writes n characters of text to the output as echoed ones.
  void echotext(const char *text, size_t n);
  // Skips separators and comments; the next character. `head`: comments may be the
  // encoding header (before the first label).
  int skipsep(bool head = false);
  // Skips (or echoes) one data item: a bracketed group, a quoted text or a bare token.
  void skipdata();
  // Skips to the "]" matching an already consumed "[" (depth 1).
  void skipgroup();
  // Reads a text: quoted, or bare up to an ending character. kind receives the quote
  // character or 0 for a bare text. False (reported) when none can start here.
  bool readtext(const char **text, int *kind = nullptr);

 private:
  void comment(bool head);
  void quoted(int quote);
};

// How the value that a reference cursor designates is transferred: with the cursor's base
// type and the field list kept in the cursor's entry, else the item's own field list.
class kvtxtrefvalue {
 public:
  kvtxtrefvalue(kvutype *cursor, uint32_t t, const uint32_t *d);
  uint32_t type() const { return type_; }
  const uint32_t *descriptors() const { return own_.empty() ? base_ : own_.data(); }

 private:
  uint32_t type_;
  const uint32_t *base_;
  std::vector<uint32_t> own_;  // {unused, k, fields...}: the field list at offset 1
};
// True for a type word whose type is a reference cursor: the reader needs the slot that
// holds one (a record field, an element of its own) to store the cursor it interns.
bool kvtxt_isref(kvexecctx *ctx, uint32_t t);

// Character classes of the format.
bool kvtxt_endsbare(int c);  // white space, the end, or one of ! ( ) , : [ ]
bool kvtxt_isword(int c);    // letters, digits, _ + - .

#endif
