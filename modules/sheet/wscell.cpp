// Cell values: how many columns a model type occupies and which column types it
// flattens into, one cell to a value and a value to one cell (with the infinity and
// not-a-number options), records over consecutive columns, unions, dates as text, the
// index types of sets, index lookups, and the checks of a list of arrays and of a
// dataframe's header row. Cells are reached only through the range's operation table.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kit/kit.h"
#include "kvmod_lex.h"
#include "sheetmod.h"

namespace {

constexpr uint32_t kKindMask = 0xf000;
constexpr uint32_t kRecordKind = KV_TYP_RECORD;
constexpr uint32_t kUnionKind = KV_TYP_UNION;
constexpr uint32_t kReferenceKind = KV_TYP_REFCURSOR;
constexpr int kTextBoth = KVDSO_TP_TOSTRING | KVDSO_TP_FROMSTRING;
// A field word carries the field's number in bits 12 to 21 and the offset of a nested field list
// from bit 22 up. For example 0x00803012 has offset 2 and field number 3.
constexpr int kFieldShift = 12;
constexpr int kFieldMask = 0x3ff;
constexpr int kListShift = 22;
// Option bits under which an infinite or undefined real is written in a form of its own.
constexpr unsigned kNonfiniteRealOptions =
    WS_SKIPERRCELL | WS_INF_TEXT | WS_INF_NUM | WS_MINF_TEXT | WS_MINF_NUM | WS_NAN_TEXT | WS_NAN_NUM;
constexpr unsigned kRealTextOptions = WS_NAN_TEXT | WS_INF_TEXT | WS_MINF_TEXT;

const kvnitable *ni() { return kvmod_ni(); }

// Gives 0 for a built-in code and for a failed property lookup, because wstypedef returns 0 in
// both cases.
uint32_t kindof(kvexecctx *ctx, int code) { return wstypedef(ctx, code) & kKindMask; }

// A module type that converts to and from text.
bool textconvertible(kvexecctx *ctx, int code) {
  // Both conversion bits must be set. The code test comes first, so the runtime is asked only
  // about module types.
  int bits = 0;
  return code >= KV_TYP_FIRSTUSER && ni()->gettypeprop(ctx, code, 1, &bits) == 0 && (bits & kTextBoth) == kTextBoth;
}

// The type a reference type refers to; the code itself for any other type.
int referred(kvexecctx *ctx, int code) {
  const uint32_t def = wstypedef(ctx, code);
  return (def & kKindMask) == kReferenceKind ? wsbase(def) : code;
}

// The field list of a record type word whose offset counts from `from`; null when the
// word names none (offset 0).
const uint32_t *fieldlist(uint32_t tw, const uint32_t *from) {
  const uint32_t offset = tw >> kListShift;
  return offset && from ? from + offset : nullptr;
}
int fieldnumber(uint32_t fieldword) { return static_cast<int>((fieldword >> kFieldShift) & kFieldMask); }

// Positions within a range are relative to its first cell, while the operation table takes sheet
// positions. With firstrow 4, relative row 2 is sheet row 6. Adding the origin twice, or not at
// all, reaches the wrong cell.
int sheetrow(const wsrange *r, int row) { return r->firstrow + row; }
int sheetcol(const wsrange *r, int col) { return r->firstcol + col; }

bool skiperrors(const wsrange *r) { return (r->flags & WS_SKIPERRCELL) != 0; }

// The book whose date system counts for the range: the kit's book behind the workbook
// back end; any other back end counts in the 1900 system.
void *datebook(const wsrange *r) { return r->ops.isdate == wsxlsops.isdate ? r->book : nullptr; }

// The number as text in the range buffer: a date's text, or the real format's.
const char *numbertext(kvexecctx *ctx, wsrange *r, int row, int col, double x) {
  // Row and column are sheet positions here. The returned text lives in the range buffer, so the
  // next use of that buffer overwrites it.
  if (r->ops.isdate(r->sheet, row, col)) {
    wsdatetext(datebook(r), x, r->buffer, r->bufsize);
    return r->buffer;
  }
  // The buffer starts with a complete text, so it still holds a valid one if the formatter writes
  // nothing.
  std::strcpy(r->buffer, "0");
  ni()->fmtreal(ctx, r->buffer, r->bufsize, r->realfmt, x);
  r->buffer[r->bufsize - 1] = '\0';
  return r->buffer;
}

// A real read into an integer: false when it is no number or lies outside the int range,
// where truncation is undefined.
bool fitsint(double x) { return x > static_cast<double>(INT_MIN) - 1.0 && x < static_cast<double>(INT_MAX) + 1.0; }

// A number cell's value under the number options.
double mappednumber(const wsrange *r, double x) {
  const wsxlsopts *o = r->options;
  if (!o) return x;
  // The tests run in a fixed order, so a number given for more than one option reads as NaN first,
  // then as plus infinity.
  if ((r->flags & WS_NAN_NUM) && x == o->nannum) return NAN;
  if ((r->flags & WS_INF_NUM) && x == o->infnum) return INFINITY;
  if ((r->flags & WS_MINF_NUM) && x == o->minfnum) return -INFINITY;
  return x;
}

// A text cell read as a real: the option texts first when any is given.
double textreal(const wsrange *r, int row, int col) {
  const wsxlsopts *o = r->options;
  // With no option text to look for, the back end does the conversion. Otherwise the text is
  // fetched and parsed here, after the option words have been compared.
  if (!(r->flags & kRealTextOptions) || !o) return r->ops.strtonum(r->sheet, row, col);
  const char *text = r->ops.readstr(r->sheet, row, col, nullptr);
  if (!text) text = "";
  if ((r->flags & WS_NAN_TEXT) && wssameword(text, o->nantext)) return NAN;
  if ((r->flags & WS_INF_TEXT) && wssameword(text, o->inftext)) return INFINITY;
  if ((r->flags & WS_MINF_TEXT) && wssameword(text, o->minftext)) return -INFINITY;
  return kvmod_cstrtod(text, nullptr);
}

// The members of the value share storage, so the pointer is cleared before the 32-bit integer to
// leave no stale bytes beyond it. Texts and module types get a null pointer, which users of the
// value must read as an empty text.
void emptyvalue(int coltype, kvvalue *v) {
  if (coltype == KV_TYP_REAL)
    v->r = 0;
  else if (coltype == KV_TYP_INT || coltype == KV_TYP_BOOL)
    v->p = nullptr, v->i = 0;
  else
    v->p = nullptr;
}

// A real into an integer slot: false when it cannot be held.
bool setint(kvvalue *v, double x) {
  // The value is left untouched when the number does not fit.
  if (!fitsint(x)) return false;
  v->p = nullptr;
  v->i = static_cast<int32_t>(x);
  return true;
}
void setbool(kvvalue *v, bool b) {
  v->p = nullptr;
  v->i = b ? 1 : 0;
}

// Row and column are sheet positions. An integer is truncated from the raw number, so 12.7 gives
// 12; the number options apply to reals alone. Nonzero means that the number cannot be held.
int numbercell(kvexecctx *ctx, wsrange *r, int coltype, kvvalue *v, int row, int col) {
  const double x = r->ops.readnum(r->sheet, row, col, nullptr);
  switch (coltype) {
    case KV_TYP_INT:
      return setint(v, x) ? 0 : 1;
    case KV_TYP_REAL:
      v->r = mappednumber(r, x);
      return 0;
    case KV_TYP_STRING:
      v->s = ni()->regstring(ctx, numbertext(ctx, r, row, col, x));
      return 0;
    case KV_TYP_BOOL:
      setbool(v, x != 0);
      return 0;
    // A module type gets only the text, still in the range buffer and not registered with the
    // runtime. The caller has to convert it before the buffer is used again.
    default:
      v->s = numbertext(ctx, r, row, col, x);
      return 0;
  }
}

// A text read as an integer converts silently: '12.7' gives 12, a text that holds no
// number gives 0; only a number beyond the int range fails.
int textcell(kvexecctx *ctx, wsrange *r, int coltype, kvvalue *v, int row, int col) {
  switch (coltype) {
    case KV_TYP_INT: {
      const char *text = r->ops.readstr(r->sheet, row, col, nullptr);
      return setint(v, kvmod_cstrtod(text ? text : "", nullptr)) ? 0 : 1;
    }
    case KV_TYP_REAL:
      v->r = textreal(r, row, col);
      return 0;
    case KV_TYP_STRING: {
      const char *text = r->ops.readstr(r->sheet, row, col, nullptr);
      v->s = ni()->regstring(ctx, text ? text : "");
      return 0;
    }
    case KV_TYP_BOOL:
      setbool(v, r->ops.strtobool(r->sheet, row, col) != 0);
      return 0;
    // The back end's own pointer is handed on, and it may be null, so users of it substitute an
    // empty text.
    default:
      v->s = r->ops.readstr(r->sheet, row, col, nullptr);
      return 0;
  }
}

int boolcell(kvexecctx *ctx, wsrange *r, int coltype, kvvalue *v, int row, int col) {
  switch (coltype) {
    case KV_TYP_INT:
      setbool(v, r->ops.readbool(r->sheet, row, col, nullptr) != 0);
      return 0;
    case KV_TYP_REAL:
      v->r = r->ops.readbool(r->sheet, row, col, nullptr) ? 1.0 : 0.0;
      return 0;
    case KV_TYP_STRING:
      v->s = ni()->regstring(ctx, r->ops.booltext(r->sheet, row, col));
      return 0;
    case KV_TYP_BOOL:
      setbool(v, r->ops.readbool(r->sheet, row, col, nullptr) != 0);
      return 0;
    default:
      v->s = r->ops.booltext(r->sheet, row, col);
      return 0;
  }
}

wscellout numberout(double x) { return wscellout{WS_CELL_NUMBER, x, "", 0}; }

// A real's cell: an infinite or undefined one under the options becomes the option's
// text or number, or an empty cell with skiperrcell.
wscellout realcell(const wsrange *r, double x) {
  const wsxlsopts *o = r->options;
  // Finite numbers leave here, and so does every number when none of the options is set. What
  // follows handles only NaN and the infinities.
  if (std::isfinite(x) || !(r->flags & kNonfiniteRealOptions)) return numberout(x);
  unsigned textbit, numbit;
  const char *text;
  double number;
  if (std::isnan(x)) {
    textbit = WS_NAN_TEXT, numbit = WS_NAN_NUM;
    text = o ? o->nantext : "", number = o ? o->nannum : 0;
  } else if (x > 0) {
    textbit = WS_INF_TEXT, numbit = WS_INF_NUM;
    text = o ? o->inftext : "", number = o ? o->infnum : 0;
  } else {
    textbit = WS_MINF_TEXT, numbit = WS_MINF_NUM;
    text = o ? o->minftext : "", number = o ? o->minfnum : 0;
  }
  // A text wins over a number, and a number over an empty cell. Plus infinity with both
  // WS_INF_TEXT and WS_INF_NUM is written as the text. When only another kind's option is set, as
  // for minus infinity under WS_INF_TEXT alone, the value goes out as a plain number.
  if ((r->flags & textbit) && o) return wscellout{WS_CELL_TEXT, 0, text, 0};
  if ((r->flags & numbit) && o) return numberout(number);
  if (skiperrors(r)) return wscellout{WS_CELL_EMPTY, 0, "", 0};
  return numberout(x);
}

// The cell through the back end's write operation: nonzero when done.
int applycell(wsrange *r, int srow, int scol, const wscellout &cell) {
  // The back end's write operations report success as nonzero, while the functions of this module
  // return 0 for success. Callers therefore invert this result.
  switch (cell.type) {
    case WS_CELL_NUMBER:
      return r->ops.writenum(r->sheet, srow, scol, cell.number);
    case WS_CELL_TEXT:
      return r->ops.writestr(r->sheet, srow, scol, cell.text);
    case WS_CELL_BOOL:
      return r->ops.writebool(r->sheet, srow, scol, cell.boolean);
    default:
      return r->ops.clearcell(r->sheet, srow, scol);
  }
}

// The held type of a union is written as a cell of its own kind.
int putunion(kvexecctx *ctx, wsrange *r, int row, int col, kvunion *u) {
  kvvalue held{};
  // A null union is treated like one that holds nothing: type 0, which clears the cell.
  const int type = u ? ni()->getunvalue(ctx, u, &held) : 0;
  switch (type) {
    case 0:
      return r->ops.clearcell(r->sheet, row, col) ? 0 : 1;
    case KV_TYP_INT:
      return r->ops.writenum(r->sheet, row, col, held.i) ? 0 : 1;
    case KV_TYP_REAL:
      // This function gets sheet positions, but wsputreal and wsputcell add the range origin
      // themselves, so it is subtracted again here. Going through wsputreal applies the options
      // for infinity and NaN to a held real as well.
      return wsputreal(ctx, r, row - r->firstrow, col - r->firstcol, held.r);
    case KV_TYP_STRING:
      return r->ops.writestr(r->sheet, row, col, held.s ? held.s : "") ? 0 : 1;
    case KV_TYP_BOOL:
      return r->ops.writebool(r->sheet, row, col, held.i != 0) ? 0 : 1;
    default: {
      // A held module type is not written by itself: the union is passed on under its own type, so
      // wsputcell takes the path that turns it into text.
      kvvalue self{};
      self.p = u;
      return wsputcell(ctx, r, ni()->getuntypeself(u), row - r->firstrow, col - r->firstcol, &self);
    }
  }
}

// A module-type value written as its text.
int puttext(kvexecctx *ctx, wsrange *r, int coltype, int row, int col, void *obj) {
  const int length = ni()->typetostr(ctx, coltype, obj, r->buffer, r->bufsize);
  // A length equal to the buffer size is refused too, because the terminator needs a byte: a
  // buffer of 256 takes at most 255 characters.
  if (length < 0 || length >= r->bufsize) return wsfail(ctx, "SHEET: Buffer overflow or invalid type.\n");
  return r->ops.writestr(r->sheet, row, col, r->buffer) ? 0 : 1;
}

// Reads one field and moves *pos past the columns it takes. That index runs through coltypes and
// r->cols together and is shared by nested records, so each path must advance it by exactly what
// it consumes. Nonzero stops the record.
int getfield(kvexecctx *ctx, wsrange *r, const int *coltypes, int row, int *pos, void *rec, int rectype,
             const uint32_t *field) {
  const int number = fieldnumber(*field);
  const int type = wsbase(*field);
  const uint32_t kind = kindof(ctx, type);
  kvvalue v{};
  if (kind == kUnionKind) {
    // The union is filled in place through the pointer fetched from the record, so no setfield
    // call follows.
    ni()->getfieldval(ctx, rectype, rec, number, &v);
    const int col = r->cols[*pos];
    ++*pos;
    return wsgetunion(ctx, r, static_cast<kvunion *>(v.p), row, col) != 0 ? 1 : 0;
  }
  if (kind == kRecordKind) {
    // A nested record is also filled in place. Its field word is passed as the base too, because
    // the offset in it counts from the word's own address.
    ni()->getfieldval(ctx, rectype, rec, number, &v);
    return wsgetrec(ctx, r, coltypes, row, pos, v.p, *field, field);
  }
  const int coltype = coltypes[*pos];
  const int col = r->cols[*pos];
  // The position moves on before the read, so a cell that fails to convert does not shift the
  // fields after it.
  ++*pos;
  // A cell that does not convert keeps the field's value; its message is printed.
  if (wsgetcell(ctx, r, coltype, &v, row, col) != 0) return 0;
  if (wsbasictype(type)) return ni()->setfield(ctx, rectype, rec, number, &v) != 0 ? 1 : 0;
  // The text pointer has to be saved first: the next call overwrites v with the field's object,
  // into which the text is then parsed.
  const char *text = v.s ? v.s : "";
  ni()->getfieldval(ctx, rectype, rec, number, &v);
  return ni()->typefromstr(ctx, type, v.p, text, nullptr) != 0 ? 1 : 0;
}

// The counterpart of getfield, with the same use of *pos. A null record is passed down through
// nested records and ends as a null value in wsputcell, so the columns of the fields are cleared
// and the position still advances.
int putfield(kvexecctx *ctx, wsrange *r, const int *coltypes, int row, int *pos, void *rec, int rectype,
             const uint32_t *field) {
  const int number = fieldnumber(*field);
  const int type = wsbase(*field);
  kvvalue v{};
  if (rec) ni()->getfieldval(ctx, rectype, rec, number, &v);
  if (kindof(ctx, type) == kRecordKind) return wsputrec(ctx, r, coltypes, row, pos, rec ? v.p : nullptr, *field, field);
  const int coltype = coltypes[*pos];
  const int col = r->cols[*pos];
  ++*pos;
  return wsputcell(ctx, r, coltype, row, col, rec ? &v : nullptr);
}

// Date parts of a spreadsheet day number in the book's date system; a number below 1
// is a time of day alone.
struct dateparts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
};

