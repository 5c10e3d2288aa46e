// Flat tapes of an extracted problem's trees: each tree once more as an array of its
// nodes, operands before the nodes that use them, with columns looked up when the problem
// was extracted. The evaluation entries sweep these arrays forward and backward instead of
// walking the trees; the arithmetic and the order in which variables receive their
// shares are the tree passes', so both give the same bits. A tree the tape form does not
// cover (integer division, modulo, quadratic lists, variables outside the matrix, and
// what no pass at a point takes) has no tape and is walked as a tree.
#ifndef KVNL_NLTAPE_H
#define KVNL_NLTAPE_H

#include "kvnl.h"
#include "nleval.h"

struct nltapes;

// The tapes of rows 0 .. nnl-1 and of the objective (function nnl); null when memory ran
// out, and the trees serve.
nltapes *nltapesbuild(kvexecctx *ctx, const nlsolvprob *r);
void nltapesfree(nltapes *t);
// Whether function f has a tape.
bool nltaped(const nltapes *t, int f);
// Whether some cells of a sum at the root of function f are swept side by side, as cells
// of one form are.
bool nlsidebyside(const nltapes *t, int f);

// The sweeps of function f (nltaped) over the node work entries in work, giving what the
// tree passes of the same names (nleval.h, nlsolv.h) give: an exit code.
// The value at point, with factor times the gradient added into grad (gradfwd, gradrev).
int tapegradient(nltapes *t, int f, double *work, const double *point, double *grad, double factor, double *value);
// Factor times the Hessian along dir added into grad (hessfwd at point unless null,
// hesstan, hessrev from adjoints 0 and factor); a unit dir gives one Hessian column.
int tapehessprod(nltapes *t, int f, double *work, const double *point, const double *dir, double *grad, double factor);
// For a short tape of few columns with a sparse Hessian (each column it reads one of its
// function's nonlinear columns): the forward sweep at point (tapehessfwd's), then factor
// times the function's Hessian added into out at the structure's positions, with the
// bits that column sweeps by tapehessprod give; -1 when the tape is not of that form,
// else an exit code.
int tapehessshort(nltapes *t, int f, double *work, const double *point, double *out, double factor);
// tapehessshort of the short functions from `from` on, below `to`, in turn, each with its
// factor factors[f] (a factor of 0 skips it), up to the first that is not short or
// fails: an exit code, and *next, the function after the last swept (the failing one
// when one failed).
int tapehessshortrows(nltapes *t, int from, int to, const double *factors, double *work, const double *point,
                      double *out, int *next);
int tapehessfwd(nltapes *t, int f, double *work, const double *point, double *value);

// The record's tapes, kept in the last word of its work block (see nlworkbytes), and
// their replacement (the caller keeps the old ones); the record needs its work block.
nltapes *nltapesof(const nlsolvprob *r);
void nlsettapes(nlsolvprob *r, nltapes *t);

#endif
