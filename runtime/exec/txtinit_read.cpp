// Reader of the text data format: labels of an initialisations from block read from
// the current input into scalars, records, unions, module values, arrays, sets, lists
// and groups of arrays sharing their index sets.
// Not for: the lexical layer (txtinit_lex.cpp) or the writer (txtinit_write.cpp).
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/exec/kvexec.h"
#include "runtime/exec/txtinit.h"
#include "runtime/foundation/drv_file.h"
#include "runtime/foundation/messages.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/arrays.h"
#include "runtime/values/drv_bin.h"
#include "runtime/values/drv_binelem.h"
#include "runtime/values/lists.h"
#include "runtime/values/records.h"
#include "runtime/values/refs.h"
#include "runtime/values/unions.h"
#include "runtime/values/valmodel.h"

namespace {

// Fills the values of a block's labels from text on the current input. kvtxtinitfrom finds each
// label and hands its data to readval, which skips separators and picks a reader by the kind in
// the type word; readers of containers, records and cursors call back into readval for their
// parts. They share one reader and the context's nbread count, and return 0 or a nonzero status
// that stops the block. The descriptor pointer d travels with the type word, whose top bits locate
// a record's field list from it.
constexpr int kvfailed = 11;

// The context's number and string readers are called directly beside the lexer. This works because
// lx keeps no lookahead of its own: peek() asks the context for the next character.
struct reader {
  kvexecctx *ctx;
  kvtxtlex lx;

  // Returning the status lets a caller report and stop in one return statement.
  int fail(const char *why) {
    kverror(ctx, KVMSG_36_READ_ERROR, kvst_tr(why));
    return kvfailed;
  }
  int wrongtype(const char *where) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, where);
    return kvfailed;
  }
};

// The next character may still be a separator. With cell set, a basic value is stored through
// kvarrwritecell instead of being copied to target.
int readval(reader &r, uint32_t t, void *target, const uint32_t *d, bool cell);

// -1 not a boolean, else 0 or 1. A word that continues past true/false is none.
int readbool(reader &r) {
  int c = r.lx.peek();
  // Numbers count as booleans, 0 and 0.0 being false and 0.5 true, but only when they begin with a
  // digit: a sign is refused.
  if (KVCTYPE(c) & KVCT_DIGIT) {
    int i = 0;
    double x = 0;
    int token = kvread_number(r.ctx, &i, &x, 0);
    if (token == KVTOK_INT) return i != 0;
    if (token == KVTOK_REAL) return x != 0;
    return -1;
  }
  const char *word = c == 't' ? "true" : c == 'T' ? "TRUE" : c == 'f' ? "false" : c == 'F' ? "FALSE" : nullptr;
  if (!word) return -1;
  for (const char *w = word; *w; w++) {
    // Characters are consumed while they match and cannot be put back, so a word such as "True"
    // fails after its "T" is gone. The callers treat -1 as an error and try nothing else.
    if (r.lx.peek() != *w) return -1;
    r.lx.take();
  }
  if (kvtxt_isword(r.lx.peek())) return -1;
  return word[0] == 't' || word[0] == 'T';
}

int readbasic(reader &r, uint32_t base, kvvalue *v) {
  int i = 0;
  double x = 0;
  switch (base) {
    case KV_TYP_INT: {
      int token = kvread_number(r.ctx, &i, &x, 0);
      // A real is refused here rather than rounded: 2.5 for an integer gives "integer expected",
      // whereas the real case below accepts 2 as 2.0.
      if (token == KVTOK_INT) return v->i = i, 0;
      v->i = 0;
      return token == KVTOK_ERROR ? kvfailed : r.fail("integer expected");
    }
    case KV_TYP_REAL: {
      int token = kvread_number(r.ctx, &i, &x, 0);
      v->r = token == KVTOK_INT ? i : token == KVTOK_REAL ? x : 0.0;
      return token == KVTOK_INT || token == KVTOK_REAL ? 0 : kvfailed;
    }
    case KV_TYP_STRING:
      return r.lx.readtext(&v->s) ? 0 : (v->s = nullptr, kvfailed);
    // Only booleans get here, since readscalar lets through just the range from KV_TYP_INT to
    // KV_TYP_BOOL.
    default: {
      int b = readbool(r);
      v->i = b > 0;
      return b < 0 ? r.fail("Boolean expected") : 0;
    }
  }
}

