/* Set operators: union, difference and intersection of temporaries and into new sets,
 * the in-place forms, and the internal functions that serve the language's set
 * operations and built-ins.
 * Not for storage, lookup, insertion or removal of single elements (sets.h). */
#ifndef KAVRI_SETOPS_H
#define KAVRI_SETOPS_H

#include "runtime/values/sets.h"

/* Start value of an accumulated intersection: stands for the set of all values. */
inline kvset *const kvsetallvalues = reinterpret_cast<kvset *>(0x0101010101010101ull);

/* Union, left operand temporary: the result (l or the right operand turned into it);
 * one reference on r is consumed. Null after a reported failure. */
kvset *kvopsetunion(kvexecctx *ctx, kvset *l, kvset *r);
/* Difference, left operand temporary: the result is l; r is consumed. */
kvset *kvopsetdiff(kvexecctx *ctx, kvset *l, kvset *r);
/* Intersection of temporaries: the result is l or r, the other one is consumed. */
kvset *kvopsetinter(kvexecctx *ctx, kvset *l, kvset *r);
/* Intersection that never changes r's contents; both operands are consumed. */
kvset *kvopsetinterkeep(kvexecctx *ctx, kvset *l, kvset *r);
/* Intersection into a new dynamic set; l and r are neither changed nor released. */
kvset *kvopsetinternew(kvexecctx *ctx, const kvset *l, const kvset *r);
/* In-place union (plus) or difference of a set variable: 0 or 11 after a message.
 * r is consumed; t keeps its own reference. */
int kvopsetaddto(kvexecctx *ctx, kvset *t, kvset *r, bool plus);

/* ---- Internal functions ---- */

int kvif_newset(kvexecctx *ctx);
int kvif_newshset(kvexecctx *ctx);
int kvif_setcopy(kvexecctx *ctx);
int kvif_setdel(kvexecctx *ctx);
int kvif_setclear(kvexecctx *ctx);
int kvif_setassign(kvexecctx *ctx);
int kvif_setaddto(kvexecctx *ctx);
int kvif_setsubfrom(kvexecctx *ctx);
int kvif_setunion(kvexecctx *ctx);
int kvif_setdiff(kvexecctx *ctx);
int kvif_setinter(kvexecctx *ctx);
int kvif_setinterkeep(kvexecctx *ctx);
int kvif_setinternew(kvexecctx *ctx);
int kvif_setfinal(kvexecctx *ctx);
int kvif_setfirst(kvexecctx *ctx);
int kvif_setlast(kvexecctx *ctx);
int kvif_setsize(kvexecctx *ctx);
int kvif_setbounds(kvexecctx *ctx);
int kvif_isdynamic(kvexecctx *ctx);
int kvif_setndxadd(kvexecctx *ctx);
int kvif_setndxaddint(kvexecctx *ctx);
int kvif_setndxaddreal(kvexecctx *ctx);
int kvif_setndx(kvexecctx *ctx);
int kvif_setndxint(kvexecctx *ctx);
int kvif_setndxreal(kvexecctx *ctx);
int kvif_setin(kvexecctx *ctx);
int kvif_setinint(kvexecctx *ctx);
int kvif_setinreal(kvexecctx *ctx);
int kvif_setincl(kvexecctx *ctx);
int kvif_seteq(kvexecctx *ctx);
int kvif_setndxtradd(kvexecctx *ctx);
int kvif_setndxtr(kvexecctx *ctx);
int kvif_setelt(kvexecctx *ctx);
int kvif_setfirstelt(kvexecctx *ctx);
int kvif_setpopelt(kvexecctx *ctx);
int kvif_setfill(kvexecctx *ctx);
int kvif_sethull(kvexecctx *ctx);
int kvif_setconv(kvexecctx *ctx);
int kvif_ref2ndx(kvexecctx *ctx);

#endif
