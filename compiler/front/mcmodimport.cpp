// Module import for a compilation: opening the modules a model names (each once, with
// the modules it requires), the routine indexes of module routines the code calls, the
// compiler-service requests, and after parsing the ordering of the kept modules by
// dependencies and priorities with their numbers and the required-module lists.
#include "compiler/front/mcmodimport.h"
#include "compiler/front/mcprogmodel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"
#include "compiler/front/mctypes.h"

namespace {

// What the compilation keeps of its modules (compilation pool, kvmcs.libstate).
struct LibState {
  kvmclib *libs;        // opened, newest first
  kvlstcell *reqnames;  // required modules: names (interned) and versions, same order
  kvlstcell *reqvers;
};

LibState *state() {
  if (!kvmcs.libstate) kvmcs.libstate = mcnew<LibState>();
  return static_cast<LibState *>(kvmcs.libstate);
}

// Compile requests of a module's compiler service.
constexpr int REQ_OPEN = 0;
constexpr int REQ_USE = 1;
constexpr int REQ_PARAM = 3;
constexpr int REQ_SETPARAM = 4;
constexpr int REQ_ENDPARSE = 5;

// A module's name as the compilation keeps it: without a trailing ".dso", interned.
const char *libname(const char *name) {
  if (!name) return nullptr;
  size_t n = std::strlen(name);
  if (n > 4 && std::strcmp(name + n - 4, ".dso") == 0) n -= 4;
  return n ? mcinternl(name, n) : nullptr;
}

kvmclib *findlib(const char *interned) {
  for (kvmclib *l = state()->libs; l; l = l->next)
    if (l->name == interned) return l;
  return nullptr;
}

void *service(const kvmclib *lib, int code) { return kvdsoserviceof(lib->handle, code); }

// A null-terminated list of names of a service.
const char *const *namelist(const kvmclib *lib, int code) {
  return static_cast<const char *const *>(service(lib, code));
}

// Position of the routine of that code in the table (sorted by code), or -1.
int fctposition(const kvdsointer *t, int code) {
  int lo = 0, hi = t->nfct - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (t->fcts[mid].code == code) return mid;
    if (t->fcts[mid].code < code)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return -1;
}

kvmclib *newlib(const char *name, kvdsorec *handle, int required, int accepted, uint32_t flags) {
  auto *lib = mcnew<kvmclib>();
  lib->name = name;
  lib->handle = handle;
  lib->table = kvdsotableof(handle);
  lib->flags = flags & LIBF_REQUIRED;
  lib->priority = static_cast<int>(reinterpret_cast<intptr_t>(service(lib, KVDSO_SVC_PRIORITY)));
  lib->compsvc = reinterpret_cast<kvdsominversionfn>(service(lib, KVDSO_SVC_MINVERSION));
  lib->version = lib->compsvc ? required : accepted;
  if (lib->compsvc) lib->compsvc(REQ_OPEN, (kvmcs.compflags & MCF_PACKAGE) ? 1 : 0, &lib->version);
  lib->slots = static_cast<int *>(mcalloc(sizeof(int) * static_cast<size_t>(std::max(lib->table->nfct, 1))));
  lib->parfct[0] = fctposition(lib->table, 0);
  lib->parfct[1] = fctposition(lib->table, 1);
  lib->next = state()->libs;
  state()->libs = lib;
  return lib;
}

// Publishes the symbols of a module not yet published: 0, or 1 after message 312.
int publish(kvmclib *lib) {
  if (publishlib(lib) != 0) {
    comperror(MCMSG_312_FAILED_PUBLISH_MODULE, lib->name);
    return 1;
  }
  lib->flags |= LIBF_PUBLISHED;
  return 0;
}

bool kept(const std::vector<kvmclib *> &list, const kvmclib *lib) {
  return std::find(list.begin(), list.end(), lib) != list.end();
}

// Adds the module of that name to the kept list: false when it is not open.
bool keep(std::vector<kvmclib *> &list, const char *name) {
  kvmclib *lib = findlib(libname(name));
  if (!lib) return false;
  if (!kept(list, lib)) list.push_back(lib);
  return true;
}

// Checks the external types a kept module uses (service 16) and registers them: 0, or
// 1 after message 311.
int externaltypes(const kvmclib *lib, const std::vector<kvmclib *> &list) {
  int status = 0;
  for (const char *const *p = namelist(lib, KVDSO_SVC_EXTTYPES); p && *p; ++p) {
    const char *dot = std::strchr(*p, '.');
    const char *type = dot ? dot + 1 : *p;
    kvhte *t = kvfindstring(kvmcs.maindict, type, KVDICO_FINDONLY);
    bool found = t && symstruct(t) == STRUCT_NATTYPE && modtypeof(t);
    if (found && dot) {
      kvmclib *owner = findlib(mcinternl(*p, static_cast<size_t>(dot - *p)));
      found = owner && kept(list, owner) && modtypeof(t)->lib == owner;
    }
    if (!found) {
      comperror(MCMSG_311_TYPE_REQUIRED_MODULE_NOT, *p, lib->name);
      status = 1;
      continue;
    }
    findtypnum(t);
  }
  return status;
}

// The module's problem-extension types, entered into the type table.
void extensiontypes(const kvmclib *lib) {
  for (int i = 0; i < lib->table->ntypes; ++i) {
    const kvdsotype &t = lib->table->types[i];
    if (!t.name || !(t.flags & KVDSO_TF_PROBEXT)) continue;
    kvhte *s = kvfindstring(kvmcs.maindict, t.name, KVDICO_FINDONLY);
    if (s && modtypeof(s) && modtypeof(s)->lib == lib && (typerec(s)->flags & MCTF_PROBLEM)) findtypnum(s);
  }
}

// Enters the module into the required-module list: W-305 when the list holds it with
// another version (the listed entry stays).
void requirelib(const kvmclib *lib) {
  LibState *st = state();
  kvlstcell *v = st->reqvers;
  for (kvlstcell *n = st->reqnames; n; n = n->next, v = v->next) {
    if (static_cast<const char *>(n->item) != lib->name) continue;
    if (static_cast<int>(reinterpret_cast<intptr_t>(v->item)) != lib->version)
      comperror(MCMSG_305_POSSIBLE_VERSION_CONFLICT_ON, lib->name);
    return;
  }
  st->reqnames = lstcons(&kvmcs.pool, const_cast<char *>(lib->name), st->reqnames);
  st->reqvers = lstcons(&kvmcs.pool, reinterpret_cast<void *>(static_cast<intptr_t>(lib->version)), st->reqvers);
}

// "!reqlib" and "!libver" from the required-module list.
void defreqlists() {
  LibState *st = state();
  if (!st->reqnames) return;
  kvlstcell *names = nullptr, *versions = nullptr;
  kvlstcell *v = st->reqvers;
  for (kvlstcell *n = st->reqnames; n; n = n->next, v = v->next) {
    names = lstappend(&kvmcs.pool, mkexp_str(static_cast<const char *>(n->item)), names);
    versions = lstappend(&kvmcs.pool, mkexp_int(static_cast<int>(reinterpret_cast<intptr_t>(v->item))), versions);
  }
  defmetasym("!reqlib", names);
  defmetasym("!libver", versions);
}

// "!typnam": the names of the model's types in code order; a name that does not begin
// with a letter becomes the type's code in hexadecimal.
void deftypenames() {
  kvlstcell *names = nullptr;
  for (int i = 0; i < kvmcs.ntypes; ++i) {
    const char *name = typerec(kvmcs.types[i]) ? typerec(kvmcs.types[i])->name : nullptr;
    if (!name || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
      char code[16];
      std::snprintf(code, sizeof code, "%03x", i + static_cast<int>(MCT_FIRST));
      name = mcintern(code);
    }
    names = lstappend(&kvmcs.pool, mkexp_str(name), names);
  }
  if (names) defmetasym("!typnam", names);
}

// Closes the modules when the compilation ends.
[[maybe_unused]] const bool installed = (mcclosemodules = closelibs, true);

}  // namespace

