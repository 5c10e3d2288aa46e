// The frame of kvreflect: its entry point, description table (constants, routines, the
// types `iterator` and `reflecterror`, services), the per-run context, the version and
// memory services, and the `reflecterror` type with its routines.
#include <cstdio>
#include <cstring>

#include "kvmod_fcts.h"
#include "kvmod_frame.h"
#include "kvmod_table.h"
#include "reflmod.h"

// Hands the host one description table, through which it reaches the routines, type handlers and
// services by their codes. A run begins with reflreset building a context, which routines receive
// as their second argument; calling reflreset again with that context frees it. Failures travel in
// two ways: as a printed message with KV_ST_REPORTED, or as a reference-counted record that
// carries a code and an interned text to the model. A null record stands for success, and a holder
// gives its record up through refldelerror or refldiscard.
kvmod_messages refl_messages = {"REFLECT", "kvreflect", nullptr};

// Prints text as an argument of a fixed format, so percent signs inside it stay literal. A null
// text prints as empty.
int reflfailtext(kvexecctx *ctx, const char *text) {
  kvmod_ni()->dispmsg(ctx, "REFLECT: %s.\n", text ? text : "");
  return KV_ST_REPORTED;
}

namespace {

constexpr int kIfVersion = 5022;
// Also the upper bound that reflchkversion accepts.
constexpr int kModVersion = 1004001;
constexpr int kLowVersion = 1;

// ---- The reflecterror value ----

// Records of both types come from the model's memory: they are handed to the model,
// which may keep them after the routine that made them has returned.
void *reflcreate(kvexecctx *ctx, void *, void *obj, int typeinfo) {
  // An existing object is shared rather than copied: its count, the first 32-bit word of the
  // record, goes up by one unless the mode is KVDSO_MODE_NAMED. Both record types must keep the
  // count in that place, since this one function serves them both.
  if (obj) {
    if ((typeinfo & KVDSO_MODE_MASK) != KVDSO_MODE_NAMED) ++static_cast<int32_t *>(obj)[0];
    return obj;
  }
  auto *rec = static_cast<int32_t *>(kvmod_ni()->allocmem(ctx, kReflRecordSize, 1));
  // The count starts at one, the reference that the caller now holds.
  if (rec) rec[0] = 1;
  return rec;
}

// Gives up one reference; the memory goes back only when the last one is gone.
void errdelete(kvexecctx *ctx, void *, void *obj, int) { refldelerror(ctx, static_cast<reflerror *>(obj)); }

int errtostring(kvexecctx *, void *, void *obj, char *buf, int size, int) {
  const auto *e = static_cast<const reflerror *>(obj);
  // With a room of 0, snprintf writes nothing and still returns the length needed, so a zero or
  // negative size turns the call into a length query.
  const size_t room = size > 0 ? static_cast<size_t>(size) : 0;
  // A value that never held a failure reads as success, like the null value.
  if (!e || (e->code == 0 && !e->msg)) return std::snprintf(buf, room, "stat=0,msg=''");
  // The returned length may exceed size, in which case the text in buf was cut short. Code 4 with
  // the text Invalid field number gives code=4,msg='Invalid field number'.
  return std::snprintf(buf, room, "code=%d,msg='%s'", e->code, e->msg ? e->msg : "");
}

// Copies code and text but leaves dst's reference count alone, since dst remains the same object
// to its holders. The text pointer is shared, and a null src resets dst to success.
void errassign(reflerror *dst, const reflerror *src) {
  dst->code = src ? src->code : 0;
  dst->msg = src ? src->msg : nullptr;
}

int errcopy(kvexecctx *, void *, void *dst, void *src, int) {
  if (dst && dst != src) errassign(static_cast<reflerror *>(dst), static_cast<const reflerror *>(src));
  return 0;
}

// @_ : an error value used as a statement.
int errstatement(kvexecctx *ctx, void *) { return refldiscard(ctx, static_cast<reflerror *>(kvmod_popptr(ctx))); }

// @& (code, text): a new value.
int errmake(kvexecctx *ctx, void *) {
  // Arguments pop in signature order: the code first, then the text.
  const int code = kvmod_popint(ctx);
  const char *text = kvmod_popstr(ctx);
  kvmod_pushptr(ctx, reflnewerror(ctx, code, text));
  return 0;
}

// @: (destination, source).
int errassignop(kvexecctx *ctx, void *) {
  auto *dst = static_cast<reflerror *>(kvmod_popptr(ctx));
  auto *src = static_cast<reflerror *>(kvmod_popptr(ctx));
  // The source reference is consumed on this path as well, before the failure is reported.
  if (!dst) {
    refldelerror(ctx, src);
    return reflfail(ctx, "REFLECT: Trying to access an uninitialized entity.\n");
  }
  // The copy has to come before the release below, which may free src.
  if (dst != src) errassign(dst, src);
  refldelerror(ctx, src);
  return 0;
}

int errgetcode(kvexecctx *ctx, void *) {
  const auto *e = static_cast<const reflerror *>(kvmod_arg(ctx, 0).p);
  // The answer overwrites the argument's own slot, so the stack depth stays as it was. A null
  // value gives 0.
  kvmod_arg(ctx, 0).i = e ? e->code : 0;
  return 0;
}

int errgetmsg(kvexecctx *ctx, void *) {
  const auto *e = static_cast<const reflerror *>(kvmod_popptr(ctx));
  // Pushes an empty string rather than null when there is no value or no text.
  kvmod_pushstr(ctx, e && e->msg ? e->msg : "");
  return 0;
}

// ---- Description table ----

const kvdsoconst kConsts[] = {
    kvmod_boolconst("ITER_SPARSE", true),
    kvmod_boolconst("ITER_DENSE", false),
    kvmod_intconst("ITER_FREE", -1),
    kvmod_intconst("ITER_READY", 1),
    kvmod_intconst("ITER_DONE", 2),
    kvmod_intconst("ITER_BOUND", 0),
    kvmod_intconst("EPROP_CONST", 0x20000),
    kvmod_intconst("EPROP_VAR", 0x40000),
    kvmod_intconst("EPROP_RANGE", 0x80000),
    kvmod_intconst("EPROP_GENSET", 0x100000),
    kvmod_intconst("EPROP_SPARSE", 0x200000),
    kvmod_intconst("EPROP_DENSE", 0x400000),
    kvmod_intconst("EPROP_HASHMAP", 0x800000),
    kvmod_intconst("EPROP_DYNAMIC", 0x1000000),
    kvmod_intconst("EPROP_PRIV", 0x2000000),
    kvmod_intconst("EPROP_PUBLIC", 0x4000000),
};
static_assert(sizeof kConsts / sizeof kConsts[0] == 16);

// Type names as they appear inside signature strings; the three macros are undefined again after
// the table.
#define ERR "|reflecterror|"
#define ITER "|iterator|"
#define RERR "reflecterror:"
// Rows stay in ascending order of code, and variants that differ only in how arguments are passed
// share code and function, as callproc and callproclsa do with 1014. A result type written before
// the colon goes with 0xfff in the third column. The fourth column counts arguments as the
// signature lists them, not stack slots: a `?` counts once but fills two slots, so getfieldval has
// 3 here and drops 4.
constexpr kvdsofct kRoutines[] = {
    {"findident", 1001, 1, 2, "su", reflfindident},
    {"findident", 1002, 1, 3, "sui", reflfindidenttyped},
    {"findident", 1003, 1, 2, "sL|any|", reflfindidentall},
    {"", 1004, 0, 2, "s*", reflcallprocnamed},
    {"", 1005, 0, 1, "s", reflcallprocnamed0},
    {"", 1006, 0, 3, "su*", reflcallfuncnamed},
    {"", 1007, 0, 2, "su", reflcallfuncnamed0},
    {"getannidents", 1008, 0, 1, "Es", reflgetannidentsset},
    {"getannidents", 1009, 0, 1, "Ls", reflgetannidentslist},
    {"getannotations", 1010, 0, 4, "ssEsAs.s", reflgetannotationsarr},
    {"getannotations", 1011, 0, 3, "ssLs", reflgetannotationslist},
    {"getallidents", 1012, 0, 1, "Ls", reflgetallidents},
    {"getallparams", 1013, 0, 1, "Ls", reflgetallparams},
    {"callproc", 1014, 0xfff, 2, RERR "?*", reflcallprocargs},
    {"callproclsa", 1014, 0xfff, 2, RERR "?l", reflcallprocargs},
    {"callproc", 1015, 0xfff, 1, RERR "?", reflcallproc0},
    {"callfunc", 1016, 0xfff, 3, RERR "?u*", reflcallfuncargs},
    {"callfunclsa", 1016, 0xfff, 3, RERR "?ul", reflcallfuncargs},
    {"callfunc", 1017, 0xfff, 2, RERR "?u", reflcallfunc0},
    {"getsignature", 1018, 3, 1, "?", reflgetsignature},
    {"getnbargs", 1019, 1, 1, "?", reflgetnbargs},
    {"getrettype", 1020, 1, 1, "?", reflgetrettype},
    {"geteltype", 1021, 1, 1, "e", reflgeteltypeset},
    {"geteltype", 1022, 1, 1, "l", reflgeteltypelist},
    {"geteltype", 1023, 1, 1, "a", reflgeteltypearr},
    {"getarrval", 1024, 0xfff, 3, RERR "?u*", reflgetarrval},
    {"getarrval", 1024, 0xfff, 3, RERR "?ul", reflgetarrval},
    {"getarrval", 1025, 0xfff, 3, RERR "?u" ITER, reflgetarrvaliter},
    {"setarrval", 1026, 0xfff, 3, RERR "??*", reflsetarrval},
    {"setarrval", 1026, 0xfff, 3, RERR "??l", reflsetarrval},
    {"setarrval", 1027, 0xfff, 3, RERR "??" ITER, reflsetarrvaliter},
    {"testtype", 1028, 4, 2, "ii", refltesttype},
    {"getallfields", 1029, 0, 3, "iLsLi", reflgetallfields},
    {"getfieldname", 1030, 3, 2, "ii", reflgetfieldname},
    {"getfieldtype", 1031, 1, 2, "ii", reflgetfieldtype},
    {"findfield", 1032, 1, 2, "is", reflfindfield},
    {"getfieldval", 1033, 0xfff, 3, RERR "?iu", reflgetfieldval},
    {"setfieldval", 1034, 0xfff, 3, RERR "?i?", reflsetfieldval},
    {"delcell", 1035, 0, 2, "?*", refldelcell},
    {"delcell", 1035, 0, 2, "?l", refldelcell},
    {"delcell", 1036, 0, 2, "?" ITER, refldelcelliter},
    {"exists", 1037, 4, 2, "?*", reflexists},
    {"exists", 1037, 4, 2, "?l", reflexists},
    {"exists", 1038, 4, 2, "?" ITER, reflexistsiter},
    {"inititer", 1100, 0, 2, ITER "a", reflinititer},
    {"inititer", 1101, 0, 3, ITER "ab", reflinititermode},
    {"getstatus", 1102, 1, 1, ITER, reflgetstatus},
    {"nextcell", 1103, 4, 1, ITER, reflnextcell},
    {"getindices", 1104, 0xfff, 1, "&[nany:" ITER, reflgetindices},
    {"setindices", 1105, 0, 2, ITER "l", reflsetindices},
    {"setindices", 1105, 0, 2, ITER "*", reflsetindices},
    {"@_", 1200, 0, 1, ERR, errstatement},
    {"@&", 1201, 0xfff, 2, RERR "is", errmake},
    {"@:", 1202, 0, 2, ERR ERR, errassignop},
    {"getcode", 1203, 1, 1, ERR, errgetcode},
    {"getmsg", 1204, 3, 1, ERR, errgetmsg},
};
#undef ERR
#undef ITER
#undef RERR
KVMOD_CHECK_SORTED(kRoutines);
static_assert(sizeof kRoutines / sizeof kRoutines[0] == 56);

// Both types are created by reflcreate, so either record has to fit in kReflRecordSize. Code 1,
// the iterator, is the one that reflmemuse tests for.
const kvdsotype kTypes[] = {
    {"iterator", 1, KVDSO_TF_REFCNT | KVDSO_TF_ARRINDEX, reflcreate, refliterdelete, refliterstr, nullptr, reflitercopy,
     nullptr},
    {"reflecterror", 2, KVDSO_TF_REFCNT, reflcreate, errdelete, errtostring, nullptr, errcopy, nullptr},
};

void *reflreset(kvexecctx *ctx, void *cv, int) {
  const kvnitable *ni = kvmod_ni();
  // A non-null context means the end of a run. The record-type cache goes first because its only
  // pointer lives in the context.
  if (cv) {
    auto *rc = static_cast<reflcontext *>(cv);
    reflfreerectypes(ctx, rc);
    ni->recyclemem(ctx, rc, sizeof(reflcontext));
    return nullptr;
  }
  auto *rc = static_cast<reflcontext *>(ni->allocmem(ctx, sizeof(reflcontext), 1));
  // The five bytes include the terminator; reflanycode later replaces the three zeros with the hex
  // code of `any`.
  if (rc) std::memcpy(rc->anyfmt, "%000", 5);
  return rc;
}

// Gives 0 for versions 1 to kModVersion and 1 outside that range, so 1004001 yields 0 and 1004002
// yields 1. The lower bound is written out here, apart from kLowVersion.
int reflchkversion(int version) { return version < 1 || version > kModVersion ? 1 : 0; }
void reflunload() { kvmod_closemessages(&refl_messages); }
int reflrestrict(int) { return 0; }

// Raises *version where a feature needs more and never lowers it. For kind 1 the ranges follow the
// codes in kRoutines: 1029 to 1034 are the field routines, 1035 to 1038 delcell and exists. Code
// 1035 with *version at 1001000 ends at 1003000, while 1012 leaves it unchanged. Renumbering
// routines means changing these ranges too.
void reflminversion(int kind, int code, int *version) {
  if (kind == 0 && *version < 1000000) *version = 1000000;
  if (kind != 1) return;
  if (code >= 1029 && code <= 1034) {
    if (*version < 1001000) *version = 1001000;
  } else if (code >= 1035 && code <= 1038 && *version < 1003000) {
    *version = 1003000;
  }
}

int64_t reflmemuse(kvexecctx *, void *, int which, void *obj) {
  // Only iterators are measured; other type codes answer -1, and a null iterator counts as 0.
  if (which != 1) return -1;
  return obj ? reflitermemory(static_cast<const refliter *>(obj)) : 0;
}

const kvdsosvc kServices[] = {
    kvmod_svc_reset(reflreset),
    kvmod_svc_chkversion(reflchkversion),
    kvmod_svc_unload(reflunload),
    kvmod_svc_restrict(reflrestrict),
    kvmod_svc_minversion(reflminversion),
    kvmod_svc_info("kvreflect: identifiers, types, calls by reference or name, arrays"),
    kvmod_svc_memuse(reflmemuse),
    kvmod_svc_arrindex(reflarrindex),
    kvmod_svc_lowversion(kLowVersion),
};

kvdsointer kTable = kvmod_desctable(kConsts, kRoutines, kTypes, kServices);

}  // namespace

