// Name references: a name in an expression followed by a chain of accessors written
// with "." (record fields, union members, properties of module types served by "get"
// routines, the array property `index`, the `id` of types, calls of routine-reference
// values). The grammar collects the chain; gen_nameref turns it into an expression.
#include <cstdint>
#include <cstring>
#include <string>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsig.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"

namespace {

kvlstcell *cons(void *item, kvlstcell *list) { return lstcons(&kvmcs.pool, item, list); }

uint32_t structof(uint32_t code) {
  kvmctype *r = typerecof(code);
  return r ? r->structure & MCK_STRUCTMASK : 0;
}

bool isprocreftype(uint32_t code) { return structof(code) == MCT_PROCREF; }

// The symbol an accessor names: itself when final, else found again through the
// namespace search list (itself when nothing is found).
kvhte *accessorsym(const kvmcaccessor *a) {
  if (!a->sym || a->final) return a->sym;
  kvhte *s = nslookup(a->sym->name, KVDICO_FINDONLY);
  return s ? s : a->sym;
}

// Type keywords written as accessor names: a basic type code, a type name's code, or -1.
long kwbasetype(const kvhte *s) {
  if (!s) return -1;
  static const struct {
    const char *name;
    long type;
  } basic[] = {{"boolean", 4}, {"integer", 1}, {"real", 2}, {"string", 3}, {"mpvar", 5}, {"linctr", 6}};
  if (s->name)
    for (const auto &b : basic)
      if (std::strcmp(s->name, b.name) == 0) return b.type;
  if (symstruct(s) == STRUCT_USRTYPE || symstruct(s) == STRUCT_NATTYPE) return findtypnum(const_cast<kvhte *>(s));
  return -1;
}

long kwstructure(const kvhte *s) {
  if (!s || !s->name) return -1;
  if (std::strcmp(s->name, "array") == 0) return 0x2000;
  if (std::strcmp(s->name, "set") == 0) return 0x43000;
  if (std::strcmp(s->name, "list") == 0) return 0x4000;
  if (std::strcmp(s->name, "range") == 0) return 0x3001;
  return -1;
}

bool iscall(const exprnode *e) { return expgroup(e) == EXP_CALL; }

// The member type an accessor of a union value names: a basic or named type, or a
// structure keyword with the element type the next accessor names (then consumed);
// the member word, or -1 when the union has no such member. `a` may advance.
long unionmember(kvmcaccessor *&a, uint32_t unioncode) {
  kvhte *s = accessorsym(a);
  long base = kwbasetype(s), structure = kwstructure(s);
  uint32_t code;
  long word;
  if (base > 0) {
    code = static_cast<uint32_t>(base);
    word = base;
  } else if (structure >= 0 && structure != 0x3001 && a->next && !a->args &&
             (base = kwbasetype(accessorsym(a->next))) > 0) {
    uint32_t el = static_cast<uint32_t>(base);
    if (structure == 0x2000) {
      // An array member: its index sets are known only when the model runs, so only a
      // union of every type (`any') holds one of any shape.
      kvmctype *u = typerecof(unioncode);
      if (!u || u->count < 2 || u->w1.members[1] != 0) return -1;
      a = a->next;
      return structure | base;
    }
    if (structure == 0x43000)
      code = newsettype(el | MCK_HASHED, 0) & MCK_TYPEMASK;
    else if (structure == 0x4000)
      code = newlisttype(el) & MCK_TYPEMASK;
    else
      return -1;
    word = structure | base;
    a = a->next;
  } else {
    return -1;
  }
  if (isprocreftype(code) || structof(code) == STRUCT_UNION || !typeinunion(unioncode, code)) return -1;
  return word;
}

// The property getter "get<name>" applied to v, or null after propnotfound.
exprnode *property(exprnode *v, const char *name) {
  std::string getter = std::string("get") + name;
  kvhte *g = nslookupl(getter.data(), getter.size(), KVDICO_FINDONLY);
  if (g && (symstruct(g) == STRUCT_ROUTINE || symstruct(g) == MCK_LIBROUTINE) && symtype(g)) {
    kvhte *probe = g;
    kvlstcell *args = cons(v, nullptr);
    if (check_fctp(&probe, &args, FCTP_TESTONLY)) return mkexp_fctcall(g, cons(v, nullptr), 0);
  }
  propnotfound(v->code & EXP_VALMASK, name);
  return nullptr;
}

// Field f of a record value: its entry "%<code>.<name>" of the main dictionary.
kvhte *recordfield(uint32_t code, const char *name) {
  char head[8];
  std::snprintf(head, sizeof head, "%%%03x.", code & 0xfff);
  std::string key = std::string(head) + name;
  kvhte *f = kvfindstringl(kvmcs.maindict, key.data(), key.size(), KVDICO_FINDONLY);
  return f && f->type && symstruct(f) == STRUCT_RECORD ? f : nullptr;
}

// The base of a name reference: its value, a call, or a reference.
exprnode *basevalue(kvmcnameref *ref, int flag, kvmcaccessor **extra) {
  kvhte *s = ref->sym;
  *extra = nullptr;
  if (symstruct(s) == STRUCT_REF && isprocreftype(symtype(s))) {
    exprnode *r = mkexp_ref(s, nullptr);
    if (!r || (flag && !ref->args)) return r;
    ref2vallist(ref->args);
    return fctcall_pr(nsqualname(s, 0), r, ref->args);
  }
  if (symstruct(s) == MCK_INDEX) {
    if (ref->args) {
      auto *a = mcnew<kvmcaccessor>();
      a->final = 1;
      a->args = ref->args;
      *extra = a;
    }
    return ref2val(mkexp_ref(s, nullptr));
  }
  return mkexp_ref(s, ref->args);
}

}  // namespace

