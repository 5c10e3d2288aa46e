// The quadratic terms of a row: monomials collected from the tree into a growable array,
// multiplied out in place, sorted by variable number and merged. Long sums are compacted
// every 50000 monomials so that the array stays near the number of distinct pairs.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "nlclass.h"
#include "nlstack.h"

namespace {

// Turns an expression tree into a flat list of monomials {coef, a, b}: a constant has neither
// variable, a linear term has b alone, and a quadratic term has both, with a not after b. In
// qtermsofrow, collectqterms walks the tree with an explicit stack and qtermfinish then sorts,
// splits off the constant, merges and shrinks. During the walk a finished node leaves its result
// as a run at the array's tail, and its parent rewrites that run in place, so operands have to be
// collected in order. The block can move at a push, so runs are remembered by index.
constexpr size_t kFirstCapacity = 170;
constexpr size_t kLinearGrowth = 500000;
constexpr size_t kCompactEvery = 50000;

// Null sorts before a variable, which puts constants first in a sorted run, then linear terms,
// then quadratic ones; qtermfinish relies on this.
int varcmp(const kvmpvar *x, const kvmpvar *y) {
  if (x == y) return 0;
  if (!x) return -1;
  if (!y) return 1;
  return nlvarless(x, y) ? -1 : 1;
}

bool samepair(const qtermentry &x, const qtermentry &y) { return x.a == y.a && x.b == y.b; }

// The product of two monomials of total degree 2 or less.
qtermentry product(const qtermentry &x, const qtermentry &y) {
  // A factor without b is a constant and just scales the other. With a higher total degree a
  // variable would be lost, so callers check the degree first.
  if (!x.b) return {x.coef * y.coef, y.a, y.b};
  if (!y.b) return {x.coef * y.coef, x.a, x.b};
  // Both factors are linear here. The pair is stored in variable order so that x*y and y*x become
  // equal neighbours after sorting: 3y times 2x gives {6, x, y} if x comes first.
  const bool ordered = !nlvarless(y.b, x.b);
  return {x.coef * y.coef, ordered ? x.b : y.b, ordered ? y.b : x.b};
}

void sortrun(qtermentry *first, size_t k) {
  std::sort(first, first + k, [](const qtermentry &x, const qtermentry &y) { return qtermcmp(&x, &y) < 0; });
}

// Sums equal neighbours of a sorted run; a pair whose sum is exactly 0 goes. The new length.
size_t compactrun(qtermentry *e, size_t k) {
  size_t first = 0;
  while (first + 1 < k && !samepair(e[first], e[first + 1])) ++first;
  // No equal neighbours, or fewer than two entries: nothing has to move.
  if (first + 1 >= k) return k;
  size_t kept = first;
  for (size_t i = first; i < k;) {
    qtermentry sum = e[i];
    size_t j = i + 1;
    for (; j < k && samepair(e[j], sum); ++j) sum.coef += e[j].coef;
    // A lone entry stays even with coefficient 0; only a sum of several can vanish. 2xy, -2xy, 0xz
    // becomes 0xz. kept never passes i, so writing in place overwrites no unread entry.
    if (j - i == 1 || sum.coef != 0.0) e[kept++] = sum;
    i = j;
  }
  return kept;
}

}  // namespace

bool nlvarless(const kvmpvar *a, const kvmpvar *b) {
  // Asking in both directions tells "greater" from "equal", so that ties get a fixed order and
  // std::sort a strict one.
  if (kvmod_ni()->isvarless(nullptr, a, b)) return true;
  if (kvmod_ni()->isvarless(nullptr, b, a)) return false;
  return std::less<const kvmpvar *>()(a, b);  // same number: only pseudo-variables share one
}

int qtermcmp(const qtermentry *x, const qtermentry *y) {
  if (const int a = varcmp(x->a, y->a)) return a;
  if (const int b = varcmp(x->b, y->b)) return b;
  // The coefficient breaks ties, so equal pairs are summed in an order that does not depend on how
  // they were collected.
  return x->coef < y->coef ? -1 : (y->coef < x->coef ? 1 : 0);
}

