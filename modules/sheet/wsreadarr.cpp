// The array reader of `initialisations from` on sheet ranges: the row layout (index
// columns then value columns, or numbered rows with autondx), the partial-index layout
// (the last dimension across the columns) and the no-index layout (values in index
// order, or a dataframe numbering rows and columns). The array is in bulk-filling state
// from beginarrinit to exactly one endarrinit, on every path.
#include <cstdio>
#include <new>
#include <vector>

#include "sheetmod.h"

namespace {

const kvnitable *ni() { return kvmod_ni(); }

struct arrayreader {
  kvexecctx *ctx;
  wsrange *r;
  kvarray *array;
  uint32_t elemtype;
  const uint32_t *types;
  int *count;
  int nval = 0;
  bool record = false;
  int ndim = 0;
  std::vector<kvset *> sets;
  std::vector<int> tuple;
  std::vector<int> coltypes;
  std::vector<int> header;  // dataframe with a header row: the column's index

  unsigned flags() const { return r->flags; }
  int64_t wsnrows() const { return static_cast<int64_t>(r->lastrow) - r->firstrow + 1; }

  // The index type codes of the first n dimensions into the column-type table.
  int indextypes(int n) {
    for (int d = 0; d < n; ++d) {
      const int t = wsreftype(ctx, wsbase(ni()->getsettype(sets[static_cast<size_t>(d)])));
      if (t == 0) return wsfail(ctx, "SHEET: Wrong index type.\n");
      coltypes[static_cast<size_t>(d)] = t;
    }
    return 0;
  }
  // The element's column types, repeated every nval positions from `start` on.
  void valuetypes(int start) { wsrepeatcoltypes(ctx, coltypes.data(), start, r->ncols, nval, elemtype, types); }

  // The indices of dimensions 0 to n - 1 from the first n cells of the row.
  int rowindices(int row, int n) {
    for (int d = 0; d < n; ++d)
      if (wsreadindex(ctx, r, row, d, sets[static_cast<size_t>(d)], coltypes[static_cast<size_t>(d)],
                      &tuple[static_cast<size_t>(d)]) != 0)
        return 1;
    return 0;
  }

  // The value at position *p for the current tuple; *p advances past its columns.
  int value(int row, int *p) {
    if (!record) {
      const int pos = (*p)++;
      return wsstorecell(ctx, r, row, pos, coltypes[static_cast<size_t>(pos)], array, tuple.data(), count);
    }
    kvvalue v{};
    if (ni()->setarrcell(ctx, array, tuple.data(), &v) & 1) return 1;
    if (wsgetrec(ctx, r, coltypes.data(), row, p, v.p, elemtype, types) != 0) return 1;
    ++*count;
    return 0;
  }

  int rowlayout() {
    const bool autondx = (flags() & WS_AUTONDX) != 0;
    const int nidx = autondx ? 0 : ndim;
    if (r->ncols != nidx + nval) return wscolumnsmessage(ctx, nidx + nval, r->ncols);
    if (autondx)
      tuple[0] = r->autondx;
    else if (indextypes(ndim) != 0)
      return 1;
    valuetypes(nidx);
    for (int64_t row = 0; row < wsnrows(); ++row) {
      const int at = static_cast<int>(row);
      if (wsemptyrow(r, at)) continue;
      if (autondx)
        ++tuple[0];
      else if (rowindices(at, ndim) != 0)
        return 1;
      int p = nidx;
      if (value(at, &p) != 0) return 1;
    }
    return 0;
  }

  int partialcolumns() {
    const int64_t size = ni()->getsetsize(sets.back());
    const int64_t required = (ndim - 1) + size * nval;
    if (ndim < 2 || r->ncols < required) return wscolumnsmessage(ctx, required, r->ncols);
    return indextypes(ndim - 1);
  }

