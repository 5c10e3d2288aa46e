// Unions: records, member types, holding and releasing values, assignment by copy and
// by reference, reset, the actual type of a value, typed equality, the type services of
// union types and the host and module accessors.
// Not for the internal functions of union operations (union_ifuncs.cpp).
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/foundation/fmtout.h"
#include "runtime/values/arrays.h"
#include "runtime/values/linctr.h"
#include "runtime/values/lists.h"
#include "runtime/values/misc.h"
#include "runtime/values/mpvar.h"
#include "runtime/values/refs.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"

namespace {

// A union record keeps its own type, a constant flag and the kind and code of the value it holds
// in one type word, beside the value itself. Scalars sit inline or are reached through an address;
// objects and containers are pointers on which the union owns a reference. Assignment by copy goes
// through kvassignunion, which writes into the held value when it can and otherwise resets the
// union and stores a fresh copy; kvsetunref shares the value instead. Changes check the constant
// flag first, and a new type is checked against the member table that kvunionsetmembers builds.
// The type services wrap these operations for generic callers.
int kvunself(const kvunion *u) { return static_cast<int>(u->type >> KV_TYP_CODESHIFT) + KV_TYP_FIRSTUSER; }

// Unlike a plain flag test this also raises message 1021, so a caller that gets true has only to
// return its own failure code.
bool kvunrefusedconst(kvexecctx *ctx, const kvunion *u) {
  if (!(u->type & KVUN_CONST)) return false;
  kverror(ctx, KVMSG_1021_TRYING_MODIFY_CONSTANT);
  return true;
}

// Standard structure kind of a held container kind, and back.
uint32_t kvstdkind(uint32_t held) { return held - 0x1000; }

// Neither releases the old value nor takes a reference on the new one: callers reset the union
// first and pass a value whose reference they hand over or add through kvunhold. Bits outside
// KVUN_HELD, the union's own type among them, stay as they are.
void kvunset(kvunion *u, uint32_t code, uint32_t kind, kvvalue v) {
  u->type = (u->type & ~static_cast<uint32_t>(KVUN_HELD)) | kind | code;
  u->val = v;
}

kvvalue kvpv(void *p) {
  kvvalue v;
  v.p = p;
  return v;
}

// Takes a reference on a value about to be held with the given kind and code.
void kvunhold(kvexecctx *ctx, uint32_t kind, uint32_t code, void *p) {
  // Inline scalars and scalars held by address match neither branch, as there is nothing to count
  // for them.
  if (kind == KVUN_OBJECT)
    kvholdvalue(ctx, code, p);
  else if (kind >= KVUN_ARRAY && kind <= KVUN_PROCREF)
    kvholdvalue(ctx, kvstdkind(kind), p);
}

}  // namespace

// ---- Records and member types ----

kvunion *kvnewunion(kvexecctx *ctx, int code) {
  auto *u = static_cast<kvunion *>(kvallocmem(kvgenmem(ctx), sizeof(kvunion), KVALLOC_ZERO));
  u->nref = 1;
  // The code is stored relative to KV_TYP_FIRSTUSER, so it must be a type-table code; kvunself
  // adds the offset back.
  u->type = static_cast<uint32_t>(code - KV_TYP_FIRSTUSER) << KV_TYP_CODESHIFT;
  return u;
}

void kvdelunion(kvexecctx *ctx, kvunion *u) {
  if (--u->nref > 0) return;
  // The last reference is gone, so a constant may now be released. With the flag still set
  // resetunion would refuse, and the held value's reference would be lost with the record.
  u->type &= ~static_cast<uint32_t>(KVUN_CONST);
  resetunion(ctx, u);
  kvrecyclemem(kvgenmem(ctx), u, sizeof(kvunion));
}

kvutype *kvunionentry(kvexecctx *ctx, int code) {
  if (code < KV_TYP_FIRSTUSER || code > KV_TYP_BASEMASK) return nullptr;
  kvutype *ut = kvtypeentry(ctx, static_cast<uint32_t>(code));
  return ut && kvtwkind(ut->type) == KV_TYP_UNION ? ut : nullptr;
}

