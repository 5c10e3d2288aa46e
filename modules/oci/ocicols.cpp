// Column types of model values and the layout of the transfer buffer.
#include "ocicols.h"

#include <cassert>
#include <climits>

namespace {

// Flattens a model type into columns and places those columns in a transfer buffer. ocidescribe
// walks the type recursively and collects one entry per column, each with the field path that
// leads to its value. setwidth then has to give every column its kind and width, because layout
// computes the batch size and the offsets from them.
constexpr uint32_t kKindBits = 0xf000;
constexpr int kTextBoth = KVDSO_TP_TOSTRING | KVDSO_TP_FROMSTRING;
// Records nest by value only, so their depth is bounded by the model; this guards the
// recursion against a malformed type table.
constexpr int kMaxDepth = 64;

bool basic(int code) { return code >= KV_TYP_INT && code <= KV_TYP_BOOL; }

uint32_t definition(kvexecctx *ctx, int code) { return ocitypedef(ctx, code); }

bool textconvertible(kvexecctx *ctx, int code) {
  int bits = 0;
  return code >= KV_TYP_FIRSTUSER && kvmod_ni()->gettypeprop(ctx, code, 1, &bits) == 0 &&
         (bits & kTextBoth) == kTextBoth;
}

// Structures (arrays, sets, lists, routine references) never become columns.
bool structure(uint32_t typeword) {
  const uint32_t kind = typeword & KV_TYP_KINDMASK;
  return kind == KV_TYP_ARRAY || kind == KV_TYP_SET || kind == KV_TYP_LIST || kind == KV_TYP_PROCREF;
}

// Appends the columns of `type`: false when it yields none of its own (a record's other
// fields still count).
bool addcolumns(kvexecctx *ctx, uint32_t type, std::vector<ocifieldstep> *path, ocielement *out, int depth) {
  if (structure(type) || depth > kMaxDepth) return false;
  const int code = static_cast<int>(type & KV_TYP_BASEMASK);
  ocicolumn col;
  col.path = *path;
  col.type = code;
  if (basic(code)) {
    out->columns.push_back(col);
    return true;
  }
  const uint32_t def = definition(ctx, code);
  const uint32_t kind = def & kKindBits;
  // A type of this kind stands for its base type, which is described in its place on the same
  // path; counting it as a level also ends a chain that loops.
  if (kind == KV_TYP_REFCURSOR) return addcolumns(ctx, def & KV_TYP_BASEMASK, path, out, depth + 1);
  // Tested before unions and records: a record that converts both ways becomes one text column and
  // is not split into fields.
  if (textconvertible(ctx, code)) {
    out->columns.push_back(col);
    return true;
  }
  if (kind == KV_TYP_UNION) {
    if (!ociuniontype(ctx, code)) return false;
    col.isunion = true;
    out->columns.push_back(col);
    return true;
  }
  if (kind != KV_TYP_RECORD) return false;
  if (depth == 0) out->record = true;
  const size_t before = out->columns.size();
  void *iter = nullptr;
  const char *name = nullptr;
  int ftype = 0, field = 0;
  while ((iter = kvmod_ni()->getnextfield(ctx, iter, code, &name, &ftype, &field)) != nullptr) {
    // Columns copy the path while this step is on it; the pop restores it for the next field.
    path->push_back({code, field});
    addcolumns(ctx, static_cast<uint32_t>(ftype), path, out, depth + 1);
    path->pop_back();
  }
  return out->columns.size() > before;
}

size_t round4(uint64_t n) { return static_cast<size_t>((n + 3) / 4 * 4); }

}  // namespace

uint32_t ocitypedef(kvexecctx *ctx, int code) {
  int def = 0;
  if (code < KV_TYP_FIRSTUSER || kvmod_ni()->gettypeprop(ctx, code, 2, &def) != 0) return 0;
  return static_cast<uint32_t>(def);
}

bool ociuniontype(kvexecctx *ctx, int type) {
  int first = 0;
  // Only the first type is looked at; a union that accepts none is no column.
  if (kvmod_ni()->getnextuncomptype(ctx, 0, type, &first) == 0) return false;
  return basic(first) || textconvertible(ctx, first);
}

bool ociindextype(int type) { return basic(type & KV_TYP_BASEMASK); }

bool ocidescribe(kvexecctx *ctx, int type, ocielement *out) {
  *out = ocielement();
  out->type = type & KV_TYP_BASEMASK;
  std::vector<ocifieldstep> path;
  return addcolumns(ctx, static_cast<uint32_t>(type), &path, out, 0) && !out->columns.empty();
}

void ocibuffer::setwidth(ocicolumn *col, int colsize) {
  switch (col->isunion ? col->buftype : col->type) {
    case KV_TYP_INT:
      col->kind = OCI_COL_INT, col->width = 4;
      return;
    case KV_TYP_REAL:
      col->kind = OCI_COL_REAL, col->width = 8;
      return;
    case KV_TYP_BOOL:
      col->kind = OCI_COL_BOOL, col->width = 1;
      return;
    default:
      col->kind = OCI_COL_TEXT, col->width = colsize;
  }
}

// With an integer column (4 bytes) and a text one of 64 in 4096 bytes, a row takes 6 + 66 = 72 and
// the reserve is 2 + 8 = 10, so (4096 - 10) / 72 gives 56 rows. The integers start at 0, their
// indicators at 224, the texts at 336, their indicators at 3920, and the end is 4032.
bool ocibuffer::layout(std::vector<ocicolumn *> &cols, uint64_t *needed) {
  uint64_t perrow = 0, reserve = 0;
  for (const ocicolumn *col : cols) {
    perrow += static_cast<uint64_t>(col->width) + 2;
    // An integer column pads only its indicators, by at most 2 bytes; a real one may add 4 more to
    // reach a multiple of 8; the others also round their values, by at most 3.
    reserve += col->kind == OCI_COL_INT ? 2 : col->kind == OCI_COL_REAL ? 6 : 8;
  }
  const uint64_t avail = size > 0 ? static_cast<uint64_t>(size) : 0;
  const uint64_t rows = perrow == 0 || avail < reserve ? 0 : (avail - reserve) / perrow;
  if (rows < 1) {
    *needed = perrow + reserve;
    return false;
  }
  batch = rows > INT_MAX ? INT_MAX : static_cast<int>(rows);
  uint64_t offset = 0;
  for (ocicolumn *col : cols) {
    if (col->kind == OCI_COL_REAL) offset = (offset + 7) / 8 * 8;
    col->values = static_cast<size_t>(offset);
    offset = offset + round4(static_cast<uint64_t>(col->width) * static_cast<uint64_t>(batch));
    col->indicators = static_cast<size_t>(offset);
    offset = offset + round4(2 * static_cast<uint64_t>(batch));
  }
  // The reserve covers every rounding above.
  assert(offset <= avail);
  return true;
}