void *mknameref(kvhte *name, kvlstcell *subscripts, kvlstcell *fieldpath) {
  if (!name) return nullptr;
  auto *r = mcnew<kvmcnameref>();
  r->sym = name;
  r->args = subscripts;
  kvmcaccessor *chain = nullptr;
  for (kvlstcell *c = fieldpath; c; c = c->next) {  // newest first: pushing reverses it
    auto *a = static_cast<kvmcaccessor *>(c->item);
    a->next = chain;
    chain = a;
  }
  r->first = chain;
  return r;
}

void *mkaccessor(void *name, kvlstcell *subscripts) {
  auto *a = mcnew<kvmcaccessor>();
  auto bits = reinterpret_cast<uintptr_t>(name);
  a->sym = reinterpret_cast<kvhte *>(bits & ~static_cast<uintptr_t>(1));
  a->final = (bits & 1) || !a->sym;
  a->args = subscripts;
  return a;
}

exprnode *gen_nameref(void *p, int flag) {
  auto *ref = static_cast<kvmcnameref *>(p);
  if (!ref || !ref->sym) return nullptr;
  kvmcaccessor *extra;
  exprnode *v = basevalue(ref, flag, &extra);
  std::string prev = ref->sym->name ? nsqualname(ref->sym, 0) : "internal";
  if (extra) {
    extra->next = ref->first;
    ref->first = extra;
  }
  for (kvmcaccessor *a = ref->first; a && v; a = a->next) {
    kvhte *s = accessorsym(a);
    if (!s) {
      if (!a->args) mcinterr("gen_nameref", "double NULL!");
      prev += "()";
      v = mkexp_field(mcintern(prev.c_str()), v, FIELD_NONE, a->args, 0);
      continue;
    }
    const char *name = s->name ? s->name : "";
    std::string qual = nsqualname(s, 0);
    uint32_t code = v->code & EXP_VALMASK;
    if (expstruct(v) == EXS_ARRAY && std::strcmp(name, "index") == 0) {
      uint32_t t = 0;
      if (a->next && !a->next->args) {
        kvhte *ns = accessorsym(a->next);
        long bt = kwbasetype(ns), ks = kwstructure(ns);
        if (bt >= 0)
          t = 0x43000 | static_cast<uint32_t>(bt);
        else if (ks >= 0 && ks != 0x3001)
          t = static_cast<uint32_t>(ks);
        if (bt >= 0 || (ks >= 0 && ks != 0x3001)) a = a->next;
      }
      v = mkexp_arrindex(v, a->args, t);
    } else if (code & EXP_STRUCTMASK) {
      v = property(v, name);
    } else if (structof(code) == STRUCT_RECORD) {
      if (kvhte *f = recordfield(code, name))
        v = mkexp_field(mcintern((prev + "." + name).c_str()), v, static_cast<int>(f->value.i >> 12) & 0xfffff, a->args,
                        0);
      else
        v = property(v, name);
    } else if (structof(code) == STRUCT_UNION) {
      long member = unionmember(a, code);
      if (member > 0)
        v = mkexp_field(mcintern((prev + "." + name).c_str()), v, static_cast<int>(member), a->args, 0);
      else
        v = property(v, name);
    } else {
      v = property(v, name);
    }
    prev += ".";
    prev += qual;
  }
  if (!v) return nullptr;
  if (flag) return isprocreftype(exptype(v)) && expstruct(v) == EXS_SCALAR ? v : mkexp_refof(v);
  if (expstruct(v) == EXS_SCALAR && isprocreftype(exptype(v)) && !iscall(v))
    return fctcall_pr(mcintern((prev + "()").c_str()), v, nullptr);
  return v;
}

