// The diskdata readers: the header line and the column selection, then one of the
// scalar reader, `readtab` (sets, lists, arrays in dense layout) and `readlstab` (one or
// more arrays in sparse layout). Every reader stops at its first failure; the values
// stored before it stay.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "etcengine.h"
#include "kvmod_lex.h"

namespace {

const kvnitable *ni() { return kvmod_ni(); }

constexpr int kAutofinal = 7;  // control parameter: finalise sets once read

// ---- Fields ----

enum fieldkind { FIELD_VALUE, FIELD_EMPTY, FIELD_LINEEND, FIELD_DATAEND, FIELD_ERROR };

// The fields of a table, line by line, through the column selection of the request.
// A value must be followed by a separator, a line end or the end of the data (a
// `loose` reader, for sets and lists, also takes a value directly after a value, as
// blanks separate values there). What follows a value is read only when the next field
// is asked for: the scanner holds one token's value at a time, and the value handed out
// is stored before anything after it can fail.
class fieldreader {
 public:
  fieldreader(etcscanner *s, const etctable *tab, bool loose) : s_(s), tab_(tab), loose_(loose) {}

  // The next field taken by the selection; token() holds a value's token.
  fieldkind next() {
    for (;;) {
      const fieldkind f = raw();
      if (tab_->ncols <= 0 || f == FIELD_DATAEND || f == FIELD_ERROR) return f;
      if (f == FIELD_LINEEND) {
        taken_ = 0;
        return f;
      }
      if (taken_ >= tab_->ncols) {  // past the last selected column
        skiprest();
        continue;
      }
      const int want = tab_->cols[taken_];
      if (want == 0) return f;  // this column and every one after it
      if (column_ < want) continue;
      if (column_ > want) {
        etcfail(s_->ctx, "ETC: 'diskdata' internal error\n");
        return FIELD_ERROR;
      }
      ++taken_;
      return f;
    }
  }

  // Drops what is left of the current line (its end is the next field).
  void skiprest() {
    if (pending_ == FIELD_LINEEND || pending_ == FIELD_DATAEND) return;
    etcskipline(s_);
    aftersep_ = false;
    aftervalue_ = false;
  }

  int token() const { return token_; }
  int column() const { return column_; }

 private:
  fieldkind raw() {
    if (pending_ == FIELD_LINEEND) {
      pending_ = FIELD_VALUE;
      column_ = 0;
      aftersep_ = false;
      return FIELD_LINEEND;
    }
    if (pending_ == FIELD_DATAEND) return FIELD_DATAEND;
    for (;;) {
      const int t = etcnexttoken(s_);
      if (t == ETC_TOKERROR) return FIELD_ERROR;
      const bool aftervalue = aftervalue_;
      aftervalue_ = false;
      if (t == s_->fsep) {
        aftersep_ = true;
        if (aftervalue) continue;  // the separator that ends a value
        ++column_;
        return FIELD_EMPTY;
      }
      if (t == '\n' || t == ETC_TOKEND) {
        const fieldkind end = t == '\n' ? FIELD_LINEEND : FIELD_DATAEND;
        if (aftersep_) {  // the empty last field of the line
          ++column_;
          pending_ = end;
          aftersep_ = false;
          return FIELD_EMPTY;
        }
        if (end == FIELD_LINEEND) column_ = 0;
        return end;
      }
      if (aftervalue && !loose_) return FIELD_ERROR;  // a value right after a value
      ++column_;
      token_ = t;
      aftersep_ = false;
      aftervalue_ = true;
      return FIELD_VALUE;
    }
  }

