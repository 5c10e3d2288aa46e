// Annotations: the definition tree of annotation names, the pending, block and model
// lists, their attachment to the identifiers being declared, and the documentation
// generator built on them. The lexer hands each annotation to parseannot; the grammar
// signals events (regmcannots) and flushes (flushannots); the declarations name the
// targets (setannotsyms) and ask for generated documentation (doc*).
#ifndef KAVRI_COMPILER_FRONT_MCANNOT_H
#define KAVRI_COMPILER_FRONT_MCANNOT_H

#include <cstdint>

#include "compiler/front/mclist.h"
#include "kvda_rt.h"

struct exprnode;

// Definition flags: one word per name of the tree and per annotation node.
enum : uint32_t {
  ANK_MASK = 0x7,  // kind
  ANK_UNDEF = 0,
  ANK_CATEGORY = 1,
  ANK_TEXT = 2,
  ANK_INTEGER = 3,
  ANK_REAL = 4,
  ANK_BOOLEAN = 5,
  ANK_ALIAS = 6,
  ANK_HANDLER = 7,
  AND_VALUES = 0x8,
  AND_RANGE = 0x10,
  AND_MASK = 0x18,
  ANP_FIRST = 0x20,
  ANP_MERGE = 0x40,
  ANP_MULTI = 0x60,
  ANP_MASK = 0x60,
  ANS_SPECIFIC = 0x80,
  ANS_GLOBAL = 0x100,
  ANS_MASK = 0x180,
  AN_STRICT = 0x200,
  AN_NOIMPLICIT = 0x400,
  AN_DEFSWITCH = 0x8000000,
  AN_PUBLISH = 0x10000000,
  AN_DISABLED = 0x20000000,
  AN_COMPLETE = 0x40000000,
};

// Compile flags of the annotations (kvmcs.compflags).
constexpr uint32_t MCF_DOC = 0x2000;  // documentation requested

// Kind word of a "!@!@" entry holding an identifier's annotations.
constexpr uint32_t MCK_ANNOTLIST = 0x10000;

// Called for annotations of a handler name: symbol (null: the model), name, value.
using annothandler = void (*)(kvhte *sym, const char *name, const char *value);

// One annotation; lists are sorted by name in byte order, equal names in arrival order.
struct annotnode {
  const char *name;   // interned
  const char *value;  // interned, never null
  uint32_t flags;     // the name's definition flags
  annotnode *next;
};

// One annotation from the source; len -1: the value ends at its zero byte. Null: empty.
void parseannotl(const char *name, const char *value, int len);
// Gives one annotation directly to one symbol (the current lists are kept aside).
void annotsym(kvhte *sym, const char *name, const char *value, int len);
// Replaces the symbols that pending annotations go to at the next flush. The list's
// cells become the annotations' own: they are freed at that flush (or the next call).
void setannotsyms(kvlstcell *list);
// Defines a name from a definition string (or a handler): 0 done, 1 refused (reported).
int defannot(const char *name, const char *definition, annothandler handler);
// Changes the switches of a category or name: complete, enable, disable, publish, unpublish.
void setannot(const char *name, const char *mode);
// 1 when the block or pending list holds the interned name (its value into *value).
int findpending(const char *name, const char **value);
// Stores the model's and identifiers' lists as the metadata symbols "!@" and "!@" + name.
void bldannots();
// Merges a list into a symbol's annotations (null symbol: the model's).
void asgnannrec(kvhte *sym, annotnode *list);
// The annotations of a symbol, or of the model for null (for the writer and the tests).
annotnode *getannots(kvhte *sym);

// ---- Documentation (mcdocannot.cpp) ----
void docannothdl(kvhte *sym, const char *name, const char *value);
void docsyntaxcheck(int on);
void docroutine(kvhte *sym, const char *name, int isreq);
void docentity(kvhte *sym, const char *name, int isreq);
void docconst(kvhte *sym, const char *name, exprnode *value);
void doctypedef(kvhte *sym, const char *name);
void doccparam(const char *name, int type);
int isdocmodannot(const char *name);
// Type and signature texts at *pos of buf (len bytes); the new position.
int doctypename(char *buf, int len, int *pos, int typecode, int named);
int docsigtext(char *buf, int len, int *pos, const char *signature);

#endif