// Passing a null object makes reflcreate allocate, so the caller receives a fresh record with one
// reference. The text is interned, which lets callers pass a buffer that is about to go out of
// scope.
reflerror *reflnewerror(kvexecctx *ctx, int code, const char *text) {
  auto *e = static_cast<reflerror *>(reflcreate(ctx, nullptr, nullptr, 0));
  if (!e) return nullptr;
  e->code = code;
  e->msg = text ? kvmod_ni()->regstring(ctx, text) : nullptr;
  return e;
}

void reflseterror(kvexecctx *ctx, kvslot *result, int code, const char *format, int a, int b) {
  char text[256];
  // The translated text serves as the format, so a translation must keep the same integer
  // conversions. Unused arguments are ignored, and text beyond 255 characters is cut.
  std::snprintf(text, sizeof text, kvmod_gettext(refl_messages, format), a, b);
  result->p = reflnewerror(ctx, code, text);
}

void refldelerror(kvexecctx *ctx, reflerror *e) {
  // The text is not released with the record, as it belongs to the host's string table.
  if (!e || --e->nref > 0) return;
  kvmod_ni()->recyclemem(ctx, e, kReflRecordSize);
}

int refldiscard(kvexecctx *ctx, reflerror *e) {
  if (!e) return 0;
  // Code and text are read before the release, since that may free the record. Code 0 passes
  // silently; another code becomes a printed message and a failure status.
  const int code = e->code;
  const char *text = e->msg;
  refldelerror(ctx, e);
  return code == 0 ? 0 : reflfailtext(ctx, text);
}

KVMOD_ENTRY(kvreflect) {
  // The lower-case names are parameters supplied by the KVMOD_ENTRY macro.
  return kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &refl_messages}, ifversion, version, table);
}
