// The frame of kvquad: its entry point and description table (operators, exportprob,
// getsol, the qexp type, services), the per-run context, the parameter qe_maxunsorted
// and the version, restriction and memory services.
#include <cstdlib>
#include <cstring>

#include "kvmod_fcts.h"
#include "kvmod_frame.h"
#include "kvmod_param.h"
#include "kvmod_table.h"
#include "quadmod.h"

// Connects the kvquad code to its host. The entry point hands over kTable, which joins the
// routine, type and service tables, and the host reaches everything else through it. The reset
// service creates the context that later calls receive as cv, and a second call to it with that
// context frees it. Parameter writes pass through qroundunsorted, so maxunsorted stays within its
// bounds.
kvmod_messages quad_messages = {"Qexp", "kvquad", nullptr};

int qfail(kvexecctx *ctx, const char *msgid) { return kvmod_error(ctx, quad_messages, msgid); }
int qoutofmemory(kvexecctx *ctx) { return qfail(ctx, "Qexp: Out of memory error.\n"); }

// Clamping first keeps the rounding sum small and the result within int. Rounding goes up: 257
// gives 512 and 513 gives 1024. The upper bound is itself a multiple of 512, so rounding cannot
// pass it; 256 is the one result that is not a multiple.
int qroundunsorted(int64_t value) {
  if (value <= QMINUNSORTED) return QMINUNSORTED;
  if (value > QMAXUNSORTED) return QMAXUNSORTED;
  return static_cast<int>((value + 511) / 512 * 512);
}

