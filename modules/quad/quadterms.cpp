// Term lists of qexp values: the key order, adding a term, sorting the unsorted tail in
// batches, merging two lists, copying, removing zero terms, and the type's services.
#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "quadmod.h"

namespace {

// The key order: variables in creation order, null first. The runtime's comparison is
// fetched once, as sorts and searches compare keys millions of times.
struct qkeyorder {
  decltype(kvnitable::isvarless) isvarless = kvmod_ni()->isvarless;

  bool var(const kvmpvar *a, const kvmpvar *b) const {
    if (a == b || !b) return false;
    if (!a) return true;
    return isvarless(nullptr, a, b) != 0;
  }
  bool key(const kvmpvar *a1, const kvmpvar *a2, const kvmpvar *b1, const kvmpvar *b2) const {
    return a1 != b1 ? var(a1, b1) : var(a2, b2);
  }
  bool operator()(const qterm *a, const qterm *b) const { return key(a->v1, a->v2, b->v1, b->v2); }
};

bool varless(const kvmpvar *a, const kvmpvar *b) { return qkeyorder{}.var(a, b); }

// Inserts a new term after `prev` (at the head when prev is null).
qterm *linkafter(kvexecctx *ctx, quadcontext *c, qexprec *e, qterm *prev, double coef, kvmpvar *a, kvmpvar *b) {
  qterm *t = qnewterm(ctx, c, coef, a, b);
  if (!t) return nullptr;
  qterm *&slot = prev ? prev->next : e->head;
  t->next = slot;
  slot = t;
  return t;
}

// The unsorted tail, detached from the list.
qterm *detachtail(qexprec *e) {
  qterm *tail = e->lastsorted ? e->lastsorted->next : nullptr;
  if (e->lastsorted) e->lastsorted->next = nullptr;
  return tail;
}

// Moves one term into the sorted list from `from` forward: an equal
// key takes the coefficient and t goes back to the pool. Returns the insertion point.
qterm *mergeone(kvexecctx *ctx, quadcontext *c, qexprec *e, qterm *from, qterm *t) {
  qterm *at = from;
  // Runs of terms share their first variable: its comparison with t's is made once a run.
  const kvmpvar *runvar = t->v1;
  bool tbeforerun = false;
  for (; at->next; at = at->next) {
    const qterm *next = at->next;
    if (next->v1 == t->v1) {
      if (varless(t->v2, next->v2)) break;
    } else {
      if (next->v1 != runvar) {
        runvar = next->v1;
        tbeforerun = varless(t->v1, runvar);
      }
      if (tbeforerun) break;
    }
  }
  if (qsamekey(at, t)) {
    at->coef += t->coef;
    qfreeterm(ctx, c, t);
    return at;
  }
  t->next = at->next;
  at->next = t;
  if (e->lastsorted == at) e->lastsorted = t;
  return t;
}

size_t listlength(const qexprec *e) {
  size_t n = 0;
  for (const qterm *t = e->head; t; t = t->next) ++n;
  return n;
}

// Long lists sort in larger batches: about 1/32 of their length.
void growunsorted(quadcontext *c, size_t length, int n) {
  if (c->maxunsorted > n || c->maxunsorted >= QMAXUNSORTED) return;
  const int64_t s = static_cast<int64_t>(length / 32);
  if (s > c->maxunsorted) c->maxunsorted = qroundunsorted(s);
}

// Sums each run of equal keys of the sorted terms into the run's last term and gives the
// others back, and a run whose sum is exactly 0 too: the number of terms left in front.
int collapseruns(kvexecctx *ctx, quadcontext *c, qterm **terms, int k) {
  int kept = 0;
  for (int i = 0; i < k;) {
    int j = i + 1;
    while (j < k && qsamekey(terms[j], terms[i])) ++j;
    qterm *run = terms[j - 1];
    for (int m = i; m < j - 1; ++m) {
      run->coef += terms[m]->coef;
      qfreeterm(ctx, c, terms[m]);
    }
    run->next = nullptr;
    if (run->coef == 0.0)
      qfreeterm(ctx, c, run);
    else
      terms[kept++] = run;
    i = j;
  }
  return kept;
}

// What a slot holds besides its link.
struct qcontent {
  double coef;
  kvmpvar *v1, *v2;
};

// The merged list as the batch merge records it in the context's buffers: the slots of the
// terms that were in the list, and the contents of all its terms in list order (the
// batch's slots stay in the batch's array). Recording stops for good when the buffers
// cannot grow.
class qrecorder {
 public:
  explicit qrecorder(quadcontext *c)
      : c_(c), slots_(c->mergeslots), contents_(static_cast<qcontent *>(c->mergecontents)), cap_(c->mergecap) {}

