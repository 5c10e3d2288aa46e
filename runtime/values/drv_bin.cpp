// The `bin` driver's open, close and label routines, the canonical token encodings and
// the writer of initialisations blocks (`initialisations to`). Not for reading tokens
// back (drv_binread.cpp).
#include "runtime/values/drv_bin.h"

#include <strings.h>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/records.h"
#include "runtime/values/unions.h"
#include "runtime/values/valmodel.h"

// ---- Encodings ----

size_t kvbin_encint(uint8_t *out, int32_t v) {
  // The shortest form comes first: 0 to 31 is the whole byte, with the value in its low five bits.
  // The result is the number of bytes written to out.
  if (v >= 0 && v <= 31) {
    out[0] = static_cast<uint8_t>(v);
    return 1;
  }
  if (v < 0 && v >= -32) {
    // -1 to -32 are stored as 0 to 31, so -5 puts 4 in the low bits.
    out[0] = static_cast<uint8_t>(KVBIN_NEGINT | (-1 - v));
    return 1;
  }
  // The magnitude in 32 unsigned bits: -2147483648 gives 00 00 00 80.
  uint32_t mag = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  // The lowest byte always counts; higher ones count while something is left above, so 300, or
  // 0x012c, takes two.
  size_t n = 1;
  while (n < 4 && (mag >> (8 * n)) != 0) n++;
  // Bit 3 holds the sign and the bits below it the byte count less one. 300 gives KVBIN_INT | 1,
  // then 2c 01 with the low byte first; -300 differs only by the 0x08.
  out[0] = static_cast<uint8_t>(KVBIN_INT | (v < 0 ? 0x08 : 0) | (n - 1));
  for (size_t k = 0; k < n; k++) out[1 + k] = static_cast<uint8_t>(mag >> (8 * k));
  return n + 1;
}

size_t kvbin_encreal(uint8_t *out, double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  // Zero bytes at the low end of the bit pattern are dropped and the rest goes out high byte
  // first. 1.0 is 3ff0000000000000 and takes 3f f0, 0.1 needs all eight bytes and 0.0 none. -0.0
  // keeps its sign as the single byte 80.
  size_t n = 8;
  while (n > 0 && ((bits >> (8 * (8 - n))) & 0xff) == 0) n--;
  out[0] = static_cast<uint8_t>(KVBIN_REAL | n);
  for (size_t k = 0; k < n; k++) out[1 + k] = static_cast<uint8_t>(bits >> (56 - 8 * k));
  return n + 1;
}

// ---- Token writers ----

void kvbin_putint(kvexecctx *ctx, int32_t v) {
  uint8_t buf[kvbinintmax];
  kvwrite_bytes(ctx, buf, static_cast<int>(kvbin_encint(buf, v)));
}

static void putreal(kvexecctx *ctx, double x) {
  uint8_t buf[kvbinrealmax];
  kvwrite_bytes(ctx, buf, static_cast<int>(kvbin_encreal(buf, x)));
}

static void puttag(kvexecctx *ctx, int tag) {
  uint8_t b = static_cast<uint8_t>(tag);
  kvwrite_bytes(ctx, &b, 1);
}

void kvbin_putctrl(kvexecctx *ctx, int code) { puttag(ctx, KVBIN_CTRL | code); }

static void putbool(kvexecctx *ctx, bool b) { puttag(ctx, KVBIN_BOOL | (b ? 1 : 0)); }

void kvbin_putbytes(kvexecctx *ctx, uint8_t base, const char *bytes, size_t length) {
  assert(length <= INT32_MAX - 31u);
  // Lengths up to 30 sit in the tag. A 31 there announces an integer token with the remainder: 31
  // bytes give 31 then 0, and 100 bytes give 31 then 69.
  if (length < 31) {
    puttag(ctx, base | static_cast<int>(length));
  } else {
    puttag(ctx, base | 31);
    kvbin_putint(ctx, static_cast<int32_t>(length - 31));
  }
  if (length) kvwrite_bytes(ctx, bytes, static_cast<int>(length));
}

