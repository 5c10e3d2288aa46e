// Sets: the internal functions of the set operators and built-ins (creation, copy,
// assignment, the operators, bounds, lookups, membership, element access, fill,
// removal of an end element, hull, conversion, positions). Operands come from the
// runtime stack, topmost first; a result replaces the deepest operand consumed.
// Not for the operator algorithms themselves (setops.cpp).
#include <algorithm>
#include <cstdint>

#include "runtime/values/refs.h"
#include "runtime/values/setops.h"

namespace {

// Null operands end here with message 1004. The stack pointer is left alone, so a caller that
// returns at once leaves its operands in place.
kvset *kvsetoperand(kvexecctx *ctx, const kvslot *slot) {
  auto *s = static_cast<kvset *>(slot->p);
  if (!s) kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "set");
  return s;
}

// The set on top and the one below it; false after message 1004.
bool kvsetpair(kvexecctx *ctx, kvset **top, kvset **below) {
  *top = kvsetoperand(ctx, ctx->sp);
  *below = *top ? kvsetoperand(ctx, ctx->sp - 1) : nullptr;
  return *below != nullptr;
}

int kvsetrefused(kvexecctx *ctx) {
  kverror(ctx, KVMSG_1003_TRYING_MODIFY_FINALIZED_OR);
  return KV_ST_REPORTED;
}

void kvputint(kvslot *slot, int i) { slot->i = i; }

// Element value of a stack slot for a set of element type `elt`.
kvvalue kvslotelem(uint32_t elt, const kvslot *slot) {
  // Integers and booleans go through kvint and kvintvalue; every other element type travels
  // through the slot's pointer member. kvputelem makes the same split on the way back, so the two
  // must change together.
  kvvalue v;
  v.p = slot->p;
  if (elt == KV_TYP_INT || elt == KV_TYP_BOOL) v = kvintvalue(kvint(slot));
  return v;
}
// The element type fixes the stride of the buffer: k counts int32_t cells for integers and
// booleans, doubles for reals and pointers for the rest. A boolean therefore takes a full int32_t
// here.
kvvalue kvbufelem(uint32_t elt, const void *buf, int k) {
  kvvalue v;
  switch (elt) {
    case KV_TYP_INT:
    case KV_TYP_BOOL:
      return kvintvalue(static_cast<const int32_t *>(buf)[k]);
    case KV_TYP_REAL:
      v.r = static_cast<const double *>(buf)[k];
      return v;
    default:
      v.p = static_cast<void *const *>(buf)[k];
      return v;
  }
}
void kvputelem(kvslot *slot, uint32_t elt, const kvvalue &v) {
  if (elt == KV_TYP_INT || elt == KV_TYP_BOOL)
    slot->i = v.i;
  else
    slot->p = v.p;
}

// Value operands of the lookup families, by the variant's kind of value.
enum kvvalkind { kvvalint, kvvalreal, kvvalother };
// Here the called function fixes the kind of value, and the set's element type is not consulted.
// The variant that the model calls must therefore match the set it passes.
kvvalue kvslotbykind(kvvalkind kind, const kvslot *slot) {
  kvvalue v;
  if (kind == kvvalint) return kvintvalue(kvint(slot));
  if (kind == kvvalreal)
    v.r = slot->r;
  else
    v.p = slot->p;
  return v;
}

// Fill: n values (n < 0: empty first) from buf, or from the slots from `values` down.
// Returns the number of stack slots the values used, -1 after a message.
int kvsetfillvalues(kvexecctx *ctx, kvset *s, int n, const void *buf, const kvslot *values) {
  // A negative n replaces the contents, which is refused for a non-empty set that arrays depend on
  // (narrays); adding with a positive n stays possible. All refusals come before kvsetempty, so a
  // refused fill leaves the old contents intact.
  if (!kvsetismodifiable(s) || (n < 0 && s->narrays > 0 && s->size > 0)) {
    kvsetrefused(ctx);
    return -1;
  }
  int count = n < 0 ? -n : n;
  // A range can take one value per call, so n must be 1 or -1 for it. With -1 the range is emptied
  // first and then receives that value.
  if (!kvsetishashed(s) && count != 1) {
    kverror(ctx, KVMSG_1001_CONFLICTING_TYPES_SET_OPERATION, "{}");
    return -1;
  }
  if (n < 0) kvsetempty(ctx, s);
  uint32_t elt = kvtwbase(s->type);
  // Stack values are read downwards: the first is at values, the second at values - 1. Insertion
  // follows that order, and the index returned for each value is not needed.
  for (int k = 0; k < count; k++) {
    kvvalue v = buf ? kvbufelem(elt, buf, k) : kvslotelem(elt, values - k);
    int ndx;
    kvgetsetndx(ctx, s, &v, &ndx);
  }
  // The caller uses this number to find the new stack top. Three values on the stack give 3; three
  // values in a buffer give 0, because the buffer's own slot is counted by the caller.
  return buf ? 0 : count;
}