void store(uint32_t base, void *target, const kvvalue &v, bool cell) {
  if (cell) return kvarrwritecell(base, target, &v);
  // Integers and booleans copy only the size of v.i, because the target may be no larger; copying
  // the whole kvvalue could overwrite what lies behind it.
  if (base == KV_TYP_INT || base == KV_TYP_BOOL)
    std::memcpy(target, &v.i, sizeof v.i);
  else
    std::memcpy(target, &v, sizeof v);
}

// A module value from its text: "?" resets it.
int readmodval(reader &r, uint32_t t, const kvutype *ut, void *obj) {
  if (r.lx.peek() == '?') {
    r.lx.take();
    return kvvalcopy(r.ctx, t, obj, nullptr, 0) ? kvfailed : 0;
  }
  const char *text;
  if (!r.lx.readtext(&text)) return kvfailed;
  if (!ut->fromstring) return kvfailed;
  const char *s = text ? text : "";
  const char *end = s + std::strlen(s);
  return ut->fromstring(r.ctx, kvutypectx(ut), obj, s, kvtypendx(t, 0), &end) ? kvfailed : 0;
}

int readunion(reader &r, uint32_t t, const kvutype *ut, kvunion *u) {
  int c = r.lx.peek();
  // Quoting decides the type: 12 becomes an integer and 1.5 a real, but '12' goes as text to the
  // union type's own conversion.
  if (c == '"' || c == '\'' || c == '?') {
    int st = readmodval(r, t, ut, u);
    return st ? r.fail("data not compatible with union") : 0;
  }
  kvvalue v{};
  int type = 0;
  if ((KVCTYPE(c) & KVCT_DIGIT) || c == '+' || c == '-' || c == '.') {
    int i = 0;
    double x = 0;
    int token = kvread_number(r.ctx, &i, &x, 0);
    if (token == KVTOK_INT)
      type = KV_TYP_INT, v.i = i;
    else if (token == KVTOK_REAL)
      type = KV_TYP_REAL, v.r = x;
    else
      return kvfailed;
  } else {
    const char *word;
    if (!r.lx.readtext(&word)) return kvfailed;
    std::string w = word ? word : "";
    if (w == "inf" || w == "INF")
      type = KV_TYP_REAL, v.r = std::numeric_limits<double>::infinity();
    else if (w == "nan" || w == "NAN")
      type = KV_TYP_REAL, v.r = std::numeric_limits<double>::quiet_NaN();
    else if (w == "true" || w == "TRUE")
      type = KV_TYP_BOOL, v.i = 1;
    else if (w == "false" || w == "FALSE")
      type = KV_TYP_BOOL, v.i = 0;
    else {
      // Any other bare word is left to the union type's conversion, which receives u itself, so
      // the assignment at the end is skipped.
      const char *end = w.c_str() + w.size();
      if (!ut->fromstring || ut->fromstring(r.ctx, kvutypectx(ut), u, w.c_str(), kvtypendx(t, 0), &end))
        return r.fail("data not compatible with union");
      return 0;
    }
  }
  return kvassignunion(r.ctx, u, type, &v) ? r.fail("data not compatible with union") : 0;
}

// A reference cursor into a slot: the designated value is read into a temporary of the
// cursor's base type and interned; the slot's old cursor is released.
int readref(reader &r, uint32_t t, void **slot, const uint32_t *d) {
  if (r.lx.skipsep() == 0) return r.fail("unexpected end of file");
  kvtxtrefvalue rv(kvtypeentry(r.ctx, t), t, d);
  // Reading into a temporary keeps the slot untouched until the new cursor exists: if reading or
  // interning fails, the old cursor is still there. The temporary is deleted on each path after
  // this.
  void *tmp = kvvalcreate(r.ctx, rv.type(), nullptr, 0);
  if (!tmp) return kvfailed;
  int st = readval(r, rv.type(), tmp, rv.descriptors(), false);
  if (st == 0) {
    kvrefcsr *e = kvinternref(r.ctx, static_cast<int>(kvtwbase(t)), tmp);
    if (!e) {
      st = kvfailed;
    } else {
      if (*slot) kvvaldelete(r.ctx, t, *slot);
      *slot = e;
    }
  }
  kvvaldelete(r.ctx, rv.type(), tmp);
  return st;
}

