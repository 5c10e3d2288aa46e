// Whole trees: deep copy, sharing, release and memory accounting. Each walk keeps its
// pending subtrees on a heap stack (nlstack.h): a tree built in a loop can be a million
// levels deep along either operand.
//
// Copies of a value share its tree: a node's extra word counts the holders beyond the
// first (a token node, whose extra word is its token index, is copied instead). A shared
// node and everything below it is read-only; a routine that changes a tree in place
// first makes the nodes it changes its own (nlown, nlprivate), so a copy costs nothing
// until one of its holders changes it.
#include <cassert>

#include "nlmod.h"
#include "nlstack.h"

namespace {

// A copy still to make: the source subtree and the field that receives its copy.
struct copyjob {
  const nlnode *src;
  nlnode **dst;
};

enum class copystatus { ok, nomem, failed };

// The tree's work stack could not grow: the run is out of memory like the pools.
copystatus stackfull(kvexecctx *ctx, nlctx *c) {
  if (!c->nomem) {
    nloutofmemory(ctx);
    c->nomem = 1;
  }
  return copystatus::nomem;
}

copystatus copypoints(kvexecctx *ctx, nlctx *c, const nlpoints *src, nlnode *m) {
  auto *p = static_cast<nlpoints *>(nlalloc(ctx, c, NLW_POINTS));
  m->b.ptr = p;
  if (!p) return copystatus::nomem;
  p->header = src->header;
  for (const nlpoint *s = src->first; s; s = s->next) {
    auto *q = static_cast<nlpoint *>(nlalloc(ctx, c, NLW_POINT));
    if (!q) return copystatus::nomem;
    q->x = s->x;
    q->y = s->y;
    (p->last ? p->last->next : p->first) = q;
    p->last = q;
  }
  return copystatus::ok;
}

copystatus copyleaf(kvexecctx *ctx, nlctx *c, const nlnode *n, nlnode *m) {
  m->a = n->a;
  m->b = n->b;
  switch (nlkindof(n)) {
    case NL_TERM:
      nlvarref(ctx, n->a.var);
      return copystatus::ok;
    case NL_PWLIN:
      nlvarref(ctx, n->a.var);
      m->b.ptr = nullptr;
      return n->b.ptr ? copypoints(ctx, c, static_cast<const nlpoints *>(n->b.ptr), m) : copystatus::ok;
    case NL_TOKEN: {
      const auto *entry = static_cast<const nltokentry *>(n->b.ptr);
      m->a.ptr = entry ? entry->desc->copy(ctx, entry->owner, entry->desc->type, n->a.ptr) : nullptr;
      if (m->a.ptr) return copystatus::ok;
      m->kw = 0;  // a node without token data: its release frees the node alone
      return copystatus::failed;
    }
    default:
      return copystatus::ok;
  }
}

// Copies the cells of a list node; the expressions of sums, fmax and fmin are queued.
copystatus copylist(kvexecctx *ctx, nlctx *c, const nlnode *n, nlnode *m, nlstack<copyjob> &todo) {
  const uint32_t kind = nlkindof(n);
  if (kind == NL_NSUM || kind == NL_FMAX || kind == NL_FMIN) {
    for (const nlcell *s = n->a.cell; s; s = s->next) {
      auto *d = static_cast<nlcell *>(nlalloc(ctx, c, NLW_CELL));
      if (!d) return copystatus::nomem;
      (m->b.cell ? m->b.cell->next : m->a.cell) = d;
      m->b.cell = d;
      if (s->expr && !todo.push({s->expr, &d->expr})) return stackfull(ctx, c);
    }
  } else if (kind == NL_LIN) {
    nlterm *last = nullptr;
    for (const auto *s = static_cast<const nlterm *>(n->a.ptr); s; s = s->next) {
      auto *d = static_cast<nlterm *>(nlalloc(ctx, c, NLW_TERM));
      if (!d) return copystatus::nomem;
      d->var = s->var;
      d->coef = s->coef;
      nlvarref(ctx, d->var);
      (last ? last->next : reinterpret_cast<nlterm *&>(m->a.ptr)) = d;
      m->b.ptr = last = d;
    }
  } else if (kind == NL_QUAD) {
    nlqterm *last = nullptr;
    for (const auto *s = static_cast<const nlqterm *>(n->a.ptr); s; s = s->next) {
      auto *d = static_cast<nlqterm *>(nlalloc(ctx, c, NLW_QTERM));
      if (!d) return copystatus::nomem;
      d->var1 = s->var1;
      d->var2 = s->var2;
      d->coef = s->coef;
      nlvarref(ctx, d->var1);
      nlvarref(ctx, d->var2);
      (last ? last->next : reinterpret_cast<nlqterm *&>(m->a.ptr)) = d;
      m->b.ptr = last = d;
    }
  } else {
    nlinternal(ctx, "dupexpr");
    m->kw = 0;
    return copystatus::failed;
  }
  return copystatus::ok;
}

copystatus copynode(kvexecctx *ctx, nlctx *c, const copyjob &job, nlstack<copyjob> &todo) {
  const nlnode *n = job.src;
  nlnode *m = nlnewnode(ctx, c, n->kw);
  *job.dst = m;
  if (!m) return copystatus::nomem;
  if (nlkindof(n) == NL_TOKEN) m->extra = n->extra;  // elsewhere the share count: 0 for a copy
  switch (nlclassof(n)) {
    case NL_LEAF:
      return copyleaf(ctx, c, n, m);
    case NL_UNARY:
      m->b = n->b;
      if (n->a.node && !todo.push({n->a.node, &m->a.node})) return stackfull(ctx, c);
      return copystatus::ok;
    case NL_BINARY:
      if (n->b.node && !todo.push({n->b.node, &m->b.node})) return stackfull(ctx, c);
      if (n->a.node && !todo.push({n->a.node, &m->a.node})) return stackfull(ctx, c);
      return copystatus::ok;
    default:
      return copylist(ctx, c, n, m, todo);
  }
}

void releaseleaf(kvexecctx *ctx, nlctx *c, nlnode *n) {
  switch (nlkindof(n)) {
    case NL_TERM:
      nlvarrelease(ctx, n->a.var);
      break;
    case NL_PWLIN:
      nlvarrelease(ctx, n->a.var);
      delpoints(ctx, c, static_cast<nlpoints *>(n->b.ptr));
      break;
    case NL_TOKEN:
      if (const auto *entry = static_cast<const nltokentry *>(n->b.ptr))
        entry->desc->release(ctx, entry->owner, entry->desc->type, n->a.ptr);
      break;
    default:
      break;
  }
}

// Releases the cells of a list node; the expressions of sums, fmax and fmin are queued.
// False when the work stack could not take one.
bool releaselist(kvexecctx *ctx, nlctx *c, nlnode *n, nlstack<nlnode *> &todo) {
  const uint32_t kind = nlkindof(n);
  if (kind == NL_NSUM || kind == NL_FMAX || kind == NL_FMIN) {
    for (nlcell *cell = n->a.cell, *next; cell; cell = next) {
      next = cell->next;
      if (cell->expr && !todo.push(cell->expr)) return false;
      nlfree(c, NLW_CELL, cell);
    }
  } else if (kind == NL_LIN) {
    for (auto *t = static_cast<nlterm *>(n->a.ptr), *next = t; t; t = next) {
      next = t->next;
      nlvarrelease(ctx, t->var);
      nlfree(c, NLW_TERM, t);
    }
  } else if (kind == NL_QUAD) {
    for (auto *t = static_cast<nlqterm *>(n->a.ptr), *next = t; t; t = next) {
      next = t->next;
      nlvarrelease(ctx, t->var1);
      nlvarrelease(ctx, t->var2);
      nlfree(c, NLW_QTERM, t);
    }
  } else {
    nlinternal(ctx, "delexpr");
  }
  return true;
}

// Queues the operands of a node and releases what the node itself holds. False when the
// work stack could not take an operand.
bool releasenode(kvexecctx *ctx, nlctx *c, nlnode *n, nlstack<nlnode *> &todo) {
  switch (nlclassof(n)) {
    case NL_LEAF:
      releaseleaf(ctx, c, n);
      return true;
    case NL_UNARY:
      return !n->a.node || todo.push(n->a.node);
    case NL_BINARY:
      return (!n->b.node || todo.push(n->b.node)) && (!n->a.node || todo.push(n->a.node));
    default:
      return releaselist(ctx, c, n, todo);
  }
}

int64_t listmemsize(const nlnode *n, nlstack<const nlnode *> &todo, bool &ok) {
  int64_t size = 0;
  switch (nlkindof(n)) {
    case NL_NSUM:
    case NL_FMAX:
    case NL_FMIN:
      for (const nlcell *cell = n->a.cell; cell; cell = cell->next) {
        size += 16;
        if (cell->expr && !todo.push(cell->expr)) ok = false;
      }
      break;
    case NL_LIN:
      for (auto *t = static_cast<const nlterm *>(n->a.ptr); t; t = t->next) size += 24;
      break;
    case NL_QUAD:
      for (auto *t = static_cast<const nlqterm *>(n->a.ptr); t; t = t->next) size += 32;
      break;
    default:
      break;
  }
  return size;
}

}  // namespace

