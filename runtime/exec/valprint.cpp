// Printed form of values and the formatted output of write statements (internal
// functions 123 and 126). Every directive of a model's format is checked here before the
// formatted writer sees it: one argument slot per checked directive, nothing else.
// Not for: the formatted writer itself (fmtout.cpp) or the text data format.
#include "runtime/exec/valprint.h"

#include <cstring>
#include <string>
#include <string_view>

#include "runtime/exec/kvioif.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/records.h"
#include "runtime/values/refs.h"
#include "runtime/values/unions.h"

namespace {

// Tostring results of the value printer go through a buffer of this size first.
constexpr int kvprintbuf = 512;

int put(kvexecctx *ctx, std::string_view text) {
  kvwrite_bytes(ctx, text.data(), static_cast<int>(text.size()));
  return static_cast<int>(text.size());
}

int putptr(kvexecctx *ctx, const void *p) {
  int n = kvprintf(ctx, "%p", p);
  return n < 0 ? 0 : n;
}

int putbool(kvexecctx *ctx, int64_t b) { return put(ctx, static_cast<int32_t>(b) ? "true" : "false"); }

// A value of base type `base` (no structure bits). Texts between "`" and "'" when quoted.
int printscalar(kvexecctx *ctx, uint32_t base, const kvvalue &v, bool quoted) {
  switch (base) {
    case KV_TYP_INT:
      return kvprintf(ctx, "%d", static_cast<int32_t>(v.i));
    case KV_TYP_REAL:
      return kvprintf(ctx, "%r", v.r);
    case KV_TYP_STRING: {
      std::string_view s = v.s ? v.s : "";
      if (!quoted) return put(ctx, s);
      return put(ctx, "`") + put(ctx, s) + put(ctx, "'");
    }
    case KV_TYP_BOOL:
      return putbool(ctx, v.i);
    default:
      break;
  }
  if (base >= KV_TYP_FIRSTUSER) return kvprintvalue(ctx, static_cast<int>(base - KV_TYP_FIRSTUSER), v.p);
  return putptr(ctx, v.p);
}

// An element of a list (or a set): containers with their printers, texts quoted.
int printelement(kvexecctx *ctx, uint32_t tw, const kvvalue &v) {
  switch (kvtwkind(tw)) {
    case 0:
      return printscalar(ctx, kvtwbase(tw), v, true);
    case KV_TYP_ARRAY:
      return kvprintarray(ctx, static_cast<kvarray *>(v.p));
    case KV_TYP_SET:
      return kvprintset(ctx, static_cast<kvset *>(v.p));
    case KV_TYP_LIST:
      return kvprintlist(ctx, static_cast<kvlist *>(v.p));
    default:
      return putptr(ctx, v.p);
  }
}

int printsetelement(kvexecctx *ctx, kvset *s, int ndx) {
  kvvalue v{};
  if (!kvsetishashed(s)) return kvprintf(ctx, "%d", ndx);
  if (!kvgetelsetval(ctx, s, ndx, &v)) return 0;
  return printscalar(ctx, kvtwbase(s->type), v, true);
}

int printrecord(kvexecctx *ctx, int ndx, const kvutype *ut, void *rec) {
  if (!rec) return put(ctx, "(nil)");
  const kvrecinfo *ri = kvrecinfoof(ut);
  int n = put(ctx, "[");
  bool first = true;
  for (int f = 0; f < ri->nfields; f++) {
    const char *name = ri->names ? ri->names[f] : nullptr;
    if (!name || !*name) continue;
    if (name[0] == '.') break;
    n += kvprintf(ctx, first ? "%s=" : " %s=", name);
    first = false;
    kvvalue v{};
    kvgetfieldval(ctx, ndx + KV_TYP_FIRSTUSER, rec, f, &v);
    n += printscalar(ctx, kvtwbase(ri->ftypes[f]), v, true);
  }
  return n + put(ctx, "]");
}

int printunion(kvexecctx *ctx, kvunion *u) {
  if (!u) return put(ctx, "(nil)");
  if (!kvunheld(u)) return put(ctx, "?");
  kvvalue v{};
  int t = kvgetunvalue(ctx, u, &v);
  switch (kvunkind(u)) {
    case KVUN_ARRAY:
      return kvprintarray(ctx, static_cast<kvarray *>(v.p));
    case KVUN_SET:
      return kvprintset(ctx, static_cast<kvset *>(v.p));
    case KVUN_LIST:
      return kvprintlist(ctx, static_cast<kvlist *>(v.p));
    case KVUN_PROCREF:
      return putptr(ctx, v.p);
    default:
      break;
  }
  if (t < 0) return putptr(ctx, v.p);
  return printscalar(ctx, kvtwbase(static_cast<uint32_t>(t)), v, false);
}

// Any other type: its tostring service, "%p" when it has none or it fails.
int printtext(kvexecctx *ctx, int ndx, void *value) {
  std::string text;
  if (kvvaltext(ctx, static_cast<uint32_t>(ndx + KV_TYP_FIRSTUSER), value, kvprintbuf, &text) < 0)
    return putptr(ctx, value);
  return kvprintf(ctx, "%s", text.c_str());
}

}  // namespace

