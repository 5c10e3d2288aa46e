// Lists: the internal functions of the list operators and built-ins (creation, copy,
// assignment, concatenation, tail removal, positions, iteration, cutting and splitting,
// reversal, search, conversion). Operands come from the runtime stack, topmost first;
// a result replaces the deepest operand consumed.
// Not for the records and services themselves (list_core.cpp).
#include <cmath>

#include "runtime/values/lists.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"

namespace {

uint64_t kvnodesize(const kvlist *l) { return kvlistelt(l) ? kvlisttypednode : kvlistuntypednode; }

// Raises the message for a null operand itself, so callers just return KV_ST_REPORTED. They do so
// with the stack pointer where it was.
kvlist *kvoperand(kvexecctx *ctx, const kvslot *slot) {
  auto *l = static_cast<kvlist *>(slot->p);
  if (!l) kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "list");
  return l;
}

bool kvrefused(kvexecctx *ctx, const kvlist *l) {
  if (kvlistismodifiable(l)) return false;
  kverror(ctx, KVMSG_1015_TRYING_MODIFY_CONSTANT_LIST);
  return true;
}

// Returns the status as well, which lets a caller raise the message and leave in one statement.
int kvwrongtype(kvexecctx *ctx, const char *op) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, op);
  return KV_ST_REPORTED;
}

// A value on the stack: integers and booleans as 32-bit ints, the rest as 8 bytes.
void kvputvalue(kvslot *slot, uint32_t tw, const kvvalue &v) {
  if (tw == KV_TYP_INT || tw == KV_TYP_BOOL)
    slot->i = v.i;
  else
    slot->p = v.p;
}
// Copies the whole slot. The reader must pick the member by type, as the upper bytes mean nothing
// for an integer.
kvvalue kvslotvalue(const kvslot *slot) {
  kvvalue v;
  v.p = slot->p;
  return v;
}

// Element types that lists refuse: 7 to 9 and structures other than array, set, list.
bool kvbadelttype(uint32_t tw) {
  uint32_t base = kvtwbase(tw), kind = kvtwkind(tw);
  if (base >= 7 && base <= 9) return true;
  return kind != 0 && kind != KV_TYP_ARRAY && kind != KV_TYP_SET && kind != KV_TYP_LIST;
}

// Neither frees the node nor adjusts the cursor; the caller must do both.
void kvunlink(kvlist *l, kvlistnode *n) {
  if (n->prev)
    n->prev->next = n->next;
  else
    l->first = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    l->last = n->prev;
  l->size--;
}

// Moves all nodes of `from` after the last node of `to`; `from` becomes empty.
void kvsplice(kvlist *to, kvlist *from) {
  // Just links move, so both lists need the same node shape and element type. The references
  // travel with the nodes, with no hold or drop.
  if (!from->first) return;
  from->first->prev = to->last;
  if (to->last)
    to->last->next = from->first;
  else
    to->first = from->first;
  to->last = from->last;
  to->size += from->size;
  from->first = from->last = nullptr;
  from->size = 0;
  from->curpos = 0;
  to->curpos = 0;
}

// The list itself, or a private copy when others hold it too (one reference dropped).
kvlist *kvprivate(kvexecctx *ctx, kvlist *l) {
  // With a single reference the nodes can be moved or rebuilt without anyone else noticing.
  // Callers must go on with the returned pointer, since the old one is no longer theirs.
  if (l->nref <= 1) return l;
  kvlist *c = kvlistcopy(ctx, l);
  kvdellist(ctx, l);
  return c;
}

// Node at 1-based position c (1 <= c <= size), walking from the nearest known place;
// the cursor then points at it.
kvlistnode *kvwalkto(kvlist *l, uint32_t c) {
  auto size = static_cast<uint32_t>(l->size);
  // Without a cursor the walk starts from the first node as position 1.
  uint32_t d = l->curpos ? l->curpos : 1;
  kvlistnode *from = l->curpos ? l->cur : l->first;
  kvlistnode *n;
  if (d < c) {
    // Compares the steps from the cursor, c - d, with those from the end, size - c. With size 100
    // and the cursor at 10, position 40 gives 80 < 110 and walks 30 steps forward; position 60
    // gives 120 and walks 40 steps back from the end.
    if (2 * c < size + d) {
      n = from;
      for (uint32_t k = d; k < c; k++) n = n->next;
    } else {
      n = l->last;
      for (uint32_t k = size; k > c; k--) n = n->prev;
    }
  } else if (c == d) {
    n = from;
  } else if (2 * c < d + 1) {
    // The front is nearer than the cursor. From cursor 10, position 3 gives 6 < 11 and takes two
    // steps from the front instead of seven back.
    n = l->first;
    for (uint32_t k = 1; k < c; k++) n = n->next;
  } else {
    n = from;
    for (uint32_t k = d; k > c; k--) n = n->prev;
  }
  // Leaving the cursor here makes a loop over rising or falling positions cost one step per
  // access.
  l->curpos = c;
  l->cur = n;
  return n;
}

