/* Reference cursors (values interned once per type, so equality is identity) and
 * procedure references (values that designate a routine and can be called).
 * Not for the routines themselves: the interpreter runs model procedures, built-in math
 * functions and internal functions through the runners it installs here. */
#ifndef KAVRI_REFS_H
#define KAVRI_REFS_H

#include <cstdint>

#include "runtime/values/valmodel.h"

/* ---- Reference cursors ---- */

/* One interned value of a reference-cursor type. */
struct kvrefcsr {
  int32_t nref;
  int32_t hash;   /* of the base value */
  void *value;    /* constant copy of the base value */
  kvrefcsr *next; /* same bucket */
};

/* Intern table of one reference-cursor type. */
struct kvreftab {
  uint32_t count;
  uint32_t nbuckets; /* 0 until the first entry, then a power of two from 16 */
  kvrefcsr **buckets;
};

/* Kind data of a reference-cursor type's entry. */
inline kvreftab *&kvrefcsrtab(kvutype *ut) { return reinterpret_cast<kvreftab *&>(ut->data[0]); }
inline uint32_t kvrefcsrbase(const kvutype *ut) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ut->data[1]));
}
/* Field list of a cursor whose base is a record type: the number k of fields, then k
 * words with the field's base type (bits 0-11) and its number (from bit 12). The loader
 * keeps it in kind data slot 14; null when the cursor has none. */
inline const uint32_t *kvrefcsrfields(const kvutype *ut) { return static_cast<const uint32_t *>(ut->data[2]); }
inline void kvsetrefcsrfields(kvutype *ut, const uint32_t *fields) { ut->data[2] = const_cast<uint32_t *>(fields); }
/* Fills a reference-cursor type's entry over base type `basetype`, with its table. */
void kvrefcsrutypesvc(kvutype *ut, uint32_t basetype, kvreftab *tab);

/* Entry of the value (a new default value of the base type when null); null after a
 * failure. The caller owns one reference on the entry. */
kvrefcsr *kvinternref(kvexecctx *ctx, int reftype, void *value);

void *kvcreaterefcsr(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvdelrefcsr(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvcomparerefcsr(kvexecctx *ctx, void *modctx, void *a, void *b, int ndx);
int64_t kvsizerefcsr(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvrefcsrtostr(kvexecctx *ctx, void *modctx, void *value, char *buf, int len, int ndx);

/* ---- Procedure references ---- */

struct kvprocref;
/* Runs the routine of a reference: (context, datum, argument cells or null, reference). */
typedef int (*kvproctarget)(kvexecctx *ctx, void *datum, kvslot *args, kvprocref *ref);

struct kvprocref {
  int32_t nref;    /* 0: static, never counted or freed */
  uint32_t kind;   /* result type, constant bit, signature flags, parameter count */
  const char *sig; /* parameter signature letters, interned */
  kvproctarget target;
  void *datum;   /* code address, function number or module context */
  kvhte *symbol; /* constants only: the named procedure's symbol */
};

#define KVPROC_CONST 0x1000u
#define KVPROC_SIGMASK 0x60fffu   /* result type and signature flags */
#define KVPROC_EXTRACELL 0x20000u /* the call window has one more cell */
#define KVPROC_NPARSHIFT 19
#define KVPROC_NPARMASK 0xffu

inline int kvprocnparams(const kvprocref *r) {
  return static_cast<int>((r->kind >> KVPROC_NPARSHIFT) & KVPROC_NPARMASK);
}

/* How the runtime runs routines it does not own; the interpreter installs them. */
struct kvprocrunners {
  int (*execproc)(kvexecctx *ctx, const void *code); /* model procedure at code */
  int (*mathfunc)(kvexecctx *ctx, int number);       /* built-in math function */
  int (*callifunc)(kvexecctx *ctx, int number);      /* internal function */
};
void kvsetprocrunners(const kvprocrunners *runners);

/* Module routine as the bound routine table holds it. */
typedef int (*kvmodroutinefn)(kvexecctx *ctx, void *modctx);

/* Static reference to a model procedure, made by the loader; the symbol's value
 * records it. */
kvprocref *kvnewprocref(kvmodel *model, kvhte *symbol, const void *code, int nparams, const char *sig);
/* Fills r as the static reference of the routine symbol (its code, which may still be
 * null, its parameter count and signature) without touching the symbol. */
void kvinitprocref(kvprocref *r, kvhte *symbol, const void *code, int nparams, const char *sig);
/* Overloads: the loader declares the routines of one name as a chain of dictionary
 * entries linked by next_same (kvduphtentry), each holding its static reference.
 * First procedure of the chain from `first` (followed with KVDAgetnextproc) taking two
 * parameters with signature `sig`, remembered in *cache; a set cache or an empty chain
 * gives the cache's content. */
kvprocref *kvfindprocref(kvprocref *first, kvprocref **cache, const char *sig);
/* True for the reference that designates no routine (a null routine value). */
bool kvprocrefnil(const kvprocref *ref);
/* Code address of a static reference to a model procedure, else null. */
const void *kvprocrefproc(const kvprocref *ref);
/* Routine header of any reference to a model procedure, else null. */
const void *kvprocrefheader(const kvprocref *ref);
/* Calls the routine with the argument cells (first argument in the top cell). */
int callproc(kvexecctx *ctx, kvprocref *ref, kvslot *args);
/* Text form; characters as snprintf counts them. */
int kvprocreftostr(kvexecctx *ctx, void *modctx, void *value, char *buf, int len);

void *kvcreateprocref(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvdelprocref(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvcopyprocref(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
int kvcompareprocref(kvexecctx *ctx, void *modctx, void *a, void *b, int ndx);
int64_t kvsizeprocref(kvexecctx *ctx, void *modctx, void *value, int ndx);
/* Fills a procedure-reference type's entry: parameter count and signature text. */
void kvprocrefutypesvc(kvutype *ut, int nparams, const char *sig);

/* ---- Internal functions ---- */

int kvif_internref(kvexecctx *ctx);  /* 206 */
int kvif_csrtoref(kvexecctx *ctx);   /* 207 */
int kvif_newprocref(kvexecctx *ctx); /* 228 */

#endif