bool qtermpush(qtermarray *t, double c, kvmpvar *a, kvmpvar *b) {
  if (t->count == t->capacity) {
    // Capacities run 170, 340, 680 and so on up to 696320, then grow by 500000 at a time.
    const size_t capacity = t->capacity == 0              ? kFirstCapacity
                            : t->capacity < kLinearGrowth ? t->capacity * 2
                                                          : t->capacity + kLinearGrowth;
    void *entries =
        capacity > SIZE_MAX / sizeof(qtermentry) ? nullptr : std::realloc(t->entries, capacity * sizeof(qtermentry));
    // On failure the old block and count are untouched and still belong to t.
    if (!entries) {
      nloutofmemory(t->ctx);
      return false;
    }
    t->entries = static_cast<qtermentry *>(entries);
    t->capacity = capacity;
  }
  t->entries[t->count++] = {c, a, b};
  return true;
}

void qtermmerge(qtermarray *t, size_t *k) {
  // The run must be the last *k entries, since shortening it simply lowers the count.
  qtermentry *first = t->entries + (t->count - *k);
  sortrun(first, *k);
  const size_t kept = compactrun(first, *k);
  t->count -= *k - kept;
  *k = kept;
}

void qtermfree(qtermarray *t) {
  std::free(t->entries);
  t->entries = nullptr;
  t->capacity = t->count = 0;
}

void qtermfinish(qtermarray *t, int droplinear, double *constant) {
  *constant = 0.0;
  if (t->count == 0) return qtermfree(t);
  qtermentry *e = t->entries;
  sortrun(e, t->count);
  size_t skip = 0;
  // Constants lead the sorted array and are summed here, so they never appear among the terms.
  for (; skip < t->count && !e[skip].b; ++skip) *constant += e[skip].coef;
  if (droplinear)
    while (skip < t->count && !e[skip].a) ++skip;
  // Closes the gap left by the skipped entries. With droplinear, 5, 3x, 2xx, 1xx gives the
  // constant 5 and the single entry 3xx.
  std::copy(e + skip, e + t->count, e);
  t->count = compactrun(e, t->count - skip);
  if (t->count == 0) return qtermfree(t);
  if (t->count < t->capacity) {
    // A failed shrink keeps the larger block, which is as good.
    if (void *shrunk = std::realloc(t->entries, t->count * sizeof(qtermentry))) {
      t->entries = static_cast<qtermentry *>(shrunk);
      t->capacity = t->count;
    }
  }
}

bool qtermprod(qtermarray *t, size_t p, size_t q, size_t *products) {
  // The last p + q entries are P followed by Q; the p * q products replace them from s on, and
  // entries before s stay as they are.
  const size_t s = t->count - p - q;
  *products = p * q;
  if (p == 0 || q == 0) {
    t->count = s;
    return true;
  }
  if (p == 1) {
    // Copied first because the loop's first write lands on its slot; each product then goes one
    // place left of its Q entry.
    const qtermentry single = t->entries[s];
    for (size_t j = 0; j < q; ++j) t->entries[s + j] = product(single, t->entries[s + 1 + j]);
    t->count -= 1;
    return true;
  }
  if (q == 1) {
    const qtermentry single = t->entries[s + p];
    for (size_t i = 0; i < p; ++i) t->entries[s + i] = product(t->entries[s + i], single);
    t->count -= 1;
    return true;
  }
  // Rows 2..p go behind the array, row 1 replaces Q; then the last p results fill P's room.
  for (size_t i = 1; i < p; ++i)
    for (size_t j = 0; j < q; ++j) {
      // Taken by value before the push, which may move the block.
      const qtermentry r = product(t->entries[s + i], t->entries[s + p + j]);
      if (!qtermpush(t, r.coef, r.a, r.b)) return false;
    }
  const qtermentry first = t->entries[s];
  for (size_t j = 0; j < q; ++j) t->entries[s + p + j] = product(first, t->entries[s + p + j]);
  // The products now fill s + p onwards. For p = 2, q = 3 they occupy s + 2 to s + 7; the last two
  // move to s and s + 1, leaving six. Their order is irrelevant because sorting follows.
  std::copy(t->entries + t->count - p, t->entries + t->count, t->entries + s);
  t->count -= p;
  return true;
}

namespace {

// A node being collected: where its entries begin, where its second operand's begin, and
// for long sums the run length that triggers the next compaction.
struct qframe {
  const nlnode *n;
  const nlnode *chain;  // the rest of a kind-4 chain
  const nlcell *cell;
  size_t start;
  size_t mid;
  // Used by NL_NSUM alone.
  size_t threshold;
  // How far the node has got: operands entered for most kinds; for NL_SUM, 0 while links remain, 1
  // before the last operand, 2 at the end.
  int state;
  int degree;
};

class collector {
 public:
  explicit collector(qtermarray *t) : t_(t) {}