kvmclib *openedlibs() { return kvmcs.libstate ? state()->libs : nullptr; }

kvmclib *openlib(const char *name, int version, uint32_t flags) {
  const char *n = libname(name);
  if (!n) return nullptr;
  if (kvmclib *lib = findlib(n)) {
    if (version) {
      int v = version;
      if (!kvopendso(kvmcs.ctx, n, &v)) return nullptr;
      kvclosedso(n);
      lib->version = std::max(lib->version, version);
    }
    if ((flags & LIBF_PUBLISHED) && !(lib->flags & LIBF_PUBLISHED) && publish(lib) != 0) return nullptr;
    lib->flags |= flags & (LIBF_PUBLISHED | LIBF_REQUIRED);
    return lib;
  }
  int accepted = version;
  kvdsorec *handle = kvopendso(kvmcs.ctx, n, &accepted);
  if (!handle) return nullptr;
  kvmclib *lib = newlib(n, handle, version, accepted, flags);
  for (const char *const *p = namelist(lib, KVDSO_SVC_DEPLIST); p && *p; ++p)
    if (!openlib(*p, 0, flags)) return nullptr;
  if ((flags & LIBF_PUBLISHED) && publish(lib) != 0) return nullptr;
  return lib;
}

int endparselibs(int status) {
  for (kvmclib *l = openedlibs(); l; l = l->next) {
    if (!l->compsvc) continue;
    int before = l->version;
    l->compsvc(REQ_ENDPARSE, status, &l->version);
    if (l->version != before) status |= 1;
  }
  return status;
}

int libfctpos(const kvdsointer *table, int code) { return table ? fctposition(table, code) : -1; }

