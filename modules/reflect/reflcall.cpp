// kvreflect's calls: `callproc` and `callfunc` on a routine reference or a routine named
// by a string, with an argument list assembled at run time. The signature matcher picks
// the overload that accepts the arguments and lays them out as the runtime's calling
// convention reads them. Not for looking identifiers up (reflident.cpp).
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "reflmod.h"

namespace {

int argint(kvexecctx *ctx, int k) { return static_cast<int32_t>(kvmod_arg(ctx, k).i); }

bool ishex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of a `%xyz` item at p, 0 when malformed; its code in *code.
size_t codeitem(const char *p, int *code) {
  if (p[0] != '%' || !ishex(p[1]) || !ishex(p[2]) || !ishex(p[3])) return 0;
  const char digits[] = {p[1], p[2], p[3], '\0'};
  *code = static_cast<int>(std::strtol(digits, nullptr, 16));
  return 4;
}

// Length of a `|name|` or `!name!` item at p (delimiters included), 0 when unclosed.
size_t delimited(const char *p) {
  const char *end = std::strchr(p + 1, p[0]);
  return end ? static_cast<size_t>(end - p) + 1 : 0;
}

// Length of an element item (`%xyz`, `|name|` or one letter of letters), 0 when malformed.
size_t elementitem(const char *p, const char *letters) {
  int code;
  if (*p == '%') return codeitem(p, &code);
  if (*p == '|') return delimited(p);
  return *p && std::strchr(letters, *p) ? 1 : 0;
}

constexpr const char *kElementLetters = "bcirsv";
constexpr const char *kCollectionLetters = "bcirsvu";
constexpr const char *kIndexLetters = "bcirsvI";

// Length of the parameter item at p, 0 when malformed.
size_t paramitem(const char *p) {
  switch (*p) {
    case '%': {
      int code;
      return codeitem(p, &code);
    }
    case '|':
      return delimited(p);
    case 'E':
    case 'L': {
      const size_t n = elementitem(p + 1, kCollectionLetters);
      return n ? n + 1 : 0;
    }
    case 'A': {
      size_t at = 1;
      while (p[at] && p[at] != '.') {
        const size_t n = p[at] == '!' ? delimited(p + at) : elementitem(p + at, kIndexLetters);
        if (!n) return 0;
        at += n;
      }
      if (p[at] != '.') return 0;
      const size_t n = elementitem(p + at + 1, kElementLetters);
      return n ? at + 1 + n : 0;
    }
    default:
      return *p ? 1 : 0;
  }
}

// The name between the delimiters of an item of length len.
std::string_view itemname(const char *p, size_t len) { return {p + 1, len - 2}; }

bool namedtype(kvexecctx *ctx, int type, std::string_view name) {
  const char *n = refltypename(ctx, type);
  return n && name == n;
}

// Whether element type e (a base type code) fits the element item at p.
bool elementfits(kvexecctx *ctx, const char *p, size_t len, int e) {
  int code = 0;
  switch (*p) {
    case '%':
      return codeitem(p, &code) && e == code;
    case '|':
      return namedtype(ctx, e, itemname(p, len));
    case 'u':
      return typekind(refltypedef(ctx, e)) == KV_TYP_UNION;
    default: {
      static const char kLetters[] = "irsbvc";
      const char *at = std::strchr(kLetters, *p);
      return at && e == static_cast<int>(at - kLetters) + 1;
    }
  }
}

// Whether index set s fits the index item at p.
bool indexfits(kvexecctx *ctx, const char *p, size_t len, kvset *s) {
  const int st = ni()->getsettype(s);
  if (*p == 'I') return (st & 0x40fff) == 1;
  if (*p != '!') return elementfits(ctx, p, len, typebase(st));
  const std::string name(itemname(p, len));
  kvvalue v{};
  const int t = ni()->findidentopt(ctx, name.c_str(), &v, 1);
  if (typekind(t) != KV_TYP_SET || !v.p) return false;
  if (name[0] != '@') return v.p == s;
  const int nt = ni()->getsettype(v.p);
  return typebase(nt) == typebase(st) && (nt & KV_TYP_HASHED) == (st & KV_TYP_HASHED);
}

// Whether array a fits the description after `A` (index items, `.`, element item).
bool arrayfits(kvexecctx *ctx, const char *p, size_t len, kvarray *a) {
  const int dims = ni()->getarrdim(a);
  std::vector<kvset *> sets(static_cast<size_t>(dims > 0 ? dims : 0) + 1);
  ni()->getarrsets(a, sets.data());
  const char *end = p + len;
  int k = 0;
  for (const char *q = p; *q != '.'; ++k) {
    const size_t n = *q == '!' ? delimited(q) : elementitem(q, kIndexLetters);
    if (k >= dims || !sets[static_cast<size_t>(k)] || !indexfits(ctx, q, n, sets[static_cast<size_t>(k)])) return false;
    q += n;
  }
  if (k != 0 && k != dims) return false;
  const char *element = std::strchr(p, '.') + 1;
  return elementfits(ctx, element, static_cast<size_t>(end - element), typebase(ni()->getarrtype(a)));
}

// Element type of a set or list value of type word t.
int collectionelement(int t, void *value, int (*typeword)(const void *)) {
  if (typebase(t)) return typebase(t);
  return value ? typebase(typeword(value)) : 0;
}

// Whether an argument of type t (references already read as their base) with value v
// fits the parameter item at p of length len.
bool itemfits(kvexecctx *ctx, const char *p, size_t len, int t, const kvvalue &v) {
  if (std::strchr("AELIaelu", *p) && typekind(t) == 0 && typebase(t) >= KV_TYP_FIRSTUSER)
    if (const int def = refltypedef(ctx, t)) t = def;
  t &= 0xffff;
  const int kind = typekind(t);
  int code = 0;
  switch (*p) {
    case '%':
      return codeitem(p, &code) && kind == 0 && typebase(t) == code;
    case 'A':
      return kind == KV_TYP_ARRAY && v.p && arrayfits(ctx, p + 1, len - 1, static_cast<kvarray *>(v.p));
    case 'E':
      return kind == KV_TYP_SET && elementfits(ctx, p + 1, len - 1, collectionelement(t, v.p, ni()->getsettype));
    case 'L':
      return kind == KV_TYP_LIST && elementfits(ctx, p + 1, len - 1, collectionelement(t, v.p, ni()->getlisttype));
    case 'I':
      return kind == KV_TYP_SET && v.p && (ni()->getsettype(v.p) & 0x40fff) == 1;
    case 'S':
    case 's':
      return t == KV_TYP_STRING;
    case 'a':
      return kind == KV_TYP_ARRAY;
    case 'e':
      return kind == KV_TYP_SET;
    case 'l':
      return kind == KV_TYP_LIST;
    case 'u':
      return kind == KV_TYP_UNION;
    case '|':
      return kind == 0 && namedtype(ctx, t, itemname(p, len));
    case 'b':
    case 'c':
    case 'i':
    case 'r':
    case 'v':
      return kind == 0 && elementfits(ctx, p, 1, typebase(t));
    default:
      return false;
  }
}

// A new untyped list holding the element at `from` (of type t, value v) and all after it.
kvlist *restlist(kvexecctx *ctx, kvlist *args, void *from, int t, kvvalue v) {
  auto *rest = static_cast<kvlist *>(ni()->newobj(ctx, KV_TYP_LIST, nullptr));
  for (void *at = from; rest && at; at = ni()->getnextlistelt(args, at, &t, &v)) ni()->addlistelt(ctx, rest, t, &v);
  return rest;
}

}  // namespace

