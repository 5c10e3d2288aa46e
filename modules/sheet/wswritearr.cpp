// The array writer of `initialisations to` on sheet ranges, in the layouts the array
// reader reads back: one row per existing cell (index columns, then values), one row
// per index prefix with the last dimension across the columns (partndx), or the values
// alone in index order (noindex, autondx, dataframe). Without `grow` the data is cut to
// the range's rows; only the cells written (and those of missing entries of dynamic
// arrays across columns) change.
#include <cstdint>
#include <new>
#include <vector>

#include "sheetmod.h"

namespace {

const kvnitable *ni() { return kvmod_ni(); }

struct arraywriter {
  kvexecctx *ctx;
  wsrange *r;
  kvarray *array;
  uint32_t elemtype;
  const uint32_t *types;
  int nval = 0;
  bool record = false;
  int ndim = 0;
  std::vector<kvset *> sets;
  std::vector<int> tuple;
  std::vector<int> coltypes;

  unsigned flags() const { return r->flags; }
  int64_t wsnrows() const { return static_cast<int64_t>(r->lastrow) - r->firstrow + 1; }
  bool partial() const { return (flags() & WS_PARTNDX) != 0; }
  bool noindex() const { return !partial() && (flags() & (WS_NOINDEX | WS_AUTONDX | WS_DATAFRAME)) != 0; }
  int64_t setsize(size_t d) const { return ni()->getsetsize(sets[d]); }

  int positionerror(int row, int pos) {
    return wsfail(ctx, "SHEET: Wrong data value for [R%dC%d].\n", r->firstrow + row + 1,
                  r->firstcol + r->cols[pos] + 1);
  }

  int prepare() {
    ndim = ni()->getarrdim(array);
    if (ndim < 1) return wsfail(ctx, "SHEET: Wrong index type.\n");
    sets.assign(static_cast<size_t>(ndim), nullptr);
    tuple.assign(static_cast<size_t>(ndim), 0);
    ni()->getarrsets(array, sets.data());
    if ((flags() & WS_AUTONDX) && !(ndim == 1 && wsintrange(sets[0])))
      return wsfail(ctx, "SHEET: The option 'autondx' requires 1-dimension arrays indiced by a range set.\n");
    if (flags() & WS_DATAFRAME) {
      const bool columns = ndim == 2 && ((flags() & WS_SKIPH) ? wsbase(ni()->getsettype(sets[1])) == KV_TYP_STRING
                                                              : wsintrange(sets[1]));
      if (!columns || record || !wsintrange(sets[0]))
        return wsfail(ctx,
                      "SHEET: The option 'dataframe' requires an array of 2 dimensions indexed by a range and a set of "
                      "strings.\n");
    }
    return 0;
  }

  // Distinct index prefixes (all dimensions but the last) among the existing cells.
  int64_t prefixcount() {
    std::vector<int> cur(tuple.size()), prev(tuple.size());
    int64_t n = 0;
    for (int end = ni()->getfirstarrtruentry(array, cur.data()); end == 0;
         end = ni()->getnextarrtruentry(array, cur.data())) {
      if (n == 0 || ni()->cmpindices(ndim - 1, cur.data(), prev.data()) != 0) ++n;
      prev = cur;
    }
    return n;
  }

  // Checks the columns and gives the rows the data needs (-1 after a message).
  int64_t rowsneeded() {
    const int ncols = r->ncols;
    if (partial()) {
      const int64_t required = (ndim - 1) + setsize(sets.size() - 1) * nval;
      if (ndim < 2 || ncols != required) return wscolumnsmessage(ctx, required, ncols), -1;
      return prefixcount();
    }
    if (noindex() && ndim == 1) {
      if (ncols < nval || ncols % nval != 0) return wscolumnsmessage(ctx, nval, ncols), -1;
      return (setsize(0) * nval + ncols - 1) / ncols;
    }
    if (noindex()) {
      const int64_t required = setsize(sets.size() - 1) * nval;
      if (ncols != required) return wscolumnsmessage(ctx, required, ncols), -1;
      if ((flags() & WS_DATAFRAME) && (flags() & WS_SKIPH) && wschkindex(ctx, r, sets[1]) != 0) return -1;
      int64_t rows = 1;
      for (size_t d = 0; d + 1 < sets.size(); ++d) rows *= setsize(d);
      return rows;
    }
    if (ncols != ndim + nval) return wscolumnsmessage(ctx, ndim + nval, ncols), -1;
    return ni()->getarrsize(array);
  }

  // The index column types of the first n dimensions.
  int indextypes(int n) {
    for (int d = 0; d < n; ++d) {
      const int t = wsbase(ni()->getsettype(sets[static_cast<size_t>(d)]));
      if (!wsindextype(ctx, t)) return wsfail(ctx, "SHEET: Wrong index type.\n");
      coltypes[static_cast<size_t>(d)] = t;
    }
    return 0;
  }

  void valuetypes(int start) { wsrepeatcoltypes(ctx, coltypes.data(), start, r->ncols, nval, elemtype, types); }

  // The index values of dimensions 0 to n - 1 of the tuple into the row's first cells.
  int putindices(int row, const int *at, int n) {
    for (int d = 0; d < n; ++d) {
      kvvalue v{};
      if (!ni()->getelsetval(ctx, sets[static_cast<size_t>(d)], at[d], &v) ||
          wsputcell(ctx, r, coltypes[static_cast<size_t>(d)], row, r->cols[d], &v) != 0)
        return positionerror(row, d);
    }
    return 0;
  }