// Node of a position (1..size from the front, 0 the last, -1 the one before, ...);
// *c receives the 1-based position. Null after message 1017 or 1002.
kvlistnode *kvnodeat(kvexecctx *ctx, kvlist *l, int pos, uint32_t *c) {
  if (l->size == 0) {
    kverror(ctx, KVMSG_1017_GET_ELEMENT_EMPTY_LIST);
    return nullptr;
  }
  // With five elements, 0 becomes 5, -1 becomes 4 and -4 becomes 1, while -5 becomes 0 and is out
  // of range.
  int64_t p = pos <= 0 ? static_cast<int64_t>(l->size) + pos : pos;
  // Both ends are answered straight from the record and leave the cursor where it was.
  if (p == l->size) {
    *c = static_cast<uint32_t>(p);
    return l->last;
  }
  if (p == 1) {
    *c = 1;
    return l->first;
  }
  if (p < 1 || p > l->size) {
    kverror(ctx, KVMSG_1002_INDEX_OUT_RANGE);
    return nullptr;
  }
  *c = static_cast<uint32_t>(p);
  return kvwalkto(l, *c);
}

// Counts of cutting and splitting: n < 0 means size + n.
int kvcutcount(const kvlist *l, int n) { return n < 0 ? l->size + n : n; }

// Detaches the first (head) or last n nodes, 0 < n < size, into a chain.
kvlistnode *kvdetach(kvlist *l, int n, bool head) {
  // At least one node must remain, because the new end of the list is dereferenced below. Callers
  // handle n >= size themselves. The chain keeps its references and comes back by its first node,
  // whichever end it was cut from.
  kvlistnode *b;
  if (head) {
    b = l->first;
    // Takes n - 1 steps, so for n = 1 the first node itself is the last to go.
    for (int k = 1; k < n; k++) b = b->next;  // last node that goes
    kvlistnode *chain = l->first;
    l->first = b->next;
    l->first->prev = nullptr;
    b->next = nullptr;
    l->size -= n;
    // The cursor may point into the detached chain, and cutting the head also shifts the
    // positions.
    l->curpos = 0;
    return chain;
  }
  b = l->last;
  for (int k = 1; k < n; k++) b = b->prev;  // first node that goes
  l->last = b->prev;
  l->last->next = nullptr;
  b->prev = nullptr;
  l->size -= n;
  l->curpos = 0;
  return b;
}

// The list supplies the node size and the element type, so its type must still be the one the
// chain was built under.
void kvfreechain(kvexecctx *ctx, const kvlist *l, kvlistnode *n) {
  uint64_t size = kvnodesize(l);
  for (kvlistnode *next; n; n = next) {
    next = n->next;
    kvdropvalue(ctx, kvlistnodetype(l, n), n->val.p);
    kvrecyclemem(kvgenmem(ctx), n, size);
  }
}

kvlist *kvnewlike(kvexecctx *ctx, const kvlist *l) { return kvalloclist(ctx, kvlistelt(l) | KV_TYP_DYNAMIC); }

// Adds n initial values to a modifiable list from a value array or from the stack
// (values from `values` downwards). Returns the slots consumed below, or -1 after a
// message.
int kvfillinit(kvexecctx *ctx, kvlist *l, int n, const void *array, kvslot *values) {
  // A null array means that the values are on the stack. Elements added before a failure stay in
  // the list, which is why kvif_newlist then deletes the list it was filling.
  uint32_t elt = kvlistelt(l);
  if (array) {
    for (int k = 0; k < n; k++) {
      kvvalue v;
      // An integer fills just part of the value, but kvlistpush reads the whole pointer member, so
      // the rest must be defined.
      v.p = nullptr;
      switch (elt) {
        case KV_TYP_INT:
        case KV_TYP_BOOL:
          v.i = static_cast<const int32_t *>(array)[k];
          break;
        case KV_TYP_REAL:
          v.r = static_cast<const double *>(array)[k];
          break;
        case KV_TYP_STRING:
          v.s = static_cast<const char *const *>(array)[k];
          break;
        default:
          kvwrongtype(ctx, "initlist");
          return -1;
      }
      kvlistpush(ctx, l, elt, &v);
    }
    return 0;
  }
  // The element type is known, so each value takes one stack slot, the first one on top.
  if (elt) {
    for (int k = 0; k < n; k++) {
      kvvalue v = kvslotvalue(values - k);
      kvlistpush(ctx, l, elt, &v);
    }
    return n;
  }
  // Each element is a pair with its type above its value. The second pair is read from values[-2]
  // and values[-3], so n elements use 2 * n slots.
  for (int k = 0; k < n; k++) {
    auto tw = static_cast<uint32_t>(values[-2 * k].i);
    if (kvbadelttype(tw)) {
      kvwrongtype(ctx, "initlist");
      return -1;
    }
    kvvalue v = kvslotvalue(values - 2 * k - 1);
    kvlistpush(ctx, l, tw, &v);
  }
  return 2 * n;
}

