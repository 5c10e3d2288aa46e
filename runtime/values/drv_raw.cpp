// The `raw` driver: untagged dumps of initialisations items laid out like arrays of C
// structures (native byte order, optional alignment), one stream per label. Strings
// and module objects travel as fixed-length text, or as addresses of this process,
// which are accepted back only from memory blocks a host handed over. Not for the tagged format (drv_bin).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/exec/kvexec.h"
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/memblk.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/arrays.h"
#include "runtime/values/drv_bin.h"
#include "runtime/values/lists.h"
#include "runtime/values/records.h"
#include "runtime/values/valmodel.h"

namespace {

// Readers return 0 on success and this value on failure. raw_initfrom tests only for zero, but
// read_filled also passes the value on to kvendarrinit as the result so far.
constexpr int kvfailed = 11;

// Handle flags.
enum : unsigned {
  // The text length shares one word with the switches: it takes the low eleven bits, so every
  // switch must stay at 0x800 or above.
  RAW_SLENGTH = 0x7ff,
  RAW_READ = 0x800,
  RAW_WRITE = 0x1000,
  RAW_NOINDEX = 0x2000,
  RAW_ALL = 0x4000,
  RAW_NOALIGN = 0x8000,
  RAW_APPEND = 0x10000,
};
// One below the largest value that RAW_SLENGTH can hold, so a clamped length stays within its
// bits.
constexpr long raw_maxslength = 2046;
constexpr long raw_defslength = 16;

// The two functions are kept beside the flags because raw_initto and raw_initfrom hand all three
// to kvbin_eachlabel, which works through the labels.
struct rawhandle {
  unsigned flags;
  kvbinlabelopen labelopen;
  kvbinlabelclose labelclose;
};

// Replaces the length bits and keeps the switches. A negative n selects the default, so -1 gives
// 16, while 5000 is cut to 2046. Zero is kept as it is and selects addresses in place of text.
unsigned with_slength(unsigned flags, long n) {
  if (n < 0) n = raw_defslength;
  if (n > raw_maxslength) n = raw_maxslength;
  return (flags & ~RAW_SLENGTH) | static_cast<unsigned>(n);
}

// Merges parsed options into a flag word. `noindex`, `all` and `append` can only be switched on
// here, so a label cannot undo them once the driver name has set them. Alignment can change both
// ways, and `noalign` wins if both are set in one option set, because it is tested last.
unsigned apply(unsigned flags, const kvbinopts &o) {
  if (o.noindex) flags |= RAW_NOINDEX;
  if (o.all) flags |= RAW_ALL;
  if (o.align) flags &= ~RAW_NOALIGN;
  if (o.noalign) flags |= RAW_NOALIGN;
  if (o.append) flags |= RAW_APPEND;
  if (o.slengthset) flags = with_slength(flags, o.slength);
  return flags;
}

// Label options are applied on top of the flags passed in, and the merged word is written back
// through the pointer. The stream is opened afterwards, since `append` may come from the label
// itself.
int raw_labelopen(kvexecctx *ctx, unsigned *flags, const char *label) {
  kvbinopts opts;
  const char *name = kvbin_options(label ? label : "", true, &opts);
  *flags = apply(*flags, opts);
  return kvbin_openlabel(ctx, *flags & RAW_WRITE, *flags & RAW_APPEND, name);
}

int raw_labelclose(kvexecctx *ctx, unsigned flags) { return kvbin_closelabel(ctx, flags & RAW_WRITE); }

// The driver name: option words anywhere, separated by any other characters.
unsigned scan_name(unsigned flags, const char *p) {
  kvbinopts opts;
  // Each turn moves p forward, so the loop ends. An unknown word is skipped whole, so an option
  // spelled inside it is not picked up: in "foo,noindex" the first turn drops "foo" and the comma,
  // and the next one finds the option.
  while (*p) {
    size_t n = kvbin_option(p, &opts);
    if (n) {
      p += n;
      continue;
    }
    while (*p && (KVCTYPE(*p) & KVCT_ALPHA)) p++;  // an unknown word
    while (*p && !(KVCTYPE(*p) & KVCT_ALPHA)) p++;
  }
  return apply(flags, opts);
}

void *raw_open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  // The driver serves initialisations blocks only, and it needs a model because the handle is
  // allocated from that model's memory.
  if (!(info->mode & F_INITBLOCK) || !ctx) return nullptr;
  // Clearing F_INITBLOCK and setting F_BINARY is the same mode change that the cb driver makes
  // when a block is to go through the driver's own item operations.
  info->mode = (info->mode & ~F_INITBLOCK) | F_BINARY;
  unsigned flags = ((info->mode & F_OUTPUT) ? RAW_WRITE : RAW_READ) | raw_defslength;
  auto *h = static_cast<rawhandle *>(kvallocmem(&ctx->model->mem, sizeof(rawhandle), 0));
  *h = {scan_name(flags, fname ? fname : ""), raw_labelopen, raw_labelclose};
  return h;
}