int kvprintvalue(kvexecctx *ctx, int ndx, void *value) {
  if (!ctx->model || ndx < 0 || ndx >= ctx->model->nbtypes) return putptr(ctx, value);
  const kvutype *ut = &ctx->model->types[ndx];
  switch (kvtwkind(ut->type)) {
    case KV_TYP_ARRAY:
      return kvprintarray(ctx, static_cast<kvarray *>(value));
    case KV_TYP_SET:
      return kvprintset(ctx, static_cast<kvset *>(value));
    case KV_TYP_LIST:
      return kvprintlist(ctx, static_cast<kvlist *>(value));
    case KV_TYP_RECORD:
      if (kvrecinfoof(ut) && kvrecinfoof(ut)->names) return printrecord(ctx, ndx, ut, value);
      break;
    case KV_TYP_REFCURSOR: {
      if (!value) return put(ctx, "(nil)");
      uint32_t base = kvrefcsrbase(ut);
      kvvalue v{};
      v.p = static_cast<kvrefcsr *>(value)->value;
      return printscalar(ctx, kvtwbase(base), v, false);
    }
    case KV_TYP_UNION:
      return printunion(ctx, static_cast<kvunion *>(value));
    default:
      break;
  }
  return printtext(ctx, ndx, value);
}

int kvprintarray(kvexecctx *ctx, kvarray *a) {
  if (!a) return put(ctx, "(nil)");
  const bool dynamic = (a->type & KV_TYP_DYNAMIC) != 0;
  const uint32_t base = kvarrbase(a);
  int n = put(ctx, "[");
  kvtuplebuf tuple(a->nbdim);
  bool first = true;
  for (int r = KVDAgetfirstarrtruentry(a, tuple.data()); r == 0; r = KVDAgetnextarrtruentry(a, tuple.data())) {
    if (!first) n += put(ctx, ",");
    first = false;
    kvvalue v{};
    kvarrgetcell(ctx, a, tuple.data(), &v);
    if (dynamic) {
      n += put(ctx, "(");
      for (int k = 0; k < a->nbdim; k++) n += printsetelement(ctx, a->sets[k], tuple[k]) + put(ctx, ",");
    }
    n += printscalar(ctx, base, v, false);
    if (dynamic) n += put(ctx, ")");
  }
  return n + put(ctx, "]");
}

int kvprintset(kvexecctx *ctx, kvset *s) {
  if (!s) return put(ctx, "(nil)");
  if (s->size == 0) return put(ctx, "{}");
  if (!kvsetishashed(s)) return kvprintf(ctx, "%d..%d", s->first, kvsetlast(s));
  int n = put(ctx, "{");
  for (uint32_t k = 1; k <= s->size; k++) {
    if (k > 1) n += put(ctx, ",");
    n += printsetelement(ctx, s, static_cast<int>(k));
  }
  return n + put(ctx, "}");
}

int kvprintlist(kvexecctx *ctx, kvlist *l) {
  if (!l) return put(ctx, "(nil)");
  int n = put(ctx, "[");
  int type;
  kvvalue v{};
  for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v)) {
    if (e != l->first) n += put(ctx, ",");
    n += printelement(ctx, static_cast<uint32_t>(type), v);
  }
  return n + put(ctx, "]");
}

// ---- Formatted output ----------------------------------------------------------------