// Concatenation (151) of the operand onto the receiver; consumes the operand.
void kvcat(kvexecctx *ctx, kvlist *recv, kvlist *op) {
  recv->type |= KV_TYP_DYNAMIC;
  if (op == recv) op = kvlistcopy(ctx, recv);
  if (op->size == 0) {
    kvdellist(ctx, op);
    return;
  }
  // The nodes are about to be moved or rebuilt, which must not show through other references to
  // the operand.
  op = kvprivate(ctx, op);
  // kvsplice needs one node shape. A typed receiver loses its element type even when it is empty,
  // and an operand without one is left unchanged by kvlistuntype.
  if (kvlistelt(recv) != kvlistelt(op)) {
    if (kvlistelt(recv)) {
      kvlistuntype(ctx, recv);
      kvlistuntype(ctx, op);
    } else if (recv->size == 0) {
      // An empty receiver has no nodes to rebuild, so it can simply take over the operand's
      // element type.
      recv->type |= kvlistelt(op);
    } else {
      kvlistuntype(ctx, op);
    }
  }
  kvsplice(recv, op);
  kvdellist(ctx, op);
}

// Both lists have one element type here (both untyped when they differed).
bool kvtaileq(kvexecctx *ctx, const kvlist *a, const kvlistnode *p, const kvlistnode *q) {
  uint32_t elt = kvlistelt(a);
  if (!elt) {
    // The recorded types must agree first, so an integer 1 does not match a real 1.0.
    if (p->type != q->type) return false;
    switch (p->type) {
      case KV_TYP_INT:
      case KV_TYP_BOOL:
        return p->val.i == q->val.i;
      case KV_TYP_REAL:
        return p->val.r == q->val.r;
      default:
        return p->val.p == q->val.p;
    }
  }
  switch (elt) {
    case KV_TYP_INT:
    case KV_TYP_BOOL:
      return p->val.i == q->val.i;
    case KV_TYP_REAL:
      return p->val.r == q->val.r || std::fabs(p->val.r - q->val.r) <= ctx->zerotol;
    default:
      return p->val.p == q->val.p;
  }
}

// Tail removal (152): cuts from the receiver its longest tail equal to the operand's;
// consumes the operand.
void kvcuttailof(kvexecctx *ctx, kvlist *recv, kvlist *op) {
  recv->type |= KV_TYP_DYNAMIC;
  // A list is its own longest tail, so everything goes.
  if (op == recv) {
    kvlistclear(ctx, recv);
    kvdellist(ctx, op);
    return;
  }
  // With either list empty nothing can match, and the costly rebuilding is skipped.
  if (recv->size && op->size && kvlistelt(recv) != kvlistelt(op)) {
    kvlistuntype(ctx, recv);
    if (kvlistelt(op)) {
      // The receiver is changed in place, but the operand may have other holders and is untyped as
      // a private copy.
      op = kvprivate(ctx, op);
      kvlistuntype(ctx, op);
    }
  }
  kvlistnode *p = recv->last, *q = op->last;
  int matched = 0;
  // Compares backwards from both ends until a pair differs or one list runs out. For 1 2 3 4 minus
  // 9 3 4, the pairs 4 and 3 match, then 2 meets 9, so two nodes go and 1 2 remains.
  while (p && q && kvtaileq(ctx, recv, p, q)) {
    p = p->prev;
    q = q->prev;
    matched++;
  }
  // A null p means that the entire receiver matched. kvdetach cannot take that case, as it needs a
  // node to remain.
  if (!p && matched)
    kvlistclear(ctx, recv);
  else if (matched)
    kvfreechain(ctx, recv, kvdetach(recv, matched, false));
  kvdellist(ctx, op);
}

// Checks of += and -= on the target (top) and operand (below).
bool kvinplaceok(kvexecctx *ctx, kvlist *t, const kvlist *op, const char *name) {
  if (kvrefused(ctx, t)) return false;
  // An empty operand passes whatever its element type, and a target without an element type takes
  // any operand.
  if (kvlistelt(t) && op->size && kvlistelt(op) != kvlistelt(t)) {
    kvwrongtype(ctx, name);
    return false;
  }
  return true;
}

