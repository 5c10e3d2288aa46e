// The frame of kvoci: its entry point with the binding of the client library, the
// description table (routines, services), the thirteen parameters, and the per-run
// context, which lives in the user memory of the client environment it creates.
#include <cstdlib>
#include <cstring>

#include "kvmod_fcts.h"
#include "kvmod_frame.h"
#include "kvmod_param.h"
#include "kvmod_table.h"
#include "ocimod.h"

// Loading starts in the entry point at the end, which hands over the description table and then
// binds the client library, giving up with 1 if that fails. The table leads to the routines, the
// parameter handlers and the services. The reset service makes and frees the context, and the
// parameters read and write its fields and flag bits, with sizes passing through the two functions
// below so that stored values stay in range.
kvmod_messages oci_messages = {"OCI", "kvoci", nullptr};
bool oci_restricted = false;

// Column sizes are multiples of 8, at least 8; computed wide so that no size overflows.
int ocicolsizefor(int64_t value) {
  if (value <= 7) return 8;
  // 9 becomes (9 + 7) / 8 * 8 = 16. The cap, 2147483640, is itself a multiple of 8.
  const int64_t rounded = (value + 7) / 8 * 8;
  return rounded > INT32_MAX - 7 ? INT32_MAX - 7 : static_cast<int>(rounded);
}

// Buffer sizes are given in kilobytes; below 2 they give 1 KB.
int ocibufsizefor(int64_t kilobytes) {
  constexpr int64_t kMinBufKb = 2;
  if (kilobytes < kMinBufKb) return 1024;
  const int64_t bytes = kilobytes * 1024;
  // The cap of 2097151 KB is a whole number of kilobytes, so getparam reads back exactly what was
  // stored.
  return bytes > INT32_MAX / 1024 * 1024 ? INT32_MAX / 1024 * 1024 : static_cast<int>(bytes);
}