  etcscanner *s_;
  const etctable *tab_;
  bool loose_;
  int token_ = 0;
  int column_ = 0;  // column of the last field in its line, from 1
  int taken_ = 0;   // entries of the selection used in this line
  bool aftersep_ = false;
  bool aftervalue_ = false;          // the last field was a value, its end not yet read
  fieldkind pending_ = FIELD_VALUE;  // a line or data end read behind an empty field
};

// ---- Values ----

bool isbasic(int base) { return base >= KV_TYP_INT && base <= KV_TYP_BOOL; }

// A module-type or union value made from a token (newobj; the caller gives it back
// with delobj): null when it cannot be made.
void *newvalue(etcscanner *s, int token, int options, int type) {
  kvexecctx *ctx = s->ctx;
  const int base = etcbase(type);
  void *obj = ni()->newobj(ctx, base, nullptr);
  if (!obj) return nullptr;
  int failed;
  if (etcisunion(ctx, base)) {
    failed = etcsetcell(s, token, options, static_cast<kvunion *>(obj));
  } else {
    kvvalue text{};
    failed = etcconvtoken(s, token, base, &text) != 0 || ni()->typefromstr(ctx, base, obj, text.s, nullptr) != 0;
  }
  if (failed) {
    ni()->delobj(ctx, base, obj);
    return nullptr;
  }
  return obj;
}

// The default value of an empty index cell (emptyndx): false for other types.
bool emptyindex(int base, kvvalue *v) {
  *v = kvvalue{};
  if (base == KV_TYP_STRING) v->s = "";
  return isbasic(base);
}

// etcaddtoset: the index of a token's value in a set (a dynamic set takes it); `empty`:
// the empty cell's default. 0, or 1 when the value cannot be converted or inserted.
int addtoset(etcscanner *s, kvset *set, int token, bool empty, int options, int *ndx) {
  kvexecctx *ctx = s->ctx;
  const int type = ni()->getsettype(set);
  const int base = etcbase(type);
  kvvalue v{};
  if (empty) return emptyindex(base, &v) && ni()->getsetndx(ctx, set, &v, ndx) == 0 ? 0 : 1;
  if (isbasic(base)) return etcconvtoken(s, token, base, &v) == 0 && ni()->getsetndx(ctx, set, &v, ndx) == 0 ? 0 : 1;
  // A set of a reference type (texts, say) holds interned values, one per distinct text:
  // the value is made as its module type and looked up through its interned reference.
  const int module = etcreferred(ctx, base);
  void *obj = newvalue(s, token, options, module ? module : base);
  if (!obj) return 1;
  void *held = module ? ni()->internref(ctx, base, obj) : obj;
  if (module) ni()->delobj(ctx, module, obj);
  if (!held) return 1;
  v.p = held;
  const int status = ni()->getsetndx(ctx, set, &v, ndx) == 0 ? 0 : 1;
  ni()->delobj(ctx, base, held);
  return status;
}

// Stores a token into a cell: 0, or 1 failed. `tolerance` not negative: zeros are
// skipped (sparse reads with nozeros).
int storecell(etcscanner *s, kvarray *array, int type, const int *ndx, int token, int options, double tolerance) {
  kvexecctx *ctx = s->ctx;
  const int base = etcbase(type);
  kvvalue v{};
  if (etcisunion(ctx, base)) {
    // The cell's own union, handed back by the store.
    if (ni()->setarrcell(ctx, array, ndx, &v) != 2 || !v.p) return 1;
    return etcsetcell(s, token, options, static_cast<kvunion *>(v.p));
  }
  if (etcconvtoken(s, token, base, &v) != 0) return 1;
  switch (base) {
    case KV_TYP_INT:
      if (etciszero(ctx, base, v, tolerance)) return 0;
      return ni()->setarrint(ctx, array, ndx, v.i) == 0 ? 0 : 1;
    case KV_TYP_REAL:
      if (etciszero(ctx, base, v, tolerance)) return 0;
      return ni()->setarrreal(ctx, array, ndx, v.r) == 0 ? 0 : 1;
    case KV_TYP_BOOL:
      return ni()->setarrbool(ctx, array, ndx, v.i) == 0 ? 0 : 1;
    default:  // strings; module types convert the text themselves
      return ni()->setarrstr(ctx, array, ndx, v.s) == 0 ? 0 : 1;
  }
}

// ---- Scalars ----

int readscalar(etcscanner *s, etctable *tab) {
  kvexecctx *ctx = s->ctx;
  int token = etcnexttoken(s);
  while (token == '\n') token = etcnexttoken(s);
  const int type = tab->options & ETC_TYPEWORD;
  const int base = etcbase(type);
  if (!tab->obj) return KV_ST_STREAM;
  if (base >= KV_TYP_FIRSTUSER && etcisunion(ctx, base)) {
    auto *u = *static_cast<kvunion **>(tab->obj);
    if (!u || etcsetcell(s, token, tab->options, u) != 0) return KV_ST_STREAM;
  } else {
    kvvalue v{};
    if (etcconvtoken(s, token, base, &v) != 0) return KV_ST_STREAM;
    if (base == KV_TYP_INT || base == KV_TYP_BOOL) {
      *static_cast<int *>(tab->obj) = v.i;
    } else if (base == KV_TYP_REAL || base == KV_TYP_STRING) {
      std::memcpy(tab->obj, &v, sizeof v);
    } else {
      void *obj = *static_cast<void **>(tab->obj);
      if (!obj || ni()->typefromstr(ctx, base, obj, v.s, nullptr) != 0) return KV_ST_STREAM;
    }
  }
  s->nbread = 1;
  return 0;
}

// ---- Sets and lists ----

int readset(etcscanner *s, etctable *tab) {
  kvexecctx *ctx = s->ctx;
  auto *set = static_cast<kvset *>(tab->obj);
  if (!set) return etcfail(ctx, "ETC: Trying to access an uninitialized set.\n");
  if (!(ni()->getsettype(set) & KV_TYP_DYNAMIC)) return etcfail(ctx, "ETC: Re-initialising a finalised set.\n");
  fieldreader fields(s, tab, true);
  for (;;) {
    const fieldkind f = fields.next();
    if (f == FIELD_ERROR) return KV_ST_STREAM;
    if (f == FIELD_DATAEND) break;
    if (f != FIELD_VALUE) continue;
    int ndx = 0;
    if (addtoset(s, set, fields.token(), false, tab->options, &ndx) != 0) return KV_ST_STREAM;
    ++s->nbread;
  }
  int autofinal = 0;
  if (ni()->getctrlpar(ctx, kAutofinal, &autofinal) == 0 && autofinal) ni()->finalset(ctx, set);
  return 0;
}

int readlist(etcscanner *s, etctable *tab) {
  kvexecctx *ctx = s->ctx;
  auto *list = static_cast<kvlist *>(tab->obj);
  if (!list) return etcfail(ctx, "ETC: Trying to access an uninitialized list.\n");
  const int type = ni()->getlisttype(list);
  if (!(type & KV_TYP_DYNAMIC)) return etcfail(ctx, "ETC: Re-initialising a finalised list.\n");
  const int base = etcbase(type);
  fieldreader fields(s, tab, true);
  for (;;) {
    const fieldkind f = fields.next();
    if (f == FIELD_ERROR) return KV_ST_STREAM;
    if (f == FIELD_DATAEND) return 0;
    if (f != FIELD_VALUE) continue;
    kvvalue v{};
    if (base >= KV_TYP_FIRSTUSER) {
      v.p = newvalue(s, fields.token(), tab->options, base);
      if (!v.p) return KV_ST_STREAM;
      const int failed = ni()->addlistelt(ctx, list, base, &v);
      ni()->delobj(ctx, base, v.p);
      if (failed) return KV_ST_STREAM;
    } else if (etcconvtoken(s, fields.token(), base, &v) != 0 || ni()->addlistelt(ctx, list, base, &v) != 0) {
      return KV_ST_STREAM;
    }
    ++s->nbread;
  }
}

// ---- Arrays in dense layout ----

// The shape of an array's index sets.
struct shape {
  std::vector<kvset *> sets;
  std::vector<int> first, last;
  std::vector<bool> growing;  // a dynamic range: indices past its end are added