// Concatenation and tail removal: the in-place forms (`inplace` names the operator)
// take the target on top and pop both; the others leave the receiver (below) as the
// result. The operand is consumed either way.
int kvjoin(kvexecctx *ctx, void (*fn)(kvexecctx *, kvlist *, kvlist *), const char *inplace) {
  kvslot *sp = ctx->sp;
  kvlist *top = kvoperand(ctx, sp);
  kvlist *below = top ? kvoperand(ctx, sp - 1) : nullptr;
  // A failed check returns before anything is consumed, with both operands still on the stack.
  if (!below) return KV_ST_REPORTED;
  kvlist *recv = inplace ? top : below, *op = inplace ? below : top;
  if (inplace && !kvinplaceok(ctx, recv, op, inplace)) return KV_ST_REPORTED;
  fn(ctx, recv, op);
  ctx->sp = sp - (inplace ? 2 : 1);
  return 0;
}

int kvsearch(kvexecctx *ctx, bool forward) {
  kvslot *sp = ctx->sp;
  kvlist *l = kvoperand(ctx, sp);
  if (!l) return KV_ST_REPORTED;
  uint32_t elt = kvlistelt(l);
  // The search value carries no type of its own, so it can be read only through the list's element
  // type.
  if (!elt) return kvwrongtype(ctx, forward ? "findfirst" : "findlast");
  kvvalue v = kvslotvalue(sp - 1);
  // Positions count from the front in both directions, so a backward search starts at size and
  // counts down. The result stays 0 when nothing matches.
  int pos = forward ? 1 : l->size, found = 0;
  for (kvlistnode *n = forward ? l->first : l->last; n; n = forward ? n->next : n->prev) {
    bool eq;
    switch (elt) {
      case KV_TYP_INT:
      case KV_TYP_BOOL:
        eq = n->val.i == v.i;
        break;
      case KV_TYP_REAL:
        eq = n->val.r == v.r;
        break;
      case KV_TYP_STRING:
        eq = kvstreq(n->val.s, v.s);
        break;
      default:
        eq = n->val.p == v.p;
        break;
    }
    if (eq) {
      found = pos;
      // The cursor is moved just for inner positions, since kvnodeat reaches both ends without it.
      if (pos > 1 && pos < l->size) {
        l->curpos = static_cast<uint32_t>(pos);
        l->cur = n;
      }
      break;
    }
    pos += forward ? 1 : -1;
  }
  ctx->sp = sp - 1;
  ctx->sp->i = found;
  return 0;
}

int kvendelt(kvexecctx *ctx, bool first) {
  kvlist *l = kvoperand(ctx, ctx->sp);
  if (!l) return KV_ST_REPORTED;
  if (l->size == 0) {
    kverror(ctx, KVMSG_1017_GET_ELEMENT_EMPTY_LIST);
    return KV_ST_REPORTED;
  }
  uint32_t elt = kvlistelt(l);
  if (!elt) return kvwrongtype(ctx, first ? "firstl" : "lastl");
  const kvlistnode *n = first ? l->first : l->last;
  kvholdvalue(ctx, elt, n->val.p);
  kvputvalue(ctx->sp, elt, n->val);
  return 0;
}

int kvcut(kvexecctx *ctx, bool head) {
  kvslot *sp = ctx->sp;
  kvlist *l = kvoperand(ctx, sp);
  if (!l) return KV_ST_REPORTED;
  if (kvrefused(ctx, l)) return KV_ST_REPORTED;
  int n = kvcutcount(l, kvint(sp - 1));
  // The list and the count are popped even when nothing gets cut.
  ctx->sp = sp - 2;
  l->curpos = 0;
  if (l->size == 0 || n <= 0) return 0;
  // Cutting everything goes through kvlistclear, because kvdetach must leave a node behind.
  if (n >= l->size)
    kvlistclear(ctx, l);
  else
    kvfreechain(ctx, l, kvdetach(l, n, head));
  return 0;
}

int kvsplit(kvexecctx *ctx, bool head) {
  kvslot *sp = ctx->sp;
  kvlist *l = kvoperand(ctx, sp);
  if (!l) return KV_ST_REPORTED;
  if (kvrefused(ctx, l)) return KV_ST_REPORTED;
  int n = kvcutcount(l, kvint(sp - 1));
  l->curpos = 0;
  // The part that is split off keeps the element type. A count of zero or less returns this list
  // empty.
  kvlist *r = kvnewlike(ctx, l);
  if (l->size > 0 && n >= l->size) {
    // When the count covers the entire list, its nodes move over and the source is left empty.
    kvsplice(r, l);
  } else if (l->size > 0 && n > 0) {
    if (!kvlistelt(l)) {
      kvdellist(ctx, r);
      return kvwrongtype(ctx, "splith");
    }
    kvlistnode *chain = kvdetach(l, n, head);
    r->first = chain;
    r->size = n;
    // kvdetach returns just the first node, so the new last node is found by walking the chain.
    for (r->last = chain; r->last->next;) r->last = r->last->next;
  }
  ctx->sp = sp - 1;
  ctx->sp->p = r;
  return 0;
}

