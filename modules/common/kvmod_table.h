// Typed makers for the entries of a module's constant list, service list and of its
// drivers' operation lists. Both lists hold {code, void *}; going through these, a function of the wrong form
// for its code does not compile, as the native-interface slots already do:
//   const kvdsosvc kServices[] = {kvmod_svc_reset(etcreset), kvmod_svc_info("..."), ...};
//   kviodrvop kOps[] = {kvmod_op_open(etcopen), kvmod_op_close(etcclose), kvmod_op_end()};
// The lists keep their binary layout: these only fill the entries.
#ifndef KVMOD_TABLE_H
#define KVMOD_TABLE_H

#include <cstdint>

#include "kvda_ni.h"

namespace kvmod_detail {

template <class F>
inline void *fnvalue(F f) {
  return reinterpret_cast<void *>(f);
}
inline void *datavalue(const void *p) { return const_cast<void *>(p); }
inline void *numbervalue(int n) { return reinterpret_cast<void *>(static_cast<intptr_t>(n)); }

}  // namespace kvmod_detail

// ---- Constants ----
// Integer and boolean constants, whose value is the entry's value word.
inline kvdsoconst kvmod_intconst(const char *name, int value) { return {name, 1, kvmod_detail::numbervalue(value)}; }
inline kvdsoconst kvmod_boolconst(const char *name, bool value) {
  return {name, 4, kvmod_detail::numbervalue(value ? 1 : 0)};
}

// ---- Services ----
inline kvdsosvc kvmod_svc_findparam(kvdsofindparamfn f) { return {KVDSO_SVC_FINDPARAM, kvmod_detail::fnvalue(f)}; }
inline kvdsosvc kvmod_svc_reset(kvdsoresetfn f) { return {KVDSO_SVC_RESET, kvmod_detail::fnvalue(f)}; }
inline kvdsosvc kvmod_svc_chkversion(kvdsochkversionfn f) { return {KVDSO_SVC_CHKVERSION, kvmod_detail::fnvalue(f)}; }
inline kvdsosvc kvmod_svc_unload(kvdsounloadfn f) { return {KVDSO_SVC_UNLOAD, kvmod_detail::fnvalue(f)}; }
inline kvdsosvc kvmod_svc_nextparam(kvdsonextparamfn f) { return {KVDSO_SVC_NEXTPARAM, kvmod_detail::fnvalue(f)}; }
// The module's published table, of the struct its public header declares.
template <class Table>
inline kvdsosvc kvmod_svc_interface(const Table *table) {
  return {KVDSO_SVC_INTERFACE, kvmod_detail::datavalue(table)};
}
// Null-ended lists of names.
inline kvdsosvc kvmod_svc_deplist(const char *const *names) {
  return {KVDSO_SVC_DEPLIST, kvmod_detail::datavalue(names)};
}
inline kvdsosvc kvmod_svc_attachto(const char *const *names) {
  return {KVDSO_SVC_ATTACHTO, kvmod_detail::datavalue(names)};
}
inline kvdsosvc kvmod_svc_exttypes(const char *const *names) {
  return {KVDSO_SVC_EXTTYPES, kvmod_detail::datavalue(names)};
}
// Null-ended lists of {name, value} pairs.
inline kvdsosvc kvmod_svc_annotations(const char *const *pairs) {
  return {KVDSO_SVC_ANNOTATIONS, kvmod_detail::datavalue(pairs)};
}
inline kvdsosvc kvmod_svc_nsgroups(const char *const *pairs) {
  return {KVDSO_SVC_NSGROUPS, kvmod_detail::datavalue(pairs)};
}
inline kvdsosvc kvmod_svc_unloadmode(int mode) { return {KVDSO_SVC_UNLOADMODE, kvmod_detail::numbervalue(mode)}; }
inline kvdsosvc kvmod_svc_iodrivers(const kviodrvdef *drivers) {
  return {KVDSO_SVC_IODRIVERS, kvmod_detail::datavalue(drivers)};
}
inline kvdsosvc kvmod_svc_endrun(kvdsoendrunfn f) { return {KVDSO_SVC_ENDRUN, kvmod_detail::fnvalue(f)}; }
inline kvdsosvc kvmod_svc_restrict(kvdsorestrictfn f) { return {KVDSO_SVC_RESTRICT, kvmod_detail::fnvalue(f)}; }
inline kvdsosvc kvmod_svc_priority(int priority) { return {KVDSO_SVC_PRIORITY, kvmod_detail::numbervalue(priority)}; }
inline kvdsosvc kvmod_svc_minversion(kvdsominversionfn f) { return {KVDSO_SVC_MINVERSION, kvmod_detail::fnvalue(f)}; }
inline kvdsosvc kvmod_svc_value15(const void *value) { return {KVDSO_SVC_VALUE15, kvmod_detail::datavalue(value)}; }
inline kvdsosvc kvmod_svc_info(const char *text) { return {KVDSO_SVC_INFO, kvmod_detail::datavalue(text)}; }
inline kvdsosvc kvmod_svc_memuse(kvdsomemusefn f) { return {KVDSO_SVC_MEMUSE, kvmod_detail::fnvalue(f)}; }
inline kvdsosvc kvmod_svc_arrindex(kvdsoarrindexfn f) { return {KVDSO_SVC_ARRINDEX, kvmod_detail::fnvalue(f)}; }
inline kvdsosvc kvmod_svc_value21(const void *value) { return {KVDSO_SVC_VALUE21, kvmod_detail::datavalue(value)}; }
inline kvdsosvc kvmod_svc_lowversion(int version) { return {KVDSO_SVC_LOWVERSION, kvmod_detail::numbervalue(version)}; }

