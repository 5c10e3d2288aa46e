// Writer of the text data format: labels of an initialisations to block written to the
// current output, merged into the old content of the file when the driver kept it.
// Not for: the lexical layer (txtinit_lex.cpp) or the reader (txtinit_read.cpp).
#include <algorithm>
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

#include "kvnls.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/txtinit.h"
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/arrays.h"
#include "runtime/values/drv_bin.h"
#include "runtime/values/lists.h"
#include "runtime/values/records.h"
#include "runtime/values/refs.h"
#include "runtime/values/unions.h"
#include "runtime/values/valmodel.h"

namespace {

// Containers break their line once this many characters were written on it.
constexpr int kvlinebreak = 75;
// Module values are printed into a buffer of this size first.
constexpr int kvtextbuf = 512;
// Encoding ids from this one on need a header in a new file.
constexpr int kvfirstheaderenc = 6;

// Characters the value writers emitted on this thread, and the count at the start of the
// line that the last container break began. A container measures its line from its "["
// or from the last break, whichever came later, nested values included.
struct linepos {
  long written = 0;
  long linestart = 0;
};
thread_local linepos kvline;

// Counts n characters written (a failed print counts none).
int emitted(int n) {
  if (n > 0) kvline.written += n;
  return n;
}

int put(kvexecctx *ctx, const char *text) {
  size_t n = std::strlen(text);
  kvwrite_bytes(ctx, text, static_cast<int>(n));
  return emitted(static_cast<int>(n));
}

int wrongtype(kvexecctx *ctx, const char *where) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, where);
  return 0;
}

bool istextchar(int c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= 0x20 && u < 0x7f && u != '"' && u != '\'' && u != '\\');
}

bool isbare(const char *s) {
  auto u = static_cast<unsigned char>(s[0]);
  if (!((u < 0x80 && (KVCTYPE(s[0]) & KVCT_ALPHA)) || s[0] == '_')) return false;
  for (const char *word : {"true", "TRUE", "false", "FALSE", "inf", "INF", "nan", "NAN"})
    if (std::strcmp(s, word) == 0) return false;
  for (const char *p = s + 1; *p; p++)
    if (!kvtxt_isword(*p)) return false;
  return true;
}

const char *escape_letter(char c) {
  switch (c) {
    case 7:
      return "a";
    case 8:
      return "b";
    case 9:
      return "t";
    case 10:
      return "n";
    case 11:
      return "v";
    case 12:
      return "f";
    case 13:
      return "r";
    case '"':
      return "\"";
    case '\\':
      return "\\";
    default:
      return nullptr;
  }
}

std::string escaped(const char *s) {
  std::string out = "\"";
  for (const char *p = s; *p; p++) {
    if (istextchar(*p) || *p == '\'') {
      out += *p;
      continue;
    }
    out += '\\';
    if (const char *letter = escape_letter(*p)) {
      out += letter;
      continue;
    }
    char code[8];
    bool digit_follows = p[1] >= '0' && p[1] <= '9';
    std::snprintf(code, sizeof code, digit_follows ? "%03o" : "%o", static_cast<unsigned char>(*p));
    out += code;
  }
  return out + "\"";
}

}  // namespace

// The text writer: bare, single-quoted, double-quoted or escaped.
int kvtxt_writetext(kvexecctx *ctx, const char *s) {
  if (!s || !*s) return put(ctx, "''");
  if (isbare(s)) return put(ctx, s);
  bool textonly = true, quotesonly = true;
  for (const char *p = s; *p; p++) {
    if (istextchar(*p)) continue;
    textonly = false;
    if (*p != '\'') quotesonly = false;
  }
  if (textonly) return put(ctx, ("'" + std::string(s) + "'").c_str());
  if (quotesonly) return put(ctx, ("\"" + std::string(s) + "\"").c_str());
  return put(ctx, escaped(s).c_str());
}

namespace {

int writeval(kvexecctx *ctx, uint32_t t, void *v, const uint32_t *d);

// A cell, element or field value as the writers pass it on: the object for the model's
// types, else the value's cell.
void *elemarg(uint32_t et, kvvalue *v) { return kvtwbase(et) >= KV_TYP_FIRSTUSER ? v->p : v; }

// Separators between the elements of one container, which opens where it is made
// (before its "[", so that the bracket counts once).
struct container {
  kvexecctx *ctx;
  long open = kvline.written;
  bool first = true;

