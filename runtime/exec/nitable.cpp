// The native-interface table: the 188 routine addresses every module receives from its
// entry point and calls the runtime through. Slot positions are the binary interface of
// interface version 5024. Every slot holds its routine; slot 187 is the one that ends the
// process.
#include <cstdlib>
#include <cstring>

#include "kvda.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/exec/niroutines.h"
#include "runtime/exec/valprint.h"
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/foundation/hashmap.h"
#include "runtime/foundation/hostnamed.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/arrays.h"
#include "runtime/values/export.h"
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

// Slots 6 and 82 share this routine: the int after the type word of a set (its first
// index) or of a list (its size).
int kvni_firstorsize(const void *record) { return static_cast<const int32_t *>(record)[1]; }
// kvni_firstorsize reads its record as plain 32-bit integers and takes the second one, whatever
// the record is. These asserts stop the build if a field is added or moved so that index 1 no
// longer means first for a set and size for a list.
static_assert(offsetof(kvset, first) == 4 && offsetof(kvlist, size) == 4);
// kvgetrectype is bound to getsettype, getarrtype, getctrtype and getlisttype alike and is not
// told which kind of record it was handed. That works only while the type word (flags for a
// constraint) stays at offset 0 in all four structures.
static_assert(offsetof(kvset, type) == 0 && offsetof(kvarray, type) == 0 && offsetof(kvlist, type) == 0 &&
                  offsetof(kvlinctr, flags) == 0,
              "slots 5, 15, 37 and 83 read one type word");

// The host queries take a model; a module hands its context, whose model is meant.
template <auto Host>
struct ViaModel;
// The specialization takes the return type and the remaining parameters from the host function's
// own type, so an adapter follows its host routine when that signature changes. The primary
// template has no definition, so a host function whose first parameter is not kvmodel * fails to
// compile instead of being bound wrongly.
template <class R, class... A, R (*Host)(kvmodel *, A...)>
struct ViaModel<Host> {
  // A null context is passed on as a null model, so the host routine's own handling of a null
  // model decides the result. The hand-written wrappers below that read ctx->model directly need a
  // valid context instead.
  static R call(kvexecctx *ctx, A... args) { return Host(ctx ? ctx->model : nullptr, args...); }
};
// Each host function gives a separate static function, and its address is a constant expression,
// as the constexpr table at the end of the file needs.
template <auto Host>
constexpr auto viamodel = &ViaModel<Host>::call;

// Enumerations: the module's iterator is a pointer-sized cell (NULL starts), the host's
// a 64-bit count.
static_assert(sizeof(void *) == sizeof(uint64_t));
// A module starts with a cell holding NULL and passes the same cell again for the next name. The
// count travels inside the pointer: NULL arrives at Next as 0, and if Next leaves 1 the cell then
// holds the bit pattern 1. That is a position, not an address, so the module must neither
// dereference nor free it.
template <const char *(*Next)(kvmodel *, uint64_t *)>
const char *kvni_nextname(kvexecctx *ctx, void **iter) {
  if (!iter) return nullptr;
  uint64_t n;
  // The bytes are copied in and out because reading a void * object through a uint64_t pointer
  // would break the aliasing rules. The size assert above guarantees that the copy covers the
  // whole cell.
  std::memcpy(&n, iter, sizeof n);
  const char *name = Next(ctx ? ctx->model : nullptr, &n);
  // The count goes back even when Next returned null, so after the last name the cell holds
  // whatever Next left there. To start over, the module sets the cell to NULL itself.
  std::memcpy(iter, &n, sizeof n);
  return name;
}

int kvni_calldsofct(kvexecctx *ctx, kvdsorec *m, int code) { return kvcalldsofct(ctx, m, code); }

// Unlike KVDAstoprunmod, this tests neither that the model is marked as running nor that a stop
// has already been requested.
void kvni_interruptrun(kvexecctx *ctx) {
  if (!ctx || !ctx->model) return;
  kvsetstopreq(ctx->model, KV_ST_STOPPED);
  // The stop request alone would let kvchkinterrupt hand the decision to an attached debugger.
  // With the hard stop also set, kvchkinterrupt returns KV_ST_STOPPED without consulting it.
  kvsethardstop(ctx->model, KV_ST_STOPPED);
}

