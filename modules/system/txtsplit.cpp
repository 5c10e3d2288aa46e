// Joining the elements of a list or set into one text, and splitting a text into a list
// of texts at a separator or into characters, from the front or, with a negative count,
// from the back.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "kvda_const.h"
#include "sysmod.h"
#include "txtargs.h"
#include "txtfmt.h"
#include "txtroutines.h"

namespace {

// ---- Joining ----

constexpr int kSplitRingMax = 500;

// Writes one element in its own type's form to the current output: true on success.
bool printelement(kvexecctx *ctx, syscontext *c, const fmtvalue &v) {
  const int base = v.type & KV_TYP_BASEMASK;
  const bool plain = (v.type & 0xf000) == 0 || (v.type & 0xf000) == 0x1000;
  char buf[128];
  int n = -1;
  const char *bytes = buf;
  if (plain && base == KV_TYP_INT) {
    n = std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(v.bits));
  } else if (plain && base == KV_TYP_REAL) {
    double d;
    std::memcpy(&d, &v.bits, sizeof d);
    n = kvmod_ni()->fmtreal(ctx, buf, sizeof buf, nullptr, d);
  } else if (plain && base == KV_TYP_BOOL) {
    bytes = v.bits ? "true" : "false";
    n = static_cast<int>(std::strlen(bytes));
  } else if (plain && (base == KV_TYP_STRING || base == c->texttype)) {
    const void *p = reinterpret_cast<const void *>(static_cast<uintptr_t>(v.bits));
    bytes =
        base == KV_TYP_STRING ? (p ? static_cast<const char *>(p) : "") : txtread(c, static_cast<const systext *>(p));
    n = base == KV_TYP_STRING ? static_cast<int>(std::strlen(bytes)) : txtlen(static_cast<const systext *>(p));
  } else {
    char fmt[16];
    printformat(v.type, fmt, sizeof fmt);
    return kvmod_ni()->printval(ctx, fmt, v.bits) == 0;
  }
  return n >= 0 && (n == 0 || kvmod_ni()->write_bytes(ctx, bytes, n) == 0);
}

// The elements [first, first + count) of those given, n > 0 the first n, n < 0 the last.
void pick(int size, int n, int &first, int &count) {
  const int want = n == 0 || n >= size || n <= -size ? size : (n > 0 ? n : -n);
  first = n < 0 ? size - want : 0;
  count = want;
}

std::vector<fmtvalue> listelements(kvlist *list, int n) {
  const int size = kvmod_ni()->getlistsize(list);
  int first = 0, count = 0;
  pick(size, n, first, count);
  std::vector<fmtvalue> out;
  void *at = nullptr;
  for (int i = 0; i < first + count; ++i) {
    fmtvalue v{};
    kvvalue cell{};
    at = kvmod_ni()->getnextlistelt(list, at, &v.type, &cell);
    std::memcpy(&v.bits, &cell, sizeof v.bits);
    if (i >= first) out.push_back(v);
  }
  return out;
}

std::vector<fmtvalue> setelements(kvexecctx *ctx, kvset *set, int n) {
  const int size = kvmod_ni()->getsetsize(set);
  const int type = kvmod_ni()->getsettype(set);
  const int start = kvmod_ni()->getfirstsetndx(set);
  int first = 0, count = 0;
  pick(size, n, first, count);
  std::vector<fmtvalue> out;
  for (int i = first; i < first + count; ++i) {
    kvvalue cell{};
    kvmod_ni()->getelsetval(ctx, set, start + i, &cell);
    fmtvalue v{type, 0};
    std::memcpy(&v.bits, &cell, sizeof v.bits);
    out.push_back(v);
  }
  return out;
}

int joinvalues(kvexecctx *ctx, syscontext *c, const std::vector<fmtvalue> &values, const char *sep, int nargs) {
  if (values.empty()) return result(ctx, nargs, nullptr);
  const size_t seplen = sep ? std::strlen(sep) : 0;
  std::vector<char> bytes;
  const int status = sysprintblock(ctx, bytes, [&] {
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0 && seplen > 0 && kvmod_ni()->write_bytes(ctx, sep, static_cast<int>(seplen)) != 0) return false;
      if (!printelement(ctx, c, values[i])) return false;
    }
    return true;
  });
  if (status != kPrintDone) return sysfail(ctx, "SYSTEM: Text conversion failed.\n");
  if (bytes.size() > static_cast<size_t>(kTextMaxLen)) return sysfail(ctx, "SYSTEM: Text string too long.\n");
  return made(ctx, nargs, txtslice(ctx, c, nullptr, bytes.data(), 0, static_cast<int>(bytes.size()), -1));
}