namespace {

// The step a field or member selection added, when it is given arguments and its value
// is basic, must select in an array.
bool selectsarray(const exprnode *v, const accstep *step, const kvmcaccessor *a) {
  if (!a->args || !v || expgroup(v) != EXP_REF || expstruct(v) != EXS_SCALAR || exptype(v) > EXT_LINEXP) return true;
  return step && (step->kind & MCK_STRUCTMASK) == STRUCT_ARRAY;
}

// The property setter "set<name>" called with the current value and the assigned one.
int setproperty(exprnode *v, const char *name, exprnode *value) {
  std::string setter = std::string("set") + name;
  kvhte *f = nslookupl(setter.data(), setter.size(), KVDICO_FINDONLY);
  if (f && (symstruct(f) == STRUCT_ROUTINE || symstruct(f) == MCK_LIBROUTINE) && !symtype(f)) {
    kvhte *probe = f;
    kvlstcell *args = cons(value, cons(v, nullptr));
    if (check_fctp(&probe, &args, FCTP_TESTONLY)) {
      if (statnode *st = kvksta_call(f, cons(value, cons(v, nullptr)), 0)) {
        st->kind |= STA_STMTCALL;
        appendstat_blk(st);
        return 0;
      }
      return 1;
    }
  }
  propnotfound(v->code & EXP_VALMASK, name);
  return 1;
}

}  // namespace