  explicit shape(kvarray *array) {
    const int ndim = ni()->getarrdim(array);
    const auto n = static_cast<size_t>(ndim);
    sets.resize(n);
    first.resize(n);
    last.resize(n);
    growing.resize(n);
    ni()->getarrsets(array, sets.data());
    for (size_t k = 0; k < n; ++k) {
      const int type = ni()->getsettype(sets[k]);
      first[k] = ni()->getfirstsetndx(sets[k]);
      last[k] = ni()->getlastsetndx(sets[k]);
      growing[k] = (type & (KV_TYP_DYNAMIC | KV_TYP_HASHED | KV_TYP_BASEMASK)) == (KV_TYP_DYNAMIC | KV_TYP_INT);
    }
  }
  int ndim() const { return static_cast<int>(sets.size()); }
  bool empty(size_t k) const { return last[k] < first[k]; }
};

// The dense reader's position: the index tuple, the row along the fastest index.
class densecursor {
 public:
  densecursor(kvarray *array, bool trans) : shape_(array), trans_(trans) {
    ndx_.resize(shape_.sets.size());
    rowdim_ = trans || shape_.ndim() == 1 ? 0 : shape_.ndim() - 1;
  }

  // The first tuple; false when there is nothing to read (an empty index set that does
  // not grow). An empty dynamic range starts at 1.
  bool start(kvarray *array) {
    if (ni()->getfirstarrentry(array, ndx_.data()) != 0) {
      for (size_t k = 0; k < ndx_.size(); ++k) {
        if (!shape_.empty(k)) {
          ndx_[k] = shape_.first[k];
        } else if (shape_.growing[k]) {
          ndx_[k] = 1;
        } else {
          return false;
        }
      }
    }
    return ni()->chkarrind(array, ndx_.data()) == 0;
  }

