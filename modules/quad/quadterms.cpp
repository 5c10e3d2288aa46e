// Term lists of qexp values: the key order, adding a term, sorting the unsorted tail in
// batches, merging two lists, copying, removing zero terms, and the type's services.
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <functional>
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

// ---- The record's invariant, for asserts ----

// Whether the k terms have strictly rising keys: sorted, and no key twice.
[[maybe_unused]] bool strictlyrising(qterm *const *terms, int k) {
  const qkeyorder less;
  for (int i = 1; i < k; ++i)
    if (!less(terms[i - 1], terms[i])) return false;
  return true;
}

// Whether the tail after the sorted prefix holds `count` terms, each strictly between the
// head's key and the last sorted term's: what lets qaddterm put a key outside them
// straight into the prefix. As long as the tail (qe_maxunsorted at most).
[[maybe_unused]] bool tailwithinprefix(const qexprec *e) {
  if (!e->head) return !e->lastsorted && e->count == 0;
  if (!e->lastsorted) return false;
  const qkeyorder less;
  int n = 0;
  for (const qterm *t = e->lastsorted->next; t; t = t->next, ++n)
    if (!less(e->head, t) || !less(t, e->lastsorted)) return false;
  return n == e->count;
}

// The whole invariant: the prefix from the head to the last sorted term rises strictly,
// and the tail lies within it. As long as the list.
[[maybe_unused]] bool wellformed(const qexprec *e) {
  const qkeyorder less;
  if (e->head) {
    const qterm *t = e->head;
    for (; t != e->lastsorted; t = t->next)
      if (!t->next || !less(t, t->next)) return false;
  }
  return tailwithinprefix(e);
}

// Whether the list's slots rise along it: what the merge into the slots needs of the
// list it writes over. As long as the list.
[[maybe_unused]] bool slotsrise(const qterm *head) {
  for (const qterm *t = head; t && t->next; t = t->next)
    if (!(t < t->next)) return false;
  return true;
}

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
  // The walk never goes back: t's key is not below from's.
  assert(from && !qtermless(t, from));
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

// Releases a term's variables, leaving its slot to be given back later.
void releasevars(kvexecctx *ctx, qterm *t) {
  const kvnitable *ni = kvmod_ni();
  if (t->v1) ni->delobj(ctx, KV_TYP_MPVAR, t->v1);
  if (t->v2) ni->delobj(ctx, KV_TYP_MPVAR, t->v2);
  t->v1 = t->v2 = nullptr;
}

// Sums each run of equal keys of the sorted terms into the run's last term and gives the
// others back, and a run whose sum is exactly 0 too (only their variables when keepslots:
// the slots are then the merge's to give back): the number of terms left in front.
int collapseruns(kvexecctx *ctx, quadcontext *c, qterm **terms, int k, bool keepslots) {
  auto giveback = [&](qterm *t) {
    if (keepslots)
      releasevars(ctx, t);
    else
      qfreeterm(ctx, c, t);
  };
  int kept = 0;
  for (int i = 0; i < k;) {
    int j = i + 1;
    while (j < k && qsamekey(terms[j], terms[i])) ++j;
    qterm *run = terms[j - 1];
    for (int m = i; m < j - 1; ++m) {
      run->coef += terms[m]->coef;
      giveback(terms[m]);
    }
    run->next = nullptr;
    if (run->coef == 0.0)
      giveback(run);
    else
      terms[kept++] = run;
    i = j;
  }
  return kept;
}

// Whether key t comes before key u, for a walk that compares many terms of one run of
// first variables with one batch term: the comparison of two different first variables
// is remembered until either changes.
class qscanorder {
 public:
  bool operator()(const kvmpvar *t1, const kvmpvar *t2, const kvmpvar *u1, const kvmpvar *u2) {
    if (t1 == u1) return less_.var(t2, u2);
    if (t1 != a_ || u1 != b_) {
      a_ = t1;
      b_ = u1;
      before_ = less_.var(a_, b_);
    }
    return before_;
  }
  template <class T, class U>
  bool operator()(const T &t, const U &u) {
    return (*this)(t.v1, t.v2, u.v1, u.v2);
  }

 private:
  qkeyorder less_;
  const kvmpvar *a_ = nullptr, *b_ = nullptr;
  bool before_ = false;
};