int raw_close(kvexecctx *ctx, void *handle, int) {
  // The size must match the allocation in raw_open, and so must the memory manager.
  kvrecyclemem(&ctx->model->mem, handle, sizeof(rawhandle));
  return 0;
}

// ---- Layout ----

// One item's transfer: its flags and the position within the current record.
struct rawio {
  kvexecctx *ctx;
  unsigned flags;
  // Counts bytes since the start of the record, or since the start of the item for sets, lists and
  // scalars. Padding is computed from it alone, so every transfer has to go through put or get.
  uint64_t pos = 0;

  long slength() const { return flags & RAW_SLENGTH; }
  bool put(const void *data, size_t n) {
    kvwrite_bytes(ctx, data, static_cast<int>(n));
    pos += n;
    return true;
  }
  // A short read counts as failure and leaves pos unchanged. A zero length succeeds without
  // touching the stream, which lets pad call this when nothing has to be skipped.
  bool get(void *data, size_t n) {
    if (n && kvread_bytes(ctx, data, static_cast<unsigned>(n)) != static_cast<int>(n)) return false;
    pos += n;
    return true;
  }
  // Padding to alignment a: zero bytes written, or bytes skipped.
  bool pad(unsigned a, bool write) {
    if ((flags & RAW_NOALIGN) || a <= 1) return true;
    static const char zeros[8] = {};
    // The outer remainder turns a full step into none. With a = 4, pos 5 gives 3 bytes and reaches
    // 8, while pos 8 gives 0. The result is below a, and alignments here do not exceed 8, so the
    // eight-byte buffers suffice.
    size_t n = (a - pos % a) % a;
    if (write) return put(zeros, n);
    char skip[8];
    return get(skip, n);
  }
};

// Alignment of a scalar type word (field lists at d).
unsigned alignment(kvexecctx *ctx, const rawio &io, uint32_t t, const uint32_t *d) {
  // Numbers align to their own size. Strings and module objects align to 8 when they travel as
  // addresses (slength 0) and to 1 as text. A record takes the largest alignment among its fields,
  // as a C structure does, so one with a boolean and a real gives 8.
  uint32_t base = kvtwbase(t);
  if (base == KV_TYP_INT) return 4;
  if (base == KV_TYP_REAL) return 8;
  unsigned addr = io.slength() == 0 ? 8 : 1;
  if (base == KV_TYP_STRING) return addr;
  if (base < KV_TYP_FIRSTUSER) return 1;
  const kvutype *ut = kvtypeentry(ctx, t);
  if (!ut || kvtwkind(ut->type) != KV_TYP_RECORD || !d) return addr;
  const uint32_t *list = kvbin_fieldlist(d, t);
  unsigned a = 1;
  for (uint32_t k = 1; k <= list[0]; k++) {
    // Nested records are handled by recursion, with the field's own entry passed as the position
    // from which its field list is found. The writer and reader pass &list[k] in the same way.
    unsigned f = alignment(ctx, io, kvbin_fieldscalar(list[k]), &list[k]);
    if (f > a) a = f;
  }
  return a;
}

void wrongtype(kvexecctx *ctx, const char *where) { kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, where); }