int reflmarshal(kvexecctx *ctx, reflcontext *rc, int n, const char *sig, kvlist *args, kvslot *dst, int *used,
                kvlist **rest) {
  *used = 0;
  *rest = nullptr;
  if (!sig || !*sig) return n == 0 ? 1 : 0;
  const int anycode = rc->anycode;
  // The arguments first to last; written reversed, so that the first lands highest.
  std::vector<kvslot> seq;
  seq.reserve(static_cast<size_t>(n) * 2 + 1);
  const char *p = sig;
  void *elt = nullptr;
  for (int i = 0; i < n; ++i) {
    int t = 0;
    kvvalue v{};
    elt = ni()->getnextlistelt(args, elt, &t, &v);
    if (!elt || !*p) return 0;
    if (*p == '*') {
      if (p[1]) return 0;
      *rest = restlist(ctx, args, elt, t, v);
      if (!*rest) return 0;
      seq.push_back(kvslot{.p = *rest});
      ++p;
      break;
    }
    if (typekind(t) == 0x1000) t &= ~0xf000;
    if (t == anycode && anycode > 0 && *p != '?' && *p != 'u' && std::strncmp(p, rc->anyfmt, 4) != 0) {
      kvvalue content = v;
      const int held = ni()->resolvetype(ctx, t, &content, 1);
      if (held > 0) {
        t = held;
        v = content;
      }
    }
    kvslot value{};
    std::memcpy(&value, &v, sizeof v);
    if (*p == '?') {
      // Two slots, read by module routines with the type code on top of the value.
      seq.push_back(kvslot{.i = t});
      seq.push_back(value);
      ++p;
      continue;
    }
    const size_t len = paramitem(p);
    if (!len || !itemfits(ctx, p, len, t, v)) return 0;
    seq.push_back(value);
    p += len;
  }
  if (*p) {
    if (p[0] != '*' || p[1]) return 0;
    *rest = static_cast<kvlist *>(ni()->newobj(ctx, KV_TYP_LIST, nullptr));
    if (!*rest) return 0;
    seq.push_back(kvslot{.p = *rest});
  }
  const int count = static_cast<int>(seq.size());
  for (int k = 0; k < count; ++k) dst[count - 1 - k] = seq[static_cast<size_t>(k)];
  *used = count;
  return 1;
}

