/* Runtime value model: type words, value cells, type entries and the one way to call a
 * type's services. Generic code (containers, readers, the interpreter) creates,
 * releases, copies, compares, measures and prints values only through these helpers.
 * Not for the services of any one kind: those live with the kind (sets.cpp, ...). */
#ifndef KAVRI_VALMODEL_H
#define KAVRI_VALMODEL_H

#include <cstdint>
#include <cstring>
#include <string>

#include "kvda.h"
#include "kvda_const.h"
#include "kvda_rt.h"
#include "runtime/foundation/kvstate.h"

/* Service modes: bits 12-16 of the services' last argument; bits 0-11 hold the index. */
#define KVSVC_NDXMASK 0xfff
#define KVSVC_MODEMASK 0x1f000
#define KVSVC_SHARE 0x1000 /* create: shared view; compare: "differ" */
#define KVSVC_CONST 0x2000 /* create: constant copy */
#define KVSVC_HASH 0x3000  /* copy: 32-bit hash of the source into *(int *)target */
#define KVCMP_FAILED (-13) /* compare: unsupported mode, missing operand or failure */

/* ---- Type words ---- */

inline uint32_t kvtwbase(uint32_t tw) { return tw & KV_TYP_BASEMASK; }
inline uint32_t kvtwkind(uint32_t tw) { return tw & KV_TYP_KINDMASK; }
inline int kvtwcode(uint32_t tw) { return static_cast<int>(tw >> KV_TYP_CODESHIFT); }
/* Base types whose values are counted records reached through a type entry. */
inline bool kvisobjtype(uint32_t base) {
  return base == KV_TYP_MPVAR || base == KV_TYP_LINCTR || base >= KV_TYP_FIRSTUSER;
}

/* ---- Scalar equality and hashing: one rule for every container ---- */

/* Reals are equal by floating equality, except that all NaNs are one value, so that a
 * NaN element is found again. The key maps equal reals to equal bits (-0.0 to 0.0). */
inline bool kvrealeq(double a, double b) { return a == b || (a != a && b != b); }
inline uint64_t kvrealkey(double r) {
  if (r == 0.0) return 0;
  if (r != r) return 0x7ff8000000000000ull;
  uint64_t bits;
  std::memcpy(&bits, &r, sizeof bits);
  return bits;
}
/* Strings are interned: equal texts have equal pointers; null and "" are both empty. */
inline const char *kvstrkey(const char *s) { return (s && *s) ? s : nullptr; }
inline bool kvstreq(const char *a, const char *b) { return kvstrkey(a) == kvstrkey(b); }

/* ---- Type entries ---- */

/* Entry of base type 5 or 6 (a fixed entry) or of a type of the running model (base
 * type 10 and above); null for scalars and for codes outside the model's table. */
kvutype *kvtypeentry(kvexecctx *ctx, uint32_t tw);
/* The model's general memory, and its table memory (bucket arrays, bookkeeping tables). */
inline kvmeman *kvgenmem(kvexecctx *ctx) { return &ctx->model->mem; }
inline kvmeman *kvtabmem(kvexecctx *ctx) { return &ctx->model->mem3; }
/* Module context that the entry's services receive: the owner cell's content. */
inline void *kvutypectx(const kvutype *ut) { return ut->owner ? *ut->owner : nullptr; }
/* Module types keep 0 as the entry's type word (slot 7 is then the module's type record). */
inline bool kvismodtype(const kvutype *ut) { return ut->type == 0 || kvtwkind(ut->type) == KV_TYP_MODTYPE; }
/* Slot 8 holds a tostring service only for module types, unions and reference cursors
 * (arrays keep their dimension count there, records their value size). */
inline bool kvtypehastostring(const kvutype *ut) {
  uint32_t kind = kvtwkind(ut->type);
  bool printable = ut->type == 0 || kind == KV_TYP_UNION || kind == KV_TYP_REFCURSOR || kind == KV_TYP_MODTYPE;
  return printable && ut->tostring;
}
/* Last argument of a service call: the table index (code - 10) ORed with the mode. */
inline int kvtypendx(uint32_t tw, int mode) {
  uint32_t base = kvtwbase(tw);
  return static_cast<int>(base >= KV_TYP_FIRSTUSER ? base - KV_TYP_FIRSTUSER : 0) | mode;
}

/* ---- Calling the services of a type (type word's base type or code) ---- */

void *kvvalcreate(kvexecctx *ctx, uint32_t tw, void *value, int mode);
void kvvaldelete(kvexecctx *ctx, uint32_t tw, void *value);
int kvvalcopy(kvexecctx *ctx, uint32_t tw, void *target, void *source, int mode);
int kvvalcompare(kvexecctx *ctx, uint32_t tw, void *a, void *b, int mode);
int64_t kvvalsize(kvexecctx *ctx, uint32_t tw, void *value);
/* Text of a value: characters written, negative when it cannot be printed. */
int kvvaltostring(kvexecctx *ctx, uint32_t tw, void *value, char *buf, int len, int mode);
/* Text of a value into *out: the tostring service writes into `first` bytes, and once
 * more into the length it asked for plus one. The length, or negative when it cannot be
 * printed (out is then empty). */
int kvvaltext(kvexecctx *ctx, uint32_t tw, void *value, int first, std::string *out);
/* Parses text into the value: 0 done, nonzero failure (2: the type cannot be read). */
int kvvalfromstring(kvexecctx *ctx, uint32_t tw, void *value, const char *text, const char **end);

/* Containers: take and drop the reference a container holds on an element value.
 * Scalars and strings are held by value and need nothing. */
void kvelemhold(kvexecctx *ctx, uint32_t elemtype, void *value);
void kvelemdrop(kvexecctx *ctx, uint32_t elemtype, void *value);

/* Reports "General error in `copy' (operation not supported)" and returns 1: the copy
 * service of kinds that cannot be assigned. */
int kvcopynotsupported(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);

/* ---- Services installed for module types ---- */

/* The runtime counts the references of module objects whose module does not. */
void *kvmodcountcreate(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvmodcountdelete(kvexecctx *ctx, void *modctx, void *value, int ndx);
/* Modules that count references themselves: the runtime only notes the ones it holds. */
void *kvmodrefcreate(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvmodrefdelete(kvexecctx *ctx, void *modctx, void *value, int ndx);
/* Model reset: releases every reference the runtime still holds on module objects
 * through the modules' delete, while their per-run contexts exist. */
void kvmodobjrelease(kvexecctx *ctx);
/* Module types without a delete function: objects are never released. */
void *kvmodnodelcreate(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvmodnodelete(kvexecctx *ctx, void *modctx, void *value, int ndx);
/* Module types that cannot be printed or read. */
int kvmodnotostring(kvexecctx *ctx, void *modctx, void *value, char *buf, int len, int ndx);
int kvmodnofromstring(kvexecctx *ctx, void *modctx, void *value, const char *text, int ndx, const char **end);

#endif
