// The streamed transfer of an array label into a csv file: the rows of the row layout
// (the index columns, then the value) go straight into the new file of the safe save as
// the array's cells are visited, with no cell store in between, for a label whose file
// is sure to come out byte for byte as the store's save would write it. Every other
// label, and a streamed one that fails, takes the general path (wswritearr.cpp, then the
// save at the book's close), which also prints what went wrong.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "csvout.h"
#include "kvmod_save.h"

namespace {

const kvnitable *ni() { return kvmod_ni(); }

constexpr unsigned kOtherLayouts = WS_PARTNDX | WS_NOINDEX | WS_AUTONDX | WS_DATAFRAME;
// Empty rows written ahead of the range at most: a range further down is left to the
// general path, whose row table may run out of memory there.
constexpr int kLeadingRowsMax = 1 << 16;
// Index columns whose set spans at most this many indices keep the field of each index.
constexpr int kFieldTableMax = 1 << 16;

// A csv book opened for writing by the running block alone: its close follows this
// label and writes nothing else.
wscsvsheet *ownsheet(const wsbook *book) {
  if (book->ops != &wscsvops || book->refs != 1 || !(book->flags & WS_WRITING)) return nullptr;
  auto *s = static_cast<wscsvsheet *>(book->object);
  return s && s->blockowned && !s->streamed ? s : nullptr;
}

// Whether the label is the row layout over every column of the range: index columns,
// then one value of a basic type.
bool rowlayout(const wsrange *r, int ndim, uint32_t elemtype) {
  if ((r->flags & kOtherLayouts) || !wsbasictype(wsbase(elemtype)) || r->ncols != ndim + 1) return false;
  for (int i = 0; i < r->ncols; ++i)
    if (r->cols[i] != i) return false;
  return true;
}

// Whether the store's save would write the label's rows alone: the sheet holds no cell
// outside the rows and columns written (every cell inside is overwritten), or only the
// empty first cell a new sheet is given, which writes as nothing.
bool nothingkept(const wscsvsheet *s, const wsrange *r, int64_t rows) {
  if (s->firstrow > s->lastrow) return true;
  const bool inside = s->firstrow >= r->firstrow && s->lastrow <= r->firstrow + rows - 1 &&
                      s->firstcol >= r->firstcol && s->lastcol - r->firstcol < r->ncols;
  if (inside) return true;
  const bool firstcellonly = s->firstrow == 0 && s->lastrow == 0 && s->firstcol == 0 && s->lastcol == 0;
  return firstcellonly && wscsvops.celltype(const_cast<wscsvsheet *>(s), 0, 0) == WS_CELL_EMPTY;
}

// The fields of one index column, each made once: an outer dimension changes seldom,
// an inner one runs over the same few indices again and again. The texts of a set of
// few indices are kept for each index, of a larger set for the last one.
class indexfields {
 public:
  indexfields(kvexecctx *ctx, const wsrange *r, kvset *set) : ctx_(ctx), r_(r), set_(set) {
    coltype_ = wsbase(static_cast<uint32_t>(ni()->getsettype(set)));
    first_ = ni()->getfirstsetndx(set);
    const int64_t span = static_cast<int64_t>(ni()->getlastsetndx(set)) - first_ + 1;
    if (span > 0 && span <= kFieldTableMax) table_.resize(static_cast<size_t>(span));
  }

  bool typed() const { return wsbasictype(coltype_); }

  // The cell of index ndx: false when the set has no such index.
  bool cell(int ndx, wscellout *out) const {
    kvvalue v{};
    if (!ni()->getelsetval(ctx_, set_, ndx, &v)) return false;
    *out = wsbasiccell(r_, coltype_, v);
    return true;
  }

