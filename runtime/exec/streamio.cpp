// Internal functions of the model's streams (open, close, select, flush, queries) and of
// the read statements (values, constants to match, line skipping) on the current input.
// Read failures give false and leave nbread as it was; open and selection failures set
// iostatus and give status 13. Not for the write statements (valprint.cpp).
#include <cmath>
#include <cstring>
#include <string>

#include "runtime/exec/kvioif.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/valmodel.h"

namespace {

// Bit of a read type word: the statement is readln, a line feed ends the reading.
constexpr uint32_t kvreadline = 0x1000;
// File names of module values go through a buffer of this size first.
constexpr int kvnamebuf = 64;

bool canpush(const kvexecctx *ctx) { return ctx->sp + 1 < ctx->stackend; }
const char *text_of(const kvslot &slot) { return static_cast<const char *>(slot.p); }

// Opens a stream for fopen: on failure the error bit of its direction and status 13.
int openstream(kvexecctx *ctx, const char *name, int mode) {
  if (kvopenfile(ctx, mode & ~F_INITBLOCK, name ? name : "") >= 0) return 0;
  ctx->iostatus |= (mode & (F_OUTPUT | F_APPEND | F_ERROR)) ? IOERR_OUT : IOERR_IN;
  return KV_ST_STREAM;
}

bool inputfailed(const kvexecctx *ctx) { return (ctx->iostatus & IOERR_IN) != 0; }

// Skips spaces and tabs, and line feeds when `lines`; the next character.
int skipblanks(kvexecctx *ctx, bool lines) {
  for (;;) {
    int c = kvnextchar(ctx);
    if (c != ' ' && c != '\t' && !(lines && c == '\n')) return c;
    kvread_char(ctx, nullptr);
  }
}

bool istrue(const char *s) { return s && (std::strcmp(s, "true") == 0 || std::strcmp(s, "TRUE") == 0); }

bool readable(uint32_t t) { return kvtwbase(t) >= KV_TYP_INT && kvtwbase(t) <= KV_TYP_BOOL; }

// Reads one value of type t into *out: 1 when one was read (nbread counts it), 0 when
// none could be, -1 for a type that cannot be read (reported).
int readvalue(kvexecctx *ctx, uint32_t t, kvvalue *out) {
  if (inputfailed(ctx)) return 0;
  int c = skipblanks(ctx, (t & kvreadline) == 0);
  if (c == 0 || c == '\n') return 0;
  if (!readable(t)) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "read");
    return -1;
  }
  int i = 0;
  double x = 0;
  const char *s = nullptr;
  int token;
  switch (kvtwbase(t)) {
    case KV_TYP_INT:
      if (kvread_number(ctx, &i, &x, 1) != KVTOK_INT) return 0;
      out->i = i;
      break;
    case KV_TYP_REAL:
      token = kvread_number(ctx, &i, &x, 1);
      if (token != KVTOK_INT && token != KVTOK_REAL) return 0;
      out->r = token == KVTOK_INT ? i : x;
      break;
    case KV_TYP_STRING:
      if (kvread_string(ctx, ctx->model->lexicon, &s) != KVTOK_STRING) return 0;
      out->s = s;
      break;
    default:  // boolean: a number, or a text that is true exactly as "true" or "TRUE"
      if (KVCTYPE(c) & KVCT_DIGIT) {
        token = kvread_number(ctx, &i, &x, 1);
        if (token != KVTOK_INT && token != KVTOK_REAL) return 0;
        out->i = token == KVTOK_REAL ? x != 0 : i;
      } else {
        if (kvread_string(ctx, ctx->model->lexicon, &s) != KVTOK_STRING) return 0;
        out->i = istrue(s);
      }
      break;
  }
  ctx->nbread++;
  return 1;
}

// Consumes the expected text from the input as far as it matches: true when all of it.
bool matchtext(kvexecctx *ctx, const char *expected, bool lines) {
  skipblanks(ctx, lines);
  while (*expected == ' ' || *expected == '\t' || *expected == '\n') expected++;
  for (; *expected; expected++) {
    int c = kvnextchar(ctx);
    if (c == 0 || static_cast<char>(c) != *expected) return false;
    kvread_char(ctx, nullptr);
  }
  return true;
}

bool sameread(const kvexecctx *ctx, uint32_t base, const kvvalue &got, const kvslot &expected) {
  if (base == KV_TYP_REAL) return got.r == expected.r || std::fabs(got.r - expected.r) <= ctx->zerotol;
  if (base == KV_TYP_BOOL) return (static_cast<int32_t>(got.i) != 0) == (static_cast<int32_t>(expected.i) != 0);
  return static_cast<int32_t>(got.i) == static_cast<int32_t>(expected.i);
}

// The rest of the current line with its line feed.
void skiprestofline(kvexecctx *ctx) {
  if (kvskipline(ctx) == '\n') kvread_char(ctx, nullptr);
}

}  // namespace

