// Text values: the text object, its bytes inline or in a chunk of the text memory, the
// character machinery over UTF-8 (counts and the four-entry position cache) and the six
// type services of `text`. A failed growth leaves a text as it was: nothing is lost.
#include <cstring>

#include "kvmod_peer.h"
#include "sysmod.h"

namespace {

bool iscont(unsigned char b) { return (b & 0xc0) == 0x80; }

// Moves the bytes of a chunk text (len >= 8) inline and releases its chunk.
void toinline(syscontext *c, systext *t, int n) {
  const int k = static_cast<int>(t->store.chunk);
  char keep[8];
  std::memcpy(keep, chunkbytes(c->tm, k), static_cast<size_t>(n));
  keep[n] = 0;
  textmemfree(c, k);
  std::memcpy(t->store.bytes, keep, sizeof keep);
}

// Gives an inline text (or an empty one) a chunk for n bytes, keeping its inline bytes.
char *tochunk(kvexecctx *ctx, syscontext *c, systext *t, int n) {
  char keep[8];
  std::memcpy(keep, t->store.bytes, sizeof keep);
  uint32_t index = 0;
  if (textmemalloc(ctx, c, n + 1, &index) < 0) return nullptr;
  // The chunk's owner is the text's storage field: rewrite it now that the index is known.
  c->tm.words[index] = reinterpret_cast<uint64_t>(&t->store.chunk);
  t->store.chunk = index;
  char *p = chunkbytes(c->tm, static_cast<int>(index));
  std::memcpy(p, keep, static_cast<size_t>(t->len) + 1);
  return p;
}

bool toolong(kvexecctx *ctx, int64_t n) {
  if (n <= kTextMaxLen) return false;
  sysmsg(ctx, "SYSTEM: Text string too long.\n");
  return true;
}

}  // namespace

char *txtbytes(syscontext *c, systext *t) {
  return t->len <= kTextInlineMax ? t->store.bytes : chunkbytes(c->tm, static_cast<int>(t->store.chunk));
}

const char *txtread(syscontext *c, const systext *t) {
  return t && t->len > 0 ? txtbytes(c, const_cast<systext *>(t)) : "";
}

void txtdropslot(syscontext *c, systext *t) {
  if (t->cslot >= 0) c->poscache[t->cslot].owner = nullptr;
  t->cslot = -1;
}

char *txtreserve(kvexecctx *ctx, syscontext *c, systext *t, int64_t n64) {
  if (toolong(ctx, n64)) return nullptr;
  const int n = static_cast<int>(n64);
  t->nchars = -1;
  txtdropslot(c, t);
  if (n == t->len) return txtbytes(c, t);
  char *p = nullptr;
  if (n <= kTextInlineMax) {
    if (t->len > kTextInlineMax) toinline(c, t, n);
    p = t->store.bytes;
  } else if (t->len <= kTextInlineMax) {
    p = tochunk(ctx, c, t, n);
  } else {
    const int64_t need = chunkwords(static_cast<int64_t>(n) + 1);
    const int have = chunksize(c->tm, static_cast<int>(t->store.chunk));
    // Growth within the chunk's spare words, or a shrink of at most two words, stays put.
    const bool stays = need <= have && (n > t->len || have - need <= 2);
    if (stays || textmemresize(ctx, c, n + 1, &t->store.chunk) >= 0) p = txtbytes(c, t);
  }
  if (!p) return nullptr;  // the text keeps its length and bytes
  t->len = n;
  p[n] = 0;
  return p;
}

char *txtsetlen(kvexecctx *ctx, syscontext *c, systext *t, int64_t n) {
  if (toolong(ctx, n)) return nullptr;
  const bool outgrows = n > kTextInlineMax && t->len > kTextInlineMax &&
                        chunkwords(n + 1) > chunksize(c->tm, static_cast<int>(t->store.chunk));
  if (!outgrows) return txtreserve(ctx, c, t, n);
  // A fresh chunk instead of a resize: the old bytes need no copy. The old chunk goes
  // only once the new one stands, so a failure leaves the text whole.
  uint32_t fresh = 0;
  const int k = textmemalloc(ctx, c, static_cast<int>(n) + 1, &fresh);
  if (k < 0) return nullptr;
  textmemfree(c, static_cast<int>(t->store.chunk));
  c->tm.words[k] = reinterpret_cast<uint64_t>(&t->store.chunk);
  t->store.chunk = fresh;
  t->nchars = -1;
  txtdropslot(c, t);
  t->len = static_cast<int>(n);
  char *p = txtbytes(c, t);
  p[n] = 0;
  return p;
}

