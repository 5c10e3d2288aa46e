// Linear expressions: term lists kept sorted by variable number, with new terms chained
// unsorted after the tail until a threshold or an operation that needs the order sorts
// them in; additions, scaling, coefficient updates and internal functions 3 to 12.
// Linked terms come from the model's term memory, which goes back to its first record
// whenever no term is left in it; expressions and packed terms (the form of a stored
// constraint) come from its linear memory.
// Not for constraints (linctr.cpp) nor problems (problem.cpp).
#include "runtime/values/linexpr.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "runtime/foundation/meman.h"
#include "runtime/values/problem.h"

namespace {

kvmeman *term_mem(kvexecctx *ctx) {
  assert(ctx && ctx->model);
  return &ctx->model->mem2;
}

int num(const kvlinterm *t) { return t->var->number; }

void recycle_exp(kvexecctx *ctx, kvlinexp *e) { kvrecyclemem(term_mem(ctx), e, sizeof(kvlinexp)); }

kvlinexp *new_exp(kvexecctx *ctx) {
  auto *e = static_cast<kvlinexp *>(kvallocmem(term_mem(ctx), sizeof(kvlinexp), 0));
  e->slots = nullptr;
  e->varbase = nullptr;
  e->coefs = nullptr;
  e->coefstep = 1;
  e->npseudo = 0;
  e->capacity = 0;
  return e;
}

kvlinterm *new_term_owned(kvexecctx *ctx, double coef, kvmpvar *var) {
  kvmodel *m = ctx->model;
  auto *t = static_cast<kvlinterm *>(kvallocmem(&m->terms.mem, sizeof(kvlinterm), 0));
  if (!m->terms.first) m->terms.first = t;
  m->terms.live++;
  t->coef = coef;
  t->var = var;
  t->next = nullptr;
  return t;
}

// n term records are no longer used. Once none is left the term memory goes back to its
// first record in one step: the temporary terms of a large sum would otherwise stay as
// recycled records of a size that packed constraints never use, and the next sum cuts
// its terms in order again.
bool terms_released(kvmodel *m, int64_t n) {
  m->terms.live -= n;
  if (m->terms.live > 0) return false;
  assert(m->terms.live == 0);
  if (m->terms.first) kvfreemem(&m->terms.mem, m->terms.first);
  return true;
}

// Gives a term record back without touching its variable's reference.
void recycle_term(kvexecctx *ctx, kvlinterm *t) {
  kvmodel *m = ctx->model;
  if (!terms_released(m, 1)) kvrecyclemem(&m->terms.mem, t, sizeof(kvlinterm));
}

// Coefficients a packed expression stores.
int packed_coefs(int n, int npseudo, int coefstep) { return npseudo + (n == npseudo ? 0 : coefstep ? n - npseudo : 1); }

bool growing(const kvlinexp *p) { return p->capacity > 0; }

size_t slots_bytes(const kvlinexp *p) {
  const int places = growing(p) ? p->capacity : p->nsorted;
  return (size_t(places) * kvpackedslotsize(p) + 7) & ~size_t{7};
}

size_t packed_bytes(const kvlinexp *p) {
  const int ncoefs = growing(p) ? p->capacity : packed_coefs(p->nsorted, p->npseudo, p->coefstep);
  return sizeof(kvlinexp) + slots_bytes(p) + sizeof(double) * size_t(ncoefs);
}

// Points the slots and coefficients of a packed record at their places in its block.
void place_arrays(kvlinexp *p) {
  p->slots = p + 1;
  p->coefs = reinterpret_cast<double *>(static_cast<char *>(p->slots) + slots_bytes(p));
}

// A packed record laid out as `head` says, its arrays not yet filled.
kvlinexp *new_packed(kvexecctx *ctx, const kvlinexp &head) {
  auto *p = static_cast<kvlinexp *>(kvallocmem(term_mem(ctx), packed_bytes(&head), 0));
  *p = head;
  place_arrays(p);
  return p;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The linked form of a packed expression; the references pass to the new terms.
kvlinexp *unpack(kvexecctx *ctx, kvlinexp *p) {
  kvlinexp *e = new_exp(ctx);
  const int n = p->nsorted;
  kvlinterm **link = &e->head, *last = nullptr;
  for (int i = 0; i < n; i++) {
    last = new_term_owned(ctx, kvpackedcoef(p, i), kvpackedvar(p, i));
    *link = last;
    link = &last->next;
  }
  e->tail = last;
  e->nsorted = n;
  e->nunsorted = 0;
  kvrecyclemem(term_mem(ctx), p, packed_bytes(p));
  return e;
}

kvlinexp *linked(kvexecctx *ctx, kvlinexp *e) { return e && kvlinexppacked(e) ? unpack(ctx, e) : e; }

// ---- Growing sums: a packed record with room, filled in the order the terms come ----

// Room of a sum's first block: most sums are short, and the block's size is one that
// the next short sum takes again from the recycled blocks.
constexpr int kFirstRoom = 8;

kvmpvar **run_vars(const kvlinexp *e) { return static_cast<kvmpvar **>(e->slots); }
int last_number(const kvlinexp *e) { return run_vars(e)[e->nsorted - 1]->number; }

// An empty growing sum.
kvlinexp *new_run(kvexecctx *ctx) {
  kvlinexp head{};
  head.coefstep = 1;
  head.capacity = kFirstRoom;
  return new_packed(ctx, head);
}

// e with room for one more term: a block twice as large when it is full. A large block
// grows where it lies when the heap can; the coefficients move up behind the slots.
kvlinexp *with_room(kvexecctx *ctx, kvlinexp *e) {
  if (e->nsorted < e->capacity) return e;
  const size_t before = packed_bytes(e);
  const size_t coefsat = size_t(reinterpret_cast<char *>(e->coefs) - reinterpret_cast<char *>(e));
  e->capacity = e->capacity > INT32_MAX / 2 ? INT32_MAX : 2 * e->capacity;
  e = static_cast<kvlinexp *>(kvgrowmem(term_mem(ctx), e, before, packed_bytes(e)));
  const char *coefs = reinterpret_cast<char *>(e) + coefsat;
  place_arrays(e);
  std::memmove(e->coefs, coefs, sizeof(double) * size_t(e->nsorted));
  return e;
}

// c*v after the last term (v's number above all); the reference on v passes to the sum.
kvlinexp *run_append(kvexecctx *ctx, kvlinexp *e, double c, kvmpvar *v) {
  e = with_room(ctx, e);
  run_vars(e)[e->nsorted] = v;
  e->coefs[e->nsorted] = c;
  e->nsorted++;
  if (v->number < 0) e->npseudo++;  // only before every true variable
  return e;
}

// c*v in front of the first term (v a pseudo-variable numbered below all): a
// constraint's constant, once per sum.
kvlinexp *run_prepend(kvexecctx *ctx, kvlinexp *e, double c, kvmpvar *v) {
  e = with_room(ctx, e);
  kvmpvar **vars = run_vars(e);
  std::memmove(vars + 1, vars, sizeof(kvmpvar *) * size_t(e->nsorted));
  std::memmove(e->coefs + 1, e->coefs, sizeof(double) * size_t(e->nsorted));
  vars[0] = v;
  e->coefs[0] = c;
  e->nsorted++;
  e->npseudo++;
  return e;
}

// A growing sum with t's term added where the form allows it (t's record is given back,
// its reference passes to the sum), else null: the caller goes on with links.
kvlinexp *run_take(kvexecctx *ctx, kvlinexp *e, kvlinterm *t) {
  const int k = num(t);
  kvlinexp *taken;
  if (k > last_number(e))
    taken = run_append(ctx, e, t->coef, t->var);
  else if (k < 0 && k < run_vars(e)[0]->number)
    taken = run_prepend(ctx, e, t->coef, t->var);
  else
    return nullptr;
  recycle_term(ctx, t);
  return taken;
}

// Cuts the unsorted chain off the tail and gives it back.
kvlinterm *detach_unsorted(kvlinexp *e) {
  kvlinterm *u = e->tail->next;
  e->tail->next = nullptr;
  return u;
}

kvlinterm *chain_end(kvlinterm *t) {
  while (t->next) t = t->next;
  return t;
}

// Concatenates two unsorted chains, walking only the shorter one.
kvlinterm *join_chains(kvlinterm *a, int na, kvlinterm *b, int nb) {
  if (!a) return b;
  if (!b) return a;
  if (na > nb) std::swap(a, b);
  chain_end(a)->next = b;
  return a;
}

// Two unsorted parts that together would reach the threshold: the longer one (the
// result operand's when equal) is sorted first.
void make_room(kvexecctx *ctx, kvlinexp *result, kvlinexp *other) {
  if (result->nunsorted + other->nunsorted < ctx->maxunsorted) return;
  if (result->nunsorted >= other->nunsorted) {
    if (result->nunsorted) kvtlssort(ctx, result);
  } else {
    kvtlssort(ctx, other);
  }
}

// Links `hi`'s run after `lo`'s (every number of hi above lo's), joining the pending
// terms; hi's record is recycled.
kvlinexp *concat_runs(kvexecctx *ctx, kvlinexp *lo, kvlinexp *hi) {
  make_room(ctx, lo, hi);
  const int ulo = lo->nunsorted, uhi = hi->nunsorted;
  kvlinterm *pending = join_chains(detach_unsorted(lo), ulo, detach_unsorted(hi), uhi);
  lo->tail->next = hi->head;
  lo->tail = hi->tail;
  lo->tail->next = pending;
  lo->nsorted += hi->nsorted;
  lo->nunsorted = ulo + uhi;
  recycle_exp(ctx, hi);
  return lo;
}

// Every term of `inner` (its numbers strictly inside outer's run) becomes an unsorted
// term of `outer`.
kvlinexp *absorb_inner(kvexecctx *ctx, kvlinexp *outer, kvlinexp *inner) {
  kvlinterm *all = inner->head;  // inner's run, then its unsorted chain
  chain_end(all)->next = outer->tail->next;
  outer->tail->next = all;
  outer->nunsorted += inner->nsorted + inner->nunsorted;
  recycle_exp(ctx, inner);
  if (outer->nunsorted >= ctx->maxunsorted) kvtlssort(ctx, outer);
  return outer;
}

// True when all of inner's numbers lie strictly inside outer's run.
bool strictly_inside(const kvlinexp *inner, const kvlinexp *outer) {
  return num(outer->head) < num(inner->head) && num(inner->tail) < num(outer->tail);
}

// Inner expression small enough to join outer's unsorted terms without a sort.
bool cheap_to_absorb(kvexecctx *ctx, const kvlinexp *outer, const kvlinexp *inner) {
  return inner->nsorted + inner->nunsorted + outer->nunsorted < ctx->maxunsorted;
}

// `small` overlaps one end of `big`'s run and reaches beyond it (`after`: beyond the
// tail, else before the head). Its terms beyond extend big's run; the others, with both
// pending parts, become big's unsorted terms (strictly inside the extended run).
kvlinexp *take_overhang(kvexecctx *ctx, kvlinexp *big, kvlinexp *small, bool after) {
  const int uS = small->nunsorted;
  kvlinterm *spending = detach_unsorted(small);
  kvlinterm *in_first, *in_last, *out_first, *out_last;
  int nout = 0;
  kvlinterm *prev = nullptr, *t = small->head;
  if (after) {
    while (num(t) <= num(big->tail)) {
      prev = t;
      t = t->next;
    }
    in_first = small->head, in_last = prev, out_first = t, out_last = small->tail;
    for (kvlinterm *o = t; o; o = o->next) nout++;
  } else {
    while (num(t) < num(big->head)) {
      prev = t;
      t = t->next;
      nout++;
    }
    out_first = small->head, out_last = prev, in_first = t, in_last = small->tail;
  }
  assert(prev && t);
  prev->next = nullptr;
  const int nin = small->nsorted - nout;
  if (big->nunsorted && big->nunsorted + nin + uS >= ctx->maxunsorted) kvtlssort(ctx, big);
  const int uB = big->nunsorted;
  kvlinterm *bpending = detach_unsorted(big);
  if (after) {
    big->tail->next = out_first;
    big->tail = out_last;
  } else {
    out_last->next = big->head;
    big->head = out_first;
  }
  big->nsorted += nout;
  in_last->next = join_chains(spending, uS, bpending, uB);
  big->tail->next = in_first;
  big->nunsorted = nin + uS + uB;
  recycle_exp(ctx, small);
  if (big->nunsorted >= ctx->maxunsorted) kvtlssort(ctx, big);
  return big;
}

// Links term u into the sorted run (u's number lies strictly inside the run).
void insert_one(kvexecctx *ctx, kvlinexp *e, kvlinterm *u) {
  kvlinterm *prev = e->head;
  kvlinterm *cur = prev->next;
  while (cur && num(cur) < num(u)) {
    prev = cur;
    cur = cur->next;
  }
  if (cur && num(cur) == num(u)) {
    cur->coef += u->coef;
    if (cur->coef == 0.0) {
      prev->next = cur->next;
      e->nsorted--;
      kvfreeterm(ctx, cur);
    }
    kvfreeterm(ctx, u);
    return;
  }
  u->next = cur;
  prev->next = u;
  e->nsorted++;
}

// Adds the summed term s into the run by a forward walk from *prev (prev's number is
// below s's); *prev advances so that the next, higher term continues from there.
void merge_summed(kvexecctx *ctx, kvlinexp *e, kvlinterm **prev, kvlinterm *s) {
  kvlinterm *p = *prev;
  while (p->next && num(p->next) < num(s)) p = p->next;
  kvlinterm *cur = p->next;
  if (cur && num(cur) == num(s)) {
    cur->coef += s->coef;
    kvfreeterm(ctx, s);
    if (cur->coef == 0.0) {
      p->next = cur->next;
      if (cur == e->tail) e->tail = p;
      e->nsorted--;
      kvfreeterm(ctx, cur);
    }
  } else {
    s->next = cur;
    p->next = s;
    if (!cur) e->tail = s;
    e->nsorted++;
  }
  *prev = p;
}

void merge_many(kvexecctx *ctx, kvlinexp *e, kvlinterm *u, int n) {
  auto **arr = static_cast<kvlinterm **>(kvctxalloc(ctx, sizeof(kvlinterm *) * n, 0));
  int k = 0;
  for (; u; u = u->next) {
    assert(k < n);
    arr[k++] = u;
  }
  assert(k == n);
  std::sort(arr, arr + n, [](const kvlinterm *a, const kvlinterm *b) { return num(a) < num(b); });
  kvlinterm *prev = e->head;
  for (int i = 0; i < n;) {
    kvlinterm *last = arr[i];
    double sum = last->coef;
    int j = i + 1;
    for (; j < n && num(arr[j]) == num(last); j++) {
      kvfreeterm(ctx, last);
      last = arr[j];
      sum += last->coef;
    }
    last->coef = sum;
    last->next = nullptr;
    if (sum == 0.0) {
      kvfreeterm(ctx, last);
    } else {
      merge_summed(ctx, e, &prev, last);
    }
    i = j;
  }
  kvctxfree(ctx, arr);
}

kvlinterm *unlink_tail(kvexecctx *ctx, kvlinexp *e) {
  kvlinterm *prev = e->head;
  while (prev->next != e->tail) prev = prev->next;
  kvlinterm *old = e->tail;
  prev->next = nullptr;
  e->tail = prev;
  e->nsorted--;
  (void)ctx;
  return old;
}

void free_chain(kvexecctx *ctx, kvlinterm *t) {
  while (t) {
    kvlinterm *next = t->next;
    kvfreeterm(ctx, t);
    t = next;
  }
}

}  // namespace

void kvsetmaxunsorted(kvexecctx *ctx, int n) {
  if (n <= kvminunsorted)
    ctx->maxunsorted = kvminunsorted;
  else if (n > kvmaxunsorted)
    ctx->maxunsorted = kvmaxunsorted;
  else
    ctx->maxunsorted = (n + 511) & ~511;
}

kvlinterm *kvnewterm(kvexecctx *ctx, double coef, kvmpvar *var) {
  kvincrefvar(ctx, var);
  return new_term_owned(ctx, coef, var);
}

void kvfreeterm(kvexecctx *ctx, kvlinterm *t) {
  kvmpvar *v = t->var;
  recycle_term(ctx, t);
  kvdelvar(ctx, v);
}

kvlinterm *kvconstterm(kvexecctx *ctx, double r) {
  if (r == 0.0) return nullptr;
  return kvnewterm(ctx, r, kvpseudovar(ctx, kvunitvarnum));
}

kvlinexp *kvtermexp(kvexecctx *ctx, kvlinterm *t) {
  if (!t) return nullptr;
  kvlinexp *e = new_exp(ctx);
  t->next = nullptr;
  e->head = e->tail = t;
  e->nsorted = 1;
  e->nunsorted = 0;
  return e;
}

void kvtlssort(kvexecctx *ctx, kvlinexp *e) {
  const int n = e->nunsorted;
  if (n < 1 || !e->tail->next) {
    kverror(ctx, KVMSG_1_INTERNAL_ERROR_FATAL, "kvtlssort", "term list corrupted");
    return;
  }
  kvlinterm *u = detach_unsorted(e);
  if (n == 1)
    insert_one(ctx, e, u);
  else
    merge_many(ctx, e, u, n);
  const int quotient = e->nsorted >> 5;
  if (ctx->maxunsorted < kvmaxunsorted && ctx->maxunsorted < quotient) kvsetmaxunsorted(ctx, quotient);
  e->nunsorted = 0;
}

kvlinexp *kvlinexpaddterm(kvexecctx *ctx, kvlinexp *e, kvlinterm *t) {
  if (!t) return e;
  if (!e) return kvtermexp(ctx, t);
  if (kvlinexppacked(e) && growing(e))
    if (kvlinexp *taken = run_take(ctx, e, t)) return taken;
  e = linked(ctx, e);
  const int k = num(t);
  if (k > num(e->tail)) {
    t->next = e->tail->next;
    e->tail->next = t;
    e->tail = t;
    e->nsorted++;
  } else if (k < num(e->head)) {
    t->next = e->head;
    e->head = t;
    e->nsorted++;
  } else if (k == num(e->head)) {
    e->head->coef += t->coef;
    kvfreeterm(ctx, t);
    if (e->head->coef != 0.0) return e;
    if (e->nsorted < 2) {
      kvlinexpfree(ctx, e);
      return nullptr;
    }
    if (e->nunsorted) kvtlssort(ctx, e);
    kvlinterm *old = e->head;
    e->head = old->next;
    e->nsorted--;
    kvfreeterm(ctx, old);
  } else if (k == num(e->tail)) {
    e->tail->coef += t->coef;
    kvfreeterm(ctx, t);
    if (e->tail->coef != 0.0) return e;
    if (e->nunsorted) kvtlssort(ctx, e);
    kvfreeterm(ctx, unlink_tail(ctx, e));
  } else {
    t->next = e->tail->next;
    e->tail->next = t;
    if (++e->nunsorted >= ctx->maxunsorted) kvtlssort(ctx, e);
  }
  return e;
}

kvlinexp *kvlinexpaddvarslow(kvexecctx *ctx, kvlinexp *e, double c, kvmpvar *v) {
  if (!v || c == 0.0) return e;
  if (!e || (kvlinexppacked(e) && growing(e) && v->number > last_number(e))) {
    kvincrefvar(ctx, v);
    return run_append(ctx, e ? e : new_run(ctx), c, v);
  }
  return kvlinexpaddterm(ctx, e, kvnewterm(ctx, c, v));
}

kvlinexp *kvlinexpadd(kvexecctx *ctx, kvlinexp *a, kvlinexp *b) {
  if (!a) return b;
  if (!b) return a;
  a = linked(ctx, a);
  b = linked(ctx, b);
  if (a->nunsorted) kvtlssort(ctx, a);
  if (b->nunsorted) kvtlssort(ctx, b);
  kvlinterm *head = nullptr, *last = nullptr;
  kvlinterm **link = &head;
  kvlinterm *pa = a->head, *pb = b->head;
  int count = a->nsorted + b->nsorted;
  auto append = [&](kvlinterm *t) {
    *link = t;
    link = &t->next;
    last = t;
  };
  while (pa && pb) {
    if (num(pa) < num(pb)) {
      kvlinterm *next = pa->next;
      append(pa);
      pa = next;
    } else if (num(pb) < num(pa)) {
      kvlinterm *next = pb->next;
      append(pb);
      pb = next;
    } else {
      pa->coef += pb->coef;
      kvlinterm *nb = pb->next, *na = pa->next;
      kvfreeterm(ctx, pb);
      count--;
      if (pa->coef == 0.0) {
        kvfreeterm(ctx, pa);
        count--;
      } else {
        append(pa);
      }
      pa = na;
      pb = nb;
    }
  }
  *link = pa ? pa : pb;
  if (pa)
    last = a->tail;
  else if (pb)
    last = b->tail;
  recycle_exp(ctx, b);
  if (!head) {
    recycle_exp(ctx, a);
    return nullptr;
  }
  last->next = nullptr;
  a->head = head;
  a->tail = last;
  a->nsorted = count;
  a->nunsorted = 0;
  return a;
}

kvlinexp *kvlinexpsum(kvexecctx *ctx, kvlinexp *a, kvlinexp *b) {
  if (!a) return b;
  if (!b) return a;
  a = linked(ctx, a);
  b = linked(ctx, b);
  if (num(a->tail) < num(b->head)) return concat_runs(ctx, a, b);
  if (num(b->tail) < num(a->head)) return concat_runs(ctx, b, a);
  if (strictly_inside(b, a) && cheap_to_absorb(ctx, a, b)) return absorb_inner(ctx, a, b);
  if (strictly_inside(a, b) && cheap_to_absorb(ctx, b, a)) return absorb_inner(ctx, b, a);
  // Partial overlaps: the longer run takes what the shorter one has beyond it.
  const bool b_after = num(a->head) < num(b->head) && num(a->tail) < num(b->tail);
  const bool b_before = num(b->head) < num(a->head) && num(b->tail) < num(a->tail);
  if (b_after || b_before) {
    const bool swap = b->nsorted > a->nsorted;
    kvlinexp *big = swap ? b : a, *small = swap ? a : b;
    if (small->nsorted + small->nunsorted < ctx->maxunsorted) return take_overhang(ctx, big, small, b_after != swap);
  }
  return kvlinexpadd(ctx, a, b);
}

kvlinexp *kvlinexpscale(kvexecctx *ctx, kvlinexp *e, double c) {
  if (!e) return nullptr;
  if (c == 0.0) {
    kvlinexpfree(ctx, e);
    return nullptr;
  }
  if (kvlinexppacked(e)) {
    const int n = packed_coefs(e->nsorted, e->npseudo, e->coefstep);
    for (int i = 0; i < n; i++) e->coefs[i] *= c;
    return e;
  }
  for (kvlinterm *t = e->head; t; t = t->next) t->coef *= c;
  return e;
}

void kvlinexpneg(kvlinexp *e) {
  if (!e) return;
  if (kvlinexppacked(e)) {
    const int n = packed_coefs(e->nsorted, e->npseudo, e->coefstep);
    for (int i = 0; i < n; i++) e->coefs[i] = -e->coefs[i];
    return;
  }
  for (kvlinterm *t = e->head; t; t = t->next) t->coef = -t->coef;
}

namespace {

kvlinexp *copy_packed(kvexecctx *ctx, const kvlinexp *e) {
  const size_t bytes = packed_bytes(e);
  auto *c = static_cast<kvlinexp *>(kvallocmem(term_mem(ctx), bytes, 0));
  std::memcpy(c, e, bytes);
  place_arrays(c);
  for (int i = 0; i < c->nsorted; i++) kvincrefvar(ctx, kvpackedvar(c, i));
  return c;
}

void free_packed(kvexecctx *ctx, kvlinexp *e) {
  for (int i = 0; i < e->nsorted; i++) kvdelvar(ctx, kvpackedvar(e, i));
  kvrecyclemem(term_mem(ctx), e, packed_bytes(e));
}

}  // namespace

namespace {

// Writes e's variables into p's slots and its coefficients into p's; false when 4-byte
// slots were asked for and a variable lies too far from the base (p is then unfinished).
// The terms of a linked expression's sorted run, and those of a growing sum, in order:
// what fill_packed reads.
struct LinkedTerms {
  struct Iter {
    const kvlinterm *t;
    kvtermref operator*() const { return {t->var, t->coef}; }
    Iter &operator++() {
      t = t->next;
      return *this;
    }
    bool operator!=(const Iter &o) const { return t != o.t; }
  };
  const kvlinterm *head;
  Iter begin() const { return {head}; }
  Iter end() const { return {nullptr}; }
};

struct RunTerms {
  struct Iter {
    kvmpvar *const *var;
    const double *coef;
    kvtermref operator*() const { return {*var, *coef}; }
    Iter &operator++() {
      ++var, ++coef;
      return *this;
    }
    bool operator!=(const Iter &o) const { return var != o.var; }
  };
  const kvlinexp *run;
  Iter begin() const { return {run_vars(run), run->coefs}; }
  Iter end() const { return {run_vars(run) + run->nsorted, nullptr}; }
};

// The packed form's layout for the terms: how many pseudo-variables lead, whether the
// true variables share a coefficient, and the base of 4-byte slots (the first
// variable; fill_packed finds out whether every variable lies near enough).
template <class Terms>
void describe_packed(kvlinexp *head, const Terms &terms) {
  auto t = terms.begin();
  const auto end = terms.end();
  head->varbase = reinterpret_cast<const char *>((*t).var);
  for (; t != end && (*t).var->number < 0; ++t) head->npseudo++;
  if (!(t != end)) return;
  const double coef = (*t).coef;
  while (!head->coefstep && ++t != end)
    if (!same_bits((*t).coef, coef)) head->coefstep = 1;
}

template <class Terms>
bool fill_packed(kvlinexp *p, const Terms &terms) {
  const int npseudo = p->npseudo, step = p->coefstep;
  auto *offsets = static_cast<int32_t *>(p->slots);
  auto *pointers = static_cast<kvmpvar **>(p->slots);
  int i = 0;
  for (const kvtermref t : terms) {
    if (p->varbase) {
      const ptrdiff_t d = reinterpret_cast<const char *>(t.var) - p->varbase;
      if (d % 8 || d / 8 < INT32_MIN || d / 8 > INT32_MAX) return false;
      offsets[i] = int32_t(d / 8);
    } else {
      pointers[i] = t.var;
    }
    if (i < npseudo)
      p->coefs[i] = t.coef;
    else if (step || i == npseudo)
      p->coefs[npseudo + (i - npseudo) * step] = t.coef;
    i++;
  }
  assert(i == p->nsorted);
  return true;
}

// Gives back what held a sorted expression's terms once they are packed (their
// references passed on): a growing sum's block, or the term records and the record.
void release_source(kvexecctx *ctx, kvlinexp *e) {
  if (kvlinexppacked(e)) {
    kvrecyclemem(term_mem(ctx), e, packed_bytes(e));
    return;
  }
  // Usually the sum was all the terms there were: they go back at once.
  if (!terms_released(ctx->model, e->nsorted)) {
    for (kvlinterm *t = e->head; t;) {
      kvlinterm *next = t->next;
      kvrecyclemem(&ctx->model->terms.mem, t, sizeof(kvlinterm));
      t = next;
    }
  }
  recycle_exp(ctx, e);
}

}  // namespace

kvlinexp *kvlinexppack(kvexecctx *ctx, kvlinexp *e) {
  if (!e || (kvlinexppacked(e) && !growing(e)) || e->nunsorted) return e;
  kvlinexp head{};
  head.nsorted = e->nsorted;
  if (kvlinexppacked(e))
    describe_packed(&head, RunTerms{e});
  else
    describe_packed(&head, LinkedTerms{e->head});
  const auto fill = [e](kvlinexp *p) {
    return kvlinexppacked(e) ? fill_packed(p, RunTerms{e}) : fill_packed(p, LinkedTerms{e->head});
  };
  kvlinexp *p = new_packed(ctx, head);
  if (!fill(p)) {
    kvrecyclemem(term_mem(ctx), p, packed_bytes(p));
    head.varbase = nullptr;
    p = new_packed(ctx, head);
    fill(p);
  }
  release_source(ctx, e);
  return p;
}

kvlinexp *kvlinexpcopy(kvexecctx *ctx, const kvlinexp *e) {
  if (!e) return nullptr;
  if (kvlinexppacked(e)) return copy_packed(ctx, e);
  kvlinexp *c = new_exp(ctx);
  *c = *e;
  kvlinterm **link = &c->head;
  for (const kvlinterm *t = e->head; t; t = t->next) {
    kvlinterm *n = kvnewterm(ctx, t->coef, t->var);
    *link = n;
    link = &n->next;
    if (t == e->tail) c->tail = n;
  }
  return c;
}

void kvlinexpfree(kvexecctx *ctx, kvlinexp *e) {
  if (!e) return;
  if (kvlinexppacked(e)) {
    free_packed(ctx, e);
    return;
  }
  free_chain(ctx, e->head);
  recycle_exp(ctx, e);
}

namespace {

// x == 0: removes v's term.
bool remove_coef(kvexecctx *ctx, kvlinexp **pe, kvmpvar *v) {
  kvlinexp *e = *pe;
  const int k = v->number;
  if (!e || k < num(e->head) || k > num(e->tail)) return false;
  if (e->nunsorted) kvtlssort(ctx, e);
  kvlinterm *prev = nullptr, *cur = e->head;
  while (cur && num(cur) < k) {
    prev = cur;
    cur = cur->next;
  }
  if (!cur || num(cur) != k) return false;
  if (e->nsorted == 1) {
    kvlinexpfree(ctx, e);
    *pe = nullptr;
    return true;
  }
  if (prev)
    prev->next = cur->next;
  else
    e->head = cur->next;
  if (cur == e->tail) e->tail = prev;
  e->nsorted--;
  kvfreeterm(ctx, cur);
  return true;
}

bool set_existing(kvlinterm *t, double x) {
  if (t->coef == x) return false;
  t->coef = x;
  return true;
}

}  // namespace

bool kvlinexpsetcoef(kvexecctx *ctx, kvlinexp **pe, kvmpvar *v, double x) {
  *pe = linked(ctx, *pe);
  if (x == 0.0) return remove_coef(ctx, pe, v);
  kvlinexp *e = *pe;
  if (!e) {
    *pe = kvtermexp(ctx, kvnewterm(ctx, x, v));
    return true;
  }
  const int k = v->number;
  if (k < num(e->head) || k > num(e->tail)) {
    *pe = kvlinexpaddterm(ctx, e, kvnewterm(ctx, x, v));
    return true;
  }
  if (k == num(e->tail)) return set_existing(e->tail, x);
  if (k == num(e->head)) return set_existing(e->head, x);
  if (e->nunsorted) kvtlssort(ctx, e);
  kvlinterm *prev = e->head;
  while (num(prev->next) < k) prev = prev->next;
  if (num(prev->next) == k) return set_existing(prev->next, x);
  kvlinterm *t = kvnewterm(ctx, x, v);
  t->next = prev->next;
  prev->next = t;
  e->nsorted++;
  return true;
}

bool kvlinexpnovar(const kvlinexp *e) {
  if (!e) return true;
  return kvlinexppacked(e) ? kvpackedvar(e, e->nsorted - 1)->number < 0 : num(e->tail) < 0;
}

namespace {

const kvlinterm *first_var_term(const kvlinexp *e) {
  const kvlinterm *t = e->head;
  while (t && num(t) < 0) t = t->next;
  return t;
}

}  // namespace

bool kvlinexpsinglevar(kvexecctx *ctx, kvlinexp *e) {
  if (!e) return false;
  if (kvlinexppacked(e)) return e->npseudo == e->nsorted - 1;
  if (e->nunsorted) kvtlssort(ctx, e);
  const kvlinterm *t = first_var_term(e);
  return t && t == e->tail;
}

double kvlinexppseudo(const kvlinexp *e, int number) {
  for (const kvtermref t : kvlinexpterms(e)) {
    if (t.var->number >= 0) break;
    if (t.var->number == number) return t.coef;
  }
  return 0.0;
}

kvmpvar *kvlinexpfirstvar(const kvlinexp *e) {
  const kvtermrange r = kvlinexpvars(e);
  return r.empty() ? nullptr : (*r.first).var;
}

namespace {

kvtermiter packed_iter(const kvlinexp *p, int i) {
  const double *coef = p->coefs + (i <= p->npseudo ? i : p->npseudo + (i - p->npseudo) * p->coefstep);
  return kvtermiter(p, static_cast<const char *>(p->slots) + size_t(i) * kvpackedslotsize(p), coef);
}

}  // namespace

kvtermrange kvlinexpterms(const kvlinexp *e) {
  const kvtermiter none(nullptr);
  if (!e) return {none, none};
  if (!kvlinexppacked(e)) return {kvtermiter(e->head), none};
  return {packed_iter(e, 0), packed_iter(e, e->nsorted)};
}

kvtermrange kvlinexpvars(const kvlinexp *e) {
  const kvtermiter none(nullptr);
  if (!e) return {none, none};
  if (!kvlinexppacked(e)) return {kvtermiter(first_var_term(e)), none};
  return {packed_iter(e, e->npseudo), packed_iter(e, e->nsorted)};
}

kvtermrange kvlinexpvarslice(const kvlinexp *e, int from, int count) {
  return {packed_iter(e, e->npseudo + from), packed_iter(e, e->npseudo + from + count)};
}

int kvlinexpnterms(const kvlinexp *e) { return e ? e->nsorted + e->nunsorted : 0; }

int64_t kvlinexpnvars(const kvlinexp *e) {
  if (!e) return 0;
  if (kvlinexppacked(e)) return e->nsorted - e->npseudo;
  int64_t pseudo = 0;
  for (kvtermiter t = kvlinexpterms(e).begin(), vars = kvlinexpvars(e).begin(); t != vars; ++t) pseudo++;
  return kvlinexpnterms(e) - pseudo;
}

// ---- Internal functions: operands on the runtime stack, the result in the deepest ----

namespace {

template <class T>
T *top_ptr(kvexecctx *ctx) {
  return static_cast<T *>(ctx->sp->p);
}

// Sum of two terms as an expression.
kvlinexp *term_sum(kvexecctx *ctx, kvlinterm *u, kvlinterm *t) {
  if (!u) return kvtermexp(ctx, t);
  if (!t) return kvtermexp(ctx, u);
  if (u->var == t->var) {
    u->coef += t->coef;
    kvfreeterm(ctx, t);
    if (u->coef == 0.0) {
      kvfreeterm(ctx, u);
      return nullptr;
    }
    return kvtermexp(ctx, u);
  }
  if (num(t) < num(u)) std::swap(u, t);
  kvlinexp *e = kvtermexp(ctx, u);
  u->next = t;
  t->next = nullptr;
  e->tail = t;
  e->nsorted = 2;
  return e;
}

// Keeps the reads of two neighbouring stack slots apart. The machine stores its slots
// one at a time; the optimiser would merge the two reads into one 16-byte load, which
// waits until both stores have left the store buffer (on every term of a sum).
inline void read_slots_apart() { asm volatile("" ::: "memory"); }

// Pops the top operand and replaces the one below by fn(below, top).
template <class Below, class Top, class R, R *(*fn)(kvexecctx *, Below *, Top *)>
int combine(kvexecctx *ctx) {
  auto *top = top_ptr<Top>(ctx);
  read_slots_apart();
  ctx->sp--;
  ctx->sp->p = fn(ctx, top_ptr<Below>(ctx), top);
  return KV_ST_OK;
}

// Pops the top operand and replaces the real below it by fn(real, top).
template <class Top, class R, R *(*fn)(kvexecctx *, double, Top *)>
int scale(kvexecctx *ctx) {
  auto *top = top_ptr<Top>(ctx);
  ctx->sp--;
  ctx->sp->p = fn(ctx, ctx->sp->r, top);
  return KV_ST_OK;
}

kvlinterm *var_term(kvexecctx *ctx, double c, kvmpvar *v) { return v && c != 0.0 ? kvnewterm(ctx, c, v) : nullptr; }

kvlinterm *scale_term(kvexecctx *ctx, double c, kvlinterm *t) {
  if (t && c == 0.0) {
    kvfreeterm(ctx, t);
    return nullptr;
  }
  if (t) t->coef *= c;
  return t;
}

kvlinexp *scale_exp(kvexecctx *ctx, double c, kvlinexp *e) { return kvlinexpscale(ctx, e, c); }
kvlinexp *sum_exp(kvexecctx *ctx, kvlinexp *below, kvlinexp *top) { return kvlinexpsum(ctx, top, below); }

}  // namespace

int kvifconstterm(kvexecctx *ctx) {
  ctx->sp->p = kvconstterm(ctx, ctx->sp->r);
  return KV_ST_OK;
}

int kvifvarterm(kvexecctx *ctx) { return scale<kvmpvar, kvlinterm, var_term>(ctx); }
int kviftermscale(kvexecctx *ctx) { return scale<kvlinterm, kvlinterm, scale_term>(ctx); }
int kvifaddterm(kvexecctx *ctx) { return combine<kvlinexp, kvlinterm, kvlinexp, kvlinexpaddterm>(ctx); }

int kviftermneg(kvexecctx *ctx) {
  if (auto *t = top_ptr<kvlinterm>(ctx)) t->coef = -t->coef;
  return KV_ST_OK;
}

int kviftermexp(kvexecctx *ctx) {
  ctx->sp->p = kvtermexp(ctx, top_ptr<kvlinterm>(ctx));
  return KV_ST_OK;
}

int kviftermsum(kvexecctx *ctx) { return combine<kvlinterm, kvlinterm, kvlinexp, term_sum>(ctx); }
int kvifexpscale(kvexecctx *ctx) { return scale<kvlinexp, kvlinexp, scale_exp>(ctx); }
int kvifexpsum(kvexecctx *ctx) { return combine<kvlinexp, kvlinexp, kvlinexp, sum_exp>(ctx); }

int kvifexpneg(kvexecctx *ctx) {
  kvlinexpneg(top_ptr<kvlinexp>(ctx));
  return KV_ST_OK;
}