  int noindexcolumns() {
    if (!record) return 0;
    if (ndim == 1) return r->ncols >= nval && r->ncols % nval == 0 ? 0 : wscolumnsmessage(ctx, nval, r->ncols);
    const int64_t required = int64_t{ni()->getsetsize(sets.back())} * nval;
    return r->ncols == required ? 0 : wscolumnsmessage(ctx, required, r->ncols);
  }

  // The header names of a dataframe entered into its column index set.
  int dataframeheader() {
    header.assign(static_cast<size_t>(r->ncols), 0);
    const int hrow = r->headerrow - r->firstrow;
    for (int j = 0; j < r->ncols; ++j) {
      kvvalue v{};
      const bool named = r->headerrow >= 0 && !wsemptycell(r, hrow, j) &&
                         wsgetcell(ctx, r, KV_TYP_STRING, &v, hrow, r->cols[j]) == 0 && v.s && *v.s;
      if (!named) {
        char name[24];
        std::snprintf(name, sizeof name, "#%d", j + 1);
        v.s = ni()->regstring(ctx, name);
      }
      if (ni()->getsetndx(ctx, sets[1], &v, &header[static_cast<size_t>(j)]) != 0)
        return wsfail(ctx, "SHEET: Failed to insert `%s' into indexing set.\n", v.s);
    }
    return 0;
  }

  // The partial-index and no-index layouts.
  int acrosscolumns() {
    const bool partial = (flags() & WS_PARTNDX) != 0;
    const bool dataframe = !partial && (flags() & WS_DATAFRAME) != 0;
    if ((partial ? partialcolumns() : noindexcolumns()) != 0) return 1;
    valuetypes(partial ? ndim - 1 : 0);
    kvset *last = sets.back();
    const int first = ni()->getfirstsetndx(last), lastndx = ni()->getlastsetndx(last);
    bool growing = true;  // the first index set of a dataframe takes any row number
    if (dataframe) {
      tuple[0] = 1, tuple[1] = 0;
      if ((flags() & WS_SKIPH) && dataframeheader() != 0) return 1;
      const int settype = ni()->getsettype(sets[0]);
      growing = (settype & KV_TYP_DYNAMIC) && !(settype & KV_TYP_HASHED);
    } else if (!partial && ni()->getfirstarrentry(array, tuple.data()) != 0) {
      return 0;  // an empty index set: nothing to read
    }
    bool tuplesend = false;
    for (int64_t row = 0; row < wsnrows() && !tuplesend; ++row) {
      const int at = static_cast<int>(row);
      int p = 0;
      if (partial) {
        if (wsemptyrow(r, at)) continue;
        if (rowindices(at, ndim - 1) != 0) return 1;
        tuple.back() = first;
        p = ndim - 1;
      }
      bool rowdone = false;
      while (p + (record ? nval : 1) <= r->ncols && !rowdone) {
        if (dataframe) tuple[1] = (flags() & WS_SKIPH) ? header[static_cast<size_t>(p)] : tuple[1] + 1;
        if (value(at, &p) != 0) return 1;
        if (dataframe) continue;
        if (ni()->getnextarrentry(array, tuple.data()) != 0) {
          rowdone = true;
          tuplesend = !partial;
        } else if (tuple.back() == first) {
          rowdone = true;
        }
      }
      if (dataframe) {
        ++tuple[0], tuple[1] = 0;
        kvvalue next{};
        next.i = tuple[0];
        if (!growing && !ni()->chkelset(ctx, sets[0], &next)) break;
      } else if (!partial && ndim > 1 && !rowdone && !tuplesend) {
        // The rest of this run of the last dimension stays unread.
        tuple.back() = lastndx;
        tuplesend = ni()->getnextarrentry(array, tuple.data()) != 0;
      }
    }
    return 0;
  }

  int prepare() {
    ndim = ni()->getarrdim(array);
    sets.assign(static_cast<size_t>(ndim), nullptr);
    tuple.assign(static_cast<size_t>(ndim), 0);
    if (ndim > 0) ni()->getarrsets(array, sets.data());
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
    return ndim > 0 ? 0 : wsfail(ctx, "SHEET: Wrong index type.\n");
  }