namespace {

constexpr int kIfVersion = 5020;
constexpr int kModVersion = 1014001;
constexpr int kLowVersion = 1002000;
constexpr int kRestrictDatabases = 0x20;
constexpr int kConnOverhead = 48;

constexpr int kInt = 1, kBool = 4;
constexpr int kRW = KVDSO_PAR_READ | KVDSO_PAR_WRITE, kRO = KVDSO_PAR_READ;

// Each value is the position of its entry in kParamList and the number the handlers switch on, so
// the enum and the list must change in step.
enum {
  P_COLSIZE,
  P_VERBOSE,
  P_ROWCNT,
  P_SUCCESS,
  P_CONNECTION,
  P_NDXCOL,
  P_ROWXFR,
  P_BUFSIZE,
  P_AUTOCOMMIT,
  P_DEBUG,
  P_TRUNCSIZE,
  P_AUTONDX,
  P_FIRSTNDX,
  P_COUNT
};

constexpr kvmod_param kParamList[P_COUNT] = {
    {"ocicolsize", kInt | kRW, ""},  {"ociverbose", kBool | kRW, ""},   {"ocirowcnt", kInt | kRO, ""},
    {"ocisuccess", kBool | kRO, ""}, {"ociconnection", kInt | kRW, ""}, {"ocindxcol", kBool | kRW, ""},
    {"ocirowxfr", kInt | kRO, ""},   {"ocibufsize", kInt | kRW, ""},    {"ociautocommit", kBool | kRW, ""},
    {"ocidebug", kBool | kRW, ""},   {"ocitruncsize", kInt | kRO, ""},  {"ociautondx", kBool | kRW, ""},
    {"ocifirstndx", kInt | kRW, ""},
};

int flag_of(int param) {
  switch (param) {
    case P_VERBOSE:
      return OCI_F_VERBOSE;
    case P_NDXCOL:
      return OCI_F_NDXCOL;
    case P_AUTOCOMMIT:
      return OCI_F_AUTOCOMMIT;
    case P_DEBUG:
      return OCI_F_DEBUG;
    case P_AUTONDX:
      return OCI_F_AUTONDX;
    default:
      // No flag belongs to the parameter: setting ocirowcnt, for one, ends up here through
      // setparam and has no effect.
      return 0;
  }
}

int getparam(ocicontext *c, int param) {
  switch (param) {
    case P_COLSIZE:
      return c->colsize;
    case P_ROWCNT:
      return c->rowcnt;
    case P_SUCCESS:
      return c->success;
    case P_CONNECTION:
      return c->current ? c->current->id : 0;
    case P_ROWXFR:
      return c->rowxfr;
    case P_BUFSIZE:
      return c->bufsize / 1024;
    case P_TRUNCSIZE:
      return c->truncsize;
    case P_FIRSTNDX:
      // Kept zero-based: the zeroed field of a new context reads as 1, and setparam takes 1 off
      // again.
      return c->firstndx + 1;
    default:
      return (c->flags & flag_of(param)) != 0 ? 1 : 0;
  }
}

void setconnection(ocicontext *c, int id) {
  // With fewer than two connections there is nothing to switch to. An id that matches none leaves
  // the current connection as it is.
  if (c->nconn < 2) return;
  for (ociconn *k = c->conns; k; k = k->next)
    if (k->id == id) c->current = k;
}

void setparam(ocicontext *c, int param, int value) {
  switch (param) {
    case P_COLSIZE:
      c->colsize = ocicolsizefor(value);
      return;
    case P_CONNECTION:
      setconnection(c, value);
      return;
    case P_BUFSIZE:
      c->bufsize = ocibufsizefor(value);
      return;
    case P_FIRSTNDX:
      c->firstndx = value - 1;
      return;
    case P_DEBUG:
      // Debugging switches verbose on with it, but switching it off leaves verbose alone. With
      // OCI_F_NODEBUG set, a request for debugging is ignored without an error.
      if (!value) {
        c->flags &= ~OCI_F_DEBUG;
      } else if (!(c->flags & OCI_F_NODEBUG)) {
        c->flags |= OCI_F_DEBUG | OCI_F_VERBOSE;
      }
      return;
    default:
      if (value) {
        c->flags |= flag_of(param);
      } else {
        c->flags &= ~flag_of(param);
      }
  }
}

int getparamslot(kvexecctx *, void *cv, int param, kvslot *value) {
  value->i = getparam(static_cast<ocicontext *>(cv), param);
  return 0;
}

int setparamslot(kvexecctx *, void *cv, int param, kvslot value) {
  setparam(static_cast<ocicontext *>(cv), param, static_cast<int32_t>(value.i));
  return 0;
}

const kvmod_params kParams = {kParamList,   P_COUNT,       getparamslot,
                              setparamslot, &oci_messages, "OCI: Wrong control parameter number.\n"};

#define TEXT "|text|"
// Entries stand in ascending order of their code, and those sharing a name differ in code and
// argument string, as the forms of OCIexecute do. The entries without a name, codes 0 and 1, read
// and set the parameters. A new routine goes in at its code's place, and the count checked below
// must follow.
constexpr kvdsofct kRoutines[] = {
    {"", 0, 0, 1, "i", kvmod_getparam<kParams>},
    {"", 1, 0, 2, "i", kvmod_setparam<kParams>},
    {"OCIlogon", 1000, 0, 3, "SSS", ocilogon3},
    {"OCIlogon", 1001, 0, 1, "S", ocilogon1},
    {"OCIlogoff", 1002, 0, 0, nullptr, ocilogoff},
    {"OCIreadstring", 1003, 3, 1, "S", ocireadstring},
    {"OCIreadinteger", 1004, 1, 1, "S", ocireadinteger},
    {"OCIreadreal", 1005, 2, 1, "S", ocireadreal},
    {"OCIexecute", 1006, 0, 1, "S", ociexecute},
    {"OCIexecute", 1007, 0, 2, "Sa", ociexecutearray},
    {"OCIexecute", 1008, 0, 2, "Se", ociexecuteset},
    {"OCIexecute", 1009, 0, 2, "Sl", ociexecutelist},
    {"OCIcommit", 1010, 0, 0, nullptr, ocicommit},
    {"OCIrollback", 1011, 0, 0, nullptr, ocirollback},
    {"OCIlogon", 1012, 0, 3, TEXT TEXT TEXT, ocilogon3text},
    {"OCIlogon", 1013, 0, 1, TEXT, ocilogon1text},
    {"OCIreadstring", 2003, 3, 1, TEXT, ocireadstringtext},
    {"OCIreadinteger", 2004, 1, 1, TEXT, ocireadintegertext},
    {"OCIreadreal", 2005, 2, 1, TEXT, ocireadrealtext},
    {"OCIexecute", 2006, 0, 1, TEXT, ociexecutetext},
    {"OCIexecute", 2007, 0, 2, TEXT "a", ociexecutearraytext},
    {"OCIexecute", 2008, 0, 2, TEXT "e", ociexecutesettext},
    {"OCIexecute", 2009, 0, 2, TEXT "l", ociexecutelisttext},
};
#undef TEXT
KVMOD_CHECK_SORTED(kRoutines);
static_assert(sizeof kRoutines / sizeof kRoutines[0] == 23);

void *ocireset(kvexecctx *ctx, void *cv, int) {
  // The argument chooses the direction: a context passed in is freed and null returned, while null
  // asks for a new context, which is null again if creation failed.
  if (cv) {
    ocifreecontext(static_cast<ocicontext *>(cv));
    return nullptr;
  }
  return ocinewcontext(ctx);
}

int ocichkversion(int version) { return version < kLowVersion || version > kModVersion ? 1 : 0; }

void ociunload() {
  ociunbindlib();
  kvmod_closemessages(&oci_messages);
}

int ocirestrict(int flags) {
  // Each call sets the whole state: one without this bit lifts an earlier restriction.
  oci_restricted = (flags & kRestrictDatabases) != 0;
  return 0;
}

void ociminversion(int kind, int code, int *version) {
  int need = 0;
  if (kind == 0) need = 1005000;
  if (kind == 1 && (code == 1012 || code == 1013)) need = 1007000;
  if ((kind == 3 || kind == 4) && (code == P_AUTONDX || code == P_FIRSTNDX)) need = 1009000;
  // The version is only ever raised, so asking for several items in turn ends with the highest
  // need: 1005000 for kind 0, then 1007000 for routine 1012.
  if (*version < need) *version = need;
}

int64_t ocimemuse(kvexecctx *, void *cv, int type, void *) {
  if (type != 0) return -1;
  const auto *c = static_cast<const ocicontext *>(cv);
  int64_t n = OCI_CONTEXT_BYTES;
  // One connection with a 4096-byte buffer adds 48 + 4096 = 4144 bytes. A null context counts as
  // its fixed size alone.
  for (const ociconn *k = c ? c->conns : nullptr; k; k = k->next) n += kConnOverhead + k->bufsize;
  return n;
}

const kvdsosvc kServices[] = {
    kvmod_svc_findparam(kvmod_findparamsvc<kParams>),
    kvmod_svc_reset(ocireset),
    kvmod_svc_chkversion(ocichkversion),
    kvmod_svc_unload(ociunload),
    kvmod_svc_nextparam(kvmod_nextparamsvc<kParams>),
    kvmod_svc_iodrivers(oci_drivers),
    kvmod_svc_restrict(ocirestrict),
    kvmod_svc_minversion(ociminversion),
    kvmod_svc_info("kvoci: database access through an OCI client library"),
    kvmod_svc_memuse(ocimemuse),
    kvmod_svc_lowversion(kLowVersion),
};

kvdsointer kTable = kvmod_desctable({}, kRoutines, {}, kServices);

// Whether the model was compiled for debugging (its compilation flags hold ",debug").
bool debug_allowed(kvexecctx *ctx) {
  const char *flags = nullptr;
  return kvmod_ni()->getmodprop(ctx, 3, &flags) == 0 && flags && std::strstr(flags, ",debug");
}

}  // namespace

