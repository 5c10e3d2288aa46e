// The list and set writers of `initialisations to` on sheet ranges: elements row by row
// through the column list (records across consecutive positions), and lists of arrays
// merged in one pass into a table with a value column per array. Without `grow` what
// does not fit the range is not written.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "sheetmod.h"

namespace {

constexpr uint32_t kKindMask = 0xf000;
const kvnitable *ni() { return kvmod_ni(); }

// With `grow`, the range gets the rows that `needed` elements of nval columns take.
void growfor(wsrange *r, int64_t needed, int nval) {
  if (!(r->flags & WS_GROW) || int64_t{r->ncols} * wsnrows(r) >= needed * nval) return;
  const int64_t rows = (needed * nval + r->ncols - 1) / r->ncols;
  if (rows > 0) r->lastrow = static_cast<int>(std::min<int64_t>(r->firstrow + rows - 1, INT_MAX));
}

int resultmessage(kvexecctx *ctx, const wsrange *r, int row, int pos) {
  return wsfail(ctx, "SHEET: Wrong result value at [R%dC%d].\n", r->firstrow + row + 1, r->firstcol + r->cols[pos] + 1);
}

// Fills the range row by row from the elements that next() gives: false when they ran
// out. Each element is written by put(row, &pos), which advances pos.
template <class Next, class Put>
int fillrows(wsrange *r, Next next, Put put) {
  int pos = 0;
  for (int64_t row = 0; row < wsnrows(r); ++row) {
    for (pos = 0; pos < r->ncols;) {
      if (!next()) return 0;
      if (put(static_cast<int>(row), &pos) != 0) return 1;
    }
  }
  return 0;
}

// The column types of a record element, repeated every nval positions.
std::vector<int> recordtypes(kvexecctx *ctx, const wsrange *r, uint32_t elemtype, const uint32_t *types, int nval) {
  std::vector<int> one(static_cast<size_t>(nval)), all(static_cast<size_t>(r->ncols));
  wscoltypes(ctx, one.data(), elemtype, types);
  for (size_t p = 0; p < all.size(); ++p) all[p] = one[p % one.size()];
  return all;
}

// The column type an element of the given type is written with (0: a union).
int elementcoltype(kvexecctx *ctx, int type) {
  return (wstypedef(ctx, wsbase(static_cast<uint32_t>(type))) & kKindMask) == KV_TYP_UNION
             ? 0
             : wsbase(static_cast<uint32_t>(type));
}

// Whether an untyped list holds something no cell can hold: then it is a list of
// arrays.
bool holdsstructures(kvexecctx *ctx, kvlist *list) {
  int type = 0;
  kvvalue v{};
  for (void *e = ni()->getnextlistelt(list, nullptr, &type, &v); e; e = ni()->getnextlistelt(list, e, &type, &v))
    if ((static_cast<uint32_t>(type) & KV_TYP_STRUCTMASK) ||
        wschkvaltype(ctx, wsbase(static_cast<uint32_t>(type))) != 0)
      return true;
  return false;
}

int writelist(kvexecctx *ctx, wsrange *r, uint32_t elemtype, const uint32_t *types, kvlist *list) {
  uint32_t element = static_cast<uint32_t>(wsbase(static_cast<uint32_t>(ni()->getlisttype(list))));
  if (static_cast<int>(element) >= KV_TYP_FIRSTUSER) {
    const uint32_t def = wstypedef(ctx, static_cast<int>(element));
    if ((def & kKindMask) != KV_TYP_RECORD) element = def;
  }
  const bool untyped = element == 0;
  if ((element & kKindMask) == KV_TYP_ARRAY || (untyped && holdsstructures(ctx, list)))
    return wswritecols(ctx, r, list);
  int isrecord = 0;
  const int nval = untyped ? 1 : wscolcount(ctx, elemtype, types, &isrecord);
  if (nval < 1) return wsfail(ctx, "SHEET: Wrong data type.\n");
  const int n = ni()->getlistsize(list);
  if (r->ncols < nval || r->ncols % nval != 0)
    return wsfail(ctx, "SHEET: Wrong number of columns (req:%d found:%d).\n", nval, r->ncols);
  growfor(r, n, nval);
  const std::vector<int> coltypes = isrecord ? recordtypes(ctx, r, elemtype, types, nval) : std::vector<int>();
  void *cursor = nullptr;
  int type = 0;
  kvvalue v{};
  auto next = [&] {
    v = kvvalue{};
    cursor = ni()->getnextlistelt(list, cursor, &type, &v);
    return cursor != nullptr;
  };
  auto put = [&](int row, int *pos) {
    const int at = *pos;
    const int status = isrecord ? wsputrec(ctx, r, coltypes.data(), row, pos, v.p, elemtype, types)
                                : wsputcell(ctx, r, elementcoltype(ctx, type), row, r->cols[(*pos)++], &v);
    return status != 0 ? resultmessage(ctx, r, row, at) : 0;
  };
  return fillrows(r, next, put);
}

int writeset(kvexecctx *ctx, wsrange *r, uint32_t elemtype, const uint32_t *types, kvset *set) {
  int isrecord = 0;
  const int nval = wscolcount(ctx, elemtype, types, &isrecord);
  if (nval < 1) return wsfail(ctx, "SHEET: Wrong data type.\n");
  const int n = ni()->getsetsize(set);
  if (r->ncols < nval || r->ncols % nval != 0)
    return wsfail(ctx, "SHEET: Wrong number of columns (req:%d found:%d).\n", nval, r->ncols);
  growfor(r, n, nval);
  const std::vector<int> coltypes = recordtypes(ctx, r, elemtype, types, nval);
  int index = ni()->getfirstsetndx(set) - 1;
  const int last = index + n;
  kvvalue v{};
  auto next = [&] {
    if (index >= last) return false;
    v = kvvalue{};
    return ni()->getelsetval(ctx, set, ++index, &v) != nullptr;
  };
  auto put = [&](int row, int *pos) {
    const int at = *pos;
    const int status = isrecord ? wsputrec(ctx, r, coltypes.data(), row, pos, v.p, elemtype, types)
                                : wsputcell(ctx, r, coltypes[static_cast<size_t>(at)], row, r->cols[(*pos)++], &v);
    return status != 0 ? resultmessage(ctx, r, row, at) : 0;
  };
  return fillrows(r, next, put);
}

// The arrays of a list merged into rows of one index tuple each.
struct colswriter {
  kvexecctx *ctx;
  wsrange *r;
  std::vector<kvarray *> arrays;
  std::vector<int> valtypes, idxtypes;
  std::vector<std::vector<int>> current;  // each array's next existing cell
  std::vector<char> exhausted;
  std::vector<int64_t> left;  // cells still to write, per array
  std::vector<kvset *> sets;
  std::vector<int> next;  // a cell after an array's current one
  int ndim = 0, nidx = 0, remaining = 0;

