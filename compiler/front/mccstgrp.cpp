// Constant groups: each distinct constant set or list of basic elements becomes one
// hidden symbol whose name encodes its contents, so that equal constants share one
// symbol, one record and one initialisation. Also the sorting of case values.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"

namespace {

// Base-36 text of a length (never negative).
std::string base36(size_t v) {
  char buf[16];
  return fmtbase36(buf, static_cast<int32_t>(v), 0);
}

// Flattens the list into a vector in list order; the nodes themselves are shared, not copied.
std::vector<exprnode *> items(kvlstcell *l) {
  std::vector<exprnode *> v;
  for (; l; l = l->next) v.push_back(static_cast<exprnode *>(l->item));
  return v;
}

const char *intern(const std::string &text) { return mcinternl(text.data(), text.size()); }

}  // namespace

// The name follows list order, so the same integers in another order get another name; callers
// must fix the order first.
const char *name_intgrp(char kind, kvlstcell *elements, int) {
  std::string n{kind, 'i'};
  for (exprnode *e : items(elements)) {
    char buf[16];
    n += fmtbase36(buf, static_cast<int32_t>(e->aux), 1);
  }
  return intern(n);
}

// After the prefix, each nonzero value is a mask byte followed by its nonzero bytes, highest
// first. 1.0 is 3F F0 and six zero bytes, so it becomes 03 3F F0; 2.0 becomes 01 40.
const char *name_dblgrp(char kind, kvlstcell *elements, int) {
  std::string n{kind, 'r', '\xff'};
  for (exprnode *e : items(elements)) {
    double d = e->f[0].r;
    // This code reads back as the bit pattern of a NaN, so it cannot clash with an ordinary
    // number.
    if (d == 0.0) {  // 0.0 and -0.0 alike
      n += "\x03\xff\xff";
      continue;
    }
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    unsigned char mask = 0;
    std::string bytes;
    for (int i = 0; i < 8; ++i) {
      auto b = static_cast<unsigned char>(bits >> (56 - 8 * i));
      if (b) {
        mask |= static_cast<unsigned char>(1u << i);
        bytes += static_cast<char>(b);
      }
    }
    n += static_cast<char>(mask);
    n += bytes;
  }
  return intern(n);
}

// Packs up to five values per byte: the low three bits hold the count, the upper five the values.
// True, false, true gives 3 + 8 + 32 = 43. The count keeps a lone true (9) apart from true, false
// (10).
const char *name_loggrp(char kind, kvlstcell *elements, int) {
  std::string n{kind, 'b', '\xff'};
  std::vector<exprnode *> v = items(elements);
  for (size_t i = 0; i < v.size(); i += 5) {
    size_t count = std::min<size_t>(5, v.size() - i);
    unsigned b = static_cast<unsigned>(count);
    for (size_t j = 0; j < count; ++j)
      if (v[i + j]->aux & 0xff) b |= 1u << (3 + j);
    n += static_cast<char>(b);
  }
  return intern(n);
}

// Each text is preceded by its length, padded to the width of the longest one, so digits or spaces
// inside a text cannot be taken for a length. "ab" and "c" give "2 2ab1c" after the prefix. A null
// text is named like an empty one.
const char *name_strgrp(char kind, kvlstcell *elements, int) {
  std::vector<exprnode *> v = items(elements);
  size_t longest = 0;
  for (exprnode *e : v) longest = std::max(longest, e->f[0].s ? std::strlen(e->f[0].s) : 0);
  std::string width = base36(longest);
  std::string n{kind, 's'};
  n += width + " ";
  for (exprnode *e : v) {
    const char *s = e->f[0].s ? e->f[0].s : "";
    std::string len = base36(std::strlen(s));
    len.resize(width.size(), ' ');
    n += len + s;
  }
  return intern(n);
}