dateparts unpackdate(void *book, double x) {
  dateparts d;
  kitdateunpack(static_cast<kitbook *>(book), x, &d.year, &d.month, &d.day, &d.hour, &d.minute, &d.second, &d.msec);
  return d;
}

}  // namespace

// ---- Types ----

uint32_t wstypedef(kvexecctx *ctx, int code) {
  // A result of 0 stands for no definition, either because the code is built in or because the
  // runtime could not supply the property.
  int def = 0;
  if (code < KV_TYP_FIRSTUSER || ni()->gettypeprop(ctx, code, 2, &def) != 0) return 0;
  return static_cast<uint32_t>(def);
}

// A result of 0 means that the type cannot be laid out in columns. *isrecord is set to 1 for a
// type counted field by field and is otherwise left alone, so the caller must initialise it.
int wscolcount(kvexecctx *ctx, uint32_t type, const uint32_t *types, int *isrecord) {
  const int code = wsbase(type);
  if (wsbasictype(code)) return 1;
  if (code < KV_TYP_FIRSTUSER) return 0;
  const uint32_t def = wstypedef(ctx, code);
  const uint32_t kind = def & kKindMask;
  // A reference is judged by the type it refers to, whose text is what the cell holds.
  if (kind == kReferenceKind) return textconvertible(ctx, wsbase(def)) ? 1 : 0;
  if (textconvertible(ctx, code)) return 1;
  if (kind == kUnionKind) return wsuniontype(ctx, code) ? 1 : 0;
  if (kind != kRecordKind) return 0;
  if (isrecord) *isrecord = 1;
  const uint32_t *fields = fieldlist(type, types);
  if (!fields) return 0;
  int total = 0;
  // Entry 0 of a field list is the number of fields, and the field words follow from entry 1. Each
  // word is its own base for a nested list. An int, a string and a nested record of two reals
  // count 1 + 1 + 2 = 4, and one field that cannot be laid out makes the whole record 0.
  for (uint32_t i = 1; i <= fields[0]; ++i) {
    const int n = wscolcount(ctx, fields[i], &fields[i], nullptr);
    if (n == 0) return 0;
    total += n;
  }
  return total;
}