// A null string is written as an empty one.
static void putstring(kvexecctx *ctx, const char *s) { kvbin_putbytes(ctx, KVBIN_STRING, s, s ? std::strlen(s) : 0); }

// ---- Options and label routines ----

namespace {

// The limit of 128 keeps option names to ASCII letters, whatever the character table says of other
// bytes.
bool isletter(char c) { return (KVCTYPE(c) & KVCT_ALPHA) && static_cast<unsigned char>(c) < 128; }

// The lengths must agree, so "appendix" is not taken for "append"; case is ignored.
bool isoptword(const char *p, size_t n, const char *word) {
  return std::strlen(word) == n && strncasecmp(p, word, n) == 0;
}

int single_labelopen(kvexecctx *ctx, unsigned *flags, const char *label) {
  // All labels share one stream in this form, so opening one for writing means putting a label
  // token ahead of its value, and for reading there is nothing to open.
  if (!(*flags & KVBINH_WRITE)) return 0;
  kvbin_putctrl(ctx, KVBIN_LABEL);
  putstring(ctx, label);
  return 1;
}

int single_labelclose(kvexecctx *, unsigned) { return 0; }

int file_labelopen(kvexecctx *ctx, unsigned *flags, const char *label) {
  kvbinopts opts;
  // The label doubles as a file name and may begin with options: "append,out.bin" sets the append
  // flag and opens out.bin.
  const char *name = kvbin_options(label ? label : "", true, &opts);
  if (opts.append) *flags |= KVBINH_APPEND;
  return kvbin_openlabel(ctx, *flags & KVBINH_WRITE, *flags & KVBINH_APPEND, name);
}

int file_labelclose(kvexecctx *ctx, unsigned flags) { return kvbin_closelabel(ctx, flags & KVBINH_WRITE); }

}  // namespace

size_t kvbin_option(const char *p, kvbinopts *opts) {
  size_t n = 0;
  while (isletter(p[n])) n++;
  // The result is the number of characters used, without a following comma, or 0 when the text at
  // p is no option; a single letter is turned down at once.
  if (n < 2) return 0;
  if (isoptword(p, n, "slength")) {
    if (p[n] != '=' || !(KVCTYPE(p[n + 1]) & KVCT_DIGIT)) return 0;
    char *stop;
    // Base 0 makes strtol read 0x40 as 64 and 010 as 8. The digit test above keeps out signs and
    // blanks.
    opts->slength = std::strtol(p + n + 1, &stop, 0);
    opts->slengthset = true;
    return static_cast<size_t>(stop - p);
  }
  // The two arrays run in parallel, so a new option needs an entry at the same place in both and a
  // higher loop count.
  bool *flags[] = {&opts->append, &opts->all, &opts->noindex, &opts->align, &opts->noalign};
  const char *words[] = {"append", "all", "noindex", "align", "noalign"};
  for (size_t k = 0; k < 5; k++)
    if (isoptword(p, n, words[k])) return *flags[k] = true, n;
  return 0;
}

const char *kvbin_options(const char *name, bool label, kvbinopts *opts) {
  const char *p = name;
  for (;;) {
    // The word is tried on a copy because what follows it decides whether it counts: a comma does,
    // the end of the text only in a stream name. So "append" alone is an option to bin_open, but
    // as a label it remains a file name.
    kvbinopts next = *opts;
    size_t n = kvbin_option(p, &next);
    if (n == 0 || (p[n] != ',' && (label || p[n] != 0))) return p;
    *opts = next;
    p += p[n] == ',' ? n + 1 : n;
  }
}

int kvbin_openlabel(kvexecctx *ctx, bool write, bool append, const char *stream) {
  // An empty name opens nothing and reports failure with 0.
  if (!*stream) return 0;
  // Append is kept only together with output; for reading it is ignored.
  int mode = F_BINARY | (write ? F_OUTPUT | (append ? F_APPEND : 0) : 0);
  return kvopenfile(ctx, mode, stream) > 0;
}

int kvbin_closelabel(kvexecctx *ctx, bool write) { return kvclosefile(ctx, write ? F_OUTPUT : F_INPUT); }

