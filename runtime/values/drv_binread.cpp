// The `bin` driver's reader (`initialisations from`): tokens of the portable binary data
// format from the current input stream, assigned to the block's items through the
// operations of each value kind. Corrupt data is an ordinary read error: lengths are
// never trusted, payloads are read in pieces as they arrive. Not for writing.
#include <cassert>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/values/arrays.h"
#include "runtime/values/drv_bin.h"
#include "runtime/values/drv_binelem.h"
#include "runtime/values/lists.h"
#include "runtime/values/records.h"
#include "runtime/values/unions.h"
#include "runtime/values/valmodel.h"

namespace {

// The same 11 that kvbin_setndx returns, so its status can be passed up unchanged. Callers here
// test for nonzero and not for this value, since kvbin_readelement and kvbin_readgroup can also
// return KV_ST_REPORTED.
constexpr int kvfailed = 11;

enum class tk { integer, data, real, string, boolean, control, failed };

// The default kind is failed, so a reader that has not fetched a token yet holds no usable value.
// For a data or string token from the stream, i is the length of bytes still unread: payload or
// skippayload must consume them before the following next().
struct token {
  tk kind = tk::failed;
  int32_t i = 0;  // integer, boolean, control code, payload length
  double r = 0;
};

// Token source with one current token, t. A value reader is entered with the value's first token
// current and returns with its last one current, so the caller calls next() to move on;
// tuplestate::explicittuple is the exception.
struct reader {
  kvexecctx *ctx;
  token t;
  // Callback tokens instead of the input stream (cb driver).
  const kvbintok *toks = nullptr;
  size_t ntoks = 0, at = 0;
  bool cb() const { return toks != nullptr; }
  void nexttok();

