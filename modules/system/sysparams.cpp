// The twelve module parameters of kvsystem: the table the runtime searches by name, and
// the get and set switch behind the hidden routines (codes 0 and 1) that read and write
// them by number.
#include <unistd.h>

#include <cstring>

#include "kvmod_param.h"
#include "sysmod.h"
#include "sysregex.h"

namespace {

// These values index kParamList and are the cases of getparam and setparam, so a new parameter
// goes at the same place here and in the table, before kNbParams, which sizes it.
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

// The low digit beside these flags is the value's kind: entries with 3 travel through the slot's
// pointer, those with 1 or 4 through its integer.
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

// Zero, negative codes and codes above 127 become a blank: 200 gives 32, 59 stays 59.
int charorblank(int v) { return v >= 1 && v <= 127 ? v : 32; }

// sys_txtmem in kilobytes to words: 128 words a kilobyte, rounded up to 16 KB.
int64_t txtmemwords(int kb) {
  if (kb < 0) return 0;
  if (kb >= 16777209) return 2147483647;
  // Widened first, since the sum can pass the int range near the upper limit. 1 KB gives 2175 /
  // 2048 * 2048 = 2048 words, 17 KB gives 4096.
  const int64_t words = (static_cast<int64_t>(kb) * 128 + 2047) / 2048 * 2048;
  // Sizes from 16777201 to 16777208 KB round up to 2147483648, one more than an int capacity
  // holds.
  return words > 2147483647 ? 2147483647 : words;
}

// A rejected format leaves the field as it was; an empty one resets it to null. The pointer itself
// is stored, so the string must outlive its use in the context.
int setformat(kvexecctx *ctx, const char **field, const char *value) {
  if (!dtcheckformat(value)) return sysfail(ctx, "SYSTEM: Invalid date/time format.\n");
  *field = value && *value ? value : nullptr;
  return 0;
}

int getparam(kvexecctx *ctx, void *cv, int number, kvslot *value) {
  auto *c = static_cast<syscontext *>(cv);
  switch (number) {
    case kDatefmt:
      value->p = const_cast<char *>(c->datefmt);
      break;
    case kTimefmt:
      value->p = const_cast<char *>(c->timefmt);
      break;
    case kDatetimefmt:
      value->p = const_cast<char *>(c->datetimefmt);
      break;
    case kFillchar:
      value->i = c->fillchar;
      break;
    case kEndparse:
      value->i = c->parse.endpos;
      break;
    case kMonthnames:
      value->p = const_cast<char *>(c->monthnames ? c->monthnames : kvmod_ni()->regstring(ctx, kDefaultMonthNames));
      break;
    case kPid:
      value->i = getpid();
      break;
    case kQtype:
      value->i = c->parse.qtype;
      break;
    case kSepchar:
      value->i = c->parse.sepchar;
      break;
    case kTrim:
      value->i = c->parse.trim;
      break;
    case kTxtmem:
      // Reports the capacity in place, not the figure asked for: 2048 words read back as 16.
      value->i = c->tm.capacity / 128;
      break;
    case kRegcache:
      value->i = c->regcachesize;
      break;
  }
  return 0;
}

int setparam(kvexecctx *ctx, void *cv, int number, kvslot value) {
  auto *c = static_cast<syscontext *>(cv);
  const int v = static_cast<int32_t>(value.i);
  const auto *s = static_cast<const char *>(value.p);
  switch (number) {
    case kDatefmt:
      return setformat(ctx, &c->datefmt, s);
    case kTimefmt:
      return setformat(ctx, &c->timefmt, s);
    case kDatetimefmt:
      return setformat(ctx, &c->datetimefmt, s);
    case kFillchar:
      c->fillchar = charorblank(v);
      break;
    case kEndparse:
      c->parse.endpos = v;
      break;
    case kMonthnames:
      if (!dtsetmonthnames(c, s)) return sysfail(ctx, "SYSTEM: Invalid 'monthnames' string.\n");
      break;
    case kQtype:
      // With -1 no quote character opens a quoted field in readtext; values outside -1 to 3 become
      // 0.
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
      // The comparison needs the old size, so the new one, held within 1 to 25, is stored only
      // afterwards.
      sysregclear(c, size != c->regcachesize);
      c->regcachesize = size;
      break;
    }
  }
  return 0;
}

}  // namespace

const kvmod_params sys_params = {kParamList, kNbParams,     getparam,
                                 setparam,   &sys_messages, "SYSTEM: Wrong control parameter number.\n"};
