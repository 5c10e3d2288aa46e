// Parameter signatures and overload resolution. Every routine a model can call carries
// a signature text, one specification per parameter ("i", "r", "%00a", "|date|",
// "Ai.r", "Es", "Fi(r)" ...). check_fctp walks the overloads of a name, prices each
// argument against its specification and keeps the cheapest candidate; the chosen
// one's conversions are then applied to the arguments.
#include "compiler/front/mcsig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"

namespace {

// Argument conversion codes (other values: a type code, a set or list conversion).
constexpr int32_t CV_NONE = 0;
// The special codes are negative so that they cannot be taken for a type code.
constexpr int32_t CV_REAL = -1;
constexpr int32_t CV_CTR = -2;
constexpr int32_t CV_ANY = -3;
// Can also stand in the extra entry after the last argument, when a "*" parameter receives
// nothing.
constexpr int32_t CV_REST = -4;
constexpr int32_t CV_PROC = -5;
// This equals the string type code, so convert handles it in its switch before it reads other
// values as types.
constexpr int32_t CV_STEMP = 3;

// Costs are zero or more, which leaves -1 free for this.
constexpr int NOFIT = -1;

uint32_t valtype(const exprnode *e) { return e->code & EXP_VALMASK; }
bool isscalar(const exprnode *e) { return expstruct(e) == EXS_SCALAR; }

uint32_t structof(uint32_t code) {
  kvmctype *r = typerecof(code);
  return r ? r->structure & MCK_STRUCTMASK : 0;
}
bool isuniontype(uint32_t code) { return structof(code) == STRUCT_UNION; }
bool isprocreftype(uint32_t code) { return structof(code) == MCT_PROCREF; }
bool isprocref(const exprnode *e) { return expgroup(e) == EXP_PROCREF; }
bool isemptycst(const exprnode *e) { return isemptyset(e) || isemptylist(e); }

// The type code a union member test uses for a value.
uint32_t membertype(const exprnode *e) { return isscalar(e) ? exptype(e) : getexptype(e); }

// The fatal "Internal error in `%s' (wrong type)".
[[noreturn]] void wrongtype(const char *where) {
  compinterr(MCMSG_1_INTERNAL_ERROR_WRONG_TYPE, where);
  throw mcfatal{1};  // not reached: the row is fatal
}

bool corrupted(const char *where) {
  comperror(MCMSG_2_GENERAL_ERROR, where, "Corrupted param string");
  return false;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three hexadecimal digits after the '%' at p; false after the corrupted-string error.
bool readhex(const char *p, const char *where, uint32_t *code) {
  uint32_t v = 0;
  // The digits are taken from the left: "%00a" gives 0, 0, then 10. A text that is too short stops
  // at its closing null, which is not a digit, so nothing past the end is read.
  for (int i = 1; i <= 3; ++i) {
    int d = hexval(p[i]);
    if (d < 0) return corrupted(where);
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *code = v;
  return true;
}

// Text between the bars of "|name|" at p; false after the corrupted-string error.
bool readbars(const char *p, const char *where, std::string *name) {
  const char *end = std::strchr(p + 1, '|');
  if (!end) return corrupted(where);
  name->assign(p + 1, end);
  return true;
}

// Type named in a signature: a user or module type name found (find only); 0 for none.
uint32_t lookuptype(const std::string &name, uint32_t *structure) {
  // The search only finds and does not declare, so testing an overload leaves the dictionaries as
  // they were.
  kvhte *t = nsfindstringl(name.data(), name.size(), KVDICO_FINDONLY);
  if (!t || (symstruct(t) != STRUCT_USRTYPE && symstruct(t) != STRUCT_NATTYPE)) return 0;
  if (structure) *structure = symstruct(t);
  return static_cast<uint32_t>(findtypnum(t));
}

bool typenamed(uint32_t code, const std::string &name) {
  kvmctype *r = typerecof(code);
  return r && r->name && name == r->name;
}

// Length of the parameter code at p (one parameter); 0 at the end or on a broken text.
size_t specitem(const char *p) {
  switch (*p) {
    case '\0':
      return 0;
    case '%':
      // Only the length is checked here; readhex checks the digits.
      return std::strlen(p) >= 4 ? 4 : 0;
    case '|': {
      const char *e = std::strchr(p + 1, '|');
      return e ? static_cast<size_t>(e - p) + 1 : 0;
    }
    case '!': {
      const char *e = std::strchr(p + 1, '!');
      return e ? static_cast<size_t>(e - p) + 1 : 0;
    }
    case 'A': {
      // Index items are measured one by one up to the dot, then one element item follows. For
      // "Ai.r", n goes from 1 to 2 at the dot, and the element adds 1 + 1, giving 4.
      size_t n = 1;
      while (p[n] && p[n] != '.') {
        size_t k = specitem(p + n);
        if (!k) return 0;
        n += k;
      }
      if (!p[n]) return 0;
      size_t k = specitem(p + n + 1);
      return k ? n + 1 + k : 0;
    }
    case 'E':
    case 'L': {
      // The letter takes one element item with it: "Es" is 2 characters long and "E%00a" is 5.
      size_t k = specitem(p + 1);
      return k ? 1 + k : 0;
    }
    case 'F': {
      // The first closing bracket ends the item, so "Fi(r)" is 5 long. This is enough because
      // parseprocsig refuses a nested routine signature.
      const char *e = std::strchr(p, ')');
      return e ? static_cast<size_t>(e - p) + 1 : 0;
    }
    default:
      return 1;
  }
}

// ---- Specification tests on types ----

// "%hex" at p against a type code; with `out` the parsed code is stored there.
int cmptyp_cod(const char *p, uint32_t code, uint32_t *out) {
  // This and cmptyp_nat return 0 for a fit, in the manner of strcmp, so callers compare with 0.
  uint32_t v;
  if (!readhex(p, "cmptyp_cod", &v)) return 1;
  // With an output pointer the parsed code is handed back and the comparison has no lower limit.
  // Without one, codes up to MCT_SLOT do not fit, since these have letters of their own.
  if (out)
    *out = v;
  else if (code <= MCT_SLOT)
    return 1;
  return v == code ? 0 : 1;
}

// "|name|" at p against a type code; when it does not fit, `out` gets the named type.
int cmptyp_nat(const char *p, uint32_t code, uint32_t *out) {
  std::string name;
  if (!readbars(p, "cmptyp_nat", &name)) return 1;
  // Types are compared by name here. The name is looked up only after a mismatch, and only when
  // the caller wants to know which type was asked for.
  if (typenamed(code, name)) return 0;
  if (out) *out = lookuptype(name, nullptr);
  return 1;
}

// A "%hex" item against a "|name|" or "F..." item of another signature.
bool cmptyp_codsig(const char *hex, const char *other) {
  uint32_t code;
  if (!readhex(hex, "cmptyp_cod", &code)) return false;
  if (*other == '|') {
    std::string name;
    return readbars(other, "cmptyp_nat", &name) && typenamed(code, name);
  }
  if (*other != 'F' || !isprocreftype(code)) return false;
  const char *c = other;
  uint32_t result;
  int count;
  const char *sig;
  // Works on a copy of the pointer, because parseprocsig moves it. A signature with an unknown
  // result type returns 1 and is refused here as well.
  if (parseprocsig(&c, &result, &count, &sig) != 0) return false;
  kvmctype *r = typerecof(code);
  // Signature texts are compared by address. parseprocsig interns its text, so this works as long
  // as the type record holds an interned one too.
  return (r->structure & 0x60fff) == result && r->count == count && r->w1.signature == sig;
}

// Element type of an index set; false for a missing one (a constant range).
bool setelement(kvhte *set, uint32_t *el, bool *hashed) {
  if (!set) return false;
  *el = symtype(set);
  *hashed = (set->type & MCK_HASHED) != 0 || *el != EXT_INT;
  return true;
}

// One index specification of "A" against an index set; p past the item on success.
bool arrindexfits(const char *&p, kvhte *set) {
  // A null set stands for a constant range. It can fit only "i" and "I", since a range has integer
  // elements.
  uint32_t el = 0;
  bool hashed = false;
  bool have = setelement(set, &el, &hashed);
  size_t len = specitem(p);
  bool fits;
  switch (*p) {
    case '!': {
      if (!len) return corrupted("cmptyp_arr");
      // The length counts both exclamation marks: "!S!" is 3 long and leaves the one-letter name.
      std::string name(p + 1, len - 2);
      fits = have && set->level == 1 && name == nsqualname(set, 0);
      // An alias: the index set's record names another set, which the name may be.
      auto *rec = have ? static_cast<kvmcsetrec *>(set->value.ptr) : nullptr;
      if (!fits && rec && rec->owner && rec->owner != set) {
        kvhte *s = nsfindstringl(name.data(), name.size(), KVDICO_FINDONLY);
        while (s && s->level > 1) s = s->next_same;
        // Two names that share one record denote the same set, so an alias fits where the other
        // name was asked for.
        fits = s && symstruct(s) == STRUCT_SET && s->value.ptr == set->value.ptr;
      }
      break;
    }
    case '%':
      fits = have && cmptyp_cod(p, el, nullptr) == 0;
      break;
    case '|':
      fits = have && cmptyp_nat(p, el, nullptr) == 0;
      break;
    case 'b':
    case 'c':
    case 'r':
    case 's':
    case 'v':
      // The position of a letter in the string is its type code: "r" is at 2, "s" at 3, "c" at 6.
      // The leading blank takes position 0, and the same string serves this way throughout the
      // file.
      fits = have && el == static_cast<uint32_t>(std::strchr(" irsbvc", *p) - " irsbvc");
      break;
    case 'u':
      fits = have && isuniontype(el);
      break;
    case 'i':
      fits = !have || el == EXT_INT;
      break;
    case 'I':
      // Stricter than "i": the index set must not be hashed, while "i" takes a hashed set of
      // integers too.
      fits = !have || (el == EXT_INT && !(set->type & MCK_HASHED));
      break;
    case '\0':
      return corrupted("cmptyp_arr");
    default:
      wrongtype("cmptyp_arr");
  }
  // An item of unknown length still moves the pointer by one character.
  p += len ? len : 1;
  return fits;
}

// Element specification after "A...": against the array's value type.
bool arrelemfits(const char *p, const exprnode *e) {
  uint32_t el = exptype(e);
  switch (*p) {
    case '%':
      return cmptyp_cod(p, el, nullptr) == 0;
    case 'b':
    case 'c':
    case 'i':
    case 'r':
    case 's':
    case 'v':
      // Compares the whole value type, structure bits included, rather than the element code
      // alone.
      return valtype(e) == (EXS_ARRAY | static_cast<uint32_t>(std::strchr(" irsbvc", *p) - " irsbvc"));
    case 'u':
      return isuniontype(el);
    case '|':
      return cmptyp_nat(p, el, nullptr) == 0;
    default:
      wrongtype("cmptyp_arr");
  }
}

// "A" index-specs "." element-spec against an array argument.
bool cmptyp_arr(const char *p, const exprnode *e) {
  if (expstruct(e) != EXS_ARRAY) return false;
  int dims = 0;
  kvhte **sets = nullptr;
  static kvhte *const none[1] = {nullptr};
  // A bare loop index has no array information to fetch, so it is refused before getarrinfo is
  // called.
  bool islocalindex = expgroup(e) == EXP_REF && symstruct(e->f[0].sym) == MCK_INDEX && !e->f[1].l && !e->f[2].acc;
  if (expgroup(e) == EXP_CONST) {
    // An array constant is treated as having one dimension over a constant range, which the null
    // entry in the static table stands for.
    dims = 1;
    sets = const_cast<kvhte **>(none);
  } else if (islocalindex || !getarrinfo(e, &dims, &sets, nullptr, nullptr)) {
    return false;
  }
  const char *q = p + 1;
  // "A.r" gives no index items and so accepts an array of any number of dimensions. Otherwise the
  // items must match the dimensions one to one: "Aii.r" refuses an array with a single dimension.
  if (*q != '.') {
    for (int i = 0; i < dims; ++i) {
      if (*q == '.') return false;  // fewer index specifications than dimensions
      if (!arrindexfits(q, sets ? sets[i] : nullptr)) return false;
    }
    if (*q != '.') {
      if (!*q) return corrupted("cmptyp_arr");
      return false;  // more index specifications than dimensions
    }
  }
  return arrelemfits(q + 1, e);
}

// "E" or "L" element-spec against a set or list argument; `expected` gets the element
// type asked for when it can be told.
bool cmptyp_grp(const char *p, const exprnode *e, uint32_t structure, uint32_t *expected) {
  const char *q = p + 1;
  uint32_t vt = valtype(e), el = exptype(e);
  bool sameshape = expstruct(e) == structure;
  *expected = 0;
  switch (*q) {
    case '%': {
      uint32_t code = 0;
      // Passing an address brings back the code asked for, so that price can try a conversion
      // after a mismatch.
      if (cmptyp_cod(q, el, &code) == 0 && sameshape) return true;
      *expected = code;
      return false;
    }
    case 'b':
    case 'c':
    case 'i':
    case 'r':
    case 's':
    case 'v': {
      uint32_t t = static_cast<uint32_t>(std::strchr(" irsbvc", *q) - " irsbvc");
      *expected = t;
      // An integer range is accepted where a set of integers is asked for; the list letter has no
      // such exception.
      return vt == (structure | t) || (structure == EXS_SET && t == EXT_INT && vt == (EXS_RANGE | EXT_INT));
    }
    case 'u':
      return sameshape && isuniontype(el);
    case '|': {
      uint32_t code = 0;
      if (cmptyp_nat(q, el, &code) == 0 && sameshape) return true;
      *expected = code;
      return false;
    }
    default:
      wrongtype("cmptyp_grp");
  }
}

// A reference to a whole set or list symbol.
bool symbolref(const exprnode *e) { return expgroup(e) == EXP_REF && !e->f[1].l && !e->f[2].acc; }

// ---- One candidate ----

struct Candidate {
  kvhte *sym = nullptr;
  // The parameter part only: for a library routine with a named result type, the text after the
  // colon.
  const char *sig = nullptr;
  // The fixed parameters. A variadic routine may receive more than this.
  int count = 0;
  bool variadic = false;
  bool special = false;  // intrinsic handled by its own builder: no packing
  bool module = false;   // a module routine, which reads each value with its own type
  // Stays false when describe finds no usable record or signature, and the overload is then
  // skipped.
  bool ok = false;
};

Candidate describe(kvhte *s) {
  Candidate c;
  c.sym = s;
  // On a routine symbol this flag bit means a variable number of arguments.
  c.variadic = (s->type & MCK_DYNAMIC) != 0;
  if (symstruct(s) == STRUCT_ROUTINE) {
    kvmcproc *p = procrec(s);
    if (!p) return c;
    c.count = p->nbparams;
    c.sig = p->signature;
    c.ok = true;
    return c;
  }
  if (symstruct(s) != MCK_LIBROUTINE || !s->value.ptr) return c;
  auto *r = static_cast<kvmclibproc *>(s->value.ptr);
  // The low byte of numcount is the parameter count; the bits above it are the routine's number,
  // which is tested below.
  c.count = static_cast<int>(r->numcount & 0xff);
  c.sig = r->signature;
  // A result type above MCT_SLOT is written in front of the parameters, so "date:ir" leaves "ir"
  // as the signature. sameresult reads the part before the colon.
  if (symtype(s) > MCT_SLOT && c.sig) {
    const char *colon = std::strchr(c.sig, ':');
    if (!colon) return c;  // a result type without ":" never matches
    c.sig = colon + 1;
  } else if (symtype(s) > MCT_SLOT) {
    return c;
  }
  // With numcount 0x2401 the count is 1 and the number 0x24, which is 36, the first that qualifies
  // when the low bits of src are 2.
  c.special = (r->src & 3) == 2 && (r->numcount >> 8) >= 36;
  c.module = (r->src & 3) == 0;
  c.ok = true;
  return c;
}

// The cost of passing `e` as the type `code` when that is a union holding the
// argument's type or a routine-reference type its routine matches; -1 otherwise.
int typedcost(uint32_t code, exprnode *e, int n, int flags) {
  // The cost depends on the argument count n to keep the kinds of match in order. With n = 2,
  // wrapping into a union costs 9, while a "?" costs 16 for the first argument and 12 for the
  // last. The untyped empty constant is not wrapped, as it has no member type to choose.
  if (isuniontype(code) && typeinunion(code, membertype(e)) && !isemptycst(e)) return 3 * n + 3;
  if (isprocreftype(code) && isprocref(e) && matchprocref(code, e->f[0].sym, flags & FCTP_RESTRICTED)) return 1;
  return -1;
}

// Prices the arguments against a candidate's signature: the total cost, or NOFIT.
int price(const Candidate &c, const std::vector<exprnode *> &args, std::vector<int32_t> &conv, int flags) {
  // Walks arguments and signature together, noting in conv what each argument needs without
  // changing it. An exact match costs 0, an integer taken as real 1, and looser matches more. Any
  // argument that does not fit ends the attempt.
  const int n = static_cast<int>(args.size());
  const char *p = c.sig ? c.sig : "";
  int total = 0;
  // One entry more than there are arguments: the last one records an empty "*" part. The vector is
  // reused between candidates, so it is reset here.
  conv.assign(static_cast<size_t>(n) + 1, CV_NONE);
  for (int i = 0; i < n; ++i) {
    exprnode *e = args[static_cast<size_t>(i)];
    // A null argument comes from an expression that failed earlier and fits no parameter.
    if (!e) return NOFIT;
    // Arguments left, this one included. It makes an early "?" dearer than a late one: with three
    // arguments, 24 for the first and 16 for the last.
    const int r = n - i;
    uint32_t vt = valtype(e);
    int32_t &cv = conv[static_cast<size_t>(i)];
    size_t len = specitem(p);
    switch (*p) {
      case '\0':
        return NOFIT;
      case 'i':
      case 's':
      case 'b':
        // The numbers are the type codes of integer, string and boolean.
        if (vt != static_cast<uint32_t>(*p == 'i' ? 1 : *p == 's' ? 3 : 4)) return NOFIT;
        break;
      case 'S':
        if (vt != EXT_STRING) return NOFIT;
        cv = CV_STEMP;
        break;
      case 'r':
        if (vt == EXT_INT) {
          cv = CV_REAL;
          total += 1;
        } else if (vt != EXT_REAL) {
          return NOFIT;
        }
        break;
      case 'c':
        if (vt == EXT_INT || vt == EXT_REAL || vt == EXT_LINEXP) {
          cv = CV_CTR;
          // One such conversion costs more than turning every argument from integer to real, which
          // adds up to n at most.
          total += n + 1;
        } else if (vt != EXT_LINCTR) {
          return NOFIT;
        }
        break;
      case 'v':
        // Only a reference or a call can stand for a variable; a computed linear expression has
        // the same type but is refused.
        if (vt != EXT_LINEXP || (expgroup(e) != EXP_REF && expgroup(e) != EXP_CALL)) return NOFIT;
        break;
      case 'I':
        // The untyped empty set constant also passes for a range. Its code is exactly EXS_SET,
        // with no element type.
        if (vt != (EXS_RANGE | EXT_INT) && !(e->code == EXS_SET && !e->f[0].l)) return NOFIT;
        break;
      case 'a':
        if (expstruct(e) != EXS_ARRAY) return NOFIT;
        break;
      case 'e':
        if (expstruct(e) != EXS_SET && expstruct(e) != EXS_RANGE) return NOFIT;
        break;
      case 'l':
        if (expstruct(e) != EXS_LIST) return NOFIT;
        break;
      case 'u':
        if (!isscalar(e) || !isuniontype(exptype(e))) return NOFIT;
        break;
      case 'f':
        if (!isscalar(e)) return NOFIT;
        if (isprocref(e) && exptype(e) == 0) {
          cv = CV_PROC;
        } else if (!isprocreftype(exptype(e))) {
          return NOFIT;
        }
        // Dearer than the 1 that a matching "F" item costs, so an overload that spells out the
        // routine's signature wins over a plain "f".
        total += 2;
        break;
      case '?':
        cv = CV_ANY;
        total += 4 * (n + r);
        break;
      case '*':
        // The star must be the last item, and the symbol must be marked variadic.
        if (!c.variadic || p[1]) return NOFIT;
        cv = CV_REST;
        // The highest cost for a given position, so an overload that names the parameter is
        // preferred. With a single argument, "*" costs 15 and "?" 8.
        total += 5 * (n + r) + 5;
        return total;  // the rest of the arguments go with it
      case '%': {
        uint32_t code;
        if (!readhex(p, "cmptyp_cod", &code)) return NOFIT;
        // An exact type costs nothing. A code of 0 is kept from matching an expression that has no
        // type yet.
        if (isscalar(e) && exptype(e) == code && code) break;
        if (int cost = typedcost(code, e, n, flags); cost >= 0) {
          cv = static_cast<int32_t>(code);
          total += cost;
        } else {
          return NOFIT;
        }
        break;
      }
      case '|': {
        std::string name;
        if (!readbars(p, "cmptyp_nat", &name)) return NOFIT;
        if (isscalar(e) && typenamed(exptype(e), name)) break;
        uint32_t st = 0, code = lookuptype(name, &st);
        if (!code) return NOFIT;
        if (st == STRUCT_USRTYPE && code == vt) break;
        kvmctype *tr = typerecof(code);
        // A module type can be built from a basic type when its record has an entry in convfrom.
        // The table starts at type 1, so a string, type 3, uses entry 2.
        if (isscalar(e) && exptype(e) >= 1 && exptype(e) < MCT_SLOT && st == STRUCT_NATTYPE && tr && exptype(e) <= 6 &&
            tr->convfrom[exptype(e) - 1]) {
          cv = static_cast<int32_t>(code);
          total += 3 * n + 3;
        } else if (int cost = typedcost(code, e, n, flags); cost >= 0) {
          cv = static_cast<int32_t>(code);
          total += cost;
        } else {
          return NOFIT;
        }
        break;
      }
      case 'A':
        if (!cmptyp_arr(p, e)) return NOFIT;
        break;
      case 'E':
      case 'L': {
        uint32_t structure = *p == 'E' ? EXS_SET : EXS_LIST;
        uint32_t want = 0;
        if (cmptyp_grp(p, e, structure, &want)) break;
        // An empty constant fits a set or list of any element type at no cost.
        if (e->code == structure && !e->f[0].l) {  // the untyped empty constant
          // A list arrives with the parameter's element type, which list operations read.
          if (structure == EXS_LIST && want) cv = static_cast<int32_t>(want | EXS_LIST);
          break;
        }
        bool shape = *p == 'E' ? (expstruct(e) == EXS_SET || expstruct(e) == EXS_RANGE) : expstruct(e) == EXS_LIST;
        // Only values built in the expression are converted; a whole set or list variable must
        // already have the right element type.
        if (!shape || !want || symbolref(e)) return NOFIT;
        if (*p == 'E' && (isreftypeof(exptype(e), want) || isreftypeof(want, exptype(e)))) {
          // The array bits serve only as a mark in the conversion code, and convert tests for
          // them. No array is involved.
          cv = static_cast<int32_t>(want | EXS_ARRAY);  // 0x3000: set conversion
        } else if (*p == 'L' && check_listcompat(want, e)) {
          cv = static_cast<int32_t>(want | EXS_LIST);
        } else {
          return NOFIT;
        }
        total += 1;
        break;
      }
      case 'F': {
        const char *q = p;
        uint32_t result;
        int count;
        const char *sig;
        // The parse uses its own pointer, since p must still stand at the start of the item when
        // its length is added below.
        if (parseprocsig(&q, &result, &count, &sig) != 0 || !isscalar(e)) return NOFIT;
        kvmctype *tr = typerecof(exptype(e));
        if (tr && (tr->structure & MCK_STRUCTMASK) == MCT_PROCREF) {
          if ((tr->structure & 0x60fff) != result || tr->count != count || tr->w1.signature != sig) return NOFIT;
        } else if (isprocref(e) && findprocovl(result, count, sig, e->f[0].sym, flags & FCTP_RESTRICTED)) {
          // The open routine gets the reference type for this signature, which becomes the target
          // type of the conversion.
          cv = static_cast<int32_t>(getproctype(static_cast<int32_t>(result), count, sig) & MCK_TYPEMASK);
        } else {
          return NOFIT;
        }
        total += 1;
        break;
      }
      default:
        return NOFIT;
    }
    // specitem gives 0 for a broken item; the pointer then moves by one so that the walk goes on.
    p += len ? len : 1;
  }
  // A star left over is allowed, because a variadic part may be empty. The extra entry records it,
  // and applyconv then adds an empty list.
  if (*p && *p != '*') return NOFIT;  // an argument is missing
  if (*p == '*') conv[static_cast<size_t>(n)] = CV_REST;
  return total;
}

// ---- Conversions of the chosen candidate ----

exprnode *tempstring(exprnode *e) {
  // Changes the node in place where it can: a concatenation is flagged through aux, and a
  // KVIF_GETTEXT call is switched to its second form. A string made by conversion is put in a
  // flagged concatenation of one item. Other strings pass unchanged.
  if (expgroup(e) == EXP_STRCAT) {
    e->aux = 1;
    return e;
  }
  if (isintcall(e, KVIF_GETTEXT)) {
    e->f[0].st->aux = KVIF_GETTEXT2;
    return e;
  }
  if ((expgroup(e) == EXP_CONV && exptype(e) == EXT_STRING) || isintcall(e, KVIF_XTOSTRING)) {
    exprnode *cat = mkexp_node((e->code & EXP_LEVELMASK) | EXP_STRCAT | EXT_STRING, 1);
    cat->aux = 1;
    cat->f[0].l = lstcons(&kvmcs.pool, e, nullptr);
    return cat;
  }
  return e;
}

// Runtime structure of a value for its type code: 0 scalar, 0x3000 set, 0x2000 array, 0x4000 list.
uint32_t runtimestruct(const exprnode *e) {
  switch (expstruct(e)) {
    case EXS_SCALAR:
      return 0;
    case EXS_SET:
    case EXS_RANGE:
      // A range is passed with the type code of a set.
      return STRUCT_SET;
    case EXS_ARRAY:
      return STRUCT_ARRAY;
    case EXS_LIST:
      return STRUCT_LIST;
    default:
      wrongtype("check_fctp_?");
  }
}

// The list constant that replaces the arguments of a "*" parameter: one list of their
// common type. A module routine reads each
// value with its own type, so values of different basic types stay as they are for it:
// a format's "%d" item would not find an integer made into a string.
exprnode *restlist(const std::vector<exprnode *> &rest, bool keeptypes) {
  kvlstcell *l = nullptr;
  // Arguments come in source order, and pushing each to the front gives the last-first list that
  // mkexp_constlist takes.
  for (exprnode *e : rest) l = lstcons(&kvmcs.pool, e, l);
  int mixed = 0;
  uint32_t t = listcommontype(l, &mixed);
  // A type of 0 leads to the branch below, which leaves the values unconverted in a list without
  // an element type.
  if (mixed && keeptypes) t = 0;
  if (t && !(t & EXP_STRUCTMASK)) {
    if (mixed)
      for (kvlstcell *c = l; c; c = c->next) {
        auto *e = static_cast<exprnode *>(c->item);
        if (exptype(e) != t) c->item = mkexp_conv(t, e);
        if (!c->item) wrongtype("check_fctp");
      }
  } else {
    // Without a common scalar type nothing else would settle open routine references, so they are
    // fixed here one by one.
    t = 0;
    for (kvlstcell *c = l; c; c = c->next)
      if (isprocref(static_cast<exprnode *>(c->item)) && exptype(static_cast<exprnode *>(c->item)) == 0)
        fixproc(static_cast<exprnode *>(c->item), 0, nullptr);
  }
  return mkexp_constlist(t, l);
}

exprnode *convert(exprnode *e, int32_t cv) {
  switch (cv) {
    case CV_REAL:
      return mkexp_conv(EXT_REAL, e);
    case CV_CTR:
      return mkexp_unaryctr(0, e);
    case CV_PROC:
      return fixproc(e, 0, nullptr);
    case CV_STEMP:
      return tempstring(e);
    default:
      break;
  }
  // What is left is a type code, perhaps with structure bits: the array mark asks for a set
  // conversion, the list bits for a list conversion. A bare code means wrapping into a union or
  // constructing a value of that type.
  uint32_t c = static_cast<uint32_t>(cv);
  if ((c & EXP_STRUCTMASK) == EXS_ARRAY) return refconv(c & MCK_TYPEMASK, e);
  if ((c & EXP_STRUCTMASK) == EXS_LIST) return mkexp_listconv(c & MCK_TYPEMASK, e);
  if (isuniontype(c)) return mkexp_wrap(c, e);
  return mkexp_construct(c, lstcons(&kvmcs.pool, e, nullptr));
}

// Builds the final argument list in source order. It can be longer than the original, since a "?"
// parameter produces two arguments, or shorter, since a "*" gathers all that remain into one list.
// Builders of special intrinsics get both kinds unpacked.
void applyconv(const Candidate &c, std::vector<exprnode *> &args, const std::vector<int32_t> &conv) {
  std::vector<exprnode *> out;
  const size_t n = args.size();
  for (size_t i = 0; i < n; ++i) {
    exprnode *e = args[i];
    int32_t cv = conv[i];
    if (cv == CV_NONE) {
      out.push_back(e);
      continue;
    }
    if (cv == CV_ANY) {
      if (c.special) {
        out.push_back(e);
        continue;
      }
      // The routine must be fixed before the next line reads its type for the type-code argument.
      if (isprocref(e) && exptype(e) == 0 && !fixproc(e, 0, nullptr)) wrongtype("check_fctp");
      // The type code goes directly before its value: an integer x passed to "?" arrives as 1, x.
      out.push_back(mkexp_typeid(exptype(e), runtimestruct(e)));
      out.push_back(e);
      continue;
    }
    if (cv == CV_REST) {
      if (c.special) {
        out.insert(out.end(), args.begin() + static_cast<long>(i), args.end());
      } else {
        out.push_back(restlist(std::vector<exprnode *>(args.begin() + static_cast<long>(i), args.end()), c.module));
      }
      // The list has taken every remaining argument, so the walk ends here.
      break;
    }
    exprnode *x = convert(e, cv);
    // price has already accepted this conversion, so a failure now is an internal error and not a
    // user's mistake.
    if (!x) wrongtype("check_fctp");
    out.push_back(x);
  }
  // The routine still expects its list argument when nothing was given for "*".
  if (conv[n] == CV_REST && !c.special) out.push_back(mkexp_constlist(0, nullptr));
  args.swap(out);
}

// The next candidate after s: its chain, then the namespaces after its own.
kvhte *nextcandidate(kvhte *s, int flags) {
  // Overloads in the same namespace come first, through the chain; then the name is looked up in
  // each namespace that follows. The restricted flag ends the search with the chain.
  if (s->next_same) return s->next_same;
  if ((flags & FCTP_RESTRICTED) || !s->name) return nullptr;
  kvmcns *ns = nsrecord(s->did);
  for (ns = ns ? ns->next : nullptr; ns; ns = ns->next) {
    kvhte *e = kvfindstring(ns->dico, s->name, KVDICO_FINDONLY);
    // An entry with type 0 is passed over, and the search goes on in the next namespace.
    if (e && e->type != 0) return e;
  }
  return nullptr;
}

bool isroutine(const kvhte *s) { return symstruct(s) == STRUCT_ROUTINE || symstruct(s) == MCK_LIBROUTINE; }

// The parser's lists hold the last argument first, while signatures are read from the left, so the
// arguments are turned round for pricing. parserorder turns them back.
std::vector<exprnode *> sourceorder(kvlstcell *l) {
  std::vector<exprnode *> v;
  for (; l; l = l->next) v.push_back(static_cast<exprnode *>(l->item));
  return std::vector<exprnode *>(v.rbegin(), v.rend());
}

kvlstcell *parserorder(const std::vector<exprnode *> &v) {
  kvlstcell *l = nullptr;
  for (exprnode *e : v) l = lstcons(&kvmcs.pool, e, l);
  return l;
}

}  // namespace

// Returns nonzero when an overload fits. The chosen symbol is stored in symcell, and argcell
// receives the converted arguments unless FCTP_TESTONLY is set. When nothing fits, both cells keep
// what they held.
int check_fctp(kvhte **symcell, kvlstcell **argcell, int flags) {
  std::vector<exprnode *> args = sourceorder(*argcell);
  const int n = static_cast<int>(args.size());
  // A symbol with a type is a function, one without is a procedure. Overloads of the other kind
  // are skipped.
  const bool function = symtype(*symcell) != 0;
  Candidate best;
  std::vector<int32_t> bestconv, conv;
  int bestcost = 0;
  for (kvhte *s = *symcell; s; s = nextcandidate(s, flags)) {
    if (!isroutine(s) || (symtype(s) != 0) != function) continue;
    Candidate c = describe(s);
    if (!c.ok) continue;
    if (!(n == c.count || (c.variadic && n > c.count))) continue;
    // With no arguments and no variadic part there is nothing to price, so the first such overload
    // is taken at once.
    if (n == 0 && !c.variadic) {
      *symcell = s;
      return symtype(s) != MCT_UNREG || !setfcttyp(s);
    }
    int cost = price(c, args, conv, flags);
    if (cost == NOFIT) continue;
    // The comparison is strict, so among equal costs the overload met first wins; the search order
    // of nextcandidate therefore matters.
    if (!best.sym || cost < bestcost) {
      best = c;
      bestcost = cost;
      bestconv = conv;
      *symcell = s;
    }
    // No later overload can cost less than zero.
    if (cost == 0) break;
  }
  if (!best.sym) return 0;
  if (!(flags & FCTP_TESTONLY)) {
    // Pricing only recorded the conversions; they are applied here, once, for the winner.
    applyconv(best, args, bestconv);
    *argcell = parserorder(args);
  }
  // A result type still marked MCT_UNREG has to be settled by setfcttyp, which returns 0 on
  // success. If it fails, the call fails.
  return symtype(best.sym) != MCT_UNREG || !setfcttyp(best.sym);
}

int check_refcall(uint32_t reftype, kvlstcell **args, int flags) {
  kvmctype *r = typerecof(reftype);
  if (!r || (r->structure & MCK_STRUCTMASK) != MCT_PROCREF) return 0;
  // A call through a routine reference is checked as a call to a temporary routine that carries
  // the signature of the reference type, so both kinds of call share the same pricing and
  // conversions.
  auto *rec = mcnew<kvmcproc>();
  rec->nbparams = static_cast<uint8_t>(r->count);
  rec->signature = r->w1.signature;
  kvhte *tmp = declarename(nullptr, r->structure | STRUCT_ROUTINE, rec, 1);
  tmp->name = r->owner ? r->owner->name : nullptr;
  kvhte *sym = tmp;
  // The temporary symbol has a name, so the restricted flag is needed to keep the search from
  // going on to other routines of that name.
  return check_fctp(&sym, args, flags | FCTP_RESTRICTED);
}

int parseprocsig(const char **cursor, uint32_t *result, int *count, const char **signature) {
  // Expects the cursor on the "F" and leaves it on the closing bracket. "Fi(r|date|)" gives result
  // 1, count 2 and the signature "r|date|". Returns 0 when done, 1 when the result type is unknown
  // and -1 for a broken text, in which case the cursor has not moved.
  const char *p = *cursor + 1;  // after 'F'
  int status = 0;
  *result = 0;
  *count = 0;
  if (*p == '|') {
    std::string name;
    const char *e = std::strchr(p + 1, '|');
    if (!e) return -1;
    name.assign(p + 1, e);
    uint32_t code = lookuptype(name, nullptr);
    // An unknown result name does not stop the parse: the rest is still read, with MCT_UNREG as
    // the result.
    if (!code) {
      *result = MCT_UNREG;
      status = 1;
    } else {
      *result = code;
    }
    p = e + 1;
  } else if (*p != '(') {
    const char *letters = " irsbvc";
    const char *at = *p ? std::strchr(letters + 1, *p) : nullptr;
    if (!at) return -1;
    *result = static_cast<uint32_t>(at - letters);
    ++p;
  }
  if (*p != '(') return -1;
  const char *start = ++p;
  while (*p != ')') {
    // A routine signature inside another one is refused, which lets specitem stop at the first
    // closing bracket.
    if (!*p || *p == '(' || *p == 'F') return -1;
    if (!std::strchr("irsSbvcIaeluf?%|AEL", *p)) return -1;
    size_t len = specitem(p);
    if (!len) return -1;
    p += len;
    ++*count;
  }
  *signature = p > start ? mcinternl(start, static_cast<size_t>(p - start)) : nullptr;
  *cursor = p;
  return status;
}

namespace {

// Two signature items equal for routine-reference matching.
bool sameitem(const char *o, size_t ol, const char *s, size_t sl) {
  if (ol == sl && std::strncmp(o, s, ol) == 0) return true;
  // Works one way only: the overload's general letter accepts a more exact item in the wanted
  // signature, but not the reverse. The set letter takes a range item as well.
  if (ol == 1 && ((*o == 'a' && *s == 'A') || (*o == 'l' && *s == 'L') || (*o == 'e' && (*s == 'E' || *s == 'I'))))
    return true;
  if (ol == 1 && sl == 1 && (*o == 's' || *o == 'S') && (*s == 's' || *s == 'S')) return true;
  // One side may give a type by number and the other by name or as a routine signature, so these
  // pairs are compared through the type's record.
  if (*o == '%' && (*s == '|' || *s == 'F')) return cmptyp_codsig(o, s);
  if (*s == '%' && (*o == '|' || *o == 'F')) return cmptyp_codsig(s, o);
  return false;
}

bool samesig(const char *o, const char *s) {
  // A routine without parameters may have a null signature, which counts as an empty one.
  o = o ? o : "";
  s = s ? s : "";
  if (std::strcmp(o, s) == 0) return true;
  while (*o && *s) {
    size_t ol = specitem(o), sl = specitem(s);
    if (!ol || !sl || !sameitem(o, ol, s, sl)) return false;
    o += ol;
    s += sl;
  }
  // Both texts must end together; otherwise one has more parameters.
  return !*o && !*s;
}

// Result of an overload against the specified one.
bool sameresult(kvhte *s, uint32_t result) {
  uint32_t t = symtype(s);
  if (t == (result & MCK_TYPEMASK)) return true;
  // Only a library routine can have an open result here; its type is then read from the text
  // before the colon in its signature.
  if (t != MCT_UNREG || symstruct(s) != MCK_LIBROUTINE) return false;
  auto *rec = static_cast<kvmclibproc *>(s->value.ptr);
  const char *colon = rec && rec->signature ? std::strchr(rec->signature, ':') : nullptr;
  if (!colon) return false;
  std::string head(rec->signature, colon);
  // The prefix "&{" announces a set result and "&[" a list result. The wanted type must have that
  // structure before setfcttyp is asked to settle the routine's type, because that call can change
  // the symbol.
  if (head.rfind("&{", 0) == 0 || head.rfind("&[", 0) == 0) {
    kvmctype *r = typerecof(result & MCK_TYPEMASK);
    uint32_t want = head[1] == '{' ? STRUCT_SET : STRUCT_LIST;
    if (!r || !(r->flags & MCTF_KAVRI) || (r->structure & MCK_STRUCTMASK) != want) return false;
    return setfcttyp(s) == 0 && symtype(s) == (result & MCK_TYPEMASK);
  }
  return lookuptype(head, nullptr) == (result & MCK_TYPEMASK);
}

}  // namespace

kvhte *findprocovl(uint32_t result, int count, const char *signature, kvhte *routine, int flags) {
  for (kvhte *s = routine; s; s = nextcandidate(s, flags)) {
    if (!isroutine(s)) continue;
    Candidate c = describe(s);
    // Intrinsics with a builder of their own cannot be the target of a routine reference.
    if (!c.ok || c.special) continue;
    // The two bits 0x60000 of the symbol's type must agree with the wanted result, along with the
    // result type and the exact parameter count.
    if ((s->type & 0x60000) != (result & 0x60000) || !sameresult(s, result) || c.count != count) continue;
    if (count == 0 || samesig(c.sig, signature)) return s;
  }
  return nullptr;
}

kvhte *matchprocref(uint32_t reftype, kvhte *routine, int flags) {
  kvmctype *r = typerecof(reftype);
  if (!r || (r->structure & MCK_STRUCTMASK) != MCT_PROCREF) return nullptr;
  // The mask keeps the 0x60000 bits and the low 12 bits that hold the result type, the form
  // parseprocsig results are compared with as well.
  return findprocovl(r->structure & 0x60fff, r->count, r->w1.signature, routine, flags);
}

namespace {

// One element of an untyped constant list against the element type t.
bool elementfits(uint32_t t, exprnode *x) {
  if (!x || expstruct(x) != EXS_SCALAR) return false;
  uint32_t u = exptype(x);
  if (u == typetoexpcode(t)) return true;
  // Beyond an equal type, an element may be a member of the union t, an integer where reals are
  // wanted, a basic value the module type can be built from, or a routine that matches a
  // routine-reference type.
  if (typeinunion(t, u) || (t == EXT_REAL && u == EXT_INT)) return true;
  kvmctype *tr = typerecof(t);
  if (tr && !(tr->flags & MCTF_KAVRI) && u >= 1 && u <= 6 && tr->convfrom[u - 1]) return true;
  return isprocreftype(t) && isprocref(x) && matchprocref(t, x->f[0].sym, 0);
}

}  // namespace

int check_listcompat(uint32_t t, const exprnode *e) {
  if (!e || expstruct(e) != EXS_LIST || t < 1) wrongtype("check_listcompat");
  uint32_t u = exptype(e);
  if (u == t) return 1;
  // A list of any element type is accepted when t is the user type named "any" in the main
  // dictionary.
  kvhte *anysym = kvfindstring(kvmcs.maindict, "any", KVDICO_FINDONLY);
  if (anysym && symstruct(anysym) == STRUCT_USRTYPE && symtype(anysym) == t) return 1;
  if (u) {
    // Unions are accepted in both directions: t may contain the list's element type, or the
    // element type may be a union that contains t.
    if (typeinunion(t, u) || typeinunion(u, t) || (t == EXT_REAL && u == EXT_INT)) return 1;
    kvmctype *tr = typerecof(t);
    // Building module values from basic ones is offered for constant lists only.
    return expgroup(e) == EXP_CONST && tr && !(tr->flags & MCTF_KAVRI) && u <= 6 && tr->convfrom[u - 1];
  }
  // An untyped concatenation is compatible when both of its operands are.
  if (expgroup(e) == EXP_ADD) return check_listcompat(t, e->f[0].e) && check_listcompat(t, e->f[1].e);
  kvlstcell *elements = nullptr;
  // Without an element type the elements themselves are tested, so they must be known. An empty
  // list passes, as it has no element that could fail.
  if (!getcstlist(e, &elements)) return 0;
  for (kvlstcell *c = elements; c; c = c->next)
    if (!elementfits(t, static_cast<exprnode *>(c->item))) return 0;
  return 1;
}

int makebastypsign(char *buf, int pos, int end, uint32_t code) {
  // A full buffer is left alone and the position comes back unchanged, so calls can be chained
  // without a test in between.
  if (pos >= end) return pos;
  char text[512];
  if (code <= 6) {
    std::snprintf(text, sizeof text, "%c", " irsbvc"[code]);
  } else if (code <= MCT_SLOT) {
    std::snprintf(text, sizeof text, " ");
  } else if (code == MCT_UNREG) {
    comperror(MCMSG_2_GENERAL_ERROR, "makebastypsign", "new type!");
    std::snprintf(text, sizeof text, " ");
  } else {
    kvmctype *r = typerecof(code);
    // User types are written by number, as in "%00a", and module types by name between bars. These
    // are the two forms cmptyp_cod and cmptyp_nat read.
    if (!r || (r->flags & MCTF_KAVRI))
      std::snprintf(text, sizeof text, "%%%03x", code);
    else
      std::snprintf(text, sizeof text, "|%s|", r->name ? r->name : "");
  }
  int room = end - pos;
  int len = static_cast<int>(std::strlen(text));
  // A text that does not fit is cut at the end of the buffer. No closing null is written, so the
  // caller has to add it at the returned position.
  if (len > room) len = room;
  std::memcpy(buf + pos, text, static_cast<size_t>(len));
  return pos + len;
}

void opnotdeferr(const char *name, kvlstcell *args) {
  std::string text = mctr("for operator");
  text += " (";
  text += name ? name : "";
  text += "(`";
  std::vector<exprnode *> v = sourceorder(args);
  // New operands stop being added once the text reaches 960 characters, which normally leaves room
  // for the ending. A long last description can still exceed that, hence the cut to 1023 below.
  for (size_t i = 0; i < v.size() && text.size() < 960; ++i) {
    if (i) text += "',`";
    char desc[384] = "";
    uint32_t st = v[i] ? expstruct(v[i]) : 0x7000;
    if (st <= EXS_LIST)
      typenamebuf(desc, sizeof desc, v[i]->code & EXP_VALMASK);
    else
      std::snprintf(desc, sizeof desc, "???");
    text += desc;
  }
  text += "') ";
  text += mctr("not defined");
  text += ")";
  if (text.size() > 1023) text.resize(1023);
  comperror(MCMSG_101_INCOMPATIBLE_TYPES, text.c_str());
}