// Repeats the column types of one value over the columns from start on, leaving earlier entries
// alone. With start 1, ncols 5 and the types int and real, entries 1 to 4 become int, real, int,
// real. nval must be positive and cover all that wscoltypes writes, since that function checks no
// bound.
void wsrepeatcoltypes(kvexecctx *ctx, int *cols, int start, int ncols, int nval, uint32_t type, const uint32_t *types) {
  std::vector<int> one(static_cast<size_t>(nval));
  wscoltypes(ctx, one.data(), type, types);
  for (int p = start; p < ncols; ++p) cols[p] = one[static_cast<size_t>((p - start) % nval)];
}

// Returns the place after the last entry written, which lets the recursion append a nested
// record's columns in order. A union column is entered as 0, the code on which wsputcell chooses
// the union path.
int *wscoltypes(kvexecctx *ctx, int *out, uint32_t type, const uint32_t *types) {
  const int code = wsbase(type);
  const uint32_t kind = kindof(ctx, code);
  if (kind == kUnionKind) {
    *out++ = 0;
  } else if (kind == kRecordKind) {
    const uint32_t *fields = fieldlist(type, types);
    for (uint32_t i = 1; fields && i <= fields[0]; ++i) out = wscoltypes(ctx, out, fields[i], &fields[i]);
  } else {
    *out++ = code;
  }
  return out;
}

