/* kvquad's published table (service 5): what solver modules call to read a quadratic
 * objective of type qexp. Entries keep their positions (the struct below, each member one
 * pointer, is the table's binary layout). Bind it with the runtime's finddso("kvquad") and
 * getdsoctx, then call each entry with the execution context and the content of the
 * context cell. Expressions and terms are opaque here. */
#ifndef KVQUAD_H
#define KVQUAD_H

#include <stddef.h>

#include "kvda_ni.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qexprec qexprec; /* a value of type qexp; null is the zero expression */
typedef struct qterm qterm;     /* a term cursor of quadnextterm */

/* Positions of the entries, in pointers from the start of the table. */
#define KVQUAD_PREPARE 0
#define KVQUAD_FREE 1
#define KVQUAD_NEXTTERM 2
#define KVQUAD_EVALSOL 3
#define KVQUAD_COUNT 4
#define KVQUAD_MARKVARS 5
#define KVQUAD_NBENTRIES 6

/* Counts the linear (*nlin) and quadratic (*nquad) terms once zero terms are removed, tells
 * in *isnew whether the expression was not taken before, marks it taken and, when vars is
 * given, hands out its variables as a null-terminated array kept by the context (freed by
 * quadfree, the next quadprepare or the end of the run). Result: nlin + nquad, or -1. */
typedef int (*kvquad_preparefn)(kvexecctx *ctx, void *qctx, qexprec *e, int *nlin, int *nquad, int *isnew,
                                kvmpvar ***vars);
typedef void (*kvquad_freefn)(kvexecctx *ctx, void *qctx);
/* Called first with a null cursor: *coef gets the constant and the result is the first
 * term; then once per term: its variables (first null for a linear term) and coefficient,
 * and the next cursor (null at the end). Variables come in creation order. */
typedef qterm *(*kvquad_nexttermfn)(kvexecctx *ctx, void *qctx, qexprec *e, qterm *cursor, kvmpvar **first,
                                    kvmpvar **second, double *coef);
/* The value at the current solution (0 without one). */
typedef double (*kvquad_evalsolfn)(kvexecctx *ctx, void *qctx, qexprec *e, void *unused);
/* As quadprepare, registering the variables in the caller's map instead. */
typedef int (*kvquad_countfn)(kvexecctx *ctx, void *qctx, qexprec *e, int *nlin, int *nquad, int *isnew,
                              kvhashmap *map);
/* Mode 1 marks the expression taken; mode 2 (or 0 for one taken before) checks that every
 * variable has a matrix column. Result: 1 taken before the call, 0 not, -1 a variable
 * without a column. */
typedef int (*kvquad_markvarsfn)(kvexecctx *ctx, void *qctx, qexprec *e, int mode);

typedef struct kvquad_table {
  kvquad_preparefn prepare;
  kvquad_freefn free;
  kvquad_nexttermfn nextterm;
  kvquad_evalsolfn evalsol;
  kvquad_countfn count;
  kvquad_markvarsfn markvars;
} kvquad_table;

#ifdef __cplusplus
}
#endif

KVNI_TABLE_AT(kvquad_table, prepare, KVQUAD_PREPARE)
KVNI_TABLE_AT(kvquad_table, free, KVQUAD_FREE)
KVNI_TABLE_AT(kvquad_table, nextterm, KVQUAD_NEXTTERM)
KVNI_TABLE_AT(kvquad_table, evalsol, KVQUAD_EVALSOL)
KVNI_TABLE_AT(kvquad_table, count, KVQUAD_COUNT)
KVNI_TABLE_AT(kvquad_table, markvars, KVQUAD_MARKVARS)
KVNI_TABLE_SIZE(kvquad_table, KVQUAD_NBENTRIES)

#endif