void kvreverseinplace(kvlist *l) {
  l->curpos = 0;
  if (l->size < 2) return;
  // After the swap, prev holds the old next link, so following prev still walks towards the old
  // end.
  for (kvlistnode *n = l->first; n; n = n->prev) std::swap(n->next, n->prev);
  std::swap(l->first, l->last);
}

// Copy of the first (head) or last n elements.
int kvpart(kvexecctx *ctx, bool head) {
  kvslot *sp = ctx->sp;
  kvlist *l = kvoperand(ctx, sp);
  if (!l) return KV_ST_REPORTED;
  // Five elements with a count of -2 give the first or last three. The source list is only read,
  // so constant lists are accepted too.
  int n = kvcutcount(l, kvint(sp - 1));
  kvlist *r = kvnewlike(ctx, l);
  if (n > 0) {
    // Asking for more than there is gives a copy of everything.
    if (n > l->size) n = l->size;
    // The start of a tail is reached from the nearer end. Out of ten elements, the last seven
    // start three steps from the front, and the last three start two steps back from the end.
    const kvlistnode *start;
    if (head) {
      start = l->first;
    } else if (n > l->size / 2) {
      start = l->first;
      for (int k = 0; k < l->size - n; k++) start = start->next;
    } else {
      start = l->last;
      for (int k = 1; k < n; k++) start = start->prev;
    }
    const kvlistnode *p = start;
    for (int k = 0; k < n; k++, p = p->next) kvlistpush(ctx, r, kvlistnodetype(l, p), &p->val);
  }
  ctx->sp = sp - 1;
  ctx->sp->p = r;
  return 0;
}

// The stack holds the list, the address of the iteration cell and the address of the loop
// variable, from the top down. The result replaces the lowest: 1 at the end, 0 when an element was
// delivered.
int kvstep(kvexecctx *ctx, bool forward) {
  kvslot *sp = ctx->sp;
  kvlist *l = kvoperand(ctx, sp);
  if (!l) return KV_ST_REPORTED;
  auto *cell = static_cast<kvlistnode **>(sp[-1].p);
  auto *var = static_cast<kvvalue *>(sp[-2].p);
  // A null cell means that the iteration has not begun, so it starts at the first or last node.
  kvlistnode *n = *cell ? (forward ? (*cell)->next : (*cell)->prev) : (forward ? l->first : l->last);
  ctx->sp = sp - 2;
  // At the end the cell and the loop variable keep their last contents.
  if (!n) {
    ctx->sp->i = 1;
    return 0;
  }
  *cell = n;
  uint32_t tw = kvlistnodetype(l, n);
  if (tw == KV_TYP_INT || tw == KV_TYP_BOOL)
    var->i = n->val.i;
  else
    *var = n->val;
  ctx->sp->i = 0;
  return 0;
}

// One element for conversion to element type a: true with *out set, false when the
// element does not fit.
bool kvconvelt(kvexecctx *ctx, uint32_t a, uint32_t t, kvvalue v, kvvalue *out) {
  if (t == a) {
    *out = v;
    return true;
  }
  kvvalue held;
  // Stays 0 for a null union and for types that are no union, so the tests below then fail.
  int ht = 0;
  if (kvisuniontype(ctx, static_cast<int>(t)) && v.p) ht = kvgetunvalue(ctx, static_cast<kvunion *>(v.p), &held);
  // Reals are the one target that converts numbers: an integer 3 becomes 3.0, whether stored
  // directly or held in a union.
  if (a == KV_TYP_REAL) {
    if (t == KV_TYP_INT) {
      out->r = v.i;
      return true;
    }
    if (ht == KV_TYP_INT || ht == KV_TYP_REAL) {
      out->r = ht == KV_TYP_INT ? held.i : held.r;
      return true;
    }
    return false;
  }
  // Other targets need a union that currently holds exactly the wanted type.
  if (ht > 0 && static_cast<uint32_t>(ht) == a) {
    *out = held;
    return true;
  }
  return false;
}

