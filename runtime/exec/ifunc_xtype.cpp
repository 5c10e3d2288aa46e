// Internal functions on values of module types (through their type entry's services:
// create, delete, copy, compare, tostring, fromstring), names of objects, smaller or
// larger of two values, structure and element type of a type code, and the contents
// of unions as integers, reals and booleans.
// Not for: the services themselves (modules, runtime/values) or union storage.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/exec/interpif.h"
#include "runtime/exec/niroutines.h"
#include "runtime/values/lists.h"
#include "runtime/values/misc.h"
#include "runtime/values/objattr.h"
#include "runtime/values/unions.h"

namespace {

// Structure constants of the language.
constexpr int kStructNil = -1;
constexpr int kStructConst = 0;
constexpr int kStructRef = 0x1000;
constexpr int kStructNatType = 0x9000;

// Bits 12-16 of a type word: the structure, or for comparisons the relation.
int modeOf(uint32_t tw) { return static_cast<int>(tw & KVSVC_MODEMASK); }

// The type entry of a module-type word with its services' module context and index.
struct XType {
  kvutype *ut;
  void *owner;
  int index;
};

XType xtype(kvexecctx *ctx, uint32_t tw) {
  kvutype *ut = kvtypeentry(ctx, tw);
  return {ut, ut ? kvutypectx(ut) : nullptr, kvtypendx(tw, 0)};
}

// A type entry's create service (module types keep theirs in slot 1 too).
void *xcreate(kvexecctx *ctx, const XType &x, void *value, int mode) {
  return x.ut && x.ut->create ? x.ut->create(ctx, x.owner, value, x.index | mode) : nullptr;
}

// A new value of an expression (a conversion, a copy handed to an operator): for a
// module that counts its objects' references, made as its routines make their results,
// without the runtime's note, so that an operator that takes the value over and
// releases it leaves no note behind for the reset to release again.
void *xtemporary(kvexecctx *ctx, const XType &x) {
  if (x.ut && x.ut->create == kvmodrefcreate) return x.ut->modcreate(ctx, x.owner, nullptr, x.index);
  return xcreate(ctx, x, nullptr, 0);
}

const char *textOf(const kvslot *slot) {
  auto *s = static_cast<const char *>(slot->p);
  return s ? s : "";
}

// Content of a union operand of a union type t: its type word (0 when empty or when t
// is not a union type of the model) and value.
uint32_t unionContent(kvexecctx *ctx, uint32_t t, kvunion *u, kvvalue *value) {
  if (!u || !kvisuniontype(ctx, static_cast<int>(kvtwbase(t)))) return 0;
  return static_cast<uint32_t>(kvgetunvalue(ctx, u, value));
}

// Entry of a model type code beyond the scalars, or null.
kvutype *modelType(kvexecctx *ctx, int code) {
  return code >= KV_TYP_FIRSTUSER ? kvtypeentry(ctx, static_cast<uint32_t>(code)) : nullptr;
}

}  // namespace

int kvif_xnew(kvexecctx *ctx) {
  void *obj = xcreate(ctx, xtype(ctx, static_cast<uint32_t>(kvint(ctx->sp))), nullptr, 0);
  if (!obj) return KV_ST_REPORTED;
  ctx->sp->p = obj;
  return KV_ST_OK;
}

int kvif_xdel(kvexecctx *ctx) {
  const XType x = xtype(ctx, static_cast<uint32_t>(kvint(ctx->sp)));
  void *value = ctx->sp[-1].p;
  ctx->sp -= 2;
  if (value && x.ut && x.ut->del) x.ut->del(ctx, x.owner, value, x.index);
  return KV_ST_OK;
}

int kvif_xassign(kvexecctx *ctx) {
  const auto tw = static_cast<uint32_t>(kvint(ctx->sp));
  void *target = ctx->sp[-1].p;
  void *source = ctx->sp[-2].p;
  ctx->sp -= 3;
  if (!target) return KV_ST_NULLREF;
  if (target == source) return KV_ST_OK;
  const XType x = xtype(ctx, tw);
  if (!x.ut || !x.ut->copy) return KV_ST_REPORTED;
  return x.ut->copy(ctx, x.owner, target, source, x.index | modeOf(tw)) ? KV_ST_REPORTED : KV_ST_OK;
}