  // Characters on the line since the container's "[" or the last break.
  long count() const { return kvline.written - std::max(open, kvline.linestart); }
  void sep() {
    if (first) {
      first = false;
      return;
    }
    if (count() < kvlinebreak) {
      put(ctx, " ");
    } else {
      put(ctx, "\n ");
      kvline.linestart = kvline.written - 2;  // the count restarts at 2
    }
  }
  void element(uint32_t t, void *v, const uint32_t *d) {
    sep();
    writeval(ctx, t, v, d);
  }
  // The characters written since the container opened.
  int total() const { return static_cast<int>(kvline.written - open); }
};

int writemodval(kvexecctx *ctx, uint32_t t, void *obj) {
  std::string text;
  if (kvvaltext(ctx, t, obj, kvtextbuf, &text) < 0) return put(ctx, "?");
  return kvtxt_writetext(ctx, text.c_str());
}

int writeunion(kvexecctx *ctx, kvunion *u) {
  kvvalue v{};
  int held = (u && kvunheld(u)) ? kvgetunvalue(ctx, u, &v) : -1;
  if (held > 0) {
    auto tw = static_cast<uint32_t>(held);
    uint32_t base = kvtwbase(tw);
    bool scalar = kvbin_kind(tw) == 0 || kvbin_kind(tw) == 0x1000;
    const kvutype *ut = base >= KV_TYP_FIRSTUSER ? kvtypeentry(ctx, tw) : nullptr;
    if (scalar && ((base >= KV_TYP_INT && base <= KV_TYP_BOOL) || (ut && ut->type == 0)))
      return writeval(ctx, base | 0x1000u, base >= KV_TYP_FIRSTUSER ? v.p : &v, nullptr);
  }
  return put(ctx, "?");
}

int writerecord(kvexecctx *ctx, uint32_t t, void *rec, const uint32_t *d) {
  if (!kvbin_hasfieldlist(t)) return put(ctx, "?");
  const uint32_t *list = kvbin_fieldlist(d, t);
  uint32_t k = list[0];
  container c{ctx};
  if (k >= 2) put(ctx, "[");
  for (uint32_t i = 1; i <= k; i++) {
    kvvalue v{};
    kvgetfieldval(ctx, static_cast<int>(kvtwbase(t)), rec, static_cast<int>((list[i] >> 12) & 0x3ff), &v);
    uint32_t ft = kvbin_fieldscalar(list[i]);
    c.element(ft, elemarg(ft, &v), &list[i]);
  }
  if (k >= 2) put(ctx, "]");
  return c.total();
}

// A reference cursor: the value it designates.
int writeref(kvexecctx *ctx, uint32_t t, kvutype *ut, kvrefcsr *e, const uint32_t *d) {
  if (!e) return put(ctx, "?");
  kvtxtrefvalue rv(ut, t, d);
  return writeval(ctx, rv.type(), e->value, rv.descriptors());
}

int writetyped(kvexecctx *ctx, uint32_t t, void *obj, const uint32_t *d) {
  kvutype *ut = kvtypeentry(ctx, t);
  if (!ut) return put(ctx, "?");
  uint32_t w = ut->type;
  if (w == 0) return writemodval(ctx, t, obj);
  switch (kvtwkind(w)) {
    case KV_TYP_UNION:
      return writeunion(ctx, static_cast<kvunion *>(obj));
    case KV_TYP_RECORD:
      return writerecord(ctx, t, obj, d);
    case KV_TYP_REFCURSOR:
      return writeref(ctx, t, ut, static_cast<kvrefcsr *>(obj), d);
    default:
      return writeval(ctx, (w & 0x1ffff) | (t & 0xffc00000u), obj, d);
  }
}

// v: the value's cell (basic types) or the object (types of the model).
int writescalar(kvexecctx *ctx, uint32_t t, void *v, const uint32_t *d) {
  auto *cell = static_cast<kvvalue *>(v);
  int32_t i = 0;  // an integer or boolean cell may be a 4-byte one: read as the reader stores
  if (kvtwbase(t) == KV_TYP_INT || kvtwbase(t) == KV_TYP_BOOL) std::memcpy(&i, v, sizeof i);
  switch (kvtwbase(t)) {
    case KV_TYP_INT:
      return emitted(kvprintf(ctx, "%d", i));
    case KV_TYP_REAL:
      return emitted(kvprintf(ctx, "%r", cell->r));
    case KV_TYP_STRING:
      return kvtxt_writetext(ctx, cell->s);
    case KV_TYP_BOOL:
      return put(ctx, i ? "true" : "false");
    default:
      break;
  }
  if (kvtwbase(t) < KV_TYP_FIRSTUSER) return wrongtype(ctx, "write");
  return writetyped(ctx, t, v, d);
}

int writeset(kvexecctx *ctx, uint32_t t, kvset *s, const uint32_t *d) {
  if (kvtwbase(s->type) != kvtwbase(t)) return wrongtype(ctx, "writeset");
  uint32_t et = kvbin_elemword(t);
  container c{ctx};
  put(ctx, "[");
  kvvalue v{};
  if (kvsetishashed(s)) {
    for (uint32_t i = 1; i <= s->size; i++)
      if (kvgetelsetval(ctx, s, static_cast<int>(i), &v)) c.element(et, elemarg(et, &v), d);
  } else {
    if (s->size >= 1) emitted(kvprintf(ctx, "%d", s->first));
    if (s->size >= 2) emitted(kvprintf(ctx, " %d", kvsetlast(s)));
  }
  put(ctx, "]");
  return c.total();
}

// A tuple is no container of its own: its separators measure the line of `c`.
void writetuple(const container &c, kvarray *lead, const int *tuple) {
  put(c.ctx, "(");
  container inner{c.ctx, c.open};
  for (int k = 0; k < lead->nbdim; k++) {
    kvvalue v{};
    kvgetelsetval(c.ctx, lead->sets[k], tuple[k], &v);
    uint32_t it = kvbin_elemword(lead->sets[k]->type);
    inner.element(it, elemarg(it, &v), nullptr);
  }
  put(c.ctx, ") ");
}

int writearray(kvexecctx *ctx, uint32_t t, kvarray *a, const uint32_t *d) {
  if (kvarrbase(a) != kvtwbase(t)) return wrongtype(ctx, "writetab");
  uint32_t et = kvbin_elemword(t);  // an array of records keeps the offset of its field list
  container c{ctx};
  put(ctx, "[");
  kvarrwritecells(ctx, t, a, [&](const int *tuple, bool withtuple, kvvalue v) {
    c.sep();
    if (withtuple) writetuple(c, a, tuple);
    writeval(ctx, et, elemarg(et, &v), d);
  });
  put(ctx, "]");
  return c.total();
}

// Arrays sharing their index sets, walked together in index order.
int writegroup(kvexecctx *ctx, kvlist *l) {
  std::vector<kvarray *> arrays = kvbin_grouparrays(ctx, l, "writelstab");
  container c{ctx};
  put(ctx, "[");
  size_t m = arrays.size();
  if (m > 0) {
    int n = arrays[0]->nbdim;
    std::vector<int> tuples(m * static_cast<size_t>(n));
    std::vector<bool> done(m);
    auto at = [&](size_t j) { return tuples.data() + j * static_cast<size_t>(n); };
    for (size_t j = 0; j < m; j++) done[j] = KVDAgetfirstarrtruentry(arrays[j], at(j)) != 0;
    for (;;) {
      size_t row = m;
      for (size_t j = 0; j < m; j++)
        if (!done[j] && (row == m || KVDAcmpindices(n, at(j), at(row)) < 0)) row = j;
      if (row == m) break;
      std::vector<int> rt(at(row), at(row) + n);
      c.sep();
      writetuple(c, arrays[0], rt.data());
      container values{ctx};
      put(ctx, "[");
      for (size_t j = 0; j < m; j++) {
        if (done[j] || KVDAcmpindices(n, at(j), rt.data()) != 0) {
          values.sep();
          put(ctx, "*");
          continue;
        }
        kvvalue cell{};
        kvarrgetcell(ctx, arrays[j], at(j), &cell);
        uint32_t et = kvarrbase(arrays[j]) | 0x1000u;
        values.element(et, elemarg(et, &cell), nullptr);
        done[j] = KVDAgetnextarrtruentry(arrays[j], at(j)) != 0;
      }
      put(ctx, "]");
    }
  }
  put(ctx, "]");
  return c.total();
}

int writelist(kvexecctx *ctx, uint32_t t, kvlist *l, const uint32_t *d) {
  if (kvtwbase(t) == 0) return writegroup(ctx, l);
  if (kvlistelt(l) != kvtwbase(t)) return wrongtype(ctx, "writeset");
  uint32_t et = kvbin_elemword(t);
  container c{ctx};
  put(ctx, "[");
  int type;
  kvvalue v;
  for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v))
    c.element(et, elemarg(et, &v), d);
  put(ctx, "]");
  return c.total();
}

