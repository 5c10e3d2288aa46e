// Internal functions of a run: exit, model and package parameters from the run's
// settings, the random seed, component versions, memory use, the model's message
// domains and the math-error report.
// Not for: the run itself (interpreter) or parsing the run-parameter string.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvnls.h"
#include "runtime/exec/interpif.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/exec/niroutines.h"
#include "runtime/foundation/paths.h"
#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/misc.h"
#include "runtime/values/refs.h"
#include "runtime/values/sets.h"

namespace {

// Must stay a power of two: kvif_opendom stores no capacity and takes a count of this size or a
// larger power of two to mean that the array is full.
constexpr int kFirstDomainSlots = 8;

bool onlySpaceLeft(const char *end) { return *kvskipblanks(end) == '\0'; }

// Number texts as parameters take them: digits with nothing after but white space.
bool parseNumber(const char *text, double *out) {
  if (!*text) return false;
  char *end;
  errno = 0;
  *out = std::strtod(text, &end);
  return end != text && onlySpaceLeft(end);
}

// The whole text must be one decimal integer that fits 32 bits, and *out is written only on
// success. "12 " gives 12, while "12x" and an empty text fail. "3000000000" fits a long long but
// fails the INT32_MAX test.
bool parseInt(const char *text, int32_t *out) {
  if (!*text) return false;
  char *end;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would make
  // a good number fail.
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || !onlySpaceLeft(end) || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Base type (1 to 4) and writable mark of a package parameter's code letter.
int letterType(char letter) { return ((letter - 'A') & 3) + 1; }
// For example 'J' is 9 places after 'A': 9 & 3 is 1, so letterType gives 2, and bit 8 is set, so
// the parameter is writable. 'B' has the same type without the mark.
bool letterWritable(char letter) { return ((letter - 'A') & 8) != 0; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Code of a writable parameter `name` in the sorted table, or null.
const char *findPkgParam(const kvpkgparams *pkg, const char *name) {
  const size_t n = std::strlen(name);
  for (int i = 0; i < pkg->tablelen; ++i) {
    const char *code = pkg->table[i];
    const int order = std::strncmp(code, name, n);
    if (order > 0) return nullptr;  // sorted: nothing further can match
    // An entry is the name followed by one code letter. For "TOL", "TOLI" matches; "TOLXI" shares
    // the prefix but is too long, so the scan goes on.
    if (order == 0 && std::strlen(code) == n + 1 && isLetter(code[n]) && letterWritable(code[n])) return code;
  }
  return nullptr;
}

// Runs the setter overload of one parameter's type with (name, value).
int applyPkgParam(kvexecctx *ctx, kvpkgparams *pkg, const char *name, int type, kvslot value) {
  // Indexed by type - 1, so the order must follow the base types 1 to 4 that letterType yields.
  static const char *const kSigs[4] = {"si", "sr", "ss", "sb"};
  kvprocref *setter = kvfindprocref(pkg->setter, &pkg->byType[type - 1], kSigs[type - 1]);
  if (!setter) {
    // A missing overload is reported but returns KV_ST_OK, so kvif_pkgparams carries on with the
    // next setting.
    kverror(ctx, KVMSG_360_CONTROL_PARAMETER_UNKNOWN_SETTING, pkg->pkgname, name);
    return KV_ST_OK;
  }
  if (ctx->sp + 2 >= ctx->stackend) return KV_ST_NOSTACK;
  kvslot *args = ctx->sp + 1;
  args[0] = value;
  args[1].p = const_cast<char *>(name);  // the first argument on top
  ctx->sp += 2;
  int status = callproc(ctx, setter, args);
  // Puts the stack back to its level before the arguments, whatever the setter left there and
  // whether or not it succeeded.
  ctx->sp = args - 1;
  return status;
}

kvpkgparams *findPkg(kvmodel *model, const char *name) {
  for (kvpkgparams *p = model->pkgpars; p; p = p->next)
    if (std::strcmp(p->pkgname, name) == 0) return p;
  return nullptr;
}

}  // namespace

// Converts a setting's text to a value of the given base type in *out; returns 0 on success and 1
// for a malformed number or another type. A null text counts as empty, which is a valid string and
// a false boolean but not a number.
int kvparseval(kvexecctx *ctx, int type, const char *text, kvslot *out) {
  if (!text) text = "";
  switch (type) {
    case KV_TYP_INT: {
      int32_t v;
      if (!parseInt(text, &v)) return 1;
      out->i = v;
      return 0;
    }
    case KV_TYP_REAL:
      return parseNumber(text, &out->r) ? 0 : 1;
    case KV_TYP_STRING:
      out->p = const_cast<char *>(kvctxregstring(ctx, text));
      return 0;
    // Booleans do not fail: a text other than "true" or "TRUE" is true only if it is a non-zero
    // number. "2" gives 1; "0.0", "yes" and "" give 0.
    case KV_TYP_BOOL: {
      double v;
      if (std::strcmp(text, "true") == 0 || std::strcmp(text, "TRUE") == 0)
        out->i = 1;
      else
        out->i = parseNumber(text, &v) && v != 0.0 ? 1 : 0;
      return 0;
    }
    default:
      return 1;
  }
}

int kvif_exit(kvexecctx *) { return KV_ST_EXIT; }

// Takes the name on top and the type word below it. The slot under both then becomes the top and
// already holds the result when no setting matches; a matching setting overwrites it. The first
// setting of that name wins.
int kvif_initparam(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  const char *name = static_cast<const char *>(sp->p);
  const int type = static_cast<int>(kvtwbase(static_cast<uint32_t>(kvint(sp - 1))));
  ctx->sp -= 2;
  for (kvparsetting *s = ctx->model->modelpars; s && name; s = s->next) {
    if (std::strcmp(s->name, name) != 0) continue;
    if (kvparseval(ctx, type, s->value, ctx->sp) == 0) return KV_ST_OK;
    kverror(ctx, KVMSG_363_MODEL_PARAMETER_CANNOT_INITIALIZED, name, s->value ? s->value : "");
    return KV_ST_REPORTED;
  }
  return KV_ST_OK;
}

int kvif_setrandseed(kvexecctx *ctx) {
  const int seed = kvint(ctx->sp);
  --ctx->sp;
  // Seed 0 is replaced by 1 because kvrandom with 0 is the call that draws a number, as
  // kvif_getedb uses it.
  kvrandom(ctx, seed ? seed : 1);
  return KV_ST_OK;
}

// Passes the run's settings for one package to its setters, in list order. An unknown name is
// reported and skipped, but a value that cannot be parsed or a setter with a non-zero status ends
// the loop, leaving the later settings unapplied.
int kvif_pkgparams(kvexecctx *ctx) {
  const char *pkgname = static_cast<const char *>(ctx->sp->p);
  --ctx->sp;
  kvpkgparams *pkg = pkgname ? findPkg(ctx->model, pkgname) : nullptr;
  if (!pkg) return KV_ST_OK;
  // The list is detached before the loop, so a second call for the package finds nothing, even if
  // this one stops early.
  kvparsetting *settings = pkg->settings;
  pkg->settings = nullptr;  // applied once
  for (kvparsetting *s = settings; s; s = s->next) {
    const char *code = findPkgParam(pkg, s->name);
    if (!code) {
      kverror(ctx, KVMSG_360_CONTROL_PARAMETER_UNKNOWN_SETTING, pkg->pkgname, s->name);
      continue;
    }
    const int type = letterType(code[std::strlen(s->name)]);
    kvslot value{};
    if (kvparseval(ctx, type, s->value, &value) != 0) {
      kverror(ctx, KVMSG_363_CONTROL_PARAMETER_CANNOT_INITIALIZED, pkg->pkgname, s->name, s->value ? s->value : "");
      return KV_ST_REPORTED;
    }
    if (int status = applyPkgParam(ctx, pkg, s->name, type, value)) return status;
  }
  return KV_ST_OK;
}

int kvif_versionnum(kvexecctx *ctx) {
  ctx->sp->i = kvpkgversion(ctx->model, static_cast<const char *>(ctx->sp->p));
  return KV_ST_OK;
}

int kvif_versionstr(kvexecctx *ctx) {
  const int v = kvpkgversion(ctx->model, static_cast<const char *>(ctx->sp->p));
  char buf[40] = "";
  // The number packs three parts with three decimal digits each for the last two: 1002003 becomes
  // "1.2.3". A negative version leaves the text empty.
  if (v >= 0) std::snprintf(buf, sizeof buf, "%d.%d.%d", v / 1000000, v % 1000000 / 1000, v % 1000);
  ctx->sp->p = const_cast<char *>(kvctxregstring(ctx, buf));
  return KV_ST_OK;
}

int kvif_memuse(kvexecctx *ctx) {
  void *value = ctx->sp->p;
  --ctx->sp;
  const int64_t size = kvgetmemsize(ctx, kvint(ctx->sp), value);
  // Only -1 is kept as a special result; other sizes are read as unsigned, so one with the top bit
  // set does not turn negative.
  ctx->sp->r = size == -1 ? -1.0 : static_cast<double>(static_cast<uint64_t>(size));
  return KV_ST_OK;
}

// Replaces the domain name on the stack by the index of the opened domain in m->msgdoms, or by -1
// on failure. translate accepts that -1 and then returns texts unchanged.
int kvif_opendom(kvexecctx *ctx) {
  const char *name = static_cast<const char *>(ctx->sp->p);
  kvmodel *m = ctx->model;
  QNLSdomain *dom = QNLSopenmsgdom(name ? name : "", kvlocaledir(ctx));
  if (!dom) {
    ctx->sp->i = -1;
    return KV_ST_OK;
  }
  // The array holds 8 slots at first and doubles when full, so its size follows from
  // the count: full when empty, or when the count is 8 or a larger power of two.
  const int n = m->nbmsgdom;
  // With n = 8, 8 & 7 is 0 and the array grows to 16; with n = 12, 12 & 11 is 8, so there is still
  // room.
  if (n == 0 || (n >= kFirstDomainSlots && (n & (n - 1)) == 0)) {
    const size_t grown = n == 0 ? kFirstDomainSlots : 2 * static_cast<size_t>(n);
    auto **doms = static_cast<void **>(kvallocmem(&m->mem, sizeof(void *) * grown, 0));
    if (n) {
      std::memcpy(doms, m->msgdoms, sizeof(void *) * static_cast<size_t>(n));
      // The old array is full here, so n slots is exactly the size it was allocated with.
      kvrecyclemem(&m->mem, m->msgdoms, sizeof(void *) * static_cast<size_t>(n));
    }
    m->msgdoms = doms;
  }
  m->msgdoms[m->nbmsgdom] = dom;
  ctx->sp->i = m->nbmsgdom++;
  return KV_ST_OK;
}

namespace {

// Translation of the text below the domain index, or the text itself.
const char *translate(kvexecctx *ctx) {
  // The index is popped and the text's slot becomes the top, where both callers store their
  // result. A null text comes back as null.
  const int ndx = kvint(ctx->sp);
  --ctx->sp;
  const char *text = static_cast<const char *>(ctx->sp->p);
  kvmodel *m = ctx->model;
  if (ndx < 0 || ndx >= m->nbmsgdom || !text) return text;
  return QNLSgettext(static_cast<QNLSdomain *>(m->msgdoms[ndx]), text);
}

}  // namespace

// Interns the translation before storing it, whereas kvif_gettext2 stores the pointer that
// translate returns as it is.
int kvif_gettext(kvexecctx *ctx) {
  const char *text = translate(ctx);
  if (text) ctx->sp->p = const_cast<char *>(kvctxregstring(ctx, text));
  return KV_ST_OK;
}

int kvif_gettext2(kvexecctx *ctx) {
  ctx->sp->p = const_cast<char *>(translate(ctx));
  return KV_ST_OK;
}

// Prints the text, if there is one, and returns KV_ST_MATH in either case, so the caller sees a
// math error even without a message.
int kvif_setmatherr(kvexecctx *ctx) {
  const char *text = static_cast<const char *>(ctx->sp->p);
  --ctx->sp;
  if (text) kvdispmsg(ctx, "%s\n", text);
  return KV_ST_MATH;
}

int kvif_dumpcallstack(kvexecctx *ctx) {
  int depth = kvint(ctx->sp);
  --ctx->sp;
  // Depth 0 asks for the default depth from the interpreter's settings.
  if (depth == 0) depth = kvintdefs.sdmax;
  const kvframe *frame = ctx->frame;
  // Without a current frame whose block has line data nothing is printed, and the call still
  // succeeds.
  if (frame && frame->block && frame->block->lines) kvdumpcallstack(ctx, depth);
  return KV_ST_OK;
}