int readfield(reader &r, uint32_t rectw, void *rec, const uint32_t *f) {
  // "*" keeps the field's present value.
  if (r.lx.skipsep() == '*') return r.lx.take(), 0;
  // The field number is in bits 12 to 21 of the field word: 0x5000 designates field 5.
  void *addr = kvgetfieldaddr(r.ctx, static_cast<int>(kvtwbase(rectw)), rec, static_cast<int>((*f >> 12) & 0x3ff));
  if (!addr) return kvfailed;
  uint32_t ft = kvbin_fieldscalar(*f);
  if (kvtxt_isref(r.ctx, ft)) return readref(r, ft, static_cast<void **>(addr), f);
  // For the model's own types the field holds a pointer to the object, so it is followed once; a
  // basic value lies in the field itself. A cursor was handled above because readref replaces the
  // pointer.
  void *target = kvtwbase(ft) >= KV_TYP_FIRSTUSER ? *static_cast<void **>(addr) : addr;
  return readval(r, ft, target, f, true);
}

int readrecord(reader &r, uint32_t t, void *rec, const uint32_t *d) {
  if (r.lx.peek() == '?') {
    r.lx.take();
    return kvvalcopy(r.ctx, t, rec, nullptr, 0) ? kvfailed : 0;
  }
  if (!kvbin_hasfieldlist(t)) return r.wrongtype("read");
  const uint32_t *list = kvbin_fieldlist(d, t);
  uint32_t k = list[0];
  // With one field, a "[" belongs to that field's own value and is left to readfield. With several
  // fields and no "[", the single value goes to the first one. With none, nothing is consumed.
  if (r.lx.peek() != '[' || k <= 1) return k ? readfield(r, t, rec, &list[1]) : 0;
  r.lx.take();
  for (uint32_t i = 1;; i++) {
    int c = r.lx.skipsep();
    if (c == ']') return r.lx.take(), 0;
    if (c == 0) return r.fail("unexpected end of file");
    // Fewer values than fields are accepted and the remaining fields keep their content; a surplus
    // is an error. With k = 2, "[7 8 9]" fails at the 9, when i is 3.
    if (i > k) return r.fail("`]' expected");
    if (int st = readfield(r, t, rec, &list[i])) return st;
  }
}

// An optional "[" around a single value: the rest of the group is skipped.
template <typename Read>
int bracketed(reader &r, Read read) {
  if (r.lx.peek() != '[') return read();
  r.lx.take();
  if (r.lx.skipsep() == 0) return r.fail("unexpected end of file");
  int st = read();
  // "[5 6]" gives 5 to a scalar; the 6 and the closing bracket are skipped here.
  if (st == 0) r.lx.skipgroup();
  return st;
}

int readtyped(reader &r, uint32_t t, void *obj, const uint32_t *d, bool cell) {
  kvutype *ut = kvtypeentry(r.ctx, t);
  if (!ut || !obj) return kvfailed;
  uint32_t w = ut->type;
  if (w == 0) return bracketed(r, [&] { return readmodval(r, t, ut, obj); });
  switch (kvtwkind(w)) {
    case KV_TYP_UNION:
      return bracketed(r, [&] { return readunion(r, t, ut, static_cast<kvunion *>(obj)); });
    case KV_TYP_RECORD:
      return readrecord(r, t, obj, d);
    case KV_TYP_REFCURSOR:
      return r.wrongtype("read");  // only fields and elements hold a slot
    default:
      // A type defined by another type: the low 17 bits come from its definition and the top ten,
      // the field list offset, from the word in use, so that d still applies.
      return readval(r, (w & 0x1ffff) | (t & 0xffc00000u), obj, d, cell);
  }
}

