// The frame of kvnl: its entry point and description table (operator routines, the
// nlctr, mpproblem.nl and pws types, services), the per-run context and the version,
// restriction and memory services.
#include <cmath>
#include <cstdlib>

#include "kvmod_fcts.h"
#include "kvmod_frame.h"
#include "kvmod_table.h"
#include "nlmod.h"

// Registers the module with its host: the entry point passes one table, built from the routine,
// type and service arrays, to `kvmod_start`. From then on the services carry the control flow. The
// reset service makes or frees the context that operator routines receive as `cv`, and the version
// services compare models against the constants below. Routine codes link the parts, since the
// version lookup matches them by number. Message texts go out through `nl_messages`, which the
// error helpers, the unload service and the entry point share.
kvmod_messages nl_messages = {"NL", "kvnl", nullptr};

// Hands back what `kvmod_error` returns, so a caller can report and leave with a status in one
// statement.
int nlfail(kvexecctx *ctx, const char *msgid) { return kvmod_error(ctx, nl_messages, msgid); }
// `where` fills the `%s` of the message and should name the place that found the broken state.
int nlinternal(kvexecctx *ctx, const char *where) {
  return kvmod_error(ctx, nl_messages, "NL: Internal error (%s).\n", where);
}
int nloutofmemory(kvexecctx *ctx) { return nlfail(ctx, "NL: Out of memory error.\n"); }

