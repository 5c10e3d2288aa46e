// Grammar actions of the declarations block, of type expressions, of index sets and of
// routine headings: they turn what the parser collected into declarations (mcdecl.cpp),
// types (mctypes.cpp) and the storage statements of the current block.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "compiler/front/mcannot.h"
#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mctypes.h"

namespace {

constexpr uint32_t kPublicBlock = 0x4;  // the whole declarations block is public
constexpr uint32_t kShared = 512;

bool inroutine() { return (kvmcs.blkflags & MCB_ROUTINE) != 0; }
bool atglobal() { return !inroutine() && kvmcs.curlevel <= 1; }

// The names of a list built newest first, in source order; a name refused by the
// grammar (null) is left out.
std::vector<void *> sourceorder(kvlstcell *l) {
  std::vector<void *> v;
  for (; l; l = l->next)
    if (l->item) v.push_back(l->item);
  return {v.rbegin(), v.rend()};
}

// A declaration that failed has reported its message; the parse goes on.
kvhte *declare(kvhte *name, uint32_t kind, void *data) {
  kvhte *s = declarename(name, kind, data, 0);
  if (!s) ++kvmcs.nberrors;
  return s;
}

// The symbol a declared name became: the entry itself, or the local record's entry.
exprnode *refto(kvhte *s) { return mkexp_symref(s); }

void newstorage(kvhte *s, kvlstcell *values, uint32_t variant) { appendstat_blk(mksta_newstg(s, values, variant)); }

// A variable kept for the "never used" warning.
void keeplocation(kvhte *s) {
  if (s->level >= 2 || !s->value.ptr) return;
  if ((kvmcs.blkflags & MCB_PUBLIC) && !(kvmcs.compflags & MCF_WARNUNUSED)) return;
  static_cast<kvmcscalar *>(s->value.ptr)->loc = getcurloc(nullptr, 0);
  regprivsym(s);
}

bool shareable(uint32_t type) { return type >= MCT_INT && type <= MCT_BOOL; }

bool notshared(long shared, uint32_t type) {
  if (!shared || shareable(type)) return false;
  comperror(MCMSG_190_VARIABLE_TYPE_CANNOT_SHARED, mctypename(type));
  ++kvmcs.nberrors;
  return true;
}

long typecode(uint32_t kind) { return kind ? static_cast<long>(kind & MCK_TYPEMASK) : -1; }

// A name the annotations written before its declaration go to: a public declaration, a
// package's namespace, or any name of a model compiled for debugging (its locals show).
bool annotatable(const kvhte *s) {
  if (kvmcs.blkflags & MCB_PUBLIC) return true;
  if (s && s->did > 1) return true;
  return (kvmcs.compflags & (MCF_DEBUG | MCF_PACKAGE)) == MCF_DEBUG;
}

// The generated type text of a global entity (locals are not documented).
void docglobal(kvhte *s, int isreq) {
  if (s && atglobal()) docentity(s, "doc.type", isreq);
}

// Makes a routine the subject of the annotations before it and attaches them now,
// noting first whether they hold its syntax.
void annotroutine(kvhte *routine) {
  if (!routine) return;
  setannotsyms(lstcons(&kvmcs.pool, routine, nullptr));
  docsyntaxcheck(1);
  flushannots();
}

}  // namespace

// ---- Declarations block ----

void decl_block_begin() {
  if (kvmcs.blkflags & MCB_PUBLIC) kvmcs.blkflags |= kPublicBlock;
  if (atglobal()) regmcannots(2);  // annotations before the block apply to all of it
}

void decl_block_end() {
  kvmcs.blkflags &= ~(MCB_PUBLIC | kPublicBlock);
  if (atglobal()) regmcannots(3);
}

void public_none() {
  if (!(kvmcs.blkflags & kPublicBlock)) kvmcs.blkflags &= ~(MCB_PUBLIC | kPublicBlock);
}