  // The next tuple along the row: false when the row is complete.
  bool nextinrow() {
    const auto k = static_cast<size_t>(rowdim_);
    if (rowgrows() || ndx_[k] < shape_.last[k]) return advance(k);
    return false;
  }

  // The first tuple of the next row: false after the last row.
  bool nextrow() {
    const int ndim = shape_.ndim();
    if (ndim == 1) return false;
    ndx_[static_cast<size_t>(rowdim_)] = firstof(rowdim_);
    beyond_ = false;
    for (int i = 0; i < ndim - 1; ++i) {
      const auto k = static_cast<size_t>(trans_ ? i + 1 : ndim - 2 - i);
      if (shape_.growing[k] || ndx_[k] < shape_.last[k]) return advance(k);
      ndx_[k] = firstof(static_cast<int>(k));
    }
    return false;
  }

  // A growing range went past the largest index an array can have: the tuple names no
  // cell, and a value for it is one more than the array can take.
  bool beyond() const { return beyond_; }

  // A one-dimension array takes its values across lines.
  bool onedim() const { return shape_.ndim() == 1; }
  // A 2-dimension array whose columns are a dynamic range: a row runs to its line end;
  // a one-dimension array over a dynamic range takes every value of the table.
  bool rowgrows() const { return shape_.ndim() <= 2 && shape_.growing[static_cast<size_t>(rowdim_)]; }
  int *ndx() { return ndx_.data(); }

 private:
  int firstof(int k) const {
    const auto i = static_cast<size_t>(k);
    return shape_.empty(i) && shape_.growing[i] ? 1 : shape_.first[i];
  }

  // One step along dimension k, counted in 64 bits as an index is an int: past the
  // largest one the tuple is beyond every cell.
  bool advance(size_t k) {
    const int64_t next = static_cast<int64_t>(ndx_[k]) + 1;
    if (next > INT32_MAX)
      beyond_ = true;
    else
      ndx_[k] = static_cast<int>(next);
    return true;
  }