// The codes are copied into memory of the model, so the caller's array need not outlive the call.
// With null codes the table stays empty: kvchkuncomptype then finds no bitmap and accepts every
// type, while kvgetnextuncomptype lists none.
void kvunionsetmembers(kvmodel *m, kvutype *ut, const int *codes, int count) {
  kvunionmembers *mb = kvunmembers(ut);
  *mb = {};
  kvunionutypesvc(ut);
  if (!codes) return;
  auto *list = static_cast<int *>(kvallocmem(&m->mem, sizeof(int) * static_cast<uint64_t>(count > 0 ? count : 1), 0));
  int maxcode = 0;
  for (int k = 0; k < count; k++) {
    list[k] = codes[k];
    if (codes[k] > maxcode) maxcode = codes[k];
  }
  // A member code 0 stands for "any other type" (the universal union `any`): no bitmap,
  // so that every type is accepted.
  for (int k = 0; k < count; k++)
    if (codes[k] == 0) {
      *mb = {list, count, maxcode, nullptr};
      return;
    }
  // One bit per code up to the largest. With a largest code of 40 this gives 40 / 32 + 1 = 2
  // words, and code 40 sets bit 8 of word 1. With a count of 0 a single clear word remains, which
  // accepts nothing.
  auto words = static_cast<uint64_t>(maxcode / 32 + 1);
  auto *bitmap = static_cast<uint32_t *>(kvallocmem(&m->mem, words * 4, KVALLOC_ZERO));
  for (int k = 0; k < count; k++) bitmap[codes[k] / 32] |= 1u << (codes[k] % 32);
  *mb = {list, count, maxcode, bitmap};
}

// A word with structure bits is an anonymous container and so not a union, whatever its base code.
int kvisuniontype(kvexecctx *ctx, int type) {
  return kvtwkind(static_cast<uint32_t>(type)) == 0 && kvunionentry(ctx, type) ? 1 : 0;
}

int kvchkuncomptype(kvexecctx *ctx, int utype, int type) {
  kvutype *ut = kvunionentry(ctx, utype);
  if (!ut) return 0;
  const kvunionmembers *mb = kvunmembers(ut);
  // No bitmap means no restriction, which differs from a bitmap without bits.
  if (!mb->bitmap) return 1;
  // Structure bits are dropped, so a container word is judged by its base code alone; kvsetunref
  // adds a test of its own for such words. The comparison with maxcode must come first, since the
  // bitmap ends there.
  int code = type & KV_TYP_BASEMASK;
  return code <= mb->maxcode && (mb->bitmap[code / 32] >> (code % 32) & 1) ? 1 : 0;
}

// Start with iterator 0 and pass each result back in. For three members the calls with 0, 1 and 2
// return 1, 2 and 3, and the call with 3 returns 0, leaving *type untouched.
int kvgetnextuncomptype(kvexecctx *ctx, int iterator, int utype, int *type) {
  kvutype *ut = kvunionentry(ctx, utype);
  if (!ut) return 0;
  const kvunionmembers *mb = kvunmembers(ut);
  if (iterator < 0 || iterator >= mb->count) return 0;
  *type = mb->codes[iterator];
  return iterator + 1;
}

// ---- Reading and releasing the held value ----

int kvgetunvalue(kvexecctx *, kvunion *u, kvvalue *out) {
  uint32_t code = kvuncode(u), kind = kvunkind(u);
  // An empty union gives 0 and leaves *out as it was, so callers that use the value regardless
  // clear it beforehand.
  if (!kvunheld(u)) return 0;
  switch (kind) {
    case KVUN_INLINE:
      if (code < KV_TYP_INT || code > KV_TYP_BOOL) break;
      if (code == KV_TYP_INT || code == KV_TYP_BOOL)
        out->i = u->val.i;
      else
        *out = u->val;
      return static_cast<int>(code);
    case KVUN_SCALARREF:
      if (code < KV_TYP_INT || code > KV_TYP_BOOL) break;
      // The value is read through the address at each call, so a change of the variable referred
      // to shows up here.
      if (code == KV_TYP_INT || code == KV_TYP_BOOL)
        out->i = *static_cast<const int32_t *>(u->val.p);
      else
        std::memcpy(out, u->val.p, sizeof *out);
      return static_cast<int>(code);
    case KVUN_OBJECT:
      // The pointer is lent: no reference is taken, and it holds only as long as the union keeps
      // the value.
      out->p = u->val.p;
      return static_cast<int>(code);
    case KVUN_ARRAY:
    case KVUN_SET:
    case KVUN_LIST:
    case KVUN_PROCREF:
      out->p = u->val.p;
      // A container assigned with a type-table code reports that code. An anonymous one has code 0
      // and reports its bare structure kind; its element type has to come from kvunheldelt.
      return code ? static_cast<int>(code) : static_cast<int>(kvstdkind(kind));
    default:
      break;
  }
  kverror(nullptr, KVMSG_1_INTERNAL_ERROR_WRONG_TYPE_FATAL, "kvgetunvalue");
  return -1;
}

int resetunion(kvexecctx *ctx, kvunion *u) {
  if (kvunrefusedconst(ctx, u)) return 1;
  uint32_t code = kvuncode(u), kind = kvunkind(u);
  void *p = u->val.p;
  switch (kind) {
    // Nothing to release: an inline value lives in the record, and a scalar held by address
    // belongs to someone else.
    case KVUN_INLINE:
    case KVUN_SCALARREF:
      break;
    case KVUN_OBJECT:
      kvdropvalue(ctx, code, p);
      break;
    case KVUN_ARRAY:
    case KVUN_SET:
    case KVUN_LIST:
    case KVUN_PROCREF:
      kvdropvalue(ctx, kvstdkind(kind), p);
      break;
    default:
      kverror(ctx, KVMSG_1_INTERNAL_ERROR_WRONG_TYPE_FATAL, "resetunion");
      return 1;
  }
  // Drops the kind and code of the held value. The union's own type lies above these bits and must
  // survive, because kvunself reads it when the next value is checked.
  u->type &= ~static_cast<uint32_t>(0xfffff);
  u->val.p = nullptr;
  return 0;
}