  bool isctrl(int code) const { return t.kind == tk::control && t.i == code; }
  bool failed() const { return t.kind == tk::failed; }
  // Besides reporting, this turns the current token into a failed one, so the failed() tests in
  // the enclosing loops end the read without another message.
  void readerr(const char *why) {
    kverror(ctx, KVMSG_36_READ_ERROR, why);
    t.kind = tk::failed;
  }
  // A short read counts as failure. Zero bytes succeed without touching the stream, which is what
  // a real token without bytes needs.
  bool readexact(void *dst, size_t n) {
    return n == 0 || kvread_bytes(ctx, dst, static_cast<unsigned>(n)) == static_cast<int>(n);
  }
  void next();
  bool payload(std::string *out);
  bool skippayload();
  bool skip(bool ingroup);
};

// Controls of the callback protocol in this format's codes; others are invalid.
int cbcontrol(int code) {
  // Callback codes 0 to 4 index this table, so 1 becomes KVBIN_GOPEN. The 31 given for other codes
  // equals none of the KVBIN_ controls, so no isctrl test matches it and skip refuses it.
  // Undefined and label controls never arise from callback tokens.
  static const int map[] = {KVBIN_NIL, KVBIN_GOPEN, KVBIN_GCLOSE, KVBIN_TOPEN, KVBIN_TCLOSE};
  return code >= 0 && code <= 4 ? map[code] : 31;
}

// Leaves `at` one past the current token, which is why payload looks at toks[at - 1]. A string
// token carries its byte length in i, like a token from the stream.
void reader::nexttok() {
  if (at >= ntoks) return readerr("unexpected end of file");
  const kvbintok &k = toks[at++];
  switch (k.kind) {
    case KVBINTOK_CTRL:
      t = {tk::control, cbcontrol(k.i), 0};
      return;
    case KVBINTOK_INT:
      t = {tk::integer, k.i, 0};
      return;
    case KVBINTOK_REAL:
      t = {tk::real, 0, k.r};
      return;
    default:
      t = {tk::string, k.i, 0};
      return;
  }
}

// Decodes the tag byte: the top three bits select the kind, the low five hold a small value, a
// byte count or a control code. String and data payloads are left in the stream.
void reader::next() {
  if (cb()) return nexttok();
  uint8_t tag;
  if (!readexact(&tag, 1)) return readerr("unexpected end of file");
  int low = tag & 0x1f;
  switch (tag & 0xe0) {
    case KVBIN_SMALLINT:
      t = {tk::integer, low, 0};
      return;
    case KVBIN_NEGINT:
      // Covers -1 to -32: tag 0x20 gives -1, and 0x25 gives -1 - 5 = -6.
      t = {tk::integer, -1 - low, 0};
      return;
    case KVBIN_INT: {
      // The low two bits hold the byte count less one, bit 3 the sign, and the magnitude follows
      // with its lowest byte first. The bytes 49 2C 01 (hex) mean two bytes, negative, magnitude
      // 0x012C = 300, so the value is -300.
      if (tag & 0x04) return readerr("datafile corrupted");
      size_t n = (tag & 0x3) + 1u;
      uint8_t b[4];
      if (!readexact(b, n)) return readerr("unexpected end of file");
      uint32_t mag = 0;
      for (size_t k = 0; k < n; k++) mag |= static_cast<uint32_t>(b[k]) << (8 * k);
      // Negating in unsigned arithmetic lets the magnitude 0x80000000 become INT32_MIN without
      // signed overflow.
      t = {tk::integer, static_cast<int32_t>((tag & 0x08) ? 0u - mag : mag), 0};
      return;
    }
    case KVBIN_REAL: {
      // The low bits count the bytes of the double that are present, highest byte first; those
      // left out are zero. The bytes 82 3F F8 (hex) give 0x3FF8000000000000, which is 1.5, and a
      // count of 0 gives 0.0.
      if (low > 8) return readerr("datafile corrupted");
      uint8_t b[8];
      if (!readexact(b, static_cast<size_t>(low))) return readerr("unexpected end of file");
      uint64_t bits = 0;
      for (int k = 0; k < low; k++) bits |= static_cast<uint64_t>(b[k]) << (56 - 8 * k);
      double x;
      std::memcpy(&x, &bits, sizeof x);
      t = {tk::real, 0, x};
      return;
    }
    case KVBIN_BOOL:
      t = {tk::boolean, tag & 1, 0};
      return;
    case KVBIN_CTRL:
      t = {tk::control, low, 0};
      return;
    default:
      break;
  }
  // The kind is kept in a local because reading a long length below overwrites t.
  tk kind = (tag & 0xe0) == KVBIN_DATA ? tk::data : tk::string;
  int32_t length = low;
  // 31 marks a length of 31 or more: an integer token with the length less 31 comes before the
  // bytes. A string of 100 bytes has 31 in its tag, followed by the integer 69.
  if (low == 31) {
    next();
    if (failed()) return;
    if (t.kind != tk::integer) {
      kverror(ctx, KVMSG_27_NUMBER_EXPECTED);
      t.kind = tk::failed;
      return;
    }
    // The upper bound keeps 31 + t.i within int32_t.
    if (t.i < 0 || t.i > INT32_MAX - 31) return readerr("datafile corrupted");
    length = 31 + t.i;
  }
  t = {kind, length, 0};
}

// The payload of the current data or string token, grown as the bytes arrive so that a
// length larger than the data allocates nothing it cannot fill.
bool reader::payload(std::string *out) {
  out->clear();
  // A callback string's bytes belong to the token already fetched, so nothing is read from the
  // stream.
  if (cb()) return out->assign(toks[at - 1].text ? toks[at - 1].text : "", static_cast<size_t>(t.i)), true;
  size_t left = static_cast<size_t>(t.i);
  char piece[2048];
  while (left > 0) {
    size_t n = left < sizeof piece ? left : sizeof piece;
    if (!readexact(piece, n)) {
      readerr("unexpected end of file");
      return false;
    }
    out->append(piece, n);
    left -= n;
  }
  return true;
}

// Unlike payload, a short read is neither reported here nor marked in the token; that is left to
// the caller.
bool reader::skippayload() {
  if (cb()) return true;
  size_t left = static_cast<size_t>(t.i);
  char piece[512];
  while (left > 0) {
    size_t n = left < sizeof piece ? left : sizeof piece;
    if (!readexact(piece, n)) return false;
    left -= n;
  }
  return true;
}

// Skips the value at the current token (with `ingroup`: the rest of the open group).
bool reader::skip(bool ingroup) {
  // Counts open groups and tuples and stops on the token that brings both to zero or below. A lone
  // number ends after one pass. With `ingroup` the current token is the first one not yet used, so
  // a closing bracket there ends the skip at once.
  int groups = ingroup ? 1 : 0, tuples = 0;
  for (bool first = true;; first = false) {
    if (!first) next();
    switch (t.kind) {
      case tk::failed:
        return false;
      case tk::data:
      case tk::string:
        if (!skippayload()) return false;
        break;
      case tk::control:
        switch (t.i) {
          case KVBIN_NIL:
          case KVBIN_UNDEF:
            break;
          case KVBIN_GOPEN:
            groups++;
            break;
          case KVBIN_GCLOSE:
            groups--;
            break;
          case KVBIN_TOPEN:
            tuples++;
            break;
          case KVBIN_TCLOSE:
            tuples--;
            break;
          default:
            return false;
        }
        break;
      default:
        break;
    }
    if (groups <= 0 && tuples <= 0) return true;
  }
}

// ---- Scalars ----

// Stores a basic value with a value cell's width, or an array cell's (booleans 1 byte).
void store(uint32_t base, void *target, const kvvalue &v, bool cellwidth) {
  if (cellwidth) return kvarrwritecell(base, target, &v);
  // For integers and booleans just the bytes of v.i are written, while reals and strings copy the
  // whole kvvalue.
  if (base == KV_TYP_INT || base == KV_TYP_BOOL)
    std::memcpy(target, &v.i, sizeof v.i);
  else
    std::memcpy(target, &v, sizeof v);
}

// Declared ahead because values nest: record fields, container elements and index values all come
// back through readval. `d` is the base that field-list offsets are added to, and `cellwidth`
// tells store which layout the target has.
int readval(reader &r, uint32_t t, void *target, const uint32_t *d, bool cellwidth);

// Undefined and the empty string both yield null. Other text is registered in the model's lexicon,
// and readsingle depends on this when it compares labels by pointer.
int readstring(reader &r, const char **out) {
  *out = nullptr;
  if (r.isctrl(KVBIN_UNDEF)) return 0;
  if (r.t.kind != tk::string) {
    if (r.cb()) r.readerr("string expected");
    return kvfailed;
  }
  if (r.t.i == 0) return 0;
  std::string text;
  if (!r.payload(&text)) return kvfailed;
  *out = kvregstringl(r.ctx->model->lexicon, text.data(), text.size());
  return 0;
}

// Expects a base from integer to boolean, as readscalar checks. Each case clears its member before
// looking at the token, so undefined gives 0, null or false. An integer token is accepted for a
// real, but a real token is refused for an integer.
int readbasic(reader &r, uint32_t base, kvvalue *v) {
  const token &t = r.t;
  switch (base) {
    case KV_TYP_INT:
      v->i = 0;
      if (t.kind == tk::integer)
        v->i = t.i;
      else if (!r.isctrl(KVBIN_UNDEF))
        return r.readerr("integer expected"), kvfailed;
      return 0;
    case KV_TYP_REAL:
      v->r = 0;
      if (t.kind == tk::integer)
        v->r = t.i;
      else if (t.kind == tk::real)
        v->r = t.r;
      else if (!r.isctrl(KVBIN_UNDEF))
        return r.readerr("number expected"), kvfailed;
      return 0;
    case KV_TYP_STRING:
      return readstring(r, &v->s);
    default:
      break;
  }
  v->i = 0;
  if (t.kind == tk::boolean || t.kind == tk::integer)
    v->i = t.i != 0;
  else if (t.kind == tk::real)
    v->i = t.r != 0;  // NaN is true
  else if (r.isctrl(KVBIN_UNDEF))
    v->i = 0;
  else if (t.kind == tk::string && (t.i <= 5 || r.cb())) {
    // "false", the longest accepted word, has 5 bytes. Longer strings from the stream cannot
    // match, so they take the last branch, which skips them without storing the text.
    std::string text;
    if (!r.payload(&text)) return kvfailed;
    // Callback strings are treated more loosely than stream strings: any text other than "true" or
    // "TRUE" counts as false, where the stream reader reports an error.
    if (text == "true" || text == "TRUE")
      v->i = 1;
    else if (!r.cb() && !(text == "false" || text == "FALSE"))
      return r.readerr("Boolean expected"), kvfailed;
  } else {
    // The refused string's bytes are consumed before the error is reported, so the stream is left
    // at the end of the token.
    if (t.kind == tk::string && !r.skippayload()) return r.readerr("unexpected end of file"), kvfailed;
    return r.readerr("Boolean expected"), kvfailed;
  }
  return 0;
}

// A module object (or a union through its own entry) from a string or data token.
int readmodobj(reader &r, uint32_t tw, const kvutype *ut, void *obj) {
  if (r.isctrl(KVBIN_UNDEF)) return kvvalcopy(r.ctx, tw, obj, nullptr, 0) ? kvfailed : 0;
  if (r.t.kind != tk::string && r.t.kind != tk::data)
    return r.readerr(r.cb() ? "string expected" : "string/data expected"), kvfailed;
  bool data = r.t.kind == tk::data;
  std::string text;
  // The payload is taken before fromstring is looked up, so a type without that routine fails with
  // the token's bytes already consumed.
  if (!r.payload(&text)) return kvfailed;
  if (!ut->fromstring) return kvfailed;
  // Some services store their end position unasked: they always get a cell.
  const char *end = text.data() + text.size();
  int st = ut->fromstring(r.ctx, kvutypectx(ut), obj, text.c_str(), kvtypendx(tw, data ? 0x1000 : 0), &end);
  return st ? kvfailed : 0;
}

int readunion(reader &r, uint32_t tw, const kvutype *ut, kvunion *u) {
  // Boolean, integer and real tokens are assigned to the union as basic values. Type 0 sends the
  // rest, text and undefined included, through the union's own type entry.
  int type = r.t.kind == tk::boolean   ? KV_TYP_BOOL
             : r.t.kind == tk::integer ? KV_TYP_INT
             : r.t.kind == tk::real    ? KV_TYP_REAL
                                       : 0;
  int st;
  if (type) {
    kvvalue v{};
    if (type == KV_TYP_REAL)
      v.r = r.t.r;
    else
      v.i = r.t.i;
    st = kvassignunion(r.ctx, u, type, &v) ? kvfailed : 0;
  } else {
    st = readmodobj(r, tw, ut, u);
  }
  if (st) r.readerr("data not compatible with union");
  return st;
}

int readfield(reader &r, uint32_t rectw, void *rec, const uint32_t *f) {
  // Nil keeps the field's present value; the caller still moves on to the following field.
  if (r.isctrl(KVBIN_NIL)) return 0;
  // Bits 12 to 21 of the field word are the field number. For 0x00C03001 that is 3;
  // kvbin_fieldscalar then gives 0x00C01001, whose top bits still hold a nested field-list offset
  // of 3.
  void *addr = kvgetfieldaddr(r.ctx, static_cast<int>(kvtwbase(rectw)), rec, static_cast<int>((*f >> 12) & 0x3ff));
  if (!addr) return kvfailed;
  uint32_t ft = kvbin_fieldscalar(*f);
  // For a user type the field holds a pointer to its object, and the object is what gets filled. A
  // basic field is written in place.
  void *target = kvtwbase(ft) >= KV_TYP_FIRSTUSER ? *static_cast<void **>(addr) : addr;
  // The field word's own address becomes the new base, so a nested record's list offset counts
  // from that word and not from the start of the type table.
  return readval(r, ft, target, f, true);
}

int readrecord(reader &r, uint32_t t, const kvutype *ut, void *rec, const uint32_t *d) {
  if (r.isctrl(KVBIN_UNDEF)) return kvvalcopy(r.ctx, t, rec, nullptr, 0) ? kvfailed : 0;
  (void)ut;
  if (!kvbin_hasfieldlist(t)) return kverror(r.ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "read"), kvfailed;
  // list[0] is the number of fields, and their words start at list[1].
  const uint32_t *list = kvbin_fieldlist(d, t);
  uint32_t n = list[0];
  // Without a group the value goes to the first field and the others keep theirs. With a single
  // field, an opening bracket belongs to the field's own value, so it must not be consumed here.
  if (!(r.isctrl(KVBIN_GOPEN) && n > 1)) return n ? readfield(r, t, rec, &list[1]) : 0;
  r.next();
  for (uint32_t k = 1; !r.isctrl(KVBIN_GCLOSE); k++) {
    if (r.failed()) return kvfailed;
    // Tested after the closing bracket, so exactly n values pass and one more is an error. Fewer
    // are accepted: [4 5] for three fields leaves the third as it was.
    if (k > n) return r.readerr("`]' expected"), kvfailed;
    if (int st = readfield(r, t, rec, &list[k])) return st;
    r.next();
  }
  return 0;
}

int readtyped(reader &r, uint32_t t, void *obj, const uint32_t *d) {
  const kvutype *ut = kvtypeentry(r.ctx, t);
  if (!ut || !obj) return kvfailed;
  uint32_t w = ut->type;
  // An entry with no type word has no structure to follow, so its value is parsed from text or
  // data.
  if (w == 0) return readmodobj(r, t, ut, obj);
  switch (kvtwkind(w)) {
    case KV_TYP_UNION:
      if (r.cb()) return r.readerr("unexpected end of file"), kvfailed;  // no callback form
      return readunion(r, t, ut, static_cast<kvunion *>(obj));
    case KV_TYP_RECORD:
      return readrecord(r, t, ut, obj, d);
    case KV_TYP_REFCURSOR:
      return kvfailed;  // no field list kept for the cursor's type
    default:
      // The entry's word stands for another type: bits 0 to 16 come from it, while the field-list
      // offset in bits 22 to 31 is kept from the item's word.
      return readval(r, (w & 0x1ffff) | (t & 0xffc00000u), obj, d, true);
  }
}

// Tells whether brackets around a scalar can be dropped. For a record, or a type defined as a
// container, the opening bracket is part of the value itself, so those give false.
bool wrappable(kvexecctx *ctx, uint32_t t) {
  uint32_t base = kvtwbase(t);
  if (base >= KV_TYP_INT && base <= KV_TYP_BOOL) return true;
  const kvutype *ut = base >= KV_TYP_FIRSTUSER ? kvtypeentry(ctx, t) : nullptr;
  return ut && (ut->type == 0 || kvtwkind(ut->type) == KV_TYP_UNION);
}

int readscalar(reader &r, uint32_t t, void *target, const uint32_t *d, bool cellwidth) {
  bool wrapped = r.isctrl(KVBIN_GOPEN) && wrappable(r.ctx, t);
  if (wrapped) r.next();
  if (r.failed()) return kvfailed;
  uint32_t base = kvtwbase(t);
  int st;
  if (base <= KV_TYP_BOOL && base >= KV_TYP_INT) {
    kvvalue v{};
    st = readbasic(r, base, &v);
    // Stored even when readbasic failed, so after an error the target holds 0, false or null and
    // not its earlier value.
    store(base, target, v, cellwidth);
  } else if (base < KV_TYP_FIRSTUSER) {
    kverror(r.ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "read");
    st = kvfailed;
  } else {
    st = readtyped(r, t, target, d);
  }
  // Only the first value of a bracketed scalar is used. For [5 6 7] the 5 is stored, the next
  // token is 6, and skip(true) consumes the rest up to the closing bracket.
  if (st == 0 && wrapped) {
    r.next();
    if (!r.isctrl(KVBIN_GCLOSE) && !r.skip(true)) st = kvfailed;
  }
  return st;
}

// ---- Containers ----

// Element type word of a container item's type word.
uint32_t elemword(kvexecctx *ctx, uint32_t t, bool arraycell) {
  uint32_t et = kvbin_elemword(t);
  const kvutype *ut = kvtwbase(et) >= KV_TYP_FIRSTUSER ? kvtypeentry(ctx, et) : nullptr;
  if (!ut || ut->type == 0) return et;
  uint32_t k = kvtwkind(ut->type);
  bool keeps = arraycell ? (k == KV_TYP_UNION || k == KV_TYP_RECORD || k == KV_TYP_MODTYPE)
                         : (k >= KV_TYP_UNION && k <= KV_TYP_RECORD);
  // A type kept as it is will be read as an object of that type. Otherwise the element takes the
  // kind and base of the entry's word, together with the item's field-list offset.
  return keeps ? et : (ut->type & 0x1ffff) | (t & 0xffc00000u);
}

// Binds readval to kvbin_readelement, which supplies the target: a kvvalue for basic types, else a
// temporary object. Neither is an array cell, hence the false.
template <typename Add>
int readelement(reader &r, uint32_t et, const uint32_t *d, Add add) {
  auto read = [&](void *target) { return readval(r, et, target, d, false); };
  return kvbin_readelement(r.ctx, et, read, add);
}

// Elements of a set or list: a group or a single element; `add` takes each.
template <typename Add>
int readelements(reader &r, uint32_t et, const uint32_t *d, Add add) {
  // A value without brackets is a single element and leaves nbread alone.
  if (!r.isctrl(KVBIN_GOPEN)) return readelement(r, et, d, add);
  for (r.next(); !r.isctrl(KVBIN_GCLOSE); r.next()) {
    if (r.failed()) return kvfailed;
    if (r.isctrl(KVBIN_NIL)) continue;
    if (int st = readelement(r, et, d, add)) return st;
    r.ctx->nbread++;
  }
  // Takes one off because the label loops add one for a finished item. Three plain elements leave
  // 2 and are counted as 3; an empty group leaves -1 and is counted as 0. Nil elements are not
  // counted.
  r.ctx->nbread--;
  return 0;
}

int readset(reader &r, uint32_t t, kvset *s, const uint32_t *d) {
  if (kvtwbase(s->type) != kvtwbase(t)) return kverror(r.ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "readset"), kvfailed;
  if (r.isctrl(KVBIN_UNDEF)) return kvcopyset(r.ctx, nullptr, s, nullptr, 0) ? kvfailed : 0;
  int st = readelements(r, elemword(r.ctx, t, false), d, [&](kvvalue *v) {
    // The position itself is not used; the call is made so that the set takes the value.
    int ndx;
    return kvbin_setndx(r.ctx, s, v, &ndx);
  });
  // Finalised only after every element was read, since a set finalised earlier could refuse those
  // still to come.
  if (st == 0 && (r.ctx->flags & KVCTX_AUTOFINAL)) kvfinalset(r.ctx, s);
  return st;
}

int readlist(reader &r, uint32_t t, kvlist *l, const uint32_t *d) {
  if (kvlistelt(l) != kvtwbase(t)) return kverror(r.ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "readlist"), kvfailed;
  if (r.isctrl(KVBIN_UNDEF)) return kvcopylist(r.ctx, nullptr, l, nullptr, 0) ? kvfailed : 0;
  uint32_t et = elemword(r.ctx, t, false);
  return readelements(
      r, et, d, [&](kvvalue *v) { return kvaddlistelt(r.ctx, l, static_cast<int>(kvtwbase(et)), v) ? kvfailed : 0; });
}

// Position tuple of the arrays being filled, with its index sets.
struct tuplestate {
  // Supplies the dimensions and index sets for every tuple. The arrays of a group share their
  // index sets, so one of them can stand for all.
  kvarray *lead;
  kvtuplebuf tuple;
  bool started = false;  // a tuple has been given or stepped to
  explicit tuplestate(kvarray *a) : lead(a), tuple(a->nbdim) {}