// Runs a binary operator of temporaries: left below, right on top.
int kvsetbinop(kvexecctx *ctx, kvset *(*op)(kvexecctx *, kvset *, kvset *)) {
  kvslot *sp = ctx->sp;
  kvset *r = kvsetoperand(ctx, sp);
  // kvsetallvalues is a marker and not the address of a set, so it has to be recognised by
  // comparison before anything reads through it. The two intersections of temporaries accept it as
  // left operand and then deliver the right one, or a copy of it.
  bool sentinel = sp[-1].p == kvsetallvalues && op != kvopsetunion && op != kvopsetdiff;
  kvset *l = !r ? nullptr : sentinel ? kvsetallvalues : kvsetoperand(ctx, sp - 1);
  if (!l) return KV_ST_REPORTED;
  kvset *res = op(ctx, l, r);
  // The operator has taken over both operands, so the stack drops to one slot even when the result
  // is null. Leaving the old pointers there would let them be released a second time.
  ctx->sp = sp - 1;
  ctx->sp->p = res;
  return res ? KV_ST_OK : KV_ST_REPORTED;
}

int kvsetinplace(kvexecctx *ctx, bool plus) {
  kvset *t, *r;
  if (!kvsetpair(ctx, &t, &r)) return KV_ST_REPORTED;
  // Difference has the stricter test because removing elements renumbers the survivors, which
  // arrays indexed by the set could not follow. Union adds at the end and is allowed with arrays
  // present.
  if (!kvsetismodifiable(t) || (!plus && t->narrays > 0)) return kvsetrefused(ctx);
  // Both slots are popped before the operator runs. The reference on r passes to kvopsetaddto,
  // which also handles r and t being the same set.
  ctx->sp -= 2;
  return kvopsetaddto(ctx, t, r, plus);
}

// 40 to 45: index of a value (set on top, value below).
int kvsetindex(kvexecctx *ctx, kvvalkind kind, bool add) {
  kvslot *sp = ctx->sp;
  kvset *s = kvsetoperand(ctx, sp);
  if (!s) return KV_ST_REPORTED;
  // The value's slot becomes the top and later receives the index. For a range nothing has to be
  // written, since the integer is already there.
  ctx->sp = sp - 1;
  if (!kvsetishashed(s)) return KV_ST_OK;  // a range's integer is its own index
  kvvalue v = kvslotbykind(kind, ctx->sp);
  int ndx;
  if (add)
    kvgetsetndx(ctx, s, &v, &ndx);
  else
    ndx = kvgetelsetndx(ctx, s, &v);
  kvputint(ctx->sp, ndx);
  return KV_ST_OK;
}

// 46 to 48: membership (set below, value on top).
int kvsetmember(kvexecctx *ctx, kvvalkind kind) {
  kvslot *sp = ctx->sp;
  kvset *s = kvsetoperand(ctx, sp - 1);
  if (!s) return KV_ST_REPORTED;
  kvvalue v = kvslotbykind(kind, sp);
  ctx->sp = sp - 1;
  // The set lies below the value here, the reverse of kvsetindex, so the answer overwrites the
  // set's pointer. The set's reference is not released.
  kvputint(ctx->sp, kvchkelset(ctx, s, &v));
  return KV_ST_OK;
}