// ---- Writer ----

void write_scalar(rawio &io, uint32_t t, const kvvalue &v, const uint32_t *d);

void write_text(rawio &io, const char *text) {
  std::vector<char> field(static_cast<size_t>(io.slength()), 0);
  // strncpy cuts long text and fills the rest with zeros. With a length of 4, "abcdef" becomes
  // "abcd" with no zero byte, and "ab" is followed by two. Null text gives a field of zeros. The
  // reader therefore bounds its search for the end by the field width.
  if (text) std::strncpy(field.data(), text, field.size());
  io.put(field.data(), field.size());
}

void write_address(rawio &io, const void *p) {
  io.pad(8, true);
  uint64_t a = reinterpret_cast<uintptr_t>(p);
  io.put(&a, sizeof a);
}

void write_typed(rawio &io, uint32_t t, void *obj, const uint32_t *d) {
  const kvutype *ut = kvtypeentry(io.ctx, t);
  // A type entry whose type is 0 is handled through its text conversions. The buffer has one byte
  // more than the field for the terminator, and only the field's own bytes are written.
  if (ut && ut->type == 0) {
    if (io.slength() == 0) return write_address(io, obj);
    std::vector<char> field(static_cast<size_t>(io.slength()) + 1, 0);
    if (obj) kvvaltostring(io.ctx, t, obj, field.data(), static_cast<int>(io.slength()), 0);
    io.put(field.data(), static_cast<size_t>(io.slength()));
    return;
  }
  if (ut && kvtwkind(ut->type) == KV_TYP_RECORD && d) {
    const uint32_t *list = kvbin_fieldlist(d, t);
    for (uint32_t k = 1; k <= list[0]; k++) {
      kvvalue v{};  // no object (a group's missing cell): zero fields
      // Bits 12 to 21 of a field entry hold the field's number, which the reader extracts in the
      // same way. A null object still goes through all the fields, so the record keeps its size
      // and later values keep their offsets.
      if (obj) kvgetfieldval(io.ctx, static_cast<int>(kvtwbase(t)), obj, static_cast<int>((list[k] >> 12) & 0x3ff), &v);
      write_scalar(io, kvbin_fieldscalar(list[k]), v, &list[k]);
    }
    return;
  }
  static const char zeros[8] = {};
  io.put(zeros, sizeof zeros);  // no raw form
}

void write_scalar(rawio &io, uint32_t t, const kvvalue &v, const uint32_t *d) {
  switch (kvtwbase(t)) {
    case KV_TYP_INT:
      io.pad(4, true);
      io.put(&v.i, 4);
      return;
    case KV_TYP_REAL:
      io.pad(8, true);
      io.put(&v.r, 8);
      return;
    case KV_TYP_BOOL: {
      // A boolean takes one byte, reduced to 0 or 1, and needs no padding before it.
      char b = v.i != 0;
      io.put(&b, 1);
      return;
    }
    case KV_TYP_STRING:
      if (io.slength() == 0) return write_address(io, kvstrkey(v.s));
      return write_text(io, v.s);
    default:
      break;
  }
  if (kvtwbase(t) < KV_TYP_FIRSTUSER) return wrongtype(io.ctx, "write");
  write_typed(io, t, v.p, d);
}

void write_set(rawio &io, uint32_t t, kvset *s, const uint32_t *d) {
  if (kvtwbase(s->type) != kvtwbase(t)) return wrongtype(io.ctx, "writeset");
  uint32_t et = kvbin_elemword(t);
  unsigned a = alignment(io.ctx, io, et, d);
  auto one = [&](const kvvalue &v) {
    write_scalar(io, et, v, d);
    io.pad(a, true);
  };
  // A hashed set is written element by element, by position from 1. Any other set is written as
  // just its two bounds: 1..10 gives the values 1 and 10, and a range of one element gives that
  // element twice. An empty set writes nothing.
  kvvalue v{};
  if (kvsetishashed(s)) {
    for (uint32_t i = 1; i <= s->size; i++)
      if (kvgetelsetval(io.ctx, s, static_cast<int>(i), &v)) one(v);
  } else if (s->size >= 1) {
    v.i = s->first;
    one(v);
    v.i = kvsetlast(s);
    one(v);
  }
}

