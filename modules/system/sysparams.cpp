// The twelve module parameters of kvsystem: the table the runtime searches by name, and
// the hidden getter and setter routines (codes 0 and 1) that read and write them by number.
#include <unistd.h>

#include <cstring>

#include "kvmod_param.h"
#include "sysmod.h"
#include "sysregex.h"

namespace {

enum {
  kDatefmt,
  kTimefmt,
  kDatetimefmt,
  kFillchar,
  kEndparse,
  kMonthnames,
  kPid,
  kQtype,
  kSepchar,
  kTrim,
  kTxtmem,
  kRegcache,
  kNbParams
};

constexpr int kRW = KVDSO_PAR_READ | KVDSO_PAR_WRITE;
const kvmod_param kParamList[kNbParams] = {
    {"datefmt", 3 | kRW, ""},
    {"timefmt", 3 | kRW, ""},
    {"datetimefmt", 3 | kRW, ""},
    {"sys_fillchar", 1 | kRW, ""},
    {"sys_endparse", 1 | kRW, ""},
    {"monthnames", 3 | kRW, ""},
    {"sys_pid", 1 | KVDSO_PAR_READ, ""},
    {"sys_qtype", 1 | kRW, ""},
    {"sys_sepchar", 1 | kRW, ""},
    {"sys_trim", 4 | kRW, ""},
    {"sys_txtmem", 1 | kRW, ""},
    {"sys_regcache", 1 | kRW, ""},
};
const kvmod_params kParams = {kParamList, kNbParams};

int charorblank(int v) { return v >= 1 && v <= 127 ? v : 32; }

// sys_txtmem in kilobytes to words: 128 words a kilobyte, rounded up to 16 KB.
int64_t txtmemwords(int kb) {
  if (kb < 0) return 0;
  if (kb >= 16777209) return 2147483647;
  const int64_t words = (static_cast<int64_t>(kb) * 128 + 2047) / 2048 * 2048;
  return words > 2147483647 ? 2147483647 : words;
}

int wrongnumber(kvexecctx *ctx) { return sysfail(ctx, "SYSTEM: Wrong control parameter number.\n"); }

int setformat(kvexecctx *ctx, const char **field, const char *value) {
  if (!dtcheckformat(value)) return sysfail(ctx, "SYSTEM: Invalid date/time format.\n");
  *field = value && *value ? value : nullptr;
  return 0;
}

}  // namespace

int sysfindparam(const char *name, int *typeword, int, kvexecctx *, void *) {
  return kvmod_findparam(kParams, name, typeword);
}

int sysnextparam(int n, const char **name, const char **descr, int *typeword) {
  return kvmod_nextparam(kParams, n, name, descr, typeword);
}

int sysparamget(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<syscontext *>(cv);
  kvslot *top = kvmod_top(ctx);
  switch (top->i) {
    case kDatefmt:
      top->p = const_cast<char *>(c->datefmt);
      break;
    case kTimefmt:
      top->p = const_cast<char *>(c->timefmt);
      break;
    case kDatetimefmt:
      top->p = const_cast<char *>(c->datetimefmt);
      break;
    case kFillchar:
      top->i = c->fillchar;
      break;
    case kEndparse:
      top->i = c->parse.endpos;
      break;
    case kMonthnames:
      top->p = const_cast<char *>(c->monthnames ? c->monthnames : kvmod_ni()->regstring(ctx, kDefaultMonthNames));
      break;
    case kPid:
      top->i = getpid();
      break;
    case kQtype:
      top->i = c->parse.qtype;
      break;
    case kSepchar:
      top->i = c->parse.sepchar;
      break;
    case kTrim:
      top->i = c->parse.trim;
      break;
    case kTxtmem:
      top->i = c->tm.capacity / 128;
      break;
    case kRegcache:
      top->i = c->regcachesize;
      break;
    default:
      return wrongnumber(ctx);
  }
  return 0;
}

int sysparamset(kvexecctx *ctx, void *cv) {
  auto *c = static_cast<syscontext *>(cv);
  kvslot *top = kvmod_top(ctx);
  const int64_t number = top->i;
  const kvslot value = top[-1];
  const int v = static_cast<int32_t>(value.i);
  const auto *s = static_cast<const char *>(value.p);
  int st = 0;
  switch (number) {
    case kDatefmt:
      st = setformat(ctx, &c->datefmt, s);
      break;
    case kTimefmt:
      st = setformat(ctx, &c->timefmt, s);
      break;
    case kDatetimefmt:
      st = setformat(ctx, &c->datetimefmt, s);
      break;
    case kFillchar:
      c->fillchar = charorblank(v);
      break;
    case kEndparse:
      c->parse.endpos = v;
      break;
    case kMonthnames:
      if (!dtsetmonthnames(c, s)) st = sysfail(ctx, "SYSTEM: Invalid 'monthnames' string.\n");
      break;
    case kQtype:
      c->parse.qtype = v >= -1 && v <= 3 ? v : 0;
      break;
    case kSepchar:
      c->parse.sepchar = charorblank(v);
      break;
    case kTrim:
      c->parse.trim = v != 0;
      break;
    case kTxtmem:
      textmemsetcap(ctx, c, txtmemwords(v));
      break;  // a failure is silent: memory as it was
    case kRegcache: {
      // Compiled patterns go in any case; the entry array only when its size changes.
      const int size = v < 1 ? 1 : v > 25 ? 25 : v;
      sysregclear(c, size != c->regcachesize);
      c->regcachesize = size;
      break;
    }
    default:
      return wrongnumber(ctx);
  }
  if (st == 0) kvmod_top(ctx) -= 2;
  return st;
}
