// Lists: records and nodes, the references elements hold, appending, emptying, copying,
// untyping, equality, the type services of list types and the module and host entries.
// Not for the internal functions of the list operators (list_ifuncs.cpp).
#include <cassert>
#include <cmath>

#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/refs.h"
#include "runtime/values/unions.h"

namespace {

// A typed node is allocated without room for its own type word. The list's type must therefore
// match its nodes whenever they are allocated or recycled.
uint64_t kvnodesize(const kvlist *l) { return kvlistelt(l) ? kvlisttypednode : kvlistuntypednode; }

// Kinds below 0x2000 (0 and the reference bit) name a value of the base type itself.
bool kvisplainkind(uint32_t tw) { return (kvtwkind(tw) & ~static_cast<uint32_t>(0x1000)) == 0; }

}  // namespace

// Callers pass the pointer member of a value even for integers and reals, so the type word decides
// whether there is a reference to take. Null and unlisted kinds are left alone.
void kvholdvalue(kvexecctx *ctx, uint32_t tw, void *value) {
  if (!value) return;
  switch (kvtwkind(tw)) {
    case KV_TYP_ARRAY:
      kvcreatearr(ctx, nullptr, value, 0);
      return;
    case KV_TYP_SET:
      kvincrefset(ctx, static_cast<kvset *>(value));
      return;
    case KV_TYP_LIST:
      static_cast<kvlist *>(value)->nref++;
      return;
    case KV_TYP_PROCREF:
      kvcreateprocref(ctx, nullptr, value, 0);
      return;
    default:
      break;
  }
  // A type word holding just a base type plus the 0x1000 bit counts as a plain value and goes by
  // its base.
  if (kvisplainkind(tw)) kvelemhold(ctx, kvtwbase(tw), value);
}

// Mirrors kvholdvalue case by case. It must receive the type word the value was held under, or the
// wrong release would run.
void kvdropvalue(kvexecctx *ctx, uint32_t tw, void *value) {
  if (!value) return;
  switch (kvtwkind(tw)) {
    case KV_TYP_ARRAY:
      kvdelrefarr(ctx, static_cast<kvarray *>(value));
      return;
    case KV_TYP_SET:
      kvdelset(ctx, static_cast<kvset *>(value));
      return;
    case KV_TYP_LIST:
      kvdellist(ctx, static_cast<kvlist *>(value));
      return;
    case KV_TYP_PROCREF:
      kvdelprocref(ctx, nullptr, value, 0);
      return;
    default:
      break;
  }
  if (kvisplainkind(tw)) kvelemdrop(ctx, kvtwbase(tw), value);
}

// The caller owns the single reference set here. The zeroed memory already describes an empty list
// without a cursor, so just the type and the count need filling in.
kvlist *kvalloclist(kvexecctx *ctx, uint32_t tw) {
  auto *l = static_cast<kvlist *>(kvallocmem(kvgenmem(ctx), sizeof(kvlist), KVALLOC_ZERO));
  l->type = tw;
  l->nref = 1;
  return l;
}

// Gives up one reference. At zero the nodes go first, because kvlistclear still needs the record
// to find and measure them.
void kvdellist(kvexecctx *ctx, kvlist *l) {
  if (--l->nref > 0) return;
  // A shared list (or a view of one) reads nodes that others may still read.
  if (!(l->type & KV_SHARED_FLAG)) kvlistclear(ctx, l);
  kvrecyclemem(kvgenmem(ctx), l, sizeof(kvlist));
}

// Copies the value into a new last node and takes a reference for it, so the caller keeps its own.
// It does not check whether the list may be changed; that is up to the callers. A cursor stays
// valid, since positions count from the front.
void kvlistpush(kvexecctx *ctx, kvlist *l, uint32_t tw, const kvvalue *v) {
  auto *n = static_cast<kvlistnode *>(kvallocmem(kvgenmem(ctx), kvnodesize(l), 0));
  n->next = nullptr;
  n->prev = l->last;
  n->val = *v;
  // Writing the type into a typed node would run past its smaller block.
  if (!kvlistelt(l)) n->type = tw;
  if (l->last)
    l->last->next = n;
  else
    l->first = n;
  l->last = n;
  l->size++;
  kvholdvalue(ctx, tw, v->p);
}