void kvbin_setroutines(kvbinhandle *h) {
  // A missing open routine stands for the single-stream form. That is why bin_open fills in
  // file_labelopen before the call when it wants one file per label; both routines then follow the
  // flag.
  if (!h->labelopen) h->flags |= KVBINH_SINGLE;
  bool single = (h->flags & KVBINH_SINGLE) != 0;
  h->labelopen = single ? single_labelopen : file_labelopen;
  h->labelclose = single ? single_labelclose : file_labelclose;
}

// ---- Open and close ----

namespace {

void *bin_open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  if (!(info->mode & F_INITBLOCK) || !ctx) return nullptr;
  // The block bit is traded for F_BINARY in the caller's own mode word.
  info->mode = (info->mode & ~F_INITBLOCK) | F_BINARY;
  kvbinhandle h{};
  if (info->mode & F_OUTPUT) h.flags |= KVBINH_WRITE;
  kvbinopts opts;
  // The stream name goes without its options: they belong to this driver.
  const char *stream = kvbin_options(fname ? fname : "", false, &opts);
  if (opts.append) h.flags |= KVBINH_APPEND;
  if (*stream) {
    // The stream is opened before any memory is taken for the handle, so a failure here has
    // nothing to release.
    if (kvopenfile(ctx, (info->mode & (F_OUTPUT | F_SILENT)) | F_BINARY, stream) < 0) {
      info->mode |= F_SILENT;
      return nullptr;
    }
    h.flags |= KVBINH_SINGLE;
  } else {
    h.labelopen = file_labelopen;  // one file per label
  }
  kvbin_setroutines(&h);
  auto *handle = static_cast<kvbinhandle *>(kvallocmem(&ctx->model->mem, sizeof h, 0));
  *handle = h;
  return handle;
}

int bin_close(kvexecctx *ctx, void *handle, int flags) {
  auto *h = static_cast<kvbinhandle *>(handle);
  int status = 0;
  // Only the single form keeps a stream open for the whole block; files opened per label are
  // closed by file_labelclose. The handle is released even when closing fails.
  if (h->flags & KVBINH_SINGLE) status = kvclosefile(ctx, (flags & F_OUTPUT) ? F_OUTPUT : F_INPUT);
  kvrecyclemem(&ctx->model->mem, h, sizeof *h);
  return status;
}

}  // namespace

kviodrvop kvdrv_binops[] = {
    {KVIODRV_OPEN, kvdrv_op(bin_open)},
    {KVIODRV_CLOSE, kvdrv_op(bin_close)},
    {KVIODRV_INITFROM, kvdrv_op(kvbin_initfrom)},
    {KVIODRV_INITTO, kvdrv_op(kvbin_initto)},
    {KVIODRV_INFO, const_cast<char *>("[append]")},
    {KVIODRV_END, nullptr},
};

// ---- Value writer ----

namespace {

void wrongtype(kvexecctx *ctx, const char *where) { kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, where); }

// A module object through its tostring service: data or string token, control 6 on failure.
void write_modobj(kvexecctx *ctx, uint32_t t, const kvutype *ut, void *obj) {
  const auto *rec = static_cast<const kvdsotype *>(ut->name);
  int mode = (rec && (rec->flags & 0x40)) ? 0x1000 : 0;
  char small[512];
  int r = kvvaltostring(ctx, t, obj, small, sizeof small, mode);
  if (r < 0) return kvbin_putctrl(ctx, KVBIN_UNDEF);
  uint8_t base = mode ? KVBIN_DATA : KVBIN_STRING;
  // r is the length without the terminator, so 511 characters fit in the small buffer, while 512
  // need a second conversion into r + 1 bytes.
  if (r < static_cast<int>(sizeof small)) return kvbin_putbytes(ctx, base, small, static_cast<size_t>(r));
  auto *big = static_cast<char *>(kvctxalloc(ctx, static_cast<uint64_t>(r) + 1, 0));
  int again = kvvaltostring(ctx, t, obj, big, r + 1, mode);
  // The second conversion may give another length than the first; taking the smaller one keeps the
  // write inside the buffer.
  if (again < 0)
    kvbin_putctrl(ctx, KVBIN_UNDEF);
  else
    kvbin_putbytes(ctx, base, big, static_cast<size_t>(again < r ? again : r));
  kvctxfree(ctx, big);
}

