// Term lists of qexp values: the key order, adding a term, sorting the unsorted tail in
// batches, merging two lists, copying, removing zero terms, and the type's services.
#include <algorithm>
#include <initializer_list>

#include "quadmod.h"

namespace {

// Creation order of variables; null comes first.
bool varless(const kvmpvar *a, const kvmpvar *b) {
  if (a == b || !b) return false;
  if (!a) return true;
  return kvmod_ni()->isvarless(nullptr, a, b) != 0;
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

// Moves one term (or a run's sum in `t`) into the sorted list from `from` forward: an equal
// key takes the coefficient and t goes back to the pool. Returns the insertion point;
// *position, when given, goes from the list position of `from` to that of the result.
qterm *mergeone(kvexecctx *ctx, quadcontext *c, qexprec *e, qterm *from, qterm *t, size_t *position = nullptr) {
  qterm *at = from;
  size_t steps = 0;
  // Runs of terms share their first variable: its comparison with t's is made once a run.
  const kvmpvar *runvar = t->v1;
  bool tbeforerun = false;
  for (; at->next; ++steps) {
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
    at = at->next;
  }
  if (position) *position += steps + (qsamekey(at, t) ? 0 : 1);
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

// Sorts the tail's n terms and merges them into the list: the list's length after.
size_t sortbatch(kvexecctx *ctx, quadcontext *c, qexprec *e, qterm *tail, int n) {
  auto **terms = static_cast<qterm **>(kvmod_ni()->ctxalloc(ctx, sizeof(qterm *) * (n + 1), 0));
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
  std::sort(terms, terms + k, qtermless);
  // The merge walks the list once; counting on its way spares a second walk for the length.
  qterm *from = e->head;
  size_t position = 0;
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
      from = mergeone(ctx, c, e, from, run, &position);
    i = j;
  }
  kvmod_ni()->ctxfree(ctx, terms);
  size_t length = position + 1;
  for (const qterm *t = from->next; t; t = t->next) ++length;
  return length;
}

// Lays the sorted list's terms out in memory order: their contents move between the
// list's own slots so that walking the list walks the pool forwards. Every batch merge
// walks the whole list, and a list made in random key order would otherwise miss the
// cache at each step. Skipped when the scratch memory cannot be had.
void layout(kvexecctx *ctx, qexprec *e, size_t length) {
  struct content {
    double coef;
    kvmpvar *v1, *v2;
  };
  const kvnitable *ni = kvmod_ni();
  auto **slots = static_cast<qterm **>(ni->ctxalloc(ctx, sizeof(qterm *) * length, 0));
  auto *contents = static_cast<content *>(ni->ctxalloc(ctx, sizeof(content) * length, 0));
  if (slots && contents) {
    size_t k = 0;
    for (qterm *t = e->head; t && k < length; t = t->next, ++k) {
      slots[k] = t;
      contents[k] = {t->coef, t->v1, t->v2};
    }
    std::sort(slots, slots + k);
    for (size_t i = 0; i < k; ++i) {
      *slots[i] = {contents[i].coef, contents[i].v1, contents[i].v2, i + 1 < k ? slots[i + 1] : nullptr};
    }
    if (k > 0) {
      e->head = slots[0];
      e->lastsorted = slots[k - 1];
    }
  }
  ni->ctxfree(ctx, contents);
  ni->ctxfree(ctx, slots);
}

// Long lists are laid out again once they have grown by a quarter: the terms added since
// come from scattered free slots.
void layoutwhengrown(kvexecctx *ctx, qexprec *e, size_t length) {
  constexpr size_t kMinLength = 4096;
  if (length < kMinLength || length > UINT32_MAX || length < e->laidout + e->laidout / 4) return;
  layout(ctx, e, length);
  e->laidout = static_cast<uint32_t>(length);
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
    e->count = 0;
    layoutwhengrown(ctx, e, length);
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
    b->laidout = 0;
    return 0;
  }
  int status = 0;
  qterm *hb = b->head, *lb = b->lastsorted;
  const int nb = b->count;
  qterm *btail = detachtail(b);
  b->head = b->lastsorted = nullptr;
  b->count = 0;
  b->laidout = 0;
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
  e->laidout = 0;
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