void public_item() {
  if (atglobal())
    kvmcs.blkflags |= MCB_PUBLIC;
  else
    comperror(MCMSG_164_LOCAL_SYMBOL_CANNOT_MADE);
}

long shared_item() {
  if (atglobal()) return kShared;
  comperror(MCMSG_191_LOCAL_SYMBOL_CANNOT_SHARED);
  ++kvmcs.nberrors;
  return 0;
}

void name_eq_mark(kvhte *name) {
  if (atglobal() && name) {
    if (annotatable(name))
      setannotsyms(lstcons(&kvmcs.pool, name, nullptr));
    else
      regmcannots(1);
  }
  if (name && name->type == 0) name->type = MCK_UNDEFINED;
}

// Annotations before names none of which takes them are dropped, not handed on to
// whatever is declared next.
void names_mark(kvlstcell *names) {
  kvlstcell *targets = nullptr;
  for (void *n : sourceorder(names))
    if (annotatable(static_cast<kvhte *>(n))) targets = lstcons(&kvmcs.pool, n, targets);
  if (targets)
    setannotsyms(targets);
  else
    regmcannots(1);
}

namespace {

// Declares a named constant; the symbol to document (null: nothing declared).
kvhte *defineconst(kvhte *name, exprnode *value) {
  uint32_t t = exptype(value), st = expstruct(value);
  if (expgroup(value) == EXP_CONST && st == EXS_SCALAR && t >= EXT_INT && t <= EXT_BOOL) {
    if (name->type == MCK_UNDEFINED) name->type = 0;
    if (name->type == 0 && name->level != kvmcs.curlevel && name->level > 0) {
      kvmcns *ns = nsrecord(name->did);
      if (ns) kvchlevhte(ns->dico, name, kvmcs.curlevel);
    }
    docconst(name, "doc.const", value);  // defconst takes the value over and frees it
    if (defconst(name, value, 1)) {
      ++kvmcs.nberrors;
      return nullptr;
    }
    return name;
  }
  if ((st == EXS_SET || st == EXS_RANGE) && t) {
    uint32_t kind = (st == EXS_SET ? STRUCT_SET | MCK_HASHED : STRUCT_SET) | t;
    kvhte *grp = expgroup(value) == EXP_REF ? value->f[0].sym : nullptr;
    // A global name shares the constant (folded where it is read); a routine's local
    // constant set is an ordinary local made from the value.
    exprnode *cst = cstvalueof(value);
    if (grp && grp->name && grp->name[0] == '{' && cst != value && !inroutine()) {
      auto *r = mcnew<kvmcsetrec>();  // the name shares the constant's contents
      r->owner = grp;
      r->cstvalue = cst;
      kvhte *s = declare(name, kind, r);
      // The group itself is compiled in place wherever it is used and has no storage:
      // the name gets its own, made once from the constant, so that every use (arrays
      // indexed by it among them) sees the one set.
      if (s) newstorage(s, lstcons(&kvmcs.pool, value, nullptr), 0);
      return s;
    }
    kvhte *s = declare(name, kind, nullptr);
    if (s) newstorage(s, lstcons(&kvmcs.pool, value, nullptr), 0);
    return s;
  }
  if (st == EXS_LIST && expgroup(value) == EXP_CONST) {
    exprnode *g = inroutine() ? value : cstlistgrp(value);  // a routine's list: a plain local
    kvhte *grp = expgroup(g) == EXP_REF ? g->f[0].sym : nullptr;
    const uint32_t elem = declared_list_type(value);  // an untyped empty list: any
    if (grp) {
      auto *r = static_cast<kvmcsetrec *>(grp->value.ptr);
      return declare(name, STRUCT_LIST | elem, r);
    }
    // A routine's list is made from the whole constant: a local's storage statement
    // takes one initial value.
    kvlstcell *init = inroutine() ? lstcons(&kvmcs.pool, value, nullptr) : value->f[0].l;
    kvhte *s = declare(name, STRUCT_LIST | elem, nullptr);
    if (s) newstorage(s, init, 0);
    return s;
  }
  if (st == EXS_SCALAR && t >= EXT_INT && t <= EXT_BOOL) {
    kvhte *s = declare(name, STRUCT_REF | t, nullptr);
    if (s) {
      s->type |= MCK_MARK;
      appendstat_blk(mksta_asgn(ASGN_SET, refto(s), value));
    }
    return s;
  }
  if (st == EXS_SCALAR && t >= MCT_FIRST && typesymof(t)) {  // a value of a user type: a reference to it
    uint32_t ref = newcsrtype(t) & MCK_TYPEMASK;
    exprnode *v = dropcsrstep(value);
    // A reference read from another name is shared as it is; any other value (a new
    // object, a routine's result) is interned, so that the name holds a reference
    // cursor and never the bare object.
    if (exptype(v) != ref && !(v = mkexp_cstmodtype(v))) {
      ++kvmcs.nberrors;
      return nullptr;
    }
    kvhte *s = declare(name, STRUCT_REF | ref, nullptr);
    if (s) {
      s->type |= MCK_MARK;
      appendstat_blk(mksta_asgn(ASGN_CURSOR, refto(s), v));
    }
    return s;
  }
  comperror(MCMSG_114_UNKNOWN_TYPE_CONSTANT, name->name ? name->name : "");
  ++kvmcs.nberrors;
  return nullptr;
}

}  // namespace