// ---- Driver operations ----
inline kviodrvop kvmod_op_open(kviodrv_openfn f) { return {KVIODRV_OPEN, kvmod_detail::fnvalue(f)}; }
inline kviodrvop kvmod_op_close(kviodrv_closefn f) { return {KVIODRV_CLOSE, kvmod_detail::fnvalue(f)}; }
inline kviodrvop kvmod_op_read(kviodrv_readfn f) { return {KVIODRV_READ, kvmod_detail::fnvalue(f)}; }
inline kviodrvop kvmod_op_write(kviodrv_writefn f) { return {KVIODRV_WRITE, kvmod_detail::fnvalue(f)}; }
inline kviodrvop kvmod_op_initfrom(kviodrv_initfromfn f) { return {KVIODRV_INITFROM, kvmod_detail::fnvalue(f)}; }
inline kviodrvop kvmod_op_initto(kviodrv_inittofn f) { return {KVIODRV_INITTO, kvmod_detail::fnvalue(f)}; }
// The file-name syntax a driver accepts, as shown to users.
inline kviodrvop kvmod_op_info(const char *syntax) { return {KVIODRV_INFO, kvmod_detail::datavalue(syntax)}; }
inline kviodrvop kvmod_op_size(kviodrv_sizefn f) { return {KVIODRV_SIZE, kvmod_detail::fnvalue(f)}; }
inline kviodrvop kvmod_op_delete(kviodrv_deletefn f) { return {KVIODRV_DELETE, kvmod_detail::fnvalue(f)}; }
inline kviodrvop kvmod_op_move(kviodrv_movefn f) { return {KVIODRV_MOVE, kvmod_detail::fnvalue(f)}; }
// "module.driver" whose operations fill the ones this list leaves out; first entry only.
inline kviodrvop kvmod_op_inherit(const char *from) { return {KVIODRV_INHERIT, kvmod_detail::datavalue(from)}; }
inline kviodrvop kvmod_op_skip(kviodrv_skipfn f) { return {KVIODRV_SKIP, kvmod_detail::fnvalue(f)}; }
inline kviodrvop kvmod_op_showname(kviodrv_shownamefn f) { return {KVIODRV_SHOWNAME, kvmod_detail::fnvalue(f)}; }
// The end of an operation list.
inline kviodrvop kvmod_op_end() { return {KVIODRV_END, nullptr}; }

#endif