namespace {

// One directive of a model's format, checked: conv 0 means corrupted.
struct kvdirective {
  const char *end = nullptr;  // after the conversion letter
  char conv = 0;
  int typendx = -1;  // "%nnnT": the type index given in the format
};

// Conversions a model's format may use: printf's, "r" (the real format), "b" (a
// boolean), "A", "S", "L" (an array, set or list) and "T" (a value of a given type).
constexpr const char *kModelConversions = "%eEfgrcdiouxXspbASLT";

bool isdigit_(char c) { return c >= '0' && c <= '9'; }

// The directive at p (just after "%"): a printf directive with one of the conversions
// above and no "*" (its arguments are the model's, one slot each); "T" stands alone or
// after a three-digit type index.
kvdirective parse_directive(const char *p) {
  kvdirective d;
  if (isdigit_(p[0]) && isdigit_(p[1]) && isdigit_(p[2]) && p[3] == 'T') {
    d.typendx = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    d.conv = 'T';
    d.end = p + 4;
    return d;
  }
  kvfmtdirective parsed;
  const char *end = kvfmtparsedirective(p, &parsed);
  const char c = parsed.conv;
  if (c == 0 || parsed.widthstar || parsed.precisionstar || !std::strchr(kModelConversions, c)) return d;
  if (c == 'T' && end != p + 1) return d;  // only "%T" or "%nnnT"
  d.conv = c;
  d.end = end;
  return d;
}

// Pops one argument slot; false when the stack holds none (corrupted call).
bool popslot(kvexecctx *ctx, kvslot *out) {
  if (ctx->sp < ctx->stackbase) return false;
  *out = *ctx->sp--;
  return true;
}

int corrupted(kvexecctx *ctx) {
  kverror(ctx, KVMSG_1012_CORRUPTED_FORMAT_PRINTF);
  return KV_ST_REPORTED;
}

// Prints one checked directive with its arguments popped from the stack.
int print_directive(kvexecctx *ctx, const char *start, const kvdirective &d) {
  kvslot a{};
  if (d.conv == '%') return put(ctx, "%"), 0;
  if (!popslot(ctx, &a)) return corrupted(ctx);
  switch (d.conv) {
    case 'A':
      return kvprintarray(ctx, static_cast<kvarray *>(a.p)), 0;
    case 'S':
      return kvprintset(ctx, static_cast<kvset *>(a.p)), 0;
    case 'L':
      return kvprintlist(ctx, static_cast<kvlist *>(a.p)), 0;
    case 'T': {
      int ndx = d.typendx;
      if (ndx < 0) {
        ndx = static_cast<int>(kvtwbase(static_cast<uint32_t>(a.i))) - KV_TYP_FIRSTUSER;
        if (!popslot(ctx, &a)) return corrupted(ctx);
      }
      kvprintvalue(ctx, ndx, a.p);
      return 0;
    }
    default:
      break;
  }
  // A scalar: the checked directive alone goes to the formatted writer.
  std::string fmt(start, d.end);
  if (d.conv == 'b') fmt.back() = 's';
  switch (d.conv) {
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'r':
      kvprintf(ctx, fmt.c_str(), a.r);
      break;
    case 's':
      kvprintf(ctx, fmt.c_str(), a.p ? static_cast<const char *>(a.p) : "");
      break;
    case 'b':
      kvprintf(ctx, fmt.c_str(), static_cast<int32_t>(a.i) ? "true" : "false");
      break;
    case 'p':
      kvprintf(ctx, fmt.c_str(), a.p);
      break;
    default:
      kvprintf(ctx, fmt.c_str(), static_cast<int32_t>(a.i));
      break;
  }
  return 0;
}

}  // namespace

int kvif_writef(kvexecctx *ctx) {
  kvslot f{};
  if (!popslot(ctx, &f)) return corrupted(ctx);
  // A copy: printing may release the text that holds the format.
  const std::string format = f.p ? static_cast<const char *>(f.p) : "";
  const char *p = format.c_str();
  const char *pct = std::strchr(p, '%');
  // The text before the first directive goes out with it (so not when it is corrupted).
  const std::string_view head(p, pct ? static_cast<size_t>(pct - p) : format.size());
  if (!pct) return put(ctx, head), 0;
  bool headdone = false;
  while (pct) {
    kvdirective d = parse_directive(pct + 1);
    if (!d.conv) return corrupted(ctx);
    if (!headdone) put(ctx, head), headdone = true;
    if (int st = print_directive(ctx, pct, d)) return st;
    pct = std::strchr(d.end, '%');
    put(ctx, std::string_view(d.end, pct ? static_cast<size_t>(pct - d.end) : std::strlen(d.end)));
  }
  return 0;
}

int kvif_fwritef(kvexecctx *ctx) {
  kvslot number{};
  if (!popslot(ctx, &number)) return corrupted(ctx);
  kvstream *previous = kvst_setof(ctx)->curout;
  if (!setoutstr(ctx, static_cast<int32_t>(number.i), nullptr)) return KV_ST_REPORTED;
  int st = kvif_writef(ctx);
  kvst_setof(ctx)->curout = previous;
  return st;
}

int kvprintval(kvexecctx *ctx, const char *format, uint64_t value) {
  if (ctx->sp + 2 >= ctx->stackend) return KV_ST_NOSTACK;
  (++ctx->sp)->i = static_cast<int64_t>(value);
  (++ctx->sp)->p = const_cast<char *>(format);
  return kvif_writef(ctx);
}