// 51, 52: index translation (target on top, source below, index below the source).
int kvsetndxtrans(kvexecctx *ctx, bool add) {
  kvslot *sp = ctx->sp;
  kvset *x, *y;
  if (!kvsetpair(ctx, &x, &y)) return KV_ST_REPORTED;
  if (kvtwbase(x->type) != kvtwbase(y->type)) {
    kverror(ctx, KVMSG_1001_CONFLICTING_TYPES_SET_OPERATION, "<=>");
    return KV_ST_REPORTED;
  }
  int i = kvint(sp - 2);
  // Indices of y run from first to kvsetlast. For the range 5..8, index 4 or 9 gives message 1002.
  // The size is tested separately so that an empty set is rejected whatever its first holds.
  if (y->size == 0 || i < y->first || i > kvsetlast(y)) {
    kverror(ctx, KVMSG_1002_INDEX_OUT_RANGE);
    return KV_ST_REPORTED;
  }
  ctx->sp = sp - 2;
  // Two ranges share the same numbering, as does a set with itself, so the index already in the
  // result slot is the answer.
  if (x == y || (!kvsetishashed(x) && !kvsetishashed(y))) return KV_ST_OK;
  kvvalue e;
  kvgetelsetval(ctx, y, i, &e);
  // This value stands when x is a range, where an integer is its own index. If y holds 7 at index
  // 2, then index 2 becomes 7. For a hashed x it is overwritten by the lookup below: with y the
  // range 5..8 and index 6, the result is the position of the value 6 in x.
  int ndx = e.i;
  if (kvsetishashed(x) && add)
    kvgetsetndx(ctx, x, &e, &ndx);
  else if (kvsetishashed(x))
    ndx = kvgetelsetndx(ctx, x, &e);
  kvputint(ctx->sp, ndx);
  return KV_ST_OK;
}

// 37, 38: first or last index.
int kvsetend(kvexecctx *ctx, bool first) {
  kvset *s = kvsetoperand(ctx, ctx->sp);
  if (!s) return KV_ST_REPORTED;
  // An empty set has no end to report, so it fails with message 1016, while kvif_setsize accepts
  // it and gives 0.
  if (s->size == 0) {
    kverror(ctx, KVMSG_1016_GET_ELEMENT_EMPTY_SET);
    return KV_ST_REPORTED;
  }
  kvputint(ctx->sp, first ? s->first : kvsetlast(s));
  return KV_ST_OK;
}

// 26 after the type word: constant hashed sets take their values at once.
int kvnewhashedset(kvexecctx *ctx, uint32_t tw) {
  kvslot *sp = ctx->sp;
  uint32_t type = kvtwbase(tw) | (tw & (KV_TYP_DYNAMIC | KV_TYP_HASHED | KV_TYP_VARIANT));
  bool constant = (type & KV_TYP_HASHED) && !(type & KV_TYP_DYNAMIC);
  kvset *s = kvnewset(ctx, type, 0, 0);
  if (!s) return KV_ST_REPORTED;
  // A set that is not a hashed constant has no operands below the type word, so the result
  // replaces that word.
  kvslot *bottom = sp;
  if (constant) {
    // The buffer slot (a data block or null) lies below the count even when it is 0.
    int n = kvint(sp - 1);
    bottom = sp - 2;
    if (n != 0) {
      // The set is created constant, so it is made dynamic for the time its values go in.
      // kvfinalset then closes it, and the bit is cleared again when that call returns non-zero.
      s->type |= KV_TYP_DYNAMIC;
      int used = kvsetfillvalues(ctx, s, n, sp[-2].p, sp - 3);
      if (used < 0) {
        kvdelset(ctx, s);
        return KV_ST_REPORTED;
      }
      if (kvfinalset(ctx, s) != 0) s->type &= ~static_cast<uint32_t>(KV_TYP_DYNAMIC);
      // The result lands in the deepest slot consumed. With three values on the stack they occupy
      // sp - 3 to sp - 5, and bottom is sp - 5; with a buffer used is 0 and bottom is sp - 2.
      bottom = sp - 2 - used;
    }
  }
  ctx->sp = bottom;
  bottom->p = s;
  return KV_ST_OK;
}