ocicontext *ocinewcontext(kvexecctx *ctx) {
  OCIEnv *env = nullptr;
  void *usermem = nullptr;
  if (oci.EnvNlsCreate(&env, OCI_THREADED, nullptr, nullptr, nullptr, nullptr, OCI_CONTEXT_BYTES, &usermem,
                       OCI_UTF8_CSID, OCI_UTF8_CSID) != OCI_SUCCESS ||
      !env || !usermem) {
    // The call may have produced an environment even though the check failed, so it is freed here.
    if (env) oci.HandleFree(env, OCI_HTYPE_ENV);
    ocifail(ctx, "OCI: Environment cannot be created.\n");
    return nullptr;
  }
  auto *c = static_cast<ocicontext *>(usermem);
  std::memset(c, 0, OCI_CONTEXT_BYTES);
  c->env = env;
  c->colsize = 64;
  c->success = 1;
  c->flags = OCI_F_VERBOSE | OCI_F_NDXCOL | OCI_F_AUTOCOMMIT;
  c->bufsize = 4096;
  if (!debug_allowed(ctx)) c->flags |= OCI_F_NODEBUG;
  kvmod_bindsystext(ctx, &c->sys);
  void *err = nullptr;
  if (oci.HandleAlloc(env, &err, OCI_HTYPE_ERROR, 0, nullptr) != OCI_SUCCESS) {
    // This releases the context too, so c must not be touched afterwards.
    oci.HandleFree(env, OCI_HTYPE_ENV);
    ocifail(ctx, "OCI: Environment cannot be created.\n");
    return nullptr;
  }
  c->err = static_cast<OCIError *>(err);
  return c;
}