  // The field of index ndx with the field separator after it, kPadding bytes readable
  // from its start however short it is: false when it cannot be made.
  bool field(wscsvsheet *s, const wscsvout &form, int ndx, const char **bytes, size_t *length) {
    const int64_t at = static_cast<int64_t>(ndx) - first_;
    if (at >= 0 && at < static_cast<int64_t>(table_.size())) {
      entry &e = table_[static_cast<size_t>(at)];
      if (e.length == kUnmade && !make(s, form, ndx, &pool_, &e)) return false;
      *bytes = pool_.data() + e.offset;
      *length = e.length;
      return true;
    }
    if (last_.length == kUnmade || lastndx_ != ndx) {
      lastbytes_.clear();
      if (!make(s, form, ndx, &lastbytes_, &last_)) return false;
      lastndx_ = ndx;
    }
    *bytes = lastbytes_.data();
    *length = last_.length;
    return true;
  }

 private:
  static constexpr uint32_t kUnmade = UINT32_MAX;
  // A field's place in its text: kPadding readable bytes follow its start.
  struct entry {
    uint32_t offset = 0;
    uint32_t length = kUnmade;
  };

  bool make(wscsvsheet *s, const wscsvout &form, int ndx, std::string *text, entry *e) {
    wscellout c{};
    if (!cell(ndx, &c) || !wscsvfieldbytes(s, form, c, &field_) || field_.size() >= kUnmade) return false;
    field_.push_back(static_cast<char>(s->fsep));
    e->offset = static_cast<uint32_t>(text->size());
    e->length = static_cast<uint32_t>(field_.size());
    text->append(field_);
    if (field_.size() < wscsvout::kPadding) text->append(wscsvout::kPadding - field_.size(), 0);
    return text->size() < kUnmade;
  }

  kvexecctx *ctx_;
  const wsrange *r_;
  kvset *set_;
  int coltype_ = 0;
  int first_ = 0;
  std::vector<entry> table_;
  std::string pool_;  // the fields of table_
  entry last_;
  std::string lastbytes_;
  int lastndx_ = 0;
  std::string field_;
};

// An index tuple, copied at every row: arrays of more dimensions take the general path.
constexpr int kMaxDimensions = 8;
struct indextuple {
  int at[kMaxDimensions];
};

struct streamer {
  kvexecctx *ctx;
  wscsvsheet *sheet;
  const wsrange *r;
  kvarray *array;
  int valuetype;
  int64_t rows;  // the general writer's bound on the rows (rowbound)
  std::vector<kvset *> sets;
  std::vector<indexfields> columns;
  int64_t written = 0;

  // The rows through out: false when a cell cannot be made or the output failed.
  bool write(wscsvout &out) {
    const kvnitable *t = ni();
    indextuple tuple{}, next{};
    if (t->getfirstarrtruentry(array, tuple.at) != 0) return false;
    wsndxtables held(ctx, sets, 1, sets.size());  // as the general writer holds them
    const char fsep = static_cast<char>(sheet->fsep);
    if (!leading(out, tuple)) return false;
    const std::string skipped(static_cast<size_t>(r->firstcol), fsep);
    for (bool last = false; written < rows && !last && out.ok(); ++written) {
      // The next cell is found before the value is read: a dynamic array's lists keep a
      // cursor, and a step from a cursor left on the current cell rescans its list.
      next = tuple;
      last = t->getnextarrtruentry(array, next.at) != 0;
      kvvalue v{};
      t->getarrval(array, tuple.at, &v);
      if (!putrow(out, skipped, tuple, v)) return false;
      tuple = next;
    }
    return out.flush();
  }

