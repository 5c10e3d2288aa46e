// Unions: the internal functions of union assignments, typed reads and writes, type
// queries, creation, equality with a typed value and type tests. Operands come from
// the runtime stack, topmost first; a result replaces the deepest operand consumed.
// Not for the records and services themselves (union_core.cpp).
#include <cmath>
#include <cstring>

#include "runtime/values/arrays.h"
#include "runtime/values/linctr.h"
#include "runtime/values/lists.h"
#include "runtime/values/mpvar.h"
#include "runtime/values/refs.h"
#include "runtime/values/unions.h"

namespace {

// Carries out union operations on operands at ctx->sp: each entry function fetches the union
// through a null check, works on its held value, and moves the stack pointer or writes a result
// only on success; a failure is reported and returns KV_ST_REPORTED with the stack pointer
// unmoved. Typed operations take a type word whose kind bits choose the path: with no kind the
// base code names the type and kvcompatible judges the match, while a structured kind goes to
// kvheldcontainer, or to kvwritecontainer when a set or list may have to be made. Every change of
// held value made here through kvhold must follow resetunion, because kvhold releases nothing.
kvunion *kvoperand(kvexecctx *ctx, const kvslot *slot) {
  auto *u = static_cast<kvunion *>(slot->p);
  if (!u) kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "union");
  return u;
}

int kvfail(kvexecctx *ctx, int index) {
  kverror(ctx, index);
  return KV_ST_REPORTED;
}

kvvalue kvslotvalue(const kvslot *slot) {
  kvvalue v;
  v.p = slot->p;
  return v;
}

// Integers and booleans go through the integer member; the rest, reals included, moves as raw
// pointer-sized bits.
void kvputvalue(kvslot *slot, int type, const kvvalue &v) {
  if (type == KV_TYP_INT || type == KV_TYP_BOOL)
    slot->i = v.i;
  else
    slot->p = v.p;
}

bool kvsethashed(const void *s) { return (static_cast<const kvset *>(s)->type & KV_TYP_HASHED) != 0; }

// The held test matters because KVUN_INLINE is 0: the kind bits alone cannot tell an empty union
// from an inline scalar.
bool kvholds(const kvunion *u, uint32_t heldkind) { return kvunheld(u) && kvunkind(u) == heldkind; }
// The -1 of kinds without an element type becomes 0xffffffff here, which equals no 12-bit type
// code.
uint32_t kvheldelt(const kvunion *u) { return static_cast<uint32_t>(kvunheldelt(u)); }

// A held procedure reference of the procedure-reference type entry ut: same result
// type, signature text and number of parameters.
bool kvprocfits(const kvunion *u, const kvutype *ut) {
  const auto *r = static_cast<const kvprocref *>(u->val.p);
  // A procedure-reference entry keeps its signature text in data10 and its parameter count, stored
  // as a pointer-sized integer, in data11.
  const auto *sig = static_cast<const char *>(ut->data10);
  // Pointer equality also covers two null signatures; a null against a text is a mismatch.
  bool samesig = r->sig == sig || (r->sig && sig && std::strcmp(r->sig, sig) == 0);
  return kvtwbase(r->kind) == kvtwbase(ut->type) && samesig &&
         kvprocnparams(r) == static_cast<int>(reinterpret_cast<intptr_t>(ut->data11));
}

// Same index sets, or a private type set matched by element type and hashing.
bool kvarrsetsfit(const kvutype *ut, const kvarray *a, bool strict) {
  if (ut->nbdim != a->nbdim || !ut->ndxsets) return false;
  auto **sets = static_cast<kvset **>(ut->ndxsets);
  for (int d = 0; d < a->nbdim; d++) {
    const kvset *ts = sets[d], *hs = a->sets[d];
    if (ts == hs) continue;
    // Another set object is acceptable only where the type's own set is private; a dimension
    // declared over a shared set needs that very set.
    if (!(ts->type & KV_TYP_PRIVIDX) || kvtwbase(ts->type) != kvtwbase(hs->type) || kvsethashed(ts) != kvsethashed(hs))
      return false;
    // The type's set is known to be private by now, so strict mode in effect demands that the held
    // array's set be private too.
    if (strict && (ts->type & KV_TYP_PRIVIDX) != (hs->type & KV_TYP_PRIVIDX)) return false;
  }
  return true;
}