int kvni_getelsetndx(kvexecctx *ctx, kvset *s, kvvalue *v) { return KVDAgetelsetndx(ctx->model, s, v); }

kvvalue *kvni_getelsetval(kvexecctx *, kvset *s, int ndx, kvvalue *out) { return KVDAgetelsetval(s, ndx, out); }

// A module exports from within the run: through the running context. The host's entry
// refuses while a run is going on, so it serves only a model that is not running.
int kvni_exportprob(kvexecctx *ctx, const char *options, const char *fname, kvlinctr *obj) {
  // A context without a model also takes the host's entry, with a null model.
  if (ctx->model && ctx->model->runctx) return kvniexportprob(ctx, options, fname, obj);
  return KVDAexportprob(ctx->model, options, fname, obj);
}

kvdsorec *kvni_opendso(kvexecctx *ctx, const char *name, void **iface) {
  // The lock is held until the function returns, so it covers reading the module's entry as well
  // as opening it. The interface pointer is thus fetched before another thread waiting for this
  // lock can go on.
  kvst_mainlock lock(true);
  kvdsorec *m = kvopendso(ctx, name, nullptr);
  // A failed open stores null in *iface, so the caller is not left with an old pointer. A caller
  // that does not want the interface passes null.
  if (iface) *iface = m ? kvdsoentryof(m)->services[KVDSO_SVC_INTERFACE] : nullptr;
  return m;
}

void kvni_closedso(void *, const char *name) { kvclosedso(name); }

// The string lives in the model's lexicon, which KVDAresetmod can take back to what the load
// froze. A module must not keep a pointer registered during a run beyond the next reset.
const char *kvni_regstring(kvexecctx *ctx, const char *s) { return kvregstring(ctx->model->lexicon, s); }

const char *kvni_regstringl(kvexecctx *ctx, const char *s, size_t len) {
  return kvregstringl(ctx->model->lexicon, s, len);
}

// A line of the current input into buf: buf, or null at the end of the input.
char *kvni_fgets(kvexecctx *ctx, char *buf, int len) { return kvfgetsl(ctx, buf, len) > 0 ? buf : nullptr; }

// A module opening a stream on a descriptor of its own hands it over (mode 0x20000): the
// stream owns it, so restrictions meant for descriptors a model names do not apply.
int kvni_openfile(kvexecctx *ctx, int mode, const char *name) {
  if (!(mode & KVDRV_OWNFD)) return kvopenfile(ctx, mode, name);
  // The scope object needs its name: it then lives until the return statement has called
  // kvopenfile, while an unnamed temporary would be gone before the call.
  kvmodulefdscope handover;
  return kvopenfile(ctx, mode, name);
}

int kvni_getcurstream(kvexecctx *ctx, int which) {
  // The address given is that of the parameter's local copy, so nothing is written back to the
  // module. The four null pointers stand for details that this slot does not ask for.
  return kvgetstreaminfo(ctx, &which, nullptr, nullptr, nullptr, nullptr);
}

int kvni_curtime(void *, int *days, int *ms, int local) {
  // The day goes through a local because days may be null while the return value must still carry
  // it. ms gets no such treatment and is handed to KVDAtime as it came.
  int d = 0;
  KVDAtime(&d, ms, local);
  if (days) *days = d;
  return d;
}

// With flags 0 neither option bit is set: while the model runs, locals seen from the current
// routine come before the dictionary, and scalars are not asked for as cells.
int kvni_findident(kvexecctx *ctx, const char *name, kvvalue *out) { return kvfindidentopt(ctx, name, out, 0); }

// This one takes a model rather than a context. The same field, when not null, makes
// KVDAdbg_runmod and KVDAresetmod refuse to work on the model.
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