// ---- Kinds of values and types ----

namespace {

// Structure kind of a type word: its own bits, or those of its type-table entry.
uint32_t kvkindof(kvexecctx *ctx, uint32_t tw) {
  // The 0x1000 bit alone is no structure: kvsetunref takes it as the mark of a scalar passed by
  // address. Such a word falls through to the base code.
  if (kvtwkind(tw) & ~static_cast<uint32_t>(0x1000)) return kvtwkind(tw);
  if (kvtwbase(tw) < KV_TYP_FIRSTUSER) return 0;
  kvutype *ut = kvtypeentry(ctx, kvtwbase(tw));
  return ut ? kvtwkind(ut->type) : 0;
}

// Held kind of a value of a type-table type or structured type word.
uint32_t kvheldkindof(uint32_t stdkind) {
  switch (stdkind) {
    case KV_TYP_ARRAY:
      return KVUN_ARRAY;
    case KV_TYP_SET:
      return KVUN_SET;
    case KV_TYP_LIST:
      return KVUN_LIST;
    case KV_TYP_PROCREF:
      return KVUN_PROCREF;
    default:
      return KVUN_OBJECT;
  }
}

}  // namespace

// Gives 0 for a null container and -1 when the held value is no container at all.
int kvunheldelt(const kvunion *u) {
  void *p = u->val.p;
  switch (kvunkind(u)) {
    case KVUN_ARRAY:
      return p ? static_cast<int>(kvarrbase(static_cast<kvarray *>(p))) : 0;
    case KVUN_SET:
      return p ? static_cast<int>(kvtwbase(static_cast<kvset *>(p)->type)) : 0;
    case KVUN_LIST:
      return p ? static_cast<int>(kvlistelt(static_cast<kvlist *>(p))) : 0;
    case KVUN_PROCREF:
      return p ? static_cast<int>(kvtwbase(static_cast<kvprocref *>(p)->kind)) : 0;
    default:
      return -1;
  }
}

// Follows a value of a union type to what it holds, replacing *value on the way. Shallow mode
// stops after one union and keeps type-table codes; deep mode goes on through nested unions and
// turns named arrays, sets and lists into their structured type words.
int kvresolvetype(kvexecctx *ctx, int type, kvvalue *value, int deep) {
  for (;;) {
    auto tw = static_cast<uint32_t>(type);
    if (type < 0 || kvtwbase(tw) < KV_TYP_FIRSTUSER || kvtwkind(tw)) return type;
    kvutype *ut = kvtypeentry(ctx, tw);
    if (!ut) return type;
    uint32_t kind = kvtwkind(ut->type);
    if (kind == KV_TYP_ARRAY || kind == KV_TYP_SET || kind == KV_TYP_LIST)
      return deep ? static_cast<int>(ut->type) : type;
    if (kind != KV_TYP_UNION) return type;
    auto *u = static_cast<kvunion *>(value->p);
    // Distinct from 0, which means that the union exists but is empty.
    if (!u) return -1;
    // Overwrites *value, the pointer to the union included; u is kept because kvunheldelt still
    // needs it below. If the held value is itself a union, the next round finds it in value->p.
    int held = kvgetunvalue(ctx, u, value);
    if (!deep) return held;
    if (kvtwkind(static_cast<uint32_t>(held)) == 0) {
      if (held < KV_TYP_FIRSTUSER) return held;
      type = held;
      continue;
    }
    return held | kvunheldelt(u);  // an anonymous container: add its element type
  }
}

// ---- Typed equality ----

int kvtypedeq(kvexecctx *ctx, int type, const kvvalue *a, const kvvalue *b) {
  auto tw = static_cast<uint32_t>(type);
  if (kvtwkind(tw) == 0) {
    switch (kvtwbase(tw)) {
      case KV_TYP_NONE:
        // Code 0 is the type of an empty union, so two empty unions compare equal.
        return 1;
      case KV_TYP_INT:
      case KV_TYP_BOOL:
        return a->i == b->i;
      case KV_TYP_REAL:
        // The exact test covers equal infinities: their difference is NaN, which fails the
        // tolerance test.
        return std::fabs(a->r - b->r) <= ctx->zerotol || a->r == b->r;
      case KV_TYP_STRING:
        return kvstreq(a->s, b->s);
      default:
        break;
    }
    // Built-in codes without a case above, such as linear constraints, count as unequal even for
    // the same pointer.
    if (kvtwbase(tw) < KV_TYP_FIRSTUSER) return 0;
    return kvvalcompare(ctx, tw, a->p, b->p, 0) == 1;
  }
  int r;
  switch (kvtwkind(tw)) {
    case KV_TYP_ARRAY:
      r = kvcomparearr(ctx, nullptr, a->p, b->p, 0);
      break;
    case KV_TYP_SET:
      r = kvcompareset(ctx, nullptr, a->p, b->p, 0);
      break;
    case KV_TYP_LIST:
      r = kvcomparelist(ctx, nullptr, a->p, b->p, 0);
      break;
    default:
      r = a->p == b->p;
      break;
  }
  // Any result other than 1 counts as unequal.
  return r == 1;
}