// Compatibility of the union's held value with type code c.
bool kvcompatible(kvexecctx *ctx, const kvunion *u, uint32_t c, bool strict) {
  if (!kvunheld(u)) return false;
  // Containers made by kvwritecontainer are held with code 0, so they never match here and have to
  // pass the structural comparison below.
  if (kvuncode(u) == c) return true;
  kvutype *ut = c >= KV_TYP_FIRSTUSER ? kvtypeentry(ctx, c) : nullptr;
  if (!ut) return false;
  uint32_t elt = kvtwbase(ut->type);
  switch (kvtwkind(ut->type)) {
    case KV_TYP_ARRAY:
      return kvholds(u, KVUN_ARRAY) && kvheldelt(u) == elt &&
             kvarrsetsfit(ut, static_cast<kvarray *>(u->val.p), strict);
    case KV_TYP_SET:
      // Hashing must agree exactly, whereas kvheldcontainer also lets a plain set satisfy a hashed
      // type word.
      return kvholds(u, KVUN_SET) && kvheldelt(u) == elt && kvsethashed(u->val.p) == ((ut->type & KV_TYP_HASHED) != 0);
    case KV_TYP_LIST:
      return kvholds(u, KVUN_LIST) && kvheldelt(u) == elt;
    case KV_TYP_PROCREF:
      return kvholds(u, KVUN_PROCREF) && kvprocfits(u, ut);
    default:
      return false;
  }
}

// The held container when it matches the structured type word w (element type c).
void *kvheldcontainer(const kvunion *u, uint32_t w) {
  uint32_t c = kvtwbase(w);
  switch (kvtwkind(w)) {
    case KV_TYP_LIST:
      // An element code of 0 in the type word accepts a list of any element type; sets and arrays
      // follow the same rule.
      return kvholds(u, KVUN_LIST) && (c == 0 || kvheldelt(u) == c) ? u->val.p : nullptr;
    case KV_TYP_SET:
      if (!kvholds(u, KVUN_SET) || (c && kvheldelt(u) != c)) return nullptr;
      // A plain set fits either form of type word, but a hashed set is handed out only when the
      // word has the hashed flag.
      return !kvsethashed(u->val.p) || (w & KV_TYP_HASHED) ? u->val.p : nullptr;
    case KV_TYP_ARRAY:
      return kvholds(u, KVUN_ARRAY) && (c == 0 || kvheldelt(u) == c) ? u->val.p : nullptr;
    case KV_TYP_PROCREF:
      if (!kvholds(u, KVUN_PROCREF)) return nullptr;
      // 0xfff: any function, a reference with a result type.
      if (c == KV_TYP_BASEMASK) return kvheldelt(u) ? u->val.p : nullptr;
      // Code 0 is no wildcard for references: it matches only one whose result type is 0.
      return kvheldelt(u) == c ? u->val.p : nullptr;
    default:
      return nullptr;
  }
}

// Replaces the held code and kind but keeps the union's own table index and constant flag. With
// type 0x00c02005, holding a list with code 0 gives 0x00c00000 | 0x5000 = 0x00c05000, still
// non-empty because the kind bits are set.
void kvhold(kvunion *u, uint32_t code, uint32_t kind, void *p) {
  u->type = (u->type & ~static_cast<uint32_t>(KVUN_HELD)) | kind | code;
  u->val.p = p;
}

