/* Linear expressions: terms, the term list sorted by variable number with a lazily
 * sorted tail, the unsorted-term threshold, and the linear-arithmetic internal functions.
 * A null expression or term is the zero expression. Operations consume their operands.
 * Not for constraints (linctr.h) nor problems (problem.h). */
#ifndef KAVRI_LINEXPR_H
#define KAVRI_LINEXPR_H

#include <cstdint>

#include "runtime/values/mpvar.h"

struct kvlinterm {
  double coef;
  kvmpvar *var; /* holds one reference */
  kvlinterm *next;
};
static_assert(sizeof(kvlinterm) == 24);

/* head..tail is strictly ascending by variable number; the unsorted terms follow the
 * tail, each with a number strictly between the head's and the tail's. */
struct kvlinexp {
  kvlinterm *head;
  kvlinterm *tail;
  int32_t nsorted;
  int32_t nunsorted;
};
static_assert(sizeof(kvlinexp) == 24);

inline constexpr int kvminunsorted = 256;
inline constexpr int kvmaxunsorted = 65536;

void kvsetmaxunsorted(kvexecctx *ctx, int n);

/* Terms: a new term takes a reference on its variable; freeing gives it back. */
kvlinterm *kvnewterm(kvexecctx *ctx, double coef, kvmpvar *var);
void kvfreeterm(kvexecctx *ctx, kvlinterm *t);
/* Term of the constant r (the unit variable of the main problem). */
kvlinterm *kvconstterm(kvexecctx *ctx, double r);
/* The term as a one-term expression (null stays null). */
kvlinexp *kvtermexp(kvexecctx *ctx, kvlinterm *t);

/* Expressions. */
void kvtlssort(kvexecctx *ctx, kvlinexp *e);
kvlinexp *kvlinexpaddterm(kvexecctx *ctx, kvlinexp *e, kvlinterm *t);
/* Full merge of a and b. */
kvlinexp *kvlinexpadd(kvexecctx *ctx, kvlinexp *a, kvlinexp *b);
/* a + b choosing the cheapest way to combine the two runs. */
kvlinexp *kvlinexpsum(kvexecctx *ctx, kvlinexp *a, kvlinexp *b);
kvlinexp *kvlinexpscale(kvexecctx *ctx, kvlinexp *e, double c);
void kvlinexpneg(kvlinexp *e);
kvlinexp *kvlinexpcopy(kvexecctx *ctx, const kvlinexp *e);
void kvlinexpfree(kvexecctx *ctx, kvlinexp *e);
/* Sets the coefficient of v to x in *e; true when the expression changed. */
bool kvlinexpsetcoef(kvexecctx *ctx, kvlinexp **e, kvmpvar *v, double x);
/* True when the expression has no true variable (null included). */
bool kvlinexpnovar(const kvlinexp *e);
/* True when, once sorted, the expression has exactly one true variable. */
bool kvlinexpsinglevar(kvexecctx *ctx, kvlinexp *e);
/* Coefficient of the unit (constant) or range pseudo-variable, 0 when absent. Sorted
 * expressions only: the pseudo-variables sort first. */
double kvlinexppseudo(const kvlinexp *e, int number);
/* First term of a true variable, or null. Sorted expressions only. */
kvlinterm *kvlinexpfirstvar(const kvlinexp *e);
int kvlinexpnterms(const kvlinexp *e);

/* Walks the terms from t, fetching the variable records a few terms ahead: the matrix
 * passes read every term's variable, and a constraint over one column of an array
 * meets its variables far apart in memory, so each would otherwise wait for memory.
 * Use: for (kvtermwalk w(first); kvlinterm *t = w.next();) ... */
class kvtermwalk {
 public:
  explicit kvtermwalk(kvlinterm *t) : cur_(t), ahead_(t) {
    for (int k = 0; k < kDistance && ahead_; k++) advance();
  }
  kvlinterm *next() {
    kvlinterm *t = cur_;
    if (t) cur_ = t->next;
    if (ahead_) advance();
    return t;
  }

 private:
  static constexpr int kDistance = 8;
  void advance() {
    __builtin_prefetch(ahead_->var);
    ahead_ = ahead_->next;
  }
  kvlinterm *cur_, *ahead_;
};

/* Internal functions 3 to 12: operands on the runtime stack; status 0. */
int kvifconstterm(kvexecctx *ctx);
int kvifvarterm(kvexecctx *ctx);
int kviftermscale(kvexecctx *ctx);
int kvifaddterm(kvexecctx *ctx);
int kviftermneg(kvexecctx *ctx);
int kviftermexp(kvexecctx *ctx);
int kviftermsum(kvexecctx *ctx);
int kvifexpscale(kvexecctx *ctx);
int kvifexpsum(kvexecctx *ctx);
int kvifexpneg(kvexecctx *ctx);

#endif