// Padding covers the index types (unless `noindex`) and every value type.
unsigned record_alignment(rawio &io, kvarray *a, const std::vector<uint32_t> &ets, const uint32_t *d) {
  // The result is the size step of a whole record. For an integer index and a real value it is 8:
  // the index takes bytes 0 to 3, padding 4 to 7 and the value 8 to 15. With `noalign` the same
  // record takes 12 bytes. Writer and reader both call this, so a change here alters both layouts
  // together.
  unsigned al = 1;
  for (uint32_t et : ets) al = std::max(al, alignment(io.ctx, io, et, d));
  if (!(io.flags & RAW_NOINDEX))
    for (int k = 0; k < a->nbdim; k++) al = std::max(al, alignment(io.ctx, io, kvbin_elemword(a->sets[k]->type), d));
  return al;
}

void write_indices(rawio &io, kvarray *a, const int *tuple, const uint32_t *d) {
  for (int k = 0; k < a->nbdim; k++) {
    kvvalue v{};
    // The tuple holds positions within the index sets. What goes into the stream is the element at
    // each position, which the reader looks up again in its own sets.
    kvgetelsetval(io.ctx, a->sets[k], tuple[k], &v);
    write_scalar(io, kvbin_elemword(a->sets[k]->type), v, d);
  }
}

std::vector<uint32_t> value_types(const std::vector<kvarray *> &arrays) {
  std::vector<uint32_t> ets;
  // The 0x1000 bit marks a single value, the kind that write_value and read_value pass on to their
  // scalar functions.
  for (kvarray *a : arrays) ets.push_back(kvarrbase(a) | 0x1000u);
  return ets;
}

// One record per row of the merge; an array without the row's cell writes a zero value.
// A group's type word holds no field lists, so record values are written without one.
void write_group(rawio &io, kvlist *l) {
  const uint32_t *d = nullptr;
  std::vector<kvarray *> arrays = kvbin_grouparrays(io.ctx, l, "writelstab");
  if (arrays.empty()) return;
  std::vector<uint32_t> ets = value_types(arrays);
  // The first array provides the index columns for the whole group, so each row holds its indices
  // once, followed by one value per array.
  kvarray *lead = arrays[0];
  bool index = !(io.flags & RAW_NOINDEX);
  unsigned al = record_alignment(io, lead, ets, d);
  kvbin_ndxtabs tabs(io.ctx, lead->sets, index ? lead->nbdim : 0);
  kvbin_grouprows(arrays, io.flags & RAW_ALL, [&](const int *tuple, auto here) {
    io.pos = 0;
    if (index) write_indices(io, lead, tuple, d);
    for (size_t j = 0; j < arrays.size(); j++) {
      kvvalue v{};
      const int *at = here(j);
      // A missing or unreadable cell still takes up its column. Leaving it out would shift the
      // values of the later arrays in the row.
      if (at && kvarrgetcell(io.ctx, arrays[j], at, &v) != 0) v = kvvalue{};
      write_scalar(io, ets[j], v, d);
    }
    io.pad(al, true);
    return true;
  });
}

void write_list(rawio &io, uint32_t t, kvlist *l, const uint32_t *d) {
  // A base type of 0 means that the list is a group of arrays to be written side by side, not a
  // list of values.
  if (kvtwbase(t) == 0) return write_group(io, l);
  if (kvlistelt(l) != kvtwbase(t)) return wrongtype(io.ctx, "writeset");
  uint32_t et = kvbin_elemword(t);
  unsigned a = alignment(io.ctx, io, et, d);
  int type;
  kvvalue v;
  for (void *e = KVDAgetnextlistelt(l, nullptr, &type, &v); e; e = KVDAgetnextlistelt(l, e, &type, &v)) {
    write_scalar(io, et, v, d);
    io.pad(a, true);
  }
}

