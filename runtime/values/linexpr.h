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

/* Two forms. Linked: head..tail is strictly ascending by variable number; the unsorted
 * terms follow the tail, each with a number strictly between the head's and the tail's.
 * Packed (a stored constraint's, made by kvlinexppack): head and tail null, the nsorted
 * terms' variables ascending in `slots` and their coefficients in `coefs`, both in the
 * record's own block. A slot is the variable's distance from `varbase` in 8-byte units
 * (4 bytes), or the variable's address when some distance does not fit (varbase null).
 * The coefficients are first those of the `npseudo` pseudo-variable terms, then those
 * of the true variables, or only one when they all have the same (`coefstep` 0).
 * A packed expression with a `capacity` is a sum still growing (kvlinexpaddvar): whole
 * addresses and one coefficient per term, with room for `capacity` terms in its block;
 * appending a higher variable, or a pseudo-variable below the first, keeps that form.
 * Every other operation that changes the terms turns a packed expression back into
 * links. */
struct kvlinexp {
  kvlinterm *head;
  kvlinterm *tail;
  int32_t nsorted;
  int32_t nunsorted;
  void *slots; /* packed form only; each variable holds one reference */
  const char *varbase;
  double *coefs;
  int32_t coefstep;
  int32_t npseudo;
  int32_t capacity; /* a growing sum's room in terms; 0 for a stored block */
};
inline bool kvlinexppacked(const kvlinexp *e) { return e->slots != nullptr; }
inline int kvpackedslotsize(const kvlinexp *e) { return e->varbase ? 4 : 8; }
inline kvmpvar *kvslotvar(const char *slot, const char *varbase) {
  if (!varbase) return *reinterpret_cast<kvmpvar *const *>(slot);
  return reinterpret_cast<kvmpvar *>(const_cast<char *>(varbase) +
                                     8 * int64_t{*reinterpret_cast<const int32_t *>(slot)});
}
/* Variable and coefficient of term i of a packed expression. */
inline kvmpvar *kvpackedvar(const kvlinexp *e, int i) {
  return kvslotvar(static_cast<const char *>(e->slots) + size_t(i) * kvpackedslotsize(e), e->varbase);
}
inline double kvpackedcoef(const kvlinexp *e, int i) {
  return i < e->npseudo ? e->coefs[i] : e->coefs[e->npseudo + (i - e->npseudo) * e->coefstep];
}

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
/* e + c*v: kvlinexpaddterm(e, kvnewterm(c, v)) (nothing when v is null or c is 0), with
 * no term record while the variables ascend: the body of a sum. Inline, the common case
 * of a growing sum with room and a true variable above its last one. */
kvlinexp *kvlinexpaddvarslow(kvexecctx *ctx, kvlinexp *e, double c, kvmpvar *v);
inline kvlinexp *kvlinexpaddvar(kvexecctx *ctx, kvlinexp *e, double c, kvmpvar *v) {
  if (e && v && c != 0.0 && e->nsorted < e->capacity) {
    auto **vars = static_cast<kvmpvar **>(e->slots);
    if (v->number >= 0 && v->number > vars[e->nsorted - 1]->number) {
      kvincrefvar(ctx, v);
      vars[e->nsorted] = v;
      e->coefs[e->nsorted] = c;
      e->nsorted++;
      return e;
    }
  }
  return kvlinexpaddvarslow(ctx, e, c, v);
}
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
/* The first true variable, or null. Sorted expressions only. */
kvmpvar *kvlinexpfirstvar(const kvlinexp *e);
int kvlinexpnterms(const kvlinexp *e);

/* Gives a sorted expression the packed form (an unsorted one stays as it is); the
 * references of its terms pass to the packed record. */
kvlinexp *kvlinexppack(kvexecctx *ctx, kvlinexp *e);

/* A term as the readers see it, in either form. */
struct kvtermref {
  kvmpvar *var;
  double coef;
};

/* Position in the terms of either form: a linked term, or a packed slot. */
class kvtermiter {
 public:
  kvtermiter(const kvlinterm *node) : node_(node) {}
  kvtermiter(const kvlinexp *packed, const char *slot, const double *coef)
      : slot_(slot),
        base_(packed->varbase),
        stepfrom_(static_cast<const char *>(packed->slots) + size_t(packed->npseudo) * kvpackedslotsize(packed)),
        coef_(coef),
        step_(packed->coefstep),
        width_(kvpackedslotsize(packed)) {}
  kvtermref operator*() const {
    return node_ ? kvtermref{node_->var, node_->coef} : kvtermref{kvslotvar(slot_, base_), *coef_};
  }
  kvtermiter &operator++() {
    if (node_) {
      node_ = node_->next;
    } else {
      slot_ += width_;
      coef_ += slot_ > stepfrom_ ? step_ : 1;  // the pseudo-variables' coefficients are apart
    }
    return *this;
  }
  bool operator!=(const kvtermiter &o) const { return node_ != o.node_ || slot_ != o.slot_; }
  const double *coefptr() const { return node_ ? &node_->coef : coef_; }
  const kvlinterm *node() const { return node_; }
  const char *slot() const { return slot_; }

 private:
  const kvlinterm *node_ = nullptr;
  const char *slot_ = nullptr;
  const char *base_ = nullptr;
  const char *stepfrom_ = nullptr;  // packed: the first true variable's slot
  const double *coef_ = nullptr;
  int step_ = 0;
  int width_ = 0;
};

struct kvtermrange {
  kvtermiter first, last;
  kvtermiter begin() const { return first; }
  kvtermiter end() const { return last; }
  bool empty() const { return !(first != last); }
};
/* Every term of a sorted expression (null: none), the pseudo-variables' first. */
kvtermrange kvlinexpterms(const kvlinexp *e);
/* The terms of true variables of a sorted expression. */
kvtermrange kvlinexpvars(const kvlinexp *e);
/* `count` of them from the one at position `from` (0: the first true variable), of a
 * packed expression that has that many. */
kvtermrange kvlinexpvarslice(const kvlinexp *e, int from, int count);
/* How many terms kvlinexpvars() walks, read from the counts (and, linked, the leading
 * pseudo-variable terms): no variable record is read. */
int64_t kvlinexpnvars(const kvlinexp *e);

/* Walks a range of terms, fetching the variable records a few terms ahead: the matrix
 * passes read every term's variable, and a constraint over one column of an array
 * meets its variables far apart in memory, so each would otherwise wait for memory.
 * Use: for (kvtermwalk w(range); w.next(&t);) ... */
class kvtermwalk {
 public:
  explicit kvtermwalk(kvtermrange r) : cur_(r.first), ahead_(r.first), end_(r.last) {
    for (int k = 0; k < kDistance && ahead_ != end_; k++) advance();
  }
  bool next(kvtermref *t) {
    if (!(cur_ != end_)) return false;
    *t = *cur_;
    ++cur_;
    if (ahead_ != end_) advance();
    return true;
  }

 private:
  // Packed slots give the addresses ahead without a walk, so the fetches can start far
  // enough ahead to cover a miss (8 gained less on 16 million terms).
  static constexpr int kDistance = 32;
  void advance() {
    __builtin_prefetch((*ahead_).var);
    ++ahead_;
  }
  kvtermiter cur_, ahead_, end_;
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