  int run(const nlnode *root, int *degree) {
    int code = enter(root);
    while (code == 0 && !stack_.empty()) code = step(stack_.top());
    *degree = last_;
    return code;
  }

 private:
  bool push(double c, kvmpvar *a, kvmpvar *b) { return qtermpush(t_, c, a, b); }

  // Leaves are collected at once; other nodes get a frame. 0 or an exit code.
  int enter(const nlnode *n) {
    // A fresh frame's first step therefore sees degree 0, which sumstep relies on.
    last_ = 0;
    if (!n) return 0;
    switch (nlkindof(n)) {
      case NL_CONST:
        // Zero is represented by an empty run, which multiply and divide test for.
        return n->a.num == 0.0 || push(n->a.num, nullptr, nullptr) ? 0 : NLQ_NOMEM;
      case NL_TERM:
        last_ = 1;
        return push(n->b.num, nullptr, n->a.var) ? 0 : NLQ_NOMEM;
      case NL_LIN:
        last_ = 1;
        for (auto *c = static_cast<const nlterm *>(n->a.ptr); c; c = c->next)
          if (!push(c->coef, nullptr, c->var)) return NLQ_NOMEM;
        return 0;
      case NL_QUAD:
        last_ = 2;
        for (auto *c = static_cast<const nlqterm *>(n->a.ptr); c; c = c->next) {
          // The leaf may list its variables either way round, but entries need a not after b.
          const bool ordered = !nlvarless(c->var2, c->var1);
          if (!push(c->coef, ordered ? c->var1 : c->var2, ordered ? c->var2 : c->var1)) return NLQ_NOMEM;
        }
        return 0;
      case NL_NEG:
      case NL_SUM:
      case NL_PROD:
      case NL_DIV:
      case NL_POWK:
      case NL_NSUM:
        return stack_.push({n, n, n->a.cell, t_->count, 0, kCompactEvery, 0, 0}) ? 0 : nomem();
      default:
        return NLQ_NOTQUAD;
    }
  }

  int nomem() {
    nloutofmemory(t_->ctx);
    return NLQ_NOMEM;
  }

  // Ends the frame on top with the node's degree.
  int finish(int degree) {
    // The caller's frame reference is dead from here on, which is why the degree is passed by
    // value.
    stack_.pop();
    last_ = degree;
    return 0;
  }
  size_t runof(const qframe &f) const { return t_->count - f.start; }

  int step(qframe &f) {
    switch (nlkindof(f.n)) {
      case NL_NEG:
        return f.state++ == 0 ? enter(f.n->a.node) : negate(f);
      case NL_SUM:
        return sumstep(f);
      case NL_NSUM:
        return listsumstep(f);
      case NL_PROD:
      case NL_DIV:
        if (f.state == 0) {
          f.state = 1;
          return enter(f.n->a.node);
        }
        if (f.state == 1) {
          f.state = 2;
          // Saved now because collecting the second operand overwrites last_.
          f.degree = last_;
          f.mid = t_->count;
          return enter(f.n->b.node);
        }
        return nlkindof(f.n) == NL_PROD ? multiply(f) : divide(f);
      default:  // NL_POWK
        return f.state++ == 0 ? enter(f.n->a.node) : square(f);
    }
  }

  int negate(qframe &f) {
    for (size_t i = f.start; i < t_->count; ++i) t_->entries[i].coef = -t_->entries[i].coef;
    return finish(last_);
  }

  // A right-leaning chain of sums is one frame; the run is compacted once at its end.
  int sumstep(qframe &f) {
    f.degree = std::max(f.degree, last_);
    if (f.state == 1) {  // the chain's last operand
      f.state = 2;
      return enter(f.chain);
    }
    if (f.state == 0) {
      const nlnode *link = f.chain;
      // For a + (b + (c + d)) the frame enters a, b and c in turn, switches to state 1 at c, whose
      // right operand is no sum, and then enters d. The stack does not deepen with the chain's
      // length.
      f.state = nliskind(link->b.node, NL_SUM) ? 0 : 1;
      f.chain = link->b.node;
      return enter(link->a.node);
    }
    size_t k = runof(f);
    if (k >= kCompactEvery) qtermmerge(t_, &k);
    return finish(f.degree);
  }