// Typed write access to a set or list type word: the held container, made when needed.
void *kvwritecontainer(kvexecctx *ctx, kvunion *u, uint32_t w) {
  uint32_t c = kvtwbase(w);
  // Without an element type there is nothing to create, so the write request fails even if a
  // container is held.
  if (c == 0) return nullptr;
  if (kvtwkind(w) == KV_TYP_SET) {
    if (kvholds(u, KVUN_SET) && kvheldelt(u) == c && kvsethashed(u->val.p) == ((w & KV_TYP_HASHED) != 0))
      return u->val.p;
    // The old value is gone before the new set is made; if kvnewset returns null, the union stays
    // empty.
    resetunion(ctx, u);
    kvset *s = kvnewset(ctx, c | KV_TYP_DYNAMIC | (w & KV_TYP_HASHED), 0, 0);
    if (s) kvhold(u, 0, KVUN_SET, s);
    return s;
  }
  if (kvholds(u, KVUN_LIST) && kvheldelt(u) == c) return u->val.p;
  resetunion(ctx, u);
  kvlist *l = kvalloclist(ctx, c | KV_TYP_DYNAMIC);
  kvhold(u, 0, KVUN_LIST, l);
  return l;
}

// A new object of code c >= 5 for typed write access, or null when c makes none.
void *kvnewobject(kvexecctx *ctx, uint32_t c) {
  if (c == KV_TYP_MPVAR) return kvnewvar(ctx);
  if (c == KV_TYP_LINCTR) return kvnewctr(ctx);
  if (c < KV_TYP_FIRSTUSER || !kvtypeentry(ctx, c)) return nullptr;
  // A null value with mode 0 asks the type's create service for a new object; kvvalcreate asserts
  // that the service exists.
  return kvvalcreate(ctx, c, nullptr, 0);
}

}  // namespace

// Consumes the union, the value's type code and the value, and leaves no result.
int kvif_unassign(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvunion *u = kvoperand(ctx, sp);
  if (!u) return KV_ST_REPORTED;
  if (u->type & KVUN_CONST) return kvfail(ctx, KVMSG_1021_TRYING_MODIFY_CONSTANT);
  kvvalue v = kvslotvalue(sp - 2);
  if (kvassignunion(ctx, u, static_cast<int32_t>(sp[-1].i), &v) != 0)
    return kvfail(ctx, KVMSG_1022_INCOMPATIBLE_VALUE_UNION_ASSIGNMENT);
  ctx->sp = sp - 3;
  return 0;
}

int kvif_unsetref(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvunion *u = kvoperand(ctx, sp);
  if (!u) return KV_ST_REPORTED;
  kvvalue v = kvslotvalue(sp - 2);
  if (!kvsetunref(ctx, u, static_cast<int32_t>(sp[-1].i), &v))
    return kvfail(ctx, KVMSG_1024_INCOMPATIBLE_TYPE_UNION_REFERENCE);
  ctx->sp = sp - 3;
  return 0;
}

// Takes the union type word, the value's type code and the value; the new union, holding the value
// by reference, replaces the value.
int kvif_createunion(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto w = static_cast<uint32_t>(sp->i);
  uint32_t kind = kvtwkind(w);
  int code = static_cast<int>(kvtwbase(w));
  if ((kind && kind != KV_TYP_UNION) || !kvunionentry(ctx, code))
    return kvfail(ctx, KVMSG_1024_INCOMPATIBLE_TYPE_UNION_REFERENCE);
  kvunion *u = kvnewunion(ctx, code);
  kvvalue v = kvslotvalue(sp - 2);
  if (!kvsetunref(ctx, u, static_cast<int32_t>(sp[-1].i), &v)) {
    // Nothing else knows the new union yet, so it must be deleted here or it would leak.
    kvdelunion(ctx, u);
    return kvfail(ctx, KVMSG_1024_INCOMPATIBLE_TYPE_UNION_REFERENCE);
  }
  ctx->sp = sp - 2;
  ctx->sp->p = u;
  return 0;
}