// Merges the k sorted terms (unique keys, nonzero sums) into the list in one walk from its
// head, linking them in place: an equal key takes the coefficient and the term goes back
// to the pool, another is linked in before the first greater term. Needs no memory.
void mergebyscan(kvexecctx *ctx, quadcontext *c, qexprec *e, qterm **terms, int k) {
  assert(strictlyrising(terms, k));
  qscanorder before;
  int i = 0;
  qterm *prev = nullptr;
  auto link = [&](qterm *t) {
    qterm *&slot = prev ? prev->next : e->head;
    t->next = slot;
    slot = t;
    prev = t;
  };
  for (qterm *u = e->head; u; u = u->next) {
    // The batch's slots lie scattered: the next ones are fetched while the walk goes on.
    if (i + 4 < k) __builtin_prefetch(terms[i + 4]);
    while (i < k && before(*terms[i], *u)) link(terms[i++]);
    if (i < k && qsamekey(terms[i], u)) {
      u->coef += terms[i]->coef;
      qfreeterm(ctx, c, terms[i++]);
    }
    prev = u;
  }
  while (i < k) link(terms[i++]);
  e->lastsorted = prev;
}

// A term's contents away from its slot, with the slot it came from.
struct qentry {
  qterm *slot;
  double coef;
  kvmpvar *v1, *v2;
};

// The batch merge that leaves the list in memory order: the merged list is written in key
// order into the slots of the list and of the tail taken in address order, so walking
// the list walks the pool forwards, which the next batch's merge does at the speed of
// memory. Each slot is read before it is written: the list's terms are read ahead into a
// ring while their slots are filled behind. The list's slots must rise along it for that
// order; the few that do not (terms linked at the head or after the last sorted term since
// the previous batch) are taken out first and merged back like a second list.
class qslotmerge {
 public:
  qslotmerge(quadcontext *c, qexprec *e) : c_(c), e_(e) {}

  // Takes the slots of the tail's n terms, in the tail's order (which is mostly the
  // reverse of memory order) before the terms are sorted; false when the scratch memory
  // cannot grow.
  bool takeslots(qterm **terms, int n) {
    ntail_ = nspare_ = static_cast<size_t>(n);
    if (!reserve(entriesfor(0), nspare_)) return false;
    std::copy(terms, terms + n, c_->mergeslots);
    return true;
  }

  // Takes the contents of the k sorted batch terms left and the list's terms out of slot
  // order.
  void prepare(qterm **terms, int k) {
    nbatch_ = static_cast<size_t>(k);
    for (int i = 0; i < k; ++i) entries_[i] = {terms[i], terms[i]->coef, terms[i]->v1, terms[i]->v2};
    takeapart();
  }

  // Merges and writes the list; the slots left over go back to the pool. The list's length.
  size_t run(kvexecctx *ctx) {
    qterm **spare = c_->mergeslots;
    if (std::is_sorted(spare, spare + nspare_, std::greater<>()))
      std::reverse(spare, spare + nspare_);
    else
      std::sort(spare, spare + nspare_);
    ringmask_ = ringsize(ntail_ + napart_) - 1;
    ring_ = entries_ + nbatch_ + napart_;
    ahead_ = e_->head;
    const qentry *batch = entries_, *apart = entries_ + nbatch_;
    size_t ib = 0, ia = 0;
    const kvnitable *ni = kvmod_ni();
    for (;;) {
      // Most list terms lie between two batch terms: they are passed by a galloping
      // search and copied without comparing each.
      if (ib < nbatch_ && ia == napart_) copybelow(batch[ib]);
      const qentry *l = nextlisted(apart, ia);
      const bool hasb = ib < nbatch_;
      if (!l && !hasb) break;
      qentry out;
      if (hasb && (!l || before_(batch[ib], *l))) {
        out = batch[ib++];
      } else {
        out = *l;
        if (hasb && l->v1 == batch[ib].v1 && l->v2 == batch[ib].v2) {
          // The list's term takes the sum (kept also when it is 0); the batch term's
          // references go with it.
          out.coef += batch[ib].coef;
          if (batch[ib].v1) ni->delobj(ctx, KV_TYP_MPVAR, batch[ib].v1);
          if (batch[ib].v2) ni->delobj(ctx, KV_TYP_MPVAR, batch[ib].v2);
          ++ib;
        }
        if (ia < napart_ && l == apart + ia)
          ++ia;
        else
          ++output_;
      }
      write(out);
    }
    // Every term of the list was read and written out once.
    assert(!ahead_ && output_ == read_);
    e_->lastsorted = last_;
    if (!last_) e_->head = nullptr;
    // Equal keys left slots unused: they are the highest ones.
    for (qterm *slot; (slot = nexttarget());) qfreeterm(ctx, c_, clearedslot(slot));
    return written_;
  }