int writeval(kvexecctx *ctx, uint32_t t, void *v, const uint32_t *d) {
  switch (kvbin_kind(t)) {
    case 0x1000:
      return writescalar(ctx, t, v, d);
    case KV_TYP_ARRAY:
      return writearray(ctx, t, static_cast<kvarray *>(v), d);
    case KV_TYP_SET:
      return writeset(ctx, t, static_cast<kvset *>(v), d);
    case KV_TYP_LIST:
      return writelist(ctx, t, static_cast<kvlist *>(v), d);
    default:
      return 0;
  }
}

struct outinfo {
  int flags = F_OUTPUT;
  const char *name = "";
};

outinfo output_info(kvexecctx *ctx) {
  outinfo o;
  kvgetstreaminfo(ctx, &o.flags, nullptr, nullptr, nullptr, &o.name);
  if (!o.name) o.name = "";
  return o;
}

void write_header(kvexecctx *ctx) {
  int enc = kvgetenc(ctx, F_OUTPUT);
  if (enc < kvfirstheaderenc) return;
  if (const char *name = QNLSgetencname(enc)) kvprintf(ctx, "!@encoding:%s\n", name);
}

void write_failed(kvexecctx *ctx, const char *label, const outinfo &out) {
  int which = F_INPUT, column = 0;
  unsigned line = 0;
  kvgetstreaminfo(ctx, &which, &line, &column, nullptr, nullptr);
  kverror(ctx, KVMSG_32_ERROR_WRITING_LABEL_FILE, label ? label : "", static_cast<int>(line), column, out.name);
  kvwrite_flush(ctx);
}

