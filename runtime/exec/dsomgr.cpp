// The module manager: search path, loading NAME.dso and calling NAME_init, module
// records with their services, references and version checks. Idle modules stay
// loaded until kvunloaddsos; per-run contexts and the native-interface table come
// with the loader. Not for: module drivers (iodrv.cpp) or module routines.
#include "runtime/exec/dsomgr.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda_const.h"
#include "platform/kvplat_dl.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/stream.h"

namespace {

char *copy_text(const char *text) {
  size_t n = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(kvallocmem(&kvintdefs.mm, n, 0));
  std::memcpy(copy, text, n);
  return copy;
}

void recycle_text(char *text) {
  if (text) kvrecyclemem(&kvintdefs.mm, text, std::strlen(text) + 1);
}

// ---- Loading ----

struct Loaded {
  void *handle = nullptr;
  std::string dir;
  int version = 0;
  int ifversion = 0;
  kvdsointer *table = nullptr;
};

// The value of the first service of that code in a description table, or null.
void *table_service(const kvdsointer *table, int code) {
  for (int i = 0; table && i < table->nsvc; ++i)
    if (table->svcs[i].code == code) return table->svcs[i].value;
  return nullptr;
}

void call_unload(const kvdsointer *table) {
  if (void *fn = table_service(table, KVDSO_SVC_UNLOAD)) reinterpret_cast<void (*)(void)>(fn)();
}

// Finds and opens NAME.dso in the search path: the handle, or null after messages
// 362 (per directory whose library failed to load) and 350.
void *open_library(kvexecctx *ctx, const char *name, std::string *dir) {
  std::vector<std::pair<std::string, std::string>> failures;
  // A module name is one file name: no directory part may steer the search elsewhere.
  if (!std::strchr(name, '/') && std::strlen(name) < kvpathmax) {
    char file[kvpathmax + 8];
    std::strcpy(file, name);
    kvnormfname(file, "dso", 0);
    for (kvpathnode *node = kvintdefs.dsopath; node; node = node->next) {
      if (node->flags & 1) continue;
      std::string path = std::string(node->dir) + "/" + file;
      if (!kvplat::is_regular_file(path.c_str())) continue;
      std::string error;
      if (void *handle = kvplat::lib_open(path.c_str(), &error)) {
        *dir = node->dir;
        return handle;
      }
      failures.emplace_back(path, error);
    }
  }
  for (const auto &[path, error] : failures)
    kverror(ctx, KVMSG_362_OPERATING_SYSTEM_FAILED_LOAD, path.c_str(), error.c_str());
  kverror(ctx, KVMSG_350_MODULE_NOT_FOUND, name);
  return nullptr;
}

// Refuses (message index) and releases a library whose entry point already ran.
bool refuse(kvexecctx *ctx, Loaded *l, int index, const char *name) {
  call_unload(l->table);
  kvplat::lib_close(l->handle);
  kverror(ctx, index, name);
  return false;
}

// Opens the library, calls its entry point and checks what it returned.
bool load_module(kvexecctx *ctx, const char *name, Loaded *l) {
  l->handle = open_library(ctx, name, &l->dir);
  if (!l->handle) return false;
  auto init = reinterpret_cast<kvdsoinitfn>(kvplat::lib_symbol(l->handle, (std::string(name) + "_init").c_str()));
  if (!init) {
    kvplat::lib_close(l->handle);
    kverror(ctx, KVMSG_351_FILE_NOT_KAVRI_DSO, name);
    return false;
  }
  // The native-interface table does not exist yet: modules receive null.
  if (init(nullptr, &l->ifversion, &l->version, &l->table) != 0 || !l->table) {
    kvplat::lib_close(l->handle);
    kverror(ctx, KVMSG_354_ERROR_INITIALIZING_MODULE, name);
    return false;
  }
  if (l->ifversion < KVDSO_IFVER_MIN || l->ifversion > KVDSO_IFVER_MAX)
    return refuse(ctx, l, KVMSG_352_MODULE_REQUIRES_MORE_RECENT, name);
  if (kvintdefs.restrictions != 0) {
    void *check = table_service(l->table, KVDSO_SVC_RESTRICT);
    if (!check || reinterpret_cast<int (*)(int)>(check)(kvintdefs.restrictions) != 0)
      return refuse(ctx, l, KVMSG_353_MODULE_DISABLED_RESTRICTIONS, name);
  }
  return true;
}

// Creates the record of a loaded module and puts it at the head of the list.
kvdsoentry *register_module(kvexecctx *ctx, const char *name, const Loaded &l) {
  auto *e = static_cast<kvdsoentry *>(kvallocmem(&kvintdefs.mm, sizeof(kvdsoentry), KVALLOC_ZERO));
  e->rec.name = copy_text(name);
  e->rec.services = e->services;
  e->dir = copy_text(l.dir.c_str());
  if (l.version & ~0x3fffffff) kverror(ctx, KVMSG_361_VERSION_NUMBER_TRUNCATED, name);
  e->version = l.version & 0x3fffffff;
  e->ifversion = l.ifversion;
  e->table = l.table;
  for (int i = l.table->nsvc - 1; i >= 0; --i) {  // the first entry of a code wins
    const kvdsosvc &svc = l.table->svcs[i];
    if (svc.code >= 0 && svc.code < KVDSO_NBSVC) e->services[svc.code] = svc.value;
  }
  const auto policy = reinterpret_cast<intptr_t>(e->services[7]);
  e->keep = policy == 1 || policy == 2;
  e->handle = policy == 2 ? nullptr : l.handle;
  e->next = kvdsoentryof(kvintdefs.modules);
  kvintdefs.modules = &e->rec;
  kvregiodrivers(ctx, &e->rec);
  return e;
}

void unload_module(kvdsoentry *e) {
  kvremovedsodrv(&e->rec);
  call_unload(e->table);
  kvplat::lib_close(e->handle);
  recycle_text(e->rec.name);
  recycle_text(e->dir);
  kvrecyclemem(&kvintdefs.mm, e, sizeof(kvdsoentry));
}

}  // namespace

