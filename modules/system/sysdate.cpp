// The `date`, `time` and `datetime` values: their records from the run's record pool,
// the six type services of each (default text forms and parsers, binary form, compare
// orders) and the published entries through which other modules read and set them.
// The routines models call on these values live in sysdtops.cpp; formats in sysdtconv.cpp.
#include <cstdio>
#include <cstring>
#include <string>

#include "sysmod.h"
#include "txtfmt.h"

namespace {

constexpr int kBinary = 0x1000;
constexpr int kModeMask = 0xf000;

// Word 0 of a record is its reference count together with the constant flag, so the value starts
// one 32-bit word in. A caller must not pass null, which is why reads go through wordof.
uint32_t *words(void *rec) { return static_cast<uint32_t *>(rec) + 1; }
// A datetime holds its date in word 0 and its time in word 1; a date or a time has its single
// value in word 0.
int nwords(dtkind kind) { return kind == kDtDateTime ? 2 : 1; }

// ---- Records ----

void *newcell(kvexecctx *ctx, syscontext *c, int list, int size) {
  // The pool hands back a released record by its list alone and ignores size then, so a list must
  // be used with one record size throughout.
  void *rec = sysrecalloc(ctx, c, list, size);
  if (rec) {
    // A reused record still holds the free-list link and its old value. Clearing it makes a new
    // value start as zero words, and the count is then set for the caller's reference.
    std::memset(rec, 0, static_cast<size_t>(size));
    *static_cast<uint32_t *>(rec) = 1;
  }
  return rec;
}

// Drops one reference. The constant flag shares the word with the count, so it is masked out
// before the test for zero; otherwise a constant would never go back to its list. After sysrecfree
// the start of the record is overwritten by the list link and must not be read.
void releasecell(syscontext *c, void *rec, int list) {
  if (!rec) return;
  auto &refs = *static_cast<uint32_t *>(rec);
  --refs;
  if ((refs & ~kCellConst) == 0) sysrecfree(c, list, rec);
}

// create: a reference more for mode 0, else a new record, a constant copy for 0x2000.
void *createcell(kvexecctx *ctx, syscontext *c, void *obj, int mode, int list, int size) {
  mode &= KVDSO_MODE_MASK;
  // Sharing needs an object: with a null obj, mode 0 falls through and yields a fresh zero record.
  if (obj && mode == 0) {
    ++*static_cast<uint32_t *>(obj);
    return obj;
  }
  void *rec = newcell(ctx, c, list, size);
  if (rec && mode == KVDSO_MODE_CONSTCOPY) {
    // The first four bytes are left out of the copy, since the new record needs a count of its own
    // and not the one of the source. A null source leaves a constant of zero words.
    if (obj) std::memcpy(words(rec), words(obj), static_cast<size_t>(size) - 4);
    *static_cast<uint32_t *>(rec) = kCellConst | 1;
  }
  return rec;
}

// ---- Services shared by the three kinds ----

int copywords(void *dst, void *src, int mode, int n) {
  mode &= KVDSO_MODE_MASK;
  // In this mode dst is a plain int that receives the hash, not a record, so it has to be handled
  // before the checks below read dst as one. A null source hashes like zero words, in line with
  // the compare services, which treat the two as equal.
  if (mode == 0x3000) {
    uint32_t bytes[2] = {0, 0};
    if (src) std::memcpy(bytes, words(src), 4 * static_cast<size_t>(n));
    *static_cast<int *>(dst) = kvmod_ni()->hashbytes(nullptr, 0, bytes, 4 * static_cast<size_t>(n));
    return 0;
  }
  // A missing or constant target, or another mode, is refused with 1 and nothing is written.
  if ((mode != 0 && mode != 0x1000) || !dst || cellisconst(dst)) return 1;
  for (int i = 0; i < n; ++i) words(dst)[i] = src ? words(src)[i] : 0;
  return 0;
}

// Compares instead of subtracting, because the difference of two unsigned words can wrap and give
// the wrong sign.
int unsignedorder(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Reads a null record as zero, which lets the compare and text services take uninitialised values
// without a check of their own.
uint32_t wordof(void *rec, int i) { return rec ? words(rec)[i] : 0; }

// ---- Default text forms ----

// ",005", ",05", ",5": the milliseconds as a fraction without trailing zeros; "" for 0.
void fraction(uint32_t ms, char sep, char out[6]) {
  if (ms == 0) {
    out[0] = 0;
    return;
  }
  std::snprintf(out, 6, "%c%03u", sep, ms % 1000);
  // Stops at n = 1 so that one digit stays after the separator: 50 gives ",050" and then ",05",
  // while 500 gives ",5".
  for (int n = 3; n > 1 && out[n] == '0'; --n) out[n] = 0;
}

struct timefields {
  unsigned hour, minute, second, msec;
};
// The word counts milliseconds: 3723004 gives 1 h, 2 min, 3 s and 4 ms. Hours are not reduced
// modulo 24, so a word of 86400000 or more shows as hour 24 or above.
timefields splittime(uint32_t t) { return {t / 3600000, t % 3600000 / 60000, t % 60000 / 1000, t % 1000}; }

// Reads w[1] for a plain date too, though it prints no time, so w must have two words for each
// kind; tostring sets the second to 0.
int defaultform(dtkind kind, const uint32_t *w, char *buf, int size) {
  clocalescope inc;
  const timefields f = splittime(kind == kDtTime ? w[0] : w[1]);
  char frac[6];
  fraction(f.msec, ',', frac);
  // The true length whatever fits: a caller learns the room an odd value needs.
  switch (kind) {
    case kDtDate:
      return std::snprintf(buf, static_cast<size_t>(size), "%4d-%02d-%02d", dtyear(w[0]), dtmonth(w[0]), dtday(w[0]));
    case kDtTime:
      return std::snprintf(buf, static_cast<size_t>(size), "%02u:%02u:%02u%s", f.hour, f.minute, f.second, frac);
    default:
      return std::snprintf(buf, static_cast<size_t>(size), "%4d-%02d-%02dT%02u:%02u:%02u%s", dtyear(w[0]),
                           dtmonth(w[0]), dtday(w[0]), f.hour, f.minute, f.second, frac);
  }
}

const char *formatof(const syscontext *c, dtkind kind) {
  return kind == kDtDate ? c->datefmt : kind == kDtTime ? c->timefmt : c->datetimefmt;
}

// The part that the kind lacks is passed to the format as word 0, so a format that names date
// fields still gets defined values for a time.
int formatted(syscontext *c, const char *fmt, dtkind kind, const uint32_t *w, char *buf, int size) {
  const uint32_t date = kind == kDtTime ? 0 : w[0];
  const uint32_t time = kind == kDtDate ? 0 : kind == kDtTime ? w[0] : w[1];
  const timefields f = splittime(time);
  auto render = [&](char *into, int room) {
    return dtformat(c, fmt, into, room, dtyear(date), dtmonth(date), dtday(date), static_cast<int>(f.hour),
                    static_cast<int>(f.minute), static_cast<int>(f.second), static_cast<int>(f.msec));
  };
  if (size > 1) {
    // A result below size means that the text fitted. A result equal to size or above leads to the
    // measuring loop, which returns a length but writes nothing more to buf.
    const int n = render(buf, size);
    if (n < size) return n;
  }
  // Too small: the length it needs, from scratch buffers as large as the text takes.
  for (int room = 1024;; room *= 2) {
    std::string scratch(static_cast<size_t>(room), '\0');
    const int n = render(scratch.data(), room);
    // The room doubles from 1024 until the text fits; the second test ends the loop for a format
    // whose result never drops below the room.
    if (n < room || room > (1 << 28)) return n;
  }
}

int tostring(syscontext *c, dtkind kind, void *obj, char *buf, int size, int mode) {
  const int n = nwords(kind);
  uint32_t w[2] = {wordof(obj, 0), n == 2 ? wordof(obj, 1) : 0};
  if (mode & kBinary) {
    // With too little room nothing is written, but the length needed, 4 or 8 bytes, is still
    // returned. The words are copied in the machine's own byte order.
    if (size >= 4 * n) std::memcpy(buf, w, 4 * static_cast<size_t>(n));
    return 4 * n;
  }
  if (const char *fmt = formatof(c, kind)) return formatted(c, fmt, kind, w, buf, size);
  // A negative size becomes 0 here, as the cast to size_t in defaultform would turn it into a huge
  // one.
  return defaultform(kind, w, buf, size > 0 ? size : 0);
}

// ---- Default parsers ----

// An integer of a default form: at least one digit and not an overflow result.
bool readint(const char **p, int *v) {
  const char *end;
  int err;
  const int32_t n = sysstrtol32(*p, &end, 10, &err);
  // The two limits of the type stand for overflow, so a text that spells exactly 2147483647 is
  // refused as well. On failure *p stays where it was.
  if (end == *p || n == INT32_MIN || n == INT32_MAX) return false;
  *p = end;
  *v = n;
  return true;
}

bool isdigit(char b) { return b >= '0' && b <= '9'; }

}  // namespace

// A fraction of a second after ',' or '.': one to three digits, more skipped. No
// separator: 0 ms, nothing read. A separator without a digit fails.
bool dtreadfraction(const char **p, int *ms) {
  *ms = 0;
  const char *s = *p;
  if (*s != ',' && *s != '.') return true;
  ++s;
  if (!isdigit(*s)) return false;
  int value = 0, scale = 100;
  // The scale runs 100, 10, 1, 0, so digits after the third are passed over without effect: ",5"
  // gives 500, ",05" gives 50 and ",1239" gives 123.
  for (; isdigit(*s); ++s, scale /= 10)
    if (scale > 0) value += (*s - '0') * scale;
  *ms = value;
  *p = s;
  return true;
}

namespace {

// Works on a copy of the position, so a failure at any part leaves both *p and *date untouched.
bool parsedate(const char **p, uint32_t *date) {
  int y, m, d;
  const char *s = *p;
  if (!readint(&s, &y) || *s++ != '-' || !readint(&s, &m) || *s++ != '-' || !readint(&s, &d)) return false;
  *date = dtpack(y, m, d);
  *p = s;
  return true;
}

// Minutes and seconds may be left out, and a fraction is read only after seconds: "7:30" gives
// 27000000, and "12:30:05,25" gives 45005250. As in parsedate, nothing is stored on failure.
bool parsetime(const char **p, uint32_t *time) {
  int h = 0, m = 0, sec = 0, ms = 0;
  const char *s = *p;
  if (!readint(&s, &h)) return false;
  if (*s == ':') {
    ++s;
    if (!readint(&s, &m)) return false;
    if (*s == ':') {
      ++s;
      if (!readint(&s, &sec) || !dtreadfraction(&s, &ms)) return false;
    }
  }
  *time = ((static_cast<uint32_t>(h) * 60 + static_cast<uint32_t>(m)) * 60 + static_cast<uint32_t>(sec)) * 1000 +
          static_cast<uint32_t>(ms);
  *p = s;
  return true;
}

}  // namespace

// Parses by the run's format for the kind if one is set, else by the default form. On failure w is
// unchanged and *end is the start of the text. Text left over after a value is no error here; *end
// shows the caller where reading stopped.
int dtfromtext(kvexecctx *ctx, syscontext *c, dtkind kind, const char *s, uint32_t *w, const char **end) {
  const char *p = s ? s : "";
  if (end) *end = p;
  uint32_t date = 0, time = 0;
  if (const char *fmt = formatof(c, kind)) {
    // A null pointer tells dtparse which half the kind does not have; that half keeps its initial
    // 0.
    if (dtparse(c, fmt, &p, kind == kDtTime ? nullptr : &date, kind == kDtDate ? nullptr : &time) != 0)
      return sysfail(ctx, "SYSTEM: Invalid date format.\n");
  } else if (kind == kDtTime) {
    if (!parsetime(&p, &time)) return sysfail(ctx, "SYSTEM: Invalid date format.\n");
  } else {
    if (!parsedate(&p, &date)) return sysfail(ctx, "SYSTEM: Invalid date format.\n");
    // A date alone is a complete datetime at time 0. If anything follows, it must parse as a time,
    // with or without the 'T', or the whole text fails.
    if (kind == kDtDateTime && *p) {
      const char *q = *p == 'T' ? p + 1 : p;
      if (!parsetime(&q, &time)) return sysfail(ctx, "SYSTEM: Invalid time format.\n");
      p = q;
    }
  }
  w[0] = kind == kDtTime ? time : date;
  if (kind == kDtDateTime) w[1] = time;
  if (end) *end = p;
  return 0;
}

namespace {

// Takes three kinds of input: a raw record that points to a source object, binary words, or text.
// The raw test comes first, since its bytes are neither of the others.
int fromstring(kvexecctx *ctx, syscontext *c, dtkind kind, void *obj, const char *s, int mode, const char **end) {
  if (!obj) return kSysStop;
  if (cellisconst(obj)) return sysfail(ctx, "SYSTEM: Trying to modify a constant.\n");
  const int n = nwords(kind);
  if (sysisrawrecord(mode)) {
    // The runtime's record: the source object in the 8-byte word after "raw\0".
    void *src;
    // Copied bytewise, because s is a char pointer with no promise of alignment for a pointer. A
    // null source object sets the value to zero words.
    std::memcpy(&src, s + 8, sizeof src);
    for (int i = 0; i < n; ++i) words(obj)[i] = wordof(src, i);
    if (end) *end = nullptr;
    return 0;
  }
  if (mode & kBinary) {
    // For binary input *end is an input as well: it marks the end of the data, which must be
    // exactly 4 or 8 bytes long for the kind.
    if (!end || !*end || *end - s != 4 * n) return kSysStop;
    std::memcpy(words(obj), s, 4 * static_cast<size_t>(n));
    return 0;
  }
  // Parsing into a local pair keeps the old value of obj whole when the text is invalid.
  uint32_t w[2] = {0, 0};
  const int st = dtfromtext(ctx, c, kind, s, w, end);
  if (st == 0) std::memcpy(words(obj), w, 4 * static_cast<size_t>(n));
  return st;
}

}  // namespace

// ---- Records and services ----

syscell8 *cell8new(kvexecctx *ctx, syscontext *c) {
  // Creation and release of a record must name the same list, as cell8new, cell8create,
  // cell8release and cell8delete do; a record put on the other list would be reused with the wrong
  // size.
  return static_cast<syscell8 *>(newcell(ctx, c, kPoolDateTime, sizeof(syscell8)));
}
syscell16 *cell16new(kvexecctx *ctx, syscontext *c) {
  return static_cast<syscell16 *>(newcell(ctx, c, kPoolPair, sizeof(syscell16)));
}
void cell8release(syscontext *c, syscell8 *rec) { releasecell(c, rec, kPoolDateTime); }
void cell16release(syscontext *c, syscell16 *rec) { releasecell(c, rec, kPoolPair); }

void *cell8create(kvexecctx *ctx, void *c, void *obj, int mode) {
  return createcell(ctx, static_cast<syscontext *>(c), obj, mode, kPoolDateTime, sizeof(syscell8));
}
void cell8delete(kvexecctx *, void *c, void *obj, int) {
  releasecell(static_cast<syscontext *>(c), obj, kPoolDateTime);
}
void *cell16create(kvexecctx *ctx, void *c, void *obj, int mode) {
  return createcell(ctx, static_cast<syscontext *>(c), obj, mode, kPoolPair, sizeof(syscell16));
}
void cell16delete(kvexecctx *, void *c, void *obj, int) { releasecell(static_cast<syscontext *>(c), obj, kPoolPair); }

int datecopy(kvexecctx *, void *, void *dst, void *src, int mode) { return copywords(dst, src, mode, 1); }
int timecopy(kvexecctx *, void *, void *dst, void *src, int mode) { return copywords(dst, src, mode, 1); }
int datetimecopy(kvexecctx *, void *, void *dst, void *src, int mode) { return copywords(dst, src, mode, 2); }

// Orders two packed dates. Up to the limit below, the words themselves are compared as numbers; if
// either one is above it, the order comes from year, then month, then day.
int dtcmpdate(uint32_t a, uint32_t b) {
  if (a == b) return 0;
  if (a > 0xaba447u || b > 0xaba447u) {
    if (dtyear(a) != dtyear(b)) return dtyear(a) < dtyear(b) ? -1 : 1;
    if (dtmonth(a) != dtmonth(b)) return dtmonth(a) < dtmonth(b) ? -1 : 1;
    return dtday(a) < dtday(b) ? -1 : 1;
  }
  return unsignedorder(a, b);
}

int datecompare(kvexecctx *, void *, void *a, void *b, int mode) {
  return syscmpanswer(dtcmpdate(wordof(a, 0), wordof(b, 0)), mode);
}
int timecompare(kvexecctx *, void *, void *a, void *b, int mode) {
  return syscmpanswer(unsignedorder(wordof(a, 0), wordof(b, 0)), mode);
}
int datetimecompare(kvexecctx *, void *, void *a, void *b, int mode) {
  const int d = dtcmpdate(wordof(a, 0), wordof(b, 0));
  // The time words decide only when the dates are equal.
  return syscmpanswer(d != 0 ? d : unsignedorder(wordof(a, 1), wordof(b, 1)), mode);
}

int datetostring(kvexecctx *, void *c, void *obj, char *buf, int size, int mode) {
  // The mask drops the bits of mode outside 0xf000, and kBinary is among those that pass.
  return tostring(static_cast<syscontext *>(c), kDtDate, obj, buf, size, mode & kModeMask);
}
int timetostring(kvexecctx *, void *c, void *obj, char *buf, int size, int mode) {
  return tostring(static_cast<syscontext *>(c), kDtTime, obj, buf, size, mode & kModeMask);
}
int datetimetostring(kvexecctx *, void *c, void *obj, char *buf, int size, int mode) {
  return tostring(static_cast<syscontext *>(c), kDtDateTime, obj, buf, size, mode & kModeMask);
}

int datefromstring(kvexecctx *ctx, void *c, void *obj, const char *s, int mode, const char **end) {
  return fromstring(ctx, static_cast<syscontext *>(c), kDtDate, obj, s, mode, end);
}
int timefromstring(kvexecctx *ctx, void *c, void *obj, const char *s, int mode, const char **end) {
  return fromstring(ctx, static_cast<syscontext *>(c), kDtTime, obj, s, mode, end);
}
int datetimefromstring(kvexecctx *ctx, void *c, void *obj, const char *s, int mode, const char **end) {
  return fromstring(ctx, static_cast<syscontext *>(c), kDtDateTime, obj, s, mode, end);
}

// Turns a three-way order into the answer for the comparison that mode asks for. With order -1,
// mode 0x2000 (less) gives 1, 0x4000 (not less) gives 0 and 0x6000 gives the order itself, -1. An
// unknown mode gives -13, which differs from all of these answers.
int syscmpanswer(int order, int mode) {
  switch (mode & KVDSO_MODE_MASK) {
    case 0x0000:
      return order == 0;
    case 0x1000:
      return order != 0;
    case 0x2000:
      return order < 0;
    case 0x3000:
      return order <= 0;
    case 0x4000:
      return order >= 0;
    case 0x5000:
      return order > 0;
    case 0x6000:
      return order < 0 ? -1 : order > 0 ? 1 : 0;
    default:
      return -13;
  }
}

int dtdaynum(uint32_t date) { return kvmod_ni()->date2jdn(dtyear(date), dtmonth(date), dtday(date)); }
uint32_t dtfromdaynum(int daynum) {
  int y = 0, m = 0, d = 0;
  kvmod_ni()->jdn2date(daynum, &y, &m, &d);
  return dtpack(y, m, d);
}

int dtmonthdays(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Comes before the table access, which m - 1 would otherwise leave; a caller sees 0 days for a
  // month that does not exist.
  if (m < 1 || m > 12) return 0;
  if (m != 2) return kDays[m - 1];
  // The Gregorian rule: 2024 and 2000 have 29 days in February, 1900 has 28.
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return leap ? 29 : 28;
}

// ---- Published entries ----

namespace {

// Lets a caller of the published getters pass null for a field it does not need.
void store(int *p, int v) {
  if (p) *p = v;
}
// The inverse of splittime for fields in their usual ranges: 1, 2, 3 and 4 give 3723004. The
// fields are made unsigned first, so odd values wrap instead of overflowing a signed int.
uint32_t timeword(int h, int m, int s, int ms) {
  return ((static_cast<uint32_t>(h) * 60 + static_cast<uint32_t>(m)) * 60 + static_cast<uint32_t>(s)) * 1000 +
         static_cast<uint32_t>(ms);
}
bool settable(void *rec) { return rec && !cellisconst(rec); }

}  // namespace

int sysgettimeof(kvexecctx *, void *, void *t, int *h, int *m, int *s, int *ms) {
  const timefields f = splittime(wordof(t, 0));
  store(h, t ? static_cast<int>(f.hour) : 0);
  store(m, t ? static_cast<int>(f.minute) : 0);
  store(s, t ? static_cast<int>(f.second) : 0);
  store(ms, t ? static_cast<int>(f.msec) : 0);
  return t ? 0 : -1;
}

int syssettimeof(kvexecctx *, void *, void *t, int h, int m, int s, int ms) {
  // Null and constant records are refused with -1. A record may be shared through mode 0 of
  // createcell, so a change made here is seen by all holders of it.
  if (!settable(t)) return -1;
  words(t)[0] = timeword(h, m, s, ms);
  return 0;
}

int sysgetdateof(kvexecctx *, void *, void *d, int *y, int *m, int *day) {
  // For a null date the outputs are still stored, as the fields of word 0, and the -1 result is
  // what tells it from a real value.
  const uint32_t w = wordof(d, 0);
  store(y, dtyear(w));
  store(m, dtmonth(w));
  store(day, dtday(w));
  return d ? 0 : -1;
}

int syssetdateof(kvexecctx *, void *, void *d, int y, int m, int day) {
  if (!settable(d)) return -1;
  words(d)[0] = dtpack(y, m, day);
  return 0;
}

int sysgetdatetimeof(kvexecctx *ctx, void *c, void *dt, int *y, int *m, int *day, int *h, int *min, int *s, int *ms) {
  // The result can be ignored, since the same null test decides the return value at the end.
  sysgetdateof(ctx, c, dt, y, m, day);
  const timefields f = splittime(wordof(dt, 1));
  store(h, static_cast<int>(f.hour));
  store(min, static_cast<int>(f.minute));
  store(s, static_cast<int>(f.second));
  store(ms, static_cast<int>(f.msec));
  return dt ? 0 : -1;
}

int syssetdatetimeof(kvexecctx *, void *, void *dt, int y, int m, int day, int h, int min, int s, int ms) {
  // Checked before either word is written, so a refused call changes neither date nor time. The
  // record must be of the two-word kind; a void pointer gives no way to check that here.
  if (!settable(dt)) return -1;
  words(dt)[0] = dtpack(y, m, day);
  words(dt)[1] = timeword(h, min, s, ms);
  return 0;
}
