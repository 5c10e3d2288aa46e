// Binding model functions to parser events: the functions array names each function
// or holds a reference to it, and the overload whose parameters are the extra value's
// type followed by the event's fixed parameters, with an integer result, is taken.
#include <cstdio>
#include <cstring>
#include <string>

#include "xmlstream.h"

namespace {

bool isroutine(int typeword) { return (typeword & KV_TYP_KINDMASK) == KV_TYP_PROCREF; }

// The signature item of the extra value's type, or empty when it cannot be named.
std::string typeitem(kvexecctx *ctx, int type) {
  if (type >= KV_TYP_INT && type <= KV_TYP_LINCTR) return std::string(1, "irsbvc"[type - 1]);
  const char *name = nullptr;
  if (kvmod_ni()->gettypeprop(ctx, type, 0, &name) != 0 || !name) return {};
  int props = 0;
  if (kvmod_ni()->gettypeprop(ctx, type, 1, &props) == 0) return "|" + std::string(name) + "|";
  char code[16];
  std::snprintf(code, sizeof code, "%%%03x", type);
  return code;
}

// Whether a value of this type may be the extra value: no array, set, list, union or
// routine, whether its kind is in the code or in the model's entry for the type.
bool unstructured(kvexecctx *ctx, int type) {
  if (type & KV_TYP_STRUCTMASK) return false;
  int word = 0;
  if (type < KV_TYP_FIRSTUSER || kvmod_ni()->gettypeprop(ctx, type, 2, &word) != 0) return true;
  const int kind = word & KV_TYP_KINDMASK;
  return kind < KV_TYP_ARRAY || kind > KV_TYP_UNION;
}

// Number of parameter items of a signature.
int countitems(const char *sig) {
  int n = 0;
  for (const char *p = sig; *p; ++n) {
    if (*p == '|') {
      const char *end = std::strchr(p + 1, '|');
      p = end ? end + 1 : p + std::strlen(p);
    } else if (*p == '%') {
      p += std::strlen(p) < 4 ? std::strlen(p) : 4;
    } else {
      ++p;
    }
  }
  return n;
}

bool validarray(kvexecctx *, kvarray *a) {
  if (kvmod_ni()->getarrdim(a) != 1) return false;
  kvset *set = nullptr;
  kvmod_ni()->getarrsets(a, &set);
  const int type = set ? kvmod_ni()->getsettype(set) : 0;
  return (type & KV_TYP_BASEMASK) == KV_TYP_INT && !(type & KV_TYP_HASHED);
}

// Whether the cell at index exists: a cell never assigned reads as a default value,
// which for a reference is a nil one that names no routine.
bool cellexists(kvarray *a, int index) {
  int at = 0;
  for (int st = kvmod_ni()->getfirstarrtruentry(a, &at); st == 0 && at <= index;
       st = kvmod_ni()->getnextarrtruentry(a, &at))
    if (at == index) return true;
  return false;
}

// The routine a cell holds: 0 with *ref set (null: nothing to bind), or the status after
// a message; *shown is the function's name for messages.
int cellroutine(kvexecctx *ctx, kvarray *a, kvset *set, int index, kvprocref **ref, std::string *shown) {
  *ref = nullptr;
  kvvalue v{};
  v.i = index;
  if (!kvmod_ni()->chkelset(ctx, set, &v) || !cellexists(a, index)) return 0;
  v = kvvalue{};
  if (kvmod_ni()->getarrval(a, &index, &v) != 0 || !v.p) return 0;
  // The array's type word holds its own kind above the element type.
  const int type = kvmod_ni()->resolvetype(ctx, kvmod_ni()->getarrtype(a) & KV_TYP_BASEMASK, &v, 1);
  if (type <= 0 || !v.p) return 0;
  if (type == KV_TYP_STRING) {
    if (!*v.s) return 0;
    *shown = v.s;
    kvvalue found{};
    if (!isroutine(kvmod_ni()->findidentopt(ctx, v.s, &found, 1)) || !found.p)
      return kvmod_error(ctx, xml_messages, "XML: Function `%s' not found.\n", v.s);
    *ref = static_cast<kvprocref *>(found.p);
    return 0;
  }
  *shown = "->?";
  int word = 0;
  const bool byref = isroutine(type) || ((type & KV_TYP_KINDMASK) == 0 && type >= KV_TYP_FIRSTUSER &&
                                         kvmod_ni()->gettypeprop(ctx, type, 2, &word) == 0 && isroutine(word));
  if (!byref) return xmlfail(ctx, "XML: Invalid array type.\n");
  *ref = static_cast<kvprocref *>(v.p);
  return 0;
}

// The overload of ref with an integer result and exactly the signature.
kvprocref *matching(kvprocref *ref, const std::string &sig, int nparams) {
  for (kvprocref *r = ref; r; r = kvmod_ni()->getnextproc(r)) {
    const char *rsig = nullptr;
    int n = 0, type = 0;
    kvmod_ni()->getprocinfo(r, &rsig, &n, &type);
    if ((type & KV_TYP_BASEMASK) == KV_TYP_INT && n == nparams && sig == (rsig ? rsig : "")) return r;
  }
  return nullptr;
}

}  // namespace

