// Typed calls of the native-interface slots kvsystem uses, and its messages: each slot's
// signature is written once here, so no other source casts a slot.
#include "sysni.h"

const void *const *sys_ni = nullptr;
QNLSdomain *sys_domain = nullptr;

void sysmsg(kvexecctx *ctx, const char *msgid) {
  // The translation is printed as data: a catalog's '%' can never become a directive.
  sysslotfn<void (*)(kvexecctx *, const char *, ...)>(KVNI_DISPMSG)(ctx, "%s", QNLSgettext(sys_domain, msgid));
}

int sysfail(kvexecctx *ctx, const char *msgid) {
  sysmsg(ctx, msgid);
  return kSysStop;
}

const char *sys_regstring(kvexecctx *ctx, const char *s) {
  return sysslotfn<const char *(*)(kvexecctx *, const char *)>(KVNI_REGSTRING)(ctx, s);
}
const char *sys_getlocaledir() { return sysslotfn<const char *(*)()>(KVNI_GETLOCALEDIR)(); }
int sys_findtypecode(kvexecctx *ctx, const char *name) {
  return sysslotfn<int (*)(kvexecctx *, const char *)>(KVNI_FINDTYPECODE)(ctx, name);
}
int sys_hashbytes(const void *data, size_t len) {
  return sysslotfn<int (*)(void *, int, const void *, size_t)>(KVNI_HASHBYTES)(nullptr, 0, data, len);
}
int sys_pathcheck(kvexecctx *ctx, const char *name, char *buf, int len, int flags) {
  return sysslotfn<int (*)(kvexecctx *, const char *, char *, int, int)>(KVNI_PATHCHECK)(ctx, name, buf, len, flags);
}
int sys_gettypeprop(kvexecctx *ctx, int typecode, int prop, void *out) {
  return sysslotfn<int (*)(kvexecctx *, int, int, void *)>(KVNI_GETTYPEPROP)(ctx, typecode, prop, out);
}
int sys_typetostr(kvexecctx *ctx, int typecode, void *value, char *buf, int size) {
  return sysslotfn<int (*)(kvexecctx *, int, void *, char *, int)>(KVNI_TYPETOSTR)(ctx, typecode, value, buf, size);
}
int sys_fmtreal(kvexecctx *ctx, char *buf, int len, double x) {
  return sysslotfn<int (*)(kvexecctx *, char *, int, const char *, double)>(KVNI_FMTREAL)(ctx, buf, len, nullptr, x);
}
int sys_openfile(kvexecctx *ctx, int mode, const char *name) {
  return sysslotfn<int (*)(kvexecctx *, int, const char *)>(KVNI_OPENFILE)(ctx, mode, name);
}
int sys_closefile(kvexecctx *ctx, int which) {
  return sysslotfn<int (*)(kvexecctx *, int)>(KVNI_CLOSEFILE)(ctx, which);
}
int sys_write_bytes(kvexecctx *ctx, const void *src, int len) {
  return sysslotfn<int (*)(kvexecctx *, const void *, int)>(KVNI_WRITE_BYTES)(ctx, src, len);
}
int sys_fremove(kvexecctx *ctx, const char *name) {
  return sysslotfn<int (*)(kvexecctx *, const char *)>(KVNI_FREMOVE)(ctx, name);
}
int sys_printval(kvexecctx *ctx, const char *fmt, uint64_t value) {
  return sysslotfn<int (*)(kvexecctx *, const char *, uint64_t)>(KVNI_PRINTVAL)(ctx, fmt, value);
}
void sys_setupmemblk(void *desc) { sysslotfn<void (*)(void *)>(KVNI_SETUPMEMBLK)(desc); }
void *sys_getnextlistelt(void *list, void *elt, int *type, void *value) {
  return sysslotfn<void *(*)(void *, void *, int *, void *)>(KVNI_GETNEXTLISTELT)(list, elt, type, value);
}
int sys_getlistsize(void *list) { return sysslotfn<int (*)(void *)>(KVNI_GETLISTSIZE)(list); }