// Conversion of every element into a new list of union type a.
bool kvconvtounion(kvexecctx *ctx, kvlist *r, uint32_t a, uint32_t t, kvvalue v) {
  // Elements already of the target union type are added as they are, sharing the same union.
  if (t == a) {
    kvlistpush(ctx, r, a, &v);
    return true;
  }
  kvunion *u = kvnewunion(ctx, static_cast<int>(a));
  if (!u) return false;
  // On failure only the new union is dropped here; the caller discards the unfinished list.
  if (!kvsetunref(ctx, u, static_cast<int>(t), &v)) {
    kvdelunion(ctx, u);
    return false;
  }
  kvvalue uv;
  uv.p = u;
  kvlistpush(ctx, r, a, &uv);
  kvdelunion(ctx, u);  // the list holds it now
  return true;
}

}  // namespace

int kvif_newlist(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto tw = static_cast<uint32_t>(sp->i);
  // A type of -1 means that the slot below already holds a list. That list gains a reference and
  // becomes the result once the type slot is popped.
  if (kvint(sp) == -1) {
    kvlist *l = kvoperand(ctx, sp - 1);
    if (!l) return KV_ST_REPORTED;
    l->nref++;
    ctx->sp = sp - 1;
    return 0;
  }
  if (kvbadelttype(tw)) return kvwrongtype(ctx, "newlist");
  // A dynamic list starts empty. No count or initial values are read, and the result takes the
  // place of the type.
  if (tw & KV_TYP_DYNAMIC) {
    sp->p = kvalloclist(ctx, kvtwbase(tw) | KV_TYP_DYNAMIC);
    return 0;
  }
  kvlist *l = kvalloclist(ctx, kvtwbase(tw) | KV_TYP_DYNAMIC);
  int n = kvint(sp - 1);
  // With a count of zero just the type and the count are consumed, so the result goes into the
  // count's slot.
  kvslot *bottom = sp - 1;
  if (n != 0) {
    int used = kvfillinit(ctx, l, n < 0 ? -n : n, sp[-2].p, sp - 3);
    if (used < 0) {
      kvdellist(ctx, l);
      return KV_ST_REPORTED;
    }
    // Type, count and array slot make three, plus the values. Two typed values on the stack give
    // used = 2, so five slots are consumed and the result lands at sp - 4.
    bottom = sp - 2 - used;
  }
  // The dynamic flag comes off after the filling, when the contents are complete.
  l->type &= ~static_cast<uint32_t>(KV_TYP_DYNAMIC);
  ctx->sp = bottom;
  bottom->p = l;
  return 0;
}

int kvif_newshlist(kvexecctx *ctx) {
  // A model using another's data gets a view of the list held by the same global there.
  if (ctx->model->shareowner) {
    auto **held = static_cast<kvlist **>(kvgetsharedaddr(ctx, ctx->sp->p));
    --ctx->sp;
    // Without a list on the owner's side a null goes in, and kvlistview raises the message.
    kvlist *view = kvlistview(ctx, kvtwbase(static_cast<uint32_t>(ctx->sp->i)), held ? *held : nullptr);
    if (!view) return KV_ST_REPORTED;
    ctx->sp->p = view;
    return KV_ST_OK;
  }
  // Without a shared owner the address is not needed. Popping it leaves the layout that
  // kvif_newlist expects.
  ctx->sp--;
  return kvif_newlist(ctx);
}

int kvif_listcopy(kvexecctx *ctx) {
  kvlist *l = kvoperand(ctx, ctx->sp);
  if (!l) return KV_ST_REPORTED;
  ctx->sp->p = kvlistcopy(ctx, l);
  return 0;
}

int kvif_listdel(kvexecctx *ctx) {
  auto *l = static_cast<kvlist *>(ctx->sp->p);
  // A null list is accepted and simply popped.
  ctx->sp--;
  if (l) kvdellist(ctx, l);
  return 0;
}

int kvif_listclear(kvexecctx *ctx) {
  kvlist *l = kvoperand(ctx, ctx->sp);
  if (!l || kvrefused(ctx, l)) return KV_ST_REPORTED;
  kvlistclear(ctx, l);
  ctx->sp--;
  return 0;
}

int kvif_listassign(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvlist *t = kvoperand(ctx, sp);
  if (!t || kvrefused(ctx, t)) return KV_ST_REPORTED;
  auto *s = static_cast<kvlist *>(sp[-1].p);
  ctx->sp = sp - 2;
  // Assigning a list to itself must not clear it; just the operand's reference is given up.
  if (s == t) {
    kvdellist(ctx, s);
    return 0;
  }
  kvlistclear(ctx, t);
  if (!s) return 0;
  if (s->size && kvlistelt(s) != kvlistelt(t)) return kvwrongtype(ctx, "assign");
  // A source held elsewhere is copied first. Otherwise its nodes move straight into the target and
  // just the empty record is freed.
  s = kvprivate(ctx, s);
  kvsplice(t, s);
  kvdellist(ctx, s);
  return 0;
}