// ---- Assignment ----

namespace {

// Scalar assignment (types up to 9).
int kvsetunvalue(kvexecctx *ctx, kvunion *u, int t, kvvalue *value) {
  // Results are 0 when done, 1 when refused, -1 after an internal error and -2 for a null
  // constraint.
  if (kvunrefusedconst(ctx, u)) return 1;
  if (t <= 0) {
    // Type 0 without a value empties the union; type 0 with a value, or a negative type, is
    // refused.
    if (t < 0 || (value && value->p)) return 1;
    return resetunion(ctx, u);
  }
  auto code = static_cast<uint32_t>(t);
  // Same type as the held value: it is overwritten where it is, with no release and no member
  // check, since the type was accepted when it came in.
  if (kvunheld(u) && code == kvuncode(u)) {
    uint32_t kind = kvunkind(u);
    if (kind == KVUN_INLINE) {
      if (code > KV_TYP_BOOL) {
        kverror(ctx, KVMSG_1_INTERNAL_ERROR_WRONG_TYPE_FATAL, "kvsetunvalue");
        return -1;
      }
      if (code == KV_TYP_INT || code == KV_TYP_BOOL)
        u->val.i = value->i;
      else
        u->val = *value;
      return 0;
    }
    if (kind == KVUN_SCALARREF && code <= KV_TYP_BOOL) {
      // Writes through the address, so the variable the union refers to changes and the union goes
      // on referring to it.
      if (code == KV_TYP_INT || code == KV_TYP_BOOL)
        *static_cast<int32_t *>(u->val.p) = value->i;
      else
        std::memcpy(u->val.p, value, sizeof *value);
      return 0;
    }
    if (kind == KVUN_OBJECT && code == KV_TYP_LINCTR) {
      if (!value->p) return -2;
      // The contents are assigned to the constraint already held, so the union keeps the same
      // object.
      kvassignctr(ctx, static_cast<kvlinctr *>(u->val.p), static_cast<kvlinctr *>(value->p));
      return 0;
    }
    return 1;
  }
  int self = kvunself(u);
  // The type differs from the held one, or the union is empty, so the new type has to be a member.
  if (kvchkuncomptype(ctx, self, t)) {
    if (code <= KV_TYP_BOOL) {
      resetunion(ctx, u);
      // Cleared first because kvcopyunion hashes all bytes of an inline value: leftovers behind a
      // 32-bit integer would give equal integers different hashes.
      kvvalue v{};
      if (code == KV_TYP_INT || code == KV_TYP_BOOL)
        v.i = value->i;
      else
        v = *value;
      kvunset(u, code, KVUN_INLINE, v);
      return 0;
    }
    if (code == KV_TYP_LINCTR && value->p) {
      resetunion(ctx, u);
      // The union gets a constraint of its own, so later changes to the caller's do not reach it.
      kvlinctr *c = kvnewctr(ctx);
      kvassignctr(ctx, c, static_cast<kvlinctr *>(value->p));
      kvunset(u, code, KVUN_OBJECT, kvpv(c));
      return 0;
    }
    return 1;
  }
  // Reached only when integer is not a member: a union of reals given 3 then stores 3.0. If both
  // are members, the integer stays an integer.
  if (code == KV_TYP_INT && kvchkuncomptype(ctx, self, KV_TYP_REAL)) {
    resetunion(ctx, u);
    kvvalue v;
    v.r = value->i;
    kvunset(u, KV_TYP_REAL, KVUN_INLINE, v);
    return 0;
  }
  return 1;
}

// A held container that can take a value of type-table type t in place.
bool kvoverwritable(kvexecctx *ctx, const kvunion *u, uint32_t t) {
  kvutype *ut = kvtypeentry(ctx, t);
  void *p = u->val.p;
  if (!ut || !p) return false;
  uint32_t kind = kvtwkind(ut->type), elt = kvtwbase(ut->type);
  switch (kvunkind(u)) {
    case KVUN_ARRAY: {
      auto *a = static_cast<kvarray *>(p);
      if (kind != KV_TYP_ARRAY || ut->nbdim != a->nbdim || !ut->ndxsets) return false;
      auto **sets = static_cast<kvset **>(ut->ndxsets);
      // The index sets must be the very same objects, not merely equal ones.
      for (int d = 0; d < a->nbdim; d++)
        if (sets[d] != a->sets[d]) return false;
      return true;
    }
    case KVUN_SET: {
      auto *s = static_cast<kvset *>(p);
      // Element type and storage form must both match: a range set does not take the contents of a
      // hashed type, nor the reverse.
      return kind == KV_TYP_SET && kvsetisdynamic(s) && kvtwbase(s->type) == elt &&
             kvsetishashed(s) == ((ut->type & KV_TYP_HASHED) != 0);
    }
    case KVUN_LIST: {
      auto *l = static_cast<kvlist *>(p);
      return kind == KV_TYP_LIST && kvlistisdynamic(l) && kvlistelt(l) == elt;
    }
    case KVUN_PROCREF:
      return kind == KV_TYP_PROCREF;  // the copy checks the signature
    default:
      return false;
  }
}

// Tells whether a value of the same type may be copied into the held one. Objects answer false, so
// kvassignunion replaces them by a fresh copy rather than writing into one that others may share.
bool kvheldmodifiable(const kvunion *u) {
  void *p = u->val.p;
  switch (kvunkind(u)) {
    case KVUN_SET:
      return kvsetismodifiable(static_cast<kvset *>(p));
    case KVUN_LIST:
      return kvlistismodifiable(static_cast<kvlist *>(p));
    case KVUN_ARRAY:
      return true;
    case KVUN_PROCREF:
      return !(static_cast<kvprocref *>(p)->kind & KVPROC_CONST);
    default:
      return false;
  }
}

// A fresh copy of a value of type t held by the union (step 6 of assignment by copy).
int kvholdcopy(kvexecctx *ctx, kvunion *u, uint32_t t, void *src) {
  uint32_t kind = kvkindof(ctx, t);
  // Code 0 marks an anonymous container, whose type is then told by its kind and element type
  // only.
  uint32_t code = kvtwkind(t) ? 0 : kvtwbase(t);
  void *copy = nullptr;
  switch (kind) {
    case KV_TYP_ARRAY:
      copy = kvclonearr(ctx, static_cast<kvarray *>(src));
      break;
    case KV_TYP_SET:
      copy = kvsetclone(ctx, static_cast<kvset *>(src));
      break;
    case KV_TYP_LIST:
      copy = kvlistcopy(ctx, static_cast<kvlist *>(src));
      break;
    case KV_TYP_REFCURSOR:
      copy = kvvalcreate(ctx, t, src, 0);
      break;
    default:
      if (code < KV_TYP_FIRSTUSER) return 1;
      // Objects are made empty and then filled by the copy service; when that fails, the new
      // object is deleted before it reaches the union.
      copy = kvvalcreate(ctx, t, nullptr, 0);
      if (copy && kvvalcopy(ctx, t, copy, src, 0) != 0) {
        kvvaldelete(ctx, t, copy);
        return 1;
      }
      break;
  }
  if (!copy) return 1;
  // The copy's first reference passes to the union, hence no kvunhold here.
  kvunset(u, code, kvheldkindof(kind), kvpv(copy));
  return 0;
}

}  // namespace

