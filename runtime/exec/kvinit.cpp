// Library state of the runtime: the globals record kvintdefs, the main lock, start-up
// and shut-down (KVDAinit / KVDAfinish) and the host settings kept in kvintdefs.
// Later layers add their own steps to start-up and shut-down here, in order.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kvda.h"
#include "kvnls.h"
#include "runtime/exec/kvexec.h"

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
  kvinitmeman(&kvintdefs.mm, 0, KVMEM_KIND_RECYCLE2);
  kvintdefs.autounload = 1;
  kvintdefs.trustedctx = kNoTrustedCtx;
  openMessageDomains();
  kvintdefs.initcount = 1;
  return 0;
}

KAVRI_EXPORT int KVDAfinish(void) {
  std::lock_guard guard(mainLock());
  if (kvintdefs.initcount <= 0) return 1;
  if (kvintdefs.initcount > 1) {
    --kvintdefs.initcount;
    return 0;
  }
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
  // With KVRESTR_ALLTMP the temporary directory becomes the default working directory
  // first; that step (and the refusal of KVRESTR_NOTMP once a temporary directory
  // exists) joins here with the temporary-directory layer.
  if ((flags & (KVRESTR_WRITETMP | KVRESTR_ALLTMP)) == KVRESTR_ALLTMP) flags |= KVRESTR_WRITETMP;
  kvintdefs.restrictions = flags;
  return 0;
}

KAVRI_EXPORT void KVDAsetonexit(void (*hook)(int number, const char *text)) {
  std::lock_guard guard(mainLock());
  kvintdefs.onexit = hook;
}

}  // extern "C"