  void listed(const qterm *t) {
    if (room()) {
      slots_[nlisted_++] = const_cast<qterm *>(t);
      content(t);
    }
  }
  void added(const qterm *t) {
    if (room()) content(t);
  }
  bool complete() const { return ok_; }
  size_t nlisted() const { return nlisted_; }
  size_t ncontents() const { return ncontents_; }

 private:
  bool room() {
    if (ok_ && ncontents_ == cap_) grow();
    return ok_;
  }
  void grow() {
    const size_t cap = std::max<size_t>(4096, 2 * cap_);
    auto **slots = static_cast<qterm **>(c_->scratchrealloc(slots_, sizeof(qterm *) * cap));
    if (slots) c_->mergeslots = slots_ = slots;
    void *contents = c_->scratchrealloc(contents_, sizeof(qcontent) * cap);
    if (contents) c_->mergecontents = contents_ = static_cast<qcontent *>(contents);
    ok_ = slots && contents;
    if (ok_) c_->mergecap = cap_ = cap;
  }
  void content(const qterm *t) { contents_[ncontents_++] = {t->coef, t->v1, t->v2}; }

  quadcontext *c_;
  qterm **slots_;
  qcontent *contents_;
  size_t cap_;
  size_t nlisted_ = 0, ncontents_ = 0;
  bool ok_ = true;
};

// Whether key t comes before key u, for a walk that compares many terms of one run of
// first variables with one batch term: the comparison of two different first variables
// is remembered until either changes.
class qscanorder {
 public:
  bool operator()(const qterm &t, const qterm *u) {
    if (t.v1 == u->v1) return less_.var(t.v2, u->v2);
    if (t.v1 != a_ || u->v1 != b_) {
      a_ = t.v1;
      b_ = u->v1;
      before_ = less_.var(a_, b_);
    }
    return before_;
  }

 private:
  qkeyorder less_;
  const kvmpvar *a_ = nullptr, *b_ = nullptr;
  bool before_ = false;
};

// Merges the k sorted terms (unique keys, nonzero sums) into the list in one walk from its
// head: an equal key takes the coefficient and the term goes back to the pool, another is
// linked in before the first greater term. The walk records the merged list, and the new
// terms are left in terms[]: their number.
int mergebyscan(kvexecctx *ctx, quadcontext *c, qexprec *e, qterm **terms, int k, qrecorder &record) {
  qscanorder before;
  int i = 0, m = 0;
  qterm *prev = nullptr;
  auto link = [&](qterm *t) {
    qterm *&slot = prev ? prev->next : e->head;
    t->next = slot;
    slot = t;
    prev = t;
    record.added(t);
    terms[m++] = t;
  };
  for (qterm *u = e->head; u; u = u->next) {
    // The batch's slots lie scattered: the next ones are fetched while the walk goes on.
    if (i + 4 < k) __builtin_prefetch(terms[i + 4]);
    while (i < k && before(*terms[i], u)) link(terms[i++]);
    if (i < k && terms[i]->v1 == u->v1 && terms[i]->v2 == u->v2) {
      u->coef += terms[i]->coef;
      qfreeterm(ctx, c, terms[i++]);
    }
    record.listed(u);
    prev = u;
  }
  while (i < k) link(terms[i++]);
  e->lastsorted = prev;
  return m;
}

// Sorts the slots by address. They are in memory order but for a few linked in at the
// head or after the last term since the previous batch: those are taken out (a slot out
// of order with its neighbours), sorted and merged back; more disorder sorts them all.
void sortslots(qterm **slots, size_t n) {
  if (std::is_sorted(slots, slots + n)) return;
  constexpr int kMaxApart = 64;
  qterm *apart[kMaxApart];
  int napart = 0;
  size_t kept = 0;
  const qterm *last = nullptr;
  for (size_t i = 0; i < n; ++i) {
    qterm *s = slots[i];
    if ((!last || s > last) && (i + 1 == n || s < slots[i + 1])) {
      slots[kept++] = s;
      last = s;
      continue;
    }
    if (napart == kMaxApart) {
      // Positions kept .. i - 1 are free again: the slots set apart go back there.
      std::copy(apart, apart + napart, slots + kept);
      std::sort(slots, slots + n);
      return;
    }
    apart[napart++] = s;
  }
  std::sort(apart, apart + napart);
  std::copy(apart, apart + napart, slots + kept);
  std::inplace_merge(slots, slots + kept, slots + n);
}

// Writes the recorded list into its slots taken in memory order: walking the list then
// walks the pool forwards, which the next batch's walk does at the speed of memory instead
// of missing the cache at each step. The list's own slots are mostly in memory order
// already (the previous batch left them so); the m new ones are sorted.
void writeinorder(qexprec *e, quadcontext *c, const qrecorder &record, qterm **added, int m) {
  qterm **listed = c->mergeslots;
  const size_t n = record.nlisted();
  sortslots(listed, n);
  std::sort(added, added + m);
  const auto *contents = static_cast<const qcontent *>(c->mergecontents);
  size_t islot = 0;
  int jslot = 0;
  qterm **link = &e->head;
  qterm *last = nullptr;
  for (size_t j = 0; j < record.ncontents(); ++j) {
    qterm *slot = jslot < m && (islot == n || added[jslot] < listed[islot]) ? added[jslot++] : listed[islot++];
    *slot = {contents[j].coef, contents[j].v1, contents[j].v2, nullptr};
    *link = slot;
    link = &slot->next;
    last = slot;
  }
  e->lastsorted = last;
}

// Sorts the tail's n terms and merges them into the list: the list's length after.
size_t sortbatch(kvexecctx *ctx, quadcontext *c, qexprec *e, qterm *tail, int n) {
  auto **terms = static_cast<qterm **>(kvmod_ni()->ctxalloc(ctx, sizeof(qterm *) * (n + 1), KVALLOC_QUIET));
  if (!terms) {
    // No scratch memory: fall back to one-by-one insertion, which needs none.
    while (tail) {
      qterm *t = tail;
      tail = tail->next;
      t->next = nullptr;
      mergeone(ctx, c, e, e->head, t);
    }
    return listlength(e);
  }
  int k = 0;
  for (qterm *t = tail; t; t = t->next) terms[k++] = t;
  std::sort(terms, terms + k, qkeyorder{});
  k = collapseruns(ctx, c, terms, k);
  qrecorder record(c);
  const int m = mergebyscan(ctx, c, e, terms, k, record);
  if (record.complete()) writeinorder(e, c, record, terms, m);
  kvmod_ni()->ctxfree(ctx, terms);
  return record.complete() ? record.ncontents() : listlength(e);
}

}  // namespace