nlnode *nlnewnode(kvexecctx *ctx, nlctx *c, uint32_t kw) {
  auto *n = static_cast<nlnode *>(nlalloc(ctx, c, NLW_NODE));
  if (n) n->kw = kw;
  return n;
}

// A node goes with its last holder only.
void nlfreenode(nlctx *c, nlnode *n) {
  assert(!nlshared(n));
  nlfree(c, NLW_NODE, n);
}

nlnode *dupexpr(kvexecctx *ctx, nlctx *c, const nlnode *n) {
  if (!n) return nullptr;
  nlnode *root = nullptr;
  nlstack<copyjob> todo;
  copystatus status = todo.push({n, &root}) ? copystatus::ok : stackfull(ctx, c);
  while (status == copystatus::ok && !todo.empty()) status = copynode(ctx, c, todo.pop(), todo);
  if (status == copystatus::ok) return root;
  // Fields not reached yet are null, so the partial copy releases cleanly.
  delexpr(ctx, c, root);
  return nullptr;
}

namespace {

// Gives dst a holding of src: one more share, or a copy of a token node (or of a node
// whose count is full). False when that copy failed.
bool shareinto(kvexecctx *ctx, nlctx *c, nlnode *src, nlnode **dst) {
  if (!src || (nlkindof(src) != NL_TOKEN && src->extra < UINT32_MAX - 1)) {
    if (src) ++src->extra;
    *dst = src;
    return true;
  }
  *dst = dupexpr(ctx, c, src);
  return *dst != nullptr;
}

// The cells of a list node copied into m, the expressions of sums, fmax and fmin shared.
bool sharecells(kvexecctx *ctx, nlctx *c, const nlnode *n, nlnode *m) {
  const uint32_t kind = nlkindof(n);
  if (kind != NL_NSUM && kind != NL_FMAX && kind != NL_FMIN) {
    nlstack<copyjob> unused;  // term lists have no operands to queue
    return copylist(ctx, c, n, m, unused) == copystatus::ok;
  }
  for (const nlcell *s = n->a.cell; s; s = s->next) {
    auto *d = static_cast<nlcell *>(nlalloc(ctx, c, NLW_CELL));
    if (!d) return false;
    (m->b.cell ? m->b.cell->next : m->a.cell) = d;
    m->b.cell = d;
    if (!shareinto(ctx, c, s->expr, &d->expr)) return false;
  }
  return true;
}

// The fields of n in m, its operands shared.
bool shareoperands(kvexecctx *ctx, nlctx *c, nlnode *n, nlnode *m) {
  switch (nlclassof(n)) {
    case NL_LEAF:
      return copyleaf(ctx, c, n, m) == copystatus::ok;
    case NL_UNARY:
      m->b = n->b;
      return shareinto(ctx, c, n->a.node, &m->a.node);
    case NL_BINARY:
      return shareinto(ctx, c, n->a.node, &m->a.node) && shareinto(ctx, c, n->b.node, &m->b.node);
    default:
      return sharecells(ctx, c, n, m);
  }
}

}  // namespace