void declare_const(kvhte *name, exprnode *value) {
  if (!name || !value) return;
  docglobal(defineconst(name, value), 0);
}

void declare_vars(kvlstcell *names, long shared, long type) {
  auto t = static_cast<uint32_t>(type);
  if (notshared(shared, t & MCK_TYPEMASK)) return;
  for (void *n : sourceorder(names)) {
    kvhte *s = declare(static_cast<kvhte *>(n), STRUCT_REF | t, nullptr);
    if (!s) continue;
    uint32_t code = t & MCK_TYPEMASK;
    if (symstruct(s) == STRUCT_REF && (code == MCT_MPVAR || code == MCT_LINCTR || code >= MCT_FIRST)) {
      statnode *c = mkstat(refto(s), STA_CREATE);
      if (shared) c->kind |= 0x200;
      appendstat_blk(c);
    } else if (symstruct(s) != STRUCT_REF) {
      newstorage(s, symstruct(s) == STRUCT_ARRAY ? static_cast<kvmcarray *>(s->value.ptr)->ndxlist : nullptr, 0);
    }
    keeplocation(s);
    docglobal(s, 0);
    if (shared) kvmcs.sharedsyms = lstcons(&kvmcs.pool, s, kvmcs.sharedsyms);
  }
}

void declare_arrays(kvlstcell *names, long shared, long storage, kvlstcell *indexsets, long type) {
  auto t = static_cast<uint32_t>(type) & MCK_TYPEMASK;
  if (notshared(shared, t)) return;
  if (shared && (storage & 0x20000) && !(storage & MCK_HASHED) && lstlen(indexsets) > 2) {
    comperror(MCMSG_193_SHARED_HASHMAP_ARRAY_CANNOT);
    ++kvmcs.nberrors;
    return;
  }
  if (shared && sharedindices(indexsets)) {
    comperror(MCMSG_192_INDICES_SHARED_ARRAY_MUST);
    ++kvmcs.nberrors;
    return;
  }
  for (void *n : sourceorder(names)) {
    kvhte *s = declare(static_cast<kvhte *>(n), static_cast<uint32_t>(storage) | t | STRUCT_ARRAY, indexsets);
    if (!s) continue;
    newstorage(s, indexsets, shared ? 0x200 : 0);
    keeplocation(s);
    docglobal(s, 0);
    if (shared) kvmcs.sharedsyms = lstcons(&kvmcs.pool, s, kvmcs.sharedsyms);
  }
}