int wsreftype(kvexecctx *ctx, int type) {
  if (wsbasictype(type)) return type;
  const uint32_t def = type >= 9 ? wstypedef(ctx, type) : 0;
  if ((def & kKindMask) != kReferenceKind) return 0;
  // The reference type is packed above bit 12 and the type it refers to below it. Reference type
  // 20 to type 12 gives 12 + 20 * 4096 = 81932, which wsgetndx takes apart again. A basic type has
  // nothing in the upper part.
  return wsbase(def) + type * 4096;
}

// Nonzero means that the type can serve as an index. A reference is accepted when the type it
// refers to converts to and from text.
int wsindextype(kvexecctx *ctx, int type) {
  if (wsbasictype(type)) return 1;
  if (type < KV_TYP_FIRSTUSER) return 0;
  return textconvertible(ctx, referred(ctx, type)) ? 1 : 0;
}

// The sense is the reverse of wsindextype: 0 means that the type can be held in a cell.
int wschkvaltype(kvexecctx *ctx, int type) {
  if (wsbasictype(type)) return 0;
  if (type >= KV_TYP_FIRSTUSER && kindof(ctx, type) == kUnionKind) return wsuniontype(ctx, type) ? 0 : 1;
  return textconvertible(ctx, type) ? 0 : 1;
}

