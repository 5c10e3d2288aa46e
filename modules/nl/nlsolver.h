// Entries of the published table for solver modules that read or set single facts
// (nlsolver.cpp); their forms are those of kvnl.h.
#ifndef KVNL_NLSOLVER_H
#define KVNL_NLSOLVER_H

#include "nlmod.h"

int nlregtoken(kvexecctx *ctx, void *cv, void *owner, const kvnl_tokdesc *desc);
void *nltokenexpr(kvexecctx *ctx, void *cv, int index, void *data);
void *nldupctr(kvexecctx *ctx, void *cv, void *ctr);
void *nlfromlinctr(kvexecctx *ctx, void *cv, kvlinctr *l);
int nltakeflag(void *ctr);
int nltestflag(void *ctr);
int nlprobchanged(kvexecctx *ctx, void *cv);
void *nlnextrow(kvexecctx *ctx, void *cv, void **iter);
void *nlnextinit(kvexecctx *ctx, void *cv, void *cell, kvmpvar **var, double *value);
uint64_t nlcellvalue(const void *cell);
void *nlsetprobstat(kvexecctx *ctx, void *cv, int status, double objval);
int nlgetqterms(kvexecctx *ctx, void *cv, void *ctr, int droplinear, int *count, qtermentry **terms, double *constant);
void nlfreeblock(kvexecctx *ctx, void *cv, void *block);
int nlrownumber(kvexecctx *ctx, nlsolvprob *r, kvlinctr *l);
int nlctrrow(kvexecctx *ctx, void *unused, void *ctr);

#endif
