// The module manager: search path, loading NAME.dso and calling NAME_init, module
// records with their services, numbers, references and version checks, the idle
// clean-up, static modules and the host's module functions. Not for: module drivers
// (iodrv.cpp), a model's bindings (dsobind.cpp) or the native-interface table.
#include "runtime/exec/dsomgr.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda_const.h"
#include "platform/kvplat_dl.h"
#include "platform/kvplat_time.h"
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

// The size handed back is recomputed from the text, so a string from copy_text must keep its
// length until it is recycled.
void recycle_text(char *text) {
  if (text) kvrecyclemem(&kvintdefs.mm, text, std::strlen(text) + 1);
}

// ---- Loading ----

// The value of the first service of that code in a description table, or null.
void *table_service(const kvdsointer *table, int code) {
  for (int i = 0; table && i < table->nsvc; ++i)
    if (table->svcs[i].code == code) return table->svcs[i].value;
  return nullptr;
}

// Must run before the library is closed, since the service's code lies in it.
void call_unload(const kvdsointer *table) {
  if (void *fn = table_service(table, KVDSO_SVC_UNLOAD)) reinterpret_cast<kvdsounloadfn>(fn)();
}

// A module name is one file name: a directory part or a parent reference would let the
// name steer the search out of the module directories.
bool safe_name(const char *name) {
  // The length limit also keeps the copy into the fixed buffer of open_library within bounds, with
  // 8 bytes over for the extension.
  return *name && !std::strchr(name, '/') && !std::strstr(name, "..") && std::strlen(name) < kvpathmax;
}

