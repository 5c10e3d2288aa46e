// Module symbols: a module's description table turned into dictionary symbols when a
// model uses it. Its types become module types with their service flags, its constants
// named constants, its routines overloaded module-routine symbols with signatures and
// deprecation versions, and its "@" routines operators of its types under the keys the
// operator builders look up ("@+|text,|text"). Namespace groups and the module's
// compiler annotations are applied too.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmodimport.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"

namespace {

// Record flags of a module type beyond the type registry's (mctypes.h).
constexpr uint32_t MTF_COPYPLAIN = 0x10;
constexpr uint32_t MTF_COPYCST = 0x20;
constexpr uint32_t MTF_0x20 = 0x800;
constexpr uint32_t MTF_ORDERED = 0x1000;
constexpr uint32_t MTF_0x100 = 0x2000;
constexpr uint32_t MTF_EXTENSION = 0x200;
constexpr uint32_t MTF_NAMED = 0x8000;
constexpr uint32_t MTF_PROBKEEP = 0x10 | 0x20 | 0x40;

// Special slots of kvmodtype.
constexpr int SLOT_UNDERSCORE = 4;
constexpr int SLOT_COPY = 5;

constexpr int OPNAME_MAX = 509;

struct Publication {
  kvmclib *lib;
  const int *deprecations;  // service 21: {code, version} pairs ending with code 0
};

// Reports an item of the module that is skipped; an error fails the parse.
template <class... Args>
void skipped(int index, Args... args) {
  comperror(index, args...);
  if (mcmsgtable[index].severity == MCSEV_ERROR) counterror();
}

void redefinition(const char *name, const kvmclib *lib) {
  skipped(MCMSG_302_SYMBOL_CANNOT_DEFINED_REDEFINITION, name, lib->name);
}

// The entry of a name at the current level, created when new.
kvhte *entryof(const char *name) { return kvfindstring(kvmcs.maindict, name, kvmcs.curlevel); }

// Record flags of a module type from its type entry.
uint32_t typeflags(const kvdsotype &t, const kvmclib *lib) {
  uint32_t f = 0;
  if (t.tostring) f |= MCTF_TEXTOUT;
  if (t.fromstring) f |= MCTF_TEXTIN;
  if (t.copy) {
    if (t.flags & KVDSO_TF_COPYAPPEND) {
      f |= MCTF_COPY;
    } else {
      f |= MCTF_COPY | MTF_COPYPLAIN;
      if (t.flags & KVDSO_TF_COPYCST) f |= MTF_COPYCST;
      if (t.flags & KVDSO_TF_0x100) f |= MTF_0x100;
    }
  }
  if (t.compare) {
    f |= MCTF_COMPARE;
    if (t.flags & KVDSO_TF_ORDERED) f |= MTF_ORDERED;
  }
  if (t.flags & KVDSO_TF_PROBEXT) f |= MCTF_PROBLEM;
  if (t.flags & KVDSO_TF_0x20) f |= MTF_0x20;
  if ((t.flags & KVDSO_TF_ARRINDEX) && kvdsoserviceof(lib->handle, KVDSO_SVC_ARRINDEX)) f |= MCTF_INDEX;
  if (t.flags & KVDSO_TF_NAMED) f |= MTF_NAMED;
  return f;
}

// A problem-extension type "base.extension" joins its base problem type.
void extendproblem(kvhte *ext, kvmctype *rec) {
  const char *name = ext->name;
  const char *dot = std::strrchr(name, '.');
  kvhte *base = dot ? kvfindstringl(kvmcs.maindict, name, static_cast<size_t>(dot - name), KVDICO_FINDONLY) : nullptr;
  kvmctype *b =
      base && (symstruct(base) == STRUCT_USRTYPE || symstruct(base) == STRUCT_NATTYPE) ? typerec(base) : nullptr;
  if (!b || !(b->flags & MCTF_PROBLEM)) {
    std::string basename = dot ? std::string(name, dot) : std::string(name);
    skipped(MCMSG_309_PROBLEM_TYPE_UNKNOWN_EXTENSION, basename.c_str(), dot ? dot + 1 : name);
    return;
  }
  b->extcomps = lstappend(&kvmcs.pool, ext, b->extcomps);
  rec->flags |= MTF_EXTENSION;
  b->flags &= ~(MTF_PROBKEEP & ~rec->flags);
}

// A type of the module's table as a type name of the compilation: its symbol, or null
// when the name is taken (reported) or the type cannot be named.
kvhte *publishtype(kvmclib *lib, const kvdsotype &t) {
  if (!t.name || !*t.name || !t.create) return nullptr;
  if (!t.name[1] && std::strchr("ibrsvc", t.name[0])) return nullptr;
  kvhte *e = entryof(t.name);
  if (e->type != 0) {
    redefinition(t.name, lib);
    return nullptr;
  }
  if (e->level != kvmcs.curlevel) kvchlevhte(kvmcs.maindict, e, kvmcs.curlevel);
  auto *m = mcnew<kvmodtype>();
  m->sym = e;
  m->code = t.code;
  m->lib = lib;
  for (int &s : m->special) s = -1;
  for (auto &a : m->aggr) a.pos = -1;
  auto *rec = mcnew<kvmctype>();
  rec->flags = typeflags(t, lib);
  rec->owner = e;
  rec->structure = static_cast<uint32_t>(t.code);  // the code within its module
  rec->w1.module = lib;
  rec->modtype = m;
  e->type = STRUCT_NATTYPE | MCT_UNREG;
  e->value.ptr = rec;
  if (t.flags & KVDSO_TF_PROBEXT) extendproblem(e, rec);
  return e;
}

void publishtypes(kvmclib *lib) {
  for (int i = 0; i < lib->table->ntypes; ++i) publishtype(lib, lib->table->types[i]);
}

void publishconsts(kvmclib *lib) {
  for (int i = 0; i < lib->table->nconst; ++i) {
    const kvdsoconst &c = lib->table->consts[i];
    if (!c.name || !*c.name) continue;
    kvhte *e = entryof(c.name);
    if (e->type != 0) {
      redefinition(c.name, lib);
      continue;
    }
    switch (c.type) {
      case MCT_INT:
        e->value.i = static_cast<int32_t>(reinterpret_cast<intptr_t>(c.value));
        break;
      case MCT_REAL: {
        auto *cell = mcnew<double>();
        *cell = *static_cast<const double *>(c.value);
        e->value.ptr = cell;
        break;
      }
      case MCT_STRING:
        e->value.ptr = const_cast<char *>(mcintern(static_cast<const char *>(c.value)));
        break;
      case MCT_BOOL:
        e->value.i = static_cast<int32_t>(reinterpret_cast<intptr_t>(c.value)) != 0;
        break;
      default:
        skipped(MCMSG_303_WRONG_TYPE_SYMBOL, c.name, lib->name);
        continue;
    }
    if (e->level != kvmcs.curlevel) kvchlevhte(kvmcs.maindict, e, kvmcs.curlevel);
    e->type = STRUCT_CONST | static_cast<uint32_t>(c.type);
  }
}

// Result type of a routine entry as a kind word's type field: a basic type, 0 for a
// procedure, MCT_UNREG for a type named in the signature.
uint32_t resulttype(const kvdsofct &f) {
  uint32_t t = static_cast<uint32_t>(f.type) & MCK_TYPEMASK;
  return t <= MCT_LINCTR ? t : MCT_UNREG;
}

// Parameter part of a module signature: after "result:" for a named result type.
const char *paramsig(const char *sig, uint32_t result) {
  sig = sig ? sig : "";
  if (result > MCT_SLOT)
    if (const char *colon = std::strchr(sig, ':')) return colon + 1;
  return sig;
}

// Parameter signature of an overload already in the dictionary.
const char *paramsigof(const kvhte *s) {
  if (symstruct(s) == STRUCT_ROUTINE) return procrec(s)->signature ? procrec(s)->signature : "";
  auto *r = static_cast<const kvmclibproc *>(s->value.ptr);
  return paramsig(r ? r->signature : nullptr, symtype(s));
}

// Enters a routine of the module under a dictionary entry: 1 inserted, 0 rejected.
int insertfct(kvhte *entry, Publication &pub, int position) {
  const kvdsofct &f = pub.lib->table->fcts[position];
  const uint32_t result = resulttype(f);
  const char *name = entry->name;
  if (symstruct(entry) == MCK_UNDEFINED && entry->type != 0) {
    redefinition(name, pub.lib);
    return 0;
  }
  if (entry->type != 0) {
    if (symstruct(entry) != STRUCT_ROUTINE && symstruct(entry) != MCK_LIBROUTINE) {
      redefinition(name, pub.lib);
      return 0;
    }
    const char *params = paramsig(f.signature, result);
    for (kvhte *s = entry; s; s = s->next_same) {
      if ((symtype(s) != 0) != (result != 0) || std::strcmp(paramsigof(s), params) == 0) {
        redefinition(name, pub.lib);
        return 0;
      }
    }
    entry = kvduphtentry(kvmcs.maindict, entry, std::max(kvmcs.curlevel, static_cast<int>(entry->level)));
  } else if (entry->level != kvmcs.curlevel) {
    kvchlevhte(kvmcs.maindict, entry, kvmcs.curlevel);
  }
  int deprecated = 0;
  while (pub.deprecations && pub.deprecations[0] != 0 && pub.deprecations[0] < f.code) pub.deprecations += 2;
  if (pub.deprecations && pub.deprecations[0] != 0 && pub.deprecations[0] == f.code) deprecated = pub.deprecations[1];

  const char *sig = f.signature ? f.signature : "";
  const size_t len = std::strlen(sig);
  uint32_t kind = MCK_LIBROUTINE | result;
  if (len && sig[len - 1] == '*') kind |= MCK_DYNAMIC;
  if (result > MCT_SLOT && (f.type & KVDSO_FCT_PASSFLAG)) kind |= KVDSO_FCT_PASSFLAG;
  auto *rec = mcnew<kvmclibproc>();
  rec->src = reinterpret_cast<uintptr_t>(pub.lib);
  rec->numcount = static_cast<uint32_t>(position) << 8 | (static_cast<uint32_t>(f.nparams) & 0xff);
  rec->signature = len ? mcintern(sig) : nullptr;
  rec->extra = reinterpret_cast<void *>(static_cast<intptr_t>(deprecated));
  entry->type = kind;
  entry->value.ptr = rec;
  return 1;
}

// One item of a module signature at p: its length, the type symbol of a "|name|" item
// in *type (null otherwise); 0 at the end or for an item without a canonical code.
size_t sigitem(const char *p, char *code, kvhte **type) {
  *type = nullptr;
  switch (*p) {
    case 's':
    case 'S':
      *code = 's';
      return 1;
    case 'b':
      *code = 'b';
      return 1;
    case 'c':
    case 'i':
    case 'r':
    case 'v':
      *code = 'n';
      return 1;
    case '|': {
      const char *end = std::strchr(p + 1, '|');
      if (!end || end == p + 1) return 0;
      *type = kvfindstringl(kvmcs.maindict, p + 1, static_cast<size_t>(end - p - 1), KVDICO_FINDONLY);
      *code = '|';
      return static_cast<size_t>(end - p + 1);
    }
    default:
      return 0;
  }
}

// The module type of this module that a routine returns, or null.
kvmodtype *ownresult(const kvdsofct &f, const kvmclib *lib) {
  if (resulttype(f) != MCT_UNREG || !f.signature) return nullptr;
  const char *colon = std::strchr(f.signature, ':');
  if (!colon) return nullptr;
  kvhte *t = kvfindstringl(kvmcs.maindict, f.signature, static_cast<size_t>(colon - f.signature), KVDICO_FINDONLY);
  kvmodtype *m = t ? modtypeof(t) : nullptr;
  return m && m->lib == lib ? m : nullptr;
}

// Parameter types of an operator: the type symbols of its module-type parameters
// (null for other parameters) and their number; -1 when a parameter has no code.
int optypes(const kvdsofct &f, kvhte **types, int max) {
  const char *p = paramsig(f.signature, resulttype(f));
  int n = 0;
  while (*p) {
    char code;
    kvhte *t;
    size_t len = sigitem(p, &code, &t);
    if (!len || n == max) return -1;
    types[n++] = t;
    p += len;
  }
  return n;
}

kvmodtype *modtypeofsym(kvhte *t) { return t ? modtypeof(t) : nullptr; }

// Fills the aggregation slot of the result type when both operands are module types
// and one of them is the result type.
void aggregation(const kvdsofct &f, kvmclib *lib, int position, int slot) {
  kvmodtype *res = ownresult(f, lib);
  kvhte *types[2];
  if (!res || optypes(f, types, 2) != 2 || !modtypeofsym(types[0]) || !modtypeofsym(types[1])) return;
  if (types[0] != res->sym && types[1] != res->sym) return;
  kvhte *other = types[0] == res->sym ? types[1] : types[0];
  auto &a = res->aggr[slot];
  if (!a.optype) {
    a.optype = other;
    a.pos = position;
  } else if (a.optype != other) {
    a.pos = -1;  // two operand types: ambiguous
  }
}

// An implicit conversion "@&I" to the type from the basic type after ":": 0, or 1 when
// the source type is not one a conversion can start from.
int implicitconv(const kvdsofct &f, kvmodtype *target) {
  const char *colon = std::strchr(f.signature, ':');
  static const char letters[] = "irsbvc";
  char c = colon ? colon[1] : 0;
  if (c == 'S') c = 's';
  const char *at = c ? std::strchr(letters, c) : nullptr;
  if (!at || colon[2] != 0) return 1;
  typerec(target->sym)->convfrom[at - letters] = 1;
  return 0;
}

void publishoperator(Publication &pub, int position) {
  kvmclib *lib = pub.lib;
  const kvdsofct &f = lib->table->fcts[position];
  const char op = f.name[1];
  const bool function = resulttype(f) != 0;
  kvhte *types[2] = {nullptr, nullptr};
  const int n = optypes(f, types, 2);
  kvmodtype *own = ownresult(f, lib);
  bool form;
  int slot = -1;
  if (op && std::strchr("+*Sao", op)) {
    form = function && f.nparams == 2;
    slot = op == '+' || op == 'S' ? AGGR_SUM : op == '*' ? AGGR_PROD : op == 'a' ? AGGR_AND : AGGR_OR;
  } else if (op == '-') {
    form = function && (f.nparams == 1 || f.nparams == 2);
  } else if (op && std::strchr("/dm^<=>#glprs", op)) {
    form = function && f.nparams == 2;
  } else if (op && std::strchr("bcefint", op)) {
    form = function && f.nparams == 1;
  } else if (op == '&') {
    // Constructors from several values (a date from its year, month and day) are
    // conversions too: the front end looks them up by all their parameters.
    form = function && f.nparams >= 1 && own;
  } else if (op >= '0' && op <= '3') {
    form = function && f.nparams == 0 && own;
  } else if (op && std::strchr(":MP", op)) {
    form = !function && f.nparams == 2 && n == 2 && modtypeofsym(types[0]);
  } else if (op == '_') {
    form = !function && f.nparams == 1 && n == 1 && modtypeofsym(types[0]) && modtypeof(types[0])->lib == lib;
  } else {
    skipped(MCMSG_306_UNKNOWN_OPERATOR_CODE_MODULE, f.name, f.code, lib->name);
    return;
  }
  char key[OPNAME_MAX + 3];
  const int keylen = form ? opcanonname(&f, key, sizeof key) : -1;
  if (keylen < 0) {
    skipped(MCMSG_307_OPERATOR_CODE_MODULE_REJECTED, f.name, f.code, lib->name);
    return;
  }
  if (op >= '0' && op <= '3') {
    own->special[op - '0'] = position;
    return;
  }
  // The statement form stays reachable under its key, where the statement builder looks.
  if (op == '_') modtypeof(types[0])->special[SLOT_UNDERSCORE] = position;
  // A copy ("@&" from the same type) fills the type's copy slot and stays reachable
  // under its key, where the operator builders look for a module's own copy.
  if (op == '&' && n == 1 && types[0] == own->sym) own->special[SLOT_COPY] = position;
  if (op == '&' && f.name[2] == 'I' && implicitconv(f, own) != 0) {
    skipped(MCMSG_310_IMPLICIT_CONVERSION_CODE_MODULE, f.name, f.code, lib->name);
    return;
  }
  if (!insertfct(entryof(mcinternl(key, static_cast<size_t>(keylen))), pub, position)) {
    skipped(MCMSG_307_OPERATOR_CODE_MODULE_REJECTED, f.name, f.code, lib->name);
    return;
  }
  if (slot >= 0) aggregation(f, lib, position, slot);
}

int publishgroups(const kvmclib *lib) {
  auto *pairs = static_cast<const char *const *>(kvdsoserviceof(lib->handle, KVDSO_SVC_NSGROUPS));
  for (; pairs && pairs[0]; pairs += 2) {
    int ns = nsregister(mcintern(pairs[0]), 0);
    if (ns < 0 || nsdefgroup(ns, mcintern(pairs[1])) != 0) return 1;
  }
  return 0;
}

void publishannots(const kvmclib *lib) {
  auto *pairs = static_cast<const char *const *>(kvdsoserviceof(lib->handle, KVDSO_SVC_ANNOTATIONS));
  for (; pairs && pairs[0]; pairs += 2) {
    const char *text = pairs[0];
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (!*text) continue;
    if ((kvmcs.compflags & MCF_PACKAGE) && std::strncmp(text, "mc.", 3) != 0) continue;
    parseannot(text, pairs[1]);
  }
  regmcannots(0);
}

}  // namespace