namespace {

constexpr int kIfVersion = 5018;
constexpr int kModVersion = 1006000;
constexpr int kLowVersion = 1002000;
constexpr int kParamVersion = 1003000;
constexpr int kExtType = 0xfff;  // the result is a type named in the signature
constexpr int kRealType = 2;

// The parameter's value: int32 on the stack, kept rounded (qroundunsorted).
int getparam(kvexecctx *, void *cv, int, kvslot *value) {
  value->i = qctx(cv)->maxunsorted;
  return KV_ST_OK;
}
// Reading the parameter back can give another number than was set: 1000 is stored as 1024, and a
// negative value as 256.
int setparam(kvexecctx *, void *cv, int, kvslot value) {
  qctx(cv)->maxunsorted = qroundunsorted(static_cast<int32_t>(value.i));
  return KV_ST_OK;
}

constexpr int kParamType = 1 | KVDSO_PAR_READ | KVDSO_PAR_WRITE;  // 0x3001
const kvmod_param kParamList[] = {{"qe_maxunsorted", kParamType, ""}};
const kvmod_params kParams = {
    kParamList, 1, getparam, setparam, &quad_messages, "Qexp: Wrong control parameter number.\n"};

// Adjacent literals join, so QR Q "c" becomes "qexp:|qexp|c": the result before the colon, then
// the operands.
#define Q "|qexp|"
#define QR "qexp:"
// The fourth field is the operand count and must agree with the handler: qopsum reads operands 0
// and 1 and passes 2 to kvmod_ptrresult.
constexpr kvdsofct kRoutines[] = {
    {"", 0, 0, 1, "i", kvmod_getparam<kParams>},
    {"", 1, 0, 2, "i", kvmod_setparam<kParams>},
    {"@&", 1000, kExtType, 1, QR Q, qopcopy},
    {"@0", 1003, kExtType, 0, QR, qopzero},
    {"@:", 1005, 0, 2, Q Q, qopassign},
    {"@:", 1006, 0, 2, Q "c", qopassignlin},
    {"@+", 1007, kExtType, 2, QR Q Q, qopsum},
    {"@+", 1008, kExtType, 2, QR Q "c", qopsumlin},
    {"@*", 1009, kExtType, 2, QR Q Q, qopprod},
    {"@*", 1010, kExtType, 2, QR Q "c", qopprodlin},
    {"@*", 1011, kExtType, 2, QR "cc", qopprodll},
    {"@*", 1012, kExtType, 2, QR "vv", qopprodvv},
    {"@^", 1013, kExtType, 2, QR Q "i", qoppow},
    {"@^", 1014, kExtType, 2, QR "ci", qoppowlin},
    {"@^", 1015, kExtType, 2, QR "vi", qoppowvar},
    {"@-", 1016, kExtType, 1, QR Q, qopneg},
    {"exportprob", 1017, 0, 3, "is" Q, qexportprob},
    {"getsol", 1018, kRealType, 1, Q, qgetsol},
    {"@/", 1019, kExtType, 2, QR Q "r", qopdiv},
    {"exportprob", 1020, 0, 2, "s" Q, qexportprobname},
    {"@P", 1021, 0, 2, Q Q, qopaddto},
    {"@P", 1022, 0, 2, Q "c", qopaddlin},
    {"@M", 1023, 0, 2, Q Q, qopsubfrom},
    {"@M", 1024, 0, 2, Q "c", qopsublin},
};
#undef Q
#undef QR
// Rows ascend by their second field, not by name, which is why the two exportprob forms stand
// apart at 1017 and 1020.
KVMOD_CHECK_SORTED(kRoutines);
static_assert(sizeof kRoutines / sizeof kRoutines[0] == 24);

const kvdsotype kTypes[] = {
    {"qexp", 1, KVDSO_TF_REFCNT, qexpnew, qexpdel, nullptr, nullptr, qexpcopy, nullptr},
};

// Creates a context when cv is null, otherwise frees the one given. Null is therefore the normal
// result of freeing, but means failure when creating.
void *quadreset(kvexecctx *ctx, void *cv, int) {
  if (cv) {
    qfreecontext(qctx(cv));
    return nullptr;
  }
  auto *c = static_cast<quadcontext *>(std::calloc(1, sizeof(quadcontext)));
  if (!c) {
    qoutofmemory(ctx);
    return nullptr;
  }
  // calloc has left the pool, variable array and scratch empty; these three fields cannot stay
  // zero.
  c->maxunsorted = QMINUNSORTED;
  c->blockalloc = std::malloc;
  c->scratchrealloc = std::realloc;
  return c;
}

int quadchkversion(int version) { return version >= kLowVersion && version <= kModVersion ? 0 : 1; }
void quadunload() { kvmod_closemessages(&quad_messages); }
int quadrestrict(int) { return 0; }

// The lowest module version a model needs: the module itself, or reading and writing its
// parameter.
void quadminversion(int kind, int, int *version) {
  // The version is only ever raised, so calls accumulate: after kind 3 has set 1003000, kind 0
  // leaves it there.
  const int need = kind == 0 ? kLowVersion : (kind == 3 || kind == 4) ? kParamVersion : 0;
  if (*version < need) *version = need;
}

// Counts sorted and unsorted terms alike, since both hang on one chain; 32 is the size of a qterm.
int64_t termsmemsize(const qexprec *e) {
  int64_t n = 0;
  if (e)
    for (const qterm *t = e->head; t; t = t->next) ++n;
  return 32 * n;
}

// Mode 0 measures the context, mode 1 one expression. Terms live in pool blocks, so adding the two
// counts them twice.
int64_t quadmemuse(kvexecctx *, void *cv, int mode, void *obj) {
  const quadcontext *c = qctx(cv);
  switch (mode) {
    case 0: {
      if (!c) return 0;
      // Blocks count whole, however few slots are used. Two blocks and three variables give 32 +
      // 12832 + 32 = 12896.
      int64_t size = 32 + 6416 * static_cast<int64_t>(qblockcount(c));
      if (c->vars) {
        int64_t slots = 1;  // the null that ends the array
        for (kvmpvar *const *v = c->vars; *v; ++v) ++slots;
        size += 8 * slots;
      }
      return size;
    }
    case 1:
      return 32 + termsmemsize(static_cast<const qexprec *>(obj));
    default:
      return -1;
  }
}

const kvdsosvc kServices[] = {
    kvmod_svc_findparam(kvmod_findparamsvc<kParams>),
    kvmod_svc_reset(quadreset),
    kvmod_svc_chkversion(quadchkversion),
    kvmod_svc_unload(quadunload),
    kvmod_svc_nextparam(kvmod_nextparamsvc<kParams>),
    kvmod_svc_interface(&quad_table),
    kvmod_svc_restrict(quadrestrict),
    kvmod_svc_minversion(quadminversion),
    kvmod_svc_info("kvquad: quadratic expressions"),
    kvmod_svc_memuse(quadmemuse),
    kvmod_svc_lowversion(kLowVersion),
};
static_assert(sizeof kServices / sizeof kServices[0] == 11);

kvdsointer kTable = kvmod_desctable({}, kRoutines, kTypes, kServices);

}  // namespace

KVMOD_ENTRY(kvquad) {
  return kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &quad_messages}, ifversion, version, table);
}