void txterase(syscontext *c, systext *t) {
  txtdropslot(c, t);
  if (t->len > kTextInlineMax) textmemfree(c, static_cast<int>(t->store.chunk));
  t->len = 0;
  t->nchars = 0;
  t->store.bytes[0] = 0;
}

int txtset(kvexecctx *ctx, syscontext *c, systext *t, const char *bytes, int n, int nchars) {
  if (n == 0) {
    txterase(c, t);
    return 0;
  }
  char *p = txtsetlen(ctx, c, t, n);
  if (!p) return kSysStop;
  std::memmove(p, bytes, static_cast<size_t>(n));
  p[n] = 0;
  t->nchars = nchars;
  return 0;
}

// ---- Characters ----

int txtcountchars(const char *s, int len) {
  int n = 0, i = 0;
  const auto *u = reinterpret_cast<const unsigned char *>(s);
  for (; i < len && (reinterpret_cast<uintptr_t>(u + i) & 3); ++i) n += !iscont(u[i]);
  for (; i + 4 <= len; i += 4) {
    uint32_t w;
    std::memcpy(&w, u + i, 4);
    if ((w & 0x80808080u) == 0) {
      n += 4;
    } else {
      n += !iscont(u[i]) + !iscont(u[i + 1]) + !iscont(u[i + 2]) + !iscont(u[i + 3]);
    }
  }
  for (; i < len; ++i) n += !iscont(u[i]);
  return n;
}

int txtgetnchars(syscontext *c, systext *t) {
  if (!t) return 0;
  if (t->nchars < 0) t->nchars = txtcountchars(txtread(c, t), t->len);
  return t->nchars;
}

namespace {

// From byte b standing on character ci, forward to character index.
int walkforward(const char *s, int len, int b, int ci, int index) {
  while (ci < index && b < len) {
    ++b;
    while (b < len && iscont(static_cast<unsigned char>(s[b]))) ++b;
    ++ci;
  }
  return b;
}

// From byte b standing on character ci, back to character index.
int walkback(const char *s, int b, int ci, int index) {
  while (ci > index && b > 0) {
    --b;
    while (b > 0 && iscont(static_cast<unsigned char>(s[b]))) --b;
    --ci;
  }
  return b;
}

int lastchar(const char *s, int len) {
  int b = len - 1;
  while (b > 0 && iscont(static_cast<unsigned char>(s[b]))) --b;
  return b;
}

}  // namespace

const char *txtutf8pos(const char *s, int len, int nchars, int index) {
  if (index <= 1 || len == 0) return s;
  if (index > nchars) return s + len;
  if (2 * static_cast<int64_t>(index) > nchars) return s + walkback(s, lastchar(s, len), nchars, index);
  return s + walkforward(s, len, 0, 1, index);
}

const char *txtcharpos(syscontext *c, systext *t, int index) {
  const char *s = txtread(c, t);
  const int len = txtlen(t);
  const int nchars = txtgetnchars(c, t);
  if (len <= 10) return txtutf8pos(s, len, nchars, index);
  if (index <= 1) return s;
  if (index > nchars) return s + len;
  if (t->cslot < 0) {
    int slot = -1;
    for (int i = 0; i < 4 && slot < 0; ++i)
      if (!c->poscache[i].owner) slot = i;
    if (slot < 0) {
      slot = 0;
      for (int i = 1; i < 4; ++i)
        if (c->poscache[i].stamp < c->poscache[slot].stamp) slot = i;
      c->poscache[slot].owner->cslot = -1;
    }
    c->poscache[slot] = sysposentry{t, 0, 1, 0};
    t->cslot = slot;
  }
  sysposentry &e = c->poscache[t->cslot];
  if (c->posstamp == 0)
    for (auto &other : c->poscache) other.stamp = 0;
  e.stamp = c->posstamp++;
  int b;
  if (index == e.ci) {
    b = e.byte;
  } else if (index > e.ci) {
    b = index - e.ci <= nchars - index ? walkforward(s, len, e.byte, e.ci, index)
                                       : walkback(s, lastchar(s, len), nchars, index);
  } else {
    b = 2 * static_cast<int64_t>(index) > e.ci ? walkback(s, e.byte, e.ci, index) : walkforward(s, len, 0, 1, index);
  }
  e.ci = index;
  e.byte = b;
  return s + b;
}