 private:
  // Room for n entries and m spare slots.
  bool reserve(size_t n, size_t m) {
    if (n > c_->mergecap) {
      const size_t cap = std::max({n, 2 * c_->mergecap, size_t{4096}});
      void *entries = c_->scratchrealloc(c_->mergecontents, sizeof(qentry) * cap);
      if (!entries) return false;
      c_->mergecontents = entries;
      auto **slots = static_cast<qterm **>(c_->scratchrealloc(c_->mergeslots, sizeof(qterm *) * cap));
      if (!slots) return false;
      c_->mergeslots = slots;
      c_->mergecap = cap;
    }
    entries_ = static_cast<qentry *>(c_->mergecontents);
    return m <= c_->mergecap;
  }

  // The ring holds the list's terms read and not yet both written out and written over:
  // at most one more than the spare slots (the tail's and those of the terms taken apart)
  // and the window of the galloping search.
  static size_t ringsize(size_t n) {
    size_t size = 1;
    while (size < n + 2 + kGallop) size *= 2;
    return size;
  }
  // Entries for the batch, napart terms taken apart and the ring.
  size_t entriesfor(size_t napart) const { return ntail_ + napart + ringsize(ntail_ + napart); }

  // Unlinks the list's terms whose slot breaks the rising order (a slot not above the
  // previous one kept, or not below its successor) into the entries after the batch. When
  // the scratch cannot grow, the rest stay in the list: the merge is as sound, only the
  // list comes out less in memory order.
  void takeapart() {
    qterm **link = &e_->head;
    const qterm *lastkept = nullptr;
    [[maybe_unused]] bool whole = true;  // every term out of slot order was taken apart
    for (qterm *t = e_->head; t;) {
      qterm *next = t->next;
      const bool rising = (!lastkept || t > lastkept) && (!next || t < next);
      if (rising || !reserve(entriesfor(napart_ + 1), nspare_ + 1)) {
        whole = whole && rising;
        lastkept = t;
        link = &t->next;
      } else {
        entries_[nbatch_ + napart_++] = {t, t->coef, t->v1, t->v2};
        c_->mergeslots[nspare_++] = t;
        *link = next;
      }
      t = next;
    }
    assert(!whole || slotsrise(e_->head));
  }

  // The next term of the list's side in key order: the list's own next term (read into
  // the ring when it is not yet) or the next term taken apart.
  const qentry *nextlisted(const qentry *apart, size_t ia) {
    const qentry *l = output_ < read_ || readnext() ? &ring_[output_ & ringmask_] : nullptr;
    if (ia == napart_) return l;
    if (!l || before_(apart[ia], *l)) return apart + ia;
    return l;
  }
  // The list's term at position i of those not yet written out, read when it is not yet.
  const qentry *listed(size_t i) {
    while (read_ <= output_ + i)
      if (!readnext()) return nullptr;
    return &ring_[(output_ + i) & ringmask_];
  }
  // Writes out the list's terms whose keys lie below b's, a window at a time.
  void copybelow(const qentry &b) {
    for (;;) {
      size_t step = 1;
      for (const qentry *t; step <= kGallop && (t = listed(step - 1)) && before_(*t, b);) step *= 2;
      // The first step / 2 terms lie below b; the first not below is within step - 1, or
      // beyond the window when the search ran through it.
      size_t lo = step / 2, hi = step > kGallop ? lo : std::min(step - 1, read_ - output_);
      while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (before_(*listed(mid), b))
          lo = mid + 1;
        else
          hi = mid;
      }
      for (size_t i = 0; i < lo; ++i) {
        const qentry out = ring_[output_++ & ringmask_];
        write(out);
      }
      if (lo < kGallop) return;
    }
  }

  // Reads the list's next term into the ring before its slot can be written over.
  bool readnext() {
    if (!ahead_) return false;
    // The entry read over is one whose term is written out and whose slot is written.
    assert(read_ - std::min(output_, target_) <= ringmask_);
    // The list mostly rises through the pool: the slots a little further on are fetched.
    __builtin_prefetch(reinterpret_cast<const char *>(ahead_) + kReadAhead);
    ring_[read_++ & ringmask_] = {ahead_, ahead_->coef, ahead_->v1, ahead_->v2};
    ahead_ = ahead_->next;
    return true;
  }

  // The lowest slot not yet written: the list's next slot or the next spare one.
  qterm *nexttarget() {
    const bool haslist = target_ < read_ || readnext();
    if (ispare_ < nspare_ && (!haslist || c_->mergeslots[ispare_] < ring_[target_ & ringmask_].slot))
      return c_->mergeslots[ispare_++];
    return haslist ? ring_[target_++ & ringmask_].slot : nullptr;
  }
  static qterm *clearedslot(qterm *slot) {
    slot->v1 = slot->v2 = nullptr;
    return slot;
  }

  void write(const qentry &out) {
    qterm *slot = nexttarget();
    // A slot of the list is written only after its term was read into the ring.
    assert(slot && target_ <= read_);
    *slot = {out.coef, out.v1, out.v2, nullptr};
    (last_ ? last_->next : e_->head) = slot;
    last_ = slot;
    ++written_;
  }

  static constexpr int kReadAhead = 768;
  // The widest jump of the galloping search; the ring holds that many more terms.
  static constexpr size_t kGallop = 64;

  quadcontext *c_;
  qexprec *e_;
  qentry *entries_ = nullptr, *ring_ = nullptr;
  size_t ntail_ = 0, nbatch_ = 0, napart_ = 0, nspare_ = 0, ispare_ = 0;
  size_t ringmask_ = 0, read_ = 0, output_ = 0, target_ = 0, written_ = 0;
  qterm *ahead_ = nullptr, *last_ = nullptr;
  qscanorder before_;
};

