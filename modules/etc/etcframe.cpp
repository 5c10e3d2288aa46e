// The frame of kvetc: its entry point, description table (the option constants, the
// routines, the services and the `diskdata` driver), and the routines `project`, `disc`
// and `diskdata`.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "etcmod.h"
#include "kvmod_fcts.h"
#include "kvmod_frame.h"
#include "kvmod_table.h"

// Registers the module's routines and driver in static tables, which the entry point hands to
// kvmod_start, and carries out the routines themselves. The diskdata forms pop their arguments in
// the order of their type strings in kRoutines, keep only the public option bits and pass a
// request on; the set form fills the etctable itself. project and disc finish their work here.
// Failures found here are printed through etcfail, whose status is returned except in disc.
kvmod_messages etc_messages = {"ETC", "kvetc", nullptr};

namespace {

constexpr int kIfVersion = 5020;
constexpr int kModVersion = 2006002;
constexpr int kLowVersion = 1006000;
constexpr int kMinUseVersion = 1008000;

// ---- project ----

// A range set of integers: its indices are its values.
bool isrange(kvset *set) { return (kvmod_ni()->getsettype(set) & (KV_TYP_HASHED | KV_TYP_BASEMASK)) == KV_TYP_INT; }

// Whether B can receive the index tuples of A's cells.
bool projectable(kvarray *a, int dima, kvset *const *setsa, kvarray *b, int dimb, kvset *const *setsb) {
  const kvnitable *ni = kvmod_ni();
  // With one dimension B has only a row number, so A may have just one index; with two, the second
  // dimension numbers A's indices.
  if (dimb < 1 || dimb > 2 || (dimb == 1 && dima != 1)) return false;
  // project addresses B by running row and column numbers, so hashed index sets are refused.
  for (int c = 0; c < dimb; ++c)
    if (ni->getsettype(setsb[c]) & KV_TYP_HASHED) return false;
  const int eltype = etcbase(ni->getarrtype(b));
  if (eltype < KV_TYP_INT || eltype > KV_TYP_BOOL) return false;
  // One array receives all the indices, so each index set of A must have B's element type: an A
  // indexed by integers and strings fits no B.
  for (int c = 0; c < dima; ++c)
    if (etcbase(ni->getsettype(setsa[c])) != eltype) return false;
  (void)a;
  return true;
}

// Stores the c-th index of A's cell into B(r, c): 0, or nonzero when it failed.
int storeindex(kvexecctx *ctx, kvset *set, int index, kvarray *b, const int *ndxb) {
  const kvnitable *ni = kvmod_ni();
  if (isrange(set)) return ni->setarrint(ctx, b, ndxb, index);
  kvvalue v{};
  if (!ni->getelsetval(ctx, set, index, &v)) return 1;
  return ni->setarrcell(ctx, b, ndxb, &v);
}

}  // namespace

