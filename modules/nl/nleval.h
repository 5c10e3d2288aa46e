// Values and derivatives of expression trees: the value through a variable-value function
// (for the model) and, at a point indexed by matrix column (for solvers), the value, the
// first partials of each node and their reverse accumulation into a gradient, and the
// second partials with the tangents along a direction. Each pass walks the tree on a
// heap stack that the caller may keep between calls, so that a solver repeating passes
// allocates nothing once the stack has grown to the depth of its trees.
#ifndef KVNL_NLEVAL_H
#define KVNL_NLEVAL_H

#include "nlmod.h"
#include "nlstack.h"

// A pending node of a walk: its state, the value of its first operand or the running
// value of its cells, and the next cell of a list.
struct nlframe {
  const nlnode *n;
  const nlcell *cell;
  double a;
  uint32_t state;
  uint32_t count;
};
using nlwalkstack = nlstack<nlframe>;

// What stops a pass; the value and partials are then undefined.
enum nlexit : int {
  NLX_OK = 0,
  NLX_DIVZERO = 1,  // a division by zero, or `div`/`mod` in a derivative pass
  NLX_MATH = 2,     // an argument outside the function's domain
  NLX_KIND = 3,     // a node the pass does not handle
  NLX_NOMEM = 4,    // the walk's stack could not grow
};

// The value through a function: the model's solution values or a solver's.
struct nleval {
  void *user;  // handed to the evaluation functions of external tokens
  nlsolvalfn valfn;
  void *valdata;
  const char *errname;  // after NLX_MATH: the failing operation
  nlwalkstack *stack;   // kept between calls; null: one for the call
};

// A pass at a point indexed by matrix column. Node n owns the entries of `work` from
// slot n->kw >> 8 on.
struct nlpass {
  kvexecctx *ctx;
  double *work;
  double *grad;         // gradrev: the gradient being accumulated
  const double *point;  // the values, or for hesstan the direction
  nlwalkstack *stack;
};

inline uint32_t nlslotof(const nlnode *n) { return n->kw >> 8; }

// The runtime's column of a variable (getvarnum), taken from the native interface once
// per pass rather than once per variable read.
using nlvarnumfn = decltype(kvnitable::getvarnum);
inline nlvarnumfn nlvarnum() { return kvmod_ni()->getvarnum; }

// The constant of a power by or of a constant (0 for other nodes).
inline double nlopconst(const nlnode *n) {
  const uint32_t kind = nlkindof(n);
  return kind == NL_POWK || kind == NL_KPOW ? n->b.num : 0.0;
}

int evalexpr(nleval *e, const nlnode *n, double *value);
int evalpoint(nlpass *p, const nlnode *n, double *value);
// The value, with the first partials of every node in work.
int gradfwd(nlpass *p, const nlnode *n, double *value);
// Adds factor times the gradient of n into grad; needs gradfwd's partials at the point.
int gradrev(nlpass *p, const nlnode *n, double factor);
// The value, with first and second partials in work.
int hessfwd(nlpass *p, const nlnode *n, double *value);
// The derivative of n along the direction in point, with the operands' tangents in work;
// needs hessfwd's partials.
int hesstan(nlpass *p, const nlnode *n, double *tangent);

#endif