int kvif_xtostring(kvexecctx *ctx) {
  const XType x = xtype(ctx, static_cast<uint32_t>(kvint(ctx->sp)));
  void *value = ctx->sp[-1].p;
  if (!x.ut || !x.ut->tostring) return kvgeneral(ctx, "xtostring", "conversion failed");
  std::string buf(512, '\0');
  int n = x.ut->tostring(ctx, x.owner, value, buf.data(), 512, x.index);
  if (n >= 512) {  // once more with room for the whole text
    buf.assign(static_cast<size_t>(n) + 1, '\0');
    n = x.ut->tostring(ctx, x.owner, value, buf.data(), n + 1, x.index);
    if (n >= static_cast<int>(buf.size())) n = -1;
  }
  if (n < 0) return kvgeneral(ctx, "xtostring", "conversion failed");
  --ctx->sp;
  ctx->sp->p = const_cast<char *>(kvctxregstringl(ctx, buf.data(), static_cast<size_t>(n)));
  return KV_ST_OK;
}

int kvif_xfromstr(kvexecctx *ctx) {
  const XType x = xtype(ctx, static_cast<uint32_t>(kvint(ctx->sp)));
  const char *text = textOf(ctx->sp - 1);
  void *obj = xtemporary(ctx, x);
  if (!obj) return KV_ST_REPORTED;
  if (!x.ut->fromstring || x.ut->fromstring(ctx, x.owner, obj, text, x.index, nullptr) != 0) {
    if (x.ut->del) x.ut->del(ctx, x.owner, obj, x.index);  // the new value is not kept
    return KV_ST_REPORTED;
  }
  --ctx->sp;
  ctx->sp->p = obj;
  return KV_ST_OK;
}

int kvif_xincref(kvexecctx *ctx) {
  const auto tw = static_cast<uint32_t>(kvint(ctx->sp));
  void *value = ctx->sp[-1].p;
  ctx->sp -= 2;
  if (!value) return KV_ST_OK;
  const uint32_t kind = kvtwkind(tw);
  const bool container = tw == KV_TYP_ARRAY || tw == KV_TYP_SET || tw == KV_TYP_LIST || tw == KV_TYP_PROCREF;
  if (container || (kind == 0 && kvisobjtype(kvtwbase(tw)) && kvtypeentry(ctx, tw))) {
    kvholdvalue(ctx, tw, value);
    return KV_ST_OK;
  }
  kverror(ctx, KVMSG_1_INTERNAL_ERROR_WRONG_TYPE_FATAL, "scxincref");
  return KV_ST_REPORTED;
}

int kvif_xclone(kvexecctx *ctx) {
  const auto tw = static_cast<uint32_t>(kvint(ctx->sp));
  const XType x = xtype(ctx, tw);
  void *value = ctx->sp[-1].p;
  void *obj = xtemporary(ctx, x);
  if (!obj) return KV_ST_REPORTED;
  --ctx->sp;
  ctx->sp->p = obj;
  if (obj != value && (!x.ut->copy || x.ut->copy(ctx, x.owner, obj, value, x.index | modeOf(tw)) != 0))
    return KV_ST_REPORTED;
  return KV_ST_OK;
}

int kvif_xcmp(kvexecctx *ctx) {
  const auto tw = static_cast<uint32_t>(kvint(ctx->sp));
  void *right = ctx->sp[-1].p;
  void *left = ctx->sp[-2].p;
  const XType x = xtype(ctx, tw);
  const int r = x.ut && x.ut->compare ? x.ut->compare(ctx, x.owner, left, right, x.index | modeOf(tw)) : KVCMP_FAILED;
  if (r == KVCMP_FAILED) return kvgeneral(ctx, "xcmp", "comparison failed");
  ctx->sp -= 2;
  ctx->sp->i = r;
  return KV_ST_OK;
}