void write_array(rawio &io, uint32_t t, kvarray *a, const uint32_t *d) {
  if (kvarrbase(a) != kvtwbase(t)) return wrongtype(io.ctx, "writetab");
  uint32_t et = kvbin_elemword(t);
  unsigned al = record_alignment(io, a, {et}, d);
  bool all = io.flags & RAW_ALL;
  bool index = !(io.flags & RAW_NOINDEX);
  kvbin_ndxtabs tabs(io.ctx, a->sets, index ? a->nbdim : 0);
  kvtuplebuf tuple(a->nbdim);
  // With `all` the plain walk visits each tuple of the index space; otherwise only true entries
  // are visited. This matters with `noindex`, where the reader assigns records to consecutive
  // tuples: if the writer skips an entry, the later values land one place too early.
  int r = all ? KVDAgetfirstarrentry(a, tuple.data()) : KVDAgetfirstarrtruentry(a, tuple.data());
  for (; r == 0; r = all ? KVDAgetnextarrentry(a, tuple.data()) : KVDAgetnextarrtruentry(a, tuple.data())) {
    // Offsets restart with each record. This agrees with the position in the stream as long as the
    // previous record was padded to the record alignment, which the last step of the loop does.
    io.pos = 0;
    if (index) write_indices(io, a, tuple.data(), d);
    kvvalue v{};
    kvarrgetcell(io.ctx, a, tuple.data(), &v);
    write_scalar(io, et, v, d);
    io.pad(al, true);
  }
}

void write_value(rawio &io, uint32_t t, void *v, const uint32_t *d) {
  switch (kvbin_kind(t)) {
    case 0:
    case 0x1000:
      return write_scalar(io, t, *static_cast<kvvalue *>(v), d);
    case KV_TYP_ARRAY:
      return write_array(io, t, static_cast<kvarray *>(v), d);
    case KV_TYP_SET:
      return write_set(io, t, static_cast<kvset *>(v), d);
    case KV_TYP_LIST:
      return write_list(io, t, static_cast<kvlist *>(v), d);
    default:
      return wrongtype(io.ctx, "write");
  }
}

// ---- Reader ----

int read_scalar(rawio &io, uint32_t t, void *target, const uint32_t *d, bool cellwidth);

// Addresses in data are this process's own only in a block a host handed over: a model
// (named blocks included) could otherwise make the runtime read arbitrary memory.
bool addresses_trusted(kvexecctx *ctx) { return kvmemhostblock(kvst_setof(ctx)->curin); }

// The padding and the eight bytes are consumed before the block is checked. A refusal looks like a
// failed read to the callers, which give up the item with kvfailed.
bool read_address(rawio &io, uint64_t *a) {
  if (!io.pad(8, false) || !io.get(a, sizeof *a)) return false;
  return addresses_trusted(io.ctx);
}

int read_string(rawio &io, const char **out) {
  if (io.slength() == 0) {
    uint64_t a;
    if (!read_address(io, &a)) return kvfailed;
    const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(a));
    *out = text ? kvregstring(io.ctx->model->lexicon, text) : nullptr;
    return 0;
  }
  // The whole fixed width is read whatever the text length, so that the next value starts at the
  // right offset. The text ends at the first zero byte or, if there is none, at the full width.
  std::vector<char> field(static_cast<size_t>(io.slength()), 0);
  if (!io.get(field.data(), field.size())) return kvfailed;
  *out = kvstrkey(kvregstringl(io.ctx->model->lexicon, field.data(), strnlen(field.data(), field.size())));
  return 0;
}