kvdsorec *kvfinddsorec(const char *name) {
  for (kvdsoentry *e = kvdsoentryof(kvintdefs.modules); e; e = e->next)
    if (std::strcmp(e->rec.name, name) == 0) return &e->rec;
  return nullptr;
}

int kvchkdsover(kvexecctx *ctx, kvdsorec *m, int *version) {
  kvdsoentry *e = kvdsoentryof(m);
  const int required = *version;
  if (required == 0) {
    *version = e->version;
    return 0;
  }
  bool accepted;
  if (void *check = e->services[KVDSO_SVC_CHKVERSION]) {
    accepted = reinterpret_cast<int (*)(int)>(check)(required) == 0;
  } else if (auto lowest = static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->services[KVDSO_SVC_LOWVERSION]))) {
    accepted = lowest <= static_cast<unsigned>(required) && required <= e->version;
  } else {
    accepted = required / 1000000 == e->version / 1000000 && e->version / 1000 >= required / 1000;
  }
  if (accepted) return 0;
  kverror(ctx, KVMSG_355_WRONG_VERSION_MODULE_USING, m->name, e->version / 1000000, e->version / 1000 % 1000,
          e->version % 1000, required / 1000000, required / 1000 % 1000, required % 1000);
  return 1;
}

void **kvgetdsoctxcell(kvexecctx *, kvdsorec *m, void **table) {
  if (table) *table = m ? kvdsoentryof(m)->services[KVDSO_SVC_INTERFACE] : nullptr;
  return nullptr;
}

void kvunloaddsos(void) {
  while (kvdsoentry *e = kvdsoentryof(kvintdefs.modules)) {
    kvintdefs.modules = e->next ? &e->next->rec : nullptr;
    unload_module(e);
  }
}

extern "C" {

KAVRI_EXPORT kvdsorec *kvopendso(kvexecctx *ctx, const char *name, int *version) {
  if (!name || !*name) return nullptr;
  kvst_mainlock lock(true);
  kvdsorec *m = kvfinddsorec(name);
  if (!m) {
    kvbuilddsopath();
    Loaded loaded;
    if (!load_module(ctx, name, &loaded)) return nullptr;
    m = &register_module(ctx, name, loaded)->rec;
  }
  ++kvdsoentryof(m)->refcount;
  int any = 0;
  if (kvchkdsover(ctx, m, version ? version : &any) != 0) {
    kvclosedso(name);
    return nullptr;
  }
  return m;
}

KAVRI_EXPORT void kvclosedso(const char *name) {
  if (!name) return;
  kvst_mainlock lock(true);
  kvdsorec *m = kvfinddsorec(name);
  if (m && kvdsoentryof(m)->refcount > 0) --kvdsoentryof(m)->refcount;
}

}  // extern "C"