// Hashed set of type `type` holding, for each element of src in index order, conv(v);
// null after a reported failure.
template <class F>
kvset *kvsetmapped(kvexecctx *ctx, uint32_t type, const kvset *src, F conv) {
  kvset *res = kvnewset(ctx, type | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  bool ok = true;
  // The walk goes on after a failed conversion, but ok keeps conv from running again. The partly
  // filled result is then released as a whole.
  kvsetforeach(src, [&](kvvalue v) {
    if (ok) ok = conv(res, v);
  });
  if (ok) return res;
  kvdelset(ctx, res);
  return nullptr;
}

kvset *kvsetconvert(kvexecctx *ctx, uint32_t target, const kvset *src) {
  uint32_t elt = kvtwbase(src->type);
  kvutype *tu = kvtypeentry(ctx, target);
  kvutype *su = kvtypeentry(ctx, elt);
  // Conversion works in two directions, and each needs the cursor type's base to be exactly the
  // other element type. This first case turns base values into cursors, interning each so that
  // equal values yield the same entry.
  if (tu && kvtwkind(tu->type) == KV_TYP_REFCURSOR && kvrefcsrbase(tu) == elt) {
    return kvsetmapped(ctx, target, src, [&](kvset *res, kvvalue v) {
      kvrefcsr *e = kvinternref(ctx, static_cast<int>(target), v.p);
      if (!e) return false;
      kvvalue c;
      c.p = e;
      int ndx;
      kvgetsetndx(ctx, res, &c, &ndx);
      kvelemdrop(ctx, target, e);  // the set holds its own reference now
      return true;
    });
  }
  if (su && kvtwkind(su->type) == KV_TYP_REFCURSOR && kvrefcsrbase(su) == target) {
    return kvsetmapped(ctx, target, src, [&](kvset *res, kvvalue v) {
      kvvalue b;
      // The opposite direction reads the base value out of the interned entry. It is borrowed from
      // that entry, so there is nothing to drop after the insertion.
      b.p = static_cast<kvrefcsr *>(v.p)->value;
      int ndx;
      kvgetsetndx(ctx, res, &b, &ndx);
      return true;
    });
  }
  kverror(ctx, KVMSG_2_GENERAL_ERROR, "setconv", "Incompatible types");
  return nullptr;
}

}  // namespace

int kvif_newset(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  // This test has to come before the flag test: -1 has all bits set and would otherwise pass for a
  // hashed dynamic type. It asks for the set below to be shared, which costs one more reference
  // and no copy.
  if (kvint(sp) == -1) {
    kvset *s = kvsetoperand(ctx, sp - 1);
    if (!s) return KV_ST_REPORTED;
    kvincrefset(ctx, s);
    ctx->sp = sp - 1;
    return KV_ST_OK;
  }
  auto tw = static_cast<uint32_t>(sp->i);
  if (tw & (KV_TYP_HASHED | KV_TYP_DYNAMIC)) return kvnewhashedset(ctx, tw);
  kvset *s = kvnewset(ctx, kvtwbase(tw), kvint(sp - 1), kvint(sp - 2));
  if (!s) return KV_ST_REPORTED;
  // The type word and the two bounds are three slots, and the new range takes the deepest of them.
  ctx->sp = sp - 2;
  ctx->sp->p = s;
  return KV_ST_OK;
}

int kvif_newshset(kvexecctx *ctx) {
  // A model using another's data gets a view of the set held by the same global there.
  if (ctx->model->shareowner) {
    auto **held = static_cast<kvset **>(kvgetsharedaddr(ctx, ctx->sp->p));
    --ctx->sp;
    // Both steps can come up empty: the address may have no counterpart in the owning model, or
    // the global there may hold no set yet. Either gives message 1019.
    if (!held || !*held) {
      kverror(ctx, KVMSG_1019_INVALID_SHARED_ENTITY_NULL);
      return KV_ST_REPORTED;
    }
    kvset *view = kvsetsharedview(ctx, static_cast<uint32_t>(ctx->sp->i), *held);
    if (!view) return KV_ST_REPORTED;
    ctx->sp->p = view;
    return KV_ST_OK;
  }
  // A model that owns its data has no use for the global's address. Dropping it brings the type
  // word to the top, where kvif_newset expects it.
  ctx->sp--;
  return kvif_newset(ctx);
}