  int n() const { return static_cast<int>(arrays.size()); }

  int positionerror(int row, int pos) {
    return wsfail(ctx, "SHEET: Wrong data value for [R%dC%d].\n", r->firstrow + row + 1,
                  r->firstcol + r->cols[pos] + 1);
  }

  int prepare(kvlist *list) {
    const int count = ni()->getlistsize(list);
    arrays.assign(static_cast<size_t>(count > 0 ? count : 0) + 1, nullptr);
    if (wschkarrlist(ctx, list, arrays.data()) != 0) return 1;
    arrays.resize(static_cast<size_t>(count));
    for (kvarray *a : arrays) valtypes.push_back(elementcoltype(ctx, ni()->getarrtype(a)));
    ndim = ni()->getarrdim(arrays[0]);
    sets.assign(static_cast<size_t>(ndim), nullptr);
    ni()->getarrsets(arrays[0], sets.data());
    const bool autondx = (r->flags & WS_AUTONDX) != 0;
    if (autondx && !(ndim == 1 && wsintrange(sets[0])))
      return wsfail(ctx, "SHEET: The option 'autondx' requires 1-dimension arrays indiced by a range set.\n");
    for (kvset *s : sets) {
      const int t = wsbase(static_cast<uint32_t>(ni()->getsettype(s)));
      if (!wsindextype(ctx, t)) return wsfail(ctx, "SHEET: Wrong index type.\n");
      idxtypes.push_back(t);
    }
    nidx = autondx ? 0 : ndim;
    if (r->ncols != nidx + n())
      return wsfail(ctx, "SHEET: Wrong number of columns (req:%d found:%d).\n", nidx + n(), r->ncols);
    current.assign(arrays.size(), std::vector<int>(static_cast<size_t>(ndim)));
    exhausted.assign(arrays.size(), 0);
    left.assign(arrays.size(), 0);
    for (size_t k = 0; k < arrays.size(); ++k) {
      exhausted[k] = ni()->getfirstarrtruentry(arrays[k], current[k].data()) != 0;
      left[k] = ni()->getarrsize(arrays[k]);
      remaining += exhausted[k] ? 0 : 1;
    }
    return 0;
  }