void declare_sets(kvlstcell *names, long shared, long storage, long type) {
  auto t = static_cast<uint32_t>(type) & MCK_TYPEMASK;
  if (notshared(shared, t)) return;
  // A declared set takes assignments with or without `dynamic': only the named constant
  // sets (declare_const) are fixed.
  (void)storage;
  uint32_t kind = STRUCT_SET | MCK_DYNAMIC | MCK_HASHED | t;
  for (void *n : sourceorder(names))
    if (kvhte *s = declare(static_cast<kvhte *>(n), kind, nullptr)) {
      newstorage(s, nullptr, shared ? 0x200 : 0);
      docglobal(s, 0);
    }
}

void declare_ranges(kvlstcell *names, long shared, long) {
  for (void *n : sourceorder(names))
    if (kvhte *s = declare(static_cast<kvhte *>(n), STRUCT_SET | MCK_DYNAMIC | MCT_INT, nullptr)) {
      newstorage(s, nullptr, shared ? 0x200 : 0);
      docglobal(s, 0);
    }
}

void declare_lists(kvlstcell *names, long shared, long type) {
  auto t = static_cast<uint32_t>(type) & MCK_TYPEMASK;
  if (notshared(shared, t)) return;
  for (void *n : sourceorder(names))
    if (kvhte *s = declare(static_cast<kvhte *>(n), STRUCT_LIST | t, nullptr)) {
      newstorage(s, nullptr, shared ? 0x200 : 0);
      docglobal(s, 0);
    }
}

// ---- Type declarations ----

int declare_typedef(kvhte *name, long type) {
  if (!name) return 1;
  if (!atglobal()) {
    comperror(MCMSG_130_TYPE_DEFINITION_CANNOT_LOCAL);
    return 1;
  }
  auto code = static_cast<uint32_t>(type) & MCK_TYPEMASK;
  if ((kvmcs.blkflags & MCB_PUBLIC) && typesymof(code) && isprivate(typesymof(code))) {
    comperror(MCMSG_176_ONLY_PUBLIC_TYPE_ALLOWED);
    return 1;
  }
  if (name->type == MCK_UNDEFINED) name->type = 0;
  declaretype(name, code);
  doctypedef(name, "doc.typedef");
  return 0;
}

void redefine_type(kvhte *name, long type) {
  auto code = static_cast<uint32_t>(type) & MCK_TYPEMASK;
  bool pub = (kvmcs.blkflags & MCB_PUBLIC) != 0;
  if (symtype(name) == code && isprivate(name) != pub) return;
  comperror(MCMSG_109_TRYING_REDEFINE, nsqualname(name, 0));
  ++kvmcs.nberrors;
}

long typename_type(kvhte *name) {
  if (!name) return -1;
  int code = findtypnum(name);
  if ((kvmcs.compflags & MCF_PACKAGE) && (kvmcs.blkflags & MCB_PUBLIC) && isprivate(name)) {
    comperror(MCMSG_176_ONLY_PUBLIC_TYPE_ALLOWED);
    return -1;
  }
  return code;
}

long constant_type(kvhte *name) {
  long code = typename_type(name);
  if (code < 0 || !chkcsttype(static_cast<uint32_t>(code))) return -1;
  return typecode(newcsrtype(static_cast<uint32_t>(code)));
}

long range_type(int dynamic) { return typecode(newsettype(MCT_INT, dynamic ? 0 : 1)); }
long set_type(int dynamic, long elem) {
  return typecode(newsettype(static_cast<uint32_t>(elem) | MCK_HASHED, dynamic));
}
long list_type(long elem) { return typecode(newlisttype(static_cast<uint32_t>(elem))); }

long array_type(long storage, kvlstcell *indexsets, long elem) {
  uint32_t word = static_cast<uint32_t>(storage) | (static_cast<uint32_t>(elem) & MCK_TYPEMASK) | STRUCT_ARRAY;
  return typecode(newarrtype(word, indexsets, -1, 0));
}

// ---- Index sets ----