int kvregfindexlib(int position, kvmclib *lib) {
  if (!lib || position < 0 || position >= lib->table->nfct) mcinterr("kvregfindexlib", "invalid index");
  if (lib->slots[position]) return lib->slots[position];
  const int code = lib->table->fcts[position].code;
  if (lib->compsvc) lib->compsvc(REQ_USE, code, &lib->version);
  ++lib->usecount;
  lib->slots[position] = static_cast<int>(regfref(lib, code));
  return lib->slots[position];
}

int kvregfindexlib(kvhte *routine) {
  auto *rec = static_cast<kvmclibproc *>(routine->value.ptr);
  auto *lib = reinterpret_cast<kvmclib *>(rec->src);
  const int position = static_cast<int>(rec->numcount >> 8);
  if (position >= 0 && position < lib->table->nfct && lib->slots[position]) return lib->slots[position];
  int index = kvregfindexlib(position, lib);
  if (isdeprecated(routine) != 0) {
    kvmcloc loc;
    comperrsym(getcurloc(&loc, 0), MCMSG_241_USING_DEPRECATED_SUBROUTINE, routine);
  }
  return index;
}

int findlibparam(const char *qual, const char *name, int mode, int *typeflags, kvmclib **owner) {
  for (kvmclib *l = openedlibs(); l; l = l->next) {
    if (qual && std::strcmp(l->name, qual) != 0) continue;
    auto find = reinterpret_cast<kvdsofindparamfn>(service(l, KVDSO_SVC_FINDPARAM));
    int flags = 0;
    const int number = find ? find(name, &flags, mode, kvmcs.ctx, nullptr) : -1;
    if (number < 0) continue;
    const int access = mode ? KVDSO_PAR_WRITE : KVDSO_PAR_READ;
    if ((flags & access) && l->compsvc) l->compsvc(mode ? REQ_SETPARAM : REQ_PARAM, number, &l->version);
    if (typeflags) *typeflags = flags;
    if (owner) *owner = l;
    return number;
  }
  return -1;
}

void addreqlib(const char *name, int version) {
  LibState *st = state();
  st->reqnames = lstcons(&kvmcs.pool, const_cast<char *>(libname(name)), st->reqnames);
  st->reqvers = lstcons(&kvmcs.pool, reinterpret_cast<void *>(static_cast<intptr_t>(version)), st->reqvers);
}

int procnlib() {
  // A module whose type the model uses is needed even when no routine of it is called:
  // the type's definition names the module by its place in "!reqlib".
  std::vector<const void *> typeowners;
  for (int i = 0; i < kvmcs.ntypes; ++i)
    if (const kvmctype *t = typerec(kvmcs.types[i]); t && symstruct(kvmcs.types[i]) == STRUCT_NATTYPE)
      typeowners.push_back(t->w1.module);
  std::vector<kvmclib *> list;
  for (kvmclib *l = openedlibs(); l; l = l->next)
    if (l->usecount >= 1 || (l->flags & LIBF_REQUIRED) ||
        std::find(typeowners.begin(), typeowners.end(), l) != typeowners.end())
      list.push_back(l);
  for (kvmclib *l = openedlibs(); l; l = l->next)
    for (const char *const *p = namelist(l, KVDSO_SVC_ATTACHTO); p && *p; ++p)
      if (kvmclib *to = findlib(libname(*p)))
        to->attached = lstcons(&kvmcs.pool, const_cast<char *>(l->name), to->attached);

  // Closure over requirements and attachments; the list grows while it is walked.
  int status = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    kvmclib *lib = list[i];
    bool satisfied = true;
    for (const char *const *p = namelist(lib, KVDSO_SVC_DEPLIST); p && *p; ++p) satisfied = keep(list, *p) && satisfied;
    for (kvlstcell *c = lib->attached; c; c = c->next)
      satisfied = keep(list, static_cast<const char *>(c->item)) && satisfied;
    if (!satisfied) {
      // A module whose requirements could not be opened: the compilation fails.
      compinterr(MCMSG_2_GENERAL_ERROR, "procnlib", "I cannot satisfy a dependency list");
      return 1;
    }
    if (externaltypes(lib, list) != 0) status = 1;
  }
  if (status) return 1;

  std::stable_sort(list.begin(), list.end(),
                   [](const kvmclib *a, const kvmclib *b) { return a->priority > b->priority; });
  const uint32_t n = static_cast<uint32_t>(list.size());
  for (uint32_t i = 0; i < n; ++i) {
    kvmclib *lib = list[i];
    extensiontypes(lib);
    requirelib(lib);
    lib->flags = (lib->flags & ~LIBF_NUMBER) | (n - i);
  }
  defreqlists();
  if (!(kvmcs.compflags & MCF_PACKAGE) && (kvmcs.compflags & (MCF_KEEPNAMES | MCF_DEBUG))) deftypenames();
  return 0;
}

void closelibs() {
  if (!kvmcs.libstate) return;
  for (kvmclib *l = state()->libs; l; l = l->next) kvclosedso(l->name);
  kvmcs.libstate = nullptr;
}