int wsuniontype(kvexecctx *ctx, int type) {
  int first = 0;
  // Starting from 0 asks for the union's first component type, and the union is judged by that one
  // alone.
  if (ni()->getnextuncomptype(ctx, 0, type, &first) == 0) return 0;
  return wsbasictype(first) || textconvertible(ctx, first) ? 1 : 0;
}

// ---- Cells ----

int wsgetcell(kvexecctx *ctx, wsrange *r, int coltype, kvvalue *value, int row, int col) {
  // The positions passed in are relative; the cell helpers get the sheet positions computed here.
  // The cell's own type chooses the helper, and the wanted column type chooses the conversion
  // within it.
  const int srow = sheetrow(r, row), scol = sheetcol(r, col);
  int status = 0;
  switch (r->ops.celltype(r->sheet, srow, scol)) {
    case WS_CELL_EMPTY:
    case WS_CELL_BLANK:
      emptyvalue(coltype, value);
      break;
    case WS_CELL_NUMBER:
      status = numbercell(ctx, r, coltype, value, srow, scol);
      break;
    case WS_CELL_TEXT:
      status = textcell(ctx, r, coltype, value, srow, scol);
      break;
    case WS_CELL_BOOL:
      status = boolcell(ctx, r, coltype, value, srow, scol);
      break;
    default:
      // A cell of any other type, such as an error cell, reads as empty under skiperrcell and
      // fails otherwise.
      if (skiperrors(r))
        emptyvalue(coltype, value);
      else
        status = 1;
  }
  // Messages count rows and columns from 1: sheet row 5 is printed as R6.
  if (status != 0) return wsfail(ctx, "SHEET: Wrong result value at [R%dC%d].\n", srow + 1, scol + 1);
  return 0;
}

