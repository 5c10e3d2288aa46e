// The native-interface table: the 188 routine addresses every module receives from its
// entry point and calls the runtime through. Slot positions are the binary interface of
// interface version 5024. Slots whose routine is not part of this runtime yet hold a
// routine that reports the slot by name; slot 187 ends the process.
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kvda.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/exec/niroutines.h"
#include "runtime/exec/valprint.h"
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/foundation/hashmap.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/arrays.h"
#include "runtime/values/linctr.h"
#include "runtime/values/lists.h"
#include "runtime/values/matrix.h"
#include "runtime/values/misc.h"
#include "runtime/values/mpvar.h"
#include "runtime/values/problem.h"
#include "runtime/values/records.h"
#include "runtime/values/refs.h"
#include "runtime/values/sets.h"
#include "runtime/values/unions.h"

namespace {

// Names of the slots, for the reports of slots without a routine.
constexpr const char *kSlotNames[KVNI_NBSLOTS] = {"getctrlpar",
                                                  "callproc",
                                                  "calldsofct",
                                                  "interruptrun",
                                                  "getsetsize",
                                                  "getsettype",
                                                  "getfirstsetndx",
                                                  "getlastsetndx",
                                                  "resetset",
                                                  "getelsetndx",
                                                  "chkelset",
                                                  "getsetndx",
                                                  "getarrval",
                                                  "getarrsets",
                                                  "getarrdim",
                                                  "getarrtype",
                                                  "getarrsize",
                                                  "getfirstarrentry",
                                                  "getfirstarrtruentry",
                                                  "getlastarrentry",
                                                  "getnextarrentry",
                                                  "getnextarrtruentry",
                                                  "chkarrind",
                                                  "cmpindices",
                                                  "setarrcell",
                                                  "setarrint",
                                                  "setarrreal",
                                                  "setarrstr",
                                                  "setarrbool",
                                                  "getprobstat",
                                                  "getobjval",
                                                  "getvsol",
                                                  "getcsol",
                                                  "getrcost",
                                                  "getdual",
                                                  "getslack",
                                                  "getact",
                                                  "getctrtype",
                                                  "getnextterm",
                                                  "setctrhidden",
                                                  "setupmemblk",
                                                  "setparamstr",
                                                  "exportprob",
                                                  "gettypeprop",
                                                  "openfile",
                                                  "closefile",
                                                  "select_file",
                                                  "getcurstream",
                                                  "feof",
                                                  "printf",
                                                  "fgets",
                                                  "write_flush",
                                                  "findident",
                                                  "getnextident",
                                                  "opendso",
                                                  "getprocinfo",
                                                  "getnextproc",
                                                  "regstring",
                                                  "getlocaledir",
                                                  "normfname",
                                                  "setmodelparam",
                                                  "finddso",
                                                  "closedso",
                                                  "getdsoctx",
                                                  "getparamval",
                                                  "getrandom",
                                                  "getversions",
                                                  "dispmsg",
                                                  "getelsetval",
                                                  "getstreaminfo",
                                                  "read_bytes",
                                                  "write_bytes",
                                                  "fremove",
                                                  "fcopy",
                                                  "movefile",
                                                  "chkinterrupt",
                                                  "getrunctx",
                                                  "getsetndxtab",
                                                  "relsetndxtab",
                                                  "newobj",
                                                  "delobj",
                                                  "getdsoprop",
                                                  "getlistsize",
                                                  "getlisttype",
                                                  "getnextlistelt",
                                                  "getprevlistelt",
                                                  "addlistelt",
                                                  "prependlistelt",
                                                  "resetlist",
                                                  "getnextfield",
                                                  "getfieldval",
                                                  "setfield",
                                                  "date2jdn",
                                                  "jdn2date",
                                                  "curtime",
                                                  "typetostr",
                                                  "findidentopt",
                                                  "copyobj",
                                                  "findtypecode",
                                                  "typefromstr",
                                                  "getvarnum",
                                                  "getctrnum",
                                                  "getnextpbcomp",
                                                  "finalset",
                                                  "beginarrinit",
                                                  "endarrinit",
                                                  "pathcheck",
                                                  "getnextparam",
                                                  "skip_bytes",
                                                  "newarray",
                                                  "setioerr",
                                                  "getlineloc",
                                                  "foreachent",
                                                  "hmnew",
                                                  "hmdel",
                                                  "hmset",
                                                  "hmget",
                                                  "hmdump",
                                                  "parsenc",
                                                  "setenc",
                                                  "fgetsl",
                                                  "regstringl",
                                                  "getmodprop",
                                                  "getenc",
                                                  "finddsofct",
                                                  "printval",
                                                  "fmtreal",
                                                  "hmfind",
                                                  "findattrdesc",
                                                  "getattrval",
                                                  "newmuid",
                                                  "loadmat",
                                                  "reordermat",
                                                  "getvarndx",
                                                  "getpbsolver",
                                                  "getmatsize",
                                                  "getnextmatcol",
                                                  "getnextmatrow",
                                                  "mkmatnames",
                                                  "getmatname",
                                                  "getobjective",
                                                  "setprobstat",
                                                  "getnextctr",
                                                  "getmaterrvar",
                                                  "unloadmat",
                                                  "setpbsolver",
                                                  "getnextmatsos",
                                                  "getnextmoddso",
                                                  "getannotations",
                                                  "getnextanident",
                                                  "delarrcell",
                                                  "isvarless",
                                                  "getmaterr",
                                                  "droparrhash",
                                                  "fsize",
                                                  "getmemsize",
                                                  "ctxalloc",
                                                  "ctxfree",
                                                  "loadmodsec",
                                                  "unloadmod",
                                                  "startsharing",
                                                  "cmpobj",
                                                  "hashbytes",
                                                  "csrtoref",
                                                  "internref",
                                                  "existsarrcell",
                                                  "chkobjective",
                                                  "setobjective",
                                                  "setcoeffcb",
                                                  "getnextuncomptype",
                                                  "getuntype",
                                                  "getuntypeid",
                                                  "getuntypeself",
                                                  "getunvalue",
                                                  "setunvalue",
                                                  "setunref",
                                                  "chkuncomptype",
                                                  "resetunion",
                                                  "allocmem",
                                                  "recyclemem",
                                                  "valisset",
                                                  "resolvetype",
                                                  "arrind",
                                                  "getselftype",
                                                  "hmenum",
                                                  "setobjattr",
                                                  "getstreambuf",
                                                  "noroutine"};

// Stands for the routine of slot N until it exists: reports it and fails.
template <int N>
intptr_t not_available(void *) {
  kverror(nullptr, KVMSG_2_GENERAL_ERROR, kSlotNames[N], "not available in this runtime");
  return 1;
}

template <int N>
const void *missing() {
  return reinterpret_cast<const void *>(&not_available<N>);
}

template <class F>
const void *fn(F *f) {
  return reinterpret_cast<const void *>(f);
}

// Slots 6 and 82 share this routine: the int after the type word of a set (its first
// index) or of a list (its size).
int kvni_firstorsize(const void *record) { return static_cast<const int32_t *>(record)[1]; }
static_assert(offsetof(kvset, first) == 4 && offsetof(kvlist, size) == 4);
static_assert(offsetof(kvset, type) == 0 && offsetof(kvarray, type) == 0 && offsetof(kvlist, type) == 0 &&
                  offsetof(kvlinctr, flags) == 0,
              "slots 5, 15, 37 and 83 read one type word");

// The host queries take a model; a module hands its context, whose model is meant.
template <auto Host>
struct ViaModel;
template <class R, class... A, R (*Host)(kvmodel *, A...)>
struct ViaModel<Host> {
  static R call(kvexecctx *ctx, A... args) { return Host(ctx ? ctx->model : nullptr, args...); }
};
template <auto Host>
const void *viamodel() {
  return fn(&ViaModel<Host>::call);
}

// Enumerations: the module's iterator is a pointer-sized cell (NULL starts), the host's
// a 64-bit count.
static_assert(sizeof(void *) == sizeof(uint64_t));
template <const char *(*Next)(kvmodel *, uint64_t *)>
const char *kvni_nextname(kvexecctx *ctx, void **iter) {
  if (!iter) return nullptr;
  uint64_t n;
  std::memcpy(&n, iter, sizeof n);
  const char *name = Next(ctx ? ctx->model : nullptr, &n);
  std::memcpy(iter, &n, sizeof n);
  return name;
}

int kvni_calldsofct(kvexecctx *ctx, kvdsorec *m, int code) { return kvcalldsofct(ctx, m, code); }

void kvni_interruptrun(kvexecctx *ctx) {
  if (!ctx || !ctx->model) return;
  kvsetstopreq(ctx->model, KV_ST_STOPPED);
  kvsethardstop(ctx->model, KV_ST_STOPPED);
}

int kvni_getelsetndx(kvexecctx *ctx, kvset *s, kvvalue *v) { return KVDAgetelsetndx(ctx->model, s, v); }

kvvalue *kvni_getelsetval(kvexecctx *, kvset *s, int ndx, kvvalue *out) { return KVDAgetelsetval(s, ndx, out); }

int kvni_exportprob(kvexecctx *ctx, const char *options, const char *fname, kvlinctr *obj) {
  return KVDAexportprob(ctx->model, options, fname, obj);
}

kvdsorec *kvni_opendso(kvexecctx *ctx, const char *name, void **iface) {
  kvst_mainlock lock(true);
  kvdsorec *m = kvopendso(ctx, name, nullptr);
  if (iface) *iface = m ? kvdsoentryof(m)->services[KVDSO_SVC_INTERFACE] : nullptr;
  return m;
}

void kvni_closedso(void *, const char *name) { kvclosedso(name); }

const char *kvni_regstring(kvexecctx *ctx, const char *s) { return kvregstring(ctx->model->lexicon, s); }

const char *kvni_regstringl(kvexecctx *ctx, const char *s, size_t len) {
  return kvregstringl(ctx->model->lexicon, s, len);
}

// A line of the current input into buf: buf, or null at the end of the input.
char *kvni_fgets(kvexecctx *ctx, char *buf, int len) { return kvfgetsl(ctx, buf, len) > 0 ? buf : nullptr; }

int kvni_getcurstream(kvexecctx *ctx, int which) {
  return kvgetstreaminfo(ctx, &which, nullptr, nullptr, nullptr, nullptr);
}

int kvni_curtime(void *, int *days, int *ms, int local) {
  int d = 0;
  KVDAtime(&d, ms, local);
  if (days) *days = d;
  return d;
}

int kvni_findident(kvexecctx *ctx, const char *name, kvvalue *out) { return kvfindidentopt(ctx, name, out, 0); }

kvexecctx *kvni_getrunctx(kvmodel *model) { return model ? model->runctx : nullptr; }

void *kvni_getnextfield(kvexecctx *ctx, void *iter, int rectype, const char **name, int *type, int *ndx) {
  return KVDAgetnextfield(ctx->model, iter, rectype, name, type, ndx);
}

void kvni_getfieldval(kvexecctx *ctx, int rectype, void *rec, int field, kvvalue *out) {
  KVDAgetfieldval(ctx->model, rectype, rec, field, out);
}

int kvni_getnextpbcomp(kvexecctx *ctx, int iter, int pbtype, int *comptype) {
  return KVDAgetnextpbcomp(ctx->model, iter, pbtype, comptype);
}

kvhashmap *kvni_hmnew(kvexecctx *ctx, unsigned size) { return kvhmnew(&ctx->model->mem, size); }
int kvni_hmdel(void *, kvhashmap *map) { return kvhmdel(map); }
void *kvni_hmset(void *, kvhashmap *map, uint64_t key, void *value, int mode) { return kvhmset(map, key, value, mode); }
void *kvni_hmget(void *, kvhashmap *map, uint64_t key) { return kvhmget(map, key); }
int kvni_hmdump(void *, kvhashmap *map, uint64_t *keys, void **values, int n) {
  return kvhmdump(map, keys, values, n < 0 ? 0u : static_cast<unsigned>(n));
}
void **kvni_hmfind(void *, kvhashmap *map, uint64_t key, int mode) { return kvhmfind(map, key, mode); }

int kvni_getnextmoddso(kvexecctx *ctx, int iter, kvdsorec **out) { return KVDAgetnextmoddso(ctx->model, iter, out); }

void *kvni_csrtoref(kvexecctx *ctx, kvrefcsr *csr) { return KVDAcsrtoref(ctx ? ctx->model : nullptr, csr); }

int kvni_getnextuncomptype(kvexecctx *ctx, int iter, int uniontype, int *type) {
  return KVDAgetnextuncomptype(ctx->model, iter, uniontype, type);
}

int kvni_getunvalue(kvexecctx *ctx, kvunion *u, kvvalue *out) { return KVDAgetunvalue(ctx->model, u, out); }

// The solver's status and objective go to the current problem, which is the result.
kvproblem *kvni_setprobstat(kvexecctx *ctx, unsigned status, double objval) {
  kvsetsolstatus(ctx, status, objval);
  return kvcurpb(ctx);
}

int kvni_isvarless(void *, const kvmpvar *a, const kvmpvar *b) { return a->number < b->number; }

int kvni_setunvalue(kvexecctx *ctx, kvunion *u, int typecode, kvvalue *v) {
  return kvassignunion(ctx, u, typecode, v) == 0 ? 0 : 1;
}

[[noreturn]] void kvni_noroutine(void) {
  kverror(nullptr, KVMSG_1_INTERNAL_ERROR_FATAL, "module", "trying to call a non-existent NI routine");
  std::abort();  // the fatal message does not return
}

const void *const kNiTable[KVNI_NBSLOTS] = {
    fn(kvgetctrlpar),                       // 0 getctrlpar
    fn(callproc),                           // 1 callproc
    fn(kvni_calldsofct),                    // 2 calldsofct
    fn(kvni_interruptrun),                  // 3 interruptrun
    fn(KVDAgetsetsize),                     // 4 getsetsize
    fn(kvgetrectype),                       // 5 getsettype
    fn(kvni_firstorsize),                   // 6 getfirstsetndx
    fn(KVDAgetlastsetndx),                  // 7 getlastsetndx
    fn(kvresetset),                         // 8 resetset
    fn(kvni_getelsetndx),                   // 9 getelsetndx
    fn(kvchkelset),                         // 10 chkelset
    fn(kvgetsetndx),                        // 11 getsetndx
    fn(KVDAgetarrval),                      // 12 getarrval
    fn(KVDAgetarrsets),                     // 13 getarrsets
    fn(KVDAgetarrdim),                      // 14 getarrdim
    fn(kvgetrectype),                       // 15 getarrtype
    fn(KVDAgetarrsize),                     // 16 getarrsize
    fn(KVDAgetfirstarrentry),               // 17 getfirstarrentry
    fn(KVDAgetfirstarrtruentry),            // 18 getfirstarrtruentry
    fn(KVDAgetlastarrentry),                // 19 getlastarrentry
    fn(KVDAgetnextarrentry),                // 20 getnextarrentry
    fn(KVDAgetnextarrtruentry),             // 21 getnextarrtruentry
    fn(KVDAchkarrind),                      // 22 chkarrind
    fn(KVDAcmpindices),                     // 23 cmpindices
    fn(kvsetarrval),                        // 24 setarrcell
    fn(kvsetarrint),                        // 25 setarrint
    fn(kvsetarrreal),                       // 26 setarrreal
    fn(kvsetarrstr),                        // 27 setarrstr
    fn(kvsetarrbool),                       // 28 setarrbool
    viamodel<KVDAgetprobstat>(),            // 29 getprobstat
    viamodel<KVDAgetobjval>(),              // 30 getobjval
    viamodel<KVDAgetvsol>(),                // 31 getvsol
    viamodel<KVDAgetcsol>(),                // 32 getcsol
    viamodel<KVDAgetrcost>(),               // 33 getrcost
    viamodel<KVDAgetdual>(),                // 34 getdual
    viamodel<KVDAgetslack>(),               // 35 getslack
    viamodel<KVDAgetact>(),                 // 36 getact
    fn(kvgetrectype),                       // 37 getctrtype
    fn(kvgetnextterm),                      // 38 getnextterm
    fn(kvhidectr),                          // 39 setctrhidden
    fn(kvsetupmemblk),                      // 40 setupmemblk
    fn(kvnisetparamstr),                    // 41 setparamstr
    fn(kvni_exportprob),                    // 42 exportprob
    viamodel<KVDAgettypeprop>(),            // 43 gettypeprop
    fn(kvopenfile),                         // 44 openfile
    fn(kvclosefile),                        // 45 closefile
    fn(kvselect_file),                      // 46 select_file
    fn(kvni_getcurstream),                  // 47 getcurstream
    fn(kvfeof),                             // 48 feof
    fn(kvprintf),                           // 49 printf
    fn(kvni_fgets),                         // 50 fgets
    fn(kvwrite_flush),                      // 51 write_flush
    fn(kvni_findident),                     // 52 findident
    fn(kvni_nextname<KVDAgetnextident>),    // 53 getnextident
    fn(kvni_opendso),                       // 54 opendso
    fn(KVDAgetprocinfo),                    // 55 getprocinfo
    fn(KVDAgetnextproc),                    // 56 getnextproc
    fn(kvni_regstring),                     // 57 regstring
    fn(KVDAgetlocaledir),                   // 58 getlocaledir
    fn(kvnormfname),                        // 59 normfname
    fn(kvnisetmodelparam),                  // 60 setmodelparam
    fn(KVDAfinddso),                        // 61 finddso
    fn(kvni_closedso),                      // 62 closedso
    fn(kvgetdsoctxcell),                    // 63 getdsoctx
    fn(kvnigetparamval),                    // 64 getparamval
    fn(kvgetrandom),                        // 65 getrandom
    fn(KVDAgetversions),                    // 66 getversions
    fn(kvdispmsg),                          // 67 dispmsg
    fn(kvni_getelsetval),                   // 68 getelsetval
    fn(kvgetstreaminfo),                    // 69 getstreaminfo
    fn(kvread_bytes),                       // 70 read_bytes
    fn(kvwrite_bytes),                      // 71 write_bytes
    fn(kvfremove),                          // 72 fremove
    fn(kvfcopy),                            // 73 fcopy
    fn(kvmovefile),                         // 74 movefile
    fn(kvchkinterrupt),                     // 75 chkinterrupt
    fn(kvni_getrunctx),                     // 76 getrunctx
    fn(kvgetsetndxtab),                     // 77 getsetndxtab
    fn(kvrelsetndxtab),                     // 78 relsetndxtab
    fn(kvnewobj),                           // 79 newobj
    fn(kvdelobj),                           // 80 delobj
    fn(KVDAgetdsoprop),                     // 81 getdsoprop
    fn(kvni_firstorsize),                   // 82 getlistsize
    fn(kvgetrectype),                       // 83 getlisttype
    fn(KVDAgetnextlistelt),                 // 84 getnextlistelt
    fn(KVDAgetprevlistelt),                 // 85 getprevlistelt
    fn(kvaddlistelt),                       // 86 addlistelt
    fn(kvprependlistelt),                   // 87 prependlistelt
    fn(kvresetlist),                        // 88 resetlist
    fn(kvni_getnextfield),                  // 89 getnextfield
    fn(kvni_getfieldval),                   // 90 getfieldval
    fn(kvwritefield),                       // 91 setfield
    fn(KVDAdate2jdn),                       // 92 date2jdn
    fn(KVDAjdn2date),                       // 93 jdn2date
    fn(kvni_curtime),                       // 94 curtime
    fn(kvtypetostr),                        // 95 typetostr
    fn(kvfindidentopt),                     // 96 findidentopt
    fn(kvcopyobj),                          // 97 copyobj
    viamodel<KVDAfindtypecode>(),           // 98 findtypecode
    fn(kvtypefromstr),                      // 99 typefromstr
    fn(kvgetvarcol),                        // 100 getvarnum
    fn(kvgetctrrow),                        // 101 getctrnum
    fn(kvni_getnextpbcomp),                 // 102 getnextpbcomp
    fn(kvfinalset),                         // 103 finalset
    fn(kvbeginarrinit),                     // 104 beginarrinit
    fn(kvendarrinit),                       // 105 endarrinit
    fn(kvexpandfname),                      // 106 pathcheck
    fn(kvni_nextname<KVDAgetnextparam>),    // 107 getnextparam
    fn(kvskip_bytes),                       // 108 skip_bytes
    fn(kvnewarray),                         // 109 newarray
    fn(kvsetioerr),                         // 110 setioerr
    fn(kvgetlineloc),                       // 111 getlineloc
    fn(kvforeachent),                       // 112 foreachent
    fn(kvni_hmnew),                         // 113 hmnew
    fn(kvni_hmdel),                         // 114 hmdel
    fn(kvni_hmset),                         // 115 hmset
    fn(kvni_hmget),                         // 116 hmget
    fn(kvni_hmdump),                        // 117 hmdump
    fn(kvparsenc),                          // 118 parsenc
    fn(kvsetenc),                           // 119 setenc
    fn(kvfgetsl),                           // 120 fgetsl
    fn(kvni_regstringl),                    // 121 regstringl
    viamodel<KVDAgetmodprop>(),             // 122 getmodprop
    fn(kvgetenc),                           // 123 getenc
    fn(kvnifinddsofct),                     // 124 finddsofct
    fn(kvprintval),                         // 125 printval
    fn(kvfmtreal),                          // 126 fmtreal
    fn(kvni_hmfind),                        // 127 hmfind
    viamodel<KVDAfindattrdesc>(),           // 128 findattrdesc
    viamodel<KVDAgetattr>(),                // 129 getattrval
    fn(kvnewmuid),                          // 130 newmuid
    fn(kvloadmat),                          // 131 loadmat
    fn(kvreordercols),                      // 132 reordermat
    fn(kvgetvarnum),                        // 133 getvarndx
    fn(kvgetsolver),                        // 134 getpbsolver
    fn(kvgetmatsize),                       // 135 getmatsize
    fn(kvgetnextcol),                       // 136 getnextmatcol
    fn(kvgetnextrow),                       // 137 getnextmatrow
    fn(kvmakenames),                        // 138 mkmatnames
    fn(kvgetmatname),                       // 139 getmatname
    fn(kvgetobjective),                     // 140 getobjective
    fn(kvni_setprobstat),                   // 141 setprobstat
    fn(kvgetnextctr),                       // 142 getnextctr
    fn(kvgeterrvar),                        // 143 getmaterrvar
    fn(kvunloadmat),                        // 144 unloadmat
    fn(kvsetsolver),                        // 145 setpbsolver
    fn(kvgetnextset),                       // 146 getnextmatsos
    fn(kvni_getnextmoddso),                 // 147 getnextmoddso
    viamodel<KVDAgetannotations>(),         // 148 getannotations
    fn(kvni_nextname<KVDAgetnextanident>),  // 149 getnextanident
    fn(kvdelarrcell),                       // 150 delarrcell
    fn(kvni_isvarless),                     // 151 isvarless
    fn(kvgeterrentity),                     // 152 getmaterr
    fn(kvdroparrhash),                      // 153 droparrhash
    fn(kvfsize),                            // 154 fsize
    fn(kvgetmemsize),                       // 155 getmemsize
    fn(kvctxalloc),                         // 156 ctxalloc
    fn(kvctxfree),                          // 157 ctxfree
    fn(kvloadmodsec),                       // 158 loadmodsec
    fn(kvunloadmod),                        // 159 unloadmod
    fn(startsharing),                       // 160 startsharing
    fn(kvcmpobj),                           // 161 cmpobj
    fn(kvhashbytes),                        // 162 hashbytes
    fn(kvni_csrtoref),                      // 163 csrtoref
    fn(kvinternref),                        // 164 internref
    fn(kvexistsarrcell),                    // 165 existsarrcell
    fn(kvchkobjchange),                     // 166 chkobjective
    fn(kvsetobjective),                     // 167 setobjective
    fn(kvsetcoefcb),                        // 168 setcoeffcb
    fn(kvni_getnextuncomptype),             // 169 getnextuncomptype
    fn(KVDAgetuntype),                      // 170 getuntype
    fn(KVDAgetuntypeid),                    // 171 getuntypeid
    fn(kvgetuntypeself),                    // 172 getuntypeself
    fn(kvni_getunvalue),                    // 173 getunvalue
    fn(kvni_setunvalue),                    // 174 setunvalue
    fn(kvsetunref),                         // 175 setunref
    fn(kvchkuncomptype),                    // 176 chkuncomptype
    fn(resetunion),                         // 177 resetunion
    fn(kvniallocmem),                       // 178 allocmem
    fn(kvnirecyclemem),                     // 179 recyclemem
    fn(kvvalisset),                         // 180 valisset
    fn(kvresolvetype),                      // 181 resolvetype
    fn(kvniarrind),                         // 182 arrind
    fn(kvgetselftype),                      // 183 getselftype
    fn(kvhmenum),                           // 184 hmenum
    fn(kvnisetobjattr),                     // 185 setobjattr
    fn(kvgetstreambuf),                     // 186 getstreambuf
    fn(kvni_noroutine),                     // 187 noroutine
};

// The stand-in of every slot, to tell the slots still waiting for their routine.
template <int... N>
std::array<const void *, sizeof...(N)> standins(std::integer_sequence<int, N...>) {
  return {missing<N>()...};
}

}  // namespace

const void *const *kvgetnitable(void) { return kNiTable; }

bool kvnislotbound(int slot) {
  static const auto kStandins = standins(std::make_integer_sequence<int, KVNI_NBSLOTS>());
  return slot >= 0 && slot < KVNI_NBSLOTS && kNiTable[slot] != kStandins[static_cast<size_t>(slot)];
}