// Finds and opens NAME.dso in the search path: the handle, or null after messages
// 362 (per directory whose library failed to load) and 350.
void *open_library(kvexecctx *ctx, const char *name, const char **dir, std::string *file) {
  // Load failures are held back and reported only when no directory yields a library; a later
  // success leaves them unmentioned.
  std::vector<std::pair<std::string, std::string>> failures;
  if (safe_name(name)) {
    char base[kvpathmax + 8];
    std::strcpy(base, name);
    kvnormfname(base, "dso", 0);
    for (kvpathnode *node = kvintdefs.dsopath; node; node = node->next) {
      // Bit 1 is set by kvrestrictdsopath on directories that the search must skip.
      if (node->flags & 1) continue;
      std::string path = std::string(node->dir) + "/" + base;
      // A directory without the file is passed over silently; only a file that exists and does not
      // load counts as a failure.
      if (!kvplat::is_regular_file(path.c_str())) continue;
      std::string error;
      if (void *handle = kvplat::lib_open(path.c_str(), &error)) {
        *dir = node->dir;
        *file = path;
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

// Runs an entry point and checks its interface version: KVLD_OK, KVLD_INITFAILED
// (message 354) or KVLD_IFVERSION (service 3 called, message 352).
int run_init(kvexecctx *ctx, kvdsoinitfn init, const char *name, int *version, kvdsointer **table, int *ifversion) {
  *table = nullptr;
  // Success needs both a zero result and a table. On failure the unload service is not called, as
  // there may be no table to find it in.
  if (init(kvgetnitable(), ifversion, version, table) != 0 || !*table) {
    kverror(ctx, KVMSG_354_ERROR_INITIALIZING_MODULE, name);
    return KVLD_INITFAILED;
  }
  if (*ifversion < KVDSO_IFVER_MIN || *ifversion > KVDSO_IFVER_MAX) {
    // The entry point has already succeeded here, so the module gets its unload call. Closing the
    // library is left to the caller, because a static module has none.
    call_unload(*table);
    kverror(ctx, KVMSG_352_MODULE_REQUIRES_MORE_RECENT, name);
    return KVLD_IFVERSION;
  }
  return KVLD_OK;
}

// The clean-up clock: whole seconds of the monotonic tick (or of the test's clock).
int64_t system_seconds() { return kvplat::monotonic_ms() / 1000; }
int64_t (*clock_seconds)(void) = system_seconds;
int64_t clock_base = -1;

// Current clean-up second: 1 at the first clean-up ever.
int64_t cleanup_second() {
  const int64_t now = clock_seconds();
  // Starting one second back makes the first result 1, which leaves 0 free to mean "not yet timed"
  // in expiry. A first clean-up at clock 500 sets the base to 499; at 530 the result is 31.
  if (clock_base < 0) clock_base = now - 1;
  return now - clock_base;
}

// A number for a new module: 0 for the first; one below the smallest in use when that
// is above 0; else the largest plus one when 0 to the largest are all used; else the
// smallest unused one.
int new_number() {
  std::vector<int> used;
  for (kvdsoentry *e = kvdsoentryof(kvintdefs.modules); e; e = e->next) used.push_back(e->number);
  if (used.empty()) return 0;
  // The list is in order of registration, so the numbers must be sorted before a gap can be found.
  // In use {2,3} gives 1, {0,1,3} gives 2 and {0,1} gives 2.
  std::sort(used.begin(), used.end());
  if (used.front() > 0) return used.front() - 1;
  int expect = 0;
  for (int n : used) {
    if (n > expect) return expect;
    if (n == expect) ++expect;
  }
  return expect;
}

// Unlinks a module from the list.
void unlink_module(kvdsoentry *e) {
  // The list head is a kvdsorec pointer while the links are kvdsoentry pointers, hence the
  // separate case for the first module.
  kvdsorec *next = e->next ? &e->next->rec : nullptr;
  if (kvintdefs.modules == &e->rec) {
    kvintdefs.modules = next;
    return;
  }
  for (kvdsoentry *p = kvdsoentryof(kvintdefs.modules); p; p = p->next)
    if (p->next == e) {
      p->next = e->next;
      return;
    }
}

// Unloads at once, in list order, every module that passes the test.
template <class Test>
void unload_where(Test test) {
  kvdsoentry *e = kvdsoentryof(kvintdefs.modules);
  while (e) {
    // The successor is read first because kvunloaddso recycles the entry that holds the link.
    kvdsoentry *next = e->next;
    if (test(e)) {
      unlink_module(e);
      kvunloaddso(&e->rec);
    }
    e = next;
  }
}

}  // namespace

int kvloaddso(kvexecctx *ctx, const char *name, const char **dir, int *version, kvdsointer **table, int *ifversion,
              void **lib) {
  *lib = nullptr;
  // Fills the search path on first use; an existing path is left alone.
  kvbuilddsopath();
  std::string file;
  void *handle = open_library(ctx, name, dir, &file);
  if (!handle) return KVLD_NOTFOUND;
  // The entry symbol is the module name plus "_init": module "abc" must export abc_init.
  auto init = reinterpret_cast<kvdsoinitfn>(kvplat::lib_symbol(handle, (std::string(name) + "_init").c_str()));
  if (!init) {
    // No unload call here: the entry point has not run and there is no table yet.
    kvplat::lib_close(handle);
    kverror(ctx, KVMSG_351_FILE_NOT_KAVRI_DSO, file.c_str());
    return KVLD_NOTDSO;
  }
  if (int r = run_init(ctx, init, name, version, table, ifversion); r != KVLD_OK) {
    kvplat::lib_close(handle);
    return r;
  }
  // Under restrictions a module must declare itself acceptable: without the restriction service,
  // or with a nonzero answer from it, the module is refused.
  if (kvintdefs.restrictions != 0) {
    void *check = table_service(*table, KVDSO_SVC_RESTRICT);
    if (!check || reinterpret_cast<kvdsorestrictfn>(check)(kvintdefs.restrictions) != 0) {
      call_unload(*table);
      kvplat::lib_close(handle);
      kverror(ctx, KVMSG_353_MODULE_DISABLED_RESTRICTIONS, name);
      return KVLD_RESTRICTED;
    }
  }
  *lib = handle;
  return KVLD_OK;
}

kvdsorec *kvregdso(kvexecctx *ctx, const char *name, const char *dir, int version, kvdsointer *table, int ifversion,
                   void *lib) {
  // Zeroed memory gives the defaults the rest relies on: no references, expiry 0 and null for
  // services the module does not offer.
  auto *e = static_cast<kvdsoentry *>(kvallocmem(&kvintdefs.mm, sizeof(kvdsoentry), KVALLOC_ZERO));
  e->rec.name = copy_text(name);
  // The public record points into the entry's own array, so an entry must not be moved or copied.
  e->rec.services = e->services;
  e->dir = dir ? copy_text(dir) : nullptr;
  // Bits outside the low 30 bring a message but do not stop the registration.
  if (version & ~0x3fffffff) kverror(ctx, KVMSG_361_VERSION_NUMBER_TRUNCATED, name);
  e->version = version & 0x3fffffff;
  e->ifversion = ifversion;
  e->handle = lib;
  e->table = table;
  e->types = table->types;
  // Taken before the entry joins the list; otherwise its own zero number would count as used.
  e->number = new_number();
  // Running backwards lets earlier entries overwrite later ones, in line with table_service. Codes
  // beyond the array are left out here but can still be found through kvfindsvc.
  for (int i = table->nsvc - 1; i >= 0; --i) {  // the first entry of a code wins
    const kvdsosvc &svc = table->svcs[i];
    if (svc.code >= 0 && svc.code < KVDSO_NBSVC) e->services[svc.code] = svc.value;
  }
  e->findparam = reinterpret_cast<kvdsofindparamfn>(e->services[KVDSO_SVC_FINDPARAM]);
  e->reset = reinterpret_cast<kvdsoresetfn>(e->services[KVDSO_SVC_RESET]);
  e->endrun = reinterpret_cast<kvdsoendrunfn>(e->services[KVDSO_SVC_ENDRUN]);
  e->info = static_cast<const char *>(e->services[KVDSO_SVC_INFO]);
  e->next = kvdsoentryof(kvintdefs.modules);
  kvintdefs.modules = &e->rec;
  kvregiodrivers(ctx, &e->rec);
  return &e->rec;
}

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
  // The module's own check decides alone when present; the lowest version and the default rule are
  // then not consulted.
  if (void *check = e->services[KVDSO_SVC_CHKVERSION]) {
    accepted = reinterpret_cast<kvdsochkversionfn>(check)(required) == 0;
  } else if (auto lowest = static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->services[KVDSO_SVC_LOWVERSION]))) {
    accepted = lowest <= static_cast<unsigned>(required) && required <= e->version;
  } else {
    // Default rule: same major number and at least the required minor, with the last three digits
    // ignored. Module 2003004 satisfies 2003009 but not 2004000 or 1003000.
    accepted = required / 1000000 == e->version / 1000000 && e->version / 1000 >= required / 1000;
  }
  if (accepted) return 0;
  kverror(ctx, KVMSG_355_WRONG_VERSION_MODULE_USING, m->name, e->version / 1000000, e->version / 1000 % 1000,
          e->version % 1000, required / 1000000, required / 1000 % 1000, required % 1000);
  return 1;
}