void ocifreecontext(ocicontext *c) {
  c->flags &= ~OCI_F_DEBUG;
  while (ociconn *conn = c->conns) {
    // Taken off the list before it is closed, so the loop never reads a connection that
    // ocicloseconn has dealt with.
    c->conns = conn->next;
    ocicloseconn(nullptr, c, conn);
  }
  c->current = nullptr;
  OCIEnv *env = c->env;
  // The error handle is reached through the context, so it has to go before the environment, whose
  // release takes the context's memory away.
  if (c->err) oci.HandleFree(c->err, OCI_HTYPE_ERROR);
  oci.HandleFree(env, OCI_HTYPE_ENV);  // frees the context with it
}

KVMOD_ENTRY(kvoci) {
  kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &oci_messages}, ifversion, version, table);
  const char *libname = "";
  const char *error = "";
  // Below 0 the library did not load and error holds the loader's text; above 0 the result is the
  // position of the first call not found, and ocibindlib has closed the library again. libname
  // stays valid in both cases for the messages.
  const int bound = ocibindlib(&libname, &error);
  if (bound < 0) {
    // The texts come from oci_messages, so the messages are closed only after both lines are
    // shown.
    kvmod_ni()->dispmsg(nullptr, kvmod_gettext(oci_messages, "OCI: %s.\n"), error);
    kvmod_ni()->dispmsg(nullptr, kvmod_gettext(oci_messages, "OCI: Failed to load `%s'.\n"), libname);
    kvmod_closemessages(&oci_messages);
    return 1;
  }
  if (bound > 0) {
    kvmod_ni()->dispmsg(nullptr, kvmod_gettext(oci_messages, "OCI: Function(s) missing in `%s'.\n"), libname);
    kvmod_closemessages(&oci_messages);
    return 1;
  }
  return 0;
}
