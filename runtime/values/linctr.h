/* Linear constraints: the record and its flags, references, assignment, release (dead
 * records on a problem's chain), unary classification, term iteration and the type
 * services of `linctr`. A constraint reads: expression, relation, 0.
 * Not for posting and problem chains (problem.h). */
#ifndef KAVRI_LINCTR_H
#define KAVRI_LINCTR_H

#include <cstdint>

#include "runtime/values/linexpr.h"

struct kvlinctr {
  uint32_t flags; /* KVCTR_* */
  int32_t row;    /* row in the last matrix of its problem, -1 none */
  int32_t nref;   /* value and array cells; the problem's chain is not counted */
  kvlinexp *expr; /* or null */
  kvlinctr *next; /* owning problem's chain */
};
static_assert(sizeof(kvlinctr) == 32 && offsetof(kvlinctr, expr) == 16);

#define KVCTR_PBMASK 0xffffu /* index of the owning problem */
#define KVCTR_TYPEMASK 0xf0000u
#define KVCTR_TYPESHIFT 16
#define KVCTR_NOVAR 0x200000u /* with KVCTR_BOUND: unary without any variable */
#define KVCTR_BOUND 0x400000u /* acts on one variable's column, forms no row */
#define KVCTR_HIDDEN 0x800000u
#define KVCTR_DETACHED 0x1000000u /* on no problem's chain */
#define KVCTR_FRESH 0x2000000u    /* built by the constraint value function, not yet held */
#define KVCTR_SORTED 0x4000000u   /* the expression has no unsorted term */
#define KVCTR_ATTR 0x8000000u     /* has an entry in the object-attribute map */
#define KVCTR_NEW (KVCTR_DETACHED | KVCTR_SORTED)

inline int kvctrtype(const kvlinctr *c) { return static_cast<int>((c->flags & KVCTR_TYPEMASK) >> KVCTR_TYPESHIFT); }
inline void kvsetctrtype(kvlinctr *c, int type) {
  c->flags = (c->flags & ~KVCTR_TYPEMASK) | (static_cast<uint32_t>(type) << KVCTR_TYPESHIFT);
}
inline int kvctrpb(const kvlinctr *c) { return static_cast<int>(c->flags & KVCTR_PBMASK); }
inline bool kvctrunarytype(int type) { return type >= CT_CONT; }
inline bool kvctrisnovar(const kvlinctr *c) {
  return (c->flags & (KVCTR_NOVAR | KVCTR_BOUND)) == (KVCTR_NOVAR | KVCTR_BOUND);
}
/* Skipped by every enumeration of a problem's constraints. */
inline bool kvctrisdetached(const kvlinctr *c) { return (c->flags & KVCTR_DETACHED) != 0; }

kvlinctr *kvnewctr(kvexecctx *ctx);
void kvincrefctr(kvexecctx *ctx, kvlinctr *c);
/* dst := copy of src (null src: no expression, no type). */
void kvassignctr(kvexecctx *ctx, kvlinctr *dst, const kvlinctr *src);
void kvdelctr(kvexecctx *ctx, kvlinctr *c);
/* Frees the expression and attribute entry and recycles the record (no checks). */
void kvfreectr(kvexecctx *ctx, kvlinctr *c);
/* Classifies a unary constraint after a change: 0, or 11 after message 1010. */
int kvctrunary(kvexecctx *ctx, kvlinctr *c);
/* Sorts the expression once and marks the constraint sorted. */
void kvctrsort(kvexecctx *ctx, kvlinctr *c);

/* Native interface: the flags word; term iteration (iterator null starts, -1 gives
 * the range term). */
uint32_t kvgetctrflags(const kvlinctr *c);
kvlinterm *kvgetnextterm(kvexecctx *ctx, kvlinctr *c, kvlinterm *iter, kvmpvar **var, double *coef);
inline kvlinterm *kvrangeiter() { return reinterpret_cast<kvlinterm *>(intptr_t{-1}); }

/* Type services of the fixed `linctr` entry. */
void *kvcreatectrsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvdelctrsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvcopyctrsvc(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
/* Memory a variable (16) or constraint (32, or 56 + 24 per term) counts for. These are
 * the accounting's fixed figures, kept whatever the storage: a packed constraint holds
 * 4 (or 8) bytes per term and 8 per coefficient, one for all its variables when they
 * share it. */
int64_t kvvarsize(kvexecctx *ctx, void *modctx, void *value, int ndx);
int64_t kvctrsize(kvexecctx *ctx, void *modctx, void *value, int ndx);
/* Fills the create, delete and copy services of the fixed mpvar and linctr entries. */
void kvinstalllinsvc(void);

#endif