void *kvfindsvc(kvdsorec *m, int code) {
  if (!m) return nullptr;
  // Code 0 comes from the record; other codes are searched in the module's table, which also
  // covers those outside the services array.
  if (code == KVDSO_SVC_FINDPARAM) return reinterpret_cast<void *>(kvdsoentryof(m)->findparam);
  return table_service(kvdsoentryof(m)->table, code);
}

kvdsotype *kvfindtype(kvdsorec *m, int code) {
  const kvdsointer *t = m ? kvdsoentryof(m)->table : nullptr;
  for (int i = 0; t && i < t->ntypes; ++i)
    if (t->types[i].code == code) return &t->types[i];
  return nullptr;
}

kvdsointer *kvgetdsointer(kvdsorec *m, kvdsotype **types) {
  if (types) *types = m ? kvdsoentryof(m)->types : nullptr;
  return m ? kvdsoentryof(m)->table : nullptr;
}

const kvdsofct *kvfindfctent(const kvdsointer *t, int code) {
  if (!t) return nullptr;
  const kvdsofct *first = t->fcts, *last = t->fcts + t->nfct;
  // The binary search requires the module's routines to be in ascending order of code; in an
  // unsorted table existing codes can be missed.
  const kvdsofct *at = std::lower_bound(first, last, code, [](const kvdsofct &f, int c) { return f.code < c; });
  return at != last && at->code == code ? at : nullptr;
}