const char *name_cstgrp(char kind, uint32_t eltype, kvlstcell *elements) {
  int count = lstlen(elements);
  switch (eltype) {
    case EXT_INT:
      return name_intgrp(kind, elements, count);
    case EXT_REAL:
      return name_dblgrp(kind, elements, count);
    case EXT_STRING:
      return name_strgrp(kind, elements, count);
    case EXT_BOOL:
      return name_loggrp(kind, elements, count);
    default:
      return nullptr;
  }
}

// Returns the node itself unless it is a nonempty level-0 list of basic type whose elements are
// all constants.
exprnode *cstlistgrp(exprnode *e) {
  if (!e || expgroup(e) != EXP_CONST || explevelof(e) || expstruct(e) != EXS_LIST) return e;
  uint32_t t = exptype(e);
  if (t < EXT_INT || t > EXT_BOOL || !e->f[0].l) return e;
  for (kvlstcell *c = e->f[0].l; c; c = c->next)
    if (!c->item || expgroup(static_cast<exprnode *>(c->item)) != EXP_CONST) return e;
  // The elements are stored newest first: name them in source order.
  e->f[0].l = lstrev(e->f[0].l);
  const char *name = name_cstgrp('[', t, e->f[0].l);
  // Restores the stored order, since this node may be kept as the symbol's value.
  e->f[0].l = lstrev(e->f[0].l);
  kvhte *s = nameconstlist(name, t, 0);
  auto *r = static_cast<kvmcsetrec *>(s->value.ptr);
  // The first list with a given name supplies the value; later equal ones only refer to it.
  if (!r->cstvalue) r->cstvalue = e;
  return mkexp_symref(s);
}

// Sorts ascending and drops duplicates, lowering the count for each. Values 3, 1, 3 with parallel
// a, b, c become 1, 3 with b, a and count 2. The input cells are freed, so callers must continue
// with the returned list.
kvlstcell *sortcstlist(uint32_t t, kvlstcell *values, int *count, kvlstcell **parallel) {
  if (!values || !values->next) return values;
  std::vector<exprnode *> v = items(values);
  std::vector<void *> p;
  for (kvlstcell *c = parallel ? *parallel : nullptr; c; c = c->next) p.push_back(c->item);
  // Pads with nulls when the parallel list is absent or shorter, so every position can be indexed
  // below.
  p.resize(v.size());
  auto less = [t](const exprnode *a, const exprnode *b) {
    switch (t) {
      case EXT_REAL:
        return a->f[0].r < b->f[0].r;
      case EXT_STRING:
        return std::strcmp(a->f[0].s ? a->f[0].s : "", b->f[0].s ? b->f[0].s : "") < 0;
      default:
        return static_cast<int32_t>(a->aux) < static_cast<int32_t>(b->aux);
    }
  };
  // Strings match by pointer here, although they are ordered by text.
  auto same = [t](const exprnode *a, const exprnode *b) {
    switch (t) {
      case EXT_REAL:
        return a->f[0].r == b->f[0].r;
      case EXT_STRING:
        return a->f[0].s == b->f[0].s;
      default:
        return a->aux == b->aux;
    }
  };
  std::vector<size_t> order(v.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting positions lets both lists follow one order; stability makes the earliest duplicate,
  // with its parallel item, the one kept.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(v[a], v[b]); });
  lstfree(&kvmcs.pool, values, 0);
  if (parallel) lstfree(&kvmcs.pool, *parallel, 0);
  kvlstcell *out = nullptr, *pout = nullptr;
  exprnode *prev = nullptr;
  std::vector<size_t> kept;
  for (size_t i : order) {
    if (prev && same(prev, v[i])) {
      --*count;
      continue;
    }
    prev = v[i];
    kept.push_back(i);
  }
  // Cells are added at the head, so walking backwards leaves the smallest value first.
  for (size_t j = kept.size(); j-- > 0;) {
    out = lstcons(&kvmcs.pool, v[kept[j]], out);
    pout = lstcons(&kvmcs.pool, p[kept[j]], pout);
  }
  if (parallel) *parallel = pout;
  return out;
}