// Cases go from cheapest to dearest: scalars, self-assignment, unwrapping a source union, copying
// into the held value, and last a reset with a new copy. Returns 0 when done and nonzero when the
// value was not taken.
int kvassignunion(kvexecctx *ctx, kvunion *u, int type, kvvalue *value) {
  if (type >= 0 && type <= 9) return kvsetunvalue(ctx, u, type, value);
  if (kvunrefusedconst(ctx, u)) return 1;
  void *src = value->p;
  // Assigning a union, or the value it holds, to itself must stop here: the reset further down
  // would release the very value about to be copied.
  if (src == u || (kvunkind(u) >= KVUN_OBJECT && src == u->val.p && kvunheld(u))) return 0;
  if (!src) return -1;
  auto t = static_cast<uint32_t>(type);
  if (kvisuniontype(ctx, type)) {
    auto *s = static_cast<kvunion *>(src);
    if (!kvunheld(s)) return resetunion(ctx, u);
    kvvalue v;
    int st = kvgetunvalue(ctx, s, &v);
    // Each call removes one layer of union. The value in v is only lent by s, which suffices as
    // the call copies it.
    return kvassignunion(ctx, u, st, &v);
  }
  bool plain = kvtwkind(t) == 0 && kvtwbase(t) >= KV_TYP_FIRSTUSER;
  // The held container takes the contents of another type with the same shape. The union keeps its
  // container and the type code it had, so no member check is needed.
  if (plain && kvunheld(u) && t != kvuncode(u) && kvoverwritable(ctx, u, t))
    return kvvalcopy(ctx, t, u->val.p, src, 0) ? 1 : 0;
  if (plain && kvunheld(u) && t == kvuncode(u) && kvheldmodifiable(u))
    return kvvalcopy(ctx, t, u->val.p, src, 0) ? 1 : 0;
  if (!kvchkuncomptype(ctx, kvunself(u), type)) return 1;
  resetunion(ctx, u);
  // The old value is already gone, so the union stays empty if the copy fails.
  return kvholdcopy(ctx, u, t, src);
}