bool qkeyless(const kvmpvar *a1, const kvmpvar *a2, const kvmpvar *b1, const kvmpvar *b2) {
  if (a1 != b1) return varless(a1, b1);
  return varless(a2, b2);
}

int qaddterm(kvexecctx *ctx, quadcontext *c, qexprec *e, double coef, kvmpvar *a, kvmpvar *b) {
  if (varless(b, a)) std::swap(a, b);
  const qterm key{coef, a, b, nullptr};
  qterm *last = e->lastsorted;
  if (!e->head) {
    qterm *t = linkafter(ctx, c, e, nullptr, coef, a, b);
    e->lastsorted = t;
    return t ? 0 : 1;
  }
  if (qtermless(last, &key)) {
    qterm *t = linkafter(ctx, c, e, last, coef, a, b);
    if (t) e->lastsorted = t;
    return t ? 0 : 1;
  }
  if (qsamekey(last, &key)) {
    last->coef += coef;
    return 0;
  }
  qterm *head = e->head;
  if (qsamekey(head, &key)) {
    head->coef += coef;
    return 0;
  }
  if (qtermless(&key, head)) return linkafter(ctx, c, e, nullptr, coef, a, b) ? 0 : 1;
  if (e->count >= c->maxunsorted) qsortterms(ctx, c, e);
  if (!linkafter(ctx, c, e, e->lastsorted, coef, a, b)) return 1;
  ++e->count;
  return 0;
}

void qsortterms(kvexecctx *ctx, quadcontext *c, qexprec *e) {
  const int n = e->count;
  qterm *tail = detachtail(e);
  if (n == 1 && tail) {
    tail->next = nullptr;
    mergeone(ctx, c, e, e->head, tail);
  } else if (n >= 2) {
    const size_t length = sortbatch(ctx, c, e, tail, n);
    growunsorted(c, length, n);
  }
  e->count = 0;
}

void qappendunsorted(kvexecctx *ctx, quadcontext *c, qexprec *a, qterm *chain, int n) {
  if (n <= 0) return;
  if (a->count + n >= c->maxunsorted) {
    qsortterms(ctx, c, a);
    a->lastsorted->next = chain;
    a->count = n;
    return;
  }
  qterm *tail = a->lastsorted->next;
  if (a->count > n) {
    qterm *end = chain;
    while (end->next) end = end->next;
    end->next = tail;
    a->lastsorted->next = chain;
  } else {
    qterm *end = a->lastsorted;
    while (end->next) end = end->next;
    end->next = chain;
  }
  a->count += n;
}