// ---- Streams ----

int kvif_fopen(kvexecctx *ctx) {
  const char *name = text_of(ctx->sp[0]);
  int mode = kvint(&ctx->sp[-1]);
  ctx->sp -= 2;
  return openstream(ctx, name, mode);
}

int kvif_xfopen(kvexecctx *ctx) {
  auto tw = static_cast<uint32_t>(ctx->sp[0].i);
  void *value = ctx->sp[-1].p;
  int mode = kvint(&ctx->sp[-2]);
  ctx->sp -= 3;
  std::string name;
  if (kvvaltext(ctx, tw, value, kvnamebuf, &name) < 0) return KV_ST_REPORTED;
  return openstream(ctx, name.c_str(), mode);
}

int kvif_fclose(kvexecctx *ctx) {
  int mode = kvint(ctx->sp--);
  int which = (mode & F_APPEND) ? F_OUTPUT : mode & (F_OUTPUT | F_APPEND | F_ERROR);
  return kvclosefile(ctx, which) == 0 ? 0 : KV_ST_STREAM;
}

int kvif_fselect(kvexecctx *ctx) {
  int number = kvint(ctx->sp--);
  if (kvselect_file(ctx, number) >= 0) return 0;
  ctx->iostatus = IOERR_IN | IOERR_OUT;
  return KV_ST_STREAM;
}

int kvif_fflush(kvexecctx *ctx) {
  kvwrite_flush(ctx);
  return 0;
}

int kvif_getfid(kvexecctx *ctx) {
  int which = kvint(ctx->sp);
  ctx->sp->i = kvgetstreaminfo(ctx, &which, nullptr, nullptr, nullptr, nullptr);
  return 0;
}

int kvif_getfname(kvexecctx *ctx) {
  int which = kvint(ctx->sp);
  const char *name = nullptr;
  if (kvgetstreaminfo(ctx, &which, nullptr, nullptr, nullptr, &name) < 0 || !name) name = "";
  ctx->sp->p = *name ? const_cast<char *>(kvregstring(ctx->model->lexicon, name)) : nullptr;
  return 0;
}

int kvif_iseof(kvexecctx *ctx) {
  if (!canpush(ctx)) return KV_ST_NOSTACK;
  int eof = kvfeof(ctx);
  (++ctx->sp)->i = eof;
  return 0;
}

int kvif_iniobuffer(kvexecctx *ctx) {
  int count = 0;
  ctx->sp->i = kvgetstreambuf(ctx, kvint(ctx->sp), &count, nullptr) == 0 ? count : -1;
  return 0;
}

int kvif_setioerr(kvexecctx *ctx) {
  const char *text = text_of(*ctx->sp--);
  if (text) kvdispmsg(ctx, "%s\n", text);
  return KV_ST_STREAM;
}

// ---- Reading ----

int kvif_readbegin(kvexecctx *ctx) {
  ctx->nbread = 0;
  return 0;
}

int kvif_readval(kvexecctx *ctx) {
  auto t = static_cast<uint32_t>(ctx->sp->i);
  if (!canpush(ctx)) return KV_ST_NOSTACK;
  kvvalue v{};
  int got = readvalue(ctx, t, &v);
  if (got < 0) return KV_ST_REPORTED;
  if (got == 0) {
    ctx->sp->i = 0;
    return 0;
  }
  std::memcpy(ctx->sp, &v, sizeof v);
  (++ctx->sp)->i = 1;
  return 0;
}

int kvif_readstring(kvexecctx *ctx) {
  auto t = static_cast<uint32_t>(ctx->sp[0].i);
  kvslot *expected = &ctx->sp[-1];
  const bool lines = (t & kvreadline) == 0;
  bool matched = false;
  if (kvtwbase(t) == KV_TYP_STRING) {
    const char *text = text_of(*expected);
    if (!text) {
      kverror(ctx, KVMSG_1006_NULL_REFERENCE, "readstring");
      return KV_ST_REPORTED;
    }
    matched = !inputfailed(ctx) && matchtext(ctx, text, lines);
  } else {
    kvvalue got{};
    int read = readvalue(ctx, t, &got);
    if (read < 0) return KV_ST_REPORTED;
    if (read > 0) {
      ctx->nbread--;
      matched = sameread(ctx, kvtwbase(t), got, *expected);
    }
  }
  if (matched) ctx->nbread++;
  ctx->sp = expected;
  expected->i = matched;
  return 0;
}

int kvif_readln(kvexecctx *ctx) {
  if (!inputfailed(ctx)) skiprestofline(ctx);
  return 0;
}

int kvif_fskipline(kvexecctx *ctx) {
  const char *marks = text_of(*ctx->sp--);
  if (inputfailed(ctx)) return 0;
  for (int c = skipblanks(ctx, false); c != 0 && marks && std::strchr(marks, c); c = skipblanks(ctx, false))
    skiprestofline(ctx);
  return 0;
}
