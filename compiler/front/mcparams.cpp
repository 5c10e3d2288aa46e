// Parameters: the `parameters` block of models (run-time parameters with defaults) and
// of packages (parameters read and written by name), and the compile-time resolution of
// getparam/setparam with a constant name: runtime control parameters, the predefined
// compile-time names, and the parameters of the model and its packages.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/mcannot.h"
#include "compiler/front/mcbuild.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmodimport.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mctypes.h"
#include "kvda.h"
#include "runtime/exec/kvexec.h"

namespace {

// Access bits of a parameter's type word, kept apart from its type code. Control parameters,
// module parameters and package tables are all tested with the same two bits.
constexpr uint32_t kRead = 0x1000;
constexpr uint32_t kWrite = 0x2000;
constexpr int kReadCtrlPar = 17;  // inline function of the virtual machine reading a control parameter
constexpr int kInitParam = 1;     // internal function giving a run parameter its value
// Indexed by the type code, 1 to 4; entry 0 is only a filler, so a code must be range-checked
// before it is used here.
const char *const kGetters[] = {nullptr, "getiparam", "getrparam", "getsparam", "getbparam"};

// `names` and `types` run in parallel, and `names` must be in strcmp order because findpar
// searches it by halving.
struct partable {
  int ns;
  int count;
  const char **names;
  uint32_t *types;
};

// Name analysis: qualifier (null when none, "" for a leading dot) and lower-case name.
struct parname {
  std::string qual;
  // Tells "x" from ".x": both leave `qual` empty, but only the second sets this, which limits the
  // lookup to control parameters and predefined names.
  bool qualified = false;
  std::string name;
};

// Splits at the first dot, so "a.b.c" gives the qualifier "a" and the name "b.c". Only the name is
// put in lower case; the qualifier keeps its case and must match exactly. Text beyond 254
// characters is dropped before the split.
parname analyse(const char *text) {
  parname p;
  std::string t = std::string(text).substr(0, 254);
  size_t dot = t.find('.');
  if (dot != std::string::npos) {
    p.qualified = true;
    p.qual = t.substr(0, dot);
    t = t.substr(dot + 1);
  }
  for (char &c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  p.name = t;
  return p;
}

std::string date(bool local) {
  int jdn = 0, ms = 0, y = 0, m = 0, d = 0;
  KVDAtime(&jdn, &ms, local ? 1 : 0);
  KVDAjdn2date(jdn, &y, &m, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%4d-%02d-%02d", y, m, d);
  return buf;
}

std::string timeofday(bool local) {
  int jdn = 0, ms = 0;
  KVDAtime(&jdn, &ms, local ? 1 : 0);
  char buf[32];
  // `ms` counts from midnight: 45296000 gives 12 hours, 754 % 60 = 34 minutes and 45296 % 60 = 56
  // seconds.
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
  return buf;
}

// Interning gives the node a text that outlives the temporary string.
exprnode *strcst(const std::string &s) { return mkexp_str(mcintern(s.c_str())); }

// The predefined compile-time names, null for another name.
exprnode *predefined(const std::string &n) {
  if (n == "parser_line") {
    int line = 0;
    getsrcloc(&line, nullptr, nullptr);
    return mkexp_int(line);
  }
  if (n == "parser_file") {
    const char *file = nullptr;
    getsrcloc(nullptr, nullptr, &file);
    // With no current file the constant holds a null text, which isemptystr accepts as empty.
    return mkexp_str(file ? mcintern(file) : nullptr);
  }
  if (n == "parser_utcdate") return strcst(date(false));
  if (n == "parser_utctime") return strcst(timeofday(false));
  if (n == "parser_date") return strcst(date(true));
  if (n == "parser_time") return strcst(timeofday(true));
  if (n == "parser_version") return strcst("6.12.0");
  if (n == "model_version") {
    // A negative version counts as 0 and prints as "0.0.0".
    int v = std::max(kvmcs.modelversion, 0);
    char buf[40];
    // Three decimal digits are kept for each of the lower two parts: 1002003 prints as "1.2.3".
    std::snprintf(buf, sizeof buf, "%d.%d.%d", v / 1000000, v / 1000 % 1000, v % 1000);
    return strcst(buf);
  }
  return nullptr;
}

// The entry of a parameter table, or null: its table in *table.
const partable *findpar(const parname &p, int *at) {
  // regpkgparams puts new tables in front, so an unqualified name found in several tables resolves
  // to the one registered last.
  for (kvlstcell *c = kvmcs.partables; c; c = c->next) {
    auto *t = static_cast<const partable *>(c->item);
    if (p.qualified) {
      kvmcns *ns = nsrecord(t->ns);
      // The table of namespace 1 answers to the model's name; the others answer to their
      // namespace's name.
      const char *name = t->ns == 1 ? kvmcs.modelname : ns ? ns->name : nullptr;
      if (!name || p.qual != name) continue;
    }
    const char **end = t->names + t->count;
    const char **f = std::lower_bound(
        t->names, end, p.name, [](const char *a, const std::string &b) { return std::strcmp(a, b.c_str()) < 0; });
    // lower_bound gives the first name not below the wanted one, which may be a different name, so
    // equality is still to be tested.
    if (f != end && p.name == *f) {
      *at = static_cast<int>(f - t->names);
      return t;
    }
  }
  return nullptr;
}

// Finds without creating, so asking for a routine that was never declared leaves the dictionary
// unchanged.
kvhte *tableroutine(const partable *t, const char *name) {
  kvmcns *ns = nsrecord(t->ns);
  return ns ? kvfindstring(ns->dico, name, KVDICO_FINDONLY) : nullptr;
}

void unknown(const char *name) { comperror(MCMSG_122_CONTROL_PARAMETER_UNKNOWN, name ? name : ""); }

// The value converted for a parameter of type t, null after message 102.
exprnode *settype(uint32_t t, exprnode *v) {
  // A missing value gets type 0, matches no parameter type and ends in message 102.
  uint32_t vt = v ? v->code & EXP_VALMASK : 0;
  if (vt == t) return v;
  // Only boolean to integer, integer to real and integer to boolean convert; a real given for an
  // integer parameter is refused.
  if ((t == EXT_INT && vt == EXT_BOOL) || (t == EXT_REAL && vt == EXT_INT) || (t == EXT_BOOL && vt == EXT_INT)) {
    exprnode *c = mkexp_node(t | EXP_CONV | explevelof(v), 1);
    c->f[0].e = v;
    return c;
  }
  comperror(MCMSG_102_INCOMPATIBLE_TYPES_PARAMETERS, "setparam");
  return nullptr;
}

// The control parameter a name gives when it allows the access `need` (kRead or
// kWrite): its index, -1 when none; its type word in `*type`.
int ctrlparam(const parname &p, uint32_t need, uint32_t *type) {
  int t = 0;
  int idx = kvfindvimapar(p.name.c_str(), &t);
  *type = static_cast<uint32_t>(t);
  return idx >= 0 && (*type & need) ? idx : -1;
}

// A parameter of the modules the compilation uses (only the qualifier's module when
// there is one), asked in `mode` (0 read, 1 write) and allowing that access through the
// module's getter (routine 0) or setter (routine 1): its number, -1 when none.
int modparam(const parname &p, int mode, uint32_t *type, kvmclib **lib) {
  int flags = 0;
  int idx = findlibparam(p.qualified ? p.qual.c_str() : nullptr, p.name.c_str(), mode, &flags, lib);
  *type = static_cast<uint32_t>(flags);
  // A negative routine number means that the module offers no getter or setter for this mode, so
  // the parameter counts as not found.
  if (idx < 0 || !(*type & (mode ? kWrite : kRead)) || (*lib)->parfct[mode] < 0) return -1;
  return idx;
}

}  // namespace

// Keeps the two arrays by pointer without copying or sorting them: they must stay allocated as
// long as the table is in use, and the names must arrive in strcmp order.
void regpkgparams(int ns, int count, const char **names, uint32_t *types) {
  auto *t = mcnew<partable>();
  *t = {ns, count, names, types};
  kvmcs.partables = lstcons(&kvmcs.pool, t, kvmcs.partables);
}

// Resolves in a fixed order: control parameter, predefined name, module parameter, package table;
// the first hit hides the later ones. `owner` and `type` may be null, and they stay untouched when
// a predefined name is returned. Null comes back after message 122 when nothing matches.
exprnode *predefsym(const char *text, kvmcparowner *owner, uint32_t *type) {
  if (!text) {
    unknown("");
    return nullptr;
  }
  parname p = analyse(text);
  if (!p.qualified || p.qual.empty()) {
    uint32_t t = 0;
    if (int idx = ctrlparam(p, kRead, &t); idx >= 0) {
      if (owner) *owner = {nullptr, mcintern(p.name.c_str())};
      if (type) *type = t;
      // The index found now is the call's only argument, so the name needs no lookup at run time.
      return mkexp_mathcall(t & MCK_TYPEMASK, kReadCtrlPar, lstcons(&kvmcs.pool, mkexp_int(idx), nullptr), 0);
    }
    if (exprnode *c = predefined(p.name)) return c;
    // A leading dot ends the search here; modules and package tables are not asked.
    if (p.qualified) {
      unknown(text);
      return nullptr;
    }
  }
  uint32_t mt = 0;
  kvmclib *lib = nullptr;
  if (int idx = modparam(p, 0, &mt, &lib); idx >= 0) {
    if (owner) *owner = {lib, mcintern(p.name.c_str())};
    if (type) *type = mt;
    int fct = kvregfindexlib(lib->parfct[0], lib);
    return mkexp_libcall(mt & MCK_TYPEMASK, fct, lstcons(&kvmcs.pool, mkexp_int(idx), nullptr), 0);
  }
  int at = 0;
  // Runs at most once: it is a loop only so that `break` can leave for the common message below.
  for (const partable *t = findpar(p, &at); t; t = nullptr) {
    uint32_t w = t->types[at], code = w & MCK_TYPEMASK;
    // Besides requiring read access, this keeps `code` inside kGetters.
    if (!(w & kRead) || code < 1 || code > 4) break;
    kvhte *getter = tableroutine(t, kGetters[code]);
    // The getter must be a routine returning exactly the parameter's type; any other symbol of
    // that name makes the parameter unknown.
    if (!getter || symstruct(getter) != STRUCT_ROUTINE || symtype(getter) != code) break;
    if (owner) *owner = {getter, t->names[at]};
    if (type) *type = w;
    return mkexp_fctcall(getter, lstcons(&kvmcs.pool, mkexp_str(t->names[at]), nullptr), 0);
  }
  unknown(text);
  return nullptr;
}

// Follows the order of predefsym but skips the predefined names, which have no setter. An unknown
// name ends in message 122, a value of the wrong type in message 102; both return null.
statnode *compsetparam(const char *text, exprnode *value) {
  if (!text) {
    unknown("");
    return nullptr;
  }
  parname p = analyse(text);
  if (!p.qualified || p.qual.empty()) {
    uint32_t t = 0;
    if (int idx = ctrlparam(p, kWrite, &t); idx >= 0) {
      exprnode *v = settype(t & MCK_TYPEMASK, value);
      if (!v) return nullptr;
      // The parameter index travels in the statement's kind, from bit STA_NUMSHIFT up, and the
      // value is the statement's expression.
      return mkstat(v, STA_SETPAR | (static_cast<uint32_t>(idx) << STA_NUMSHIFT));
    }
    if (p.qualified) {
      unknown(text);
      return nullptr;
    }
  }
  uint32_t mt = 0;
  kvmclib *lib = nullptr;
  if (int idx = modparam(p, 1, &mt, &lib); idx >= 0) {
    exprnode *v = settype(mt & MCK_TYPEMASK, value);
    if (!v) return nullptr;
    int fct = kvregfindexlib(lib->parfct[1], lib);
    return mksta_libcall(fct,
                         lstcons(&kvmcs.pool, v, lstcons(&kvmcs.pool, mkexp_int(idx), nullptr)));  // (number, value)
  }
  int at = 0;
  if (const partable *t = findpar(p, &at); t && (t->types[at] & kWrite)) {
    kvhte *setter = tableroutine(t, "setparam");
    // Type 0 means a procedure; a function named setparam is not accepted as the setter.
    if (setter && symstruct(setter) == STRUCT_ROUTINE && symtype(setter) == 0) {
      exprnode *v = settype(t->types[at] & MCK_TYPEMASK, value);
      if (!v) return nullptr;
      kvlstcell *args = lstcons(&kvmcs.pool, v, lstcons(&kvmcs.pool, mkexp_str(t->names[at]), nullptr));
      return mksta_usercall(setter, args);
    }
  }
  unknown(text);
  return nullptr;
}

// ---- Parameters blocks ----

int pkgparams(kvlstcell *cells) {
  if (!cells) return 0;
  std::vector<kvmcparcell> v;
  // The contents are copied first because the list is freed just below.
  for (kvlstcell *c = cells; c; c = c->next) v.push_back(*static_cast<kvmcparcell *>(c->item));
  lstfree(&kvmcs.pool, cells, 0);
  // The order serves twice: duplicates become neighbours for the check below, and findpar can
  // search the finished table.
  std::stable_sort(v.begin(), v.end(),
                   [](const kvmcparcell &a, const kvmcparcell &b) { return std::strcmp(a.name, b.name) < 0; });
  uint32_t access[5] = {};
  kvlstcell *codes = nullptr;
  auto **names = static_cast<const char **>(mcalloc(sizeof(char *) * v.size()));
  auto *types = static_cast<uint32_t *>(mcalloc(sizeof(uint32_t) * v.size()));
  for (size_t i = 0; i < v.size(); ++i) {
    // Comparing pointers is enough because package_param interns the names.
    if (i && v[i].name == v[i - 1].name) {
      comperror(MCMSG_109_TRYING_REDEFINE, v[i].name);
      return 1;
    }
    uint32_t code = v[i].type & MCK_TYPEMASK;
    // One letter encodes type and access. Type code 1 with both access bits gives 'A' + 0 + 4 * 3
    // = 'M'; code 2 with read access only gives 'A' + 1 + 4 = 'F'.
    std::string text = std::string(v[i].name) + static_cast<char>('A' + (code - 1) + 4 * ((v[i].type & 0x3000) >> 12));
    codes = lstcons(&kvmcs.pool, mkexp_str(mcintern(text.c_str())), codes);
    // Collects the access bits over all parameters of one type, so the loop below declares only
    // routines that some parameter uses.
    if (code >= 1 && code <= 4) access[code] |= v[i].type & 0x3000;
    names[i] = v[i].name;
    types[i] = v[i].type;
  }
  defmetasym(mcintern((std::string("!.") + (kvmcs.modelname ? kvmcs.modelname : "")).c_str()), lstrev(codes));
  kvmcns *own = nsrecord(1);
  // The routines declared below need a dictionary, so the package's own namespace is created when
  // it has none yet.
  if (!own) own = nsrecord(nsregister(mcintern(""), 0));
  for (uint32_t code = 1; code <= 4; ++code) {
    for (uint32_t mode : {kRead, kWrite}) {
      if (!(access[code] & mode)) continue;
      kvhte *sym = kvfindstring(own->dico, mode == kRead ? kGetters[code] : "setparam", 1);
      // Opens and closes each routine without a body, which leaves a declaration only. A getter
      // takes the name and returns the value; a setter takes name and value and returns nothing,
      // so setparam is declared once for each type written.
      openblock(0, 1, kvmcs.blkflags | (mode == kRead ? MCB_FUNCTION : MCB_PROCEDURE));
      kvlstcell *params = lstcons(&kvmcs.pool, declarename(nullptr, STRUCT_REF | MCT_STRING, nullptr, 0), nullptr);
      if (mode == kWrite) params = lstappend(&kvmcs.pool, declarename(nullptr, STRUCT_REF | code, nullptr, 0), params);
      kvhte *r = openproc(mode == kRead ? code : 0, sym, params, 1);
      closeproc(1);
      if (!r) return 1;
    }
  }
  regpkgparams(1, static_cast<int>(v.size()), names, types);
  kvmcs.options |= 0x8;
  return 0;
}

// Publishes a model parameter's default as a constant named "=" plus the parameter name, in the
// main dictionary. Values that are not scalar constants of level 0 are skipped without a message.
void pardefault(const char *name, exprnode *value) {
  if (!value || expgroup(value) != EXP_CONST || explevelof(value) || expstruct(value) != EXS_SCALAR) return;
  std::string n = std::string("=") + name;
  kvhte *e = kvfindstring(kvmcs.maindict, n.c_str(), kvmcs.curlevel);
  uint32_t t = exptype(value);
  switch (t) {
    case EXT_INT:
      e->value.i = static_cast<int32_t>(value->aux);
      break;
    case EXT_REAL:
      // The symbol points into the expression node itself, so the node must live as long as the
      // symbol.
      e->value.ptr = &value->f[0].r;
      break;
    case EXT_STRING:
      e->value.ptr = const_cast<char *>(value->f[0].s);
      break;
    case EXT_BOOL:
      e->value.i = value->aux & 0xff;
      break;
    default:
      comperror(MCMSG_114_UNKNOWN_TYPE_CONSTANT, e->name);
      ++kvmcs.nberrors;
      return;
  }
  // Set only after the switch, so a value of an unsupported type never turns the entry into a
  // constant.
  e->type = STRUCT_CONST | t;
  regsymbol(e, MCB_PUBLIC);
}

// ---- Grammar actions ----

void params_begin() { kvmcs.blkflags |= MCB_PUBLIC; }

void params_end(kvlstcell *params) {
  // Must run before the flag is cleared: pkgparams passes the block flags on to the getters and
  // setters it declares.
  if (pkgparams(params)) ++kvmcs.nberrors;
  kvmcs.blkflags &= ~MCB_PUBLIC;
}

// The parameter takes the annotations written before it; until declared it is undefined,
// so that its own value cannot use it.
void param_named(kvhte *name) {
  if (!name) return;
  setannotsyms(lstcons(&kvmcs.pool, name, nullptr));
  // A name that already has a type keeps it; only a fresh one is marked.
  if (name->type == 0) name->type = MCK_UNDEFINED;
}

// Declares the parameter with the type of its default and appends the assignment that sets it at
// run time. The result is null on success too; a failure shows only in the message and in
// nberrors.
void *model_param(kvhte *name, exprnode *value) {
  uint32_t t = value ? exptype(value) : 0;
  if (!value || expgroup(value) != EXP_CONST || expstruct(value) != EXS_SCALAR || t < EXT_INT || t > EXT_BOOL) {
    comperror(MCMSG_114_UNKNOWN_TYPE_CONSTANT, name ? name->name : "");
    ++kvmcs.nberrors;
    return nullptr;
  }
  kvhte *s = declarename(name, STRUCT_REF | t, nullptr, 0);
  if (!s) {
    ++kvmcs.nberrors;
    return nullptr;
  }
  // Argument lists are built last first, so the call receives name, type code and default value.
  kvlstcell *args = lstcons(
      &kvmcs.pool, value,
      lstcons(&kvmcs.pool, mkexp_int(static_cast<int32_t>(t)), lstcons(&kvmcs.pool, mkexp_str(s->name), nullptr)));
  // The default is not stored directly: the internal function gets it together with the name, and
  // its result is assigned to the parameter.
  appendstat_blk(mksta_asgn(ASGN_SET, mkexp_symref(s), mkexp_intcall(t, kInitParam, args, 0)));
  regparname(s->name);
  s->type |= MCK_MARK;
  if (kvmcs.compflags & (MCF_DEBUG | MCF_KEEPNAMES)) pardefault(s->name, value);
  docconst(s, "doc.default", value);
  docentity(s, "doc.type", 0);
  return nullptr;
}

void *package_param(const char *name, long type) {
  if (!(kvmcs.compflags & MCF_PACKAGE)) {
    comperror(MCMSG_173_STATEMENT_ALLOWED_PACKAGES_ONLY);
    ++kvmcs.nberrors;
    return nullptr;
  }
  std::string n = name ? name : "";
  // The cast is needed because passing a negative char to isdigit is undefined.
  if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) {
    comperror(MCMSG_180_IDENTIFIER_NOT_VALID, n.c_str());
    ++kvmcs.nberrors;
    return nullptr;
  }
  // Matches the lower case that analyse gives to names looked up later; without it "Size" could
  // not be found.
  for (char &c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto *cell = mcnew<kvmcparcell>();
  cell->name = mcintern(n.c_str());
  // Package parameters declared here are readable and writable, so pkgparams gives them the
  // letters 'M' to 'P'.
  cell->type = static_cast<uint32_t>(type) | kRead | kWrite;
  return cell;
}