nlnode *nlshare(kvexecctx *ctx, nlctx *c, nlnode *n) {
  nlnode *held = nullptr;
  return shareinto(ctx, c, n, &held) ? held : nullptr;
}

bool nlown(kvexecctx *ctx, nlctx *c, nlnode **slot) {
  nlnode *n = *slot;
  if (!nlshared(n)) return true;
  nlnode *m = nlnewnode(ctx, c, n->kw);
  if (!m) return false;
  if (!shareoperands(ctx, c, n, m)) {
    delexpr(ctx, c, m);  // holds only what it took
    return false;
  }
  --n->extra;
  *slot = m;
  return true;
}

bool nlprivate(kvexecctx *ctx, nlctx *c, nlnode **slot) {
  nlstack<nlnode **> todo;
  if (!todo.push(slot)) return stackfull(ctx, c) == copystatus::ok;
  while (!todo.empty()) {
    nlnode **at = todo.pop();
    nlnode *n = *at;
    if (!n) continue;
    if (nlshared(n)) {  // a fresh deep copy holds nothing shared
      nlnode *copy = dupexpr(ctx, c, n);
      if (!copy) return false;
      --n->extra;
      *at = copy;
      continue;
    }
    bool queued = true;
    switch (nlclassof(n)) {
      case NL_LEAF:
        break;
      case NL_UNARY:
        queued = todo.push(&n->a.node);
        break;
      case NL_BINARY:
        queued = todo.push(&n->a.node) && todo.push(&n->b.node);
        break;
      default:
        if (nlkindof(n) == NL_NSUM || nlkindof(n) == NL_FMAX || nlkindof(n) == NL_FMIN)
          for (nlcell *cell = n->a.cell; cell && queued; cell = cell->next) queued = todo.push(&cell->expr);
        break;
    }
    if (!queued) return stackfull(ctx, c) == copystatus::ok;
  }
  return true;
}

