// Reading texts field by field: the `parsectx` type, kvsystem's default parse context,
// the parse routines (integers, reals, values of module types, plain and quoted text
// fields) at a context's position or at a text area's start, `nextfield` over
// separators, the context accessors and `readtextline`. Each routine leaves its outcome
// in the status word and stores its final position in the text's position cache, so
// that reading a long text field by field stays linear.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "kvda_const.h"
#include "sysdtroutines.h"
#include "sysmod.h"
#include "txtargs.h"

namespace {

// The `parsectx` record: reference word, position, then separator, trimming and
// quoting mode packed in the second word.
struct parserec {
  uint32_t refs;
  int32_t endparse;
  int8_t sepchar;
  uint8_t trim;
  int16_t qtype;
  uint32_t spare;
};
static_assert(sizeof(parserec) == sizeof(syscell16));

constexpr sysparsectx kInitial{0, 32, 1, 0};

sysparsectx load(const parserec *r) { return {r->endparse, r->sepchar, r->trim, r->qtype}; }
void storeinitial(parserec *r) {
  r->endparse = kInitial.endpos;
  r->sepchar = static_cast<int8_t>(kInitial.sepchar);
  r->trim = static_cast<uint8_t>(kInitial.trim);
  r->qtype = static_cast<int16_t>(kInitial.qtype);
}

// ---- Position lookup ----

// Where a parse routine starts: the text's bytes and the byte offset of the position.
struct cursor {
  systext *t;
  const char *s;
  int len;
  bool ascii;
  int p;  // character index
  int b;  // its byte offset
};

// Finds character p of t: false (status -1) for a missing text or a position outside it;
// `zero` lets position 0 stand before the first field.
bool locate(syscontext *c, systext *t, int p, bool zero, cursor &at) {
  if (!t || p < (zero ? 0 : 1)) return false;
  const int nchars = txtgetnchars(c, t);
  if (p != 0 && nchars < p) return false;
  at.t = t;
  at.s = txtread(c, t);
  at.len = t->len;
  at.ascii = nchars == t->len;
  at.p = p;
  at.b = p <= 1 ? 0 : at.ascii ? p - 1 : static_cast<int>(txtcharpos(c, t, p) - at.s);
  return true;
}

// The position after n bytes from the cursor: stored in the context and the text's cache.
void advance(syscontext *c, const cursor &at, int nbytes, sysparsectx &pc) {
  // The bytes are read again: a result made since may have moved them.
  const int chars = at.ascii ? nbytes : txtcountchars(txtread(c, at.t) + at.b, nbytes);
  pc.endpos = at.p + chars;
  // A text without a cache slot gets one, so that the next field starts from here.
  if (!at.ascii && at.t->cslot < 0) txtcharpos(c, at.t, pc.endpos);
  txtnotepos(c, at.t, pc.endpos, at.b + nbytes);
}

int statusresult(syscontext *c, int status) {
  c->status = status;
  return 0;
}

// ---- The parse operations, on a context's settings ----

bool validbase(int base) { return base >= -36 && base <= 36 && base != 1 && base != -1; }

int32_t readint(syscontext *c, systext *t, sysparsectx &pc, int base) {
  cursor at{};
  if (!validbase(base) || !locate(c, t, pc.endpos, false, at)) return statusresult(c, -1);
  const char *end;
  int err;
  const char *from = at.s + at.b;
  const int32_t v =
      base >= 0 ? sysstrtol32(from, &end, base, &err) : static_cast<int32_t>(sysstrtoul32(from, &end, -base, &err));
  const int n = static_cast<int>(end - from);
  c->status = n == 0 ? 1 : err;
  if (n > 0) advance(c, at, n, pc);
  return v;
}

bool inrealrun(unsigned char b) {
  return (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || b == '+' || b == '-' || b == '.';
}

double readreal(syscontext *c, systext *t, sysparsectx &pc) {
  cursor at{};
  if (!locate(c, t, pc.endpos, false, at)) return statusresult(c, -1);
  char *from = txtbytes(c, t) + at.b;
  char *cut = nullptr;
  char saved = 0;
  if (at.len - at.b > 128) {
    // A long rest: strtod sees only the run of the number, not the whole text.
    cut = from;
    while (sysisspace(static_cast<unsigned char>(*cut))) ++cut;
    while (inrealrun(static_cast<unsigned char>(*cut))) ++cut;
    saved = *cut;
    *cut = 0;
  }
  const char *end;
  int err;
  const double v = sysstrtod(from, &end, &err);
  if (cut) *cut = saved;
  const int n = static_cast<int>(end - from);
  c->status = n == 0 ? 1 : err;
  if (n > 0) advance(c, at, n, pc);
  return n == 0 ? 0.0 : v;
}

// A text field at the position: quoted by the context's mode, else up to the separator.
int readtext(kvexecctx *ctx, syscontext *c, systext *t, sysparsectx &pc, systext **out) {
  *out = nullptr;
  cursor at{};
  if (!locate(c, t, pc.endpos, false, at)) return statusresult(c, -1);
  const char ch = at.s[at.b];
  if ((ch == '"' && pc.qtype >= 0) || (ch == '\'' && pc.qtype == 0)) {
    int stop = at.b;
    const int st = ch == '"' && pc.qtype == 2
                       ? sysreadcsv(ctx, c, at.s, at.len, at.ascii, at.b, &stop, out)
                       : sysreadescaped(ctx, c, at.s, at.len, at.ascii, at.b, pc.qtype, &stop, out);
    if (st == -10) return kSysStop;
    advance(c, at, stop - at.b, pc);
    return statusresult(c, st);
  }
  const void *sep = std::memchr(at.s + at.b, pc.sepchar, static_cast<size_t>(at.len - at.b));
  const int n = sep ? static_cast<int>(static_cast<const char *>(sep) - at.s) - at.b : at.len - at.b;
  if (n > 0) {
    *out = txtslice(ctx, c, t, nullptr, at.b, n, at.ascii ? n : -1);
    if (!*out) return kSysStop;
    advance(c, at, n, pc);
  }
  return statusresult(c, 0);
}

// Skips white space from i; a white-space separator other than the space stops it.
int skipblank(const char *s, int len, int i, int sep) {
  const bool stopatsep = sep != ' ' && sysisspace(static_cast<unsigned char>(sep));
  while (i < len && sysisspace(static_cast<unsigned char>(s[i])) && !(stopatsep && s[i] == sep)) ++i;
  return i;
}

bool nextfield(syscontext *c, systext *t, sysparsectx &pc) {
  cursor at{};
  if (!locate(c, t, pc.endpos, true, at)) return statusresult(c, -1) != 0;
  const int sep = pc.sepchar;
  if (at.p == 0) {
    const int i = pc.trim ? skipblank(at.s, at.len, 0, sep) : 0;
    pc.endpos = i + 1;
    c->status = 0;
    return i < at.len;
  }
  int i = at.b;
  if (pc.trim) {
    i = skipblank(at.s, at.len, i, sep);
    // Back onto the last blank of the run (it may be the separator itself); never before
    // the first byte of the text.
    if (sep == ' ' && i > 0) --i;
  }
  const bool found = i < at.len && at.s[i] == sep;
  if (found) {
    ++i;
    if (pc.trim) i = skipblank(at.s, at.len, i, sep);
    c->status = 0;
  } else {
    c->status = i < at.len ? 1 : 0;
  }
  pc.endpos = at.p + (i - at.b);
  if (pc.endpos >= 1) txtnotepos(c, t, pc.endpos, i);
  return found;
}

// A value of a module type read into the only element of the list.
int readvalue(kvexecctx *ctx, syscontext *c, systext *t, sysparsectx &pc, kvlist *list) {
  int type = 0;
  kvvalue cell{};
  kvmod_ni()->getnextlistelt(list, nullptr, &type, &cell);
  int props = 0;
  const int base = type & KV_TYP_BASEMASK;
  if ((type & ~KV_TYP_BASEMASK) != 0 || base < KV_TYP_FIRSTUSER || kvmod_ni()->gettypeprop(ctx, base, 1, &props) != 0 ||
      !(props & KVDSO_TP_FROMSTRING))
    return sysfail(ctx, "SYSTEM: Invalid parameter for 'parseextn'.\n");
  cursor at{};
  if (!cell.p || !locate(c, t, pc.endpos, false, at)) return statusresult(c, -1);
  const char *from = at.s + at.b;
  const char *end = from;
  c->status = kvmod_ni()->typefromstr(ctx, base, cell.p, from, &end);
  // A text read into itself has changed under the cursor: its position stays.
  if (cell.p != t && end > from && end <= from + (at.len - at.b)) advance(c, at, static_cast<int>(end - from), pc);
  return 0;
}

// ---- Contexts of the routines ----

parserec *argctx(kvexecctx *ctx, int k) { return static_cast<parserec *>(kvmod_top(ctx)[-k].p); }

// Runs op on the record's settings and keeps its new position.
template <class Op>
int withrecord(kvexecctx *ctx, parserec *r, Op op) {
  if (!r) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  sysparsectx pc = load(r);
  const int st = op(pc);
  r->endparse = pc.endpos;
  return st;
}

// Runs op on a copy of the default context starting at the area's start: neither the
// area nor the default context moves.
template <class Op>
int atarea(kvexecctx *ctx, syscontext *c, const syscell16 *area, Op op) {
  if (!area) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  sysparsectx pc = c->parse;
  pc.endpos = static_cast<int32_t>(area->first);
  return op(pc);
}

const syscell16 *argarea(kvexecctx *ctx, int k) { return static_cast<const syscell16 *>(kvmod_top(ctx)[-k].p); }

int realresult(kvexecctx *ctx, int nargs, double v) {
  kvslot *&sp = kvmod_top(ctx);
  sp -= nargs - 1;
  sp->r = v;
  return 0;
}

// The context a routine works on: -1 the default, 0 a start argument, 1 a context, 2 an area.
enum { kDefault, kStart, kRecord, kArea };

template <class Op>
int oncontext(kvexecctx *ctx, syscontext *c, int how, Op op) {
  switch (how) {
    case kStart:
      c->parse.endpos = argint(ctx, 1);
      return op(c->parse);
    case kRecord:
      return withrecord(ctx, argctx(ctx, 1), op);
    case kArea:
      return atarea(ctx, c, argarea(ctx, 1), op);
    default:
      return op(c->parse);
  }
}

int parseint(kvexecctx *ctx, void *cv, int how, bool hasbase) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  const int nargs = (how == kDefault ? 1 : 2) + (hasbase ? 1 : 0);
  const int base = hasbase ? argint(ctx, nargs - 1) : 10;
  int32_t v = 0;
  const int st = oncontext(ctx, c, how, [&](sysparsectx &pc) {
    v = readint(c, t, pc, base);
    return 0;
  });
  return st ? st : intresult(ctx, nargs, v);
}

int parsereal(kvexecctx *ctx, void *cv, int how) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  double v = 0;
  const int st = oncontext(ctx, c, how, [&](sysparsectx &pc) {
    v = readreal(c, t, pc);
    return 0;
  });
  return st ? st : realresult(ctx, how == kDefault ? 1 : 2, v);
}