kvmodtype *modtypeof(const kvhte *typesym) {
  if (symstruct(typesym) != STRUCT_NATTYPE || !typesym->value.ptr) return nullptr;
  const kvmctype *rec = typerec(typesym);
  return rec->flags & MCTF_KAVRI ? nullptr : static_cast<kvmodtype *>(rec->modtype);
}

int opcanonname(const kvdsofct *f, char *buf, int size) {
  if (!f->name || f->name[0] != '@' || !f->name[1]) return -1;
  const char op = f->name[1];
  std::string key = {'@', op};
  if (op == '&' || (op >= '0' && op <= '3')) {
    // Conversions and special values are keyed by their result type alone.
    const char *colon = f->signature ? std::strchr(f->signature, ':') : nullptr;
    if (!colon || colon == f->signature) return -1;
    key += '|';
    key.append(f->signature, colon);
  } else {
    const char *p = paramsig(f->signature, resulttype(*f));
    for (bool first = true; *p; first = false) {
      char code;
      kvhte *type;
      size_t len = sigitem(p, &code, &type);
      if (!len) return -1;
      if (!first) key += ',';
      if (code == '|')
        key.append(p, len - 1);
      else
        key += code;
      p += len;
    }
  }
  if (key.size() > OPNAME_MAX || static_cast<int>(key.size()) >= size) return -1;
  std::memcpy(buf, key.c_str(), key.size() + 1);
  return static_cast<int>(key.size());
}

kvhte *libtypesym(kvmclib *lib, int code) {
  for (int i = 0; lib && i < lib->table->ntypes; ++i) {
    const kvdsotype &t = lib->table->types[i];
    if (t.code != code) continue;
    if (!t.name) return nullptr;
    kvhte *e = kvfindstring(kvmcs.maindict, t.name, KVDICO_FINDONLY);
    if (e && e->type != 0) {
      kvmodtype *m = modtypeof(e);
      return m && m->lib == lib && m->code == code ? e : nullptr;
    }
    return publishtype(lib, t);
  }
  return nullptr;
}

int publishlib(kvmclib *lib) {
  if (publishgroups(lib) != 0) return 1;
  Publication pub{lib, static_cast<const int *>(kvdsoserviceof(lib->handle, KVDSO_SVC_VALUE21))};
  publishtypes(lib);
  publishconsts(lib);
  for (int i = 0; i < lib->table->nfct; ++i) {
    const kvdsofct &f = lib->table->fcts[i];
    if (!f.name || !*f.name) continue;
    if (f.name[0] == '@')
      publishoperator(pub, i);
    else
      insertfct(entryof(f.name), pub, i);
  }
  publishannots(lib);
  return 0;
}