// Fills an object that already exists and creates none, so a null obj is a failure. Module objects
// are built by their type's fromstring, from text or from an address, and records are read field
// by field.
int read_typed(rawio &io, uint32_t t, void *obj, const uint32_t *d) {
  const kvutype *ut = kvtypeentry(io.ctx, t);
  if (!ut || !obj) return kvfailed;
  if (ut->type == 0) {
    std::vector<char> text;
    int mode = 0;
    if (io.slength() == 0) {  // an address: handed over as a raw record, marked as one
      mode = KVDSO_MODE_RAWRECORD;
      uint64_t a;
      if (!read_address(io, &a)) return kvfailed;
      // The raw record is 16 bytes long: the word "raw" padded with zeros to eight bytes, then the
      // address. The mode passed to fromstring is what distinguishes it from ordinary text.
      text.assign(16, 0);
      std::memcpy(text.data(), "raw", 3);
      std::memcpy(text.data() + 8, &a, 8);
    } else {
      text.assign(static_cast<size_t>(io.slength()) + 1, 0);
      if (!io.get(text.data(), text.size() - 1)) return kvfailed;
    }
    if (!ut->fromstring) return kvfailed;
    // Points at the last byte of the buffer. For text this is the extra zero byte after the field,
    // and for a raw record it is byte 15.
    const char *end = text.data() + text.size() - 1;
    return ut->fromstring(io.ctx, kvutypectx(ut), obj, text.data(), kvtypendx(t, mode), &end) ? kvfailed : 0;
  }
  if (kvtwkind(ut->type) != KV_TYP_RECORD || !d) return kvfailed;
  const uint32_t *list = kvbin_fieldlist(d, t);
  for (uint32_t k = 1; k <= list[0]; k++) {
    void *addr = kvgetfieldaddr(io.ctx, static_cast<int>(kvtwbase(t)), obj, static_cast<int>((list[k] >> 12) & 0x3ff));
    if (!addr) return kvfailed;
    uint32_t ft = kvbin_fieldscalar(list[k]);
    // A field of a module or record type holds a pointer to its object, so the object behind it is
    // filled. Fields of basic types are written in place.
    void *target = kvtwbase(ft) >= KV_TYP_FIRSTUSER ? *static_cast<void **>(addr) : addr;
    if (int st = read_scalar(io, ft, target, &list[k], true)) return st;
  }
  return 0;
}

int read_scalar(rawio &io, uint32_t t, void *target, const uint32_t *d, bool cellwidth) {
  uint32_t base = kvtwbase(t);
  kvvalue v{};
  switch (base) {
    case KV_TYP_INT:
      if (!io.pad(4, false) || !io.get(&v.i, 4)) return kvfailed;
      break;
    case KV_TYP_REAL:
      if (!io.pad(8, false) || !io.get(&v.r, 8)) return kvfailed;
      break;
    case KV_TYP_BOOL: {
      char b;
      if (!io.get(&b, 1)) return kvfailed;
      v.i = b;
      break;
    }
    case KV_TYP_STRING:
      if (int st = read_string(io, &v.s)) return st;
      break;
    default:
      if (base < KV_TYP_FIRSTUSER) return wrongtype(io.ctx, "read"), kvfailed;
      return read_typed(io, t, target, d);
  }
  // With cellwidth the target is an array cell or a record field, and kvarrwritecell stores the
  // value in the form for its base type. Otherwise the target is a plain variable or a kvvalue:
  // integers and booleans copy four bytes only, so nothing beyond a four-byte target is
  // overwritten, and other types copy the whole kvvalue.
  if (cellwidth)
    kvarrwritecell(base, target, &v);
  else if (base == KV_TYP_INT || base == KV_TYP_BOOL)
    std::memcpy(target, &v.i, 4);
  else
    std::memcpy(target, &v, sizeof v);
  return 0;
}

// Elements until the stream's end; `add` takes each value.
template <typename Add>
int read_elements(rawio &io, uint32_t et, const uint32_t *d, Add add) {
  unsigned a = alignment(io.ctx, io, et, d);
  while (!kvfeof(io.ctx)) {
    kvvalue v{};
    // Values of module and record types need an object to be read into. It is made for one
    // element, offered to `add`, and deleted on every path, including a failed read.
    void *obj = kvtwbase(et) >= KV_TYP_FIRSTUSER ? kvvalcreate(io.ctx, et, nullptr, 0) : nullptr;
    int st = read_scalar(io, et, obj ? obj : &v, d, false);
    if (obj) v.p = obj;
    if (st == 0) st = add(&v);
    if (obj) kvvaldelete(io.ctx, et, obj);
    // Trailing padding is consumed before the end of the stream is tested again. If it were left,
    // the loop would take the padding of the last element for the start of another one.
    if (st == 0 && !io.pad(a, false)) st = kvfailed;
    if (st) return st;
    io.ctx->nbread++;
  }
  io.ctx->nbread--;
  return 0;
}