void kvlistclear(kvexecctx *ctx, kvlist *l) {
  uint64_t size = kvnodesize(l);
  for (kvlistnode *n = l->first, *next; n; n = next) {
    // The link has to be read before the node is recycled.
    next = n->next;
    kvdropvalue(ctx, kvlistnodetype(l, n), n->val.p);
    kvrecyclemem(kvgenmem(ctx), n, size);
  }
  l->first = l->last = nullptr;
  l->size = 0;
  // A cursor left set would point at a recycled node.
  l->curpos = 0;
}

kvlist *kvlistcopy(kvexecctx *ctx, const kvlist *l) {
  // The mask keeps the base type and the bits from the code shift upwards. Flags in between are
  // dropped, and the copy is dynamic whatever the source was.
  uint32_t keep = KV_TYP_BASEMASK | ~static_cast<uint32_t>((1u << KV_TYP_CODESHIFT) - 1);
  kvlist *c = kvalloclist(ctx, (l->type & keep) | KV_TYP_DYNAMIC);
  for (const kvlistnode *n = l->first; n; n = n->next) kvlistpush(ctx, c, kvlistnodetype(l, n), &n->val);
  return c;
}

// Untyped nodes are larger, so each node is rebuilt rather than changed in place. The references
// move over with the values, hence no hold or drop, and the size stays as it was.
void kvlistuntype(kvexecctx *ctx, kvlist *l) {
  uint32_t elt = kvlistelt(l);
  if (!elt) return;
  kvlistnode *first = l->first;
  l->first = l->last = nullptr;
  l->type &= ~static_cast<uint32_t>(KV_TYP_BASEMASK);
  // The cursor would otherwise point at one of the old nodes recycled below.
  l->curpos = 0;
  for (kvlistnode *n = first, *next; n; n = next) {
    next = n->next;
    auto *u = static_cast<kvlistnode *>(kvallocmem(kvgenmem(ctx), kvlistuntypednode, 0));
    *u = {nullptr, l->last, n->val, elt};
    if (l->last)
      l->last->next = u;
    else
      l->first = u;
    l->last = u;
    kvrecyclemem(kvgenmem(ctx), n, kvlisttypednode);
  }
}

// ---- Equality ----

namespace {

// The direct comparison comes first so that two equal infinities match; their difference is NaN,
// which fails the tolerance test.
bool kvrealnear(kvexecctx *ctx, double a, double b) { return a == b || std::fabs(a - b) <= ctx->zerotol; }

// Two values of one plain base type.
bool kvbaseeq(kvexecctx *ctx, uint32_t base, const kvvalue &a, const kvvalue &b) {
  switch (base) {
    case KV_TYP_INT:
    case KV_TYP_BOOL:
      return a.i == b.i;
    case KV_TYP_REAL:
      return kvrealnear(ctx, a.r, b.r);
    case KV_TYP_STRING:
      return kvstreq(a.s, b.s);
    default:
      return a.p == b.p;
  }
}

// A type word as equality reads it: a lone reference bit is no structure.
uint32_t kvcmptype(int tw) {
  auto t = static_cast<uint32_t>(tw);
  if (kvtwkind(t) == 0x1000) t &= ~static_cast<uint32_t>(0x1000);
  return t;
}

bool kvresolvedeq(kvexecctx *ctx, uint32_t ta, kvvalue a, uint32_t tb, kvvalue b) {
  // Both values are parameters by value, so anything the resolving writes through these pointers
  // stays local and the list nodes are unchanged.
  uint32_t ra = kvcmptype(kvresolvetype(ctx, static_cast<int>(ta), &a, 0));
  uint32_t rb = kvcmptype(kvresolvetype(ctx, static_cast<int>(tb), &b, 0));
  if ((ra ^ rb) & 0x1ffff) return false;
  // Structures are equal when they are the same object. Two separate inner lists with equal
  // contents make their outer lists differ.
  if (kvtwkind(ra)) return a.p == b.p;
  if (kvtwbase(ra) == KV_TYP_NONE) return true;
  return kvbaseeq(ctx, kvtwbase(ra), a, b);
}

}  // namespace