void *index_set_expr(exprnode *e) {
  if (!e) return nullptr;
  uint32_t st = expstruct(e);
  if (st != EXS_SET && st != EXS_RANGE) {
    if (st == EXS_SCALAR && exptype(e) == EXT_INT)
      comperror(MCMSG_168_EXPECTED_HERE, "..");
    else
      comperror(MCMSG_125_SET_EXPRESSION_EXPECTED);
    return nullptr;
  }
  return ndxset(nullptr, e);
}

void *index_set_type(long type) {
  auto t = static_cast<uint32_t>(type) & MCK_TYPEMASK;
  exprnode *empty = t == MCT_INT ? mkexp_const_rngset(nullptr, nullptr, 1) : mkexp_constset(t, nullptr, 1);
  return ndxset(nullptr, empty);
}

long anon_set_type(long elem) {
  return elem ? static_cast<long>(STRUCT_SET | MCK_DYNAMIC | MCK_HASHED | (static_cast<uint32_t>(elem) & MCK_TYPEMASK))
              : static_cast<long>(STRUCT_SET | MCK_DYNAMIC | MCT_INT);
}

void *index_set_named(kvhte *name, long kind) {
  kvhte *s = declare(name, static_cast<uint32_t>(kind), nullptr);
  if (!s) return nullptr;
  newstorage(s, nullptr, 0);
  return refto(s);
}

void *index_set_typename(kvhte *name, kvhte *type) {
  kvmctype *r = type ? typerec(type) : nullptr;
  if (!r || (r->structure & MCK_STRUCTMASK) != STRUCT_SET) {
    comperror(MCMSG_133_NOT_SET_TYPE, type ? nsqualname(type, 0) : "");
    return nullptr;
  }
  return index_set_named(name, STRUCT_REF | symtype(type));
}

// ---- Routines ----

namespace {

int openroutineblock(uint32_t bodyflag) {
  if (inroutine()) {
    comperror(MCMSG_160_DEFINITION_FUNCTIONS_PROCEDURES_CANNOT);
    return 1;
  }
  openblock(0, 1, kvmcs.blkflags | bodyflag);
  return 0;
}

}  // namespace

int routine_open(uint32_t bodyflag) { return openroutineblock(bodyflag); }

// The lexer keeps newlines significant: the heading's newline is the parser's
// lookahead after a routine name without parameters, and a parameter list continues
// across lines after its commas anyway.
int routine_head_open(uint32_t bodyflag) { return openroutineblock(bodyflag); }

kvhte *open_routine(long result, void *name, kvlstcell *params, int) {
  auto bits = reinterpret_cast<uintptr_t>(name);
  auto *sym = reinterpret_cast<kvhte *>(bits & ~static_cast<uintptr_t>(1));
  kvmcloc *loc = getcurloc(nullptr, 1);
  kvhte *r = openproc(static_cast<uint32_t>(result), sym, params, static_cast<uint32_t>(bits & 1));
  if (!r) {
    ++kvmcs.nberrors;
    return nullptr;
  }
  if (!procrec(r)->loc) procrec(r)->loc = loc;
  // The parameters were counted as locals of the frame when the parser declared them,
  // before the routine was open; they belong to the routine's parameter list, which
  // closeproc counts (a variable-arguments list is no parameter: it stays a local).
  int counted = 0;
  for (kvlstcell *c = params; c; c = c->next) ++counted;
  counted = std::min(counted, static_cast<int>(procrec(r)->nbparams));
  if (counted && kvmcs.frameblock && kvmcs.frameblock->nblocals >= counted) unreglocvar(counted, kvmcs.frameblock);
  return r;
}

kvhte *routine_head_done(kvhte *routine) {
  setlexmode(kvmcs.options & 1);
  kvmcs.blkflags &= ~MCB_PUBLIC;
  return routine;
}

void routine_annots(kvhte *routine) { annotroutine(routine); }