  // The value at the tuple from position *p, which advances past its columns. With
  // clearmissing, the cell of a missing entry of a dynamic array is emptied.
  int putvalue(int row, int *p, bool clearmissing) {
    kvvalue v{};
    ni()->getarrval(array, tuple.data(), &v);
    const int at = *p;
    if (record) {
      if (wsputrec(ctx, r, coltypes.data(), row, p, v.p, elemtype, types) != 0) return positionerror(row, at);
      return 0;
    }
    ++*p;
    if (clearmissing && v.r == 0 && !ni()->existsarrcell(array, tuple.data())) {
      if (!r->ops.clearcell(r->sheet, r->firstrow + row, r->firstcol + r->cols[at])) return positionerror(row, at);
      return 0;
    }
    if (wsputcell(ctx, r, coltypes[static_cast<size_t>(at)], row, r->cols[at], &v) != 0) return positionerror(row, at);
    return 0;
  }

  int rowlayout() {
    if (indextypes(ndim) != 0) return 1;
    valuetypes(ndim);
    if (ni()->getfirstarrtruentry(array, tuple.data()) != 0) return 0;
    wsndxtables held(ctx, sets, 1, sets.size());
    std::vector<int> next(tuple.size());
    for (int64_t row = 0; row < wsnrows(); ++row) {
      const int at = static_cast<int>(row);
      // The next cell is found before the value is read: a dynamic array's lists keep a
      // cursor, and a step from a cursor left on the current cell rescans its list.
      next = tuple;
      const bool last = ni()->getnextarrtruentry(array, next.data()) != 0;
      int p = ndim;
      if (putindices(at, tuple.data(), ndim) != 0 || putvalue(at, &p, false) != 0) return 1;
      if (last) break;
      tuple.swap(next);
    }
    return 0;
  }

  // One row per index prefix with an existing cell, the last dimension across.
  int partiallayout() {
    if (indextypes(ndim - 1) != 0) return 1;
    valuetypes(ndim - 1);
    const bool dynamic = (ni()->getarrtype(array) & KV_TYP_DYNAMIC) != 0;
    kvset *last = sets.back();
    const int first = ni()->getfirstsetndx(last), lastndx = ni()->getlastsetndx(last);
    std::vector<int> cell(tuple.size());  // the existing cells, in index order
    int end = ni()->getfirstarrtruentry(array, cell.data());
    wsndxtables held(ctx, sets, 1, sets.size() - 1);
    for (int64_t row = 0; row < wsnrows() && end == 0; ++row) {
      const int at = static_cast<int>(row);
      tuple = cell;
      if (putindices(at, tuple.data(), ndim - 1) != 0) return 1;
      int p = ndim - 1;
      for (int k = first; k <= lastndx && p < r->ncols; ++k) {
        tuple.back() = k;
        if (putvalue(at, &p, dynamic) != 0) return 1;
      }
      while (end == 0 && ni()->cmpindices(ndim - 1, cell.data(), tuple.data()) == 0)
        end = ni()->getnextarrtruentry(array, cell.data());
    }
    return 0;
  }

  // Every index tuple in odometer order, without index columns.
  int noindexlayout() {
    valuetypes(0);
    const bool dynamic = (ni()->getarrtype(array) & KV_TYP_DYNAMIC) != 0;
    kvset *last = sets.back();
    const int first = ni()->getfirstsetndx(last), lastndx = ni()->getlastsetndx(last);
    if (ni()->getfirstarrentry(array, tuple.data()) != 0) return 0;
    bool ended = false;
    for (int64_t row = 0; row < wsnrows() && !ended; ++row) {
      const int at = static_cast<int>(row);
      int p = 0;
      bool rowdone = false;
      while (!rowdone) {
        if (putvalue(at, &p, dynamic) != 0) return 1;
        if (ni()->getnextarrentry(array, tuple.data()) != 0)
          rowdone = ended = true;
        else
          rowdone = tuple.back() == first || p >= r->ncols;
      }
      if (ndim > 1 && !ended && tuple.back() != first) {
        // The rest of this run of the last dimension does not fit the row.
        tuple.back() = lastndx;
        ended = ni()->getnextarrentry(array, tuple.data()) != 0;
      }
    }
    return 0;
  }

  int write() {
    const int64_t needed = rowsneeded();
    if (needed < 0) return 1;
    if (partial() && needed == 0) return 0;
    if (wsnrows() < needed && (flags() & WS_GROW)) r->lastrow = static_cast<int>(r->firstrow + needed - 1);
    coltypes.assign(static_cast<size_t>(r->ncols > 0 ? r->ncols : 0), 0);
    if (partial()) return partiallayout();
    if (noindex()) return noindexlayout();
    return rowlayout();
  }
};

}  // namespace

int wswritearray(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, kvarray *array) {
  if (!array) return wsfail(ctx, "SHEET: Trying to access an uninitialized array.\n");
  arraywriter writer{ctx, range, array, elemtype, types, 0, false, 0, {}, {}, {}};
  int isrecord = 0;
  writer.nval = wscolcount(ctx, elemtype, types, &isrecord);
  writer.record = isrecord != 0;
  if (writer.nval < 1) return wsfail(ctx, "SHEET: Wrong data type.\n");
  // The working tables are C++ containers: a failed allocation ends the label, never
  // the host.
  try {
    if (writer.prepare() != 0) return 1;
    return writer.write();
  } catch (const std::bad_alloc &) {
    return wsfail(ctx, "SHEET: Out of memory error.\n");
  }
}