int kvif_listaddto(kvexecctx *ctx) { return kvjoin(ctx, kvcat, "+="); }
int kvif_listsubfrom(kvexecctx *ctx) { return kvjoin(ctx, kvcuttailof, "-="); }
int kvif_listcat(kvexecctx *ctx) { return kvjoin(ctx, kvcat, nullptr); }
int kvif_listcuttail(kvexecctx *ctx) { return kvjoin(ctx, kvcuttailof, nullptr); }

int kvif_listsize(kvexecctx *ctx) {
  kvlist *l = kvoperand(ctx, ctx->sp);
  if (!l) return KV_ST_REPORTED;
  ctx->sp->i = l->size;
  return 0;
}

int kvif_listfinal(kvexecctx *ctx) {
  kvlist *l = kvoperand(ctx, ctx->sp);
  if (!l) return KV_ST_REPORTED;
  if (l->type & KV_SHARED_FLAG) {
    kverror(ctx, KVMSG_1015_TRYING_MODIFY_CONSTANT_LIST);
    return KV_ST_REPORTED;
  }
  l->type &= ~static_cast<uint32_t>(KV_TYP_DYNAMIC);
  // A list that is no longer dynamic passes as well, so finalizing twice does no harm.
  ctx->sp--;
  return 0;
}

int kvif_listisdynamic(kvexecctx *ctx) {
  kvlist *l = kvoperand(ctx, ctx->sp);
  if (!l) return KV_ST_REPORTED;
  ctx->sp->i = kvlistisdynamic(l) ? 1 : 0;
  return 0;
}

int kvif_listeq(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvlist *b = kvoperand(ctx, sp);
  kvlist *a = b ? kvoperand(ctx, sp - 1) : nullptr;
  if (!a) return KV_ST_REPORTED;
  ctx->sp = sp - 1;
  ctx->sp->i = kvlisteq(ctx, a, b);
  return 0;
}

int kvif_listelt(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvlist *l = kvoperand(ctx, sp);
  if (!l) return KV_ST_REPORTED;
  uint32_t c;
  kvlistnode *n = kvnodeat(ctx, l, kvint(sp - 1), &c);
  if (!n) return KV_ST_REPORTED;
  ctx->sp = sp - 1;
  kvputvalue(ctx->sp, kvlistnodetype(l, n), n->val);
  return 0;
}

int kvif_listremelt(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvlist *l = kvoperand(ctx, sp);
  if (!l || kvrefused(ctx, l)) return KV_ST_REPORTED;
  uint32_t c;
  kvlistnode *n = kvnodeat(ctx, l, kvint(sp - 1), &c);
  if (!n) return KV_ST_REPORTED;
  // Both ends are noted before unlinking, which changes the record they are compared with.
  bool wasfirst = n == l->first, waslast = n == l->last;
  kvlistnode *next = n->next;
  kvunlink(l, n);
  if (l->size == 0) {
    l->curpos = 0;
  } else if (!wasfirst && !waslast) {
    // The node after the removed one takes over its position, so the cursor can go there. Removing
    // position 3 of 5 makes the old fourth node the new third.
    l->curpos = c;
    l->cur = next;
  } else if (waslast) {
    // A cursor on the removed last node, or on the new last one, is dropped; those further forward
    // are still right.
    if (l->curpos >= static_cast<uint32_t>(l->size)) l->curpos = 0;
  } else if (l->curpos) {
    // Without the first node each position falls by one. A cursor at 1 pointed to the removed node
    // and becomes 0, which means none.
    l->curpos--;
  }
  ctx->sp = sp - 1;
  // The node is read before it is recycled. Its reference passes to the stack along with the
  // value, so there is no drop.
  kvputvalue(ctx->sp, kvlistnodetype(l, n), n->val);
  kvrecyclemem(kvgenmem(ctx), n, kvnodesize(l));
  return 0;
}

int kvif_listinit(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto *l = static_cast<kvlist *>(sp->p);
  int n = kvint(sp - 1);
  if (!l || n == 0) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "list");
    return KV_ST_REPORTED;
  }
  if (kvrefused(ctx, l)) return KV_ST_REPORTED;
  // A negative count replaces the contents, while a positive one appends to them.
  if (n < 0) {
    kvlistclear(ctx, l);
    n = -n;
  }
  l->curpos = 0;
  int used = kvfillinit(ctx, l, n, sp[-2].p, sp - 3);
  if (used < 0) return KV_ST_REPORTED;
  // List, count and array slot are popped along with the values. Two typed values on the stack
  // lower the pointer by five.
  ctx->sp = sp - 3 - used;
  return 0;
}