// Writes a label's value in place: false (reported) when nothing was written.
bool writelabel(kvexecctx *ctx, int i, const char **labels, uint32_t *types, void **values, const outinfo &out) {
  if (writeval(ctx, types[i], values[i], types) > 0) {
    values[i] = nullptr;
    return true;
  }
  write_failed(ctx, labels[i], out);
  return false;
}

int pendingcount(int count, void **values) {
  int pending = 0;
  for (int i = 0; i < count; i++) pending += values[i] != nullptr;
  return pending;
}

// Copies the old content, replacing the data of the block's labels. False when it
// stopped on an error (reported).
bool merge(kvexecctx *ctx, int count, const char **labels, uint32_t *types, void **values, const outinfo &out) {
  kvtxtlex lx{ctx, true};
  lx.skipsep(true);
  if (!lx.header && kvgetenc(ctx, F_OUTPUT) >= kvfirstheaderenc) {
    if (lx.lastout != '\n') put(ctx, "\n");  // a comment ending the head would swallow it
    write_header(ctx);
    lx.lastout = '\n';
  }
  std::vector<bool> written(static_cast<size_t>(count));
  while (pendingcount(count, values) > 0) {
    if (lx.skipsep() == 0) break;
    const char *label;
    int kind;
    if (!lx.readtext(&label, &kind)) {
      kvwrite_flush(ctx);
      return false;
    }
    if (kind) lx.lastout = 0;
    if (kind == '\'')
      kvprintf(ctx, "'%s'", label ? label : "");
    else if (kind == '"')
      kvtxt_writetext(ctx, label);
    if (lx.skipsep() != ':') break;
    lx.take();
    lx.skipsep();
    int i = -1;
    for (int k = 0; k < count && i < 0; k++)
      if (label && labels[k] == label) i = k;
    if (i >= 0 && values[i]) {
      lx.echo = false;
      lx.skipdata();
      lx.echo = true;
      if (!writelabel(ctx, i, labels, types, values, out)) return false;
      written[static_cast<size_t>(i)] = true;
      lx.lastout = 0;  // a value never ends its line
      continue;
    }
    if (i >= 0 && written[static_cast<size_t>(i)]) {
      int which = F_INPUT, column = 0;
      unsigned line = 0;
      kvgetstreaminfo(ctx, &which, &line, &column, nullptr, nullptr);
      kverror(ctx, KVMSG_30_DUPLICATE_LABEL_LINE_FILE, label, static_cast<int>(line), out.name);
    }
    lx.skipdata();
  }
  for (int c = lx.peek(); c != 0; c = lx.peek()) lx.take();
  // Appended labels start on a line of their own, whatever the old file ended with.
  if (lx.lastout != '\n' && pendingcount(count, values) > 0) put(ctx, "\n");
  return true;
}

}  // namespace

int kvtxtinitto(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values) {
  outinfo out = output_info(ctx);
  if (handle && (out.flags & KVDRV_BACKUP)) {
    if (!merge(ctx, count, labels, types, values, out)) return pendingcount(count, values);
  } else {
    write_header(ctx);
  }
  for (int i = 0; i < count; i++) {
    if (!values[i]) continue;
    kvtxt_writetext(ctx, labels[i]);
    put(ctx, ": ");
    if (!writelabel(ctx, i, labels, types, values, out)) break;
    put(ctx, "\n");
  }
  kvwrite_flush(ctx);
  return pendingcount(count, values);
}