void routine_body_begin(kvhte *routine) {
  kvmcloc *loc = routine ? procrec(routine)->loc : nullptr;
  insertstat_blk(mksta_line(nullptr, loc ? loc->line : srcline_now()));
  docroutine(routine, nullptr, 0);
  initvarargs(routine);
}

void declare_routine(kvhte *routine) {
  annotroutine(routine);
  docroutine(routine, nullptr, 0);
  closeproc(1);
}

void forward_routine(kvhte *) {
  closeproc(1);
  kvmcs.blkflags &= ~MCB_PUBLIC;
}

void routine_kind_clash(int function) {
  comperror(function ? MCMSG_137_PROCEDURE_CANNOT_OVERLOADED_FUNCTION : MCMSG_137_FUNCTION_CANNOT_OVERLOADED_PROCEDURE);
  ++kvmcs.nberrors;
}

kvlstcell *routine_params(kvlstcell *names, long kind, long type, kvlstcell *) {
  uint32_t k = static_cast<uint32_t>(kind) | (static_cast<uint32_t>(type) & MCK_TYPEMASK);
  std::vector<void *> v = names ? sourceorder(names) : std::vector<void *>{nullptr};
  kvlstcell *out = nullptr;
  for (void *n : v)
    if (kvhte *p = declare(static_cast<kvhte *>(n), k, nullptr)) out = lstcons(&kvmcs.pool, p, out);
  return lstrev(out);
}

kvlstcell *array_param(kvlstcell *names, kvlstcell *indexsets, long type) {
  if (names && names->next) {
    comperror(MCMSG_163_ARRAY_DECLARATIONS_FORM_LIST);
    ++kvmcs.nberrors;
    return nullptr;
  }
  kvhte *n = names ? static_cast<kvhte *>(names->item) : nullptr;
  kvhte *p = declare(n, STRUCT_ARRAY | (static_cast<uint32_t>(type) & MCK_TYPEMASK), indexsets);
  if (!p) return nullptr;
  appendstat_blk(mkstat(p, STA_TABNDX));
  return lstcons(&kvmcs.pool, p, nullptr);
}

int varargs_param(kvlstcell *groups, kvlstcell *names, kvlstcell **params) {
  *params = groups;
  if (names && names->next) {
    comperror(MCMSG_222_INVALID_VARIABLE_ARGUMENTS_DEFINITION);
    return 1;
  }
  kvhte *any = kvfindstring(kvmcs.maindict, "any", KVDICO_FINDONLY);
  uint32_t anycode = any && symstruct(any) == STRUCT_USRTYPE ? symtype(any) : 0;
  kvhte *n = names ? static_cast<kvhte *>(names->item) : nullptr;
  kvhte *p = declare(n, STRUCT_LIST | MCK_MARK | anycode, nullptr);
  if (!p) return 1;
  *params = lstconcat(groups, lstcons(&kvmcs.pool, p, nullptr));
  return 0;
}

// ---- Names ----

kvhte *existing_decl_name(kvhte *s) {
  if (!s) return nullptr;
  if (s->did > 1) {  // a package's namespace (namespace 1 holds the model's own privates)
    if (s->level >= 2 || isprivate(s)) return kvfindstring(kvmcs.maindict, s->name, kvmcs.curlevel);
    comperror(MCMSG_109_TRYING_REDEFINE, nsqualname(s, 0));
    ++kvmcs.nberrors;
    return nullptr;
  }
  // Refused as soon as the name is read, so that the message points at it; a
  // requirement is checked against its declaration when that is complete, and a constant
  // against its value (the same value may be declared again).
  if (declaredinframe(s) && s->type != MCK_UNDEFINED && symstruct(s) != STRUCT_CONST &&
      !(kvmcs.blkflags & MCB_IMPORT) && !isreqmt(s)) {
    comperror(MCMSG_109_TRYING_REDEFINE, nsqualname(s, 0));
    ++kvmcs.nberrors;
    return nullptr;
  }
  if (s->level < kvmcs.curlevel && s->level == 2 && inroutine() && s->type != 0) {
    comperror(MCMSG_165_DECLARATION_HIDES_PARAMETER, s->name);
    ++kvmcs.nberrors;
  }
  return s;  // declarename shadows or moves the names of other levels
}