// Binds the function of one event index: 0, or the status after a message.
int xmlbindfcts(kvexecctx *ctx, kvprocref **table, const std::string &extracode, kvarray *a, int index,
                const char *fixed) {
  if (!validarray(ctx, a)) return xmlfail(ctx, "XML: Invalid array type.\n");
  kvset *set = nullptr;
  kvmod_ni()->getarrsets(a, &set);
  kvprocref *ref = nullptr;
  std::string shown;
  if (const int st = cellroutine(ctx, a, set, index, &ref, &shown); st != 0 || !ref) return st;
  const std::string sig = extracode + fixed;
  kvprocref *r = matching(ref, sig, countitems(fixed) + 1);
  if (!r)
    return kvmod_error(ctx, xml_messages, "XML: Function `function %s(%s):integer' not found.\n", shown.c_str(),
                       sig.c_str());
  table[index] = r;
  return 0;
}

int xmlbindevents(xmlevents *ev, const char *routine, kvarray *fcts, kvlist *extra, const char *const *signatures) {
  kvexecctx *ctx = ev->ctx;
  int type = 0;
  kvvalue value{};
  const bool single = extra && kvmod_ni()->getlistsize(extra) == 1 &&
                      kvmod_ni()->getnextlistelt(extra, nullptr, &type, &value) && unstructured(ctx, type);
  const std::string code = single ? typeitem(ctx, type & KV_TYP_BASEMASK) : std::string();
  if (code.empty()) return kvmod_error(ctx, xml_messages, "XML: Invalid parameter for '%s'.\n", routine);
  static_assert(sizeof value <= sizeof ev->extra);
  std::memcpy(&ev->extra, &value, sizeof value);
  if (!fcts || kvmod_ni()->getarrsize(fcts) <= 0) return 0;
  for (int i = 0; i < XML_NBFCTS; ++i)
    if (const int st = xmlbindfcts(ctx, ev->fcts, code, fcts, i, signatures[i]); st != 0) return st;
  return 0;
}

int xmlcallevent(xmlevents *ev, int index, const xmlarg *args, int nargs, int *result) {
  kvprocref *f = ev->fcts[index];
  *result = 0;
  if (!f) return 0;
  // The call window: the arguments, the first highest; the result lands in slot 0.
  constexpr int kMaxArgs = 3;
  if (nargs > kMaxArgs) return 1;
  kvslot slots[kMaxArgs + 2] = {};
  kvsystext *texts[kMaxArgs] = {};
  slots[nargs] = ev->extra;
  bool made = true;
  for (int k = 0; k < nargs; ++k) {
    kvslot &s = slots[nargs - 1 - k];
    const xmlarg &a = args[k];
    if (a.kind == xmlarg::INT) {
      s.i = a.i;
    } else if (a.kind == xmlarg::REAL) {
      s.r = a.r;
    } else if (a.s) {
      texts[k] = xmlnewtextbytes(ev->env, a.s, a.len);
      made = made && texts[k];
      s.p = texts[k];
    }
  }
  int status = 0;
  if (made) {
    status = kvmod_ni()->callproc(ev->ctx, f, slots);
    if (status == 0) *result = static_cast<int32_t>(slots[0].i);
  }
  for (kvsystext *t : texts) xmldeltext(ev->env, t);  // null ones are skipped
  // A failed call (an error already reported, exit, a stop request) ends the run as the
  // runtime has recorded it: the parse stops and the routine ends with that status.
  if (status != 0 && ev->status == 0) ev->status = status;
  return !made || status != 0 || *result != 0;
}
