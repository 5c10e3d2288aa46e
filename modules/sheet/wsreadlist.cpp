// The list, set and scalar readers of `initialisations from` on sheet ranges: one list
// element per non-empty cell (one record per group of columns) or the range's size, a
// list of arrays read column by column in the row layout, a scalar or record from the
// range's first row, and a dynamic set from every non-empty cell. Lists and sets are
// only added to; the reader drops every reference it created itself.
#include <cstring>
#include <new>
#include <vector>

#include "sheetmod.h"

namespace {

// Applied to a type definition before it is compared with KV_TYP_ARRAY or KV_TYP_UNION, so that
// its other bits cannot spoil the comparison.
constexpr uint32_t kKindMask = 0xf000;

const kvnitable *ni() { return kvmod_ni(); }

// Both row and pos count from 0 inside the range, and pos goes through r->cols to reach the sheet
// column; the message counts from 1. With firstrow 4, firstcol 1, row 2 and cols[pos] 3 it names
// R7C5.
int resultmessage(kvexecctx *ctx, const wsrange *r, int row, int pos) {
  return wsfail(ctx, "SHEET: Wrong result value at [R%dC%d].\n", r->firstrow + row + 1, r->firstcol + r->cols[pos] + 1);
}

// A size as a list element: negative sizes count as 0.
int clampedsize(int64_t n) { return n < 0 ? 0 : n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Adds two elements, the rows and then the columns, and leaves the caller's count alone. The
// element type must already be reduced to its base type, as readlist does, because it is compared
// whole.
int appendsize(kvexecctx *ctx, wsrange *r, kvlist *list, int elemtype) {
  if (elemtype != KV_TYP_INT)
    return wsfail(ctx, "SHEET: The option 'rangesize' can only be used with a list of integers.\n");
  kvvalue rows{}, cols{};
  rows.i = clampedsize(wsnrows(r));
  // The width comes from the range's bounds and not from r->ncols: columns 2 to 5 give 4. Widening
  // before the subtraction keeps it from overflowing an int.
  cols.i = clampedsize(static_cast<int64_t>(r->lastcol) - r->firstcol + 1);
  if (ni()->addlistelt(ctx, list, KV_TYP_INT, &rows) != 0) return 1;
  return ni()->addlistelt(ctx, list, KV_TYP_INT, &cols) != 0 ? 1 : 0;
}

// Appends an object the reader made and drops the reader's reference: 0, or 1.
int appendobject(kvexecctx *ctx, kvlist *list, int type, void *obj) {
  kvvalue v{};
  v.p = obj;
  const int refused = ni()->addlistelt(ctx, list, type, &v);
  // The reference is dropped whether or not the list took the object, so a caller must not touch
  // or delete obj after this call.
  ni()->delobj(ctx, type, obj);
  return refused != 0 ? 1 : 0;
}

void *newvalue(kvexecctx *ctx, int type) {
  void *obj = ni()->newobj(ctx, type, nullptr);
  if (!obj) wsfail(ctx, "SHEET: Failed to create object.\n");
  return obj;
}

// Walks the range for a list of records or single values. readlist must set nval, unions and
// coltypes before read runs: coltypes holds one type for each column position of the range, not
// just for one record. The count goes up only after an element has been added.
struct listreader {
  kvexecctx *ctx;
  wsrange *r;
  uint32_t elemtype;
  const uint32_t *types;
  kvlist *list;
  int *count;
  int nval = 0;
  bool unions = false;
  std::vector<int> coltypes;

  // One non-empty cell as a scalar, union or module-type element.
  int element(int row, int pos) {
    const int type = wsbase(elemtype);
    const int col = r->cols[pos];
    if (unions) {
      void *u = newvalue(ctx, type);
      if (!u) return 1;
      if (wsgetunion(ctx, r, static_cast<kvunion *>(u), row, col) != 0) {
        ni()->delobj(ctx, type, u);
        return 1;
      }
      return appendobject(ctx, list, type, u) != 0 ? resultmessage(ctx, r, row, pos) : 0;
    }
    // The type is looked up by position in the range, while the cell itself is fetched by its
    // sheet column col.
    const int coltype = coltypes[static_cast<size_t>(pos)];
    kvvalue v{};
    if (wsgetcell(ctx, r, coltype, &v, row, col) != 0) return 1;
    // Types up to KV_TYP_BOOL go into the list straight from v. For the others the cell arrives as
    // text, which typefromstr parses into a new object.
    if (coltype <= KV_TYP_BOOL)
      return ni()->addlistelt(ctx, list, coltype, &v) != 0 ? resultmessage(ctx, r, row, pos) : 0;
    const char *text = v.s ? v.s : "";
    void *obj = newvalue(ctx, coltype);
    if (!obj) return 1;
    if (ni()->typefromstr(ctx, coltype, obj, text, nullptr) != 0) {
      // The list has not seen the object yet, so it has to be released here; after appendobject
      // that is already done.
      ni()->delobj(ctx, coltype, obj);
      return 1;
    }
    return appendobject(ctx, list, coltype, obj) != 0 ? resultmessage(ctx, r, row, pos) : 0;
  }

  // The record of the group of columns from pos.
  int record(int row, int pos) {
    bool empty = true;
    // Stops at the first filled cell. A group is skipped, uncounted, only when all its nval cells
    // are empty; a partly filled one is still read as a record.
    for (int j = pos; j < pos + nval && empty; ++j) empty = wsemptycell(r, row, j);
    if (empty) return 0;
    const int type = wsbase(elemtype);
    void *rec = newvalue(ctx, type);
    if (!rec) return 1;
    // wsgetrec takes the position by address, so it gets a copy and the caller's steps of nval
    // stay in its own hands.
    int p = pos;
    if (wsgetrec(ctx, r, coltypes.data(), row, &p, rec, elemtype, types) != 0) {
      ni()->delobj(ctx, type, rec);
      return 1;
    }
    if (appendobject(ctx, list, type, rec) != 0) return 1;
    ++*count;
    return 0;
  }

  // Goes row by row, left to right, and stops at the first failure; the elements added before it
  // stay in the list and in the count.
  int read(bool isrecord) {
    for (int64_t row = 0; row < wsnrows(r); ++row) {
      const int at = static_cast<int>(row);
      if (isrecord) {
        // With nval 2 and 6 columns the groups start at 0, 2 and 4. readlist has already refused
        // widths that are not a multiple of nval.
        for (int pos = 0; pos + nval <= r->ncols; pos += nval)
          if (record(at, pos) != 0) return 1;
        continue;
      }
      for (int pos = 0; pos < r->ncols; ++pos) {
        if (wsemptycell(r, at, pos)) continue;
        if (element(at, pos) != 0) return 1;
        ++*count;
      }
    }
    return 0;
  }
};

// Every array begun is ended once, from the last to the first, each receiving the
// status so far: the last result.
int endall(kvexecctx *ctx, const std::vector<kvarray *> &arrays, size_t begun, int status) {
  // Testing k before lowering it lets an unsigned counter run down to 0: begun 3 ends arrays 2, 1
  // and 0, and begun 0 returns the status unchanged.
  for (size_t k = begun; k-- > 0;) status = ni()->endarrinit(ctx, arrays[k], status);
  return status;
}

// Fills all the arrays from one index tuple per row. The arrays must have been begun, and the
// caller ends them whatever this returns.
int readrows(kvexecctx *ctx, wsrange *r, const std::vector<kvarray *> &arrays, const std::vector<int> &coltypes,
             const std::vector<kvset *> &sets, int nidx, bool autondx, int start, int *count) {
  std::vector<int> tuple(sets.size(), 0);
  if (autondx) tuple[0] = start;
  for (int64_t row = 0; row < wsnrows(r); ++row) {
    const int at = static_cast<int>(row);
    if (wsemptyrow(r, at)) continue;
    // Raised before use and only for rows that are not empty: with start 0, a filled, an empty and
    // a filled row give the indices 1 and 2 to the filled ones. nidx is 0 here, so the next loop
    // leaves the tuple alone.
    if (autondx) ++tuple[0];
    for (int d = 0; d < nidx; ++d)
      if (wsreadindex(ctx, r, at, d, sets[static_cast<size_t>(d)], coltypes[static_cast<size_t>(d)],
                      &tuple[static_cast<size_t>(d)]) != 0)
        return 1;
    for (size_t k = 0; k < arrays.size(); ++k) {
      // The index columns come first: with 2 of them, the third array is read from position 4.
      const int pos = nidx + static_cast<int>(k);
      if (wsstorecell(ctx, r, at, pos, coltypes[static_cast<size_t>(pos)], arrays[k], tuple.data(), count) != 0)
        return 1;
    }
  }
  return 0;
}

// Reads one column per index and then one per array. All checks come before the first
// beginarrinit, so a refusal up to there has nothing to end.
int readcols(kvexecctx *ctx, wsrange *r, kvlist *list, int *count) {
  const int n = ni()->getlistsize(list);
  // One slot more than the list's size, so that data() has storage even for an empty list; the
  // resize after the check drops it.
  std::vector<kvarray *> arrays(static_cast<size_t>(n > 0 ? n : 0) + 1, nullptr);
  if (wschkarrlist(ctx, list, arrays.data()) != 0) return 1;
  arrays.resize(static_cast<size_t>(n));
  // The dimensions and index sets are taken from the first array and used for all of them.
  const int ndim = ni()->getarrdim(arrays[0]);
  std::vector<kvset *> sets(static_cast<size_t>(ndim));
  ni()->getarrsets(arrays[0], sets.data());
  const bool autondx = (r->flags & WS_AUTONDX) != 0;
  // The mask keeps the hashed bit beside the base type, so a hashed set of integers is refused
  // too.
  if (autondx && !(ndim == 1 && (ni()->getsettype(sets[0]) & (KV_TYP_HASHED | KV_TYP_BASEMASK)) == KV_TYP_INT))
    return wsfail(ctx, "SHEET: The option 'autondx' requires 1-dimension arrays indiced by a range set.\n");
  const int nidx = autondx ? 0 : ndim;
  std::vector<int> coltypes(static_cast<size_t>(nidx + n));
  for (int d = 0; d < nidx; ++d) {
    const int t = wsreftype(ctx, wsbase(static_cast<uint32_t>(ni()->getsettype(sets[static_cast<size_t>(d)]))));
    if (t == 0) return wsfail(ctx, "SHEET: Wrong index type.\n");
    coltypes[static_cast<size_t>(d)] = t;
  }
  for (int k = 0; k < n; ++k) {
    const int type = wsbase(static_cast<uint32_t>(ni()->getarrtype(arrays[static_cast<size_t>(k)])));
    // Type 0 marks a column of unions, which have no fixed type of their own.
    coltypes[static_cast<size_t>(nidx + k)] = (wstypedef(ctx, type) & kKindMask) == KV_TYP_UNION ? 0 : type;
  }
  if (r->ncols != nidx + n)
    return wsfail(ctx, "SHEET: Wrong number of columns (req:%d found:%d).\n", nidx + n, r->ncols);
  // When array k cannot be begun, only the k arrays before it are ended, with status 1.
  for (size_t k = 0; k < arrays.size(); ++k)
    if (ni()->beginarrinit(ctx, arrays[k]) != 0) return endall(ctx, arrays, k, 1);
  int status;
  // Caught here and not left to guarded, because the arrays already begun must still be ended.
  try {
    status = readrows(ctx, r, arrays, coltypes, sets, nidx, autondx, r->autondx, count);
  } catch (const std::bad_alloc &) {
    status = wsfail(ctx, "SHEET: Out of memory error.\n");
  }
  return endall(ctx, arrays, arrays.size(), status);
}

// Lists of arrays leave for readcols before the test for a dynamic list, since their arrays are
// filled and the list itself does not grow.
int readlist(kvexecctx *ctx, wsrange *r, uint32_t elemtype, const uint32_t *types, kvlist *list, int *count) {
  if (!list) return wsfail(ctx, "SHEET: Trying to access an uninitialized list.\n");
  const uint32_t listtype = static_cast<uint32_t>(ni()->getlisttype(list));
  // A list of arrays (or of anything) is read column by column.
  const int element = wsbase(listtype);
  const uint32_t def = wstypedef(ctx, element);
  if (element == 0 || (def & kKindMask) == KV_TYP_ARRAY) return readcols(ctx, r, list, count);
  if (!(listtype & KV_TYP_DYNAMIC)) return wsfail(ctx, "SHEET: Non dynamic list for a `read'.\n");
  if (r->flags == WS_RANGESIZE) return appendsize(ctx, r, list, element);
  int isrecord = 0;
  listreader reader{ctx, r, elemtype, types, list, count, 0, false, {}};
  reader.nval = wscolcount(ctx, elemtype, types, &isrecord);
  if (reader.nval < 1) return wsfail(ctx, "SHEET: Wrong data type.\n");
  // A record list needs whole groups: with nval 3, 6 columns pass while 2 or 7 are refused.
  if (isrecord && (r->ncols < reader.nval || r->ncols % reader.nval != 0))
    return wsfail(ctx, "SHEET: Wrong number of columns (req:%d found:%d).\n", reader.nval, r->ncols);
  reader.unions = !isrecord && (def & kKindMask) == KV_TYP_UNION;
  std::vector<int> one(static_cast<size_t>(reader.nval));
  wscoltypes(ctx, one.data(), elemtype, types);
  reader.coltypes.resize(static_cast<size_t>(r->ncols));
  // Repeats one element's types across the range: two types over four columns give first, second,
  // first, second.
  for (size_t p = 0; p < reader.coltypes.size(); ++p) reader.coltypes[p] = one[p % one.size()];
  return reader.read(isrecord != 0);
}

// Reads row 0 alone and ignores columns beyond the nval it needs. Empty cells are not skipped as
// they are for lists.
int readscalar(kvexecctx *ctx, wsrange *r, uint32_t elemtype, const uint32_t *types, void *variable, int *count) {
  int isrecord = 0;
  const int nval = wscolcount(ctx, elemtype, types, &isrecord);
  if (nval < 1) return wsfail(ctx, "SHEET: Wrong data type.\n");
  if (r->ncols < nval) return wsfail(ctx, "SHEET: Wrong number of columns (req:%d found:%d).\n", nval, r->ncols);
  std::vector<int> coltypes(static_cast<size_t>(nval));
  wscoltypes(ctx, coltypes.data(), elemtype, types);
  const int type = wsbase(elemtype);
  int status;
  if (isrecord) {
    int pos = 0;
    status = wsgetrec(ctx, r, coltypes.data(), 0, &pos, variable, elemtype, types);
  } else if (coltypes[0] == 0) {
    status = wsgetunion(ctx, r, static_cast<kvunion *>(variable), 0, 0) != 0 ? 1 : 0;
  } else {
    kvvalue v{};
    status = wsgetcell(ctx, r, type, &v, 0, 0);
    // An integer or boolean variable is only as wide as v.i, so copying the whole kvvalue would
    // write past it.
    if (status == 0 && type <= KV_TYP_BOOL)
      std::memcpy(variable, &v, type == KV_TYP_INT || type == KV_TYP_BOOL ? sizeof v.i : sizeof v);
    else if (status == 0)
      status = ni()->typefromstr(ctx, type, variable, v.s ? v.s : "", nullptr) != 0 ? 1 : 0;
  }
  // A record counts as one, however many columns it took.
  if (status == 0) ++*count;
  return status;
}

// Passes every filled cell to wsgetndx and ignores the index it gives back. The count follows the
// cells accepted, so a value met twice counts twice.
int readset(kvexecctx *ctx, wsrange *r, kvset *set, int *count) {
  if (!set) return wsfail(ctx, "SHEET: Trying to access an uninitialized set.\n");
  const uint32_t settype = static_cast<uint32_t>(ni()->getsettype(set));
  if (!(settype & KV_TYP_DYNAMIC)) return wsfail(ctx, "SHEET: Non dynamic set for a `write'.\n");
  const int type = wsreftype(ctx, wsbase(settype));
  if (type == 0) return wsfail(ctx, "SHEET: Wrong data type.\n");
  for (int64_t row = 0; row < wsnrows(r); ++row) {
    const int at = static_cast<int>(row);
    for (int pos = 0; pos < r->ncols; ++pos) {
      if (wsemptycell(r, at, pos)) continue;
      kvvalue v{};
      int ndx = 0;
      if (wsgetcell(ctx, r, wsbase(static_cast<uint32_t>(type)), &v, at, r->cols[pos]) != 0) return 1;
      if (wsgetndx(ctx, set, type, &v, &ndx) != 0) return resultmessage(ctx, r, at, pos);
      ++*count;
    }
  }
  int autofinal = 0;
  // Done after the last cell, since the set must stay open to additions until then; a failed read
  // returns earlier and never gets here.
  if (ni()->getctrlpar(ctx, 7, &autofinal) == 0 && autofinal) ni()->finalset(ctx, set);
  return 0;
}

// The readers' tables are C++ containers: a failed allocation ends the label, never the
// host.
template <class F>
int guarded(kvexecctx *ctx, F read) {
  // Only a failed allocation is turned into a message; any other exception passes through.
  try {
    return read();
  } catch (const std::bad_alloc &) {
    return wsfail(ctx, "SHEET: Out of memory error.\n");
  }
}

}  // namespace

int wsreadlist(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, kvlist *list, int *count) {
  return guarded(ctx, [&] { return readlist(ctx, range, elemtype, types, list, count); });
}

int wsreadcols(kvexecctx *ctx, wsrange *range, kvlist *list, int *count) {
  // readcols uses the list at once without testing it, so the null check sits here; readlist makes
  // its own.
  if (!list) return wsfail(ctx, "SHEET: Trying to access an uninitialized list.\n");
  return guarded(ctx, [&] { return readcols(ctx, range, list, count); });
}

int wsreadscalar(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, void *variable, int *count) {
  return guarded(ctx, [&] { return readscalar(ctx, range, elemtype, types, variable, count); });
}

int wsreadset(kvexecctx *ctx, wsrange *range, kvset *set, int *count) {
  return guarded(ctx, [&] { return readset(ctx, range, set, count); });
}