kvdsofctfn kvfindfct(const kvdsointer *t, int code) {
  const kvdsofct *f = kvfindfctent(t, code);
  return f ? f->fct : nullptr;
}

kvdsofctfn kvdsofctbycode(kvdsorec *m, int code) { return m ? kvfindfct(kvdsoentryof(m)->table, code) : nullptr; }

void kvunloaddso(kvdsorec *m) {
  kvdsoentry *e = kvdsoentryof(m);
  // Drivers go first, while the module's code is still loaded; then the unload service runs and
  // the library is closed. The record is recycled last, so m is invalid afterwards.
  kvremovedsodrv(m);
  call_unload(e->table);
  kvplat::lib_close(e->handle);
  recycle_text(e->rec.name);
  recycle_text(e->dir);
  kvrecyclemem(&kvintdefs.mm, e, sizeof(kvdsoentry));
}

void kvunloaddsos(void) {
  // Reference counts and the -1 mark are ignored here, unlike in the clean-up and flush functions.
  unload_where([](kvdsoentry *) { return true; });
}

void kvsetdsoclock(int64_t (*seconds)(void)) {
  // Clearing the base makes the next clean-up second 1 again; expiry values already stored in the
  // entries are not adjusted.
  clock_seconds = seconds ? seconds : system_seconds;
  clock_base = -1;
}