  int read() {
    if (flags() & (WS_NOINDEX | WS_PARTNDX)) return acrosscolumns();
    return rowlayout();
  }
};

}  // namespace

bool wsemptycell(const wsrange *r, int row, int pos) {
  const int type = r->ops.celltype(r->sheet, r->firstrow + row, r->firstcol + r->cols[pos]);
  return type == WS_CELL_EMPTY || (type == WS_CELL_ERROR && (r->flags & WS_SKIPERRCELL));
}

bool wsemptyrow(const wsrange *r, int row) {
  for (int j = 0; j < r->ncols; ++j)
    if (!wsemptycell(r, row, j)) return false;
  return true;
}

int wsreadindex(kvexecctx *ctx, wsrange *r, int row, int pos, kvset *set, int type, int *ndx) {
  const int srow = r->firstrow + row + 1, scol = r->firstcol + r->cols[pos] + 1;
  if (!(r->flags & WS_EMPTYNDX) && wsemptycell(r, row, pos))
    return wsfail(ctx, "SHEET: An index cannot be an empty cell ([R%dC%d]).\n", srow, scol);
  kvvalue v{};
  if (wsgetcell(ctx, r, wsbase(type), &v, row, r->cols[pos]) != 0) return 1;
  if (wsgetndx(ctx, set, type, &v, ndx) != 0) return wsfail(ctx, "SHEET: Wrong index value at [R%dC%d].\n", srow, scol);
  return 0;
}

int wsstorecell(kvexecctx *ctx, wsrange *r, int row, int pos, int coltype, kvarray *array, const int *tuple,
                int *count) {
  if (wsemptycell(r, row, pos)) return 0;
  const int col = r->cols[pos];
  kvvalue v{};
  int stored;
  if (coltype == 0) {
    stored =
        ni()->setarrcell(ctx, array, tuple, &v) == 2 && wsgetunion(ctx, r, static_cast<kvunion *>(v.p), row, col) == 0;
  } else {
    if (wsgetcell(ctx, r, coltype, &v, row, col) != 0) return 1;
    if (coltype <= KV_TYP_BOOL)
      stored = ni()->setarrcell(ctx, array, tuple, &v) == 0;
    else
      stored = ni()->setarrstr(ctx, array, tuple, v.s ? v.s : "") == 0;
  }
  if (!stored)
    return wsfail(ctx, "SHEET: Wrong result value at [R%dC%d].\n", r->firstrow + row + 1, r->firstcol + col + 1);
  ++*count;
  return 0;
}

int wsreadarray(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, kvarray *array, int *count) {
  if (!array) return wsfail(ctx, "SHEET: Trying to access an uninitialized array.\n");
  arrayreader reader{ctx, range, array, elemtype, types, count, 0, false, 0, {}, {}, {}, {}};
  int isrecord = 0;
  reader.nval = wscolcount(ctx, elemtype, types, &isrecord);
  reader.record = isrecord != 0;
  if (reader.nval < 1) return wsfail(ctx, "SHEET: Wrong data type.\n");
  // The working tables are C++ containers: a failed allocation ends the label, never
  // the host, and an array begun is still ended.
  try {
    if (reader.prepare() != 0) return 1;
  } catch (const std::bad_alloc &) {
    return wsfail(ctx, "SHEET: Out of memory error.\n");
  }
  if (ni()->beginarrinit(ctx, array) != 0) return 1;
  int status;
  try {
    reader.coltypes.assign(static_cast<size_t>(range->ncols > 0 ? range->ncols : 0), 0);
    status = reader.read();
  } catch (const std::bad_alloc &) {
    status = wsfail(ctx, "SHEET: Out of memory error.\n");
  }
  return ni()->endarrinit(ctx, array, status);
}