int setnameref(void *p, long op, exprnode *value) {
  auto *ref = static_cast<kvmcnameref *>(p);
  if (!value || !ref || !ref->sym) return 1;
  kvhte *base = ref->sym;
  if (symstruct(base) == MCK_CURSOR) {
    comperror(MCMSG_109_TRYING_REDEFINE, nsqualname(base, 0));
    return 1;
  }
  // A loop index as a whole: the assignment builder refuses it (or, for an index over
  // objects, assigns the object), before the index is read as its value.
  if (symstruct(base) == MCK_INDEX && !ref->first && !ref->args)
    return buildassign(mkexp_ref(base, nullptr), op, value);
  kvmcaccessor *extra;
  // A routine-reference variable assigned as a whole is the variable, not a call of it.
  exprnode *v = basevalue(ref, ref->first ? 0 : 1, &extra);
  if (extra) {
    extra->next = ref->first;
    ref->first = extra;
  }
  std::string prev = base->name ? nsqualname(base, 0) : "internal";
  for (kvmcaccessor *a = ref->first; a && v; a = a->next) {
    kvhte *s = accessorsym(a);
    uint32_t code = v->code & EXP_VALMASK;
    if (!s) {
      prev += "()";
      v = mkexp_field(mcintern(prev.c_str()), v, FIELD_NONE, a->args, 0);
      continue;
    }
    const char *name = s->name ? s->name : "";
    kvhte *f = structof(code) == STRUCT_RECORD ? recordfield(code, name) : nullptr;
    accstep **end = expgroup(v) == EXP_REF ? &v->f[2].acc : nullptr;
    while (end && *end) end = &(*end)->next;
    long member = structof(code) == STRUCT_UNION ? kwbasetype(s) : -1;
    if (f) {
      v = mkexp_field(mcintern((prev + "." + name).c_str()), v, static_cast<int>(f->value.i >> 12) & 0xfffff, a->args,
                      0);
    } else if (member > 0) {
      if (structof(static_cast<uint32_t>(member)) == STRUCT_UNION ||
          !typeinunion(code, static_cast<uint32_t>(member))) {
        comperror(MCMSG_135_UNION_TYPE_DOES_NOT, typenamestr(code), typenamestr(static_cast<uint32_t>(member)));
        return 1;
      }
      v = mkexp_field(mcintern((prev + "." + name).c_str()), v, static_cast<int>(member), a->args, 0);
    } else if (!a->next && op == 0) {
      return setproperty(v, name, value);
    } else {
      propnotfound(code, name);
      return 1;
    }
    if (v && !selectsarray(v, end ? *end : nullptr, a)) {
      comperror(MCMSG_158_EXPRESSION_CANNOT_ASSIGNED_VALUE);
      return 1;
    }
    prev += ".";
    prev += nsqualname(s, 0);
  }
  if (!v) return 1;
  if (expgroup(v) != EXP_REF) {  // a constant's value, a call's result: not a place
    comperror(MCMSG_158_EXPRESSION_CANNOT_ASSIGNED_VALUE);
    return 1;
  }
  bool basicelement = v->f[1].l && !v->f[2].acc &&
                      (symstruct(v->f[0].sym) == STRUCT_SET || symstruct(v->f[0].sym) == STRUCT_LIST) &&
                      exptype(v) <= EXT_BOOL;
  if (basicelement) {
    comperror(MCMSG_158_EXPRESSION_CANNOT_ASSIGNED_VALUE);
    return 1;
  }
  return buildassign(v, op, value);
}

exprnode *typeprop(long type, kvhte *prop) {
  const char *name = prop && prop->name ? prop->name : "";
  if (std::strcmp(name, "id") != 0) {
    comperror(MCMSG_167_NOT_TYPE_PROPERTY, name);
    return nullptr;
  }
  if (type <= static_cast<long>(MCT_SLOT) || !(kvmcs.compflags & MCF_PACKAGE))
    return mkexp_int(static_cast<int32_t>(type));
  return mkexp_typeid(static_cast<uint32_t>(type), 0);
}

void propnotfound(uint32_t code, const char *name) {
  kvmctype *r = (code & EXP_STRUCTMASK) ? nullptr : typerecof(code);
  if (!r) {
    comperror(MCMSG_129_TYPE_NOT_RECORD, typenamestr(code));
    return;
  }
  if ((r->structure & MCK_STRUCTMASK) == MCT_CURSOR) code = r->structure & MCK_TYPEMASK;
  kvmctype *t = typerecof(code);
  if (t && (t->structure & MCK_STRUCTMASK) == STRUCT_RECORD)
    comperror(MCMSG_128_TYPE_NO_FIELD_NAMED, typenamestr(code), name);
  else
    comperror(MCMSG_129_TYPE_NOT_RECORD, typenamestr(code));
}

exprnode *value_of_ref(exprnode *ref) {
  exprnode *v = ref2val(ref);
  if (v && (v->code & EXP_VALMASK) == EXT_LINCTR && (expgroup(v) == EXP_REF || expgroup(v) == EXP_CALL))
    return mkexp_ctr2lin(v);
  return v;
}

exprnode *subscript_arg(exprnode *e) {
  e = dropcsrstep(e);
  if (isownindex(e)) return static_cast<exprnode *>(e->f[1].l->item);
  return e;
}
