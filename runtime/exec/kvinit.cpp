// Library state of the runtime: the globals record kvintdefs, the main lock, start-up
// and shut-down (KVDAinit / KVDAfinish) and the host settings kept in kvintdefs.
// Later layers add their own steps to start-up and shut-down here, in order.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kvda.h"
#include "kvnls.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/dyntext.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/tmpdir.h"

extern "C" KAVRI_EXPORT kvintdefsrec kvintdefs;
kvintdefsrec kvintdefs;

namespace {

std::recursive_mutex &mainLock() {
  static std::recursive_mutex lock;
  return lock;
}

kvexecctx *const kNoTrustedCtx = reinterpret_cast<kvexecctx *>(1);

// Frees the heap texts of the globals record.
void freeSettings() {
  std::free(kvintdefs.dsopathtext);
  std::free(kvintdefs.localedir);
  std::free(kvintdefs.bimprefix);
}

// The runtime's and the compiler's message domains, in the locale directory when set.
void openMessageDomains() {
  kvintdefs.msgdomain = QNLSopenmsgdom("kavri_rt", kvintdefs.localedir);
  kvintdefs.mcdomain = QNLSopenmsgdom("kavri_mc", kvintdefs.localedir);
}

void closeMessageDomains() {
  QNLSclosemsgdom(kvintdefs.mcdomain);
  QNLSclosemsgdom(kvintdefs.msgdomain);
}

}  // namespace

extern "C" {

KAVRI_EXPORT void kv_dblock(void) { mainLock().lock(); }
KAVRI_EXPORT void kv_dbunlock(void) { mainLock().unlock(); }

KAVRI_EXPORT int KVDAinit(void) {
  std::lock_guard guard(mainLock());
  if (kvintdefs.initcount > 0) {
    ++kvintdefs.initcount;
    return 0;
  }
  QNLSinit();
  if (kvintdefs.mm.chunksize == 0) kvinitmeman(&kvintdefs.mm, 0, KVMEM_KIND_RECYCLE2);
  kvregbuiltindrv();
  if (kvinitstreams(nullptr) != 0) {  // undo, so that a later start begins afresh
    kvfreebuiltindrv();
    kvclearmeman(&kvintdefs.mm);
    freeSettings();  // texts set by the host before the start
    kvintdefs = kvintdefsrec{};
    QNLSfinish();
    return -2;
  }
  kvsetdsopathlist(kvgetenv("KAVRI_DSO"));
  if (const char *prefix = kvgetenv("KAVRI_BIM"); prefix && *kvskipblanks(prefix))
    KVDAsetbimprefix(kvskipblanks(prefix));
  kvreadpathlists();
  kvintdefs.autounload = 1;
  kvintdefs.trustedctx = kNoTrustedCtx;
  std::free(kvintdefs.localedir);
  kvintdefs.localedir = kvlibsubdir("locale", 1);
  openMessageDomains();
  kvintdefs.initcount = 1;
  return 0;
}

// The last call unloads every model first, and refuses with 1 while one runs.
KAVRI_EXPORT int KVDAfinish(void) {
  std::lock_guard guard(mainLock());
  if (kvintdefs.initcount <= 0) return 1;
  if (kvintdefs.initcount > 1) {
    --kvintdefs.initcount;
    return 0;
  }
  for (kvmodel *m = kvintdefs.models; m; m = m->next)
    if (m->runctx) return 1;
  while (kvintdefs.models) {
    // Copies first: each gives back its reference of its source, which goes last.
    kvmodel *m = kvintdefs.models;
    for (kvmodel *c = m; c; c = c->next)
      if (c->origin) {
        m = c;
        break;
      }
    m->refcount = 1;
    m->sharecount = 0;  // every model ends here: nobody is left to use shared data
    if (kvunloadmod(nullptr, m) != 0) return 1;
  }
  KVDAsetdefstream(nullptr, F_ERROR, nullptr);
  kvunloaddsos();
  kvendstreams(nullptr);
  kvfreebuiltindrv();
  KVDAsetdefworkdir(nullptr);
  KVDAremovetmpdir();
  kvclearmeman(&kvintdefs.mm);
  freeSettings();
  closeMessageDomains();
  kvintdefs = kvintdefsrec{};
  QNLSfinish();
  kvresetdyntext();
  return 0;
}

KAVRI_EXPORT int KVDAsetrestrictions(int flags) {
  std::lock_guard guard(mainLock());
  if (flags == 0 || kvintdefs.restrictions != 0 || kvintdefs.models || kvintdefs.modules) return 1;
  if ((flags & KVRESTR_NOTMP) && kvhastmpdir()) return 1;
  if (flags & KVRESTR_ALLTMP) {
    // The temporary directory (or none, under KVRESTR_NOTMP) becomes the working directory.
    kvintdefs.restrictions = flags & KVRESTR_NOTMP;
    KVDAsetdefworkdir(kvmaketmpdir());
  }
  if ((flags & (KVRESTR_WRITETMP | KVRESTR_ALLTMP)) == KVRESTR_ALLTMP) flags |= KVRESTR_WRITETMP;
  kvintdefs.restrictions = flags;
  kvrestrictdsopath();
  return 0;
}

KAVRI_EXPORT void KVDAsetonexit(void (*hook)(int number, const char *text)) {
  std::lock_guard guard(mainLock());
  kvintdefs.onexit = hook;
}

}  // extern "C"