void write_union(kvexecctx *ctx, kvunion *u, const uint32_t *d) {
  kvvalue v{};
  // A missing union, or one that holds nothing, gets -1 and ends as the undefined control.
  int u_tw = (u && kvunheld(u)) ? kvgetunvalue(ctx, u, &v) : -1;
  if (u_tw > 0) {
    uint32_t tw = static_cast<uint32_t>(u_tw);
    uint32_t base = kvtwbase(tw);
    const kvutype *ut = base >= KV_TYP_FIRSTUSER ? kvtypeentry(ctx, tw) : nullptr;
    // A union can write only a basic type below KV_TYP_MPVAR or a module object, whose type entry
    // holds 0. An array, set, list or record inside it comes out as undefined.
    bool scalar = kvbin_kind(tw) == 0 || kvbin_kind(tw) == 0x1000;
    if (scalar && (base < KV_TYP_MPVAR || (ut && ut->type == 0)))
      return kvbin_writeval(ctx, (tw & KV_TYP_BASEMASK) | 0x1000, &v, d);
  }
  kvbin_putctrl(ctx, KVBIN_UNDEF);
}

void write_record(kvexecctx *ctx, uint32_t t, void *rec, const uint32_t *d) {
  if (!kvbin_hasfieldlist(t)) return kvbin_putctrl(ctx, KVBIN_UNDEF);
  const uint32_t *list = kvbin_fieldlist(d, t);
  uint32_t n = list[0];
  // A record with one field gives just that value, without group marks, and one with no fields
  // writes nothing.
  if (n > 1) kvbin_putctrl(ctx, KVBIN_GOPEN);
  for (uint32_t k = 1; k <= n; k++) {
    uint32_t f = list[k];
    kvvalue v{};
    // Bits 12 to 21 of the list word hold the field's number.
    kvgetfieldval(ctx, static_cast<int>(kvtwbase(t)), rec, static_cast<int>((f >> 12) & 0x3ff), &v);
    // The field's own word becomes d for what lies below it, so a record inside looks up its field
    // list from there.
    kvbin_writeval(ctx, kvbin_fieldscalar(f), &v, &list[k]);
  }
  if (n > 1) kvbin_putctrl(ctx, KVBIN_GCLOSE);
}

void write_typed(kvexecctx *ctx, uint32_t t, void *obj, const uint32_t *d) {
  const kvutype *ut = kvtypeentry(ctx, t);
  if (!ut) return kvbin_putctrl(ctx, KVBIN_UNDEF);
  uint32_t w = ut->type;
  if (w == 0) return write_modobj(ctx, t, ut, obj);
  switch (kvtwkind(w)) {
    case KV_TYP_UNION:
      return write_union(ctx, static_cast<kvunion *>(obj), d);
    case KV_TYP_RECORD:
      return write_record(ctx, t, obj, d);
    // The cursor's type entry keeps no field list yet: no external form.
    case KV_TYP_REFCURSOR:
      return kvbin_putctrl(ctx, KVBIN_UNDEF);
    default: {
      uint32_t stand = (w & 0x1ffff) | (t & 0xffc00000u);
      kvvalue cell;
      cell.p = obj;
      return kvbin_writeval(ctx, stand, &cell, d);
    }
  }
}

void write_scalar(kvexecctx *ctx, uint32_t t, void *v, const uint32_t *d) {
  auto *cell = static_cast<kvvalue *>(v);
  switch (kvtwbase(t)) {
    case KV_TYP_INT:
      return kvbin_putint(ctx, cell->i);
    case KV_TYP_REAL:
      return putreal(ctx, cell->r);
    case KV_TYP_STRING:
      return putstring(ctx, cell->s);
    case KV_TYP_BOOL:
      return putbool(ctx, cell->i != 0);
    default:
      break;
  }
  // Other built-in types have no token here and raise an error; user types are resolved through
  // their type entry.
  if (kvtwbase(t) < KV_TYP_FIRSTUSER) return wrongtype(ctx, "write");
  write_typed(ctx, t, cell->p, d);
}