int parsetext(kvexecctx *ctx, void *cv, int how) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  systext *field = nullptr;
  const int st = oncontext(ctx, c, how, [&](sysparsectx &pc) { return readtext(ctx, c, t, pc, &field); });
  return st ? st : result(ctx, how == kDefault ? 1 : 2, field);
}

int parseextn(kvexecctx *ctx, void *cv, int how) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  const int nargs = how == kDefault ? 2 : 3;
  auto *list = static_cast<kvlist *>(kvmod_top(ctx)[-(nargs - 1)].p);
  if (!list || kvmod_ni()->getlistsize(list) != 1) return sysfail(ctx, "SYSTEM: Invalid parameter for 'parseextn'.\n");
  const int st = oncontext(ctx, c, how, [&](sysparsectx &pc) { return readvalue(ctx, c, t, pc, list); });
  return st ? st : done(ctx, nargs);
}

// ---- readtextline ----

int readline(kvexecctx *ctx, syscontext *c, systext *t, int max, int nargs) {
  if (!writable(ctx, t)) return kSysStop;
  constexpr int kBuffer = 1024;
  char buf[kBuffer];
  std::string line;
  try {
    int room = max < 1 ? kBuffer : (max + 1 < kBuffer ? max + 1 : kBuffer);
    int got = kvmod_ni()->fgetsl(ctx, buf, room);
    if (got < 1) return intresult(ctx, nargs, -1);
    line.append(buf, static_cast<size_t>(got));
    // A chunk that filled the whole buffer without a line feed: the line goes on.
    auto goeson = [&] { return got == kBuffer - 1 && buf[got - 1] != '\n'; };
    while (goeson() && (max < 1 || static_cast<int64_t>(line.size()) < max)) {
      const int64_t left = max < 1 ? kBuffer : max - static_cast<int64_t>(line.size()) + 1;
      room = left < kBuffer ? static_cast<int>(left) : kBuffer;
      got = kvmod_ni()->fgetsl(ctx, buf, room);
      if (got < 1) break;
      line.append(buf, static_cast<size_t>(got));
    }
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
  if (line.size() > static_cast<size_t>(kTextMaxLen)) return sysfail(ctx, "SYSTEM: Text string too long.\n");
  if (txtset(ctx, c, t, line.data(), static_cast<int>(line.size()), -1) != 0) return kSysStop;
  return intresult(ctx, nargs, txtgetnchars(c, t));
}

}  // namespace