// Makes the union share the value instead of copying it. Returns u, or null when refused; unlike
// the assignments by copy, a constant union is turned down without a message.
kvunion *kvsetunref(kvexecctx *ctx, kvunion *u, int type, kvvalue *value) {
  auto t = static_cast<uint32_t>(type);
  if (type == 0 || (kvtwbase(t) >= KV_TYP_FIRSTUSER && !kvtypeentry(ctx, kvtwbase(t)))) return nullptr;
  if (u->type & KVUN_CONST) return nullptr;
  int self = kvunself(u);
  if (kvisuniontype(ctx, type)) {
    auto *s = static_cast<kvunion *>(value->p);
    if (!s) return nullptr;
    if (s == u) return u;
    // Two unions of one type have the same members, so only a source of another type is checked.
    if (kvunself(s) != self) {
      bool bitmap = kvunmembers(kvunionentry(ctx, self))->bitmap != nullptr;
      // An empty source passes only when the target has no bitmap. An anonymous container has code
      // 0, whose bit is never set because a member 0 suppresses the bitmap, so it too needs an
      // unrestricted target.
      if (!kvunheld(s) ? bitmap : !kvchkuncomptype(ctx, self, static_cast<int>(kvuncode(s)))) return nullptr;
    }
    resetunion(ctx, u);
    // When both unions held the same value, the reference of s has kept it alive across the reset;
    // kvunhold then adds one for u.
    kvunset(u, kvuncode(s), kvunkind(s), s->val);
    kvunhold(ctx, kvunkind(s), kvuncode(s), s->val.p);
    return u;
  }
  bool structured = (kvtwkind(t) & ~static_cast<uint32_t>(0x1000)) != 0;
  kvutype *own = kvunionentry(ctx, self);
  // The member check sees only the base code, so an anonymous container could pass as its element
  // type; the second test admits it to unrestricted unions only.
  if (!kvchkuncomptype(ctx, self, type) || (structured && kvunmembers(own)->bitmap)) return nullptr;
  if (kvunheld(u)) resetunion(ctx, u);
  uint32_t base = kvtwbase(t);
  if (!structured && base <= KV_TYP_BOOL) {
    if (t & 0x1000) {
      // Only the address is kept. The variable must live as long as the union refers to it, since
      // reads and same-type assignments go through it.
      kvunset(u, base, KVUN_SCALARREF, *value);
    } else {
      kvvalue v{};
      if (base == KV_TYP_INT || base == KV_TYP_BOOL)
        v.i = value->i;
      else
        v = *value;
      kvunset(u, base, KVUN_INLINE, v);
    }
    return u;
  }
  void *p = value->p;
  if (!p) return nullptr;
  uint32_t kind = structured ? kvheldkindof(kvtwkind(t)) : kvheldkindof(kvkindof(ctx, base));
  uint32_t code = structured ? 0 : base;
  kvunhold(ctx, kind, code, p);
  kvunset(u, code, kind, *value);
  return u;
}

// ---- Type services ----

void *kvcreateunion(kvexecctx *ctx, void *, void *value, int ndx) {
  auto *src = static_cast<kvunion *>(value);
  // The argument packs a mode and the type's position in the table, counted from KV_TYP_FIRSTUSER.
  int mode = ndx & KVSVC_MODEMASK;
  int code = (ndx & KVSVC_NDXMASK) + KV_TYP_FIRSTUSER;
  // Creation from a source in mode 0 makes no new record: both holders share one union, and a
  // change through either is seen by both.
  if (src && mode == 0) {
    src->nref++;
    return src;
  }
  kvunion *u = kvnewunion(ctx, code);
  if (!src || mode != KVSVC_CONST || !kvunheld(src)) return u;
  kvvalue v;
  int t = kvgetunvalue(ctx, src, &v);
  uint32_t kind = kvunkind(src);
  if (kind == KVUN_INLINE || kind == KVUN_SCALARREF) {
    // A scalar held by address is stored inline as well, so the constant does not follow later
    // changes of the variable.
    kvunset(u, static_cast<uint32_t>(t), KVUN_INLINE, v);
  } else {
    kvutype *ut = kind == KVUN_OBJECT ? kvtypeentry(ctx, static_cast<uint32_t>(t)) : nullptr;
    // A constant copy exists only for objects whose table entry has type 0. Containers and other
    // kinds leave copy null and end in the error below.
    void *copy = ut && ut->type == 0 ? kvvalcreate(ctx, static_cast<uint32_t>(t), v.p, KVSVC_CONST) : nullptr;
    if (!copy) {
      kvdelunion(ctx, u);
      kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "create_union");
      return nullptr;
    }
    kvunset(u, static_cast<uint32_t>(t), KVUN_OBJECT, kvpv(copy));
  }
  // From here on changes that go through kvunrefusedconst are turned away; kvdelunion lifts the
  // flag for the final release.
  u->type |= KVUN_CONST;
  return u;
}