void write_set(kvexecctx *ctx, uint32_t t, kvset *s, const uint32_t *d) {
  // A value that does not match the announced type is refused before the opening mark, so no
  // half-written group results.
  if (kvtwbase(s->type) != kvtwbase(t)) return wrongtype(ctx, "writeset");
  uint32_t et = kvbin_elemword(t);
  kvbin_putctrl(ctx, KVBIN_GOPEN);
  kvvalue v{};
  if (kvsetishashed(s)) {
    // Element positions run from 1 to size, not from 0.
    for (uint32_t i = 1; i <= s->size; i++)
      if (kvgetelsetval(ctx, s, static_cast<int>(i), &v)) kvbin_writeval(ctx, et, &v, d);
  } else {
    // A set that is not hashed is an integer range, given by its ends alone: 1..100 writes 1 and
    // 100, 7..7 writes a single 7, and an empty range only the group marks.
    if (s->size >= 1) kvbin_putint(ctx, s->first);
    if (s->size >= 2) kvbin_putint(ctx, kvsetlast(s));
  }
  kvbin_putctrl(ctx, KVBIN_GCLOSE);
}

// Index sets 2 to n hold their index tables while an array is written.
void write_tuple(kvexecctx *ctx, kvarray *a, const int *tuple, const uint32_t *d) {
  kvbin_putctrl(ctx, KVBIN_TOPEN);
  for (int k = 0; k < a->nbdim; k++) {
    kvvalue v{};
    kvgetelsetval(ctx, a->sets[k], tuple[k], &v);
    kvbin_writeval(ctx, kvbin_elemword(a->sets[k]->type), &v, d);
  }
  kvbin_putctrl(ctx, KVBIN_TCLOSE);
}

void write_array(kvexecctx *ctx, uint32_t t, kvarray *a, const uint32_t *d) {
  if (kvarrbase(a) != kvtwbase(t)) return wrongtype(ctx, "writetab");
  uint32_t et = kvbin_elemword(t);
  // tabs must live until the function returns, because the tuple lookups in the callback below
  // rely on it.
  kvbin_ndxtabs tabs(ctx, a->sets, a->nbdim);
  kvbin_putctrl(ctx, KVBIN_GOPEN);
  kvarrwritecells(ctx, t, a, [&](const int *tuple, bool withtuple, kvvalue v) {
    // kvarrwritecells decides which cells need their tuple; the others are written as a bare
    // value.
    if (withtuple) write_tuple(ctx, a, tuple, d);
    kvbin_writeval(ctx, et, &v, d);
  });
  kvbin_putctrl(ctx, KVBIN_GCLOSE);
}

void write_group(kvexecctx *ctx, kvlist *l, const uint32_t *d) {
  std::vector<kvarray *> arrays = kvbin_grouparrays(ctx, l, "writelstab");
  kvbin_putctrl(ctx, KVBIN_GOPEN);
  if (!arrays.empty()) {
    kvarray *lead = arrays[0];
    kvbin_ndxtabs tabs(ctx, lead->sets, lead->nbdim);
    bool ended = false;
    kvbin_grouprows(arrays, false, [&](const int *tuple, auto here) {
      write_tuple(ctx, lead, tuple, d);
      kvbin_putctrl(ctx, KVBIN_GOPEN);
      for (size_t j = 0; j < arrays.size(); j++) {
        const int *at = here(j);
        kvvalue cell{};
        // A null position means that this array has no cell for the tuple. The nil keeps later
        // values in place: a gap in the second of three arrays gives value, nil, value.
        if (!at) {
          kvbin_putctrl(ctx, KVBIN_NIL);
          continue;
        }
        if (kvarrgetcell(ctx, arrays[j], at, &cell) != 0) {
          ended = true;  // the item ends here
          return false;
        }
        kvbin_writeval(ctx, kvarrbase(arrays[j]) | 0x1000u, &cell, d);
      }
      kvbin_putctrl(ctx, KVBIN_GCLOSE);
      return true;
    });
    if (ended) return;
  }
  kvbin_putctrl(ctx, KVBIN_GCLOSE);
}