  shape shape_;
  bool trans_;
  int rowdim_;
  std::vector<int> ndx_;
  bool beyond_ = false;
};

// Stores a dense value at the cursor: 0, 13 refused, 11 when the table is larger than
// the largest index of its growing range.
int storedense(etcscanner *s, const etctable *tab, kvarray *array, int type, densecursor *pos, int token) {
  if (pos->beyond()) return etcfail(s->ctx, "ETC: Out of memory error.\n");
  if (storecell(s, array, type, pos->ndx(), token, tab->options, -1) != 0) return KV_ST_STREAM;
  ++s->nbread;
  return 0;
}

// The column index of each header field of a data frame (0: not read).
int mapheader(etcscanner *s, etctable *tab, kvset *columns, std::vector<int> *map) {
  kvexecctx *ctx = s->ctx;
  const int n = tab->nnames;
  map->assign(static_cast<size_t>(n) + 1, 0);
  std::vector<bool> used;
  int openfrom = 0;  // with an open selection: every column from there on
  for (int i = 0; i < tab->ncols; ++i)
    if (tab->cols[i] == 0 && i > 0) openfrom = tab->cols[i - 1];
  for (int k = 1; k <= n; ++k) {
    bool selected = tab->ncols <= 0 || (openfrom > 0 && k >= openfrom);
    for (int i = 0; i < tab->ncols && !selected; ++i) selected = tab->cols[i] == k;
    if (!selected) continue;
    const char *name = tab->names[k - 1];
    kvvalue v{};
    v.s = ni()->regstring(ctx, name);
    int ndx = 0;
    if (ni()->getsetndx(ctx, columns, &v, &ndx) != 0)
      return etcfail(ctx, "ETC: Failed to insert `%s' into indexing set.\n", name);
    for (int j = 1; j < k; ++j)
      if ((*map)[static_cast<size_t>(j)] == ndx && ndx != 0)
        return etcfail(ctx, "ETC: Duplicate column name `%s' in selection.\n", name);
    (*map)[static_cast<size_t>(k)] = ndx;
  }
  return 0;
}

// A data frame whose header names its columns: one line per row of the range.
int readframe(etcscanner *s, etctable *tab, kvarray *array, densecursor *pos, const std::vector<int> &map) {
  fieldreader fields(s, tab, false);
  const int type = ni()->getarrtype(array);
  int *ndx = pos->ndx();
  bool rowstart = true;
  for (;;) {
    const fieldkind f = fields.next();
    if (f == FIELD_ERROR) return KV_ST_STREAM;
    if (f == FIELD_DATAEND) return 0;
    if (f == FIELD_LINEEND) {
      if (rowstart) continue;
      rowstart = true;
      if (!pos->nextrow()) return 0;
      continue;
    }
    rowstart = false;
    const int k = fields.column();
    if (f != FIELD_VALUE || k >= static_cast<int>(map.size()) || map[static_cast<size_t>(k)] == 0) continue;
    ndx[1] = map[static_cast<size_t>(k)];
    if (const int status = storedense(s, tab, array, type, pos, fields.token())) return status;
  }
}

// Values only, row by row along the fastest index.
int readdense(etcscanner *s, etctable *tab, kvarray *array, densecursor *pos) {
  fieldreader fields(s, tab, false);
  const int type = ni()->getarrtype(array);
  bool rowstart = true;
  for (;;) {
    const fieldkind f = fields.next();
    if (f == FIELD_ERROR) return KV_ST_STREAM;
    if (f == FIELD_DATAEND) return 0;
    if (f == FIELD_LINEEND) {
      if (pos->onedim() || rowstart) continue;
      // A short row: its other cells stay unset.
      rowstart = true;
      if (!pos->nextrow()) return 0;
      continue;
    }
    if (f == FIELD_VALUE) {
      if (const int status = storedense(s, tab, array, type, pos, fields.token())) return status;
    }
    rowstart = false;
    if (pos->nextinrow()) continue;
    if (pos->onedim()) return 0;
    fields.skiprest();
    rowstart = true;
    if (!pos->nextrow()) return 0;
  }
}

int readtabarray(etcscanner *s, etctable *tab) {
  kvexecctx *ctx = s->ctx;
  auto *array = static_cast<kvarray *>(tab->obj);
  if (!array) return etcfail(ctx, "ETC: Trying to access an uninitialized array.\n");
  const int ndim = ni()->getarrdim(array);
  if (etccheckarrays(ctx, ndim, 1, &array, tab->options) != 0) return KV_ST_REPORTED;
  // The header's names go into the column set first: the cursor starts over the set
  // they make.
  const bool frame = (tab->options & ETC_DATAFRAME) && tab->nnames > 0;
  std::vector<int> map;
  if (frame) {
    kvset *sets[2] = {nullptr, nullptr};
    ni()->getarrsets(array, sets);
    if (const int status = mapheader(s, tab, sets[1], &map)) return status;
  }
  densecursor pos(array, (tab->options & ETC_TRANS) != 0);
  if (!pos.start(array)) return 0;
  if (ni()->beginarrinit(ctx, array) != 0) return KV_ST_REPORTED;
  const int status = frame ? readframe(s, tab, array, &pos, map) : readdense(s, tab, array, &pos);
  return ni()->endarrinit(ctx, array, status);
}

// ---- Arrays in sparse layout ----

class sparsereader {
 public:
  sparsereader(etcscanner *s, etctable *tab, kvarray *const *arrays)
      : s_(s), tab_(tab), arrays_(arrays), fields_(s, tab, false), shape_(arrays[0]) {}

  int run(double tolerance) {
    tolerance_ = tolerance;
    ndx_.assign(shape_.sets.size(), 0);
    for (int i = 0; i < tab_->nbtab; ++i) types_.push_back(ni()->getarrtype(arrays_[i]));
    int64_t autondx = tab_->firstndx;  // counted in 64 bits: the next one may not fit an index
    for (;;) {
      fieldkind f = fields_.next();
      if (f == FIELD_ERROR) return KV_ST_STREAM;
      if (f == FIELD_DATAEND) return 0;
      if (f == FIELD_LINEEND) continue;  // an empty line
      if (tab_->options & ETC_AUTONDX) {
        if (++autondx > INT32_MAX) return etcfail(s_->ctx, "ETC: Out of memory error.\n");
        kvvalue v{};
        v.i = static_cast<int>(autondx);
        if (ni()->getsetndx(s_->ctx, shape_.sets[0], &v, &ndx_[0]) != 0) return KV_ST_STREAM;
      } else {
        const int status = readindices(&f);
        if (status == kDropLine) continue;
        if (status != 0) return status;
      }
      ++s_->nbread;
      if (const int status = readvalues(f)) return status;
    }
  }