void kvdelunionsvc(kvexecctx *ctx, void *, void *value, int) {
  if (value) kvdelunion(ctx, static_cast<kvunion *>(value));
}

int kvcopyunion(kvexecctx *ctx, void *, void *target, void *source, int ndx) {
  auto *s = static_cast<kvunion *>(source);
  // In this mode the target is an int that receives a hash, not a union. Objects and containers
  // are hashed by their pointer, scalars by value, and an empty union as an all-zero value.
  if ((ndx & KVSVC_MODEMASK) == KVSVC_HASH) {
    kvvalue v{};
    if (s && kvunheld(s)) {
      if (kvunkind(s) == KVUN_INLINE)
        v = s->val;
      else
        kvgetunvalue(ctx, s, &v);
    }
    *static_cast<int *>(target) = kvhashbytes(nullptr, 0, &v, sizeof v);
    return 0;
  }
  auto *t = static_cast<kvunion *>(target);
  if (kvunrefusedconst(ctx, t)) return 1;
  if (!s || !kvunheld(s)) return resetunion(ctx, t);
  if (t == s) return 0;
  kvvalue v;
  int type = kvgetunvalue(ctx, s, &v);
  if (kvassignunion(ctx, t, type, &v) != 0) {
    kverror(ctx, KVMSG_1022_INCOMPATIBLE_VALUE_UNION_ASSIGNMENT);
    return 1;
  }
  return 0;
}

// Mode 0 asks for equality and KVSVC_SHARE for inequality; other modes, such as orderings, fail.
// The types must agree first, so integer 1 and real 1.0 are different.
int kvcompareunion(kvexecctx *ctx, void *, void *a, void *b, int ndx) {
  if (!a || !b) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "union");
    return KVCMP_FAILED;
  }
  int mode = ndx & KVSVC_MODEMASK;
  if (mode != 0 && mode != KVSVC_SHARE) return KVCMP_FAILED;
  kvvalue va{}, vb{};
  int ta = kvgetunvalue(ctx, static_cast<kvunion *>(a), &va);
  int tb = kvgetunvalue(ctx, static_cast<kvunion *>(b), &vb);
  bool eq = ta == tb && kvtypedeq(ctx, ta, &va, &vb);
  return mode == 0 ? eq : !eq;
}

int64_t kvsizeunion(kvexecctx *, void *, void *, int) { return sizeof(kvunion); }

int kvuniontostr(kvexecctx *ctx, void *, void *value, char *buf, int len, int) {
  auto *u = static_cast<kvunion *>(value);
  kvvalue v{};
  int t = u ? kvgetunvalue(ctx, u, &v) : 0;
  switch (t) {
    case 0:
      // A null union prints like an empty one. It leaves here, so the code after the switch can
      // use u.
      return std::snprintf(buf, static_cast<size_t>(len), "?");
    case KV_TYP_INT:
      return std::snprintf(buf, static_cast<size_t>(len), "%d", v.i);
    case KV_TYP_REAL:
      return kvfmtreal(ctx, buf, len, nullptr, v.r);
    case KV_TYP_STRING:
      // The result is the full length, which may exceed len when the text was cut off.
      return std::snprintf(buf, static_cast<size_t>(len), "%s", v.s ? v.s : "");
    case KV_TYP_BOOL:
      return std::snprintf(buf, static_cast<size_t>(len), "%s", v.i ? "true" : "false");
    default:
      break;
  }
  kvutype *ut = kvunkind(u) == KVUN_OBJECT ? kvtypeentry(ctx, static_cast<uint32_t>(t)) : nullptr;
  if (!ut || ut->type != 0 || !ut->tostring) return -2;
  return ut->tostring(ctx, kvutypectx(ut), v.p, buf, len, t - KV_TYP_FIRSTUSER);
}

namespace {

int kvreadbool(const char *text, kvvalue *v, const char **end) {
  static const char *const words[] = {"true", "TRUE", "false", "FALSE"};
  for (int k = 0; k < 4; k++) {
    size_t n = std::strlen(words[k]);
    if (std::strncmp(text, words[k], n) != 0) continue;
    // The word must end here: "true," is accepted while "true1" is not.
    if (KVCTYPE(text[n]) & (KVCT_ALPHA | KVCT_DIGIT)) return 1;
    v->i = k < 2 ? 1 : 0;
    *end = text + n;
    return 0;
  }
  return 1;
}

}  // namespace

