// kvetc's shared declarations: the option bits of `diskdata`, the table request handed
// to the engine, the scanner of diskdata text, the value conversions and the helpers
// that the frame, the driver and the engine share. The module keeps no state between
// calls besides the native-interface table and its message domain.
#ifndef KVETC_ETCMOD_H
#define KVETC_ETCMOD_H

#include <cstddef>
#include <cstdint>

#include "kvda_const.h"
#include "kvmod_msg.h"
#include "kvmod_ni.h"

// ---- Options word ----

// The option bits, as the module's constants publish them. All lie at 0x20000 or above:
// a request keeps the object's type word in bits 0-16, a driver handle its separators
// in bits 0-15.
constexpr int ETC_IN = 0;
constexpr int ETC_DENSE = 0x20000;
constexpr int ETC_SPARSE = 0x40000;
constexpr int ETC_SGLQ = 0x80000;
constexpr int ETC_TRANS = 0x100000;
constexpr int ETC_NOQ = 0x200000;
constexpr int ETC_OUT = 0x400000;
constexpr int ETC_APPEND = 0x800000;
constexpr int ETC_NOZEROS = 0x1000000;
constexpr int ETC_AUTONDX = 0x2000000;
constexpr int ETC_CSV = 0x4000000;
constexpr int ETC_TYPEDCSV = ETC_CSV | ETC_NOQ;
constexpr int ETC_SKIPH = 0x8000000;
constexpr int ETC_EMPTYNDX = 0x10000000;
constexpr int ETC_DATAFRAME = 0x20000000;
// Internal: the request holds a list of arrays (objs, nbtab of them).
constexpr int ETC_ARRAYLIST = 0x40000000;
// Every bit a model may give; anything else in a model's options word is dropped, so
// that it can never pose as a type word or as the internal bit.
constexpr int ETC_PUBLICBITS = 0x3ffe0000;
constexpr int ETC_TYPEWORD = 0x1ffff;

// Structure kind and base type of a type word.
inline int etckind(int type) { return type & KV_TYP_KINDMASK; }
inline int etcbase(int type) { return type & KV_TYP_BASEMASK; }
inline bool etchasall(int word, int bits) { return (word & bits) == bits; }
inline bool etctypedcsv(int options) { return etchasall(options, ETC_TYPEDCSV); }

// ---- Table request ----

// One transfer, on the caller's stack, zero-filled; its column numbers and header names
// are heap blocks the engine frees before it returns (etcfreetable).
struct etctable {
  int options;          // option bits with the object's type word in bits 0-16
  int dsep;             // decimal separator
  int fsep;             // field separator
  int firstndx;         // first generated index minus 1 (ETC_AUTONDX)
  const char *name;     // the label while options are parsed, then the file name ("": current stream)
  int nbtab;            // objects: 1, or the arrays of a list of arrays
  int nbread;           // out: values read
  void *obj;            // a set, a list, the cell of a scalar, or the single array
  void **objs;          // nbtab arrays (points at obj for a single array)
  int ndim;             // dimensions of the arrays
  int ncols;            // entries of the column selection (0: none)
  int *cols;            // selected column numbers; an entry 0 takes every further column
  const char *colspec;  // the selection's first item inside the label
  char **names;         // header names (data frames)
  int nnames;
  struct etcsink *out;  // the file a write goes to (null: the current output stream)
};

// Gives back the heap blocks of a request (column numbers, header names).
void etcfreetable(etctable *tab);

// ---- Output ----

// The file of a safe save that a table goes to, through a buffer.
struct etcsink {
  int fd;
  int err;  // errno of the first failed write; 0 while every write went through
  size_t used;
  char buffer[65536];
};

// Writes bytes of a table to tab->out, or to the current output stream when it has
// none: 0, or -1 when the write failed.
int etcput(kvexecctx *ctx, const etctable *tab, const char *text, size_t len);
// Writes what the sink still holds: 0, or -1.
int etcflush(etcsink *out);

// ---- Messages ----

extern kvmod_messages etc_messages;

// Prints a message of the module (translated); returns status 11.
template <class... Args>
int etcfail(kvexecctx *ctx, const char *format, Args... args) {
  return kvmod_error(ctx, etc_messages, format, args...);
}

// ---- Scanner ----

// Token kinds besides single characters (a field separator, a newline, any character
// that starts no token).
constexpr int ETC_TOKEND = 0;
constexpr int ETC_TOKINT = 291;
constexpr int ETC_TOKREAL = 292;
constexpr int ETC_TOKTEXT = 293;    // bare text
constexpr int ETC_TOKQUOTED = 294;  // quoted text
constexpr int ETC_TOKERROR = -1;    // already reported
// What etcgetc gives at the end of the input: outside the byte range, so that a 0xFF
// byte of the data is an ordinary character.
constexpr int ETC_EOF = -1;
// The old end-of-file character: at the start of a token it ends the data.
constexpr int ETC_ENDOFDATA = 26;
constexpr int ETC_READSIZE = 2048;