  // The array holding the smallest current tuple (the first among equals), or -1.
  int smallest() const {
    int best = -1;
    for (int k = 0; k < n(); ++k)
      if (!exhausted[static_cast<size_t>(k)] &&
          (best < 0 || ni()->cmpindices(ndim, current[static_cast<size_t>(k)].data(),
                                        current[static_cast<size_t>(best)].data()) < 0))
        best = k;
    return best;
  }

  int64_t largestleft() const {
    int64_t most = 0;
    for (int k = 0; k < n(); ++k)
      if (!exhausted[static_cast<size_t>(k)] && left[static_cast<size_t>(k)] > most)
        most = left[static_cast<size_t>(k)];
    return most;
  }

  int writerow(int row, const std::vector<int> &tuple) {
    for (int d = 0; d < nidx; ++d) {
      kvvalue v{};
      if (!ni()->getelsetval(ctx, sets[static_cast<size_t>(d)], tuple[static_cast<size_t>(d)], &v) ||
          wsputcell(ctx, r, idxtypes[static_cast<size_t>(d)], row, r->cols[d], &v) != 0)
        return positionerror(row, d);
    }
    for (int k = 0; k < n(); ++k) {
      const auto K = static_cast<size_t>(k);
      if (exhausted[K] || ni()->cmpindices(ndim, current[K].data(), tuple.data()) != 0) continue;
      // The next cell is found before the value is read: a step from a cursor left on
      // the current cell would rescan the array's list.
      next = current[K];
      const bool last = ni()->getnextarrtruentry(arrays[K], next.data()) != 0;
      kvvalue v{};
      ni()->getarrval(arrays[K], current[K].data(), &v);
      if (wsputcell(ctx, r, valtypes[K], row, r->cols[nidx + k], &v) != 0) return positionerror(row, nidx + k);
      --left[K];
      current[K].swap(next);
      if (last) {
        exhausted[K] = 1;
        --remaining;
      }
    }
    return 0;
  }

  int write() {
    wsndxtables held(ctx, sets, 1, sets.size());
    while (remaining > 0) {
      const int64_t most = largestleft();
      if (wsnrows(r) < most && (r->flags & WS_GROW))
        r->lastrow = static_cast<int>(std::min<int64_t>(r->firstrow + most - 1, INT_MAX));
      int64_t written = 0;
      for (; written < wsnrows(r) && remaining > 0; ++written) {
        const std::vector<int> tuple = current[static_cast<size_t>(smallest())];
        if (writerow(static_cast<int>(written), tuple) != 0) return 1;
      }
      if (remaining == 0 || !(r->flags & WS_GROW) || written == 0) break;
      // The range moves down by its own height and is sized anew.
      r->firstrow = static_cast<int>(std::min<int64_t>(r->firstrow + written, INT_MAX));
      r->lastrow = static_cast<int>(std::min<int64_t>(r->lastrow + written, INT_MAX));
    }
    return 0;
  }
};

template <class F>
int guarded(kvexecctx *ctx, F write) {
  try {
    return write();
  } catch (const std::bad_alloc &) {
    return wsfail(ctx, "SHEET: Out of memory error.\n");
  }
}

}  // namespace

int wswritelist(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, kvlist *list) {
  if (!list) return wsfail(ctx, "SHEET: Trying to access an uninitialized list.\n");
  return guarded(ctx, [&] { return writelist(ctx, range, elemtype, types, list); });
}

int wswritecols(kvexecctx *ctx, wsrange *range, kvlist *list) {
  return guarded(ctx, [&] {
    colswriter writer{ctx, range, {}, {}, {}, {}, {}, {}, {}, {}};
    if (writer.prepare(list) != 0) return 1;
    return writer.write();
  });
}

int wswriteset(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, kvset *set) {
  if (!set) return wsfail(ctx, "SHEET: Trying to access an uninitialized set.\n");
  return guarded(ctx, [&] { return writeset(ctx, range, elemtype, types, set); });
}