// ---- Type services of `parsectx` ----

void *parsectxcreate(kvexecctx *ctx, void *cv, void *obj, int mode) {
  auto *c = static_cast<syscontext *>(cv);
  if (obj) return cell16create(ctx, c, obj, mode);
  auto *r = reinterpret_cast<parserec *>(cell16new(ctx, c));
  if (r) storeinitial(r);
  return r;
}

int parsectxtostring(kvexecctx *, void *, void *obj, char *buf, int size, int) {
  const auto *r = static_cast<const parserec *>(obj);
  const sysparsectx pc = r ? load(r) : sysparsectx{0, 0, 0, 0};
  return std::snprintf(buf, size > 0 ? static_cast<size_t>(size) : 0, "endparse:%d sepchar:%d trim:%s qtype:%d",
                       pc.endpos, pc.sepchar, pc.trim ? "true" : "false", pc.qtype);
}

int parsectxcopy(kvexecctx *, void *, void *dst, void *src, int mode) {
  auto *d = static_cast<parserec *>(dst);
  const auto *s = static_cast<const parserec *>(src);
  if ((mode & KVDSO_MODE_MASK) == KVDSO_MODE_NAMED) return datetimecopy(nullptr, nullptr, dst, src, mode);
  if (!d) return 1;
  if (!s) {
    storeinitial(d);
    return 0;
  }
  d->endparse = s->endparse;
  d->sepchar = s->sepchar;
  d->trim = s->trim;
  d->qtype = s->qtype;
  return 0;
}

