// The `initialisations from` and `initialisations to` entries of the xls, xlsx and csv
// drivers: each label's options are parsed, its range resolved, and the range handed to
// the reader or writer of the label's kind of object. The first failing label ends the
// block; the runtime names the labels still pending.
#include <cstring>
#include <new>
#include <vector>

#include "sheetmod.h"

namespace {

constexpr char kRangesizePrefix[] = "rangesize;";
constexpr size_t kRangesizeLength = sizeof kRangesizePrefix - 1;

int fail(kvexecctx *ctx, const char *text) {
  kvmod_error(ctx, sheet_messages, text);
  return 1;
}

uint32_t structure(uint32_t type) { return type & KV_TYP_KINDMASK; }

// One label's options and resolved range; the option copy lives as long as the range.
struct labelrange {
  wsrange range{};
  wsxlsopts options{};

  ~labelrange() { wsrangefree(&range); }

  // Options at the head of the label (or the rangesize prefix), then the range: 0, or 1
  // after the message.
  int resolve(kvexecctx *ctx, wsbook *book, const char *label, uint32_t type, bool reading) {
    unsigned flags;
    int autondx = 0;
    if (reading && wsstartswith(label, kRangesizePrefix)) {
      if (structure(type) != KV_TYP_LIST)
        return fail(ctx, "SHEET: The option 'rangesize' can only be used with a list of integers.\n");
      flags = WS_RANGESIZE;
      label += kRangesizeLength;
    } else {
      flags = static_cast<unsigned>(book->flags);
      autondx = book->autondx;
      if (book->options) options = *book->options;
      flags = wsparseopts(flags, &label, nullptr, &autondx, book->options ? &options : nullptr);
      if (book->options) wsinfdefaults(&flags, &options);
    }
    if (wsgetrange(ctx, flags, autondx, book, &range, label) != 0)
      return fail(ctx, "SHEET: Invalid range or name not found.\n");
    if ((range.flags & WS_DATAFRAME) && structure(type) != KV_TYP_ARRAY)
      return fail(ctx,
                  "SHEET: The option 'dataframe' requires an array of 2 dimensions indexed by a range and a set of "
                  "strings.\n");
    if (book->options) range.options = &options;
    return 0;
  }
};

int readlabel(kvexecctx *ctx, wsrange *r, uint32_t type, const uint32_t *types, void *value, int *count) {
  const uint32_t elemtype = type & ~KV_TYP_LABELMASK;
  switch (structure(type)) {
    case KV_TYP_SET:
      return wsreadset(ctx, r, static_cast<kvset *>(value), count);
    case KV_TYP_LIST:
      return wsreadlist(ctx, r, elemtype, types, static_cast<kvlist *>(value), count);
    case KV_TYP_ARRAY:
      return wsreadarray(ctx, r, elemtype, types, static_cast<kvarray *>(value), count);
    default:
      if (type & KV_TYP_STRUCTMASK) return fail(ctx, "SHEET: Wrong column type.\n");
      return wsreadscalar(ctx, r, elemtype, types, value, count);
  }
}

// A scalar or a record into the first row of the range.
int writescalar(kvexecctx *ctx, wsrange *r, uint32_t type, const uint32_t *types, void **slot) {
  int isrecord = 0;
  const int nval = wscolcount(ctx, type, types, &isrecord);
  if (nval < 1) return fail(ctx, "SHEET: Wrong data type.\n");
  if (r->ncols < nval || r->lastrow < r->firstrow) return 1;
  r->lastrow = r->firstrow;
  std::vector<int> coltypes;
  try {
    coltypes.assign(static_cast<size_t>(nval), 0);
  } catch (const std::bad_alloc &) {
    return fail(ctx, "SHEET: Out of memory error.\n");
  }
  wscoltypes(ctx, coltypes.data(), type, types);
  if (isrecord) {
    int pos = 0;
    return wsputrec(ctx, r, coltypes.data(), 0, &pos, *slot, type, types);
  }
  // A basic value's slot holds its address (an int or a boolean is 4 bytes there, at
  // 4-byte alignment); a module object is the slot's content.
  const int code = static_cast<int>(type & KV_TYP_BASEMASK);
  kvvalue value{};
  if (code < 5) {
    if (!*slot) return 1;
    const bool narrow = code == KV_TYP_INT || code == KV_TYP_BOOL;
    std::memcpy(&value, *slot, narrow ? sizeof value.i : sizeof value);
  } else {
    value.p = *slot;
  }
  return wsputcell(ctx, r, coltypes[0], 0, r->cols[0], &value);
}

int writelabel(kvexecctx *ctx, wsrange *r, uint32_t type, const uint32_t *types, void **slot) {
  const uint32_t elemtype = type & ~KV_TYP_LABELMASK;
  switch (structure(type)) {
    case KV_TYP_SET:
      return wswriteset(ctx, r, elemtype, types, static_cast<kvset *>(*slot));
    case KV_TYP_LIST:
      return wswritelist(ctx, r, elemtype, types, static_cast<kvlist *>(*slot));
    case KV_TYP_ARRAY:
      return wswritearray(ctx, r, elemtype, types, static_cast<kvarray *>(*slot));
    default:
      if (type & KV_TYP_STRUCTMASK) return fail(ctx, "SHEET: Wrong column type.\n");
      return writescalar(ctx, r, elemtype, types, slot);
  }
}

}  // namespace

int wsinitfrom(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types, void **values, int *counts) {
  auto *book = static_cast<wsbook *>(handle);
  int pending = n;
  for (int i = 0; i < n; ++i) {
    labelrange label;
    if (label.resolve(ctx, book, labels[i] ? labels[i] : "", types[i], true) != 0) return pending;
    if (readlabel(ctx, &label.range, types[i], types, values[i], &counts[i]) != 0) return pending;
    values[i] = nullptr;
    --pending;
  }
  return pending;
}

int wsinitto(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types, void **values) {
  auto *book = static_cast<wsbook *>(handle);
  int pending = n;
  for (int i = 0; i < n; ++i) {
    labelrange label;
    if (label.resolve(ctx, book, labels[i] ? labels[i] : "", types[i], false) != 0) return pending;
    // The only label of the block may go straight into the file (where the store's
    // save would write the same bytes); any other takes the general writers.
    const bool streamed =
        n == 1 && structure(types[i]) == KV_TYP_ARRAY &&
        wsstreamarray(ctx, book, &label.range, types[i] & ~KV_TYP_LABELMASK, static_cast<kvarray *>(values[i]));
    if (!streamed && writelabel(ctx, &label.range, types[i], types, &values[i]) != 0) return pending;
    values[i] = nullptr;
    --pending;
  }
  return pending;
}