namespace {

void releaselist(kvexecctx *ctx, kvlist *l) {
  if (l) ni()->delobj(ctx, KV_TYP_LIST, l);
}

// Calls ref's matching overload with args, the result into u (functions) and a soft
// failure into *result: the status.
int reflcallref(kvexecctx *ctx, reflcontext *rc, kvprocref *ref, kvunion *u, kvlist *args, kvslot *result) {
  const int n = args ? ni()->getlistsize(args) : 0;
  reflanycode(ctx, rc, false);
  for (kvprocref *r = ref; r; r = ni()->getnextproc(r)) {
    const char *sig = nullptr;
    int nparams = 0, type = 0;
    ni()->getprocinfo(r, &sig, &nparams, &type);
    if ((typebase(type) != 0) != (u != nullptr)) continue;
    // The call window holds the parameters and, for a routine whose last parameter
    // takes the further arguments (0x20000), the cell of their list; the first argument
    // must land on its top.
    const int window = nparams + ((type & 0x20000) ? 1 : 0);
    const size_t slots = static_cast<size_t>(n) * 2 + 1 > static_cast<size_t>(window) + 1
                             ? static_cast<size_t>(n) * 2 + 1
                             : static_cast<size_t>(window) + 1;
    auto *array = static_cast<kvslot *>(std::calloc(slots, sizeof(kvslot)));
    if (!array) return reflfail(ctx, "REFLECT: Out of memory error.\n");
    int used = 0;
    kvlist *rest = nullptr;
    if (!reflmarshal(ctx, rc, n, sig, args, array, &used, &rest) || used != window) {
      releaselist(ctx, rest);
      std::free(array);
      continue;
    }
    int status = ni()->callproc(ctx, r, array);
    releaselist(ctx, rest);
    if (status == KV_ST_EXIT) {
      kvmod_pushint(ctx, static_cast<int32_t>(array[0].i));
    } else if (status != KV_ST_REPORTED && u) {
      const int rt = typebase(type);
      kvvalue value{};
      std::memcpy(&value, &array[0], sizeof value);
      if (!reflbindunion(ctx, u, rt, &value)) status = reflfail(ctx, "REFLECT: Cannot save return value.\n");
      if (rt >= KV_TYP_FIRSTUSER && value.p) ni()->delobj(ctx, rt, value.p);
    }
    std::free(array);
    return status;
  }
  reflseterror(ctx, result, 3, "Incompatible subroutine parameters");
  return 0;
}

// The first overload of the routine named name that a call of this sort may use, or
// null.
kvprocref *namedroutine(kvexecctx *ctx, const char *name, bool function, bool noargs) {
  kvvalue v{};
  const int t = ni()->findidentopt(ctx, name, &v, 3);
  if (typekind(t) != KV_TYP_PROCREF || (typebase(t) != 0) != function) return nullptr;
  for (auto *r = static_cast<kvprocref *>(v.p); r; r = ni()->getnextproc(r)) {
    int nparams = 0, type = 0;
    ni()->getprocinfo(r, nullptr, &nparams, &type);
    if ((typebase(type) != 0) == function && (!noargs || nparams == 0)) return r;
  }
  return nullptr;
}

// The common entry: the routine as a `?` argument (type, value), the union of a
// function (null for a procedure), the arguments (null for none).
int callentry(kvexecctx *ctx, reflcontext *rc, int type, kvvalue routine, bool function, kvunion *u, kvlist *args,
              bool noargs, kvslot *result) {
  result->p = nullptr;
  const int t = ni()->resolvetype(ctx, type, &routine, 1);
  if (t <= 0 || (function && !u)) return reflfail(ctx, "REFLECT: Trying to access an uninitialized union.\n");
  if (t != KV_TYP_STRING) {
    if (reflisroutine(ctx, t) && routine.p)
      return reflcallref(ctx, rc, static_cast<kvprocref *>(routine.p), u, args, result);
    reflseterror(ctx, result, 2, "Parameter is not a subroutine");
    return 0;
  }
  if (!routine.s || !*routine.s) return reflfail(ctx, "REFLECT: Empty routine name.\n");
  kvprocref *r = namedroutine(ctx, routine.s, function, noargs);
  if (!r) {
    reflseterror(ctx, result, 1, "Routine not found");
    return 0;
  }
  return reflcallref(ctx, rc, r, u, args, result);
}

// The statement forms with a name: the error value is discarded as a statement.
int callnamed(kvexecctx *ctx, void *mc, int nslots, bool function, bool withargs) {
  kvvalue name = valueof(kvmod_arg(ctx, 0));
  auto *u = function ? static_cast<kvunion *>(kvmod_arg(ctx, 1).p) : nullptr;
  auto *args = withargs ? static_cast<kvlist *>(kvmod_arg(ctx, nslots - 1).p) : nullptr;
  kvmod_top(ctx) -= nslots;
  kvslot error{};
  const int status =
      callentry(ctx, static_cast<reflcontext *>(mc), KV_TYP_STRING, name, function, u, args, !withargs, &error);
  if (status != 0) {
    refldelerror(ctx, static_cast<reflerror *>(error.p));
    return status;
  }
  return refldiscard(ctx, static_cast<reflerror *>(error.p));
}

// The forms with the routine as a `?` argument: the routine (type on top, value), the
// union of a function, the argument list.
int callref(kvexecctx *ctx, void *mc, bool function, bool withargs) {
  const int nslots = 2 + (function ? 1 : 0) + (withargs ? 1 : 0);
  const int type = argint(ctx, 0);
  const kvvalue routine = valueof(kvmod_arg(ctx, 1));
  auto *u = function ? static_cast<kvunion *>(kvmod_arg(ctx, 2).p) : nullptr;
  auto *args = withargs ? static_cast<kvlist *>(kvmod_arg(ctx, nslots - 1).p) : nullptr;
  kvslot *result = dropargs(ctx, nslots);
  return callentry(ctx, static_cast<reflcontext *>(mc), type, routine, function, u, args, !withargs, result);
}

}  // namespace

int reflcallprocargs(kvexecctx *ctx, void *mc) { return callref(ctx, mc, false, true); }
int reflcallproc0(kvexecctx *ctx, void *mc) { return callref(ctx, mc, false, false); }
int reflcallfuncargs(kvexecctx *ctx, void *mc) { return callref(ctx, mc, true, true); }
int reflcallfunc0(kvexecctx *ctx, void *mc) { return callref(ctx, mc, true, false); }
int reflcallprocnamed(kvexecctx *ctx, void *mc) { return callnamed(ctx, mc, 2, false, true); }
int reflcallprocnamed0(kvexecctx *ctx, void *mc) { return callnamed(ctx, mc, 1, false, false); }
int reflcallfuncnamed(kvexecctx *ctx, void *mc) { return callnamed(ctx, mc, 3, true, true); }
int reflcallfuncnamed0(kvexecctx *ctx, void *mc) { return callnamed(ctx, mc, 2, true, false); }