  // Entered on the opening parenthesis, it leaves the token after the closing one current, which
  // is the entry's value. The tuple holds positions in the index sets, not the index values read.
  int explicittuple(reader &r) {
    r.next();
    for (int k = 0; k < lead->nbdim; k++) {
      if (r.failed()) return kvfailed;
      // A nil index keeps the coordinate of the tuple before: after (2 3), a tuple (nil 4) means
      // (2 4) in positions.
      if (!r.isctrl(KVBIN_NIL)) {
        kvvalue v{};
        if (int st = readval(r, kvbin_elemword(lead->sets[k]->type), &v, nullptr, false)) return st;
        if (int st = kvbin_setndx(r.ctx, lead->sets[k], &v, &tuple[k])) return st;
      }
      r.next();
    }
    if (r.failed()) return kvfailed;
    if (!r.isctrl(KVBIN_TCLOSE)) return r.readerr("`)' expected"), kvfailed;
    started = true;
    r.next();
    return 0;
  }
  // Moves to the following entry of the index space, continuing from the last explicit tuple if
  // there was one. Values beyond the last entry give message 1002.
  int step(reader &r) {
    int res = started ? KVDAgetnextarrentry(lead, tuple.data()) : KVDAgetfirstarrentry(lead, tuple.data());
    started = true;
    if (res != 0) return kverror(r.ctx, KVMSG_1002_INDEX_OUT_RANGE), kvfailed;
    return 0;
  }
};

int readcell(reader &r, kvarray *a, uint32_t et, const int *tuple) {
  // The tuple has already moved on, so nil passes over this position and leaves its cell
  // unchanged.
  if (r.isctrl(KVBIN_NIL)) return 0;
  void *place = kvarrfindcell(r.ctx, a, tuple);
  if (!place) return kvfailed;
  return readval(r, et, place, nullptr, true);
}

// Entries of a group of arrays (one array: a plain array); `values` reads one entry.
template <typename Values>
int readentries(reader &r, tuplestate &ts, Values values) {
  // A value without brackets fills the first entry.
  if (!r.isctrl(KVBIN_GOPEN)) {
    if (int st = ts.step(r)) return st;
    return values();
  }
  r.next();
  for (;;) {
    if (r.failed()) return kvfailed;
    if (r.isctrl(KVBIN_GCLOSE)) {
      r.ctx->nbread--;
      return 0;
    }
    // Either way the current token is now the entry's value. In [10 (t) 20 30], 10 goes to the
    // first entry, 20 to the entry t names and 30 to the one after it.
    int st = r.isctrl(KVBIN_TOPEN) ? ts.explicittuple(r) : ts.step(r);
    // explicittuple returns 0 after fetching the value's token, so a failure of that fetch shows
    // up only here.
    if (st == 0 && r.failed()) st = kvfailed;
    if (st == 0) st = values();
    if (st) return st;
    r.ctx->nbread++;
    r.next();
  }
}

int readarray(reader &r, uint32_t t, kvarray *a, const uint32_t *d) {
  (void)d;
  if (kvarrbase(a) != kvtwbase(t)) return kverror(r.ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "readtab"), kvfailed;
  if (r.isctrl(KVBIN_UNDEF)) return kvcopyarr(r.ctx, nullptr, a, nullptr, 0) ? kvfailed : 0;
  // Once this succeeds the function must reach kvendarrinit, whatever the status, so there is no
  // early return in between.
  if (kvbeginarrinit(r.ctx, a) != 0) return kvfailed;
  uint32_t et = elemword(r.ctx, t, true);
  tuplestate ts(a);
  int st = readentries(r, ts, [&] { return readcell(r, a, et, ts.tuple.data()); });
  return kvendarrinit(r.ctx, a, st);
}

// A list of arrays sharing their index sets, read from one table.
int readgroup(reader &r, kvlist *g) {
  const bool undefined = r.isctrl(KVBIN_UNDEF);
  // With no array to fill, the whole value is still consumed, so the stream ends up behind it.
  const auto skipempty = [&] { return r.skip(false) ? 0 : kvfailed; };
  const auto rows = [&](const std::vector<kvarray *> &arrays) {
    // arrays[0] exists because kvbin_readgroup calls this only for a group that is not empty.
    tuplestate ts(arrays[0]);
    const int *tuple = ts.tuple.data();
    auto row = [&]() -> int {
      // A row without brackets gives a value to the first array alone. The type word needs no
      // field-list offset, because kvbin_readgroup refuses arrays whose type entry has a type
      // word.
      if (!r.isctrl(KVBIN_GOPEN)) return readcell(r, arrays[0], kvtwbase(arrays[0]->type) | 0x1000u, tuple);
      r.next();
      for (kvarray *a : arrays) {
        if (r.failed()) return kvfailed;
        // A short row leaves the cells of the remaining arrays unchanged.
        if (r.isctrl(KVBIN_GCLOSE)) return 0;
        if (int st = readcell(r, a, kvtwbase(a->type) | 0x1000u, tuple)) return st;
        r.next();
      }
      if (r.failed()) return kvfailed;
      // Values beyond the last array are skipped up to the row's closing bracket.
      return r.isctrl(KVBIN_GCLOSE) || r.skip(true) ? 0 : kvfailed;
    };
    return readentries(r, ts, row);
  };
  return kvbin_readgroup(r.ctx, g, undefined, skipempty, rows);
}

int readval(reader &r, uint32_t t, void *target, const uint32_t *d, bool cellwidth) {
  // The failure was dealt with when the token was fetched, so no second message is given.
  if (r.failed()) return kvfailed;
  switch (kvbin_kind(t)) {
    case 0x1000:
      return readscalar(r, t, target, d, cellwidth);
    case KV_TYP_ARRAY:
      return readarray(r, t, static_cast<kvarray *>(target), d);
    case KV_TYP_SET:
      return readset(r, t, static_cast<kvset *>(target), d);
    case KV_TYP_LIST:
      // A list whose element type is 0 is a group of arrays filled from one table.
      if (kvtwbase(t) == 0) return readgroup(r, static_cast<kvlist *>(target));
      return readlist(r, t, static_cast<kvlist *>(target), d);
    default:
      kverror(r.ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "readval");
      return kvfailed;
  }
}

// Reads one item's value at the current token: 0, or nonzero after reporting its label.
int readitem(reader &r, const char *label, uint32_t t, void *target, const uint32_t *types) {
  // Restarted for each item, since the counts handed back are derived from it.
  r.ctx->nbread = 0;
  // Nil succeeds without touching the target.
  if (r.isctrl(KVBIN_NIL)) return 0;
  int st = readval(r, t, target, types, false);
  if (st) kvlabelreaderr(r.ctx, label, 0);
  return st;
}

int readsingle(reader &r, int count, const char **labels, uint32_t *types, void **values, int *counts) {
  // The stream is a sequence of label control, label string and value, in whatever order the
  // labels come. Reading stops once no item is pending, or at a token that does not start a label.
  while (kvbin_pending(count, values) > 0) {
    r.next();
    if (!r.isctrl(KVBIN_LABEL)) break;
    r.next();
    const char *label;
    if (r.t.kind != tk::string || readstring(r, &label)) break;
    r.next();
    if (r.failed()) break;
    int i = 0;
    while (i < count && labels[i] != label) i++;  // interned: identity
    if (i == count) {
      // The value of a label nobody asked for must be consumed, or the next pass would not begin
      // on a label control.
      if (!r.skip(false)) break;
      continue;
    }
    // A null pointer marks an item as done, so a repeated label is reported and its value skipped,
    // keeping the first one.
    if (!values[i]) {
      unsigned line = 0;
      int which = 0, column = 0;
      const char *name = "";
      kvgetstreaminfo(r.ctx, &which, &line, &column, nullptr, &name);
      kverror(r.ctx, KVMSG_30_DUPLICATE_LABEL_LINE_FILE, label, static_cast<int>(line), name);
      if (!r.skip(false)) break;
      continue;
    }
    // Noted before readitem, which moves the current token. A nil item counts 0 values.
    bool nil = r.isctrl(KVBIN_NIL);
    if (readitem(r, labels[i], types[i], values[i], types)) {
      // The position inside the broken value is unknown, so the block ends here with the number of
      // elements read before the failure.
      counts[i] = r.ctx->nbread;
      break;
    }
    counts[i] = nil ? 0 : r.ctx->nbread + 1;
    values[i] = nullptr;
  }
  return kvbin_pending(count, values);
}

int readperlabel(reader &r, kvbinhandle *h, int count, const char **labels, uint32_t *types, void **values,
                 int *counts) {
  // Each label has its own stream holding just a value, without label tokens. The reader is
  // shared, and the next() at the start of each transfer replaces whatever token the previous
  // label left.
  return kvbin_eachlabel(r.ctx, h->flags, h->labelopen, h->labelclose, count, labels, values, counts,
                         [&](int i, unsigned) {
                           r.next();
                           if (r.failed()) return KVBIN_SKIP;  // an empty stream: left pending
                           return readitem(r, labels[i], types[i], values[i], types) ? KVBIN_STOP : KVBIN_DONE;
                         });
}

}  // namespace

// `toks` must not be null: cb() tests that pointer, and with null the tokens would come from the
// input stream. nbread is not reset here, as readitem is not involved.
int kvbin_readtokens(kvexecctx *ctx, const kvbintok *toks, size_t n, size_t *used, uint32_t t, void *target,
                     const uint32_t *types) {
  reader r{ctx, {}};
  r.toks = toks;
  r.ntoks = n;
  r.next();
  int st = readval(r, t, target, types, false);
  *used = r.at;
  return st;
}

int kvbin_initfrom(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values,
                   int *counts) {
  auto *h = static_cast<kvbinhandle *>(handle);
  // Must come before the test of KVBINH_SINGLE, because kvbin_setroutines can set that flag.
  if (!h->labelopen) kvbin_setroutines(h);
  reader r{ctx, {}};
  if (h->flags & KVBINH_SINGLE) return readsingle(r, count, labels, types, values, counts);
  return readperlabel(r, h, count, labels, types, values, counts);
}