// The cell borrows the value's text pointer, so it must be written while that text is alive. Any
// code other than int, real or string is taken as a boolean, so callers pass the four basic types
// only.
wscellout wsbasiccell(const wsrange *r, int coltype, const kvvalue &value) {
  switch (coltype) {
    case KV_TYP_INT:
      return numberout(value.i);
    case KV_TYP_REAL:
      return realcell(r, value.r);
    case KV_TYP_STRING:
      return wscellout{WS_CELL_TEXT, 0, value.s ? value.s : "", 0};
    default:
      return wscellout{WS_CELL_BOOL, 0, "", value.i != 0 ? 1 : 0};
  }
}

int wsputcell(kvexecctx *ctx, wsrange *r, int coltype, int row, int col, const kvvalue *value) {
  const int srow = sheetrow(r, row), scol = sheetcol(r, col);
  // No value means an emptied cell, whatever the column type.
  if (!value) return r->ops.clearcell(r->sheet, srow, scol) ? 0 : 1;
  switch (coltype) {
    case 0:
      return putunion(ctx, r, srow, scol, static_cast<kvunion *>(value->p));
    case KV_TYP_INT:
    case KV_TYP_REAL:
    case KV_TYP_STRING:
    case KV_TYP_BOOL:
      return applycell(r, srow, scol, wsbasiccell(r, coltype, *value)) ? 0 : 1;
    default:
      return puttext(ctx, r, coltype, srow, scol, value->p);
  }
}

int wsputreal(kvexecctx *, wsrange *r, int row, int col, double x) {
  return applycell(r, sheetrow(r, row), sheetcol(r, col), realcell(r, x)) ? 0 : 1;
}

// ---- Records and unions ----

int wsgetrec(kvexecctx *ctx, wsrange *r, const int *coltypes, int row, int *pos, void *rec, uint32_t rectype,
             const uint32_t *types) {
  const uint32_t *fields = fieldlist(rectype, types);
  // A missing field list or record fails, while a list of zero fields succeeds. On a later failure
  // the fields already read keep their new values, and *pos stays where reading stopped.
  if (!fields || !rec) return 1;
  for (uint32_t i = 1; i <= fields[0]; ++i)
    if (getfield(ctx, r, coltypes, row, pos, rec, wsbase(rectype), &fields[i]) != 0) return 1;
  return 0;
}

int wsputrec(kvexecctx *ctx, wsrange *r, const int *coltypes, int row, int *pos, void *rec, uint32_t rectype,
             const uint32_t *types) {
  const uint32_t *fields = fieldlist(rectype, types);
  // Unlike in wsgetrec, a null record is no failure here: it clears the columns.
  if (!fields) return 1;
  for (uint32_t i = 1; i <= fields[0]; ++i)
    if (putfield(ctx, r, coltypes, row, pos, rec, wsbase(rectype), &fields[i]) != 0) return 1;
  return 0;
}

int wsgetunion(kvexecctx *ctx, wsrange *r, kvunion *u, int row, int col) {
  if (!u) return 1;
  const int srow = sheetrow(r, row), scol = sheetcol(r, col);
  kvvalue v{};
  switch (r->ops.celltype(r->sheet, srow, scol)) {
    case WS_CELL_EMPTY:
    case WS_CELL_BLANK:
      return ni()->resetunion(ctx, u);
    case WS_CELL_NUMBER: {
      const double x = r->ops.readnum(r->sheet, srow, scol, nullptr);
      // The date test must precede the integer test: most day numbers are whole and would
      // otherwise be stored as plain integers. The date goes in as text through the union's own
      // conversion.
      if (r->ops.isdate(r->sheet, srow, scol)) {
        wsdatetext(datebook(r), x, r->buffer, r->bufsize);
        return ni()->typefromstr(ctx, ni()->getuntypeself(u), u, r->buffer, nullptr);
      }
      // A whole number in the int range becomes an integer and anything else a real: 5.0 is stored
      // as 5, while 2.5 and 3000000000 stay reals.
      if (fitsint(x) && x == std::trunc(x)) {
        v.i = static_cast<int32_t>(x);
        return ni()->setunvalue(ctx, u, KV_TYP_INT, &v);
      }
      v.r = x;
      return ni()->setunvalue(ctx, u, KV_TYP_REAL, &v);
    }
    case WS_CELL_TEXT: {
      const char *text = r->ops.readstr(r->sheet, srow, scol, nullptr);
      const int self = ni()->getuntypeself(u);
      // The runtime converts texts only into module types: a union that holds strings
      // takes the text as one.
      if (ni()->chkuncomptype(ctx, self, KV_TYP_STRING)) {
        v.s = ni()->regstring(ctx, text ? text : "");
        return ni()->setunvalue(ctx, u, KV_TYP_STRING, &v);
      }
      return ni()->typefromstr(ctx, self, u, text ? text : "", nullptr);
    }
    case WS_CELL_BOOL:
      v.i = r->ops.readbool(r->sheet, srow, scol, nullptr) != 0;
      return ni()->setunvalue(ctx, u, KV_TYP_BOOL, &v);
    default:
      return skiperrors(r) ? ni()->resetunion(ctx, u) : 1;
  }
}