kvhte *qualified_decl_name(kvhte *s) {
  if (kvmcs.curlevel >= 2) {
    comperror(MCMSG_182_QUALIFIED_NAME_ONLY_IDENTIFY);
    return nullptr;
  }
  return s;
}

kvhte *existing_qualified_name(kvhte *s) {
  if ((kvmcs.blkflags & MCB_IMPORT) || isreqmt(s)) return s;
  comperror(MCMSG_109_TRYING_REDEFINE, nsqualname(s, 0));
  ++kvmcs.nberrors;
  return nullptr;
}

void *qualified_mark(kvhte *s) { return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(s) | 1); }

int private_use(kvhte *s) {
  if (!s || s->did <= 1 || !isprivate(s)) return 0;
  comperror(MCMSG_185_PRIVATE_SYMBOL_CANNOT_USED, nsqualname(s, 0));
  return 1;
}

// ---- Problem, union and routine types ----

namespace {

bool problemtype(kvhte *t) {
  kvmctype *r = t && (symstruct(t) == STRUCT_USRTYPE || symstruct(t) == STRUCT_NATTYPE) ? typerec(t) : nullptr;
  if (r && (r->flags & MCTF_PROBLEM)) return true;
  comperror(MCMSG_207_PROBLEM_REFERENCE_TYPE_EXPECTED);
  return false;
}

}  // namespace

long problem_type(kvhte *name) { return problemtype(name) ? findtypnum(name) : -1; }

long problem_combo(kvhte *first, kvlstcell *names) {
  kvlstcell *list = nullptr;
  for (kvlstcell *c = names; c; c = c->next) {
    if (!problemtype(static_cast<kvhte *>(c->item))) return -1;
    list = lstcons(&kvmcs.pool, c->item, list);
  }
  if (!problemtype(first)) return -1;
  return typecode(newprobtype(lstcons(&kvmcs.pool, first, list)));
}

long union_type(long first, kvlstcell *members) {
  kvlstcell *list = gramconsint(first, lstrev(lstcopy(&kvmcs.pool, members)));
  return typecode(newuniontype(list));
}

void routine_type_open() { openblock(0, 1, kvmcs.blkflags); }

long routine_type(int hasparams, kvlstcell *params, long result) {
  int nb = 0, flags = 0;
  const char *sig = hasparams ? bldsignature(params, &nb, &flags) : nullptr;
  if (hasparams) closeblock();
  return typecode(getproctype(static_cast<int32_t>(result), nb, sig));
}

// ---- Requirements of packages ----

void routine_block_open(int) { openblock(0, 1, kvmcs.blkflags); }

void require_routine(kvhte *routine) {
  annotroutine(routine);
  docroutine(routine, nullptr, 1);
  closeproc(1);
}

void require_vars(kvlstcell *names, long kind, long type, kvlstcell *indexsets) {
  auto k = static_cast<uint32_t>(kind);
  auto t = static_cast<uint32_t>(type) & MCK_TYPEMASK;
  uint32_t word = (k & MCK_STRUCTMASK) == STRUCT_SET && !(k & MCK_DYNAMIC) ? (k | MCK_HASHED | t) : (k | t);
  if (k == (STRUCT_SET | MCK_DYNAMIC)) word = STRUCT_SET | MCK_DYNAMIC | MCT_INT;
  for (void *n : sourceorder(names)) docglobal(declare(static_cast<kvhte *>(n), word, indexsets), 1);
}

void require_record(kvhte *name, int, kvlstcell *fields) {
  if (name && name->type == MCK_UNDEFINED) name->type = 0;
  if (!defrecord(name, fields))
    ++kvmcs.nberrors;
  else
    doctypedef(name, "doc.typedef");
}