void txtnotepos(syscontext *c, systext *t, int index, int byte) {
  if (t->cslot < 0 || index < 1 || byte > t->len) return;
  c->poscache[t->cslot].ci = index;
  c->poscache[t->cslot].byte = byte;
}

namespace sysdate {

int parseintstartbase(kvexecctx *ctx, void *cv) { return parseint(ctx, cv, kStart, true); }
int parseintstart(kvexecctx *ctx, void *cv) { return parseint(ctx, cv, kStart, false); }
int parseintdefault(kvexecctx *ctx, void *cv) { return parseint(ctx, cv, kDefault, false); }
int parseintctxbase(kvexecctx *ctx, void *cv) { return parseint(ctx, cv, kRecord, true); }
int parseintctx(kvexecctx *ctx, void *cv) { return parseint(ctx, cv, kRecord, false); }
int parseintareabase(kvexecctx *ctx, void *cv) { return parseint(ctx, cv, kArea, true); }
int parseintarea(kvexecctx *ctx, void *cv) { return parseint(ctx, cv, kArea, false); }
int parserealstart(kvexecctx *ctx, void *cv) { return parsereal(ctx, cv, kStart); }
int parserealdefault(kvexecctx *ctx, void *cv) { return parsereal(ctx, cv, kDefault); }
int parserealctx(kvexecctx *ctx, void *cv) { return parsereal(ctx, cv, kRecord); }
int parserealarea(kvexecctx *ctx, void *cv) { return parsereal(ctx, cv, kArea); }
int parseextnstart(kvexecctx *ctx, void *cv) { return parseextn(ctx, cv, kStart); }
int parseextndefault(kvexecctx *ctx, void *cv) { return parseextn(ctx, cv, kDefault); }
int parseextnctx(kvexecctx *ctx, void *cv) { return parseextn(ctx, cv, kRecord); }
int parseextnarea(kvexecctx *ctx, void *cv) { return parseextn(ctx, cv, kArea); }
int parsetextstart(kvexecctx *ctx, void *cv) { return parsetext(ctx, cv, kStart); }
int parsetextdefault(kvexecctx *ctx, void *cv) { return parsetext(ctx, cv, kDefault); }
int parsetextctx(kvexecctx *ctx, void *cv) { return parsetext(ctx, cv, kRecord); }
int parsetextarea(kvexecctx *ctx, void *cv) { return parsetext(ctx, cv, kArea); }

int nextfieldstart(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  const int start = argint(ctx, 1);
  c->parse.endpos = start;
  if (start == 0) c->parse.trim = argint(ctx, 2) != 0;
  return boolresult(ctx, 3, nextfield(c, argtext(ctx, 0), c->parse));
}
int nextfielddefault(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  return boolresult(ctx, 1, nextfield(c, argtext(ctx, 0), c->parse));
}
int nextfieldctx(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  bool found = false;
  const int st = withrecord(ctx, argctx(ctx, 1), [&](sysparsectx &pc) {
    found = nextfield(c, argtext(ctx, 0), pc);
    return 0;
  });
  return st ? st : boolresult(ctx, 2, found);
}

// The position word follows the reference word in both contexts and areas.
int getposition(kvexecctx *ctx, void *) {
  const parserec *r = argctx(ctx, 0);
  if (!r) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  return intresult(ctx, 1, r->endparse);
}
int setposition(kvexecctx *ctx, void *) {
  parserec *r = argctx(ctx, 0);
  if (!r) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  r->endparse = argint(ctx, 1);
  return done(ctx, 2);
}

int getsepchar(kvexecctx *ctx, void *) {
  const parserec *r = argctx(ctx, 0);
  return r ? intresult(ctx, 1, r->sepchar) : sysfail(ctx, "SYSTEM: Object not initialised.\n");
}
int setsepchar(kvexecctx *ctx, void *) {
  parserec *r = argctx(ctx, 0);
  const int n = argint(ctx, 1);
  if (!r) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  if (n < 1 || n > 127) return kvmod_error(ctx, sys_messages, "SYSTEM: Invalid character code %d.\n", n);
  r->sepchar = static_cast<int8_t>(n);
  return done(ctx, 2);
}
int gettrim(kvexecctx *ctx, void *) {
  const parserec *r = argctx(ctx, 0);
  return r ? boolresult(ctx, 1, r->trim != 0) : sysfail(ctx, "SYSTEM: Object not initialised.\n");
}
int settrim(kvexecctx *ctx, void *) {
  parserec *r = argctx(ctx, 0);
  if (!r) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  r->trim = argint(ctx, 1) != 0;
  return done(ctx, 2);
}
int getqtype(kvexecctx *ctx, void *) {
  const parserec *r = argctx(ctx, 0);
  return r ? intresult(ctx, 1, r->qtype) : sysfail(ctx, "SYSTEM: Object not initialised.\n");
}
int setqtype(kvexecctx *ctx, void *) {
  parserec *r = argctx(ctx, 0);
  const int n = argint(ctx, 1);
  if (!r) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  r->qtype = static_cast<int16_t>(n >= -2 && n <= 3 ? n : 0);
  return done(ctx, 2);
}

int readtextline(kvexecctx *ctx, void *cv) { return readline(ctx, sysc(cv), argtext(ctx, 0), 0, 1); }
int readtextlinemax(kvexecctx *ctx, void *cv) { return readline(ctx, sysc(cv), argtext(ctx, 0), argint(ctx, 1), 2); }

}  // namespace sysdate
