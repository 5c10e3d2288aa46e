/* Unions: the record, the member types of a union type, holding values by copy and by
 * reference, reset, the actual type of a value, the type services of union types, the
 * host and module accessors and the internal functions of union operations.
 * Not for the values a union holds: each kind keeps its own operations. */
#ifndef KAVRI_UNIONS_H
#define KAVRI_UNIONS_H

#include <cstdint>

#include "runtime/values/valmodel.h"

/* Held kinds: bits 12-16 of a union's type word. Containers are the standard structure
 * kinds plus 0x1000. */
enum : uint32_t {
  KVUN_INLINE = 0,
  KVUN_SCALARREF = 0x1000, /* the value lives in a scalar cell of the model */
  KVUN_OBJECT = 0x2000,    /* mpvar, linctr or a value of a type-table type */
  KVUN_ARRAY = 0x3000,
  KVUN_SET = 0x4000,
  KVUN_LIST = 0x5000,
  KVUN_PROCREF = 0x6000,
  KVUN_CONST = 0x20000,
  KVUN_HELD = 0x1ffff, /* code and kind of the held value: 0 when empty */
};

struct kvunion {
  int32_t nref;
  uint32_t type; /* own table index in bits 20-31, held code and kind, constant flag */
  kvvalue val;
};
static_assert(sizeof(kvunion) == 16);

/* Member types of a union type, kept in kind data slots 12-15 of its entry. A union type
 * without a bitmap accepts every type. */
struct kvunionmembers {
  const int *codes;
  int64_t count;
  int64_t maxcode;
  const uint32_t *bitmap; /* bit c set when code c is accepted; null: every type */
};
static_assert(sizeof(kvunionmembers) == sizeof(void *[4]));
inline kvunionmembers *kvunmembers(kvutype *ut) { return reinterpret_cast<kvunionmembers *>(ut->data); }
/* Stores the member list (null codes: every type), with its bitmap in the model's
 * general memory, and the services of union types. */
void kvunionsetmembers(kvmodel *m, kvutype *ut, const int *codes, int count);
void kvunionutypesvc(kvutype *ut);

inline uint32_t kvunheld(const kvunion *u) { return u->type & KVUN_HELD; }
inline uint32_t kvunkind(const kvunion *u) { return u->type & KV_TYP_KINDMASK; }
inline uint32_t kvuncode(const kvunion *u) { return kvtwbase(u->type); }

/* Element type of a held array, set or list, result type of a held procedure
 * reference; -1 for other kinds. */
int kvunheldelt(const kvunion *u);

/* A new empty union of type code `code` (count 1). */
kvunion *kvnewunion(kvexecctx *ctx, int code);
void kvdelunion(kvexecctx *ctx, kvunion *u);
/* The entry of a union type code, or null. */
kvutype *kvunionentry(kvexecctx *ctx, int code);

/* ---- Module and host entries ---- */

int kvgetunvalue(kvexecctx *ctx, kvunion *u, kvvalue *out);
int kvassignunion(kvexecctx *ctx, kvunion *u, int type, kvvalue *value);
kvunion *kvsetunref(kvexecctx *ctx, kvunion *u, int type, kvvalue *value);
int kvchkuncomptype(kvexecctx *ctx, int utype, int type);
int resetunion(kvexecctx *ctx, kvunion *u);
int kvgetnextuncomptype(kvexecctx *ctx, int iterator, int utype, int *type);
int kvresolvetype(kvexecctx *ctx, int type, kvvalue *value, int deep);
int kvisuniontype(kvexecctx *ctx, int type);
/* Equality of two values of one type code (typed equality of unions): 1 or 0. */
int kvtypedeq(kvexecctx *ctx, int type, const kvvalue *a, const kvvalue *b);

/* ---- Type services of union types ---- */

void *kvcreateunion(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvdelunionsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvcopyunion(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
int kvcompareunion(kvexecctx *ctx, void *modctx, void *a, void *b, int ndx);
int64_t kvsizeunion(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvuniontostr(kvexecctx *ctx, void *modctx, void *value, char *buf, int len, int ndx);
int kvunionfromstr(kvexecctx *ctx, void *modctx, void *value, const char *text, int ndx, const char **end);

/* ---- Internal functions ---- */

int kvif_unassign(kvexecctx *ctx);
int kvif_unread(kvexecctx *ctx);
int kvif_unwrite(kvexecctx *ctx);
int kvif_untypeid(kvexecctx *ctx);
int kvif_getstruct(kvexecctx *ctx);
int kvif_geteltype(kvexecctx *ctx);
int kvif_createunion(kvexecctx *ctx);
int kvif_uneq(kvexecctx *ctx);
int kvif_unchktype(kvexecctx *ctx);
int kvif_unsetref(kvexecctx *ctx);

#endif