 private:
  static constexpr int kDropLine = -1;

  // The index fields of a line, the first already read into *f; on return *f is the
  // first value field (or the line's end).
  int readindices(fieldkind *f) {
    const int ndim = shape_.ndim();
    const bool reversed = (tab_->options & ETC_TRANS) != 0;
    for (int i = 0; i < ndim; ++i) {
      if (i > 0) *f = fields_.next();
      if (*f == FIELD_ERROR) return KV_ST_STREAM;
      if (*f == FIELD_LINEEND) return kDropLine;
      if (*f == FIELD_DATAEND) return kDropLine;
      const auto k = static_cast<size_t>(reversed ? ndim - 1 - i : i);
      const bool empty = *f == FIELD_EMPTY;
      if (empty && !(tab_->options & ETC_EMPTYNDX)) {
        etcfail(s_->ctx, "ETC: An index cannot be an empty cell.\n");
        return KV_ST_STREAM;
      }
      if (addtoset(s_, shape_.sets[k], fields_.token(), empty, tab_->options, &ndx_[k]) != 0) return KV_ST_STREAM;
    }
    *f = fields_.next();
    return 0;
  }

  // The value fields, *f the first: one per array, the rest of the line dropped.
  int readvalues(fieldkind f) {
    for (int i = 0; i < tab_->nbtab; ++i) {
      if (i > 0) f = fields_.next();
      if (f == FIELD_ERROR) return KV_ST_STREAM;
      if (f == FIELD_LINEEND || f == FIELD_DATAEND) return 0;
      if (f == FIELD_EMPTY) continue;
      if (storecell(s_, arrays_[i], types_[static_cast<size_t>(i)], ndx_.data(), fields_.token(), tab_->options,
                    tolerance_) != 0)
        return KV_ST_STREAM;
    }
    fields_.skiprest();
    return 0;
  }