int readscalar(reader &r, uint32_t t, void *target, const uint32_t *d, bool cell) {
  uint32_t base = kvtwbase(t);
  if (base >= KV_TYP_FIRSTUSER) return readtyped(r, t, target, d, cell);
  if (base < KV_TYP_INT || base > KV_TYP_BOOL) return r.wrongtype("read");
  return bracketed(r, [&] {
    kvvalue v{};
    int st = 0;
    // "?" leaves v zeroed, so the target receives 0, 0.0, false or a null string.
    if (r.lx.peek() == '?')
      r.lx.take();
    else
      st = readbasic(r, base, &v);
    // Done after a failed read too: the target then holds the zero or null that readbasic left in
    // v.
    store(base, target, v, cell);
    return st;
  });
}

// "[" items "]" ("[" next): item(c) reads one item that begins with c. The closing
// bracket takes 1 off the count that the items added.
template <typename Item>
int readbracketed(reader &r, Item item) {
  r.lx.take();
  for (;;) {
    int c = r.lx.skipsep();
    if (c == ']') {
      r.lx.take();
      // Balances the 1 that the enclosing item or kvtxtinitfrom adds for the whole group, so
      // nbread counts the innermost values: "[[1 2] [3]]" gives 2-1+1 and 1-1+1, then 3-1+1 = 3.
      // An empty list ends at 0.
      r.ctx->nbread--;
      return 0;
    }
    if (c == 0) return r.fail("unexpected end of file");
    if (int st = item(c)) return st;
  }
}

// Reads elements (one, or a bracketed list) and hands each to add. d: the descriptor
// base of the item's field list.
template <typename Add>
int readelements(reader &r, uint32_t et, const uint32_t *d, Add add) {
  auto read = [&](void *target) { return readval(r, et, target, d, false); };
  auto one = [&] {
    if (!kvtxt_isref(r.ctx, et)) return kvbin_readelement(r.ctx, et, read, add);
    kvvalue v{};  // a cursor is read into a slot of our own, then handed over
    int st = readref(r, et, &v.p, d);
    if (st == 0) st = add(&v);
    // The slot is local, so its cursor is released here whether or not add accepted it.
    if (v.p) kvvaldelete(r.ctx, et, v.p);
    return st;
  };
  if (r.lx.peek() != '[') return one();
  return readbracketed(r, [&](int c) {
    // "*" adds no element and is not counted.
    if (c == '*') return r.lx.take(), 0;
    int st = one();
    if (st == 0) r.ctx->nbread++;
    return st;
  });
}

int readset(reader &r, uint32_t t, kvset *s, const uint32_t *d) {
  // The object's own element type must agree with the type word, since the elements are read by
  // the word and stored by the object.
  if (kvtwbase(s->type) != kvtwbase(t)) return r.wrongtype("readset");
  if (r.lx.peek() == '?') {
    r.lx.take();
    return kvcopyset(r.ctx, nullptr, s, nullptr, 0) ? kvfailed : 0;
  }
  int st = readelements(r, kvbin_elemword(t), d, [&](kvvalue *v) {
    int ndx;
    if (kvgetsetndx(r.ctx, s, v, &ndx) == 0) return 0;
    kverror(r.ctx, KVMSG_1003_TRYING_MODIFY_FINALIZED_OR);
    return kvfailed;
  });
  // Finalised only after a complete read, and only when the context asks for it; a set reset by
  // "?" has already returned.
  if (st == 0 && (r.ctx->flags & KVCTX_AUTOFINAL)) kvfinalset(r.ctx, s);
  return st;
}

int readlist(reader &r, uint32_t t, kvlist *l, const uint32_t *d) {
  if (kvlistelt(l) != kvtwbase(t)) return r.wrongtype("readlist");
  if (r.lx.peek() == '?') {
    r.lx.take();
    return kvcopylist(r.ctx, nullptr, l, nullptr, 0) ? kvfailed : 0;
  }
  uint32_t et = kvbin_elemword(t);
  return readelements(
      r, et, d, [&](kvvalue *v) { return kvaddlistelt(r.ctx, l, static_cast<int>(kvtwbase(et)), v) ? kvfailed : 0; });
}

// The current index tuple of an array being read.
struct position {
  kvarray *a;
  kvtuplebuf tuple;
  bool started = false;
  explicit position(kvarray *arr) : a(arr), tuple(arr->nbdim) {}