// A run of batch terms with one first variable.
struct qrun {
  const kvmpvar *v1;
  int begin, end;
};

// Sorts the k batch terms by key and sums equal keys (collapseruns): the number left. The
// runtime's comparison is called rarely: the terms are first sorted by their variables'
// addresses, which brings equal keys and equal first variables together; then the runs of
// first variables are put in key order, and each run by its second variables. scratch
// holds k terms, runs k runs.
int sortbykey(kvexecctx *ctx, quadcontext *c, qterm **terms, int k, bool keepslots, qterm **scratch, qrun *runs) {
  std::sort(terms, terms + k,
            [](const qterm *a, const qterm *b) { return a->v1 != b->v1 ? a->v1 < b->v1 : a->v2 < b->v2; });
  k = collapseruns(ctx, c, terms, k, keepslots);
  int nruns = 0;
  for (int i = 0; i < k;) {
    int j = i + 1;
    while (j < k && terms[j]->v1 == terms[i]->v1) ++j;
    runs[nruns++] = {terms[i]->v1, i, j};
    i = j;
  }
  const qkeyorder less;
  std::sort(runs, runs + nruns, [&](const qrun &a, const qrun &b) { return less.var(a.v1, b.v1); });
  qterm **out = scratch;
  for (int r = 0; r < nruns; ++r) {
    qterm **from = out;
    out = std::copy(terms + runs[r].begin, terms + runs[r].end, out);
    std::sort(from, out, [&](const qterm *a, const qterm *b) { return less.var(a->v2, b->v2); });
  }
  std::copy(scratch, out, terms);
  assert(strictlyrising(terms, k));
  return k;
}

// Sorts the tail's n terms and merges them into the list: the list's length after.
size_t sortbatch(kvexecctx *ctx, quadcontext *c, qexprec *e, qterm *tail, int n) {
  const size_t bytes = sizeof(qterm *) * (2 * static_cast<size_t>(n) + 1) + sizeof(qrun) * n;
  auto **terms = static_cast<qterm **>(kvmod_ni()->ctxalloc(ctx, bytes, KVALLOC_QUIET));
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
  qslotmerge merge(c, e);
  const bool inslots = merge.takeslots(terms, k);
  k = sortbykey(ctx, c, terms, k, inslots, terms + n + 1, reinterpret_cast<qrun *>(terms + 2 * n + 1));
  size_t length;
  if (inslots) {
    merge.prepare(terms, k);
    length = merge.run(ctx);
  } else {
    mergebyscan(ctx, c, e, terms, k);
    length = listlength(e);
  }
  kvmod_ni()->ctxfree(ctx, terms);
  return length;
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
  assert(wellformed(e));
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
  assert(tailwithinprefix(a) && tailwithinprefix(b));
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
  assert(wellformed(e));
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
  assert(wellformed(dst));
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