int kvif_setcopy(kvexecctx *ctx) {
  kvset *s = kvsetoperand(ctx, ctx->sp);
  if (!s) return KV_ST_REPORTED;
  // The copy takes over the slot, and the source keeps its references, so whoever owned the source
  // still does.
  ctx->sp->p = kvsetclone(ctx, s);
  return KV_ST_OK;
}

int kvif_setdel(kvexecctx *ctx) {
  // Null is accepted in silence here, unlike in the other functions, so a set variable that was
  // never created can be deleted.
  auto *s = static_cast<kvset *>(ctx->sp->p);
  ctx->sp--;
  if (s) kvdelset(ctx, s);
  return KV_ST_OK;
}

int kvif_setclear(kvexecctx *ctx) {
  kvset *s = kvsetoperand(ctx, ctx->sp);
  if (!s) return KV_ST_REPORTED;
  if (kvresetset(ctx, s) != 0) return kvsetrefused(ctx);
  ctx->sp--;
  return KV_ST_OK;
}

int kvif_setassign(kvexecctx *ctx) {
  kvset *t, *s;
  if (!kvsetpair(ctx, &t, &s)) return KV_ST_REPORTED;
  // The target is on top and the source below. A target that arrays depend on can be assigned
  // while it is empty, because no index is in use yet.
  if (!kvsetismodifiable(t) || (t->narrays > 0 && t->size > 0)) return kvsetrefused(ctx);
  ctx->sp -= 2;
  if (s == t) {
    // Moving a set into itself would empty it first.
    kvdelset(ctx, s);
    return KV_ST_OK;
  }
  return kvsetmove(ctx, t, s);
}

int kvif_setaddto(kvexecctx *ctx) { return kvsetinplace(ctx, true); }
int kvif_setsubfrom(kvexecctx *ctx) { return kvsetinplace(ctx, false); }
int kvif_setunion(kvexecctx *ctx) { return kvsetbinop(ctx, kvopsetunion); }
int kvif_setdiff(kvexecctx *ctx) { return kvsetbinop(ctx, kvopsetdiff); }
int kvif_setinter(kvexecctx *ctx) { return kvsetbinop(ctx, kvopsetinter); }
int kvif_setinterkeep(kvexecctx *ctx) { return kvsetbinop(ctx, kvopsetinterkeep); }

int kvif_setinternew(kvexecctx *ctx) {
  kvset *r, *l;
  if (!kvsetpair(ctx, &r, &l)) return KV_ST_REPORTED;
  ctx->sp--;
  // kvopsetinternew leaves both operands unreleased, so their references stay with their owners
  // even though the slots are gone.
  ctx->sp->p = kvopsetinternew(ctx, l, r);
  return KV_ST_OK;
}

int kvif_setfinal(kvexecctx *ctx) {
  kvset *s = kvsetoperand(ctx, ctx->sp);
  if (!s) return KV_ST_REPORTED;
  if (kvsetisshared(s)) return kvsetrefused(ctx);
  kvfinalset(ctx, s);
  ctx->sp--;
  return KV_ST_OK;
}

int kvif_setfirst(kvexecctx *ctx) { return kvsetend(ctx, true); }
int kvif_setlast(kvexecctx *ctx) { return kvsetend(ctx, false); }

int kvif_setsize(kvexecctx *ctx) {
  kvset *s = kvsetoperand(ctx, ctx->sp);
  if (!s) return KV_ST_REPORTED;
  kvputint(ctx->sp, static_cast<int>(s->size));
  return KV_ST_OK;
}

int kvif_setbounds(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvset *s = kvsetoperand(ctx, sp);
  if (!s) return KV_ST_REPORTED;
  // The function takes one slot and gives back two, so room is checked before either is written.
  // The last index goes into the set's slot and the first index ends on top.
  if (sp + 1 >= ctx->stackend) return KV_ST_NOSTACK;
  kvputint(sp, kvsetlast(s));
  kvputint(sp + 1, s->first);
  ctx->sp = sp + 1;
  return KV_ST_OK;
}