int kvif_unread(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto w = static_cast<uint32_t>(sp->i);
  kvunion *u = kvoperand(ctx, sp - 1);
  if (!u) return KV_ST_REPORTED;
  if (kvtwkind(w)) {
    void *p = kvheldcontainer(u, w);
    if (p) {
      ctx->sp = sp - 1;
      ctx->sp->p = p;
      return 0;
    }
  } else {
    kvvalue v{};
    int t = kvgetunvalue(ctx, u, &v);
    if (kvunheld(u) && (static_cast<uint32_t>(t) == kvtwbase(w) || kvcompatible(ctx, u, kvtwbase(w), false))) {
      ctx->sp = sp - 1;
      // The slot is filled by the actual type t, not the requested one, since t says which member
      // of v is in use.
      kvputvalue(ctx->sp, t, v);
      return 0;
    }
  }
  return kvfail(ctx, kvunheld(u) ? KVMSG_1024_INCOMPATIBLE_TYPE_UNION_REFERENCE : KVMSG_1023_TRYING_ACCESS_EMPTY_UNION);
}

// Yields a location or object to write to, not a value. A held value that already fits is kept;
// otherwise scalars, sets, lists and objects are replaced by fresh ones.
int kvif_unwrite(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto w = static_cast<uint32_t>(sp->i);
  kvunion *u = kvoperand(ctx, sp - 1);
  if (!u) return KV_ST_REPORTED;
  if (u->type & KVUN_CONST) return kvfail(ctx, KVMSG_1021_TRYING_MODIFY_CONSTANT);
  uint32_t c = kvtwbase(w);
  void *result = nullptr;
  switch (kvtwkind(w)) {
    case KV_TYP_ARRAY:
      // An array is handed out only if one with a fitting element type is already held; none is
      // created.
      result = kvheldcontainer(u, w & ~static_cast<uint32_t>(KV_TYP_HASHED));
      break;
    case KV_TYP_SET:
    case KV_TYP_LIST:
      result = kvwritecontainer(ctx, u, w);
      break;
    case 0:
      if (c >= KV_TYP_INT && c <= KV_TYP_BOOL) {
        if (kvuncode(u) != c || !kvunheld(u)) {
          resetunion(ctx, u);
          // The null pointer clears the value's bits, so a new integer starts at 0 rather than
          // with leftovers of the previous value.
          kvhold(u, c, KVUN_INLINE, nullptr);
        }
        // For a scalar held by reference the write must reach the referenced cell; an inline one
        // is written inside the union record itself.
        result = kvunkind(u) == KVUN_SCALARREF ? u->val.p : &u->val;
      } else if (c >= KV_TYP_MPVAR) {
        if (kvcompatible(ctx, u, c, false)) {
          result = u->val.p;
          break;
        }
        // Made before the reset, so that a type that yields no object leaves the current value
        // untouched.
        void *obj = kvnewobject(ctx, c);
        if (!obj) break;
        resetunion(ctx, u);
        // The entry's structure decides the held kind, so a value of a named list type is later
        // recognised as a list while also keeping its code c.
        uint32_t ek = c >= KV_TYP_FIRSTUSER ? kvtwkind(kvtypeentry(ctx, c)->type) : 0;
        uint32_t kind = ek == KV_TYP_ARRAY     ? KVUN_ARRAY
                        : ek == KV_TYP_SET     ? KVUN_SET
                        : ek == KV_TYP_LIST    ? KVUN_LIST
                        : ek == KV_TYP_PROCREF ? KVUN_PROCREF
                                               : KVUN_OBJECT;
        kvhold(u, c, kind, obj);
        result = obj;
      }
      break;
    default:
      break;
  }
  if (!result) return kvfail(ctx, KVMSG_1024_INCOMPATIBLE_TYPE_UNION_REFERENCE);
  ctx->sp = sp - 1;
  ctx->sp->p = result;
  return 0;
}

int kvif_untypeid(kvexecctx *ctx) {
  kvunion *u = kvoperand(ctx, ctx->sp);
  if (!u) return KV_ST_REPORTED;
  ctx->sp->i = KVDAgetuntypeid(u);
  return 0;
}