  int step(reader &r) {
    // An explicit tuple also sets started, so values without a position continue from it: in "[(3)
    // 10 20]" the 10 goes to index 3 and the 20 to the entry after it.
    int res = started ? KVDAgetnextarrentry(a, tuple.data()) : KVDAgetfirstarrentry(a, tuple.data());
    started = true;
    if (res == 0) return 0;
    kverror(r.ctx, KVMSG_1002_INDEX_OUT_RANGE);
    return kvfailed;
  }
  // "(" consumed: one index per dimension, "*" keeping the current one.
  int explicit_tuple(reader &r) {
    // An array over empty index sets has no first tuple yet: the explicit one makes it.
    if (!started) {
      started = true;
      if (KVDAgetfirstarrentry(a, tuple.data()) != 0)
        for (int k = 0; k < a->nbdim; k++) tuple[k] = 0;
    }
    for (int k = 0; k < a->nbdim; k++) {
      int c = r.lx.skipsep();
      if (c == '*') {
        r.lx.take();
        continue;
      }
      kvvalue v{};
      // What is read is an element of the index set, not its position; kvgetsetndx turns it into
      // the position that the tuple holds.
      if (int st = readval(r, kvbin_elemword(a->sets[k]->type), &v, nullptr, false)) return st;
      int ndx;
      if (kvgetsetndx(r.ctx, a->sets[k], &v, &ndx) != 0) {
        kverror(r.ctx, KVMSG_1003_TRYING_MODIFY_FINALIZED_OR);
        return kvfailed;
      }
      tuple[k] = ndx;
    }
    if (r.lx.skipsep() != ')') return r.fail("`)' expected");
    r.lx.take();
    return 0;
  }
};

// A cell read as a scalar of type et (an array of records: with the offset of its field
// list in the descriptors d).
int readcell(reader &r, kvarray *a, const int *tuple, uint32_t et, const uint32_t *d) {
  // "*" passes over the cell before it is looked up. The position has already moved, so the next
  // value goes to the next entry.
  if (r.lx.skipsep() == '*') return r.lx.take(), 0;
  void *place = kvarrfindcell(r.ctx, a, tuple);
  if (!place) return kvfailed;
  return readval(r, et, place, d, true);
}

// The entries of one table: a single value, or "[" positions and values "]"; `value`
// reads what follows a position.
template <typename Value>
int readentries(reader &r, position &pos, Value value) {
  if (r.lx.peek() != '[') {
    // Without brackets the single value goes to the first entry.
    if (int st = pos.step(r)) return st;
    return value();
  }
  return readbracketed(r, [&](int c) {
    // The "(" has only been peeked at by readbracketed, and explicit_tuple expects it to be
    // consumed.
    int st = c == '(' ? (r.lx.take(), pos.explicit_tuple(r)) : pos.step(r);
    if (st == 0) st = value();
    if (st == 0) r.ctx->nbread++;
    return st;
  });
}

int readarray(reader &r, uint32_t t, kvarray *a, const uint32_t *d) {
  if (kvarrbase(a) != kvtwbase(t)) return r.wrongtype("readtab");
  if (r.lx.peek() == '?') {
    r.lx.take();
    return kvcopyarr(r.ctx, nullptr, a, nullptr, 0) ? kvfailed : 0;
  }
  if (kvbeginarrinit(r.ctx, a) != 0) return kvfailed;
  position pos(a);
  int st = readentries(r, pos, [&] { return readcell(r, a, pos.tuple.data(), kvbin_elemword(t), d); });
  // Closes what kvbeginarrinit opened, after a failure as well; the status is passed in and the
  // result of the closing call is returned.
  return kvendarrinit(r.ctx, a, st);
}

// One value per array at the current position: "[" v1 v2 ... "]", or a value for the first.
int readrow(reader &r, const std::vector<kvarray *> &arrays, const int *tuple) {
  // A group's values carry no field lists.
  if (r.lx.skipsep() != '[') return readcell(r, arrays[0], tuple, kvarrbase(arrays[0]) | 0x1000u, nullptr);
  r.lx.take();
  // For two arrays, "[5 6]" puts 5 in the first and 6 in the second. A row that closes early
  // leaves the remaining arrays unchanged at this position.
  for (kvarray *a : arrays) {
    int c = r.lx.skipsep();
    if (c == ']') return r.lx.take(), 0;
    if (c == 0) return r.fail("unexpected end of file");
    if (int st = readcell(r, a, tuple, kvarrbase(a) | 0x1000u, nullptr)) return st;
  }
  if (r.lx.skipsep() == ']') return r.lx.take(), 0;
  r.lx.skipgroup();  // values beyond the last array
  return 0;
}