// project(A, B): one row of B per existing cell of A, holding the cell's indices.
int etcproject(kvexecctx *ctx, void *) {
  const kvnitable *ni = kvmod_ni();
  auto *a = static_cast<kvarray *>(kvmod_popptr(ctx));
  auto *b = static_cast<kvarray *>(kvmod_popptr(ctx));
  if (!a || !b) return etcfail(ctx, "ETC: Trying to access an uninitialized array.\n");
  const int dima = ni->getarrdim(a);
  const int dimb = ni->getarrdim(b);
  if (dima < 1) return etcfail(ctx, "ETC: Wrong type for a projection.\n");
  std::unique_ptr<kvset *[]> setsa(new (std::nothrow) kvset *[dima]);
  std::unique_ptr<int[]> ndxa(new (std::nothrow) int[dima]);
  if (!setsa || !ndxa) return etcfail(ctx, "ETC: Out of memory error.\n");
  kvset *setsb[2] = {nullptr, nullptr};
  ni->getarrsets(a, setsa.get());
  // setsb holds two entries, so B's sets are fetched only when they fit; projectable turns down
  // any other dimension count before it looks at setsb.
  if (dimb >= 1 && dimb <= 2) ni->getarrsets(b, setsb);
  if (!projectable(a, dima, setsa.get(), b, dimb, setsb)) return etcfail(ctx, "ETC: Wrong type for a projection.\n");
  if (ni->getarrsize(a) <= 0) return etcfail(ctx, "ETC: Projection from an empty array not supported.\n");
  int ndxb[2] = {1, 1};
  // Over range sets, cells (2,5) and (4,1) of A give B(1,1)=2, B(1,2)=5, B(2,1)=4 and B(2,2)=1.
  // Rows stored before a failure stay in B.
  for (int more = ni->getfirstarrtruentry(a, ndxa.get()); more == 0; more = ni->getnextarrtruentry(a, ndxa.get())) {
    for (int c = 0; c < dima; ++c) {
      ndxb[1] = c + 1;
      if (storeindex(ctx, setsa[c], ndxa[c], b, ndxb) != 0) return etcfail(ctx, "ETC: Error during projection.\n");
    }
    ++ndxb[0];
  }
  return 0;
}

// disc(a, b) = 1 / (1 + a)^(b - 1).
int etcdisc(kvexecctx *ctx, void *) {
  const double a = kvmod_arg(ctx, 0).r;
  const double b = kvmod_arg(ctx, 1).r;
  // Written as a negated test so that a NaN is refused too, along with a = -1 and anything below
  // it.
  if (!(1 + a > 0)) {
    kvmod_done(ctx, 2);
    etcfail(ctx, "ETC: Division by 0 in function `disc'.\n");
    return KV_ST_MATH;
  }
  // disc(0.1, 3) is 1 / 1.1^2, about 0.826; b = 1 gives 1 for every accepted a.
  return kvmod_realresult(ctx, 2, 1 / std::pow(1 + a, b - 1));
}

// diskdata(options, filename, list).
int etcdiskdatalist(kvexecctx *ctx, void *) {
  const int options = kvmod_popint(ctx) & ETC_PUBLICBITS;
  const char *name = kvmod_popstr(ctx);
  auto *list = static_cast<kvlist *>(kvmod_popptr(ctx));
  int count = 0;
  return etclisttables(ctx, name, options, '.', ',', list, nullptr, 0, &count, 0);
}

// diskdata(options, filename, array).
int etcdiskdataarray(kvexecctx *ctx, void *) {
  const int options = kvmod_popint(ctx) & ETC_PUBLICBITS;
  const char *name = kvmod_popstr(ctx);
  auto *array = static_cast<kvarray *>(kvmod_popptr(ctx));
  int count = 0;
  // The count of values is required by the call but dropped here; a model gets only the status.
  return etcarraytable(ctx, name, options, '.', ',', array, nullptr, 0, &count, 0);
}

// diskdata(options, filename, set of strings).
int etcdiskdataset(kvexecctx *ctx, void *) {
  const int options = kvmod_popint(ctx) & ETC_PUBLICBITS;
  const char *name = kvmod_popstr(ctx);
  auto *set = static_cast<kvset *>(kvmod_popptr(ctx));
  if (!set) return etcfail(ctx, "ETC: Trying to access an uninitialized set.\n");
  // Zero-filling leaves the request without column selection, header names or sink; a write
  // without a sink goes to the current output stream.
  etctable tab{};
  // The mask has cleared bits 0-16, so the type word can be merged in without mixing with option
  // bits.
  tab.options = options | KV_TYP_SET | KV_TYP_STRING;
  tab.dsep = '.';
  tab.fsep = ',';
  tab.name = name;
  tab.nbtab = 1;
  tab.obj = set;
  return etcdiskdata(ctx, &tab);
}