  int listsumstep(qframe &f) {
    if (f.state++ > 0) {
      f.degree = std::max(f.degree, last_);
      size_t k = runof(f);
      if (k >= f.threshold) {
        qtermmerge(t_, &k);
        // Counting from the compacted length avoids sorting again after every operand when many
        // pairs are distinct: if 30000 remain, the next merge waits for 80000.
        f.threshold = k + kCompactEvery;
      }
    }
    if (!f.cell) return finish(f.degree);
    const nlnode *expr = f.cell->expr;
    f.cell = f.cell->next;
    return enter(expr);
  }

  int multiply(qframe &f) {
    const size_t p = f.mid - f.start, q = t_->count - f.mid;
    // A zero factor makes the product zero with degree 0, whatever the other factor's degree.
    if (p == 0 || q == 0) {
      t_->count = f.start;
      return finish(0);
    }
    const int degree = f.degree + last_;
    // This check uses the operands' degrees, not the surviving entries, and upholds what product()
    // requires.
    if (degree > 2) return NLQ_NOTQUAD;
    size_t products = 0;
    if (!qtermprod(t_, p, q, &products)) return NLQ_NOMEM;
    return finish(degree);
  }

  int divide(qframe &f) {
    const size_t p = f.mid - f.start, q = t_->count - f.mid;
    const qtermentry *d = t_->entries + f.mid;
    // The divisor must be a single constant entry. A zero divisor has left no entry, and 1 + 1 has
    // left two, so both are refused, as is an empty numerator. Testing q first keeps d from being
    // read when there is no entry.
    if (q != 1 || d->b || p == 0 || f.degree > 2) return NLQ_NOTQUAD;
    const double factor = 1.0 / d->coef;
    // Drops the divisor, whose coefficient has already been read.
    t_->count = f.mid;
    for (size_t i = f.start; i < t_->count; ++i) t_->entries[i].coef *= factor;
    return finish(f.degree);
  }

  int square(qframe &f) {
    const size_t n = runof(f);
    const double e = f.n->b.num;
    if (n == 0 || e == 1.0) return finish(last_);
    if (last_ > 1 || e != 2.0) return NLQ_NOTQUAD;
    if (n == 1) {
      qtermentry &x = t_->entries[f.start];
      x.coef *= x.coef;
      // Squares a variable and a constant alike: {3, null, x} becomes {9, x, x}, while a constant
      // keeps both variables null.
      x.a = x.b;
      return finish(2 * last_);
    }
    for (size_t i = 0; i < n; ++i) {
      // The run is duplicated behind itself to serve as both P and Q. (x + y) squared gives four
      // entries, with xy twice until a merge.
      const qtermentry copy = t_->entries[f.start + i];
      if (!push(copy.coef, copy.a, copy.b)) return NLQ_NOMEM;
    }
    size_t products = 0;
    if (!qtermprod(t_, n, n, &products)) return NLQ_NOMEM;
    return finish(2 * last_);
  }

  qtermarray *t_;
  nlstack<qframe> stack_;
  int last_ = 0;  // the degree of the node collected last
};

}  // namespace

int collectqterms(qtermarray *t, const nlnode *n, int *degree, size_t *appended) {
  const size_t before = t->count;
  *degree = 0;
  // On failure the entries pushed so far remain in t although *appended is 0; the caller has to
  // discard them.
  const int code = collector(t).run(n, degree);
  *appended = code == 0 ? t->count - before : 0;
  return code;
}

bool qtermcountfits(kvexecctx *ctx, size_t count) {
  // Counts are handed out as int, so a larger one is refused with a message.
  if (count <= static_cast<size_t>(INT_MAX)) return true;
  nlfail(ctx, "NL: Too many qterms.\n");
  return false;
}

int qtermsofrow(kvexecctx *ctx, const nlnode *root, int droplinear, qtermarray *t, int *degree, double *constant) {
  *t = {ctx, nullptr, 0, 0};
  *constant = 0.0;
  size_t appended = 0;
  int code = collectqterms(t, root, degree, &appended);
  if (code == 0) {
    qtermfinish(t, droplinear, constant);
    if (!qtermcountfits(ctx, t->count)) code = NLQ_NOMEM;
  }
  // After a nonzero code t owns no block. Since t is overwritten at the start, it must not own one
  // on entry either.
  if (code != 0) qtermfree(t);
  return code;
}