// A list of arrays sharing their index sets, read from one table ("?": no value).
int readgroup(reader &r, kvlist *g) {
  const bool undefined = r.lx.peek() == '?';
  if (undefined) r.lx.take();
  const auto skipempty = [&] { return r.lx.skipdata(), 0; };
  const auto rows = [&](const std::vector<kvarray *> &arrays) {
    // Positions come from the first array alone, which is enough because the index sets are
    // shared; the vector must hold at least one array.
    position pos(arrays[0]);
    return readentries(r, pos, [&] { return readrow(r, arrays, pos.tuple.data()); });
  };
  return kvbin_readgroup(r.ctx, g, undefined, skipempty, rows);
}

int readval(reader &r, uint32_t t, void *target, const uint32_t *d, bool cell) {
  // Separators are skipped here once, so the readers below can test their first character, "?" or
  // "[", directly.
  if (r.lx.skipsep() == 0) return r.fail("unexpected end of file");
  switch (kvbin_kind(t)) {
    case 0x1000:
      return readscalar(r, t, target, d, cell);
    case KV_TYP_ARRAY:
      return readarray(r, t, static_cast<kvarray *>(target), d);
    case KV_TYP_SET:
      return readset(r, t, static_cast<kvset *>(target), d);
    case KV_TYP_LIST:
      // A list whose element type is 0 is a group of arrays, not a list of values.
      if (kvtwbase(t) != 0) return readlist(r, t, static_cast<kvlist *>(target), d);
      return readgroup(r, static_cast<kvlist *>(target));
    default:
      return r.wrongtype("readval");
  }
}

void duplicate(kvexecctx *ctx, const char *label) {
  int which = F_INPUT, column = 0;
  unsigned line = 0;
  const char *name = "";
  kvgetstreaminfo(ctx, &which, &line, &column, nullptr, &name);
  kverror(ctx, KVMSG_30_DUPLICATE_LABEL_LINE_FILE, label, static_cast<int>(line), name);
}

// Comparing pointers works only because readtext registers labels in the model's lexicon, where
// the block's labels must be too. If the block repeats a label, the first one is returned.
int find_label(int count, const char **labels, const char *label) {
  for (int i = 0; i < count; i++)
    if (label && labels[i] == label) return i;  // interned: identity
  return -1;
}

}  // namespace

int kvtxtinitfrom(kvexecctx *ctx, void *, int count, const char **labels, uint32_t *types, void **values, int *counts) {
  reader r{ctx, {ctx}};
  int pending = 0;
  // A null value marks a label as done, so pending counts the labels still wanted and is also the
  // result: 0 means that all were read.
  for (int i = 0; i < count; i++) pending += values[i] != nullptr;
  r.lx.skipsep(true);
  // Reading stops once nothing is pending, so text after the last wanted label is not examined,
  // not even for duplicates.
  while (pending > 0) {
    const char *label;
    if (r.lx.skipsep() == 0 || !r.lx.readtext(&label)) break;
    if (r.lx.skipsep() != ':') break;
    r.lx.take();
    int c = r.lx.skipsep();
    if (c == 0) break;
    int i = find_label(count, labels, label);
    if (i < 0 || !values[i]) {
      // A known label whose value is already null was met before: it is reported, its data is
      // skipped and the first data stands.
      if (i >= 0) duplicate(ctx, label);
      r.lx.skipdata();
      continue;
    }
    ctx->nbread = 0;
    // "*" as the whole data keeps the present value; the label counts as read, with a count of 0.
    if (c == '*') {
      r.lx.take();
    } else if (readval(r, types[i], values[i], types, false) != 0) {
      kvlabelreaderr(ctx, label, 0);
      // The failed label keeps its value pointer and stays pending, as do those after it. Its
      // count covers the items completed before the error.
      counts[i] = ctx->nbread;
      break;
    } else {
      ctx->nbread++;
    }
    counts[i] = ctx->nbread;
    values[i] = nullptr;
    pending--;
  }
  return pending;
}