// The map is created on the model's general memory, which KVDAresetmod frees back to the
// persistent mark. A map made during a run must therefore not be used after the reset.
kvhashmap *kvni_hmnew(kvexecctx *ctx, unsigned size) { return kvhmnew(&ctx->model->mem, size); }
int kvni_hmdel(void *, kvhashmap *map) { return kvhmdel(map); }
void *kvni_hmset(void *, kvhashmap *map, uint64_t key, void *value, int mode) { return kvhmset(map, key, value, mode); }
void *kvni_hmget(void *, kvhashmap *map, uint64_t key) { return kvhmget(map, key); }
int kvni_hmdump(void *, kvhashmap *map, uint64_t *keys, void **values, int n) {
  // A negative count becomes 0. Cast directly, -1 would turn into 4294967295 and tell kvhmdump
  // that the keys and values arrays are practically unlimited.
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

// The comparison is strict, as an ordering test for sorting must be: numbers 3 and 7 give 1, 7 and
// 3 give 0, and two equal numbers give 0 both ways. Neither pointer may be null.
int kvni_isvarless(void *, const kvmpvar *a, const kvmpvar *b) { return a->number < b->number; }

int kvni_setunvalue(kvexecctx *ctx, kvunion *u, int typecode, kvvalue *v) {
  // Whatever non-zero code kvassignunion returns, negative ones included, reaches the module as 1.
  return kvassignunion(ctx, u, typecode, v) == 0 ? 0 : 1;
}

// The routine has no parameters, hence the null context given to kverror. The abort keeps the
// [[noreturn]] promise on its own.
[[noreturn]] void kvni_noroutine(void) {
  kverror(nullptr, KVMSG_1_INTERNAL_ERROR_FATAL, "module", "trying to call a non-existent NI routine");
  std::abort();  // the fatal message does not return
}

// Each slot's routine.
KVNI_BIND(getctrlpar, kvgetctrlpar);
// The order of these bindings does not matter. The table picks them up by slot name through
// KVNI_INIT, and only the sequence in KVNI_SLOTS decides which position a routine gets.
KVNI_BIND(callproc, callproc);
KVNI_BIND(calldsofct, kvni_calldsofct);
KVNI_BIND(interruptrun, kvni_interruptrun);
KVNI_BIND(getsetsize, KVDAgetsetsize);
KVNI_BIND(getsettype, kvgetrectype);
KVNI_BIND(getfirstsetndx, kvni_firstorsize);
KVNI_BIND(getlastsetndx, KVDAgetlastsetndx);
KVNI_BIND(resetset, kvresetset);
KVNI_BIND(getelsetndx, kvni_getelsetndx);
KVNI_BIND(chkelset, kvchkelset);
KVNI_BIND(getsetndx, kvgetsetndx);
KVNI_BIND(getarrval, KVDAgetarrval);
KVNI_BIND(getarrsets, KVDAgetarrsets);
KVNI_BIND(getarrdim, KVDAgetarrdim);
KVNI_BIND(getarrtype, kvgetrectype);
KVNI_BIND(getarrsize, KVDAgetarrsize);
KVNI_BIND(getfirstarrentry, KVDAgetfirstarrentry);
KVNI_BIND(getfirstarrtruentry, KVDAgetfirstarrtruentry);
KVNI_BIND(getlastarrentry, KVDAgetlastarrentry);
KVNI_BIND(getnextarrentry, KVDAgetnextarrentry);
KVNI_BIND(getnextarrtruentry, KVDAgetnextarrtruentry);
KVNI_BIND(chkarrind, KVDAchkarrind);
KVNI_BIND(cmpindices, KVDAcmpindices);
KVNI_BIND(setarrcell, kvsetarrval);
KVNI_BIND(setarrint, kvsetarrint);
KVNI_BIND(setarrreal, kvsetarrreal);
KVNI_BIND(setarrstr, kvsetarrstr);
KVNI_BIND(setarrbool, kvsetarrbool);
KVNI_BIND(getprobstat, viamodel<KVDAgetprobstat>);
KVNI_BIND(getobjval, viamodel<KVDAgetobjval>);
KVNI_BIND(getvsol, viamodel<KVDAgetvsol>);
KVNI_BIND(getcsol, viamodel<KVDAgetcsol>);
KVNI_BIND(getrcost, viamodel<KVDAgetrcost>);
KVNI_BIND(getdual, viamodel<KVDAgetdual>);
KVNI_BIND(getslack, viamodel<KVDAgetslack>);
KVNI_BIND(getact, viamodel<KVDAgetact>);
KVNI_BIND(getctrtype, kvgetrectype);
KVNI_BIND(getnextterm, kvgetnextterm);
KVNI_BIND(setctrhidden, kvhidectr);
KVNI_BIND(setupmemblk, kvsetupmemblk);
KVNI_BIND(setparamstr, kvnisetparamstr);
KVNI_BIND(exportprob, kvni_exportprob);
KVNI_BIND(gettypeprop, viamodel<KVDAgettypeprop>);
KVNI_BIND(openfile, kvni_openfile);
KVNI_BIND(closefile, kvclosefile);
KVNI_BIND(select_file, kvselect_file);
KVNI_BIND(getcurstream, kvni_getcurstream);
KVNI_BIND(feof, kvfeof);
KVNI_BIND(printf, kvprintf);
KVNI_BIND(fgets, kvni_fgets);
KVNI_BIND(write_flush, kvwrite_flush);
KVNI_BIND(findident, kvni_findident);
KVNI_BIND(getnextident, kvni_nextname<KVDAgetnextident>);
KVNI_BIND(opendso, kvni_opendso);
KVNI_BIND(getprocinfo, KVDAgetprocinfo);
KVNI_BIND(getnextproc, KVDAgetnextproc);
KVNI_BIND(regstring, kvni_regstring);
KVNI_BIND(getlocaledir, KVDAgetlocaledir);
KVNI_BIND(normfname, kvnormfname);
KVNI_BIND(setmodelparam, kvnisetmodelparam);
KVNI_BIND(finddso, KVDAfinddso);
KVNI_BIND(closedso, kvni_closedso);
KVNI_BIND(getdsoctx, kvgetdsoctxcell);
KVNI_BIND(getparamval, kvnigetparamval);
KVNI_BIND(getrandom, kvgetrandom);
KVNI_BIND(getversions, KVDAgetversions);
KVNI_BIND(dispmsg, kvdispmsg);
KVNI_BIND(getelsetval, kvni_getelsetval);
KVNI_BIND(getstreaminfo, kvgetstreaminfo);
KVNI_BIND(read_bytes, kvread_bytes);
KVNI_BIND(write_bytes, kvwrite_bytes);
KVNI_BIND(fremove, kvfremove);
KVNI_BIND(fcopy, kvfcopy);
KVNI_BIND(movefile, kvfmove);
// A module doing long work can poll this. It returns 0 when no stop is requested, and
// KV_ST_STOPPED when one is and there is either no debugger callback or a hard stop. Otherwise the
// debugger is called first, and the hard stop state after that call is the answer.
KVNI_BIND(chkinterrupt, kvchkinterrupt);
KVNI_BIND(getrunctx, kvni_getrunctx);
KVNI_BIND(getsetndxtab, kvgetsetndxtab);
KVNI_BIND(relsetndxtab, kvrelsetndxtab);
KVNI_BIND(newobj, kvnewobj);
KVNI_BIND(delobj, kvdelobj);
KVNI_BIND(getdsoprop, KVDAgetdsoprop);
KVNI_BIND(getlistsize, kvni_firstorsize);
KVNI_BIND(getlisttype, kvgetrectype);
KVNI_BIND(getnextlistelt, KVDAgetnextlistelt);
KVNI_BIND(getprevlistelt, KVDAgetprevlistelt);
KVNI_BIND(addlistelt, kvaddlistelt);
KVNI_BIND(prependlistelt, kvprependlistelt);
KVNI_BIND(resetlist, kvresetlist);
KVNI_BIND(getnextfield, kvni_getnextfield);
KVNI_BIND(getfieldval, kvni_getfieldval);
KVNI_BIND(setfield, kvwritefield);
KVNI_BIND(date2jdn, KVDAdate2jdn);
KVNI_BIND(jdn2date, KVDAjdn2date);
KVNI_BIND(curtime, kvni_curtime);
KVNI_BIND(typetostr, kvtypetostr);
KVNI_BIND(findidentopt, kvfindidentopt);
KVNI_BIND(copyobj, kvcopyobj);
KVNI_BIND(findtypecode, viamodel<KVDAfindtypecode>);
KVNI_BIND(typefromstr, kvtypefromstr);
// Slot names and routine names cross here: getvarnum is served by kvgetvarcol, while kvgetvarnum
// serves the getvarndx slot further down. Pairing them by equal names would give modules the wrong
// number.
KVNI_BIND(getvarnum, kvgetvarcol);
KVNI_BIND(getctrnum, kvgetctrrow);
KVNI_BIND(getnextpbcomp, kvni_getnextpbcomp);
KVNI_BIND(finalset, kvfinalset);
KVNI_BIND(beginarrinit, kvbeginarrinit);
KVNI_BIND(endarrinit, kvendarrinit);
KVNI_BIND(pathcheck, kvexpandfname);
KVNI_BIND(getnextparam, kvni_nextname<KVDAgetnextparam>);
KVNI_BIND(skip_bytes, kvskip_bytes);
KVNI_BIND(newarray, kvnewarray);
KVNI_BIND(setioerr, kvsetioerr);
KVNI_BIND(getlineloc, kvgetlineloc);
KVNI_BIND(foreachent, kvforeachent);
KVNI_BIND(hmnew, kvni_hmnew);
KVNI_BIND(hmdel, kvni_hmdel);
KVNI_BIND(hmset, kvni_hmset);
KVNI_BIND(hmget, kvni_hmget);
KVNI_BIND(hmdump, kvni_hmdump);
KVNI_BIND(parsenc, kvparsenc);
KVNI_BIND(setenc, kvsetenc);
// Bound directly, kvfgetsl gives the module its integer result, which the fgets slot reduces to
// buf or null.
KVNI_BIND(fgetsl, kvfgetsl);
KVNI_BIND(regstringl, kvni_regstringl);
KVNI_BIND(getmodprop, viamodel<KVDAgetmodprop>);
KVNI_BIND(getenc, kvgetenc);
KVNI_BIND(finddsofct, kvnifinddsofct);
KVNI_BIND(printval, kvprintval);
KVNI_BIND(fmtreal, kvfmtreal);
KVNI_BIND(hmfind, kvni_hmfind);
KVNI_BIND(findattrdesc, viamodel<KVDAfindattrdesc>);
KVNI_BIND(getattrval, viamodel<KVDAgetattr>);
KVNI_BIND(newmuid, kvnewmuid);
KVNI_BIND(loadmat, kvloadmat);
KVNI_BIND(reordermat, kvreordercols);
KVNI_BIND(getvarndx, kvgetvarnum);
KVNI_BIND(getpbsolver, kvgetsolver);
KVNI_BIND(getmatsize, kvgetmatsize);
KVNI_BIND(getnextmatcol, kvgetnextcol);
KVNI_BIND(getnextmatrow, kvgetnextrow);
KVNI_BIND(mkmatnames, kvmakenames);
KVNI_BIND(getmatname, kvgetmatname);
KVNI_BIND(getobjective, kvgetobjective);
KVNI_BIND(setprobstat, kvni_setprobstat);
KVNI_BIND(getnextctr, kvgetnextctr);
KVNI_BIND(getmaterrvar, kvgeterrvar);
KVNI_BIND(unloadmat, kvunloadmat);
KVNI_BIND(setpbsolver, kvsetsolver);
KVNI_BIND(getnextmatsos, kvgetnextset);
KVNI_BIND(getnextmoddso, kvni_getnextmoddso);
KVNI_BIND(getannotations, viamodel<KVDAgetannotations>);
KVNI_BIND(getnextanident, kvni_nextname<KVDAgetnextanident>);
KVNI_BIND(delarrcell, kvdelarrcell);
KVNI_BIND(isvarless, kvni_isvarless);
KVNI_BIND(getmaterr, kvgeterrentity);
KVNI_BIND(droparrhash, kvdroparrhash);
KVNI_BIND(fsize, kvfsize);
KVNI_BIND(getmemsize, kvgetmemsize);
KVNI_BIND(ctxalloc, kvctxalloc);
KVNI_BIND(ctxfree, kvctxfree);
KVNI_BIND(loadmodsec, kvloadmodsec);
KVNI_BIND(unloadmod, kvunloadmod);
KVNI_BIND(startsharing, startsharing);
KVNI_BIND(cmpobj, kvcmpobj);
KVNI_BIND(hashbytes, kvhashbytes);
KVNI_BIND(csrtoref, kvni_csrtoref);
KVNI_BIND(internref, kvinternref);
KVNI_BIND(existsarrcell, kvexistsarrcell);
KVNI_BIND(chkobjective, kvchkobjchange);
KVNI_BIND(setobjective, kvsetobjective);
KVNI_BIND(setcoeffcb, kvsetcoefcb);
KVNI_BIND(getnextuncomptype, kvni_getnextuncomptype);
KVNI_BIND(getuntype, KVDAgetuntype);
KVNI_BIND(getuntypeid, KVDAgetuntypeid);
KVNI_BIND(getuntypeself, kvgetuntypeself);
KVNI_BIND(getunvalue, kvni_getunvalue);
KVNI_BIND(setunvalue, kvni_setunvalue);
KVNI_BIND(setunref, kvsetunref);
KVNI_BIND(chkuncomptype, kvchkuncomptype);
KVNI_BIND(resetunion, resetunion);
KVNI_BIND(allocmem, kvniallocmem);
// The caller must hand back the length along with the pointer. As lengths are rounded up to 8, a
// block requested with 13 bytes occupies 16, and giving 13 again describes the same block.
KVNI_BIND(recyclemem, kvnirecyclemem);
KVNI_BIND(valisset, kvvalisset);
KVNI_BIND(resolvetype, kvresolvetype);
KVNI_BIND(arrind, kvniarrind);
KVNI_BIND(getselftype, kvgetselftype);
KVNI_BIND(hmenum, kvhmenum);
KVNI_BIND(setobjattr, kvnisetobjattr);
KVNI_BIND(getstreambuf, kvgetstreambuf);
KVNI_BIND(noroutine, kvni_noroutine);

// The table, in slot order from the one slot list: a slot left without its routine does
// not compile.
#define KVNI_INIT(num, NAME, name, ret, params) kBound_##name,
// Being constexpr, the table is filled before any code runs, so a module opened during static
// initialisation already sees it complete.
constexpr kvnitable kNiTable = {KVNI_SLOTS(KVNI_INIT)};
#undef KVNI_INIT

}  // namespace

// The structure is viewed as an array of pointers, which holds only while its members are
// pointer-sized, without padding and in slot order. With 8-byte pointers slot 187 then lies at
// byte 1496. A caller has to cast an entry back to its routine's real type before calling it.
const void *const *kvgetnitable(void) { return reinterpret_cast<const void *const *>(&kNiTable); }

// The names are expanded from the same slot list as the table, so a slot inserted or moved there
// shifts both together.
const char *kvnislotname(int slot) {
#define KVNI_NAME(num, NAME, name, ret, params) #name,
  // The names are string literals that last as long as the program, so callers may keep them and
  // must not free them.
  static constexpr const char *kNames[KVNI_NBSLOTS] = {KVNI_SLOTS(KVNI_NAME)};
#undef KVNI_NAME
  // With 188 slots, 187 is the last number that gives a name; -1 and 188 both give null.
  return slot >= 0 && slot < KVNI_NBSLOTS ? kNames[slot] : nullptr;
}

// The range test comes first and short-circuits, so the table is not read outside its bounds. The
// slot that ends the process counts as bound too.
bool kvnislotbound(int slot) { return slot >= 0 && slot < KVNI_NBSLOTS && kvgetnitable()[slot] != nullptr; }