void delexpr(kvexecctx *ctx, nlctx *c, nlnode *n) {
  if (!n) return;
  nlstack<nlnode *> todo;
  if (!todo.push(n)) {
    stackfull(ctx, c);
    return;
  }
  while (!todo.empty()) {
    nlnode *m = todo.pop();
    if (nlshared(m)) {  // another holder keeps it
      --m->extra;
      continue;
    }
    const bool queued = releasenode(ctx, c, m, todo);
    nlfreenode(c, m);
    if (!queued) {
      // What is left stays in the pools until the end of the run.
      stackfull(ctx, c);
      return;
    }
  }
}

void delpoints(kvexecctx *, nlctx *c, nlpoints *p) {
  if (!p) return;
  for (nlpoint *q = p->first, *next; q; q = next) {
    next = q->next;
    nlfree(c, NLW_POINT, q);
  }
  nlfree(c, NLW_POINTS, p);
}

int64_t treememsize(const nlnode *n) {
  if (!n) return 0;
  nlstack<const nlnode *> todo;
  bool ok = todo.push(n);
  int64_t size = 0;
  while (ok && !todo.empty()) {
    const nlnode *m = todo.pop();
    size += 24;
    switch (nlclassof(m)) {
      case NL_LEAF:
        if (nlkindof(m) == NL_PWLIN && m->b.ptr) {
          size += 24;
          for (const nlpoint *p = static_cast<const nlpoints *>(m->b.ptr)->first; p; p = p->next) size += 24;
        }
        break;
      case NL_UNARY:
        if (m->a.node) ok = todo.push(m->a.node);
        break;
      case NL_BINARY:
        if (m->a.node) ok = todo.push(m->a.node);
        if (ok && m->b.node) ok = todo.push(m->b.node);
        break;
      default:
        size += listmemsize(m, todo, ok);
        break;
    }
  }
  return ok ? size : -1;
}

int64_t probmemsize(const nlprob *p) {
  if (!p) return 0;
  int64_t size = 40;
  for (const nlctrcell *cell = p->ctrs; cell; cell = cell->next) {
    size += 16;
    const nlctr *e = cell->ctr;
    if (e && e->refcount < 2) size += 32 + treememsize(e->root);
  }
  for (const nlterm *t = p->initvals; t; t = t->next) size += 24;
  return size;
}