int read_set(rawio &io, uint32_t t, kvset *s, const uint32_t *d) {
  if (kvtwbase(s->type) != kvtwbase(t)) return wrongtype(io.ctx, "readset"), kvfailed;
  return read_elements(io, kvbin_elemword(t), d, [&](kvvalue *v) {
    int ndx;
    return kvbin_setndx(io.ctx, s, v, &ndx);
  });
}

int read_group(rawio &io, kvlist *l);

int read_list(rawio &io, uint32_t t, kvlist *l, const uint32_t *d) {
  if (kvtwbase(t) == 0) return read_group(io, l);
  if (kvlistelt(l) != kvtwbase(t)) return wrongtype(io.ctx, "readlist"), kvfailed;
  uint32_t et = kvbin_elemword(t);
  // The same loop serves sets and lists. A non-zero result from the lambda stops it, so an element
  // that cannot be added fails the whole item.
  return read_elements(
      io, et, d, [&](kvvalue *v) { return kvaddlistelt(io.ctx, l, static_cast<int>(kvtwbase(et)), v) ? kvfailed : 0; });
}

// A record's tuple: its index values looked up (a dynamic set takes new ones), or with
// `noindex` the next tuple of the index space.
int read_tuple(rawio &io, kvarray *a, int *tuple, bool *started, const uint32_t *d) {
  if (io.flags & RAW_NOINDEX) {
    // The tuple array itself holds the place in the walk, so the caller must keep it unchanged
    // between records. A stream with more records than the index space has tuples ends in the
    // index error.
    int r = *started ? KVDAgetnextarrentry(a, tuple) : KVDAgetfirstarrentry(a, tuple);
    *started = true;
    return r == 0 ? 0 : (kverror(io.ctx, KVMSG_1002_INDEX_OUT_RANGE), kvfailed);
  }
  for (int k = 0; k < a->nbdim; k++) {
    kvvalue v{};
    if (int st = read_scalar(io, kvbin_elemword(a->sets[k]->type), &v, d, false)) return st;
    if (int st = kvbin_setndx(io.ctx, a->sets[k], &v, &tuple[k])) return st;
  }
  return 0;
}

// Records until the stream's end: a tuple through the first array's index sets, then
// one value per array (value types ets).
int read_records(rawio &io, const std::vector<kvarray *> &arrays, const std::vector<uint32_t> &ets, const uint32_t *d) {
  kvarray *lead = arrays[0];
  unsigned al = record_alignment(io, lead, ets, d);
  int dims = lead->nbdim;  // room for every array's own dimensions
  for (kvarray *a : arrays) dims = std::max(dims, static_cast<int>(a->nbdim));
  std::vector<int> tuple(static_cast<size_t>(dims), 0);
  bool started = false;
  // Each pass mirrors what the writer puts out: indices, one value per array, then padding. A
  // record cut off in the middle makes a read fail, while an end exactly between records finishes
  // normally.
  while (!kvfeof(io.ctx)) {
    io.pos = 0;
    if (int st = read_tuple(io, lead, tuple.data(), &started, d)) return st;
    for (size_t j = 0; j < arrays.size(); j++) {
      // The cell is located before its value is read, because read_scalar writes straight into it,
      // or into the object it is given.
      void *place = kvarrfindcell(io.ctx, arrays[j], tuple.data());
      if (!place) return kvfailed;
      if (int st = read_scalar(io, ets[j], place, d, true)) return st;
    }
    if (!io.pad(al, false)) return kvfailed;
    io.ctx->nbread++;
  }
  io.ctx->nbread--;
  return 0;
}