int qmergeinto(kvexecctx *ctx, quadcontext *c, qexprec *a, qexprec *b) {
  if (!b->head) return 0;
  if (!a->head) {
    a->head = b->head;
    a->lastsorted = b->lastsorted;
    a->count = b->count;
    a->loaded = b->loaded;
    b->head = b->lastsorted = nullptr;
    b->count = 0;
    return 0;
  }
  int status = 0;
  qterm *hb = b->head, *lb = b->lastsorted;
  const int nb = b->count;
  qterm *btail = detachtail(b);
  b->head = b->lastsorted = nullptr;
  b->count = 0;
  if (qtermless(a->lastsorted, hb)) {
    lb->next = a->lastsorted->next;
    a->lastsorted->next = hb;
    a->lastsorted = lb;
    qappendunsorted(ctx, c, a, btail, nb);
  } else if (qtermless(lb, a->head)) {
    lb->next = a->head;
    a->head = hb;
    qappendunsorted(ctx, c, a, btail, nb);
  } else {
    qterm *rest = hb;
    if (qtermless(hb, a->head)) {
      qterm *end = hb;
      while (end->next && qtermless(end->next, a->head)) end = end->next;
      rest = end->next;
      end->next = a->head;
      a->head = hb;
    }
    // The rest of B's prefix, then its tail: added one by one and given back.
    for (qterm *list : {rest, btail}) {
      while (list) {
        qterm *t = list;
        list = list->next;
        if (t->coef != 0.0 && qaddterm(ctx, c, a, t->coef, t->v1, t->v2)) status = 1;
        qfreeterm(ctx, c, t);
      }
    }
  }
  return status;
}

void qclear(kvexecctx *ctx, quadcontext *c, qexprec *e) {
  for (qterm *t = e->head; t;) {
    qterm *next = t->next;
    qfreeterm(ctx, c, t);
    t = next;
  }
  e->head = e->lastsorted = nullptr;
  e->count = 0;
  e->loaded = 0;
}

int qcollectvars(kvexecctx *ctx, quadcontext *c, qexprec *e, kvhashmap *map, int *nquad) {
  if (nquad) *nquad = 0;
  if (!e || !e->head) return 0;
  qsorted(ctx, c, e);
  int quad = 0, lin = 0;
  qterm *prev = nullptr;
  for (qterm *t = e->head; t;) {
    qterm *next = t->next;
    if (t->coef == 0.0) {
      (prev ? prev->next : e->head) = next;
      qfreeterm(ctx, c, t);
    } else {
      if (qisquad(t))
        ++quad;
      else if (!qisconst(t))
        ++lin;
      prev = t;
    }
    t = next;
  }
  e->lastsorted = prev;
  if (quad + lin == 0) return 0;
  if (nquad) *nquad = quad;
  if (map) {
    const kvnitable *ni = kvmod_ni();
    // Keys are sorted, so a variable often repeats the one just registered: those are
    // skipped without a lookup.
    const kvmpvar *last = nullptr;
    for (qterm *t = e->head; t; t = t->next) {
      for (const kvmpvar *v : {t->v1, t->v2}) {
        if (!v || v == last) continue;
        ni->hmset(nullptr, map, reinterpret_cast<uintptr_t>(v), nullptr, 0);
        last = v;
      }
    }
  }
  return quad + lin;
}

int qcopyterms(kvexecctx *ctx, quadcontext *c, qexprec *dst, const qexprec *src) {
  const bool hastail = src->count > 0;
  qterm **slot = &dst->head;
  bool inprefix = src->head != nullptr;
  for (const qterm *t = src->head; t; t = t->next) {
    const bool keep = t->coef != 0.0 || (hastail && (t == src->head || t == src->lastsorted));
    if (keep) {
      qterm *copy = qnewterm(ctx, c, t->coef, t->v1, t->v2);
      if (!copy) return KV_ST_REPORTED;
      *slot = copy;
      slot = &copy->next;
      if (inprefix)
        dst->lastsorted = copy;
      else
        ++dst->count;
    }
    if (t == src->lastsorted) inprefix = false;
  }
  return KV_ST_OK;
}

void qrelease(kvexecctx *ctx, quadcontext *c, qexprec *e) {
  if (!e) return;
  if (e->refcount-- > 1) return;
  qclear(ctx, c, e);
  qfreerec(c, e);
}

void *qexpnew(kvexecctx *ctx, void *cv, void *obj, int) {
  if (obj) {
    ++static_cast<qexprec *>(obj)->refcount;
    return obj;
  }
  return qnewrec(ctx, qctx(cv));
}

void qexpdel(kvexecctx *ctx, void *cv, void *obj, int) { qrelease(ctx, qctx(cv), static_cast<qexprec *>(obj)); }

int qexpcopy(kvexecctx *ctx, void *cv, void *dst, void *src, int) {
  auto *d = static_cast<qexprec *>(dst);
  qclear(ctx, qctx(cv), d);
  return src ? qcopyterms(ctx, qctx(cv), d, static_cast<const qexprec *>(src)) : KV_ST_OK;
}
