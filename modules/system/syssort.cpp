// qsort: sorting the values of an array or a list in place, and the sorted order of one
// or several key arrays as an array or list of indices, with the model's own comparison
// routine when it gives one. Every sort is over 16-byte pairs and indexes only within its
// block: a radix sort for a single integer or real key, else a merge sort, where a
// comparison that is not a consistent order (a model's routine may be anything) can give
// an odd order, never a read outside the pairs. Both are stable, though equal keys are
// promised no particular order; the direction is applied when the result is written out.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sysregex.h"
#include "txtargs.h"

namespace {

constexpr int kMaxKeys = 10;
constexpr int kOrderedCompare = 0x2000;  // type property 1: the type orders its values
constexpr int kCompareThreeWay = 0x6000;

int basetype(int t) { return t & KV_TYP_BASEMASK; }
bool isbasic(int e) { return e == KV_TYP_INT || e == KV_TYP_REAL || e == KV_TYP_STRING; }

// A key value: an integer, a real, a string or a module value.
union sortkey {
  int32_t i;
  double r;
  const char *s;
  void *p;
};

// Where a pair came from (position in the input, or index of the array) and its key
// when a single basic key is sorted; otherwise the keys live in the key storage.
struct sortpair {
  int32_t pos;
  int32_t spare;
  sortkey key;
};
static_assert(sizeof(sortpair) == 16);

// ---- Comparisons ----

int cmpint(int32_t a, int32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// NaN after every number and equal to another NaN: a consistent order on all reals.
int cmpreal(double a, double b) {
  if (std::isnan(a)) return std::isnan(b) ? 0 : 1;
  if (std::isnan(b)) return -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Byte order; an absent string before every string.
int cmpstring(const char *a, const char *b) {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  const int r = std::strcmp(a, b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Everything one call sorts with: its keys, their storage and the comparison.
struct sortjob {
  kvexecctx *ctx = nullptr;
  int nkeys = 0;
  int keytype[kMaxKeys] = {};    // element type code of each key
  sortkey *keys[kMaxKeys] = {};  // n values per key, by position
  bool inline1 = false;          // a single basic key held in the pairs
  kvprocref *user = nullptr;
  kvslot extra{};
  int status = 0;  // the first failure of the model's routine; then all compare equal
};

int cmpvalue(kvexecctx *ctx, int type, const sortkey &a, const sortkey &b) {
  switch (type) {
    case KV_TYP_INT:
      return cmpint(a.i, b.i);
    case KV_TYP_REAL:
      return cmpreal(a.r, b.r);
    case KV_TYP_STRING:
      return cmpstring(a.s, b.s);
    default: {
      const int r = kvmod_ni()->cmpobj(ctx, type | kCompareThreeWay, a.p, b.p);
      return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
  }
}

// The model's routine on (extra, first key, second key): its window holds, from the
// deepest slot, the second key, the first key and the extra value.
int cmpuser(sortjob &j, const sortkey &a, const sortkey &b) {
  if (j.status) return 0;
  kvslot window[3];
  std::memcpy(&window[0], &b, sizeof(kvslot));
  std::memcpy(&window[1], &a, sizeof(kvslot));
  window[2] = j.extra;
  const int st = kvmod_ni()->callproc(j.ctx, j.user, window);
  if (st) {
    j.status = st;
    return 0;
  }
  return static_cast<int32_t>(window[0].i);
}

int cmppairs(sortjob &j, const sortpair &a, const sortpair &b) {
  if (j.inline1) return cmpvalue(j.ctx, j.keytype[0], a.key, b.key);
  if (j.user) return cmpuser(j, j.keys[0][a.pos], j.keys[0][b.pos]);
  for (int k = 0; k < j.nkeys; ++k)
    if (const int r = cmpvalue(j.ctx, j.keytype[k], j.keys[k][a.pos], j.keys[k][b.pos])) return r;
  return 0;
}

// Merge sort of p[0, n) with the scratch area tmp of n pairs; bottom-up, so that no
// recursion depends on n.
void mergesort(sortjob &j, sortpair *p, sortpair *tmp, int n) {
  sortpair *from = p, *to = tmp;
  for (int width = 1; width < n; width *= 2) {
    for (int lo = 0; lo < n; lo += 2 * width) {
      const int mid = lo + width < n ? lo + width : n;
      const int hi = lo + 2 * width < n ? lo + 2 * width : n;
      int a = lo, b = mid, out = lo;
      while (a < mid && b < hi) to[out++] = cmppairs(j, from[b], from[a]) < 0 ? from[b++] : from[a++];
      while (a < mid) to[out++] = from[a++];
      while (b < hi) to[out++] = from[b++];
    }
    sortpair *swap = from;
    from = to;
    to = swap;
  }
  if (from != p) std::memcpy(p, from, sizeof(sortpair) * static_cast<size_t>(n));
}

// ---- Radix sort of integer and real keys ----

// An unsigned image of a key in the order of cmpint or cmpreal: keys that compare equal
// (both zeros, every NaN) have the same image, so that a stable sort of the images
// leaves the pairs exactly where the merge sort leaves them.
uint64_t intimage(const sortkey &k) { return static_cast<uint32_t>(k.i) ^ 0x80000000u; }
uint64_t realimage(const sortkey &k) {
  if (std::isnan(k.r)) return UINT64_MAX;
  const double r = k.r == 0 ? 0.0 : k.r;
  uint64_t bits;
  std::memcpy(&bits, &r, sizeof bits);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

constexpr int kDigitBits = 11;
constexpr uint32_t kDigitMask = (1u << kDigitBits) - 1;

// Stable LSD radix sort of p[0, n) by image(key) of `bits` bits, 11 bits a pass, with the
// scratch area tmp of n pairs; a digit that every key shares costs no pass.
template <class Image>
void radixsort(sortpair *p, sortpair *tmp, int n, int bits, Image image) {
  const int passes = (bits + kDigitBits - 1) / kDigitBits;
  std::vector<uint32_t> counts(static_cast<size_t>(passes) << kDigitBits);
  for (int k = 0; k < n; ++k) {
    const uint64_t v = image(p[k].key);
    for (int d = 0; d < passes; ++d)
      ++counts[(static_cast<size_t>(d) << kDigitBits) + ((v >> (d * kDigitBits)) & kDigitMask)];
  }
  sortpair *from = p, *to = tmp;
  for (int d = 0; d < passes; ++d) {
    uint32_t *start = &counts[static_cast<size_t>(d) << kDigitBits];
    const int shift = d * kDigitBits;
    if (start[(image(from[0].key) >> shift) & kDigitMask] == static_cast<uint32_t>(n)) continue;
    uint32_t sum = 0;
    for (uint32_t digit = 0; digit <= kDigitMask; ++digit) {
      const uint32_t count = start[digit];
      start[digit] = sum;
      sum += count;
    }
    for (int k = 0; k < n; ++k) to[start[(image(from[k].key) >> shift) & kDigitMask]++] = from[k];
    std::swap(from, to);
  }
  if (from != p) std::memcpy(p, from, sizeof(sortpair) * static_cast<size_t>(n));
}

// Whether the sorted pairs are the input's own order in the direction asked.
bool inorder(const sortpair *p, int n, bool up) {
  for (int k = 0; k < n; ++k)
    if (p[k].pos != (up ? k : n - 1 - k)) return false;
  return true;
}

// ---- The call's one block: pairs, their scratch area and the key storage ----

struct sortblock {
  void *mem = nullptr;
  sortpair *pairs = nullptr;
  sortpair *scratch = nullptr;
  ~sortblock() { std::free(mem); }
};

// Room for n pairs and n values of each key; false after the memory message.
bool allocate(kvexecctx *ctx, sortjob &j, sortblock &b, int n, bool keystorage) {
  const size_t count = static_cast<size_t>(n);
  const size_t keys = keystorage ? static_cast<size_t>(j.nkeys) : 0;
  b.mem = std::calloc(count * (2 * sizeof(sortpair) + keys * sizeof(sortkey)), 1);
  if (!b.mem) {
    sysmsg(ctx, "SYSTEM: Out of memory error.\n");
    return false;
  }
  b.pairs = static_cast<sortpair *>(b.mem);
  b.scratch = b.pairs + count;
  auto *store = reinterpret_cast<sortkey *>(b.scratch + count);
  for (size_t k = 0; k < keys; ++k) j.keys[k] = store + k * count;
  return true;
}

// Integer and real keys held in the pairs go by radix, in time linear in n; the others
// (texts, several keys, module values, the model's routine) by comparisons.
void sortpairs(sortjob &j, sortblock &b, int n) {
  if (n < 2) return;
  if (j.inline1 && j.keytype[0] == KV_TYP_REAL)
    radixsort(b.pairs, b.scratch, n, 64, realimage);
  else if (j.inline1 && j.keytype[0] == KV_TYP_INT)
    radixsort(b.pairs, b.scratch, n, 32, intimage);
  else
    mergesort(j, b.pairs, b.scratch, n);
}

sortkey fromvalue(const kvvalue &v) {
  sortkey k;
  std::memcpy(&k, &v, sizeof k);
  return k;
}
kvvalue tovalue(const sortkey &k) {
  kvvalue v;
  std::memcpy(&v, &k, sizeof v);
  return v;
}

// ---- Stack arguments ----

kvslot &slot(kvexecctx *ctx, int k) { return kvmod_top(ctx)[-k]; }
bool argbool(kvexecctx *ctx, int k) { return static_cast<int32_t>(slot(ctx, k).i) != 0; }
template <class T>
T *argptr(kvexecctx *ctx, int k) {
  return static_cast<T *>(slot(ctx, k).p);
}

bool ordered(kvexecctx *ctx, int type) {
  int props = 0;
  return type >= KV_TYP_FIRSTUSER && kvmod_ni()->gettypeprop(ctx, type, 1, &props) == 0 &&
         (props & kOrderedCompare) != 0;
}

// ---- Signature forms of types ----

// The signature letter or item of a type, interned; null when the type has none.
const char *signatureform(kvexecctx *ctx, int type) {
  static const char *const kLetters[] = {nullptr, "i", "r", "s", "b", "v", "c"};
  if (type >= KV_TYP_INT && type <= KV_TYP_LINCTR) return kLetters[type];
  const char *name = nullptr;
  if (type < KV_TYP_FIRSTUSER || kvmod_ni()->gettypeprop(ctx, type, 0, &name) != 0 || !name) return nullptr;
  std::string form;
  if (name[0] == '%') return kvmod_ni()->regstring(ctx, name);
  if (name[0] == '&' && (name[1] == '{' || name[1] == '[')) {
    const char *rest = name + 2;
    if (name[1] == '{' && *rest == 'd') ++rest;
    form = name[1] == '{' ? "E" : "L";
    form += *rest == 'n' ? "|" + std::string(rest + 1) + "|" : std::string(rest);
  } else {
    int def = 0;
    char buf[16];
    if (kvmod_ni()->gettypeprop(ctx, type, 2, &def) == 0) {
      std::snprintf(buf, sizeof buf, "%%%03x", type);
      form = buf;
    } else {
      form = "|" + std::string(name) + "|";
    }
  }
  return kvmod_ni()->regstring(ctx, form.c_str());
}

// ---- Writing results ----

// The index value of the key arrays at sorted position k.
kvvalue indexvalue(kvexecctx *ctx, kvset *from, int first, int k) {
  kvvalue v{};
  kvmod_ni()->getelsetval(ctx, from, first + k, &v);
  return v;
}

// ---- Index sort ----

struct indexrequest {
  bool up;
  int nkeys;
  kvarray *keys[kMaxKeys];
  kvarray *outarray;  // one of outarray and outlist
  kvlist *outlist;
  kvset *subset;  // null: all indices of the keys
  kvprocref *user;
  kvslot extra;
};

int checkkeys(kvexecctx *ctx, const indexrequest &r, kvset **indexset) {
  for (int k = 0; k < r.nkeys; ++k) {
    if (kvmod_ni()->getarrdim(r.keys[k]) != 1) return sysfail(ctx, "SYSTEM: Array must be 1-dim (qsort).\n");
    kvset *s = nullptr;
    kvmod_ni()->getarrsets(r.keys[k], &s);
    if (k == 0) *indexset = s;
    if (s != *indexset) return sysfail(ctx, "SYSTEM: Incompatible arrays (qsort).\n");
    if (k == 0 && !isbasic(basetype(kvmod_ni()->getsettype(s))))
      return sysfail(ctx, "SYSTEM: Only arrays indexed by integers, reals and strings can be sorted (qsort).\n");
    const int e = basetype(kvmod_ni()->getarrtype(r.keys[k]));
    if (!r.user && !isbasic(e) && !ordered(ctx, e))
      return sysfail(ctx, "SYSTEM: Only arrays of integers, reals and strings can be sorted (qsort).\n");
  }
  return 0;
}

int checkoutput(kvexecctx *ctx, const indexrequest &r, int indextype, int n) {
  if (r.outlist) {
    const int t = kvmod_ni()->getlisttype(r.outlist);
    if (!(t & KV_TYP_DYNAMIC) || basetype(t) != indextype)
      return sysfail(ctx, "SYSTEM: Incompatible type for list of indices (qsort).\n");
    return 0;
  }
  if (basetype(kvmod_ni()->getarrtype(r.outarray)) != indextype)
    return sysfail(ctx, "SYSTEM: Incompatible type for array of indices (qsort).\n");
  if (kvmod_ni()->getarrdim(r.outarray) != 1) return sysfail(ctx, "SYSTEM: Array of indices must be 1-dim.\n");
  kvset *s = nullptr;
  kvmod_ni()->getarrsets(r.outarray, &s);
  if (kvmod_ni()->getfirstsetndx(s) != 1 || kvmod_ni()->getlastsetndx(s) < n)
    return sysfail(ctx, "SYSTEM: Array of indices not compatible (qsort).\n");
  return 0;
}

// Reads every key at each position: the index is the k-th element of the subset found
// in the keys' index set, or the k-th index of that set.
int readkeys(kvexecctx *ctx, const indexrequest &r, sortjob &j, sortblock &b, kvset *indexset, int n) {
  const int first = kvmod_ni()->getfirstsetndx(indexset);
  const int subfirst = r.subset ? kvmod_ni()->getfirstsetndx(r.subset) : 0;
  for (int k = 0; k < n; ++k) {
    int ndx = first + k;
    if (r.subset) {
      kvvalue v = indexvalue(ctx, r.subset, subfirst, k);
      ndx = kvmod_ni()->getelsetndx(ctx, indexset, &v);
    }
    b.pairs[k].pos = k;
    for (int key = 0; key < r.nkeys; ++key) {
      kvvalue v{};
      if (ndx < 0 || kvmod_ni()->getarrval(r.keys[key], &ndx, &v) != 0)
        return sysfail(ctx, "SYSTEM: An element of the set of indices is not valid (qsort).\n");
      if (j.inline1)
        b.pairs[k].key = fromvalue(v);
      else
        j.keys[key][k] = fromvalue(v);
    }
  }
  return 0;
}

void writeindices(kvexecctx *ctx, const indexrequest &r, const sortblock &b, kvset *indexset, int indextype, int n) {
  kvset *from = r.subset ? r.subset : indexset;
  const int first = kvmod_ni()->getfirstsetndx(from);
  if (r.outlist) {
    for (int k = 0; k < n; ++k) {
      kvvalue v = indexvalue(ctx, from, first, b.pairs[k].pos);
      if (r.up)
        kvmod_ni()->addlistelt(ctx, r.outlist, indextype, &v);
      else
        kvmod_ni()->prependlistelt(ctx, r.outlist, indextype, &v);
    }
    return;
  }
  for (int rank = 1; rank <= n; ++rank) {
    kvvalue v = indexvalue(ctx, from, first, b.pairs[r.up ? rank - 1 : n - rank].pos);
    kvmod_ni()->setarrcell(ctx, r.outarray, &rank, &v);
  }
}

int indexsort(kvexecctx *ctx, const indexrequest &r) {
  kvset *indexset = nullptr;
  if (const int st = checkkeys(ctx, r, &indexset)) return st;
  const int indextype = basetype(kvmod_ni()->getsettype(indexset));
  if (r.subset && basetype(kvmod_ni()->getsettype(r.subset)) != indextype)
    return sysfail(ctx, "SYSTEM: Incompatible type for set of indices (qsort).\n");
  const int n = kvmod_ni()->getsetsize(r.subset ? r.subset : indexset);
  if (n < 1) return 0;
  if (const int st = checkoutput(ctx, r, indextype, n)) return st;
  sortjob j;
  j.ctx = ctx;
  j.nkeys = r.nkeys;
  for (int k = 0; k < r.nkeys; ++k) j.keytype[k] = basetype(kvmod_ni()->getarrtype(r.keys[k]));
  j.user = r.user;
  j.extra = r.extra;
  j.inline1 = r.nkeys == 1 && !r.user && isbasic(j.keytype[0]);
  sortblock b;
  if (!allocate(ctx, j, b, n, !j.inline1)) return kSysStop;
  if (const int st = readkeys(ctx, r, j, b, indexset, n)) return st;
  sortpairs(j, b, n);
  if (j.status) return j.status;
  writeindices(ctx, r, b, indexset, indextype, n);
  return 0;
}

// ---- In-place sorts ----

int sortarrayinplace(kvexecctx *ctx, bool up, kvarray *a) {
  if (!a) return sysfail(ctx, "SYSTEM: Array not initialised (qsort).\n");
  if (kvmod_ni()->getarrdim(a) != 1) return sysfail(ctx, "SYSTEM: Array must be 1-dim (qsort).\n");
  sortjob j;
  j.ctx = ctx;
  j.nkeys = 1;
  j.keytype[0] = basetype(kvmod_ni()->getarrtype(a));
  j.inline1 = true;
  if (!isbasic(j.keytype[0]))
    return sysfail(ctx, "SYSTEM: Only arrays of integers, reals and strings can be sorted (qsort).\n");
  kvset *s = nullptr;
  kvmod_ni()->getarrsets(a, &s);
  const int first = kvmod_ni()->getfirstsetndx(s), last = kvmod_ni()->getlastsetndx(s);
  if (last - first < 1) return 0;
  const int n = last - first + 1;
  sortblock b;
  if (!allocate(ctx, j, b, n, false)) return kSysStop;
  for (int k = 0; k < n; ++k) {
    int ndx = first + k;
    kvvalue v{};
    kvmod_ni()->getarrval(a, &ndx, &v);
    b.pairs[k] = {k, 0, fromvalue(v)};
  }
  sortpairs(j, b, n);
  for (int k = 0; k < n; ++k) {
    const sortpair &p = b.pairs[up ? k : n - 1 - k];
    if (p.pos == k) continue;
    int ndx = first + k;
    kvvalue v = tovalue(p.key);
    kvmod_ni()->setarrcell(ctx, a, &ndx, &v);
  }
  return 0;
}

// Puts the values back in sorted order: appended when ascending, each put in front when
// descending. Values that a reference keeps alive get one of ours while the list is
// emptied.
void rebuildlist(kvexecctx *ctx, kvlist *l, int type, const sortpair *p, const sortkey *values, int n, bool up) {
  const bool hold = type >= KV_TYP_MPVAR;
  if (hold)
    for (int k = 0; k < n; ++k) kvmod_ni()->newobj(ctx, type, values[k].p);
  kvmod_ni()->resetlist(ctx, l);
  for (int k = 0; k < n; ++k) {
    kvvalue v = tovalue(values[p[k].pos]);
    if (up)
      kvmod_ni()->addlistelt(ctx, l, type, &v);
    else
      kvmod_ni()->prependlistelt(ctx, l, type, &v);
  }
  if (hold)
    for (int k = 0; k < n; ++k) kvmod_ni()->delobj(ctx, type, values[k].p);
}

// Sorts a dynamic list of n >= 2 elements with the job's comparison.
int sortlistvalues(kvexecctx *ctx, sortjob &j, kvlist *l, bool up) {
  const int n = kvmod_ni()->getlistsize(l);
  if (n < 2) return 0;
  sortblock b;
  if (!allocate(ctx, j, b, n, true)) return kSysStop;
  void *at = nullptr;
  for (int k = 0; k < n; ++k) {
    int t = 0;
    kvvalue v{};
    at = kvmod_ni()->getnextlistelt(l, at, &t, &v);
    if (!at) return sysfail(ctx, "SYSTEM: Out of memory error.\n");  // the list changed under us
    b.pairs[k] = {k, 0, fromvalue(v)};
    j.keys[0][k] = fromvalue(v);
  }
  sortpairs(j, b, n);
  if (j.status) return j.status;
  if (!inorder(b.pairs, n, up)) rebuildlist(ctx, l, j.keytype[0], b.pairs, j.keys[0], n, up);
  return 0;
}

int sortlistinplace(kvexecctx *ctx, bool up, kvlist *l) {
  if (!l) return sysfail(ctx, "SYSTEM: List not initialised (qsort).\n");
  const int t = kvmod_ni()->getlisttype(l);
  if (!(t & KV_TYP_DYNAMIC)) return sysfail(ctx, "SYSTEM: A constant list cannot be sorted (qsort).\n");
  sortjob j;
  j.ctx = ctx;
  j.nkeys = 1;
  j.keytype[0] = basetype(t);
  if (!isbasic(j.keytype[0]) && !ordered(ctx, j.keytype[0]))
    return sysfail(ctx, "SYSTEM: Only lists of integers, reals and strings can be sorted (qsort).\n");
  j.inline1 = isbasic(j.keytype[0]);
  return sortlistvalues(ctx, j, l, up);
}

// ---- Comparators given by the model ----

// The expected parameter signature "extra key key"; 0 or kSysStop after the message.
int expectedsignature(kvexecctx *ctx, int extratype, int keytype, std::string &sig) {
  const char *extra = (extratype & KV_TYP_STRUCTMASK) ? nullptr : signatureform(ctx, basetype(extratype));
  if (!extra) return sysfail(ctx, "SYSTEM: Comparator argument must be a scalar.\n");
  const char *key = signatureform(ctx, keytype);
  if (!key) return sysfail(ctx, "SYSTEM: Invalid type for qsort.\n");
  sig = std::string(extra) + key + key;
  return 0;
}

bool fits(kvprocref *r, const std::string &sig) {
  const char *s = nullptr;
  int nparams = 0, type = 0;
  kvmod_ni()->getprocinfo(r, &s, &nparams, &type);
  return basetype(type) == KV_TYP_INT && (type & 0xe000) == 0 && nparams == 3 && s && sig == s;
}

// The comparator named `name` or given as `ref`: null after the message.
kvprocref *findcomparator(kvexecctx *ctx, const char *name, kvprocref *ref, bool byname, int extratype, int keytype,
                          int *st) {
  *st = kSysStop;
  if (byname && !name) {
    sysmsg(ctx, "SYSTEM: Missing comparator function name.\n");
    return nullptr;
  }
  if (!byname && !ref) {
    sysmsg(ctx, "SYSTEM: Missing comparator function.\n");
    return nullptr;
  }
  std::string sig;
  if (expectedsignature(ctx, extratype, keytype, sig)) return nullptr;
  if (!byname) {
    if (fits(ref, sig)) return ref;
    kvmod_error(ctx, sys_messages, "SYSTEM: The provided subroutine does not have the expected signature (%s).\n",
                sig.c_str());
    return nullptr;
  }
  kvvalue v{};
  const int t = kvmod_ni()->findidentopt(ctx, name, &v, 1);
  if ((t & KV_TYP_KINDMASK) == KV_TYP_PROCREF)
    for (auto *r = static_cast<kvprocref *>(v.p); r; r = kvmod_ni()->getnextproc(r))
      if (fits(r, sig)) return r;
  kvmod_error(ctx, sys_messages, "SYSTEM: Could not find comparator function `%s(%s)'.\n", name, sig.c_str());
  return nullptr;
}

// ---- The forms ----

// Argument layout of an index form: after the direction, an optional comparator (name
// or reference) and its extra value (two slots), the keys (an array or a list of
// arrays), the index array or list, an optional set.
enum comparatorkind { kNoComparator, kByName, kByReference };

struct indexform {
  comparatorkind comparator;
  bool keylist;  // the keys come as a list of arrays
  bool outlist;  // the indices go to a list
  bool withset;
};

// Collects the arrays of a list of key arrays; 0 or kSysStop after the message.
int keysfromlist(kvexecctx *ctx, kvlist *l, indexrequest &r) {
  const int n = kvmod_ni()->getlistsize(l);
  if (n < 1) return sysfail(ctx, "SYSTEM: Empty list of arrays (qsort).\n");
  if (n > kMaxKeys) return kvmod_error(ctx, sys_messages, "SYSTEM: Too many arrays to sort (%d>%d).\n", n, kMaxKeys);
  void *at = nullptr;
  for (int k = 0; k < n; ++k) {
    int t = 0;
    kvvalue v{};
    at = kvmod_ni()->getnextlistelt(l, at, &t, &v);
    int def = 0;
    const bool array =
        (t & KV_TYP_KINDMASK) == KV_TYP_ARRAY ||
        (kvmod_ni()->gettypeprop(ctx, basetype(t), 2, &def) == 0 && (def & KV_TYP_KINDMASK) == KV_TYP_ARRAY);
    if (!at || !array || !v.p) return sysfail(ctx, "SYSTEM: The list to sort does not contain only arrays.\n");
    r.keys[k] = static_cast<kvarray *>(v.p);
  }
  r.nkeys = n;
  return 0;
}

int runindexform(kvexecctx *ctx, const indexform &f) {
  int at = 1;  // the direction is argument 0
  const char *name = nullptr;
  kvprocref *ref = nullptr;
  int extratype = 0;
  kvslot extra{};
  if (f.comparator != kNoComparator) {
    if (f.comparator == kByName)
      name = argptr<const char>(ctx, at);
    else
      ref = argptr<kvprocref>(ctx, at);
    extratype = static_cast<int32_t>(slot(ctx, at + 1).i);
    extra = slot(ctx, at + 2);
    at += 3;
  }
  void *keys = slot(ctx, at).p;
  void *out = slot(ctx, at + 1).p;
  kvset *subset = f.withset ? argptr<kvset>(ctx, at + 2) : nullptr;
  const int nslots = at + 2 + (f.withset ? 1 : 0);
  indexrequest r{};
  r.up = argbool(ctx, 0);
  r.subset = subset;
  r.extra = extra;
  if (!keys || !out) return sysfail(ctx, "SYSTEM: Array not initialised (qsort).\n");
  if (f.outlist) {
    r.outlist = static_cast<kvlist *>(out);
    kvmod_ni()->resetlist(ctx, r.outlist);
  } else {
    r.outarray = static_cast<kvarray *>(out);
  }
  if (f.keylist) {
    if (const int st = keysfromlist(ctx, static_cast<kvlist *>(keys), r)) return st;
  } else {
    r.keys[0] = static_cast<kvarray *>(keys);
    r.nkeys = 1;
  }
  if (f.comparator != kNoComparator) {
    int st = 0;
    r.user = findcomparator(ctx, name, ref, f.comparator == kByName, extratype,
                            basetype(kvmod_ni()->getarrtype(r.keys[0])), &st);
    if (!r.user) return st;
  }
  const int st = indexsort(ctx, r);
  return st ? st : done(ctx, nslots);
}

// A list in place with the model's comparator: (direction, name or reference, extra, list).
int runlistcomparator(kvexecctx *ctx, bool byname) {
  const bool up = argbool(ctx, 0);
  auto *l = argptr<kvlist>(ctx, 4);
  if (!l || !(kvmod_ni()->getlisttype(l) & KV_TYP_DYNAMIC))
    return kvmod_error(ctx, sys_messages, "SYSTEM: List not initialised or not dynamic (%s).\n", "qsort");
  sortjob j;
  j.ctx = ctx;
  j.nkeys = 1;
  j.keytype[0] = basetype(kvmod_ni()->getlisttype(l));
  j.extra = slot(ctx, 3);
  int st = 0;
  j.user =
      findcomparator(ctx, byname ? argptr<const char>(ctx, 1) : nullptr, byname ? nullptr : argptr<kvprocref>(ctx, 1),
                     byname, static_cast<int32_t>(slot(ctx, 2).i), j.keytype[0], &st);
  if (!j.user) return st;
  st = sortlistvalues(ctx, j, l, up);
  return st ? st : done(ctx, 5);
}

template <comparatorkind C, bool KeyList, bool OutList, bool WithSet>
int indexroutine(kvexecctx *ctx, void *) {
  return runindexform(ctx, {C, KeyList, OutList, WithSet});
}

}  // namespace

namespace syssort {

int sortarray(kvexecctx *ctx, void *) {
  const int st = sortarrayinplace(ctx, argbool(ctx, 0), argptr<kvarray>(ctx, 1));
  return st ? st : done(ctx, 2);
}
int sortlist(kvexecctx *ctx, void *) {
  const int st = sortlistinplace(ctx, argbool(ctx, 0), argptr<kvlist>(ctx, 1));
  return st ? st : done(ctx, 2);
}
int indexarray(kvexecctx *ctx, void *cv) { return indexroutine<kNoComparator, false, false, false>(ctx, cv); }
int indexarrayset(kvexecctx *ctx, void *cv) { return indexroutine<kNoComparator, false, false, true>(ctx, cv); }
int indexlist(kvexecctx *ctx, void *cv) { return indexroutine<kNoComparator, false, true, false>(ctx, cv); }
int indexlistset(kvexecctx *ctx, void *cv) { return indexroutine<kNoComparator, false, true, true>(ctx, cv); }
int keysarray(kvexecctx *ctx, void *cv) { return indexroutine<kNoComparator, true, false, false>(ctx, cv); }
int keysarrayset(kvexecctx *ctx, void *cv) { return indexroutine<kNoComparator, true, false, true>(ctx, cv); }
int keyslist(kvexecctx *ctx, void *cv) { return indexroutine<kNoComparator, true, true, false>(ctx, cv); }
int keyslistset(kvexecctx *ctx, void *cv) { return indexroutine<kNoComparator, true, true, true>(ctx, cv); }
int namedarray(kvexecctx *ctx, void *cv) { return indexroutine<kByName, false, false, false>(ctx, cv); }
int namedarrayset(kvexecctx *ctx, void *cv) { return indexroutine<kByName, false, false, true>(ctx, cv); }
int namedlist(kvexecctx *ctx, void *cv) { return indexroutine<kByName, false, true, false>(ctx, cv); }
int namedlistset(kvexecctx *ctx, void *cv) { return indexroutine<kByName, false, true, true>(ctx, cv); }
int refarray(kvexecctx *ctx, void *cv) { return indexroutine<kByReference, false, false, false>(ctx, cv); }
int refarrayset(kvexecctx *ctx, void *cv) { return indexroutine<kByReference, false, false, true>(ctx, cv); }
int reflist(kvexecctx *ctx, void *cv) { return indexroutine<kByReference, false, true, false>(ctx, cv); }
int reflistset(kvexecctx *ctx, void *cv) { return indexroutine<kByReference, false, true, true>(ctx, cv); }
int namedinplace(kvexecctx *ctx, void *) { return runlistcomparator(ctx, true); }
int refinplace(kvexecctx *ctx, void *) { return runlistcomparator(ctx, false); }

}  // namespace syssort