int kvlisteq(kvexecctx *ctx, const kvlist *a, const kvlist *b) {
  if (a->size != b->size) return 0;
  // Two empty lists are equal even when their element types differ.
  if (a == b || a->size == 0) return 1;
  uint32_t elt = kvlistelt(a);
  // The quick path needs one shared element type that is no union. Otherwise the type of each pair
  // has to be worked out from the values.
  bool typed = elt && elt == kvlistelt(b) && !kvisuniontype(ctx, static_cast<int>(elt));
  for (const kvlistnode *p = a->first, *q = b->first; p && q; p = p->next, q = q->next) {
    bool eq = typed ? kvbaseeq(ctx, elt, p->val, q->val)
                    : kvresolvedeq(ctx, kvlistnodetype(a, p), p->val, kvlistnodetype(b, q), q->val);
    if (!eq) return 0;
  }
  return 1;
}

// ---- Module and host entries ----

namespace {

bool kvlistrefused(kvexecctx *ctx, const kvlist *l) {
  if (kvlistismodifiable(l)) return false;
  kverror(ctx, KVMSG_1015_TRYING_MODIFY_CONSTANT_LIST);
  return true;
}

}  // namespace

int kvaddlistelt(kvexecctx *ctx, kvlist *l, int type, kvvalue *value) {
  if (kvlistrefused(ctx, l)) return 1;
  uint32_t elt = kvlistelt(l);
  auto tw = static_cast<uint32_t>(type);
  // A typed list takes plain values of its own element type and nothing else. This refusal returns
  // 1 without raising a message.
  if (elt && (kvtwkind(tw) > 0x1000 || kvtwbase(tw) != elt)) return 1;
  kvlistpush(ctx, l, elt ? elt : tw, value);
  // kvprependlistelt relies on this reset, since moving the new node to the front shifts the other
  // positions by one.
  l->curpos = 0;
  return 0;
}

// Appends first, so that the checks, the allocation and the hold stay in one place, and then
// relinks the last node to the front.
int kvprependlistelt(kvexecctx *ctx, kvlist *l, int type, kvvalue *value) {
  if (kvaddlistelt(ctx, l, type, value)) return 1;
  kvlistnode *n = l->last;
  // A sole element is already both first and last.
  if (n == l->first) return 0;
  l->last = n->prev;
  l->last->next = nullptr;
  n->prev = nullptr;
  n->next = l->first;
  l->first->prev = n;
  l->first = n;
  return 0;
}

int kvresetlist(kvexecctx *ctx, kvlist *l) {
  if (kvlistrefused(ctx, l)) return 1;
  kvlistclear(ctx, l);
  return 0;
}

int kvaddsetelt(kvexecctx *ctx, kvset *s, int, kvvalue *value) {
  int ndx;
  return kvgetsetndx(ctx, s, value, &ndx);
}

// ---- Type services ----

kvlist *kvlistview(kvexecctx *ctx, uint32_t elt, const kvlist *l) {
  if (!l || !(l->type & KV_SHARED_FLAG) || kvlistelt(l) != elt) {
    kverror(ctx, KVMSG_1019_INVALID_SHARED_ENTITY_NULL);
    return nullptr;
  }
  // The view has its own size, end pointers and cursor but reads the nodes of the source. Its type
  // keeps the shared flag, which stops kvdellist from freeing them.
  kvlist *v = kvalloclist(ctx, l->type);
  v->size = l->size;
  v->first = l->first;
  v->last = l->last;
  return v;
}