// (collection, separator, n) in any of the four forms: the missing ones are "," and 0.
int join(kvexecctx *ctx, syscontext *c, bool isset, bool hassep, bool hascount) {
  void *collection = argtext(ctx, 0);
  const char *sep = hassep ? argstr(ctx, 1) : ",";
  const int n = hascount ? argint(ctx, hassep ? 2 : 1) : 0;
  const int nargs = 1 + (hassep ? 1 : 0) + (hascount ? 1 : 0);
  if (!collection) return sysfail(ctx, "SYSTEM: Object not initialised.\n");
  try {
    const std::vector<fmtvalue> values = isset ? setelements(ctx, static_cast<kvset *>(collection), n)
                                               : listelements(static_cast<kvlist *>(collection), n);
    return joinvalues(ctx, c, values, sep, nargs);
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}

// ---- Splitting ----

// Where the pieces of a split begin and end, in bytes.
struct pieces {
  std::vector<int> starts, ends;
  void add(int from, int to) {
    starts.push_back(from);
    ends.push_back(to);
  }
};

// Byte offsets of the separator's occurrences (or of the characters, for an empty one).
int nextcut(const char *s, int len, int from, const char *sep, int seplen) {
  if (seplen == 0) {
    int b = from + 1;
    while (b < len && (static_cast<unsigned char>(s[b]) & 0xc0) == 0x80) ++b;
    return b < len ? b : -1;
  }
  const void *at = seplen == 1 ? std::memchr(s + from, sep[0], static_cast<size_t>(len - from))
                               : memmem(s + from, static_cast<size_t>(len - from), sep, static_cast<size_t>(seplen));
  return at ? static_cast<int>(static_cast<const char *>(at) - s) : -1;
}

// Cuts from the front, at most maxcuts times (no limit when negative).
void splitfront(const char *s, int len, const char *sep, int seplen, int maxcuts, pieces &out) {
  int from = 0;
  for (int cuts = 0; maxcuts < 0 || cuts < maxcuts; ++cuts) {
    const int at = nextcut(s, len, from, sep, seplen);
    if (at < 0) break;
    out.add(from, at);
    from = at + seplen;
  }
  out.add(from, len);
}

// Cuts at the last |n| - 1 separators: one scan keeps the starts of the last |n| pieces
// in a ring.
void splitback(const char *s, int len, const char *sep, int seplen, int keep, pieces &out) {
  std::vector<int> ring(static_cast<size_t>(keep)), cutat(static_cast<size_t>(keep));
  int count = 0, from = 0;
  for (int at; (at = nextcut(s, len, from, sep, seplen)) >= 0; from = at + seplen) {
    ring[static_cast<size_t>(count % keep)] = at + seplen;  // a piece begins after each cut
    cutat[static_cast<size_t>(count % keep)] = at;
    ++count;
  }
  const int cuts = count < keep - 1 ? count : keep - 1;
  int prevstart = 0;
  for (int k = count - cuts; k < count; ++k) {
    const size_t slot = static_cast<size_t>(k % keep);
    out.add(prevstart, cutat[slot]);
    prevstart = ring[slot];
  }
  out.add(prevstart, len);
}

int splitinto(kvexecctx *ctx, syscontext *c, systext *t, const char *sep, int n, int nargs) {
  c->status = 0;
  // The count of pieces from the back, unsigned: the smallest integer has no negation in
  // an int, and a count of up to 2^31 is shown as it stands.
  const unsigned fromback = 0u - static_cast<unsigned>(n);
  if (n < -1 && fromback > static_cast<unsigned>(kSplitRingMax))
    return kvmod_error(ctx, sys_messages, "SYSTEM: Too many items for split (%u>%d).\n", fromback, kSplitRingMax);
  void *list = kvmod_ni()->newobj(ctx, c->texttype | KV_TYP_LIST, nullptr);
  if (!list) return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  kvmod_top(ctx) -= nargs - 1;
  kvmod_top(ctx)->p = list;  // the result from here on: pieces added before a failure stay
  const int len = txtlen(t);
  if (len == 0) return 0;
  const int seplen = sep ? static_cast<int>(std::strlen(sep)) : 0;
  pieces cut;
  const char *s = txtread(c, t);
  if (n == 1 || n == -1)
    cut.add(0, len);
  else if (n < -1)
    splitback(s, len, sep, seplen, -n, cut);
  else
    splitfront(s, len, sep, seplen, n == 0 ? -1 : n - 1, cut);
  for (size_t i = 0; i < cut.starts.size(); ++i)
    if (txtaddtolist(ctx, c, list, t, cut.starts[i], cut.ends[i] - cut.starts[i]) != 0) return kSysStop;
  return 0;
}

}  // namespace

namespace sysedit {

int joinlist(kvexecctx *ctx, void *cv) { return join(ctx, sysc(cv), false, true, true); }
int joinlistsep(kvexecctx *ctx, void *cv) { return join(ctx, sysc(cv), false, true, false); }
int joinlistcount(kvexecctx *ctx, void *cv) { return join(ctx, sysc(cv), false, false, true); }
int joinlistall(kvexecctx *ctx, void *cv) { return join(ctx, sysc(cv), false, false, false); }
int joinset(kvexecctx *ctx, void *cv) { return join(ctx, sysc(cv), true, true, true); }
int joinsetsep(kvexecctx *ctx, void *cv) { return join(ctx, sysc(cv), true, true, false); }
int joinsetcount(kvexecctx *ctx, void *cv) { return join(ctx, sysc(cv), true, false, true); }
int joinsetall(kvexecctx *ctx, void *cv) { return join(ctx, sysc(cv), true, false, false); }

int splitcount(kvexecctx *ctx, void *cv) {
  return splitinto(ctx, sysc(cv), argtext(ctx, 0), argstr(ctx, 1), argint(ctx, 2), 3);
}
int splitall(kvexecctx *ctx, void *cv) { return splitinto(ctx, sysc(cv), argtext(ctx, 0), argstr(ctx, 1), 0, 2); }

}  // namespace sysedit