int kvif_isdynamic(kvexecctx *ctx) {
  kvset *s = kvsetoperand(ctx, ctx->sp);
  if (!s) return KV_ST_REPORTED;
  kvputint(ctx->sp, kvsetisdynamic(s) ? 1 : 0);
  return KV_ST_OK;
}

int kvif_setndxadd(kvexecctx *ctx) { return kvsetindex(ctx, kvvalother, true); }
int kvif_setndxaddint(kvexecctx *ctx) { return kvsetindex(ctx, kvvalint, true); }
int kvif_setndxaddreal(kvexecctx *ctx) { return kvsetindex(ctx, kvvalreal, true); }
int kvif_setndx(kvexecctx *ctx) { return kvsetindex(ctx, kvvalother, false); }
int kvif_setndxint(kvexecctx *ctx) { return kvsetindex(ctx, kvvalint, false); }
int kvif_setndxreal(kvexecctx *ctx) { return kvsetindex(ctx, kvvalreal, false); }
int kvif_setin(kvexecctx *ctx) { return kvsetmember(ctx, kvvalother); }
int kvif_setinint(kvexecctx *ctx) { return kvsetmember(ctx, kvvalint); }
int kvif_setinreal(kvexecctx *ctx) { return kvsetmember(ctx, kvvalreal); }

int kvif_setincl(kvexecctx *ctx) {
  kvset *p, *q;
  if (!kvsetpair(ctx, &p, &q)) return KV_ST_REPORTED;
  int r = kvsetincl(ctx, p, q);
  // A negative answer means failure, so it must not reach the stack as a truth value; the operands
  // stay where they are.
  if (r < 0) return KV_ST_REPORTED;
  ctx->sp--;
  kvputint(ctx->sp, r);
  return KV_ST_OK;
}

int kvif_seteq(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  // Nulls are not filtered here, so comparing them is left to kvseteq.
  int r = kvseteq(ctx, static_cast<kvset *>(sp[-1].p), static_cast<kvset *>(sp->p));
  if (r < 0) return KV_ST_REPORTED;
  ctx->sp = sp - 1;
  kvputint(ctx->sp, r);
  return KV_ST_OK;
}

int kvif_setndxtradd(kvexecctx *ctx) { return kvsetndxtrans(ctx, true); }
int kvif_setndxtr(kvexecctx *ctx) { return kvsetndxtrans(ctx, false); }

int kvif_setelt(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvset *s = kvsetoperand(ctx, sp);
  if (!s) return KV_ST_REPORTED;
  kvvalue v;
  if (!kvgetelsetval(ctx, s, kvint(sp - 1), &v)) return KV_ST_REPORTED;
  ctx->sp = sp - 1;
  // The element replaces the index and no reference is taken for it, so a pointer element is
  // borrowed from the set. kvif_setfirstelt and kvif_setpopelt take one for their results.
  kvputelem(ctx->sp, kvtwbase(s->type), v);
  return KV_ST_OK;
}

int kvif_setfirstelt(kvexecctx *ctx) {
  kvset *s = kvsetoperand(ctx, ctx->sp);
  if (!s) return KV_ST_REPORTED;
  kvvalue v;
  if (!kvgetelsetval(ctx, s, s->first, &v)) return KV_ST_REPORTED;
  uint32_t elt = kvtwbase(s->type);
  if (!kvisintelem(elt)) kvelemhold(ctx, elt, v.p);
  kvputelem(ctx->sp, elt, v);
  return KV_ST_OK;
}

int kvif_setpopelt(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvset *s = kvsetoperand(ctx, sp);
  if (!s) return KV_ST_REPORTED;
  // Any dependent array rules out removal, since taking an element away changes the size and can
  // shift the indices.
  if (!kvsetismodifiable(s) || s->narrays > 0) return kvsetrefused(ctx);
  bool first = kvint(sp - 1) == 1;
  kvvalue v;
  if (!kvgetelsetval(ctx, s, first ? s->first : kvsetlast(s), &v)) return KV_ST_REPORTED;
  uint32_t elt = kvtwbase(s->type);
  if (!kvsetishashed(s)) {
    // A range shrinks by arithmetic alone: 3..6 has first 3 and size 4. Taking the first element
    // gives first 4 and size 3, so 4..6; taking the last changes just the size and leaves 3..5.
    if (first) s->first++;
    s->size--;
  } else {
    if (!kvisintelem(elt)) kvelemhold(ctx, elt, v.p);  // the value returned keeps its own
    kvsetremove(ctx, s, &v);
  }
  ctx->sp = sp - 1;
  kvputelem(ctx->sp, elt, v);
  return KV_ST_OK;
}