int kvif_getstruct(kvexecctx *ctx) {
  kvunion *u = kvoperand(ctx, ctx->sp);
  if (!u) return KV_ST_REPORTED;
  int r;
  // Tested first because an empty union has the same kind bits as an inline value, which answers
  // 0.
  if (!kvunheld(u)) {
    r = -1;
  } else {
    switch (kvunkind(u)) {
      case KVUN_INLINE:
        r = 0;
        break;
      case KVUN_SCALARREF:
      case KVUN_OBJECT:
        r = 0x1000;
        break;
      // From here on the answer is the held kind less 0x1000, the standard structure kind: a held
      // list, 0x5000, gives 0x4000.
      case KVUN_ARRAY:
        r = 0x2000;
        break;
      case KVUN_SET:
        r = 0x3000;
        break;
      case KVUN_LIST:
        r = 0x4000;
        break;
      case KVUN_PROCREF:
        r = 0x5000;
        break;
      default:
        r = -2;
        break;
    }
  }
  ctx->sp->i = r;
  return 0;
}

int kvif_geteltype(kvexecctx *ctx) {
  kvunion *u = kvoperand(ctx, ctx->sp);
  if (!u) return KV_ST_REPORTED;
  int r;
  // Gives -1 for an empty union, the element or result type for containers and references, and the
  // value's own code for the rest. The range test relies on the KVUN_ constants being in ascending
  // order.
  if (!kvunheld(u))
    r = -1;
  else if (kvunkind(u) >= KVUN_ARRAY && kvunkind(u) <= KVUN_PROCREF)
    r = kvunheldelt(u);
  else if (kvunkind(u) <= KVUN_OBJECT)
    r = static_cast<int>(kvuncode(u));
  else
    r = -2;
  ctx->sp->i = r;
  return 0;
}

int kvif_uneq(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvunion *u = kvoperand(ctx, sp);
  if (!u) return KV_ST_REPORTED;
  bool negate = static_cast<int32_t>(sp[-1].i) != 0;
  auto type = static_cast<int32_t>(sp[-2].i);
  kvvalue b = kvslotvalue(sp - 3), a{};
  int held = kvgetunvalue(ctx, u, &a);
  bool eq;
  // Equal codes use typed equality. A held real against an integer is compared within zerotol:
  // with a tolerance of 1e-6, 3.0000001 equals 3. Other pairs of types count as different, not as
  // an error.
  if (held == type)
    eq = kvtypedeq(ctx, type, &a, &b) != 0;
  else if (held == KV_TYP_REAL && type == KV_TYP_INT)
    eq = std::fabs(a.r - b.i) <= ctx->zerotol;
  else
    eq = false;
  ctx->sp = sp - 3;
  // A non-zero negate operand turns the test into inequality: differing types give eq false, and
  // false != true yields 1.
  ctx->sp->i = eq != negate ? 1 : 0;
  return 0;
}

int kvif_unchktype(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  kvunion *u = kvoperand(ctx, sp);
  if (!u) return KV_ST_REPORTED;
  // The deepest operand must be 0; its slot then receives the answer.
  if (sp[-2].i != 0) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "unchktyp");
    return KV_ST_REPORTED;
  }
  auto w = static_cast<uint32_t>(sp[-1].i);
  int r = 0;
  // An empty union answers 0 for any type, without the error that a typed read raises.
  if (kvunheld(u)) {
    switch (kvtwkind(w)) {
      case 0:
        // Strict here, unlike in reads and writes: an array over shared index sets does not pass
        // for a type with private ones.
        r = kvcompatible(ctx, u, kvtwbase(w), true);
        break;
      // Matches a value of any record type: the base code is ignored and only the kind of the held
      // object's entry counts.
      case KV_TYP_RECORD: {
        kvutype *ut = kvholds(u, KVUN_OBJECT) ? kvtypeentry(ctx, kvuncode(u)) : nullptr;
        r = ut && kvtwkind(ut->type) == KV_TYP_RECORD;
        break;
      }
      default:
        r = kvheldcontainer(u, w) != nullptr;
        break;
    }
  }
  ctx->sp = sp - 2;
  ctx->sp->i = r;
  return 0;
}