// Bulk initialisation around the records: started in order, ended from the last to the
// first, each end given the previous result.
int read_filled(rawio &io, const std::vector<kvarray *> &arrays, const std::vector<uint32_t> &ets, const uint32_t *d) {
  // Counts the arrays whose initialisation really started, and only those are ended. If the second
  // of three fails, begun is 1, no record is read, and the first array alone is ended, with
  // kvfailed as its result.
  size_t begun = 0;
  while (begun < arrays.size() && kvbeginarrinit(io.ctx, arrays[begun]) == 0) begun++;
  int st = begun < arrays.size() ? kvfailed : read_records(io, arrays, ets, d);
  while (begun > 0) st = kvendarrinit(io.ctx, arrays[--begun], st);
  return st;
}

int read_array(rawio &io, uint32_t t, kvarray *a, const uint32_t *d) {
  if (kvarrbase(a) != kvtwbase(t)) return wrongtype(io.ctx, "readtab"), kvfailed;
  return read_filled(io, {a}, {kvbin_elemword(t)}, d);
}

// Without field lists, as the group writer.
int read_group(rawio &io, kvlist *l) {
  std::vector<kvarray *> arrays = kvbin_grouparrays(io.ctx, l, "readlstab");
  if (arrays.empty()) return 0;  // records of no bytes: nothing to read
  return read_filled(io, arrays, value_types(arrays), nullptr);
}

// Only kind 0x1000 is read as a scalar. Kind 0, which write_value also accepts, ends in the type
// error here.
int read_value(rawio &io, uint32_t t, void *target, const uint32_t *d) {
  switch (kvbin_kind(t)) {
    case 0x1000:
      return read_scalar(io, t, target, d, false);
    case KV_TYP_ARRAY:
      return read_array(io, t, static_cast<kvarray *>(target), d);
    case KV_TYP_SET:
      return read_set(io, t, static_cast<kvset *>(target), d);
    case KV_TYP_LIST:
      return read_list(io, t, static_cast<kvlist *>(target), d);
    default:
      return wrongtype(io.ctx, "read"), kvfailed;
  }
}

// ---- Operations 5 and 6 ----

int raw_initto(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values) {
  auto *h = static_cast<rawhandle *>(handle);
  return kvbin_eachlabel(ctx, h->flags, h->labelopen, h->labelclose, count, labels, values, nullptr,
                         [&](int i, unsigned flags) {
                           // A fresh rawio per item starts pos at 0 and carries the flags given
                           // for that label, so one label's options shape only its own layout.
                           rawio io{ctx, flags};
                           kvvalue cell;
                           // The last argument is the start of the whole type array, not of this
                           // item's entry, because field lists are located from there. `cell` is
                           // declared outside the call so that it outlives any pointer to it that
                           // kvbin_itemvalue returns.
                           write_value(io, types[i], kvbin_itemvalue(types[i], values[i], &cell), types);
                           return KVBIN_DONE;
                         });
}

int raw_initfrom(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values,
                 int *counts) {
  auto *h = static_cast<rawhandle *>(handle);
  return kvbin_eachlabel(ctx, h->flags, h->labelopen, h->labelclose, count, labels, values, counts,
                         [&](int i, unsigned flags) {
                           rawio io{ctx, flags};
                           // The element and record loops only add to this counter, so it has to
                           // be cleared before each item or the count of the previous label would
                           // carry over.
                           ctx->nbread = 0;
                           if (read_value(io, types[i], values[i], types) == 0) return KVBIN_DONE;
                           kvlabelreaderr(ctx, labels[i], 0);
                           return KVBIN_STOP;
                         });
}

}  // namespace

// There are no read or write operations, in line with raw_open refusing anything but an
// initialisations block. The end entry closes the table and must stay last.
kviodrvop kvdrv_rawops[] = {
    {KVIODRV_OPEN, kvdrv_op(raw_open)},
    {KVIODRV_CLOSE, kvdrv_op(raw_close)},
    {KVIODRV_INITFROM, kvdrv_op(raw_initfrom)},
    {KVIODRV_INITTO, kvdrv_op(raw_initto)},
    {KVIODRV_INFO, const_cast<char *>("[noindex,align,noalign,append,all,slength=#]")},
    {KVIODRV_END, nullptr},
};