extern "C" {

KAVRI_EXPORT kvdsointer *kvdsotableof(const kvdsorec *module) { return kvdsoentryof(module)->table; }

KAVRI_EXPORT void *kvdsoserviceof(const kvdsorec *module, int code) {
  return code >= 0 && code < KVDSO_NBSVC ? module->services[code] : nullptr;
}

KAVRI_EXPORT kvdsorec *kvopendso(kvexecctx *ctx, const char *name, int *version) {
  if (!name || !*name) return nullptr;
  // The lock must allow the same thread to take it again: KVDApreloaddso calls this while holding
  // it, and the refusal path below calls kvclosedso.
  kvst_mainlock lock(true);
  kvdsorec *m = kvfinddsorec(name);
  if (!m) {
    const char *dir = nullptr;
    int modversion = 0, ifversion = 0;
    kvdsointer *table = nullptr;
    void *lib = nullptr;
    if (kvloaddso(ctx, name, &dir, &modversion, &table, &ifversion, &lib) != KVLD_OK) return nullptr;
    // Modes 1 and 2 both exempt the module from idle unloading; mode 2 also leaves the library
    // handle out of the record.
    const auto mode = reinterpret_cast<intptr_t>(table_service(table, KVDSO_SVC_UNLOADMODE));
    m = kvregdso(ctx, name, dir, modversion, table, ifversion, mode == 2 ? nullptr : lib);
    if (mode == 1 || mode == 2) kvdsoentryof(m)->expiry = -1;
  }
  // The reference is counted before the version check so that kvclosedso can undo it on refusal.
  // The module itself stays loaded.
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
  if (!m) return;
  kvdsoentry *e = kvdsoentryof(m);
  // The count never drops below zero on surplus calls. Dropping the last reference sets expiry
  // back to 0, so idle time is measured afresh after each period of use.
  if (e->refcount > 0 && --e->refcount == 0 && e->expiry != -1) e->expiry = 0;
}

KAVRI_EXPORT void kvcleanupdso(void) {
  kvst_mainlock lock(true);
  const int64_t now = cleanup_second();
  unload_where([now](kvdsoentry *e) {
    // The unsigned cast turns -1 into 4294967295, which keeps such modules out of reach of the
    // clock, while 0 always passes on to the timing step.
    if (e->refcount != 0 || static_cast<uint64_t>(static_cast<uint32_t>(e->expiry)) >= static_cast<uint64_t>(now))
      return false;
    if (e->expiry != 0) return true;
    const int64_t expiry = now + kvdsoidledelay;
    // An idle module needs two clean-ups: one stores its deadline, a later one unloads it once
    // that second has passed. Timed at second 1 it gets 31, is kept at 31 and goes at 32. The
    // stored value must not be 0, which would mean untimed.
    e->expiry = expiry == 0 || expiry == 1 ? 1 : static_cast<int>(expiry);
    return false;
  });
}

KAVRI_EXPORT kvdsorec *KVDAfinddso(const char *name) {
  if (!name) return nullptr;
  kvst_mainlock lock(true);
  return kvfinddsorec(name);
}

KAVRI_EXPORT kvdsorec *KVDAgetnextdso(kvdsorec *m) {
  // Null starts the walk at the newest module; the last module returns null.
  if (!m) return kvintdefs.modules;
  kvdsoentry *next = kvdsoentryof(m)->next;
  return next ? &next->rec : nullptr;
}

KAVRI_EXPORT kvdsorec *KVDApreloaddso(const char *name) {
  kvst_mainlock lock(true);
  kvdsorec *m = kvopendso(nullptr, name, nullptr);
  // Giving the reference back at once leaves the module loaded but idle, so a later clean-up or
  // flush may remove it unless its expiry is -1.
  if (m) kvclosedso(name);
  return m;
}

KAVRI_EXPORT void KVDAflushdso(void) {
  kvst_mainlock lock(true);
  // Drops idle modules without waiting for their deadline; those marked -1 stay.
  unload_where([](kvdsoentry *e) { return e->refcount == 0 && e->expiry != -1; });
}

KAVRI_EXPORT int KVDAregstatdso(const char *name, kvdsoinitfn init) {
  if (!name || !*name) return 4;
  kvst_mainlock lock(true);
  if (kvdsorec *m = kvfinddsorec(name)) {
    // For a name already loaded, an entry point is refused as a second registration, while a null
    // one just exempts the module from idle unloading.
    if (init) {
      kverror(nullptr, KVMSG_356_TRYING_RE_REGISTER_STATIC, name);
      return 1;
    }
    kvdsoentryof(m)->expiry = -1;
    return 0;
  }
  const char *dir = nullptr;
  int version = 0, ifversion = 0;
  kvdsointer *table = nullptr;
  void *lib = nullptr;
  if (init) {
    if (int r = run_init(nullptr, init, name, &version, &table, &ifversion); r != KVLD_OK)
      return r == KVLD_IFVERSION ? 3 : 2;
  } else {
    // Without an entry point the module is loaded from the search path. A missing file and one
    // that is not a module both give 4; a restricted module shares 2 with a failed initialization.
    switch (kvloaddso(nullptr, name, &dir, &version, &table, &ifversion, &lib)) {
      case KVLD_OK:
        break;
      case KVLD_NOTFOUND:
      case KVLD_NOTDSO:
        return 4;
      case KVLD_IFVERSION:
        return 3;
      default:
        return 2;
    }
  }
  // No reference is counted; the -1 alone keeps the module loaded through clean-up and flush.
  kvdsoentryof(kvregdso(nullptr, name, dir, version, table, ifversion, lib))->expiry = -1;
  return 0;
}

}  // extern "C"
