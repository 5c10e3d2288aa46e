/* Decision variables: the record, the model's numbering (creation order, freed numbers
 * reused), references and release, and the type services of `mpvar`.
 * Not for terms and expressions (linexpr.h) nor for matrix columns (problems). */
#ifndef KAVRI_MPVAR_H
#define KAVRI_MPVAR_H

#include <cstdint>

#include "runtime/values/objattr.h"
#include "runtime/values/valmodel.h"

/* While on the free list, `column` keeps the number and `nextfree` links the records. */
struct kvmpvar {
  int32_t column; /* column in the active numbering; -1 none; -2 unary type met, no column */
  int32_t number; /* unique among live variables; -1 unit and -2 range pseudo-variables */
  union {
    struct {
      int32_t nref;
      int32_t attr; /* nonzero: has an entry in the model's object-attribute map */
    };
    kvmpvar *nextfree;
  };
};
static_assert(sizeof(kvmpvar) == 16);

inline constexpr int kvunitvarnum = -1;  /* its term holds an expression's constant */
inline constexpr int kvrangevarnum = -2; /* its term holds a range's second constant */

kvmpvar *kvnewvar(kvexecctx *ctx);
/* n new variables into out, as n calls of kvnewvar make them (freed numbers first); the
 * records of new numbers are cut from the model's memory in one block (a dense array of
 * variables). */
void kvnewvars(kvexecctx *ctx, kvmpvar **out, uint32_t n);
inline void kvincrefvar(kvexecctx *, kvmpvar *v) { v->nref++; } /* every new term: kept inline */
/* Gives back one reference; the last one releases the variable. */
void kvdelvar(kvexecctx *ctx, kvmpvar *v);
/* Cuts the numbering back to n live numbers (matrix sizing). */
void kvtrimvarnum(kvexecctx *ctx, int n);
/* Sets up a pseudo-variable (never freed). */
void kvinitpseudovar(kvmpvar *v, int number);
/* 1 when a was numbered before b. */
int kvvarbefore(kvexecctx *ctx, void *ignored, kvmpvar *a, kvmpvar *b);

/* Type services of the fixed `mpvar` entry. */
void *kvcreatevarsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvdelvarsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);

#endif