namespace {

// ---- Description table ----

const kvdsoconst kConsts[] = {
    kvmod_intconst("ETC_DENSE", ETC_DENSE),
    kvmod_intconst("ETC_SPARSE", ETC_SPARSE),
    kvmod_intconst("ETC_SGLQ", ETC_SGLQ),
    kvmod_intconst("ETC_NOQ", ETC_NOQ),
    kvmod_intconst("ETC_OUT", ETC_OUT),
    kvmod_intconst("ETC_APPEND", ETC_APPEND),
    kvmod_intconst("ETC_TRANS", ETC_TRANS),
    kvmod_intconst("ETC_NOZEROS", ETC_NOZEROS),
    kvmod_intconst("ETC_IN", ETC_IN),
    kvmod_intconst("ETC_AUTONDX", ETC_AUTONDX),
    kvmod_intconst("ETC_CSV", ETC_CSV),
    kvmod_intconst("ETC_TYPEDCSV", ETC_TYPEDCSV),
    kvmod_intconst("ETC_SKIPH", ETC_SKIPH),
    kvmod_intconst("ETC_EMPTYNDX", ETC_EMPTYNDX),
    kvmod_intconst("ETC_DATAFRAME", ETC_DATAFRAME),
};
static_assert(sizeof kConsts / sizeof kConsts[0] == 15);

// The last letters of the type strings, l, a or Es, tell the three diskdata forms apart.
constexpr kvdsofct kRoutines[] = {
    {"project", 1001, 0, 2, "aa", etcproject},        {"disc", 1004, KV_TYP_REAL, 2, "rr", etcdisc},
    {"diskdata", 2001, 0, 3, "isl", etcdiskdatalist}, {"diskdata", 2002, 0, 3, "isa", etcdiskdataarray},
    {"diskdata", 2003, 0, 3, "isEs", etcdiskdataset},
};
KVMOD_CHECK_SORTED(kRoutines);

// Both bounds are accepted: 1006000 and 2006002 give 0, 2006003 gives 1.
int etcchkversion(int version) { return version < kLowVersion || version > kModVersion ? 1 : 0; }
void etcunload() { kvmod_closemessages(&etc_messages); }
int etcrestrict(int) { return 0; }
// Raises the version for kind 0 and never lowers it: 1006000 becomes 1008000, while 2000000 stays.
void etcminversion(int kind, int, int *version) {
  if (kind == 0 && *version < kMinUseVersion) *version = kMinUseVersion;
}

// The info text spells out the words of kOptionNames in etcopts.cpp by hand, so a new option has
// to be added in both places.
kviodrvop kDiskdataOps[] = {
    kvmod_op_open(etcopen),
    kvmod_op_initfrom(etcinitfrom),
    kvmod_op_initto(etcinitto),
    kvmod_op_info("[dense|sparse|autondx|dataframe;][sglq|noq|csv|typedcsv;][cols();][emptyndx;"
                  "skiph;append;trans;nozeros;fsep=c;dsep=c]"),
    kvmod_op_end(),
};
kviodrvdef kDrivers[] = {{"diskdata", kDiskdataOps}, {nullptr, nullptr}};

const kvdsosvc kServices[] = {
    kvmod_svc_chkversion(etcchkversion),
    kvmod_svc_unload(etcunload),
    kvmod_svc_iodrivers(kDrivers),
    kvmod_svc_restrict(etcrestrict),
    kvmod_svc_minversion(etcminversion),
    kvmod_svc_info("kvetc: discount factors, projections and diskdata table files"),
    kvmod_svc_lowversion(kLowVersion),
};
static_assert(sizeof kServices / sizeof kServices[0] == 7);

kvdsointer kTable = kvmod_desctable(kConsts, kRoutines, {}, kServices);

}  // namespace

// nitable is passed to kvmod_start alone, so this has to run before a routine can use kvmod_ni().
KVMOD_ENTRY(kvetc) {
  return kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, &etc_messages}, ifversion, version, table);
}