  etcscanner *s_;
  etctable *tab_;
  kvarray *const *arrays_;
  fieldreader fields_;
  shape shape_;
  std::vector<int> ndx_;
  std::vector<int> types_;
  double tolerance_ = -1;
};

int readlstab(etcscanner *s, etctable *tab) {
  kvexecctx *ctx = s->ctx;
  auto *const *arrays = reinterpret_cast<kvarray *const *>(tab->objs ? tab->objs : &tab->obj);
  const int nbtab = tab->nbtab;
  for (int i = 0; i < nbtab; ++i)
    if (!arrays[i]) return etcfail(ctx, "ETC: Trying to access an uninitialized array.\n");
  const int ndim = ni()->getarrdim(arrays[0]);
  const int needed = nbtab + ((tab->options & ETC_AUTONDX) ? 0 : ndim);
  if (tab->ncols > 0 && tab->cols[tab->ncols - 1] != 0 && tab->ncols < needed)
    return etcfail(ctx, "ETC: Not enough columns in selection for 'diskdata' (%d<%d).\n", tab->ncols, needed);
  if (etccheckarrays(ctx, ndim, nbtab, arrays, tab->options) != 0) return KV_ST_REPORTED;
  double tolerance = -1;
  if (tab->options & ETC_NOZEROS) {
    tolerance = 0;
    if (ni()->getctrlpar(ctx, 0, &tolerance) != 0 || tolerance < 0) tolerance = 0;
  }
  int opened = 0;
  int status = 0;
  while (opened < nbtab && status == 0) {
    if (ni()->beginarrinit(ctx, arrays[opened]) != 0)
      status = KV_ST_REPORTED;
    else
      ++opened;
  }
  if (status == 0) {
    sparsereader reader(s, tab, arrays);
    status = reader.run(tolerance);
  }
  while (opened-- > 0) status = ni()->endarrinit(ctx, arrays[opened], status);
  return status;
}

// ---- Header ----

// The header line split at the field separator, double quotes grouping: "" inside a
// quoted part stands for one quote, a lone one closes it.
std::vector<std::string> splitheader(const char *line, int fsep) {
  std::vector<std::string> names;
  if (!*line) return names;
  std::string name;
  bool quoted = false, closed = false;
  kvmod_csvquoted field;
  for (const char *p = line; *p; ++p) {
    if (quoted) {
      const kvmod_csvstep_result step = kvmod_csvstep(&field, *p);
      if (step == KVMOD_CSV_CHAR) name += *p;
      if (step != KVMOD_CSV_END) continue;
      quoted = false;  // the character after the closing quote is read as unquoted
      closed = true;
    }
    if (*p == fsep) {
      names.push_back(name);
      name.clear();
      closed = false;
    } else if (*p == '"' && !closed) {
      quoted = true;
      field = kvmod_csvquoted{};
    } else {
      name += *p;
    }
  }
  names.push_back(name);
  return names;
}

// The names as one heap block: the pointers, then the texts.
int keepnames(kvexecctx *ctx, etctable *tab, const std::vector<std::string> &names) {
  size_t size = names.size() * sizeof(char *);
  for (const std::string &n : names) size += n.size() + 1;
  auto *block = static_cast<char **>(malloc(size ? size : 1));
  if (!block) return etcfail(ctx, "ETC: Out of memory error.\n");
  char *text = reinterpret_cast<char *>(block + names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    block[i] = text;
    std::memcpy(text, names[i].c_str(), names[i].size() + 1);
    text += names[i].size() + 1;
  }
  free(tab->names);
  tab->names = block;
  tab->nnames = static_cast<int>(names.size());
  return 0;
}

// The header line, its names kept for a data frame and the column selection resolved.
int readheader(etcscanner *s, etctable *tab) {
  kvexecctx *ctx = s->ctx;
  std::vector<std::string> names;
  if (tab->options & ETC_SKIPH) {
    const char *line = etcreadline(s);
    if (!line) return KV_ST_REPORTED;
    names = splitheader(line, tab->fsep);
    if (s->cur == '\n') etcgetc(s);
    if (tab->options & ETC_DATAFRAME) {
      if (const int status = keepnames(ctx, tab, names)) return status;
    }
  }
  if (tab->ncols <= 0) return 0;
  std::vector<char *> pointers;
  for (std::string &n : names) pointers.push_back(n.data());
  return etcselectcols(ctx, tab, pointers.empty() ? nullptr : pointers.data(), static_cast<int>(pointers.size())) == 0
             ? 0
             : KV_ST_REPORTED;
}

int dispatch(etcscanner *s, etctable *tab) {
  const int options = tab->options;
  switch (etckind(options)) {
    case KV_TYP_SET:
      return readset(s, tab);
    case KV_TYP_LIST:
      return readlist(s, tab);
    case KV_TYP_ARRAY: {
      if (tab->nbtab > 1) return readlstab(s, tab);
      auto *array = static_cast<kvarray *>(tab->obj);
      const bool dynamic = array && (ni()->getarrtype(array) & KV_TYP_DYNAMIC);
      if ((options & (ETC_SPARSE | ETC_AUTONDX)) || (dynamic && !(options & ETC_DENSE))) return readlstab(s, tab);
      return readtabarray(s, tab);
    }
    default:
      if (tab->nbtab != 1) return etcfail(s->ctx, "ETC: `nbtab' not 1 for a scalar (`diskdata').\n");
      return readscalar(s, tab);
  }
}

}  // namespace

int etcreadtable(kvexecctx *ctx, etctable *tab, const char *name) {
  etcscanner *s = new (std::nothrow) etcscanner;
  if (!s) return etcfail(ctx, "ETC: Out of memory error.\n");
  etcinitscanner(s, ctx, name, tab->dsep, tab->fsep, (tab->options & ETC_CSV) != 0);
  etcgetc(s);
  int status;
  try {
    status = readheader(s, tab);
    if (status == 0) {
      status = dispatch(s, tab);
      if (status != 0) etcfail(ctx, "ETC: Unexpected token at %d:%d of `%s'.\n", s->line, s->column, name);
    }
  } catch (const std::bad_alloc &) {
    status = etcfail(ctx, "ETC: Out of memory error.\n");
  }
  tab->nbread = s->nbread;
  if (status == 0 && etcreaderror(s)) status = KV_ST_STREAM;
  etcendscanner(s);
  delete s;
  return status;
}