int kvif_setfill(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto *s = static_cast<kvset *>(sp->p);
  int n = kvint(sp - 1);
  // A count of zero is reported with the same message as a null set, so callers must not ask for
  // an empty fill.
  if (!s || n == 0) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "set");
    return KV_ST_REPORTED;
  }
  int used = kvsetfillvalues(ctx, s, n, sp[-2].p, sp - 3);
  if (used < 0) return KV_ST_REPORTED;
  // Set, count and buffer slot are removed along with the values, and nothing is pushed. Two
  // values on the stack lower sp by 5, a buffer of any length by 3.
  ctx->sp = sp - 3 - used;
  return KV_ST_OK;
}

int kvif_sethull(kvexecctx *ctx) {
  kvset *s = kvsetoperand(ctx, ctx->sp);
  if (!s) return KV_ST_REPORTED;
  kvset *h = kvnewset(ctx, KV_TYP_INT | KV_TYP_DYNAMIC, 0, 0);
  if (s->size > 0) {
    // The start values are reversed so that the first element replaces both. {7, 3, 9} gives lo 3
    // and hi 9, hence the range 3..9; an empty set skips this and yields an empty range.
    int64_t lo = INT32_MAX, hi = INT32_MIN;
    kvsetforeach(s, [&](kvvalue v) {
      lo = std::min<int64_t>(lo, v.i);
      hi = std::max<int64_t>(hi, v.i);
    });
    if (!kvsetsetrange(ctx, h, lo, hi)) {
      kvdelset(ctx, h);
      return KV_ST_REPORTED;
    }
  }
  ctx->sp->p = h;
  return KV_ST_OK;
}

int kvif_setconv(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  uint32_t target = kvtwbase(static_cast<uint32_t>(sp->i));
  kvset *src = kvsetoperand(ctx, sp - 1);
  if (!src) return KV_ST_REPORTED;
  // Built-in element types and ranges are turned away early, because both conversions work on
  // values of user types held by pointer.
  if (!kvsetishashed(src) || kvtwbase(src->type) < KV_TYP_FIRSTUSER) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "setconv", "Incompatible types");
    return KV_ST_REPORTED;
  }
  kvset *res = kvsetconvert(ctx, target, src);
  if (!res) return KV_ST_REPORTED;
  ctx->sp = sp - 1;
  ctx->sp->p = res;
  return KV_ST_OK;
}

int kvif_ref2ndx(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvset *s = kvsetoperand(ctx, sp);
  if (!s) return KV_ST_REPORTED;
  uint32_t elt = kvtwbase(s->type);
  int pos;
  if (!kvsetishashed(s)) {
    // Positions count from 1 and 0 means absent. In the range 3..6 the value 5 gives 3, 2 gives 0,
    // and 7 gives 5, which exceeds the size and becomes 0. The 64-bit arithmetic keeps extreme
    // integers from overflowing.
    int64_t p = static_cast<int64_t>(kvint(sp - 1)) - s->first + 1;
    pos = p < 0 || p > s->size ? 0 : static_cast<int>(p);
  } else if (elt >= KV_TYP_INT && elt <= KV_TYP_BOOL) {
    kvvalue v = kvslotelem(elt, sp - 1);
    // A negative lookup result is raised to 0, so hashed sets report an absent value just as
    // ranges do.
    pos = std::max(kvgetelsetndx(ctx, s, &v), 0);
  } else {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "ref2ndx", "Invalid type");
    return KV_ST_REPORTED;
  }
  ctx->sp = sp - 1;
  kvputint(ctx->sp, pos);
  return KV_ST_OK;
}