// The text is read as the first member type; the others are not tried. Returns 1 when the text or
// value is refused and 2 when that type cannot be read from text.
int kvunionfromstr(kvexecctx *ctx, void *, void *value, const char *text, int ndx, const char **end) {
  auto *u = static_cast<kvunion *>(value);
  if (kvunrefusedconst(ctx, u)) return 1;
  kvutype *own = kvunionentry(ctx, (ndx & KVSVC_NDXMASK) + KV_TYP_FIRSTUSER);
  const kvunionmembers *mb = own ? kvunmembers(own) : nullptr;
  if (!mb || mb->count < 1) return 2;
  int first = mb->codes[0];
  kvvalue v{};
  char *stop = nullptr;
  // strtol and strtod set errno only on failure, so an older error would otherwise look like one
  // of theirs.
  errno = 0;
  switch (first) {
    case KV_TYP_INT: {
      // Base 0 lets the prefix decide: "0x10" gives 16 and "010" gives 8.
      long n = std::strtol(text, &stop, 0);
      if (errno || n < INT32_MIN || n > INT32_MAX) return 1;
      v.i = static_cast<int32_t>(n);
      *end = stop;
      break;
    }
    case KV_TYP_REAL:
      v.r = std::strtod(text, &stop);
      if (errno) return 1;
      *end = stop;
      break;
    case KV_TYP_STRING:
      v.s = kvregstring(ctx->model->lexicon, text);
      *end = text + std::strlen(text);
      break;
    case KV_TYP_BOOL:
      if (kvreadbool(text, &v, end)) return 1;
      break;
    default: {
      kvutype *ut = first >= KV_TYP_FIRSTUSER ? kvtypeentry(ctx, static_cast<uint32_t>(first)) : nullptr;
      if (!ut || ut->type != 0 || !ut->fromstring) return 2;
      if (!(kvunkind(u) == KVUN_OBJECT && kvuncode(u) == static_cast<uint32_t>(first))) {
        // The new object is made before the old value is released, so a failed creation leaves the
        // union as it was. An object of the right type is reused and parsed into directly.
        void *obj = kvvalcreate(ctx, static_cast<uint32_t>(first), nullptr, 0);
        if (!obj) return 1;
        resetunion(ctx, u);
        kvunset(u, static_cast<uint32_t>(first), KVUN_OBJECT, kvpv(obj));
      }
      return ut->fromstring(ctx, kvutypectx(ut), u->val.p, text, first - KV_TYP_FIRSTUSER, end);
    }
  }
  return kvsetunvalue(ctx, u, first, &v) ? 1 : 0;
}

// kvunionsetmembers calls this before it looks at the codes, so a union type without a member list
// gets its services too.
void kvunionutypesvc(kvutype *ut) {
  ut->create = kvcreateunion;
  ut->del = kvdelunionsvc;
  ut->copy = kvcopyunion;
  ut->compare = kvcompareunion;
  ut->size = kvsizeunion;
  ut->tostring = kvuniontostr;
  ut->fromstring = kvunionfromstr;
}

// ---- Host accessors ----

extern "C" {

// Type as the host sees it: -1 when empty, a plain code for an inline scalar, 0x1000 added for
// values behind a pointer. Containers give structure plus element type, so an array with element
// code 3 gives 0x2003, even if it was assigned under a type-table code.
KAVRI_EXPORT int KVDAgetuntype(kvunion *u) {
  if (!kvunheld(u)) return -1;
  int code = static_cast<int>(kvuncode(u));
  switch (kvunkind(u)) {
    case KVUN_INLINE:
      return code;
    case KVUN_SCALARREF:
    case KVUN_OBJECT:
      return 0x1000 + code;
    case KVUN_ARRAY:
      return kvunheldelt(u) + 0x2000;
    case KVUN_SET:
      return kvunheldelt(u) + 0x3000;
    case KVUN_LIST:
      return kvunheldelt(u) + 0x4000;
    case KVUN_PROCREF:
      return kvunheldelt(u) + 0x5000;
    default:
      return -2;
  }
}

// Gives the stored code without structure, so an anonymous container yields 0 while an empty union
// yields -1.
KAVRI_EXPORT int KVDAgetuntypeid(kvunion *u) { return kvunheld(u) ? static_cast<int>(kvuncode(u)) : -1; }

KAVRI_EXPORT int kvgetuntypeself(kvunion *u) { return kvunself(u); }

KAVRI_EXPORT int KVDAgetunvalue(kvmodel *model, kvunion *u, kvvalue *out) {
  return kvgetunvalue(model->runctx, u, out);
}

KAVRI_EXPORT int KVDAgetnextuncomptype(kvmodel *model, int iterator, int utype, int *type) {
  // The member list belongs to the model, not to a run, so a cleared context that carries just the
  // model is enough for the lookup.
  kvexecctx tmp{};
  tmp.model = model;
  return kvgetnextuncomptype(&tmp, iterator, utype, type);
}

}  // extern "C"
