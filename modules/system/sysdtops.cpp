// The routines models call on `date`, `time` and `datetime` values: constructors and
// conversions, assignment, arithmetic and comparison operators, field access and change,
// and calendar functions. Operands are borrowed, as for texts: the compiled code keeps
// its references and deletes its temporaries after the call, so every result is a record
// of its own. The addition operators therefore return a new record rather than change
// their first operand, which may be a model's variable.
#include <cmath>
#include <cstring>

#include "sysdtroutines.h"
#include "sysmod.h"
#include "txtargs.h"

namespace {

// As an argument, this number means the current local clock to datefromday, timefromms and
// datetimefromint, so there it cannot be used as an ordinary count.
constexpr int kNow = 0x7fffffff;  // SYS_NOW
constexpr int kMsPerDay = 86400000;
// A date word holds the year in its upper 16 bits, the month in bits 8 to 15 and the day in the
// low 8. Read as signed fields these are 32767, 127, 127 and -32768, -128, -128: bounds for
// comparisons, not calendar dates, so validdate refuses both.
constexpr uint32_t kGreatestDate = 0x7fff7f7fu, kLeastDate = 0x80008080u;

// Argument 0 lies on top of the stack and argument k lies k slots below it. The pointer may be
// null for a missing record, so callers test it or read through value8, date16 and time16.
syscell8 *arg8(kvexecctx *ctx, int k) { return static_cast<syscell8 *>(kvmod_top(ctx)[-k].p); }
syscell16 *arg16(kvexecctx *ctx, int k) { return static_cast<syscell16 *>(kvmod_top(ctx)[-k].p); }
double argreal(kvexecctx *ctx, int k) { return kvmod_top(ctx)[-k].r; }

uint32_t value8(const syscell8 *r) { return r ? r->value : 0; }
uint32_t date16(const syscell16 *r) { return r ? r->first : 0; }
uint32_t time16(const syscell16 *r) { return r ? r->second : 0; }

// The arguments collapse into one slot, the lowest, which the result overwrites. Everything needed
// from the arguments must therefore be read before this call.
int realresult(kvexecctx *ctx, int nargs, double v) {
  kvslot *&sp = kvmod_top(ctx);
  sp -= nargs - 1;
  sp->r = v;
  return 0;
}

// A result that may be the first thing on the stack of a routine without arguments.
int pushed(kvexecctx *ctx, int nargs, void *rec) {
  // With arguments the result takes over one of their slots. Without any the stack grows by one,
  // so room has to be checked first.
  if (nargs == 0 && !kvmod_canpush(ctx, 1)) return 4;
  return result(ctx, nargs, rec);
}

// Serves times as well as dates, since both are a syscell8 with one word. nargs is the number of
// arguments that the result replaces.
int newdate(kvexecctx *ctx, syscontext *c, int nargs, uint32_t w) {
  syscell8 *r = cell8new(ctx, c);
  if (!r) return kSysStop;
  r->value = w;
  return pushed(ctx, nargs, r);
}
int newdatetime(kvexecctx *ctx, syscontext *c, int nargs, uint32_t date, uint32_t time) {
  syscell16 *r = cell16new(ctx, c);
  if (!r) return kSysStop;
  r->first = date;
  r->second = time;
  return pushed(ctx, nargs, r);
}

// The record a routine changes: refuses a missing or constant one with its message.
bool changeable(kvexecctx *ctx, const void *rec) {
  if (!rec) {
    sysmsg(ctx, "SYSTEM: Object not initialised.\n");
    return false;
  }
  // Comes after the null test, so constness is asked only of a record that exists.
  if (cellisconst(rec)) {
    sysmsg(ctx, "SYSTEM: Trying to modify a constant.\n");
    return false;
  }
  return true;
}

// A real converted as the virtual machine's toint does: NaN and reals outside the
// 32-bit range give -2147483648, never an undefined conversion.
int32_t toint(double r) {
  // The cast cuts toward zero, so -2147483648.5 still fits and the lower bound is one below
  // INT32_MIN. NaN fails both comparisons and falls through.
  if (r > -2147483649.0 && r < 2147483648.0) return static_cast<int32_t>(r);
  return INT32_MIN;
}
// The sum is taken modulo 2^32 in unsigned arithmetic, because signed overflow is undefined.
// Adding -1 to INT32_MIN wraps to INT32_MAX.
int32_t wrapadd(int32_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Seconds since 1970-01-01 00:00:00 to (date word, time word), to the nearest millisecond.
void fromseconds(double x, uint32_t *date, uint32_t *time) {
  // toint cuts toward zero, so an x before 1970 leaves a negative remainder that is repaired
  // below. For x = -1.5, days is 0 and ms is floor(-1499.5) = -1500; the borrow makes it 86398500
  // on day -1, which is 1969-12-31 23:59:58.500.
  int32_t days = toint(x / 86400);
  int32_t ms = toint(std::floor((x - static_cast<double>(days) * 86400) * 1000 + 0.5));
  if (ms < 0) {
    ms = wrapadd(ms, kMsPerDay);
    days = wrapadd(days, -1);
  }
  *date = dtfromdaynum(days);
  *time = static_cast<uint32_t>(ms);
}

// The local day number and time of day.
void now(int *days, int *ms) { kvmod_ni()->curtime(nullptr, days, ms, 1); }

// ---- Orders of the comparison operators ----

int unsignedorder(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Dates by fields when both are there; a missing operand compares as the word 0.
int dateorder(const void *a, uint32_t wa, const void *b, uint32_t wb) {
  // With an operand missing, the words are compared as plain unsigned numbers. A missing date thus
  // sorts before any nonzero word, even that of a negative year, and equals a present record whose
  // word is 0.
  if (!a || !b || wa == wb) return unsignedorder(wa, wb);
  // Comparing field by field keeps negative years in order: as an unsigned number the word of
  // kLeastDate is larger than that of kGreatestDate.
  if (dtyear(wa) != dtyear(wb)) return dtyear(wa) < dtyear(wb) ? -1 : 1;
  if (dtmonth(wa) != dtmonth(wb)) return dtmonth(wa) < dtmonth(wb) ? -1 : 1;
  // Equal words were dealt with at the top, so with the same year and month the days must differ
  // and no equal case is left.
  return dtday(wa) < dtday(wb) ? -1 : 1;
}
int order8date(kvexecctx *ctx) {
  return dateorder(arg8(ctx, 0), value8(arg8(ctx, 0)), arg8(ctx, 1), value8(arg8(ctx, 1)));
}
// Times compare as unsigned words, so a time made from a negative count, such as -1 stored as
// 0xffffffff, sorts after every non-negative one.
int order8time(kvexecctx *ctx) { return unsignedorder(value8(arg8(ctx, 0)), value8(arg8(ctx, 1))); }
int order16(kvexecctx *ctx) {
  const syscell16 *a = arg16(ctx, 0), *b = arg16(ctx, 1);
  const int d = dateorder(a, date16(a), b, date16(b));
  // dateorder gives 0 only for equal words, so the time decides only between identical dates.
  return d != 0 ? d : unsignedorder(time16(a), time16(b));
}

// ---- Fields ----

int hourof(uint32_t t) { return static_cast<int>(t / 3600000); }
// Each field is cut out by a remainder and a division. 3723004 ms gives hour 1, then 123004 /
// 60000 = 2 minutes, 3004 / 1000 = 3 seconds and 4 ms. Hours have no upper limit: 90000000 gives
// 25.
int minuteof(uint32_t t) { return static_cast<int>(t % 3600000 / 60000); }
int secondof(uint32_t t) { return static_cast<int>(t % 60000 / 1000); }
int msecof(uint32_t t) { return static_cast<int>(t % 1000); }

// The date changers replace only their own bits and never carry. Day 32 is stored as 32 and leaves
// the month alone, while 256 is cut to 0; validdate is what tells such dates apart.
uint32_t withday(uint32_t w, int n) { return (w & 0xffffff00u) | (static_cast<uint32_t>(n) & 0xffu); }
uint32_t withmonth(uint32_t w, int n) { return (w & 0xffff00ffu) | (static_cast<uint32_t>(n) & 0xffu) << 8; }
uint32_t withyear(uint32_t w, int n) { return (w & 0xffffu) | (static_cast<uint32_t>(n) & 0xffffu) << 16; }
// The remainder keeps minutes, seconds and milliseconds: 01:02:03.004 (3723004) with hour 5
// becomes 18000000 + 123004 = 18123004.
uint32_t withhour(uint32_t t, int n) { return static_cast<uint32_t>(n) * 3600000u + t % 3600000u; }
uint32_t withminute(uint32_t t, int n) {
  // Dividing and multiplying back clears everything below the hour. Unlike the date changers, a
  // value too large carries: 01:02:03.004 with minute 75 becomes 3600000 + 4500000 + 3004 =
  // 8103004, which is 02:15:03.004.
  return t / 3600000u * 3600000u + static_cast<uint32_t>(n) * 60000u + t % 60000u;
}
uint32_t withsecond(uint32_t t, int n) {
  // The four terms are the old hour, the old minute, the new second and the old milliseconds.
  return t / 3600000u * 3600000u + t % 3600000u / 60000u * 60000u + static_cast<uint32_t>(n) * 1000u + t % 1000u;
}
uint32_t withmsec(uint32_t t, int n) { return t - t % 1000u + static_cast<uint32_t>(n); }

// A field change of the date word (`ofdate`) or time word of argument 0 to argument 1.
template <uint32_t (*change)(uint32_t, int), bool wide, bool ofdate>
int setfield(kvexecctx *ctx, void *) {
  void *rec = kvmod_top(ctx)->p;
  if (!changeable(ctx, rec)) return kSysStop;
  // wide selects the record type and ofdate the word inside a syscell16. For a syscell8 there is
  // one word only, so ofdate has no effect.
  uint32_t *w = wide ? (ofdate ? &static_cast<syscell16 *>(rec)->first : &static_cast<syscell16 *>(rec)->second)
                     : &static_cast<syscell8 *>(rec)->value;
  *w = change(*w, argint(ctx, 1));
  return done(ctx, 2);
}

// An integer field of argument 0: a date or time word (cell8) or a datetime's word.
template <int (*field)(uint32_t), bool wide, bool ofdate>
int getfield(kvexecctx *ctx, void *) {
  // A missing record is read as the word 0 here, whereas setfield refuses it.
  const uint32_t w = wide ? (ofdate ? date16(arg16(ctx, 0)) : time16(arg16(ctx, 0))) : value8(arg8(ctx, 0));
  return intresult(ctx, 1, field(w));
}

// Plain functions of the exact type that getfield takes as its template argument.
int dayfield(uint32_t w) { return dtday(w); }
int monthfield(uint32_t w) { return dtmonth(w); }
int yearfield(uint32_t w) { return dtyear(w); }

// ---- Calendar ----

int weekday(uint32_t date) {
  // Monday is 1 and Sunday 7. Day 4, 1970-01-05, gives 0 + 1 = 1. Day 0 gives -4 + 1 = -3, and the
  // next line lifts it to 4, a Thursday. The 64-bit subtraction cannot overflow for the lowest day
  // numbers.
  int w = static_cast<int>((static_cast<int64_t>(dtdaynum(date)) - 4) % 7) + 1;
  return w <= 0 ? w + 7 : w;
}
bool validdate(uint32_t w) {
  const int month = static_cast<int>((w >> 8) & 0xffu);
  // The month range is tested first, so dtmonthdays is asked only about months 1 to 12. The year
  // is not restricted.
  return month >= 1 && month <= 12 && dtday(w) >= 1 && dtday(w) <= dtmonthdays(dtyear(w), month);
}
// One unsigned comparison also refuses times made from negative counts, which are large words.
bool validtime(uint32_t t) { return t < static_cast<uint32_t>(kMsPerDay); }
int dayofyear(uint32_t w) {
  // Days since 1 January plus one, so 1 January gives 1 and 1 February 32. The unsigned arithmetic
  // wraps where a signed difference could overflow.
  return static_cast<int>(static_cast<uint32_t>(dtdaynum(w)) + 1u -
                          static_cast<uint32_t>(kvmod_ni()->date2jdn(dtyear(w), 1, 1)));
}

uint32_t monthslater(uint32_t w, int n) {
  // Counted in 64 bits so that a large n cannot overflow. March and -5 give m = -2, raised to 10
  // with the year lowered: October of the year before. December and 0 give q = 1 and m = 0, which
  // the same step turns back into December of the same year.
  int64_t m = static_cast<int64_t>(dtmonth(w)) + n;
  const int64_t q = m / 12;
  int64_t y = dtyear(w) + q;
  m -= 12 * q;
  if (m < 1) m += 12, --y;
  const int length = dtmonthdays(static_cast<int>(y), static_cast<int>(m));
  // The day is cut to the length of the target month: 2024-01-31 plus one month is 2024-02-29.
  // Adding months and taking them off again may therefore not return to the first date.
  const int day = dtday(w) < length ? dtday(w) : length;
  return dtpack(static_cast<int>(y), static_cast<int>(m), day);
}

}  // namespace

namespace sysdate {

// ---- Constructors and conversions ----

int copydate(kvexecctx *ctx, void *cv) {
  syscell8 *d = arg8(ctx, 0);
  // A missing date is copied as a missing one, not as a record holding 0.
  return d ? newdate(ctx, sysc(cv), 1, d->value) : result(ctx, 1, nullptr);
}
int copydatetime(kvexecctx *ctx, void *cv) {
  syscell16 *d = arg16(ctx, 0);
  return d ? newdatetime(ctx, sysc(cv), 1, d->first, d->second) : result(ctx, 1, nullptr);
}
int datefromday(kvexecctx *ctx, void *cv) {
  int days = argint(ctx, 0);
  if (days == kNow) now(&days, nullptr);
  return newdate(ctx, sysc(cv), 1, dtfromdaynum(days));
}
int datefromfields(kvexecctx *ctx, void *cv) {
  // The arguments are year, month and day. They are not checked here; validd tells whether the
  // result is a calendar date.
  return newdate(ctx, sysc(cv), 3, dtpack(argint(ctx, 0), argint(ctx, 1), argint(ctx, 2)));
}
int timefromms(kvexecctx *ctx, void *cv) {
  // Any other count is kept as it is, so the word may lie beyond one day; validt tells.
  int ms = argint(ctx, 0);
  if (ms == kNow) now(nullptr, &ms);
  return newdate(ctx, sysc(cv), 1, static_cast<uint32_t>(ms));
}
}  // namespace sysdate

namespace {

template <int nargs>
int timefromfields(kvexecctx *ctx, void *cv) {
  // Unsigned arithmetic lets fields out of range carry or borrow without undefined overflow: 1
  // hour 75 minutes is 135 minutes, or 8100000 ms, and 1 hour -1 minute is 3540000 ms.
  const uint32_t h = static_cast<uint32_t>(argint(ctx, 0)), m = static_cast<uint32_t>(argint(ctx, 1));
  // nargs is known at compile time, so the shorter forms never read stack slots that are not
  // theirs.
  const uint32_t s = nargs >= 3 ? static_cast<uint32_t>(argint(ctx, 2)) : 0;
  const uint32_t ms = nargs >= 4 ? static_cast<uint32_t>(argint(ctx, 3)) : 0;
  return newdate(ctx, sysc(cv), nargs, ((h * 60 + m) * 60 + s) * 1000 + ms);
}

}  // namespace

namespace sysdate {

int timefromhm(kvexecctx *ctx, void *cv) { return timefromfields<2>(ctx, cv); }
int timefromhms(kvexecctx *ctx, void *cv) { return timefromfields<3>(ctx, cv); }
int timefromhmsm(kvexecctx *ctx, void *cv) { return timefromfields<4>(ctx, cv); }

int datetimeofparts(kvexecctx *ctx, void *cv) {
  return newdatetime(ctx, sysc(cv), 2, value8(arg8(ctx, 0)), value8(arg8(ctx, 1)));
}
int datetimefromint(kvexecctx *ctx, void *cv) {
  const int n = argint(ctx, 0);
  if (n == kNow) {
    int days = 0, ms = 0;
    // Date and time come from a single clock reading. Two readings around midnight could pair the
    // old day with the new time.
    now(&days, &ms);
    return newdatetime(ctx, sysc(cv), 1, dtfromdaynum(days), static_cast<uint32_t>(ms));
  }
  // The remainder stays within 86399 seconds either way, so the product with 1000 fits 32 bits.
  // For n = -1, ms is -1000 and becomes 86399000 on day -1: 1969-12-31 23:59:59.
  int32_t days = n / 86400;
  int32_t ms = (n - days * 86400) * 1000;
  if (ms < 0) ms += kMsPerDay, --days;  // n / 86400 > INT32_MIN: no overflow
  return newdatetime(ctx, sysc(cv), 1, dtfromdaynum(days), static_cast<uint32_t>(ms));
}
int datetimefromreal(kvexecctx *ctx, void *cv) {
  uint32_t date = 0, time = 0;
  fromseconds(argreal(ctx, 0), &date, &time);
  return newdatetime(ctx, sysc(cv), 1, date, time);
}

}  // namespace sysdate

namespace {

// date(t), time(t), datetime(t) of a text or a string: parsed, trailing characters ignored.
template <dtkind kind, bool fromtext>
int parsed(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  const char *s = fromtext ? txtread(c, argtext(ctx, 0)) : argstr(ctx, 0);
  // A date or a time alone is taken from w[0]; only a datetime uses both words.
  uint32_t w[2] = {0, 0};
  // Leaves before any record is made, so failed parsing yields no result.
  if (dtfromtext(ctx, c, kind, s, w, nullptr) != 0) return kSysStop;
  return kind == kDtDateTime ? newdatetime(ctx, c, 1, w[0], w[1]) : newdate(ctx, c, 1, w[0]);
}

}  // namespace

namespace sysdate {

int datefromtext(kvexecctx *ctx, void *cv) { return parsed<kDtDate, true>(ctx, cv); }
int timefromtext(kvexecctx *ctx, void *cv) { return parsed<kDtTime, true>(ctx, cv); }
int datetimefromtext(kvexecctx *ctx, void *cv) { return parsed<kDtDateTime, true>(ctx, cv); }
int datefromstr(kvexecctx *ctx, void *cv) { return parsed<kDtDate, false>(ctx, cv); }
int timefromstr(kvexecctx *ctx, void *cv) { return parsed<kDtTime, false>(ctx, cv); }
int datetimefromstr(kvexecctx *ctx, void *cv) { return parsed<kDtDateTime, false>(ctx, cv); }

int getdateof(kvexecctx *ctx, void *cv) {
  syscell16 *d = arg16(ctx, 0);
  // The part is copied into a record of its own, so changing it later does not touch the datetime
  // it came from.
  return d ? newdate(ctx, sysc(cv), 1, d->first) : result(ctx, 1, nullptr);
}
int gettimeof(kvexecctx *ctx, void *cv) {
  syscell16 *d = arg16(ctx, 0);
  return d ? newdate(ctx, sysc(cv), 1, d->second) : result(ctx, 1, nullptr);
}

// ---- Operators ----

int assign8(kvexecctx *ctx, void *) {
  syscell8 *t = arg8(ctx, 0);
  if (!changeable(ctx, t)) return kSysStop;
  // Only the word is copied, never the reference, so the two variables stay independent. A missing
  // source stores 0, while a missing target has been refused above.
  t->value = value8(arg8(ctx, 1));
  return done(ctx, 2);
}
int assign16(kvexecctx *ctx, void *) {
  syscell16 *t = arg16(ctx, 0);
  if (!changeable(ctx, t)) return kSysStop;
  const syscell16 *s = arg16(ctx, 1);
  t->first = date16(s);
  t->second = time16(s);
  return done(ctx, 2);
}

int datediff(kvexecctx *ctx, void *) {
  const syscell8 *a = arg8(ctx, 0), *b = arg8(ctx, 1);
  // A missing date counts as day number 0, 1970-01-01. The pointer is tested because value8 would
  // instead give the date word 0, which is not a day number.
  const uint32_t da = a ? static_cast<uint32_t>(dtdaynum(a->value)) : 0;
  const uint32_t db = b ? static_cast<uint32_t>(dtdaynum(b->value)) : 0;
  // The unsigned difference wraps when the day numbers lie too far apart for 32 bits.
  return intresult(ctx, 2, static_cast<int32_t>(da - db));
}
int timediff(kvexecctx *ctx, void *) {
  return intresult(ctx, 2, static_cast<int32_t>(value8(arg8(ctx, 0)) - value8(arg8(ctx, 1))));
}
int datetimediff(kvexecctx *ctx, void *) {
  const syscell16 *a = arg16(ctx, 0), *b = arg16(ctx, 1);
  const double da = a ? dtdaynum(a->first) : 0, db = b ? dtdaynum(b->first) : 0;
  const auto dt = static_cast<int32_t>(time16(a) - time16(b));
  // In seconds, with the day numbers subtracted as reals so that they cannot overflow. From
  // 23:59:59 to 00:00:00.500 on the next day, dt is -86398500, and -86398.5 + 86400 gives 1.5.
  return realresult(ctx, 2, dt / 1000.0 + (da - db) * 86400);
}

int adddays(kvexecctx *ctx, void *cv) {
  const syscell8 *d = arg8(ctx, 0);
  if (!d) return result(ctx, 2, nullptr);
  return newdate(ctx, sysc(cv), 2, dtfromdaynum(wrapadd(dtdaynum(d->value), argint(ctx, 1))));
}
int addms(kvexecctx *ctx, void *cv) {
  const syscell8 *t = arg8(ctx, 0);
  if (!t) return result(ctx, 2, nullptr);
  // A plain time has no date to carry into: 23:59:59 plus 2000 ms is the word 86401000, which
  // validt refuses. Going below 0 wraps to a large word.
  return newdate(ctx, sysc(cv), 2, t->value + static_cast<uint32_t>(argint(ctx, 1)));
}
int addseconds(kvexecctx *ctx, void *cv) {
  const syscell16 *d = arg16(ctx, 0);
  const double x = argreal(ctx, 1);
  if (!d) return result(ctx, 2, nullptr);
  // Adding nothing must keep both words as they are. The way through seconds would normalise them,
  // turning a time word of 90000000 into 01:00 on the next day.
  if (x == 0) return newdatetime(ctx, sysc(cv), 2, d->first, d->second);
  uint32_t date = 0, time = 0;
  // Putting date and time on one scale of seconds lets fromseconds carry over midnight in both
  // directions.
  fromseconds(x + d->second / 1000.0 + static_cast<double>(dtdaynum(d->first)) * 86400, &date, &time);
  return newdatetime(ctx, sysc(cv), 2, date, time);
}

int lessdate(kvexecctx *ctx, void *) { return boolresult(ctx, 2, order8date(ctx) < 0); }
int lesseqdate(kvexecctx *ctx, void *) { return boolresult(ctx, 2, order8date(ctx) <= 0); }
// Comparing words is enough for dates as well as times, since dateorder too gives 0 only for equal
// words.
int equal8(kvexecctx *ctx, void *) { return boolresult(ctx, 2, value8(arg8(ctx, 0)) == value8(arg8(ctx, 1))); }
int lesstime(kvexecctx *ctx, void *) { return boolresult(ctx, 2, order8time(ctx) < 0); }
int lesseqtime(kvexecctx *ctx, void *) { return boolresult(ctx, 2, order8time(ctx) <= 0); }
int lessdatetime(kvexecctx *ctx, void *) { return boolresult(ctx, 2, order16(ctx) < 0); }
int lesseqdatetime(kvexecctx *ctx, void *) { return boolresult(ctx, 2, order16(ctx) <= 0); }
int equaldatetime(kvexecctx *ctx, void *) { return boolresult(ctx, 2, order16(ctx) == 0); }

// The bounds take no arguments, so their result is pushed as a new slot. Each call makes a fresh
// record, which the model may change without affecting later calls.
int greatestdate(kvexecctx *ctx, void *cv) { return newdate(ctx, sysc(cv), 0, kGreatestDate); }
// Far beyond the last millisecond of a day, so validt refuses it: a bound to compare with, not a
// time of day.
int greatesttime(kvexecctx *ctx, void *cv) { return newdate(ctx, sysc(cv), 0, 0x7fffffffu); }
int greatestdatetime(kvexecctx *ctx, void *cv) { return newdatetime(ctx, sysc(cv), 0, kGreatestDate, 0x7fffffffu); }
int leastdate(kvexecctx *ctx, void *cv) { return newdate(ctx, sysc(cv), 0, kLeastDate); }
int leasttime(kvexecctx *ctx, void *cv) { return newdate(ctx, sysc(cv), 0, 0); }
int leastdatetime(kvexecctx *ctx, void *cv) { return newdatetime(ctx, sysc(cv), 0, kLeastDate, 0); }

// ---- Field access and change ----

int getdaydt(kvexecctx *ctx, void *cv) { return getfield<dayfield, true, true>(ctx, cv); }
int getdayd(kvexecctx *ctx, void *cv) { return getfield<dayfield, false, true>(ctx, cv); }
int getmonthdt(kvexecctx *ctx, void *cv) { return getfield<monthfield, true, true>(ctx, cv); }
int getmonthd(kvexecctx *ctx, void *cv) { return getfield<monthfield, false, true>(ctx, cv); }
int getyeardt(kvexecctx *ctx, void *cv) { return getfield<yearfield, true, true>(ctx, cv); }
int getyeard(kvexecctx *ctx, void *cv) { return getfield<yearfield, false, true>(ctx, cv); }
int gethourdt(kvexecctx *ctx, void *cv) { return getfield<hourof, true, false>(ctx, cv); }
int gethourt(kvexecctx *ctx, void *cv) { return getfield<hourof, false, false>(ctx, cv); }
int getminutedt(kvexecctx *ctx, void *cv) { return getfield<minuteof, true, false>(ctx, cv); }
int getminutet(kvexecctx *ctx, void *cv) { return getfield<minuteof, false, false>(ctx, cv); }
int getseconddt(kvexecctx *ctx, void *cv) { return getfield<secondof, true, false>(ctx, cv); }
int getsecondt(kvexecctx *ctx, void *cv) { return getfield<secondof, false, false>(ctx, cv); }
int getmsecdt(kvexecctx *ctx, void *cv) { return getfield<msecof, true, false>(ctx, cv); }
int getmsect(kvexecctx *ctx, void *cv) { return getfield<msecof, false, false>(ctx, cv); }

int setdaydt(kvexecctx *ctx, void *cv) { return setfield<withday, true, true>(ctx, cv); }
int setdayd(kvexecctx *ctx, void *cv) { return setfield<withday, false, true>(ctx, cv); }
int setmonthdt(kvexecctx *ctx, void *cv) { return setfield<withmonth, true, true>(ctx, cv); }
int setmonthd(kvexecctx *ctx, void *cv) { return setfield<withmonth, false, true>(ctx, cv); }
int setyeardt(kvexecctx *ctx, void *cv) { return setfield<withyear, true, true>(ctx, cv); }
int setyeard(kvexecctx *ctx, void *cv) { return setfield<withyear, false, true>(ctx, cv); }
int sethourdt(kvexecctx *ctx, void *cv) { return setfield<withhour, true, false>(ctx, cv); }
int sethourt(kvexecctx *ctx, void *cv) { return setfield<withhour, false, false>(ctx, cv); }
int setminutedt(kvexecctx *ctx, void *cv) { return setfield<withminute, true, false>(ctx, cv); }
int setminutet(kvexecctx *ctx, void *cv) { return setfield<withminute, false, false>(ctx, cv); }
int setseconddt(kvexecctx *ctx, void *cv) { return setfield<withsecond, true, false>(ctx, cv); }
int setsecondt(kvexecctx *ctx, void *cv) { return setfield<withsecond, false, false>(ctx, cv); }
int setmsecdt(kvexecctx *ctx, void *cv) { return setfield<withmsec, true, false>(ctx, cv); }
int setmsect(kvexecctx *ctx, void *cv) { return setfield<withmsec, false, false>(ctx, cv); }

int setdatepart(kvexecctx *ctx, void *) {
  syscell16 *d = arg16(ctx, 0);
  if (!changeable(ctx, d)) return kSysStop;
  // The time word stays as it was. A missing date argument stores the word 0.
  d->first = value8(arg8(ctx, 1));
  return done(ctx, 2);
}
int settimepart(kvexecctx *ctx, void *) {
  syscell16 *d = arg16(ctx, 0);
  if (!changeable(ctx, d)) return kSysStop;
  d->second = value8(arg8(ctx, 1));
  return done(ctx, 2);
}

// ---- Calendar ----

int weekdaydt(kvexecctx *ctx, void *) {
  const syscell16 *d = arg16(ctx, 0);
  // A missing date answers 1, the same as a Monday.
  return intresult(ctx, 1, d ? weekday(d->first) : 1);
}
int weekdayd(kvexecctx *ctx, void *) {
  const syscell8 *d = arg8(ctx, 0);
  return intresult(ctx, 1, d ? weekday(d->value) : 1);
}
int datenumber(kvexecctx *ctx, void *) {
  const syscell8 *d = arg8(ctx, 0);
  // A missing date gives 0, which is also the number of 1970-01-01, so the two cannot be told
  // apart by the result.
  return intresult(ctx, 1, d ? dtdaynum(d->value) : 0);
}
int timenumber(kvexecctx *ctx, void *) { return intresult(ctx, 1, static_cast<int32_t>(value8(arg8(ctx, 0)))); }
int datetimenumber(kvexecctx *ctx, void *) {
  const syscell16 *d = arg16(ctx, 0);
  // The reverse of datetimefromreal: seconds since 1970 with the milliseconds as fraction.
  // 1970-01-02 00:00:01.500 gives 1.5 + 86400 = 86401.5.
  return realresult(ctx, 1, d ? d->second / 1000.0 + static_cast<double>(dtdaynum(d->first)) * 86400 : 0.0);
}
int validd(kvexecctx *ctx, void *) {
  const syscell8 *d = arg8(ctx, 0);
  // A missing record is simply not valid; it raises no message.
  return boolresult(ctx, 1, d && validdate(d->value));
}
int validt(kvexecctx *ctx, void *) {
  const syscell8 *t = arg8(ctx, 0);
  return boolresult(ctx, 1, t && validtime(t->value));
}
int validdt(kvexecctx *ctx, void *) {
  const syscell16 *d = arg16(ctx, 0);
  return boolresult(ctx, 1, d && validdate(d->first) && validtime(d->second));
}
int daynumd(kvexecctx *ctx, void *) {
  const syscell8 *d = arg8(ctx, 0);
  // Valid dates start at 1, so 0 marks a missing one.
  return intresult(ctx, 1, d ? dayofyear(d->value) : 0);
}
int daynumdt(kvexecctx *ctx, void *) {
  const syscell16 *d = arg16(ctx, 0);
  return intresult(ctx, 1, d ? dayofyear(d->first) : 0);
}
// The argument is read, never changed (operands are borrowed), so a named constant date
// is as good as any.
int addmonthsd(kvexecctx *ctx, void *cv) {
  const syscell8 *d = arg8(ctx, 0);
  if (!d) return result(ctx, 2, nullptr);
  return newdate(ctx, sysc(cv), 2, monthslater(d->value, argint(ctx, 1)));
}
int addmonthsdt(kvexecctx *ctx, void *cv) {
  const syscell16 *d = arg16(ctx, 0);
  if (!d) return result(ctx, 2, nullptr);
  // Only the date word moves; the time word is carried over unchanged, even when the day is cut to
  // a shorter month.
  return newdatetime(ctx, sysc(cv), 2, monthslater(d->first, argint(ctx, 1)), d->second);
}
// The arguments are the year and then the month, passed on unchecked.
int monthlength(kvexecctx *ctx, void *) { return intresult(ctx, 2, dtmonthdays(argint(ctx, 0), argint(ctx, 1))); }
int monthlengthd(kvexecctx *ctx, void *) {
  // A missing date is not answered early as in daynumd: the word 0 is used, so dtmonthdays is
  // asked about year 0 and month 0.
  const uint32_t w = value8(arg8(ctx, 0));
  return intresult(ctx, 1, dtmonthdays(dtyear(w), dtmonth(w)));
}
int monthlengthdt(kvexecctx *ctx, void *) {
  const uint32_t w = date16(arg16(ctx, 0));
  return intresult(ctx, 1, dtmonthdays(dtyear(w), dtmonth(w)));
}

}  // namespace sysdate
