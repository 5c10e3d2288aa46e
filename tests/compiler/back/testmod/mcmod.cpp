// A module for the compiler's module-import tests, built several times under different
// names (MC_NAME) and variants (MC_VARIANT): the main variant declares constants, a type
// with operators, overloaded routines and a deprecated routine; the others each carry
// one trait a test needs (a dependency, a repeated signature, a missing external type,
// a refused namespace group, a version change at the end of parsing, an attachment, a
// type with the special values and operators of aggregates).
// Its compiler service counts the requests, readable through its published table; its
// reset service can log the order in which runs create and release module contexts.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvda_ni.h"
#include "kvmod_ni.h"
#include "kvmod_table.h"

#define MC_CAT2(a, b) a##b
#define MC_CAT(a, b) MC_CAT2(a, b)
#define MC_STR2(a) #a
#define MC_STR(a) MC_STR2(a)

enum {
  V_MAIN = 0,
  V_BASE = 1,
  V_DUPSIG = 2,
  V_EXTTYPE = 3,
  V_BADNS = 4,
  V_ENDVER = 5,
  V_ATTACH = 6,
  V_MISSING = 7,
  V_FAULTS = 8,
  V_AGGR = 9
};
constexpr int variant = MC_VARIANT;

namespace {

// Requests of the compiler service: counts by request, the last routine code of request 1;
// then, for runs, the sum of the values the procedures were called with.
struct Counters {
  int opens, uses, endparses, lastcode, params;
  int64_t popped;
  int boxesmade, boxesfreed;  // agg objects of the aggregate variant
};
Counters counters;

// 42 in the main variant, 100 + variant elsewhere: a run shows which module answered.
int value(kvexecctx *ctx, void *) {
  (++kvmod_top(ctx))->i = variant == V_MAIN ? 42 : 100 + variant;
  return 0;
}
int addints(kvexecctx *ctx, void *) {
  const int64_t a = kvmod_top(ctx)->i, b = kvmod_top(ctx)[-1].i;
  (--kvmod_top(ctx))->i = a + b;
  return 0;
}
int addreals(kvexecctx *ctx, void *) {
  const double a = kvmod_top(ctx)->r, b = kvmod_top(ctx)[-1].r;
  (--kvmod_top(ctx))->r = a + b;
  return 0;
}
int pop1(kvexecctx *ctx, void *) {
  counters.popped += (kvmod_top(ctx)--)->i;
  return 0;
}
int drop(kvexecctx *ctx, void *) {
  --kvmod_top(ctx);
  return 0;
}
int same(kvexecctx *, void *) { return 0; }

// Parameters: "mtpar" (number 4, an integer read at compile time, flag 0x1000),
// "mtquiet" (5, neither read nor written), "mtreal" (6, a real read and written) and
// "mtflag" (7, a boolean only written); routines 0 and 1 read and set them by number.
struct Param {
  const char *name;
  int flags;
};
const Param params[] = {{"mtpar", 1 | KVDSO_PAR_READ},
                        {"mtquiet", 1},
                        {"mtreal", 2 | KVDSO_PAR_READ | KVDSO_PAR_WRITE},
                        {"mtflag", 4 | KVDSO_PAR_WRITE}};
kvslot paramvalues[4] = {{42}, {0}, {.r = 0.5}, {0}};

int findparam(const char *name, int *flags, int, kvexecctx *, void *) {
  for (int i = 0; i < 4; ++i)
    if (std::strcmp(name, params[i].name) == 0) {
      *flags = params[i].flags;
      return 4 + i;
    }
  return -1;
}
int getparam(kvexecctx *ctx, void *) {
  kvmod_top(ctx)->i == 4 || kvmod_top(ctx)->i == 6 ? (void)(*kvmod_top(ctx) = paramvalues[kvmod_top(ctx)->i - 4])
                                                   : (void)(kvmod_top(ctx)->i = 0);
  return 0;
}
int setparam(kvexecctx *ctx, void *) {
  const int64_t number = kvmod_top(ctx)->i;
  if (number >= 4 && number < 8) paramvalues[number - 4] = kvmod_top(ctx)[-1];
  kvmod_top(ctx) -= 2;
  return 0;
}

void *create(kvexecctx *, void *, void *obj, int) { return obj ? obj : &counters; }
void del(kvexecctx *, void *, void *, int) {}
int tostr(kvexecctx *, void *, void *, char *buf, int size, int) { return size > 0 ? (buf[0] = 0) : 0; }
int copy(kvexecctx *, void *, void *, void *, int) { return 0; }
int compare(kvexecctx *, void *, void *, void *, int) { return 0; }

void compsvc(int request, int code, int *version) {
  if (request == 0) ++counters.opens;
  if (request == 1) {
    ++counters.uses;
    counters.lastcode = code;
  }
  if (request == 3) {
    ++counters.params;
    counters.lastcode = code;
  }
  if (request == 5) {
    ++counters.endparses;
    if (variant == V_ENDVER) *version += 1;
  }
}

const kvdsofct mainfcts[] = {
    {nullptr, 0, 0, 1, "i", getparam},
    {nullptr, 1, 0, 2, "i", setparam},
    {"mtget", 2, 1, 0, "", value},
    {"mtadd", 3, 1, 2, "ii", addints},
    {"mtadd", 4, 2, 2, "rr", addreals},
    {"mtold", 5, 0, 1, "i", pop1},
    {"mtnew", 6, 0xfff, 1, "mtval:i", same},
    {"@+", 7, 0xfff, 2, "mtval:|mtval||mtval|", same},
    {"@*", 8, 0xfff, 2, "mtval:|mtval|i", same},
    {"@&", 9, 0xfff, 1, "mtval:|mtval|", same},
    {"@&I", 10, 0xfff, 1, "mtval:i", same},
    {"@0", 11, 0xfff, 0, "mtval:", same},
    {"mtproc", 14, 0, 1, "|mtval|", drop},
};
// The aggregate variant's type "agg": a reference-counted real, made by agg(r), with the
// special values 0, 1, greatest and smallest, sum and product.
struct Box {
  double v;
  int refs;
};
Box *box(double v) {
  ++counters.boxesmade;
  return new Box{v, 1};
}
double boxval(const void *b) { return b ? static_cast<const Box *>(b)->v : 0; }
void *aggcreate(kvexecctx *, void *, void *obj, int) {
  if (!obj) return box(0);
  ++static_cast<Box *>(obj)->refs;
  return obj;
}
void aggdel(kvexecctx *, void *, void *obj, int) {
  if (obj && --static_cast<Box *>(obj)->refs == 0) {
    delete static_cast<Box *>(obj);
    ++counters.boxesfreed;
  }
}
int aggtostr(kvexecctx *, void *, void *obj, char *buf, int size, int) {
  return std::snprintf(buf, static_cast<size_t>(size), "%g", boxval(obj));
}
int aggcopy(kvexecctx *, void *, void *dst, void *src, int) {
  static_cast<Box *>(dst)->v = boxval(src);
  return 0;
}
int aggcompare(kvexecctx *, void *, void *a, void *b, int info) {
  const double x = boxval(a), y = boxval(b);
  switch (info & KVDSO_MODE_MASK) {
    case 0x0000:
      return x == y;
    case 0x1000:
      return x != y;
    case 0x2000:
      return x < y;
    case 0x3000:
      return x <= y;
    case 0x4000:
      return x >= y;
    case 0x5000:
      return x > y;
    default:
      return x < y ? -1 : x > y ? 1 : 0;
  }
}
template <int N>
int special(kvexecctx *ctx, void *) {
  const double values[] = {0, 1, HUGE_VAL, -HUGE_VAL};
  (++kvmod_top(ctx))->p = box(values[N]);
  return 0;
}
int fromreal(kvexecctx *ctx, void *) {
  kvmod_top(ctx)->p = box(kvmod_top(ctx)->r);
  return 0;
}
// An operator takes its operands over: it releases them once the result is made.
template <bool product>
int combine(kvexecctx *ctx, void *cv) {
  void *first = kvmod_top(ctx)->p, *second = kvmod_top(ctx)[-1].p;
  const double a = boxval(first), b = boxval(second);
  (--kvmod_top(ctx))->p = box(product ? a * b : a + b);
  aggdel(ctx, cv, first, 0);
  aggdel(ctx, cv, second, 0);
  return 0;
}
const kvdsofct aggfcts[] = {
    {"@&", 2, 0xfff, 1, "agg:r", fromreal},
    {"@0", 3, 0xfff, 0, "agg:", special<0>},
    {"@1", 4, 0xfff, 0, "agg:", special<1>},
    {"@2", 5, 0xfff, 0, "agg:", special<2>},
    {"@3", 6, 0xfff, 0, "agg:", special<3>},
    {"@+", 7, 0xfff, 2, "agg:|agg||agg|", combine<false>},
    {"@*", 8, 0xfff, 2, "agg:|agg||agg|", combine<true>},
};
const kvdsotype aggtypes[] = {
    {"agg", 1, KVDSO_TF_REFCNT | KVDSO_TF_ORDERED, aggcreate, aggdel, aggtostr, nullptr, aggcopy, aggcompare}};

const kvdsofct basefcts[] = {{"mtbase", 2, 1, 0, "", value}, {"mtb2", 3, 1, 0, "", value}};
const kvdsofct dupfcts[] = {{"dupf", 2, 1, 1, "i", value}, {"dupf", 3, 1, 1, "i", value}};
// Items a module may not publish; mtb2 repeats a routine of mcbase, which it requires.
const kvdsofct faultfcts[] = {
    {"mtb2", 2, 1, 0, "", value},
    {"@&I", 3, 0xfff, 1, "fval:I", same},
    {"@?", 12, 1, 2, "ii", same},
    {"@<", 13, 0, 2, "|fval||fval|", same},
};
const kvdsofct onefct[] = {{MC_STR(MC_NAME) "f", 2, 1, 0, "", value}};

const kvdsotype maintypes[] = {
    {"mtval", 1, KVDSO_TF_ORDERED, create, del, tostr, nullptr, copy, compare},
    {"s", 2, 0, create, del, nullptr, nullptr, nullptr, nullptr},
    {"mtnocreate", 3, 0, nullptr, del, nullptr, nullptr, nullptr, nullptr},
};
const kvdsotype faulttypes[] = {{"fval", 1, 0, create, del, nullptr, nullptr, nullptr, nullptr}};
const kvdsoconst faultconsts[] = {{"MTBAD", 9, nullptr}};
double half = 2.5;
const kvdsoconst mainconsts[] = {
    {"MTINT", 1, reinterpret_cast<void *>(7)},
    {"MTREAL", 2, &half},
    {"MTSTR", 3, const_cast<char *>("hi")},
    {"MTBOOL", 4, reinterpret_cast<void *>(1)},
};
const int deprecations[] = {5, 1001000, 0, 0};
const char *const maindeps[] = {"mcbase.dso", nullptr};
const char *const missingdeps[] = {"mcnosuch", nullptr};
const char *const exttypes[] = {"mcta.mtval", "mcbase.nosuch", nullptr};
const char *const nsgroups[] = {"mcns", "g1", "mcns", "g2", nullptr, nullptr};
const char *const attachto[] = {"mcbase", nullptr};

// Per-run contexts: each creation ("+name") and release ("-name") is appended to the
// environment variable MCORDER when it is set, so a test sees the order across modules.
void *reset(kvexecctx *, void *m, int) {
  static int runctx;
  if (const char *order = std::getenv("MCORDER")) {
    std::string next = std::string(order) + (m ? "-" : "+") + MC_STR(MC_NAME) + " ";
    setenv("MCORDER", next.c_str(), 1);
  }
  return m ? nullptr : &runctx;
}

constexpr int priority = variant == V_BASE ? 5 : variant == V_ATTACH ? 3 : 1;

const kvdsosvc svcs[] = {
    kvmod_svc_findparam(variant == V_MAIN ? findparam : nullptr),
    kvmod_svc_reset(reset),
    kvmod_svc_interface(&counters),
    kvmod_svc_priority(priority),
    kvmod_svc_minversion(compsvc),
    kvmod_svc_value21(variant == V_MAIN ? deprecations : nullptr),
    kvmod_svc_deplist(variant == V_MAIN || variant == V_FAULTS ? maindeps
                      : variant == V_MISSING                   ? missingdeps
                                                               : nullptr),
    kvmod_svc_exttypes(variant == V_EXTTYPE ? exttypes : nullptr),
    kvmod_svc_nsgroups(variant == V_BADNS ? nsgroups : nullptr),
    kvmod_svc_attachto(variant == V_ATTACH ? attachto : nullptr),
};

template <class T, int N>
constexpr int count(const T (&)[N]) {
  return N;
}

kvdsointer table() {
  kvdsointer t{};
  if (variant == V_MAIN) {
    t = {count(mainconsts),
         const_cast<kvdsoconst *>(mainconsts),
         count(mainfcts),
         const_cast<kvdsofct *>(mainfcts),
         count(maintypes),
         const_cast<kvdsotype *>(maintypes),
         0,
         nullptr};
  } else if (variant == V_FAULTS) {
    t = {count(faultconsts),
         const_cast<kvdsoconst *>(faultconsts),
         count(faultfcts),
         const_cast<kvdsofct *>(faultfcts),
         count(faulttypes),
         const_cast<kvdsotype *>(faulttypes),
         0,
         nullptr};
  } else if (variant == V_AGGR) {
    t.nfct = count(aggfcts);
    t.fcts = const_cast<kvdsofct *>(aggfcts);
    t.ntypes = count(aggtypes);
    t.types = const_cast<kvdsotype *>(aggtypes);
  } else if (variant == V_BASE) {
    t.nfct = count(basefcts);
    t.fcts = const_cast<kvdsofct *>(basefcts);
  } else if (variant == V_DUPSIG) {
    t.nfct = count(dupfcts);
    t.fcts = const_cast<kvdsofct *>(dupfcts);
  } else {
    t.nfct = count(onefct);
    t.fcts = const_cast<kvdsofct *>(onefct);
  }
  t.nsvc = count(svcs);
  t.svcs = const_cast<kvdsosvc *>(svcs);
  return t;
}
kvdsointer thetable = table();

}  // namespace

extern "C" __attribute__((visibility("default"))) int MC_CAT(MC_NAME, _init)(const void *const *, int *ifversion,
                                                                             int *version, kvdsointer **out) {
  *ifversion = 5024;
  *version = MC_VERSION;
  *out = &thetable;
  return 0;
}