// ---- Objects ----

systext *txtnew(kvexecctx *ctx, syscontext *c) {
  auto *t = static_cast<systext *>(sysrecalloc(ctx, c, kPoolText, sizeof(systext)));
  if (t) *t = systext{1, 0, 0, -1, {}};
  return t;
}

systext *txtfrom(kvexecctx *ctx, syscontext *c, const char *bytes, int n, int nchars) {
  systext *t = txtnew(ctx, c);
  if (t && txtset(ctx, c, t, bytes, n, nchars) != 0) {
    txtrelease(c, t);
    return nullptr;
  }
  return t;
}

void txtrelease(syscontext *c, systext *t) {
  if (!t) return;
  --t->refs;
  if ((t->refs & ~kTextConst) != 0) return;
  txterase(c, t);
  sysrecfree(c, kPoolText, t);
}

int txtcmpbytes(const char *a, int alen, const char *b, int blen) {
  const int n = alen < blen ? alen : blen;
  const int r = std::memcmp(a, b, static_cast<size_t>(n));
  if (r) return r < 0 ? -1 : 1;
  return alen < blen ? -1 : alen > blen ? 1 : 0;
}

namespace {

// dst becomes a copy of src (not null, not empty); src's bytes are read after dst got its
// room, since making room may move every chunk.
int copyinto(kvexecctx *ctx, syscontext *c, systext *dst, systext *src) {
  if (dst == src) return 0;
  const int n = src->len;
  if (!txtsetlen(ctx, c, dst, n)) return 1;
  std::memcpy(txtbytes(c, dst), txtbytes(c, src), static_cast<size_t>(n) + 1);
  dst->nchars = src->nchars;
  return 0;
}

}  // namespace

void *txtcreate(kvexecctx *ctx, void *cv, void *obj, int mode) {
  auto *c = static_cast<syscontext *>(cv);
  auto *src = static_cast<systext *>(obj);
  mode &= KVDSO_MODE_MASK;
  if (mode == 0 && src) {
    ++src->refs;
    return src;
  }
  systext *t = txtnew(ctx, c);
  if (!t || mode != 0x2000) return t;
  if (src && src->len > 0 && copyinto(ctx, c, t, src) != 0) {
    txtrelease(c, t);
    return nullptr;
  }
  txtgetnchars(c, t);
  t->refs |= kTextConst;
  return t;
}

void txtdelete(kvexecctx *, void *cv, void *obj, int) {
  txtrelease(static_cast<syscontext *>(cv), static_cast<systext *>(obj));
}

int txtcopy(kvexecctx *ctx, void *cv, void *dst, void *src, int mode) {
  auto *c = static_cast<syscontext *>(cv);
  auto *s = static_cast<systext *>(src);
  mode &= KVDSO_MODE_MASK;
  if (mode == 0x3000) {
    *static_cast<int *>(dst) = kvmod_ni()->hashbytes(nullptr, 0, txtread(c, s), static_cast<size_t>(txtlen(s)) + 1);
    return 0;
  }
  if (mode != 0 && mode != 0x1000) return 1;
  auto *d = static_cast<systext *>(dst);
  if (!d || txtisconst(d)) return 1;
  if (txtlen(s) == 0) {
    txterase(c, d);
    return 0;
  }
  return copyinto(ctx, c, d, s);
}

