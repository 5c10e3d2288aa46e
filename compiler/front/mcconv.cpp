// Conversions between the basic types (folded for constants), list element
// conversions, values of user types built from arguments or copied, routine names
// fixed to a routine-reference type, and the string builder that concatenations are
// lowered to for the code generator.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsig.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"

using namespace mcop;

namespace {

void wrongconv() { comperror(MCMSG_113_WRONG_TYPE_CONVERSION); }

exprnode *convnode(uint32_t target, exprnode *e) {
  exprnode *c = mkexp_node(explevelof(e) | EXP_CONV | target, 1);
  c->f[0].e = e;
  return c;
}

// Kind of a scalar user type defined in Kavri (0x5000 routine reference, 0x6000 union,
// ...); 0 for other codes.
uint32_t kavrikind(uint32_t code) {
  kvmctype *r = typerecof(code & EXP_TYPEMASK);
  return r && (r->flags & MCTF_KAVRI) && !(code & EXP_STRUCTMASK) ? r->structure & MCK_STRUCTMASK : 0;
}

exprnode *typeidof(exprnode *e) { return mkexp_typeid(exptype(e), 0); }

// Form-1 call of a union conversion (internal function n) on e.
exprnode *unionconv(uint32_t target, int n, exprnode *e) {
  return mkexp_intcall(target, n, cons(e, cons(typeidof(e), nullptr)), 0);
}

// Integer of a text as the runtime's strtol reads it on 32-bit longs: white space,
// optional sign, "0x" for base 16, saturated at the 32-bit bounds.
int32_t textint(const char *s) {
  if (!s) return 0;
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  const char *p = s + (*s == '+' || *s == '-');
  int base = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') ? 16 : 10;
  long long v = std::strtoll(s, nullptr, base);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Real truncated to a 32-bit integer; values out of range and NaN give -2147483648.
int32_t realint(double r) {
  if (!(r > -2147483649.0 && r < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(r);
}

bool isshared(const exprnode *e) { return istruecst(e) || isfalsecst(e); }

exprnode *tointeger(exprnode *e) {
  uint32_t t = vt(e);
  if (iscst(e)) {
    if (t == EXT_REAL) return mkexp_int(realint(e->f[0].r));
    if (t == EXT_STRING) return mkexp_int(textint(e->f[0].s));
    if (t == EXT_BOOL && isshared(e)) return mkexp_int(istruecst(e) ? 1 : 0);
  }
  if (t == EXT_REAL || t == EXT_STRING || t == EXT_BOOL) return convnode(EXT_INT, e);
  if (kavrikind(t) == STRUCT_UNION) return unionconv(EXT_INT, KVIF_UNION2INT, e);
  wrongconv();
  return nullptr;
}

exprnode *toreal(exprnode *e) {
  uint32_t t = vt(e);
  if (iscst(e)) {
    if (t == EXT_INT) return mkexp_real(ival(e));
    if (t == EXT_STRING) return mkexp_real(e->f[0].s ? std::strtod(e->f[0].s, nullptr) : 0.0);
    if (t == EXT_BOOL && isshared(e)) return mkexp_real(istruecst(e) ? 1.0 : 0.0);
  }
  if (t == EXT_INT || t == EXT_STRING || t == EXT_BOOL) return convnode(EXT_REAL, e);
  if (kavrikind(t) == STRUCT_UNION) return unionconv(EXT_REAL, KVIF_UNION2REAL, e);
  wrongconv();
  return nullptr;
}

exprnode *toboolean(exprnode *e) {
  uint32_t t = vt(e);
  if (iscst(e)) {
    if (t == EXT_INT) return ival(e) ? mkexp_true() : mkexp_false();
    if (t == EXT_REAL) return e->f[0].r == 0.0 ? mkexp_false() : mkexp_true();
    if (t == EXT_STRING) {
      const char *s = e->f[0].s;
      return s && (!std::strcmp(s, "true") || !std::strcmp(s, "TRUE")) ? mkexp_true() : mkexp_false();
    }
  }
  if (t == EXT_INT || t == EXT_REAL || t == EXT_STRING) return convnode(EXT_BOOL, e);
  if (kavrikind(t) == STRUCT_UNION) return unionconv(EXT_BOOL, KVIF_UNION2BOOL, e);
  wrongconv();
  return nullptr;
}

bool isuntypedproc(const exprnode *e) { return (e->code & 0xfffff) == EXP_PROCREF; }

// Name of the constructor routines of a module type: "@&|" and the type's name.
const char *ctorname(uint32_t type) {
  return mcintern((std::string("@&|") + std::string(mctypename(type)).substr(0, 79)).c_str());
}

const char *typequalname(uint32_t type) {
  kvhte *s = typesymof(type);
  return s ? nsqualname(s, 0) : mctypename(type);
}

}  // namespace

exprnode *mkexp_conv(uint32_t target, exprnode *e) {
  if (!e) return nullptr;
  uint32_t want = target & EXP_VALMASK;
  if (vt(e) == want || (vt(e) == EXT_LINEXP && want == EXT_REAL)) return e;
  if (expgroup(e) == EXP_CONV && vt(e->f[0].e) == want) return e->f[0].e;
  switch (want) {
    case EXT_INT:
      return tointeger(e);
    case EXT_REAL:
      return toreal(e);
    case EXT_STRING:
      return mkexp_tostr(e);
    case EXT_BOOL:
      return toboolean(e);
    default:
      break;
  }
  if (isuntypedproc(e) && kavrikind(want) == MCT_PROCREF) {
    if (kvhte *r = matchprocref(want, e->f[0].sym, 0)) return fixproc(e, want, r);
  }
  wrongconv();
  return nullptr;
}

exprnode *conversion(long type, exprnode *e) { return mkexp_conv(static_cast<uint32_t>(type), e); }

exprnode *mkexp_listconv(uint32_t type, exprnode *e) {
  if (!e) return nullptr;
  if (exptype(e) == type) return e;
  kvlstcell *elements = nullptr;
  bool constant = getcstlist(e, &elements) != 0;
  if (constant && type == EXT_REAL) {
    uint32_t common = commontype(elements, nullptr);
    if (common == EXT_INT || common == EXT_REAL) {
      kvlstcell *copy = lstcopy(&kvmcs.pool, elements);
      for (kvlstcell *c = copy; c; c = c->next)
        if (!(c->item = mkexp_conv(EXT_REAL, static_cast<exprnode *>(c->item)))) return nullptr;
      return mkexp_constlist(EXT_REAL, copy);
    }
  }
  if (constant && (ismodtype(type) || kavrikind(type) == MCT_PROCREF)) {
    kvlstcell *copy = lstcopy(&kvmcs.pool, elements);
    for (kvlstcell *c = copy; c; c = c->next) {
      auto *x = static_cast<exprnode *>(c->item);
      if (vt(x) != type && !(c->item = mkexp_construct(type, cons(x, nullptr)))) return nullptr;
    }
    return mkexp_constlist(type, copy);
  }
  if (expgroup(e) == EXP_ADD) {  // a concatenation: both operands converted in place
    if (!mcstackroom("mkexp_listconv")) return nullptr;
    if (!(e->f[0].e = mkexp_listconv(type, e->f[0].e)) || !(e->f[1].e = mkexp_listconv(type, e->f[1].e)))
      return nullptr;
    e->code = (e->code & ~EXP_TYPEMASK) | type;
    return e;
  }
  if (constant) {
    for (kvlstcell *c = elements; c; c = c->next) {
      auto *x = static_cast<exprnode *>(c->item);
      if (isuntypedproc(x)) fixproc(x, 0, nullptr);
      if (expgroup(x) == EXP_REFOF) {
        errincompat(2, "", type, 0);
        return nullptr;
      }
    }
    if (!elements && type) return mkexp_constlist(type, nullptr);
  }
  return mkexp_intcall(type | EXS_LIST, KVIF_LISTCONV, cons(e, cons(mkexp_typeid(type, 0), nullptr)), 0);
}

exprnode *mkexp_construct(uint32_t type, kvlstcell *args) {
  bool one = args && !args->next;
  auto *first = one ? static_cast<exprnode *>(args->item) : nullptr;
  if (one && vt(first) == type) {
    if (exprnode *copy = mkexp_copyobj(first)) return copy;
    opnotdeferr(typequalname(type), args);
    return nullptr;
  }
  if (kavrikind(type) == MCT_PROCREF) {
    if (one) return mkexp_conv(type, first);
    wrongconv();
    return nullptr;
  }
  if (exprnode *call = opfctcall(ctorname(type), args)) return call;
  kvmctype *r = typerecof(type);
  if (one && vt(first) == EXT_STRING && ismodtype(type) && (r->flags & MCTF_TEXTIN))
    return mkexp_intcall(type, KVIF_XFROMSTR, cons(mkexp_strarg(first), cons(mkexp_typeid(type, 0), nullptr)), 0);
  opnotdeferr(typequalname(type), args);
  return nullptr;
}

// T(...) in the source: the arguments as field pairs, a path for each named field.
void *constructor_arg(kvlstcell *path, exprnode *value) {
  if (!value) return nullptr;
  auto *pair = mcnew<kvmcfieldpair>();
  pair->path = path;
  pair->value = value;
  return pair;
}

// The block of a constructor call, for the object that field assignments fill.
void constructor_open(kvhte *) { openblock(1, 1, kvmcs.blkflags | MCB_STMT); }

namespace {

bool haspath(kvlstcell *pairs) {
  for (kvlstcell *c = pairs; c; c = c->next)
    if (auto *p = static_cast<kvmcfieldpair *>(c->item); p && p->path) return true;
  return false;
}

bool isrecordtype(uint32_t type) {
  kvmctype *r = typerecof(type);
  return r && (r->flags & MCTF_KAVRI) && (r->structure & MCK_STRUCTMASK) == STRUCT_RECORD;
}

// T(.a := v, ...) of a record type: a new object of the block, created and given its
// fields; the caller takes it as its value (no release statement).
exprnode *recordbyfields(uint32_t type, kvlstcell *pairs) {
  uint32_t flags = kvmcs.blkflags;
  kvmcs.blkflags |= MCB_NORELEASE;
  kvhte *obj = declarename(nullptr, STRUCT_REF | type, mcnew<kvmcscalar>(), kvmcs.curblock->level);
  kvmcs.blkflags = flags;
  if (!obj) return nullptr;
  appendstat_blk(mkstat(mkexp_symref(obj), STA_CREATE));
  std::vector<kvmcfieldpair *> inorder;  // the grammar's list is newest first
  for (kvlstcell *c = pairs; c; c = c->next) inorder.insert(inorder.begin(), static_cast<kvmcfieldpair *>(c->item));
  for (kvmcfieldpair *p : inorder) {
    if (!p->path) {  // positional arguments do not name a field of a record
      opnotdeferr(typequalname(type), fieldvalues(nullptr, lstcons(&kvmcs.pool, p, nullptr)));
      return nullptr;
    }
    exprnode *field = gen_nameref(mknameref(obj, nullptr, p->path), 0);
    if (!field || buildassign(field, ASGOP_SET, p->value)) return nullptr;
  }
  return mkexp_symref(obj);
}

// One argument converts to a basic type; otherwise the type's constructor builds the
// value from the positional arguments (named fields are refused by fieldvalues).
exprnode *construct(kvhte *typesym, kvlstcell *pairs) {
  if (!typesym || !pairs) return nullptr;
  int code = findtypnum(typesym);
  if (code <= 0) return nullptr;
  auto type = static_cast<uint32_t>(code);
  if (isrecordtype(type) && haspath(pairs)) return recordbyfields(type, pairs);
  kvlstcell *values = fieldvalues(typesym->name, pairs);
  if (!values) return nullptr;
  if (!values->next && type <= EXT_BOOL) return mkexp_conv(type, static_cast<exprnode *>(values->item));
  return mkexp_construct(type, lstrev(values));  // argument lists hold the last first
}

}  // namespace

exprnode *constructor(kvhte *typesym, kvlstcell *pairs) {
  exprnode *e = construct(typesym, pairs);
  kvmcblock *b = closeblock();
  return b && b->first ? mkexp_block(b, e) : e;
}

exprnode *mkexp_copyobj(exprnode *e) {
  if (!e) return nullptr;
  uint32_t t = getexptype(e);
  kvmctype *r = typerecof(t);
  if (!r) return e;
  // A module's copy routine is its constructor from a value of the same type.
  if (!(r->flags & MCTF_KAVRI))
    if (exprnode *call = opfctcall(ctorname(t), cons(e, nullptr))) return call;
  if (!(r->flags & 0x10)) return nullptr;
  exprnode *call = mkexp_intcall(t, KVIF_XCLONE, cons(e, cons(mkexp_typeid(t, 0), nullptr)), 0);
  call->f[1].i = t;
  return call;
}

exprnode *mkexp_strarg(exprnode *e) {
  if (!e) return nullptr;
  if (expgroup(e) == EXP_STRCAT) {
    e->aux = 1;
    return e;
  }
  if (isintcall(e, KVIF_GETTEXT)) {
    e->f[0].st->aux = KVIF_GETTEXT2;
    return e;
  }
  if (expgroup(e) == EXP_CONV || isintcall(e, KVIF_XTOSTRING)) {
    exprnode *s = mkexp_node((e->code & ~(EXP_GROUPMASK | EXP_VALMASK)) | EXP_STRCAT | EXT_STRING, 1);
    s->aux = 1;
    s->f[0].l = cons(e, nullptr);
    return s;
  }
  return e;
}

exprnode *mkexp_block(kvmcblock *block, exprnode *e) {
  if (!block || !e) return e;
  exprnode *b = mkexp_node((e->code & ~EXP_GROUPMASK) | EXP_BLOCK, 2);
  b->f[0].blk = block;
  b->f[1].e = e;
  return b;
}

exprnode *fixproc(exprnode *p, uint32_t type, kvhte *routine) {
  bool valid = p && isuntypedproc(p) && (routine ? kavrikind(type) == MCT_PROCREF : type == 0);
  if (!valid) {
    comperror(MCMSG_2_GENERAL_ERROR, "fixproc", "invalid parameters");
    return nullptr;
  }
  if (routine) {
    p->f[0].sym = routine;
  } else {
    type = getsymproctype(p->f[0].sym) & MCK_TYPEMASK;
  }
  p->code |= type;
  kvhte *s = p->f[0].sym;
  if (symstruct(s) == MCK_LIBROUTINE) {
    auto *lib = static_cast<kvmclibproc *>(s->value.ptr);
    int32_t n = static_cast<int32_t>(lib->numcount >> 8);
    switch (lib->src & 3) {
      case 0:
        p->f[1].i = -1281 - n;
        break;
      case 1:
        p->f[1].i = -257 - n;
        break;
      case 2:
        p->f[1].i = -1 - n;
        break;
      default:
        mcinterr("fixproc", "Wrong SRC for a procedure");
    }
  } else if (symstruct(s) == STRUCT_ROUTINE && s->value.ptr) {
    static_cast<kvmcproc *>(s->value.ptr)->used = 1;
    if ((procrec(s)->state & 3) == 3) usepkgproc(s);  // a routine of a package
  }
  return p;
}

uint32_t exptypecode(exprnode *e) {
  if (isuntypedproc(e)) fixproc(e, 0, nullptr);
  uint32_t t = getexptype(e);
  return t ? t : vt(e);
}

exprnode *mpp_bldstr(exprnode *e) {
  kvlstcell *ops = lstrev(e->f[0].l);  // source order while the format is built
  auto isconvlike = [](const exprnode *x) { return expgroup(x) == EXP_CONV || isintcall(x, KVIF_XTOSTRING); };
  if (e->aux == 0 && lstlen(ops) == 2 && !isconvlike(static_cast<exprnode *>(ops->item)) &&
      !isconvlike(static_cast<exprnode *>(ops->next->item))) {
    auto *first = static_cast<exprnode *>(ops->item), *second = static_cast<exprnode *>(ops->next->item);
    e->f[0].l = lstrev(ops);
    return node2((e->code & ~EXP_GROUPMASK) | EXP_ADD, first, second);
  }
  std::string format = e->aux ? "-" : "+";
  kvlstcell *args = nullptr;  // built last first
  for (kvlstcell *c = ops; c; c = c->next) {
    auto *x = static_cast<exprnode *>(c->item);
    if (expgroup(x) == EXP_CONV) {
      exprnode *v = x->f[0].e;
      switch (vt(v)) {
        case EXT_INT:
          format += "d";
          break;
        case EXT_REAL:
          format += "r";
          break;
        case EXT_BOOL:
          format += "b";
          break;
        default:
          mcinterr("mpp_bldstr", "wrong type");
      }
      args = cons(v, args);
    } else if (isintcall(x, KVIF_XTOSTRING)) {
      format += "tp";
      kvlstcell *callargs = x->f[0].st->f[0].l;  // value, then type word
      for (kvlstcell *a = lstrev(lstcopy(&kvmcs.pool, callargs)); a; a = a->next) args = cons(a->item, args);
    } else {
      if (isintcall(x, KVIF_GETTEXT)) x->f[0].st->aux = KVIF_GETTEXT2;
      format += "s";
      args = cons(x, args);
    }
  }
  e->f[0].l = lstrev(ops);
  // Head to tail: the values in source order, then the format.
  kvlstcell *list = lstappend(&kvmcs.pool, mkexp_str(mcintern(format.c_str())), lstrev(args));
  return mkexp_intcall(EXT_STRING, KVIF_BLDSTR, list, 0);
}
