// Columns of a batch transfer: how a model type flattens into database columns, the
// transfer buffer laid out column after column for a batch of rows, and the moves of one
// value between a model object and its place in the buffer.
#ifndef KVOCI_OCICOLS_H
#define KVOCI_OCICOLS_H

#include <cstdint>
#include <vector>

#include "ocimod.h"

// What a column holds in the buffer.
enum ocicolkind { OCI_COL_INT, OCI_COL_REAL, OCI_COL_BOOL, OCI_COL_TEXT };

// One step from a record to one of its fields.
struct ocifieldstep {
  int rectype;
  int field;
};

// One column of an element type: the value it comes from and where it sits in the buffer.
struct ocicolumn {
  int type = 0;                       // 1 to 4, a module type (as text) or a union type
  bool isunion = false;               // a union: its buffer kind is chosen per statement
  int buftype = KV_TYP_STRING;        // a union's value type in the buffer (texts when bound)
  std::vector<ocifieldstep> path;     // the fields leading to it inside a record element
  ocicolkind kind = OCI_COL_INT;      // buffer kind
  int width = 0;                      // bytes per row
  size_t values = 0, indicators = 0;  // offsets in the buffer
};

// The columns of an element type, records flattened; empty when the type has none.
struct ocielement {
  int type = 0;
  bool record = false;
  std::vector<ocicolumn> columns;
  int count() const { return static_cast<int>(columns.size()); }
};

// The definition word of a type defined in the model (its kind in bits 12 to 15), 0 for
// built-in and module types.
uint32_t ocitypedef(kvexecctx *ctx, int code);
// The type's columns: false when it yields none.
bool ocidescribe(kvexecctx *ctx, int type, ocielement *out);
// Whether a type may index an array or be a set's element in a transfer (1 to 4).
bool ociindextype(int type);
// A union's first accepted type is basic or converts to and from text.
bool ociuniontype(kvexecctx *ctx, int type);

// The transfer buffer of one statement and its batch size.
struct ocibuffer {
  char *base = nullptr;
  int size = 0;
  int colsize = 0;
  int batch = 0;
  // Sets kind and width of every column for its type (union columns already chosen).
  static void setwidth(ocicolumn *col, int colsize);
  // Lays the columns out: false (with *needed, 64 bits) when not even one row fits.
  bool layout(std::vector<ocicolumn *> &cols, uint64_t *needed);

  char *value(const ocicolumn &col, int row) const { return base + col.values + static_cast<size_t>(row) * col.width; }
  sb2 *indicator(const ocicolumn &col, int row) const { return reinterpret_cast<sb2 *>(base + col.indicators) + row; }
  bool isnull(const ocicolumn &col, int row) const { return *indicator(col, row) == -1; }
};

#endif