int kvif_sharedx(kvexecctx *ctx) {
  const XType x = xtype(ctx, static_cast<uint32_t>(kvint(ctx->sp - 1)));
  void *key = ctx->sp->p;  // the address of the global in this model
  --ctx->sp;
  void *held = nullptr;  // in a model using another's data: the value of the same global there
  if (ctx->model->shareowner) {
    auto **there = static_cast<void **>(kvgetsharedaddr(ctx, key));
    if (!there || !*there) {
      kverror(ctx, KVMSG_1019_INVALID_SHARED_ENTITY_NULL);
      return KV_ST_REPORTED;
    }
    held = *there;
  }
  void *obj = xcreate(ctx, x, held, KVSVC_SHARE);
  if (!obj) return KV_ST_REPORTED;
  ctx->sp->p = obj;
  return KV_ST_OK;
}

int kvif_setattr(kvexecctx *ctx) {
  const int code = static_cast<int>(kvtwbase(static_cast<uint32_t>(kvint(ctx->sp))));
  void *obj = ctx->sp[-1].p;
  const char *name = static_cast<const char *>(ctx->sp[-2].p);
  ctx->sp -= 3;
  if (!obj) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "reference");
    return KV_ST_REPORTED;
  }
  // A module type accepts a name through its create service (the native-interface rule);
  // the runtime's own objects are marked here.
  const bool module = code >= KV_TYP_FIRSTUSER && code <= KV_TYP_BASEMASK;
  const int refused = module ? kvnisetobjattr(ctx, code, obj, const_cast<char *>(name))
                             : kvsetobjattr(ctx, code, obj, reinterpret_cast<intptr_t>(name));
  if (refused != 0) {
    kverror(ctx, KVMSG_1028_NO_NAME_ASSOCIATION);
    return KV_ST_REPORTED;
  }
  return KV_ST_OK;
}

int kvif_xminmax(kvexecctx *ctx) {
  const auto tw = static_cast<uint32_t>(kvint(ctx->sp));
  const bool max = (tw & KV_TYP_VARIANT) != 0;
  void *upper = ctx->sp[-1].p;
  void *lower = ctx->sp[-2].p;
  void *kept;
  if (kvtwbase(tw) == KV_TYP_STRING) {
    const auto *u = static_cast<const unsigned char *>(upper ? upper : "");
    const auto *l = static_cast<const unsigned char *>(lower ? lower : "");
    if (!*u || !*l)
      kept = max ? (*u ? upper : lower) : (*u ? lower : upper);
    else {
      const int order = std::strcmp(reinterpret_cast<const char *>(u), reinterpret_cast<const char *>(l));
      kept = max ? (order >= 0 ? upper : lower) : (order <= 0 ? upper : lower);
    }
    if (!*static_cast<const unsigned char *>(kept ? kept : "")) kept = nullptr;  // the empty text
  } else {
    const XType x = xtype(ctx, tw);
    const int mode = max ? 0x5000 : 0x2000;  // upper greater, or upper less, than lower
    const int r = x.ut && x.ut->compare ? x.ut->compare(ctx, x.owner, upper, lower, x.index | mode) : KVCMP_FAILED;
    if (r == KVCMP_FAILED) return kvgeneral(ctx, "xminmax", "comparison failed");
    kept = r ? upper : lower;
    kvholdvalue(ctx, kvtwbase(tw), kept);
  }
  ctx->sp -= 2;
  ctx->sp->p = kept;
  return KV_ST_OK;
}