  // One row: the empty fields left of the range, the index fields, the value and the
  // line end. A row of short index fields and a finite real, the common row, is laid out
  // in one piece of the block; any other goes field by field.
  bool putrow(wscsvout &out, const std::string &skipped, const indextuple &tuple, const kvvalue &v) {
    const char *fields[kMaxDimensions];
    size_t lengths[kMaxDimensions];
    bool compact = true;
    for (size_t d = 0; d < columns.size(); ++d) {
      if (!columns[d].field(sheet, out, tuple.at[d], &fields[d], &lengths[d])) return false;
      compact = compact && lengths[d] <= wscsvout::kPadding;
    }
    const bool number = valuetype == KV_TYP_REAL && std::isfinite(v.r);
    char *at = compact && number ? out.room(rowroom(skipped)) : nullptr;
    if (!at) {
      if (!skipped.empty()) out.put(skipped.data(), skipped.size());
      for (size_t d = 0; d < columns.size(); ++d) out.put(fields[d], lengths[d]);
      return wscsvputcell(sheet, out, wsbasiccell(r, valuetype, v), '\n');
    }
    char *p = at;
    if (!skipped.empty()) p = std::copy(skipped.begin(), skipped.end(), p);
    for (size_t d = 0; d < columns.size(); ++d) {
      std::memcpy(p, fields[d], wscsvout::kPadding);  // one copy of fixed size, no call
      p += lengths[d];
    }
    const size_t n = wscsvnumberat(sheet, out, p, v.r);
    if (n == 0) return false;
    p[n] = '\n';
    out.commit(static_cast<size_t>(p + n + 1 - at));
    return true;
  }

  // The room of a row laid out in one piece.
  size_t rowroom(const std::string &skipped) const {
    return skipped.size() + columns.size() * wscsvout::kPadding + wscsvnumberroom(sheet) + 1;
  }

  // The byte-order mark the first cell may need and the empty rows above the range.
  bool leading(wscsvout &out, const indextuple &first) {
    if (r->firstrow == 0 && r->firstcol == 0) {
      wscellout c{};
      if (!columns[0].cell(first.at[0], &c)) return false;
      wscsvputbomfor(out, c.type == WS_CELL_TEXT ? c.text : nullptr);
    }
    for (int row = 0; row < r->firstrow; ++row) out.put('\n');
    return true;
  }
};

bool writerows(void *data, int fd) {
  auto *st = static_cast<streamer *>(data);
  try {
    wscsvout out(st->sheet, fd);
    if (st->write(out)) return true;
    if (out.writeerror() != 0) errno = out.writeerror();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
  }
  return false;
}

// The rows the general writer goes over, as it reckons them: the range's, grown to the
// array's count of cells with grow (it stops earlier at the last cell).
int64_t rowbound(const wsrange *r, int64_t cells) {
  const int64_t rows = wsnrows(r);
  return rows < cells && (r->flags & WS_GROW) ? cells : rows;
}

}  // namespace

bool wsstreamarray(kvexecctx *ctx, wsbook *book, wsrange *range, uint32_t elemtype, kvarray *array) {
  wscsvsheet *sheet = ownsheet(book);
  if (!sheet || !array || range->sheet != book->object) return false;
  const int ndim = ni()->getarrdim(array);
  if (ndim < 1 || ndim > kMaxDimensions || !rowlayout(range, ndim, elemtype)) return false;
  if (range->firstrow > kLeadingRowsMax || range->firstcol < 0) return false;
  const int64_t cells = ni()->getarrsize(array);
  const int64_t rows = rowbound(range, cells);
  if (cells < 1 || range->firstrow + rows - 1 >= INT_MAX) return false;
  if (!nothingkept(sheet, range, rows < cells ? rows : cells)) return false;
  try {
    streamer st{ctx, sheet, range, array, wsbase(elemtype), rows, {}, {}};
    st.sets.assign(static_cast<size_t>(ndim), nullptr);
    ni()->getarrsets(array, st.sets.data());
    st.columns.reserve(st.sets.size());
    for (kvset *set : st.sets) {
      st.columns.emplace_back(ctx, range, set);
      if (!st.columns.back().typed()) return false;
    }
    std::string path;
    if (!wscsvsavepath(ctx, book, &path)) return false;
    // The rows written are checked again: fewer cells than the array counts would have
    // left loaded rows of the file below them.
    auto checked = [](void *data, int fd) {
      auto *s = static_cast<streamer *>(data);
      return writerows(data, fd) && nothingkept(s->sheet, s->r, s->written);
    };
    if (kvmod_savewith(path.c_str(), checked, &st) != 0) return false;
  } catch (const std::bad_alloc &) {
    return false;
  }
  sheet->streamed = true;
  return true;
}