// The scanner of one table being read; `cur` is the current character (ETC_EOF at the
// end). The token values stay valid until the next token.
struct etcscanner {
  const char *name;  // file name, for messages
  int line;          // from 1
  int column;        // of the current character; 0 at the start of a line
  int nbread;        // values stored so far
  int pos;           // index of the current character in buffer
  int len;           // bytes in buffer; negative after a read failure
  int dsep;
  int fsep;
  int csv;
  kvexecctx *ctx;
  const kvnitable *ni;
  char *token;  // text of the last text token, heap, NUL-terminated
  int tokensize;
  int toklen;
  int cur;
  bool ended;   // the input gave no more bytes
  int ival;     // value of an integer token
  double rval;  // value of a real token
  unsigned char buffer[ETC_READSIZE];
};

// Sets up a scanner on the current input stream (not yet primed).
void etcinitscanner(etcscanner *s, kvexecctx *ctx, const char *name, int dsep, int fsep, bool csv);
// Gives back its token buffer.
void etcendscanner(etcscanner *s);
// Advances to the next character and returns it (ETC_EOF at the end).
int etcgetc(etcscanner *s);
// Skips to the next newline or the end, not consuming it: '\n' or ETC_EOF.
int etcskipline(etcscanner *s);
// Copies the characters up to the newline or the end into the token buffer: the text,
// or null when the buffer cannot grow.
const char *etcreadline(etcscanner *s);
// The next token (kinds above).
int etcnexttoken(etcscanner *s);
// Whether the stream failed a read.
inline bool etcreaderror(const etcscanner *s) { return s->len < 0; }

// ---- Values ----

// The token's value for a target of basic type `type` (strings interned; other types get
// the text for their fromstring service): 0, or 1 when it cannot be converted.
int etcconvtoken(etcscanner *s, int token, int type, kvvalue *value);
// Stores the token into a union: 0, or 1 refused.
int etcsetcell(etcscanner *s, int token, int options, kvunion *u);
// Number kind of a typed csv cell: ETC_TOKINT, ETC_TOKREAL or 0 (a text).
int etcnumkind(const char *cell, int dsep);
// Writes one value of type `type` to the current output stream with the request's
// options and separators; `asunion`: the value is a union cell. Negative: write failure.
int etcwritevalue(kvexecctx *ctx, const etctable *tab, int type, const kvvalue *value, bool asunion);

// Number conversions of the C locale, whatever the process's locale.
double etcstrtod(const char *text, char **end);
long etcstrtol(const char *text, char **end, int base);

// ---- Options and requests ----

// Option words of the driver and of labels, in the order a prefix is matched.
enum etcoption {
  ETCO_DENSE,
  ETCO_DATAFRAME,
  ETCO_SPARSE,
  ETCO_AUTONDX,
  ETCO_SGLQ,
  ETCO_CSV,
  ETCO_TYPEDCSV,
  ETCO_NOQ,
  ETCO_SKIPH,
  ETCO_EMPTYNDX,
  ETCO_APPEND,
  ETCO_TRANS,
  ETCO_NOZEROS,
  ETCO_COUNT
};
// Applies option `opt` to an options word.
int etcapplyoption(int options, int opt);
// The options of a driver text, its separators in *dsep and *fsep (kept when absent).
int etcdriveroptions(kvexecctx *ctx, const char *text, int options, int *dsep, int *fsep);
// Parses and removes the options at the head of tab->name: 0, or 1 after a message.
int etcparselabel(kvexecctx *ctx, etctable *tab);
// Resolves the column selection of a request (header names, or none): 0, or 1 after a
// message with the selection dropped.
int etcselectcols(kvexecctx *ctx, etctable *tab, char *const *names, int nnames);

bool etctypeok(kvexecctx *ctx, int type);
bool etcisunion(kvexecctx *ctx, int type);
// The module type whose interned values a reference type holds, or 0 for other types.
int etcreferred(kvexecctx *ctx, int base);
int etccheckarrays(kvexecctx *ctx, int ndim, int nbtab, kvarray *const *arrays, int options);

int etclisttables(kvexecctx *ctx, const char *name, int options, int dsep, int fsep, kvlist *list, const char *colspec,
                  int ncols, int *count, int firstndx);
int etcarraytable(kvexecctx *ctx, const char *name, int options, int dsep, int fsep, kvarray *array,
                  const char *colspec, int ncols, int *count, int firstndx);

// Driver operations.
void *etcopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, int *bufkb);
int etcinitfrom(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types, void **values, int *counts);
int etcinitto(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types, void **values);
// The handle word's parts.
inline int etchandleoptions(uintptr_t h) { return static_cast<int>(h & 0xffff0000u); }
inline int etchandledsep(uintptr_t h) { return static_cast<int>(h & 0xff); }
inline int etchandlefsep(uintptr_t h) { return static_cast<int>((h >> 8) & 0xff); }

// ---- Engine ----

// Runs one table request: 0, 11 after a message, 13 a failed stream or token.
int etcdiskdata(kvexecctx *ctx, etctable *tab);

// ---- Routines ----
int etcproject(kvexecctx *ctx, void *mc);
int etcdisc(kvexecctx *ctx, void *mc);
int etcdiskdatalist(kvexecctx *ctx, void *mc);
int etcdiskdataarray(kvexecctx *ctx, void *mc);
int etcdiskdataset(kvexecctx *ctx, void *mc);

#endif