void wsdatetext(void *book, double x, char *out, int size) {
  const dateparts d = unpackdate(book, x);
  char text[64];
  // Midnight with a date is written as the date alone, and a value without a date as the time
  // alone, so all parts zero give 00:00:00. Milliseconds are tested apart from the time, so a date
  // with only 5 ms still ends in T00:00:00,005.
  const bool nodate = d.year == 0 && d.month == 0 && d.day == 0;
  const bool notime = d.hour == 0 && d.minute == 0 && d.second == 0;
  if (nodate && d.msec == 0)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", d.hour, d.minute, d.second);
  else if (nodate)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d,%03d", d.hour, d.minute, d.second, d.msec);
  else if (notime && d.msec == 0)
    std::snprintf(text, sizeof text, "%4d-%02d-%02d", d.year, d.month, d.day);
  else if (d.msec == 0)
    std::snprintf(text, sizeof text, "%4d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
  else
    std::snprintf(text, sizeof text, "%4d-%02d-%02dT%02d:%02d:%02d,%03d", d.year, d.month, d.day, d.hour, d.minute,
                  d.second, d.msec);
  // The text is cut to size - 1 characters when the output is shorter, and nothing is written when
  // there is no room at all.
  if (size <= 0) return;
  std::snprintf(out, static_cast<size_t>(size), "%s", text);
}

// ---- Index values ----

int wsgetndx(kvexecctx *ctx, kvset *set, int type, kvvalue *value, int *ndx) {
  // Takes a type packed by wsreftype. The value is used as scratch space: it can be left pointing
  // at an object deleted here, so the caller must not read it afterwards.
  const int code = wsbase(static_cast<uint32_t>(type));
  const int reftype = type >> 12;
  void *obj = nullptr;
  if (code > 8) {  // a module type, made from the cell's text
    obj = ni()->newobj(ctx, code, nullptr);
    if (!obj) return 1;
    if (ni()->typefromstr(ctx, code, obj, value->s ? value->s : "", nullptr) != 0) {
      // The temporary object belongs to this function, so each way out after its creation deletes
      // it.
      ni()->delobj(ctx, code, obj);
      return 1;
    }
    value->p = obj;
  }
  if (reftype == 0) {
    const int status = ni()->getsetndx(ctx, set, value, ndx);
    if (obj) ni()->delobj(ctx, code, obj);
    return status;
  }
  // The reference is made from the object for a module type, and from the address of the value
  // itself for a basic one.
  kvrefcsr *ref = ni()->internref(ctx, reftype, obj ? obj : static_cast<void *>(value));
  if (obj) ni()->delobj(ctx, code, obj);
  if (!ref) return 1;
  value->p = ref;
  const int status = ni()->getsetndx(ctx, set, value, ndx);
  ni()->delobj(ctx, reftype, ref);
  return status;
}

// ---- Lists of arrays and dataframe headers ----

namespace {

// The array of a list element: null after the message.
kvarray *elementarray(kvexecctx *ctx, int type, const kvvalue &v) {
  if (!v.p) {
    wsfail(ctx, "SHEET: Trying to access an uninitialized array.\n");
    return nullptr;
  }
  uint32_t tw = static_cast<uint32_t>(type);
  // An element may carry just the code of a named type, with no structure bits. Its definition is
  // then looked up, so named array types are recognised too.
  if ((tw & KV_TYP_KINDMASK) == 0) tw = wstypedef(ctx, wsbase(tw));
  if ((tw & kKindMask) != KV_TYP_ARRAY) {
    wsfail(ctx, "SHEET: Wrong list type for a worksheet.\n");
    return nullptr;
  }
  return static_cast<kvarray *>(v.p);
}

bool hashedset(kvset *s) { return (ni()->getsettype(s) & KV_TYP_HASHED) != 0; }

// Two index sets may differ only when neither is hashed (range sets).
bool samesets(kvset *a, kvset *b) { return a == b || (!hashedset(a) && !hashedset(b)); }

}  // namespace

// Fills arrays in list order, so it needs room for one pointer per element. Entries may already be
// filled when a later element fails. An empty list is a failure.
int wschkarrlist(kvexecctx *ctx, kvlist *list, kvarray **arrays) {
  int type = 0;
  kvvalue v{};
  void *elt = list ? ni()->getnextlistelt(list, nullptr, &type, &v) : nullptr;
  if (!elt) return wsfail(ctx, "SHEET: Trying to access an uninitialized array.\n");
  kvarray *first = elementarray(ctx, type, v);
  if (!first) return 1;
  const int ndim = ni()->getarrdim(first);
  std::vector<kvset *> sets(static_cast<size_t>(ndim)), other(sets.size());
  ni()->getarrsets(first, sets.data());
  // Index types are checked on the first array only; later arrays are compared with its sets
  // instead.
  for (int d = 0; d < ndim; ++d)
    if (!wsindextype(ctx, wsbase(static_cast<uint32_t>(ni()->getsettype(sets[static_cast<size_t>(d)])))))
      return wsfail(ctx, "SHEET: Wrong index type.\n");
  int n = 0;
  for (kvarray *a = first; a;) {
    if (wschkvaltype(ctx, wsbase(static_cast<uint32_t>(ni()->getarrtype(a)))) != 0)
      return wsfail(ctx, "SHEET: Wrong array type for a worksheet.\n");
    arrays[n++] = a;
    elt = ni()->getnextlistelt(list, elt, &type, &v);
    if (!elt) break;
    if (!(a = elementarray(ctx, type, v))) return 1;
    // The dimension test must come before the sets are fetched, because the vector for them has
    // room for just ndim entries.
    if (ni()->getarrdim(a) != ndim) return wsfail(ctx, "SHEET: Inconsistent array list.\n");
    ni()->getarrsets(a, other.data());
    for (int d = 0; d < ndim; ++d)
      if (!samesets(sets[static_cast<size_t>(d)], other[static_cast<size_t>(d)]))
        return wsfail(ctx, "SHEET: Inconsistent array list.\n");
  }
  return 0;
}

// Matches the header names to the index set and reorders r->cols to follow the set. Without a
// header row or columns there is nothing to match, and the result is 0.
int wschkindex(kvexecctx *ctx, wsrange *r, kvset *set) {
  const int ncols = r->ncols;
  if (r->headerrow < 0 || ncols < 1) return 0;
  struct slot {
    int col;
    int seen;
  };
  // Slot k belongs to element k + 1 of the set. The duplicate test relies on seen being 0 in slots
  // not yet filled.
  auto *table = static_cast<slot *>(ni()->ctxalloc(ctx, sizeof(slot) * static_cast<size_t>(ncols), 1));
  if (!table) return wsfail(ctx, "SHEET: Out of memory error.\n");
  // wsgetcell wants a row relative to the range, and the header may lie above its first row:
  // headerrow 4 with firstrow 5 gives -1.
  const int hrow = r->headerrow - r->firstrow;
  int named = 0, status = 0;
  for (int i = 0; i < ncols && status == 0; ++i) {
    const int col = r->cols[i];
    const int type = r->ops.celltype(r->sheet, r->headerrow, r->firstcol + col);
    // Skipped cells do not count as named, so they show up in the count of missing names below.
    if (type == WS_CELL_EMPTY || (type == WS_CELL_ERROR && skiperrors(r))) continue;
    kvvalue v{};
    if (wsgetcell(ctx, r, KV_TYP_STRING, &v, hrow, col) != 0) continue;
    const char *name = v.s ? v.s : "";
    // The set counts from 1 and the table from 0, so a name that the set does not hold, reported
    // as 0, becomes -1 and fails the range test.
    const int k = ni()->getelsetndx(ctx, set, &v) - 1;
    if (k < 0 || k >= ncols)
      status = wsfail(ctx, "SHEET: Wrong index value at [R%dC%d] (`%s' not part of the index set).\n", r->headerrow + 1,
                      r->firstcol + col + 1, name);
    else if (table[k].seen)
      status = wsfail(ctx, "SHEET: Duplicate index value `%s'.\n", name);
    else
      table[k] = slot{col, 1}, ++named;
  }
  // With no name found at all, this option writes the set's elements into the header and keeps the
  // columns in their order. Without the option an unnamed header passes unchanged.
  if (status == 0 && named == 0 && (r->flags & WS_SKIPHPLUS)) {
    for (int i = 0; i < ncols && status == 0; ++i) {
      kvvalue v{};
      if (!ni()->getelsetval(ctx, set, i + 1, &v) ||
          !r->ops.writestr(r->sheet, r->headerrow, r->firstcol + r->cols[i], v.s ? v.s : ""))
        status = wsfail(ctx, "SHEET: Wrong data value for [R%dC%d].\n", r->headerrow + 1, r->firstcol + r->cols[i] + 1);
    }
  } else if (status == 0 && named > 0 && named < ncols) {
    // A partly named header is refused, since the remaining columns could not be assigned: 3 names
    // for 4 columns report 1 missing.
    status = wsfail(ctx, "SHEET: Missing %d column name(s) (expected:%d).\n", ncols - named, ncols);
  } else if (status == 0 && named == ncols) {
    // With the set a, b, c and a header reading c, a, b in columns 0, 1, 2, the table holds 1, 2,
    // 0. After this loop r->cols[0] is the column of a.
    for (int i = 0; i < ncols; ++i) r->cols[i] = table[i].col;
  }
  // Failures after the allocation only set status and end the loops, so the table is freed on
  // every path.
  ni()->ctxfree(ctx, table);
  return status;
}