namespace {

// `kModVersion` is also the highest version `nlchkver` accepts. `kLowVersion` is the lowest, and
// the floor that `nlfctver` sets for kind 0.
constexpr int kIfVersion = 5023;
constexpr int kModVersion = 2008000;
constexpr int kLowVersion = 1002000;
constexpr int kExtType = 0xfff;  // the result is a type named in the signature

// The natural logarithm of 10, which the derivative of log divides by.
double ln10 = 0.0;

// These macros rely on adjacent string literals being joined: `NL "c" N` becomes "nlctr:c|nlctr|".
// The part before the colon names the result type, so only rows with `kExtType` have one.
#define N "|nlctr|"
#define NL "nlctr:"
#define PWS "pws"
#define PWSARG "|pws|"
// A row holds name, code, result type, argument count, signature and handler. Rows that share a
// name are overloads told apart by signature. The count is of arguments, not letters: "vLrLr"
// counts as 3, because `L` and the letter after it describe one list. Codes rise down the table,
// and `routineversion` tests them by number, so a renumbered row needs a matching change there.
constexpr kvdsofct kRoutines[] = {
    {"@&", 1000, kExtType, 1, NL N, nlopcopy},
    {"@&", 1001, kExtType, 1, NL "c", nlopfromlin},
    {"@0", 1003, kExtType, 0, NL, nlopzero},
    {"@1", 1004, kExtType, 0, NL, nlopone},
    {"@:", 1005, 0, 2, N N, nlopassign},
    {"@:", 1006, 0, 2, N "r", nlopassignreal},
    {"@:", 1007, 0, 2, N "c", nlopassignlin},
    {"@_", 1009, 0, 1, N, nlopstatement},
    {"@-", 1010, kExtType, 1, NL N, nlopneg},
    {"@+", 1011, kExtType, 2, NL N N, nlopsum},
    {"@+", 1012, kExtType, 2, NL "c" N, nlopsumlin},
    {"@P", 1013, 0, 2, N N, nlopaddto},
    {"@P", 1014, 0, 2, N "r", nlopaddreal},
    {"@P", 1015, 0, 2, N "c", nlopaddlin},
    {"@M", 1016, 0, 2, N N, nlopsubfrom},
    {"@M", 1017, 0, 2, N "r", nlopsubreal},
    {"@M", 1018, 0, 2, N "c", nlopsublin},
    {"@*", 1020, kExtType, 2, NL N N, nlopprod},
    {"@*", 1021, kExtType, 2, NL "c" N, nlopprodlin},
    {"@*", 1022, kExtType, 2, NL "cc", nlopprodll},
    {"@*", 1023, kExtType, 2, NL "vv", nlopprodvv},
    {"@^", 1025, kExtType, 2, NL N N, nloppow},
    {"@^", 1026, kExtType, 2, NL "c" N, nloppowlinbase},
    {"@^", 1027, kExtType, 2, NL N "c", nloppowlinexp},
    {"@^", 1028, kExtType, 2, NL N "r", nloppowreal},
    {"@^", 1029, kExtType, 2, NL "cc", nloppowll},
    {"@^", 1030, kExtType, 2, NL "cr", nloppowlinreal},
    {"@^", 1031, kExtType, 2, NL "rc", nloppowreallin},
    {"@^", 1032, kExtType, 2, NL "r" N, nloppowrealexp},
    {"@^", 1033, kExtType, 2, NL "vr", nloppowvarreal},
    {"@/", 1040, kExtType, 2, NL N N, divexpr<NL_DIV>},
    {"@/", 1041, kExtType, 2, NL N "c", divexprl<NL_DIV>},
    {"@/", 1042, kExtType, 2, NL "c" N, divlexpr<NL_DIV>},
    {"@/", 1043, kExtType, 2, NL "cc", divll<NL_DIV>},
    {"@d", 1050, kExtType, 2, NL N N, divexpr<NL_IDIV>},
    {"@d", 1051, kExtType, 2, NL N "c", divexprl<NL_IDIV>},
    {"@d", 1052, kExtType, 2, NL "c" N, divlexpr<NL_IDIV>},
    {"@d", 1053, kExtType, 2, NL "cc", divll<NL_IDIV>},
    {"@m", 1060, kExtType, 2, NL N N, divexpr<NL_MOD>},
    {"@m", 1061, kExtType, 2, NL N "c", divexprl<NL_MOD>},
    {"@m", 1062, kExtType, 2, NL "c" N, divlexpr<NL_MOD>},
    {"@m", 1063, kExtType, 2, NL "cc", divll<NL_MOD>},
    {"@l", 1100, kExtType, 2, NL N N, mkctr<CT_LEQ>},
    {"@l", 1101, kExtType, 2, NL N "c", mkctrl<CT_LEQ>},
    {"@l", 1102, kExtType, 2, NL "c" N, mklctr<CT_LEQ>},
    {"@g", 1110, kExtType, 2, NL N N, mkctr<CT_GEQ>},
    {"@g", 1111, kExtType, 2, NL N "c", mkctrl<CT_GEQ>},
    {"@g", 1112, kExtType, 2, NL "c" N, mklctr<CT_GEQ>},
    {"@=", 1120, kExtType, 2, NL N N, mkctr<CT_EQ>},
    {"@=", 1121, kExtType, 2, NL N "c", mkctrl<CT_EQ>},
    {"@=", 1122, kExtType, 2, NL "c" N, mklctr<CT_EQ>},
    {"@&", 1123, kExtType, 1, PWS ":" PWSARG, nlopsegcopy},
    {"@&", 1124, kExtType, 2, PWS ":rc", nlopsegment},
    {"floor", 1150, kExtType, 1, NL N, nlopfunc<NL_FLOOR>},
    {"floor", 1151, kExtType, 1, NL "c", nlopfuncc<NL_FLOOR>},
    {"ceil", 1152, kExtType, 1, NL N, nlopfunc<NL_CEIL>},
    {"ceil", 1153, kExtType, 1, NL "c", nlopfuncc<NL_CEIL>},
    {"round", 1154, kExtType, 1, NL N, nlopfunc<NL_ROUND>},
    {"round", 1155, kExtType, 1, NL "c", nlopfuncc<NL_ROUND>},
    {"abs", 1156, kExtType, 1, NL N, nlopfunc<NL_ABS>},
    {"abs", 1157, kExtType, 1, NL "c", nlopfuncc<NL_ABS>},
    {"sqrt", 1158, kExtType, 1, NL N, nlopfunc<NL_SQRT>},
    {"sqrt", 1159, kExtType, 1, NL "c", nlopfuncc<NL_SQRT>},
    {"ln", 1160, kExtType, 1, NL N, nlopfunc<NL_LN>},
    {"ln", 1161, kExtType, 1, NL "c", nlopfuncc<NL_LN>},
    {"log", 1162, kExtType, 1, NL N, nlopfunc<NL_LOG>},
    {"log", 1163, kExtType, 1, NL "c", nlopfuncc<NL_LOG>},
    {"exp", 1164, kExtType, 1, NL N, nlopfunc<NL_EXP>},
    {"exp", 1165, kExtType, 1, NL "c", nlopfuncc<NL_EXP>},
    {"sin", 1166, kExtType, 1, NL N, nlopfunc<NL_SIN>},
    {"sin", 1167, kExtType, 1, NL "c", nlopfuncc<NL_SIN>},
    {"cos", 1168, kExtType, 1, NL N, nlopfunc<NL_COS>},
    {"cos", 1169, kExtType, 1, NL "c", nlopfuncc<NL_COS>},
    {"tan", 1170, kExtType, 1, NL N, nlopfunc<NL_TAN>},
    {"tan", 1171, kExtType, 1, NL "c", nlopfuncc<NL_TAN>},
    {"arcsin", 1180, kExtType, 1, NL N, nlopfunc<NL_ASIN>},
    {"arcsin", 1181, kExtType, 1, NL "c", nlopfuncc<NL_ASIN>},
    {"arccos", 1182, kExtType, 1, NL N, nlopfunc<NL_ACOS>},
    {"arccos", 1183, kExtType, 1, NL "c", nlopfuncc<NL_ACOS>},
    {"arctan", 1184, kExtType, 1, NL N, nlopfunc<NL_ATAN>},
    {"arctan", 1185, kExtType, 1, NL "c", nlopfuncc<NL_ATAN>},
    {"sign", 1186, kExtType, 1, NL N, nlopfunc<NL_SIGN>},
    {"sign", 1187, kExtType, 1, NL "c", nlopfuncc<NL_SIGN>},
    {"fmax", 1188, kExtType, 2, NL N N, nlopminmax2<NL_FMAX, nlform::value, nlform::value>},
    {"fmin", 1189, kExtType, 2, NL N N, nlopminmax2<NL_FMIN, nlform::value, nlform::value>},
    {"fmax", 1190, kExtType, 2, NL "cc", nlopminmax2<NL_FMAX, nlform::linear, nlform::linear>},
    {"fmin", 1191, kExtType, 2, NL "cc", nlopminmax2<NL_FMIN, nlform::linear, nlform::linear>},
    {"fmax", 1192, kExtType, 2, NL "c" N, nlopminmax2<NL_FMAX, nlform::linear, nlform::value>},
    {"fmin", 1193, kExtType, 2, NL "c" N, nlopminmax2<NL_FMIN, nlform::linear, nlform::value>},
    {"fmax", 1194, kExtType, 2, NL N "c", nlopminmax2<NL_FMAX, nlform::value, nlform::linear>},
    {"fmin", 1195, kExtType, 2, NL N "c", nlopminmax2<NL_FMIN, nlform::value, nlform::linear>},
    {"erf", 1196, kExtType, 1, NL N, nlopfunc<NL_ERF>},
    {"erf", 1197, kExtType, 1, NL "c", nlopfuncc<NL_ERF>},
    {"erfc", 1198, kExtType, 1, NL N, nlopfunc<NL_ERFC>},
    {"erfc", 1199, kExtType, 1, NL "c", nlopfuncc<NL_ERFC>},
    {"fmax", 1200, kExtType, 2, NL N "*", nlopminmaxv<NL_FMAX, nlform::value>},
    {"fmin", 1201, kExtType, 2, NL N "*", nlopminmaxv<NL_FMIN, nlform::value>},
    {"fmax", 1202, kExtType, 2, NL "c*", nlopminmaxv<NL_FMAX, nlform::linear>},
    {"fmin", 1203, kExtType, 2, NL "c*", nlopminmaxv<NL_FMIN, nlform::linear>},
    {"fmax", 1204, kExtType, 1, NL "l", nlopminmaxl<NL_FMAX>},
    {"fmin", 1205, kExtType, 1, NL "l", nlopminmaxl<NL_FMIN>},
    {"pwlin", 1206, kExtType, 2, NL "vLr", nloppwspoints},
    {"pwlin", 1207, kExtType, 3, NL "vLrLr", nloppwslopes},
    {"pwlin", 1208, kExtType, 1, NL "L" PWSARG, nloppwsegments},
    {"settype", 1900, 0, 2, N "i", nlopsettype},
    {"gettype", 1901, KV_TYP_INT, 1, N, nlopgettype},
    {"sethidden", 1910, 0, 2, N "b", nlopsethidden},
    {"ishidden", 1911, KV_TYP_BOOL, 1, N, nlopishidden},
    {"", 1912, 0, 2, N "s", nlopsetname},
    {"getsol", 1950, KV_TYP_REAL, 1, N, nlopgetsol},
    {"setinitval", 1960, 0, 2, "vr", nlopsetinitval},
    {"copysoltoinit", 1962, 0, 0, "", nlopcopysoltoinit},
    {"clearinitvals", 1965, 0, 0, "", nlopclearinitvals},
};
#undef N
#undef NL
#undef PWS
#undef PWSARG
KVMOD_CHECK_SORTED(kRoutines);
// Adding or removing a row breaks the build until this count is updated, which is a reminder to
// look at `routineversion` too.
static_assert(sizeof kRoutines / sizeof kRoutines[0] == 113);

// The names must match those used elsewhere: `nlreset` looks up "nlctr" and "mpproblem.nl", and
// the signatures spell "nlctr" and "pws". Codes 1 and 2 agree with the `which` values under which
// `nlmemsize` expects an nlctr or a problem record.
const kvdsotype kTypes[] = {
    {"nlctr", 1, KVDSO_TF_REFCNT | KVDSO_TF_NAMED, nlctrcreate, nlctrdelete, nullptr, nullptr, nlctrcopy, nullptr},
    {"mpproblem.nl", 2, KVDSO_TF_COPYCST | KVDSO_TF_PROBEXT, nlprobnew, nlprobdel, nullptr, nullptr, nlprobcopy,
     nullptr},
    {"pws", 3, KVDSO_TF_REFCNT, nlpwscreate, nlpwsdelete, nullptr, nullptr, nlpwscopy, nullptr},
};

// One function does both jobs, chosen by `cv`: null makes a new context and returns it, anything
// else is freed and null comes back. Null is also the result when the allocation fails, after the
// error has been reported.
void *nlreset(kvexecctx *ctx, void *cv, int) {
  if (auto *c = static_cast<nlctx *>(cv)) {
    // Nodes, cells and problem records live in the blocks; the location map is the model's.
    nlfreeblocks(c);
    nlfreewalkstack(c);
    std::free(c->probs);
    std::free(c->toks);
    // The context goes last, because the calls above still read their pointers from it.
    std::free(c);
    return nullptr;
  }
  // Zeroed memory gives null pointers and zero counts, so a context that was never used can be
  // freed or measured like any other.
  auto *c = static_cast<nlctx *>(std::calloc(1, sizeof(nlctx)));
  if (!c) {
    nloutofmemory(ctx);
    return nullptr;
  }
  const kvnitable *ni = kvmod_ni();
  // Kept for the run because `toargvalue` compares list elements with it to recognise an nlctr.
  c->nlctrtype = ni->findtypecode(ctx, "nlctr");
  // Set by hand since `calloc` left 0 here; -1 remains when the lookup below finds no type code
  // above 0.
  c->probslot = -1;
  const int probtype = ni->findtypecode(ctx, "mpproblem.nl");
  if (probtype > 0) ni->gettypeprop(ctx, probtype, 3, &c->probslot);
  return c;
}

// Both bounds are inclusive and 0 means accepted: 1002000 and 2008000 give 0, 2008001 gives 1.
int nlchkver(int version) { return version >= kLowVersion && version <= kModVersion ? 0 : 1; }
void nlunload() { kvmod_closemessages(&nl_messages); }
int nlrestrict(int) { return 0; }

// The lowest module version a model needs for a routine it uses.
int routineversion(int code) {
  // The code groups do not overlap, so the order of the tests is free. For example, 1205 falls in
  // 1200 to 1208 and needs 2001000.
  if (code == 1186 || code == 1187) return 1004001;
  if (code == 1912) return 1005000;
  if (code >= 1188 && code <= 1195) return 1006003;
  if (code >= 1196 && code <= 1199) return 1008000;
  if ((code >= 1013 && code <= 1018) || code == 1023 || code == 1033) return 1055000;
  if (code == 1123 || code == 1124 || (code >= 1200 && code <= 1208)) return 2001000;
  // Means no demand of its own: `nlfctver` then leaves the version as it was.
  return 0;
}

// Only ever raises `*version`, so successive calls leave the greatest need. Starting at 1002000,
// code 1190 raises it to 1006003, and code 1186, needing 1004001, then changes nothing. Kinds
// other than 0 and 1 need 0 and have no effect on a version that is not negative.
void nlfctver(int kind, int code, int *version) {
  const int need = kind == 0 ? kLowVersion : kind == 1 ? routineversion(code) : 0;
  if (*version < need) *version = need;
}

int64_t nlmemsize(kvexecctx *ctx, void *cv, int which, void *obj) {
  // The value is settled before its tree is measured, as `toargvalue` does before using one. The
  // other cases do not treat `obj` as an nlctr, hence the test.
  if (which == 1) nlsettle(ctx, nlc(cv), static_cast<nlctr *>(obj));
  const auto *c = static_cast<const nlctx *>(cv);
  switch (which) {
    case 0:
      if (!c) return 0;
      // The casts come before the multiplications, so large counts are computed in 64 bits. With 2
      // problems, 10 tokens and 3 blocks the sum is 152 + 96 + 36048 = 36296.
      return 152 + 8 * (static_cast<int64_t>(c->nprobs) + c->ntoks) + 12016 * static_cast<int64_t>(nlblockcount(c));
    case 1: {
      const auto *e = static_cast<const nlctr *>(obj);
      const int64_t tree = e ? treememsize(e->root) : 0;
      // A negative tree size is passed on as -1; adding 32 would turn it into a believable 31. A
      // null value counts as 32.
      return tree < 0 ? -1 : 32 + tree;
    }
    case 2:
      return probmemsize(static_cast<const nlprob *>(obj));
    // Type code 3, pws, ends up here as well, so no size is given for it.
    default:
      return -1;
  }
}

const kvdsosvc kServices[] = {
    kvmod_svc_reset(nlreset),          kvmod_svc_chkversion(nlchkver),
    kvmod_svc_unload(nlunload),        kvmod_svc_interface(&nlpublished),
    kvmod_svc_restrict(nlrestrict),    kvmod_svc_minversion(nlfctver),
    kvmod_svc_memuse(nlmemsize),       kvmod_svc_info("kvnl: nonlinear expressions and constraints"),
    kvmod_svc_lowversion(kLowVersion),
};

// Defined below the three arrays because objects in one source file are initialised in order of
// definition. It is not const, as `kvmod_start` receives its address.
kvdsointer kTable = kvmod_desctable({}, kRoutines, kTypes, kServices);

}  // namespace

// Gives 0 until the entry point has run, so nothing may divide by it earlier, for instance during
// static initialisation.
double nlln10() { return ln10; }

KVMOD_ENTRY(kvnl) {
  // Computed before `kvmod_start` publishes the table, so the value is in place before a routine
  // can be called through it.
  ln10 = std::log(10.0);
  return kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &nl_messages}, ifversion, version, table);
}