int kvif_listnext(kvexecctx *ctx) { return kvstep(ctx, true); }
int kvif_listprev(kvexecctx *ctx) { return kvstep(ctx, false); }
int kvif_listfirst(kvexecctx *ctx) { return kvendelt(ctx, true); }
int kvif_listlast(kvexecctx *ctx) { return kvendelt(ctx, false); }
int kvif_cuthead(kvexecctx *ctx) { return kvcut(ctx, true); }
int kvif_cuttail(kvexecctx *ctx) { return kvcut(ctx, false); }
int kvif_splithead(kvexecctx *ctx) { return kvsplit(ctx, true); }
int kvif_splittail(kvexecctx *ctx) { return kvsplit(ctx, false); }
int kvif_findfirst(kvexecctx *ctx) { return kvsearch(ctx, true); }
int kvif_findlast(kvexecctx *ctx) { return kvsearch(ctx, false); }
int kvif_gethead(kvexecctx *ctx) { return kvpart(ctx, true); }
int kvif_gettail(kvexecctx *ctx) { return kvpart(ctx, false); }

int kvif_reverse(kvexecctx *ctx) {
  kvlist *l = kvoperand(ctx, ctx->sp);
  if (!l || kvrefused(ctx, l)) return KV_ST_REPORTED;
  kvreverseinplace(l);
  ctx->sp--;
  return 0;
}

int kvif_reversed(kvexecctx *ctx) {
  kvlist *l = kvoperand(ctx, ctx->sp);
  if (!l) return KV_ST_REPORTED;
  // Working on a copy means that constant lists can be reversed this way, unlike in kvif_reverse.
  kvlist *c = kvlistcopy(ctx, l);
  kvreverseinplace(c);
  ctx->sp->p = c;
  return 0;
}

int kvif_set2list(kvexecctx *ctx) {
  auto *s = static_cast<kvset *>(ctx->sp->p);
  if (!s) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "set");
    return KV_ST_REPORTED;
  }
  uint32_t elt = kvtwbase(s->type);
  kvlist *l = kvalloclist(ctx, elt | KV_TYP_DYNAMIC);
  // The loop below looks at one index before testing for the end, so an empty set must not enter
  // it.
  if (s->size > 0) {
    for (int ndx = s->first, last = kvsetlast(s);; ndx++) {
      kvvalue v;
      // Indices in the range for which the set yields no value are skipped, and the list follows
      // index order.
      if (kvgetelsetval(ctx, s, ndx, &v)) kvlistpush(ctx, l, elt, &v);
      if (ndx == last) break;
    }
  }
  ctx->sp->p = l;
  return 0;
}

int kvif_listconv(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  uint32_t a = kvtwbase(static_cast<uint32_t>(sp->i));
  kvlist *l = kvoperand(ctx, sp - 1);
  if (!l) return KV_ST_REPORTED;
  kvlist *r;
  // No element needs converting here. For a target without an element type, the copy is rebuilt
  // with a type in each node.
  if (a == kvlistelt(l) || a == KV_TYP_NONE) {
    r = kvlistcopy(ctx, l);
    if (a == KV_TYP_NONE) kvlistuntype(ctx, r);
  } else {
    r = kvalloclist(ctx, a | KV_TYP_DYNAMIC);
    bool tounion = kvisuniontype(ctx, static_cast<int>(a)) != 0;
    for (const kvlistnode *n = l->first; n; n = n->next) {
      uint32_t t = kvlistnodetype(l, n);
      kvvalue v;
      bool ok = tounion ? kvconvtounion(ctx, r, a, t, n->val) : kvconvelt(ctx, a, t, n->val, &v);
      if (ok && !tounion) kvlistpush(ctx, r, a, &v);
      // One element that does not fit fails the conversion as a whole. The partial result is
      // released and the operands stay on the stack.
      if (!ok) {
        kvdellist(ctx, r);
        kverror(ctx, KVMSG_1025_CONFLICTING_TYPES_LIST_OPERATION, "conv");
        return KV_ST_REPORTED;
      }
    }
  }
  ctx->sp = sp - 1;
  ctx->sp->p = r;
  return 0;
}

int kvif_lst2set(kvexecctx *ctx) {
  kvlist *l = kvoperand(ctx, ctx->sp);
  if (!l) return KV_ST_REPORTED;
  uint32_t elt = kvlistelt(l);
  // An empty list passes without an element type, since there are no values to type.
  if (!elt && l->size) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "lst2set", "Incompatible types");
    return KV_ST_REPORTED;
  }
  kvset *s = kvnewset(ctx, elt | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  if (!s) return KV_ST_REPORTED;
  for (kvlistnode *n = l->first; n; n = n->next) {
    int ndx;
    // The set function takes a pointer it could write through, so it gets a copy and the list's
    // node stays untouched.
    kvvalue v = n->val;
    kvgetsetndx(ctx, s, &v, &ndx);
  }
  ctx->sp->p = s;
  return 0;
}