int txtcompare(kvexecctx *, void *cv, void *a, void *b, int mode) {
  auto *c = static_cast<syscontext *>(cv);
  auto *x = static_cast<systext *>(a);
  auto *y = static_cast<systext *>(b);
  return syscmpanswer(txtcmpbytes(txtread(c, x), txtlen(x), txtread(c, y), txtlen(y)), mode);
}

int txttostring(kvexecctx *, void *cv, void *obj, char *buf, int size, int) {
  auto *c = static_cast<syscontext *>(cv);
  auto *t = static_cast<systext *>(obj);
  const int n = txtlen(t);
  if (n == 0) {
    if (size > 0) buf[0] = 0;
    return 0;
  }
  if (n >= size) return n;
  std::memcpy(buf, txtbytes(c, t), static_cast<size_t>(n) + 1);
  return n;
}

int txtfromstring(kvexecctx *ctx, void *cv, void *obj, const char *s, int mode, const char **end) {
  auto *c = static_cast<syscontext *>(cv);
  auto *t = static_cast<systext *>(obj);
  if (!t) return kSysStop;
  if (txtisconst(t)) return sysfail(ctx, "SYSTEM: Trying to modify a constant.\n");
  if (sysisrawrecord(mode)) {
    // The runtime's own record: the source text sits in the 8-byte word after "raw\0".
    systext *src;
    std::memcpy(&src, s + 8, sizeof src);
    if (end) *end = nullptr;
    if (txtlen(src) == 0) {
      txterase(c, t);
      return 0;
    }
    return txtcopy(ctx, c, t, src, mode & KVDSO_MODE_COPY) ? kSysStop : 0;  // a plain copy
  }
  if (!s) s = "";
  const size_t n = std::strlen(s);
  const int st = n > static_cast<size_t>(kTextMaxLen) ? (sysmsg(ctx, "SYSTEM: Text string too long.\n"), kSysStop)
                                                      : txtset(ctx, c, t, s, static_cast<int>(n), -1);
  if (end) *end = st ? s : s + n;
  return st;
}

// ---- Helpers of later routines ----

syscontext *sysgetctx(kvexecctx *ctx) {
  kvmod_peer peer;
  return kvmod_findpeer(ctx, "kvsystem", &peer) == 0 && peer.ctxcell ? static_cast<syscontext *>(*peer.ctxcell)
                                                                     : nullptr;
}

systext *txtclone(kvexecctx *ctx, syscontext *c, systext *t) {
  systext *copy = txtnew(ctx, c);
  if (copy && txtcopy(ctx, c, copy, t, 0) != 0) {
    txtrelease(c, copy);
    return nullptr;
  }
  return copy;
}

systext *txtslice(kvexecctx *ctx, syscontext *c, systext *src, const char *str, int offset, int n, int nchars) {
  systext *t = txtnew(ctx, c);
  if (!t) return nullptr;
  // src's bytes are read once t has its room: making room may move every chunk.
  char *p = n > 0 ? txtsetlen(ctx, c, t, n) : txtbytes(c, t);
  if (!p) {
    txtrelease(c, t);
    return nullptr;
  }
  // An empty slice copies nothing (its source may be no buffer at all).
  if (n > 0) std::memcpy(p, (src ? txtread(c, src) : str) + offset, static_cast<size_t>(n));
  p[n] = 0;
  t->nchars = nchars;
  return t;
}

int txtaddtolist(kvexecctx *ctx, syscontext *c, void *list, systext *src, int offset, int n) {
  systext *t = txtslice(ctx, c, src, nullptr, offset, n, -1);
  if (!t) return 1;
  kvvalue v;
  v.p = t;
  kvmod_ni()->addlistelt(ctx, static_cast<kvlist *>(list), c->texttype, &v);
  txtrelease(c, t);  // the list holds its own reference
  return 0;
}

uint32_t sysbufread(void *, sysbytequeue *q, char *dst, uint32_t n) {
  const uint32_t handed = n < q->count ? n : q->count;
  if (handed == 0) return 0;
  std::memcpy(dst, q->bytes, handed);
  std::memmove(q->bytes, q->bytes + handed, q->count - handed);
  q->count -= handed;
  return handed;
}
