// Degree classes of trees, their linear and quadratic parts, and the preparation of a
// problem for solver modules. Every walk keeps its pending nodes on the heap, so trees as
// deep as they are long are classified and expanded without recursion.
#ifndef KVNL_NLCLASS_H
#define KVNL_NLCLASS_H

#include <cstddef>

#include "kvnl.h"
#include "nlmod.h"

// ---- Degrees and linear parts (nldegree.cpp) ----

// 0 constant, 1 linear, 2 quadratic, 4 anything the expansions below cannot handle.
int exprdegree(const nlnode *n);
// Adds the coefficients of the variables in linear position (top: the root is one) into
// coef, marks every variable's column (2 seen linearly only, 3 also elsewhere) and lists
// newly seen columns in cols. Variables without a column are skipped. 0, or
// KV_ST_REPORTED after an internal error or when the walk's stack could not grow.
int getlinpart_int(kvexecctx *ctx, const nlnode *n, int top, double *coef, unsigned char *marks, int *cols, int *ncols);
// The published form: marks null takes a zero-filled area of max(n, -n) bytes.
int nllinpart(kvexecctx *ctx, const void *root, double *coef, unsigned char *marks, int *cols, int n);
// Adds the linear coefficients and the constant that products, squares and divisions by
// constants of a quadratic row contribute: 0, or 1 after the message.
int getquadlin(kvexecctx *ctx, const nlnode *n, double *coef, double *constant);

// ---- Quadratic terms (nlqterms.cpp) ----

// The growable term array of a collection.
struct qtermarray {
  kvexecctx *ctx;
  qtermentry *entries;
  size_t capacity;
  size_t count;
};
// Exit codes of a collection.
inline constexpr int NLQ_NOTQUAD = 4;
inline constexpr int NLQ_NOMEM = -1;

// -1, 0, 1: by the first variable, then the second (none first, then by number), then
// by coefficient.
int qtermcmp(const qtermentry *x, const qtermentry *y);
// Appends a monomial; false after "NL: Out of memory error.\n".
bool qtermpush(qtermarray *t, double c, kvmpvar *a, kvmpvar *b);
// Sorts and merges the last *k entries in place; *k becomes their new number.
void qtermmerge(qtermarray *t, size_t *k);
// Sorts and merges the whole array, moves the constants into *constant and, with
// droplinear, drops the linear entries; shrinks the allocation.
void qtermfinish(qtermarray *t, int droplinear, double *constant);
// Replaces the last p + q entries (groups P then Q) by their p x q pairwise products;
// false when the array could not grow (after the message).
bool qtermprod(qtermarray *t, size_t p, size_t q, size_t *products);
// Appends the entries that represent n and gives its degree: 0, NLQ_NOTQUAD when n is
// not a polynomial of degree 2 or less these rules expand, NLQ_NOMEM after the message.
int collectqterms(qtermarray *t, const nlnode *n, int *degree, size_t *appended);
// A row's terms: collected, finished, and checked against the count a solver can take;
// the array is freed on failure. 0, or the exit code (-1 after a printed message).
int qtermsofrow(kvexecctx *ctx, const nlnode *root, int droplinear, qtermarray *t, int *degree, double *constant);
// Whether a finished count fits a solver's int; else "NL: Too many qterms.\n".
bool qtermcountfits(kvexecctx *ctx, size_t count);
void qtermfree(qtermarray *t);

// ---- Preparation (nlprep.cpp) ----

// The function a solver module's token descriptor gives to classify a token.
typedef int (*nltokprepfn)(kvexecctx *ctx, void *owner, nlprep *prep, uint32_t type, void *data, uint32_t flags,
                           int row);

int countvars(kvexecctx *ctx, nlprep *prep, nlnode *n, uint32_t flags, int row);
// The published form of countvars.
int nlcountvars(kvexecctx *ctx, nlprep *prep, void *node, uint32_t flags, int row);
int nlregvar(kvexecctx *ctx, nlprep *prep, kvmpvar *v, uint32_t flags, int row);
int nlnewvartab(kvexecctx *ctx, nlprep *prep);
kvmpvar **nlprepare(kvexecctx *ctx, void *cv, void *objectives, nlprep *prep, int mode, kvmpvar **extra);
void nlfreeprep(kvexecctx *ctx, nlprep *prep);
int nlchkquad(kvexecctx *ctx, void *cv, void *ctr, int mode);
// The order in which solvers receive variables: by number, the address breaking ties.
bool nlvarless(const kvmpvar *a, const kvmpvar *b);

#endif