void *kvcreatelist(kvexecctx *ctx, void *, void *value, int ndx) {
  auto *l = static_cast<kvlist *>(value);
  int mode = ndx & KVSVC_MODEMASK;
  // Mode 0 with an existing list just adds a reference and ignores the type index.
  if (l && mode == 0) {
    l->nref++;
    return l;
  }
  uint32_t tw = ctx->model->types[ndx & KVSVC_NDXMASK].type;
  if (mode == KVSVC_SHARE && l) return kvlistview(ctx, kvtwbase(tw), l);
  return kvalloclist(ctx, (tw & ~static_cast<uint32_t>(0xff000)) | KV_TYP_DYNAMIC);
}

void kvdellistsvc(kvexecctx *ctx, void *, void *value, int) {
  if (value) kvdellist(ctx, static_cast<kvlist *>(value));
}

int kvcopylist(kvexecctx *ctx, void *, void *target, void *source, int) {
  auto *t = static_cast<kvlist *>(target);
  auto *s = static_cast<kvlist *>(source);
  if (kvlistrefused(ctx, t)) return 1;
  // This test must precede the clearing, which would otherwise empty the source as well.
  if (t == s) return 0;
  // Clearing also has to come before the type changes, because node size and value release depend
  // on the old element type.
  kvlistclear(ctx, t);
  if (!s) return 0;
  // Keep every node of the target in one shape.
  if (kvlistelt(t) != kvlistelt(s)) t->type &= ~static_cast<uint32_t>(KV_TYP_BASEMASK);
  for (const kvlistnode *n = s->first; n; n = n->next) kvlistpush(ctx, t, kvlistnodetype(s, n), &n->val);
  return 0;
}

int kvcomparelist(kvexecctx *ctx, void *, void *a, void *b, int ndx) {
  int mode = ndx & KVSVC_MODEMASK;
  if (!a || !b || (mode != 0 && mode != KVSVC_SHARE)) return KVCMP_FAILED;
  int eq = kvlisteq(ctx, static_cast<kvlist *>(a), static_cast<kvlist *>(b));
  // Mode 0 asks for equality and the share mode for inequality, so the same result is negated for
  // the latter.
  return mode == 0 ? eq : !eq;
}

int64_t kvsizelist(kvexecctx *, void *, void *value, int) {
  auto *l = static_cast<const kvlist *>(value);
  if (!l) return 0;
  // Three typed elements add 72 bytes to the record and three untyped ones 96. What the values
  // point to is not counted.
  return static_cast<int64_t>(sizeof(kvlist)) + static_cast<int64_t>(kvlistelt(l) ? 24 : 32) * l->size;
}

void kvlistutypesvc(kvutype *ut) {
  ut->create = kvcreatelist;
  ut->del = kvdellistsvc;
  ut->copy = kvcopylist;
  ut->compare = kvcomparelist;
  ut->size = kvsizelist;
}

// ---- Host accessors ----

namespace {

// Integers and booleans are written through the int member alone, leaving the other bytes of the
// caller's storage as they were. At the end neither output is written.
kvlistnode *kvlistreport(const kvlist *l, kvlistnode *n, int *type, kvvalue *value) {
  if (!n) return nullptr;
  uint32_t tw = kvlistnodetype(l, n);
  *type = static_cast<int>(tw);
  if (tw == KV_TYP_INT || tw == KV_TYP_BOOL)
    value->i = n->val.i;
  else
    *value = n->val;
  return n;
}

}  // namespace

extern "C" {

// The returned node is the handle for the next call. A null handle starts at the first element,
// and a null result ends the walk.
KAVRI_EXPORT void *KVDAgetnextlistelt(kvlist *list, void *elt, int *type, kvvalue *value) {
  auto *n = static_cast<kvlistnode *>(elt);
  return kvlistreport(list, n ? n->next : list->first, type, value);
}

KAVRI_EXPORT void *KVDAgetprevlistelt(kvlist *list, void *elt, int *type, kvvalue *value) {
  auto *n = static_cast<kvlistnode *>(elt);
  return kvlistreport(list, n ? n->prev : list->last, type, value);
}

KAVRI_EXPORT int KVDAgetlistsize(kvlist *list) { return list->size; }
KAVRI_EXPORT int KVDAgetlisttype(kvlist *list) { return static_cast<int>(list->type); }

}  // extern "C"