void write_list(kvexecctx *ctx, uint32_t t, kvlist *l, const uint32_t *d) {
  // Element type 0 stands for a list of arrays, written side by side under shared tuples.
  if (kvtwbase(t) == 0) return write_group(ctx, l, d);
  if (kvlistelt(l) != kvtwbase(t)) return wrongtype(ctx, "writeset");
  uint32_t et = kvbin_elemword(t);
  kvbin_putctrl(ctx, KVBIN_GOPEN);
  int type;
  kvvalue v;
  for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v))
    kvbin_writeval(ctx, et, &v, d);
  kvbin_putctrl(ctx, KVBIN_GCLOSE);
}

}  // namespace

// For scalar kinds v points to a kvvalue cell, while for arrays, sets and lists it is the object
// itself. Callers must keep to this, as the casts check nothing; kvbin_itemvalue arranges it for
// whole items. Another kind writes nothing.
void kvbin_writeval(kvexecctx *ctx, uint32_t t, void *v, const uint32_t *d) {
  switch (kvbin_kind(t)) {
    case 0:
    case 0x1000:
      return write_scalar(ctx, t, v, d);
    case KV_TYP_ARRAY:
      return write_array(ctx, t, static_cast<kvarray *>(v), d);
    case KV_TYP_SET:
      return write_set(ctx, t, static_cast<kvset *>(v), d);
    case KV_TYP_LIST:
      return write_list(ctx, t, static_cast<kvlist *>(v), d);
    default:
      return;
  }
}

// ---- Operation 6 ----

int kvbin_pending(int count, void *const *values) {
  int pending = 0;
  for (int i = 0; i < count; i++) pending += values[i] != nullptr;
  return pending;
}

void *kvbin_itemvalue(uint32_t t, void *item, kvvalue *cell) {
  // Arrays, sets, lists and basic types pass through unchanged. A scalar of a user type arrives as
  // the object, which write_scalar expects inside a cell. The result may point to the caller's
  // cell, which must therefore outlive it.
  if (kvbin_kind(t) > 0x1000 || kvtwbase(t) < KV_TYP_FIRSTUSER) return item;
  cell->p = item;
  return cell;
}

int kvbin_initto(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values) {
  auto *h = static_cast<kvbinhandle *>(handle);
  // A handle that comes without routines is treated as a single stream.
  if (!h->labelopen) kvbin_setroutines(h);
  int pending =
      kvbin_eachlabel(ctx, h->flags, h->labelopen, h->labelclose, count, labels, values, nullptr, [&](int i, unsigned) {
        kvvalue cell;
        kvbin_writeval(ctx, types[i], kvbin_itemvalue(types[i], values[i], &cell), types);
        return KVBIN_DONE;
      });
  // One stream serves all labels, so it is flushed once after the last value; with a file per
  // label there is no shared stream to flush.
  if (h->flags & KVBINH_SINGLE) kvwrite_flush(ctx);
  return pending;
}

// The arrays of a group; an element that is not an array is fatal.
std::vector<kvarray *> kvbin_grouparrays(kvexecctx *ctx, kvlist *l, const char *where) {
  std::vector<kvarray *> arrays;
  int type;
  kvvalue v;
  for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v)) {
    if (kvbin_kind(static_cast<uint32_t>(type)) != KV_TYP_ARRAY) {
      kverror(ctx, KVMSG_1_INTERNAL_ERROR_WRONG_TYPE_FATAL, where);
      // One wrong element empties the whole result, so write_group is left with an empty group and
      // not with part of the arrays.
      return {};
    }
    arrays.push_back(static_cast<kvarray *>(v.p));
  }
  return arrays;
}