int kvif_typestruct(kvexecctx *ctx) {
  const int t = kvint(ctx->sp);
  int r;
  if (t == 0 || t == -1)
    r = kStructNil;
  else if (t & KV_TYP_KINDMASK)
    r = t & KV_TYP_KINDMASK;
  else if (t <= KV_TYP_BOOL)
    r = kStructConst;
  else if (t <= KV_TYP_LINCTR)
    r = kStructRef;
  else if (kvutype *ut = modelType(ctx, t)) {
    switch (const int kind = static_cast<int>(kvtwkind(ut->type))) {
      case KV_TYP_UNION:
      case KV_TYP_RECORD:
      case KV_TYP_PROBTYPE:
      case KV_TYP_ARRAY:
      case KV_TYP_SET:
      case KV_TYP_LIST:
      case KV_TYP_PROCREF:
        r = kind;
        break;
      case KV_TYP_REFCURSOR:
      case KV_TYP_MODTYPE:
        r = kStructNatType;
        break;
      default:
        r = kvismodtype(ut) ? kStructNatType : kStructRef;
        break;
    }
  } else {
    r = kStructNil;
  }
  ctx->sp->i = r;
  return KV_ST_OK;
}

int kvif_typeeltype(kvexecctx *ctx) {
  const int t = kvint(ctx->sp);
  int r;
  if (t == 0 || t == -1)
    r = -1;
  else if (t & KV_TYP_KINDMASK)
    r = t & KV_TYP_BASEMASK;
  else if (t <= KV_TYP_LINCTR)
    r = t;
  else if (kvutype *ut = modelType(ctx, t)) {
    const uint32_t kind = kvtwkind(ut->type);
    r = kind == KV_TYP_ARRAY || kind == KV_TYP_SET || kind == KV_TYP_LIST ? static_cast<int>(kvtwbase(ut->type)) : t;
  } else {
    r = -1;
  }
  ctx->sp->i = r;
  return KV_ST_OK;
}

namespace {

// Pops the union type word and leaves in the union's slot what `convert` makes of the
// content's basic type (0 for anything else) and value.
template <class Convert>
int convertUnion(kvexecctx *ctx, Convert convert) {
  kvvalue v{};
  const uint32_t type =
      unionContent(ctx, static_cast<uint32_t>(kvint(ctx->sp)), static_cast<kvunion *>(ctx->sp[-1].p), &v);
  --ctx->sp;
  convert(kvtwkind(type) ? 0 : kvtwbase(type), v, ctx->sp);
  return KV_ST_OK;
}

}  // namespace

int kvif_union2int(kvexecctx *ctx) {
  return convertUnion(ctx, [](uint32_t base, const kvvalue &v, kvslot *out) {
    int32_t r = 0;
    if (base == KV_TYP_INT || base == KV_TYP_BOOL)
      r = v.i;
    else if (base == KV_TYP_REAL)  // towards zero; beyond the integers, the nearest one
      r = std::isnan(v.r)        ? 0
          : v.r >= 2147483647.0  ? INT32_MAX
          : v.r <= -2147483648.0 ? INT32_MIN
                                 : static_cast<int32_t>(v.r);
    else if (base == KV_TYP_STRING)
      r = static_cast<int32_t>(std::strtol(v.s ? v.s : "", nullptr, 0));
    out->i = r;
  });
}

int kvif_union2real(kvexecctx *ctx) {
  return convertUnion(ctx, [](uint32_t base, const kvvalue &v, kvslot *out) {
    double r = 0.0;
    if (base == KV_TYP_INT)
      r = v.i;
    else if (base == KV_TYP_BOOL)
      r = v.i ? 1.0 : 0.0;
    else if (base == KV_TYP_REAL)
      r = v.r;
    else if (base == KV_TYP_STRING)
      r = std::strtod(v.s ? v.s : "", nullptr);
    out->r = r;
  });
}

int kvif_union2bool(kvexecctx *ctx) {
  return convertUnion(ctx, [](uint32_t base, const kvvalue &v, kvslot *out) {
    bool r = false;
    if (base == KV_TYP_INT || base == KV_TYP_BOOL)
      r = v.i != 0;
    else if (base == KV_TYP_REAL)
      r = v.r != 0.0;  // a NaN counts as nonzero
    else if (base == KV_TYP_STRING)
      r = v.s && (std::strcmp(v.s, "true") == 0 || std::strcmp(v.s, "TRUE") == 0);
    out->i = r;
  });
}
