// Batch transfers between model objects and statements. A statement without bind
// variables is a query whose rows fill an array, a set or a list; one with bind variables
// ":1", ":2", ... runs once per batch of rows taken from the object. Values move through
// the current connection's transfer buffer, laid out column by column for a batch.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ocicols.h"

namespace {

const kvnitable *ni() { return kvmod_ni(); }

// Splits the value types in two. Codes in this range travel inside a kvvalue; other codes are
// objects handled through v.p. The test relies on the basic codes lying side by side from
// KV_TYP_INT to KV_TYP_BOOL.
bool basic(int code) { return code >= KV_TYP_INT && code <= KV_TYP_BOOL; }

// One transfer: the statement, its columns and the buffer they share.
struct transfer {
  kvexecctx *ctx;
  ocicontext *c;
  // Set by withstatement from its ocistmt, which is declared before the transfer and so outlives
  // it.
  OCIStmt *stmt = nullptr;
  ocibuffer buf;
  // Order matters: entry k is result position k + 1 of a query, or variable ":k+1" of a bind
  // statement. The list must be complete before layout(), because offsets are given out there and
  // define() or bind() then hands the resulting addresses to OCI.
  std::vector<ocicolumn> cols;
  // Kept apart from the returned status. A nonzero status goes back to the caller as an error,
  // while a failure among the rows returns 0 and only denies success; withstatement and
  // ocitransfer read this flag for that.
  bool failed = false;  // a store failed after its message: the transfer ends

  transfer(kvexecctx *x, ocicontext *k) : ctx(x), c(k) {
    // Needs a current connection; withstatement tests for one before it builds a transfer.
    buf.base = c->current->buffer;
    buf.size = c->current->bufsize;
    buf.colsize = c->colsize;
  }

  int message(const char *text) { return ocifail(ctx, text); }
  // A failure inside the rows: reported, the outcome false, the transfer ended.
  void stop(const char *text) {
    message(text);
    failed = true;
  }

  // Widths and offsets of every column: 0, or status 11 after "Buffer too small".
  int layout() {
    // Widths come first, since the offsets are computed from them. buf.batch, which the fetch loop
    // and rowwriter depend on, is read only after this call.
    std::vector<ocicolumn *> all;
    for (ocicolumn &col : cols) {
      ocibuffer::setwidth(&col, buf.colsize);
      all.push_back(&col);
    }
    uint64_t needed = 0;
    if (buf.layout(all, &needed)) return 0;
    // The 64-bit need is capped for the message: 5,000,000,000 bytes would be shown as 4294967295.
    const unsigned shown = needed > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(needed);
    return kvmod_error(ctx, oci_messages, "OCI: Buffer too small (%ul/%d).\n", shown, buf.size);
  }

  // ---- Values out of the buffer ----

  // Column k of row r as a value of its buffer kind; texts point into the buffer.
  int bufvalue(const ocicolumn &col, int row, kvvalue *v) const {
    const char *p = buf.value(col, row);
    switch (col.kind) {
      case OCI_COL_INT: {
        int32_t i;
        // memcpy reads the number whatever its address, so a column's offset need not suit the
        // alignment of its type.
        std::memcpy(&i, p, 4);
        v->i = i;
        return KV_TYP_INT;
      }
      case OCI_COL_REAL:
        std::memcpy(&v->r, p, 8);
        return KV_TYP_REAL;
      case OCI_COL_BOOL:
        v->i = *p != 0;
        return KV_TYP_BOOL;
      default:
        v->s = p;
        return KV_TYP_STRING;
    }
  }

  // A value for a slot of a basic type: strings interned.
  void basicvalue(const ocicolumn &col, int row, kvvalue *v) const {
    if (bufvalue(col, row, v) == KV_TYP_STRING) v->s = ni()->regstring(ctx, v->s);
  }

  // A module object or a union from a column: false when it refused the value.
  bool storeobject(const ocicolumn &col, int row, void *obj) {
    if (!obj) return false;
    kvvalue v{};
    const int vt = bufvalue(col, row, &v);
    if (!col.isunion) return ni()->typefromstr(ctx, col.type, obj, v.s, nullptr) == 0;
    auto *u = static_cast<kvunion *>(obj);
    if (vt == KV_TYP_STRING && !ni()->chkuncomptype(ctx, col.type, KV_TYP_STRING))
      return ni()->typefromstr(ctx, col.type, u, v.s, nullptr) == 0;
    if (vt == KV_TYP_STRING) v.s = ni()->regstring(ctx, v.s);
    return ni()->setunvalue(ctx, u, vt, &v) == 0;
  }

  // The record holding the column's field, reached from rec through the path.
  void *fieldholder(const ocicolumn &col, void *rec) const {
    // Stops one step short, as the last step names the field itself. With a path of three steps,
    // steps 0 and 1 are read and the record holding field 2 is returned; a path of one step
    // returns rec unchanged. A null record on the way ends the walk and gives null.
    for (size_t k = 0; rec && k + 1 < col.path.size(); ++k) {
      kvvalue v{};
      ni()->getfieldval(ctx, col.path[k].rectype, rec, col.path[k].field, &v);
      rec = v.p;
    }
    return rec;
  }

  // The non-NULL columns first .. first + count - 1 of a row into a record: false when a
  // field refused its value.
  bool fillrecord(int first, int count, int row, void *rec) {
    for (int j = 0; j < count; ++j) {
      const ocicolumn &col = cols[static_cast<size_t>(first + j)];
      // A NULL column leaves its field with the value it had, and does not count as a refusal.
      if (buf.isnull(col, row)) continue;
      void *holder = fieldholder(col, rec);
      if (!holder) return false;
      const ocifieldstep &last = col.path.back();
      kvvalue v{};
      if (basic(col.type)) {
        basicvalue(col, row, &v);
        if (ni()->setfield(ctx, last.rectype, holder, last.field, &v) != 0) return false;
      } else {
        // A field of an object type is filled in place: its present object is fetched and given
        // the text, and setfield is not called. A null object makes storeobject return false.
        ni()->getfieldval(ctx, last.rectype, holder, last.field, &v);
        if (!storeobject(col, row, v.p)) return false;
      }
    }
    return true;
  }

  bool allnull(int first, int count, int row) const {
    for (int j = 0; j < count; ++j)
      if (!buf.isnull(cols[static_cast<size_t>(first + j)], row)) return false;
    return true;
  }

  // An object element (module type, union or record) from its columns.
  bool fillobject(const ocielement &e, int first, int row, void *obj) {
    if (e.record) return fillrecord(first, e.count(), row, obj);
    // NULL counts as success and leaves the object untouched, as it does for the fields of a
    // record.
    return buf.isnull(cols[static_cast<size_t>(first)], row) || storeobject(cols[static_cast<size_t>(first)], row, obj);
  }

  // ---- Values into the buffer ----

  void putnull(const ocicolumn &col, int row) { *buf.indicator(col, row) = -1; }

  // A text longer than the column is cut to it and counted.
  void puttext(const ocicolumn &col, int row, const char *s) {
    if (!s) s = "";
    const size_t n = std::strlen(s);
    // One byte of the width is kept for the terminator. With width 8 and a text of 10 characters,
    // room is 7: seven characters are copied, the terminator goes to p[7], and truncated() gets
    // 11, the width that would have been enough.
    const size_t room = static_cast<size_t>(col.width) - 1;
    char *p = buf.value(col, row);
    std::memcpy(p, s, n < room ? n : room);
    p[n < room ? n : room] = '\0';
    *buf.indicator(col, row) = 0;
    if (n > room) truncated(n + 1);
  }

  // Keeps the largest width needed over the whole transfer. The row is still sent, but
  // withstatement finds truncsize above 0 at the end and turns the outcome to false.
  void truncated(size_t length) {
    const int len = length > INT32_MAX ? INT32_MAX : static_cast<int>(length);
    if (len > c->truncsize) c->truncsize = len;
    if (c->flags & OCI_F_DEBUG)
      kvmod_error(ctx, oci_messages, "OCI: Text cell truncated, OCIcolsize is not large enough (%d<%d).\n", buf.colsize,
                  len);
  }

  // The member of v is chosen by the column's kind, so v must already be of that kind. A bool
  // takes a single byte in the buffer, matching what bufvalue reads back.
  void putbasic(const ocicolumn &col, int row, const kvvalue &v) {
    char *p = buf.value(col, row);
    switch (col.kind) {
      case OCI_COL_INT:
        std::memcpy(p, &v.i, 4);
        break;
      case OCI_COL_REAL:
        std::memcpy(p, &v.r, 8);
        break;
      case OCI_COL_BOOL:
        *p = v.i != 0 ? 1 : 0;
        break;
      default:
        puttext(col, row, v.s);
        // puttext has already set the indicator, so the assignment after the switch is not needed.
        return;
    }
    *buf.indicator(col, row) = 0;
  }

  // A module object or a union as its text; a text that does not fit is sent as NULL,
  // and so is a union holding nothing.
  void putobject(const ocicolumn &col, int row, void *obj) {
    // The cell starts as NULL, so every early return below sends NULL. The indicator is cleared
    // only once a complete text is in place.
    putnull(col, row);
    if (!obj) return;
    char *p = buf.value(col, row);
    const int n = ni()->typetostr(ctx, col.type, obj, p, col.width);
    if (n < 0) return;
    // typetostr returns the length without the terminator, so a length equal to the width is
    // already one byte too long. Unlike a plain text, an object's text is not sent cut, because
    // part of it might not parse back.
    if (n >= col.width) {
      truncated(static_cast<size_t>(n) + 1);
      return;
    }
    p[n] = '\0';
    // A union that holds nothing also prints as "?". The type id tells it from a union whose real
    // content is the text "?": only a negative id is sent as NULL.
    if (col.isunion && std::strcmp(p, "?") == 0 && ni()->getuntypeid(static_cast<kvunion *>(obj)) < 0) return;
    *buf.indicator(col, row) = 0;
  }

  // An element's columns from first on (null value: all NULL).
  void putelement(const ocielement &e, int first, int row, const kvvalue *v) {
    for (int j = 0; j < e.count(); ++j) {
      const ocicolumn &col = cols[static_cast<size_t>(first + j)];
      if (!v) {
        putnull(col, row);
        continue;
      }
      // For an element that is not a record the value is used as it stands; for a record this copy
      // is replaced by the field of the column. The caller's value is not changed, so each column
      // starts again from the same record.
      kvvalue fv = *v;
      if (e.record) {
        void *holder = fieldholder(col, v->p);
        // Reached when the record itself or a record nested on the path is null: the column goes
        // as NULL and the other columns are still filled.
        if (!holder) {
          putnull(col, row);
          continue;
        }
        ni()->getfieldval(ctx, col.path.back().rectype, holder, col.path.back().field, &fv);
      }
      if (basic(col.type))
        putbasic(col, row, fv);
      else
        putobject(col, row, fv.p);
    }
  }

  // ---- Statement ----

  bool check(sword st) { return ocicheck(ctx, c, st) != 0; }

  ub4 attr(ub4 which) {
    // Starts at 0, which is what callers get when AttrGet writes nothing.
    ub4 value = 0;
    oci.AttrGet(stmt, OCI_HTYPE_STMT, &value, nullptr, which, c->err);
    return value;
  }
  static int clamp(uint64_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<int>(n); }

  // Union columns of a query take the kind of the result column.
  int choosekinds() {
    for (size_t k = 0; k < cols.size(); ++k) {
      ocicolumn &col = cols[k];
      if (!col.isunion) continue;
      void *param = nullptr;
      ub2 dtype = 0;
      // Result positions count from 1, so column k is described by position k + 1.
      if (oci.ParamGet(stmt, OCI_HTYPE_STMT, c->err, &param, static_cast<ub4>(k + 1)) != OCI_SUCCESS ||
          oci.AttrGet(param, OCI_DTYPE_PARAM, &dtype, nullptr, OCI_ATTR_DATA_TYPE, c->err) != OCI_SUCCESS)
        return message("OCI: Wrong column type.\n");
      switch (dtype) {
        case 2:
        case 4:
        case 7:
        case 21:
        case 22:
          col.buftype = KV_TYP_REAL;
          break;
        case 3:
        case 245:
        case 246:
          col.buftype = KV_TYP_INT;
          break;
        // Any other result type is fetched as text; storeobject then keeps it as a string or
        // parses it, depending on what the union admits.
        default:
          col.buftype = KV_TYP_STRING;
      }
    }
    return 0;
  }

  static ub2 external(const ocicolumn &col) {
    switch (col.kind) {
      case OCI_COL_REAL:
        return SQLT_FLT;
      case OCI_COL_TEXT:
        return SQLT_STR;
      // Integers and booleans share this code; the column width passed beside it tells OCI how
      // many bytes each value has.
      default:
        return SQLT_INT;
    }
  }

  // Only the addresses for row 0 are given. OCI finds the later rows by stepping the column width
  // for values and the indicator size for indicators, which is why each column must lie contiguous
  // in the buffer. Runs after layout(), as the addresses depend on it.
  int define() {
    for (size_t k = 0; k < cols.size(); ++k) {
      const ocicolumn &col = cols[k];
      OCIDefine *def = nullptr;
      if (oci.DefineByPos(stmt, &def, c->err, static_cast<ub4>(k + 1), buf.value(col, 0), col.width, external(col),
                          buf.indicator(col, 0), nullptr, nullptr, OCI_DEFAULT) != OCI_SUCCESS)
        return message("OCI: Wrong column type.\n");
    }
    return 0;
  }

  // Binding is by address: OCI reads the buffer when the statement executes. One call therefore
  // serves all batches, with the same cells refilled between executions.
  int bind() {
    for (size_t k = 0; k < cols.size(); ++k) {
      const ocicolumn &col = cols[k];
      // Room for the colon, the ten digits of the largest int and the terminator.
      char name[16];
      const int n = std::snprintf(name, sizeof name, ":%d", static_cast<int>(k + 1));
      OCIBind *b = nullptr;
      const sword st =
          oci.BindByName(stmt, &b, c->err, reinterpret_cast<const OraText *>(name), n, buf.value(col, 0), col.width,
                         external(col), buf.indicator(col, 0), nullptr, nullptr, 0, nullptr, OCI_DEFAULT);
      // A variable missing under its number ends up here, so a statement using other names than
      // ":1", ":2", ... is refused. In verbose mode the driver's own error is reported before the
      // general message.
      if (st != OCI_SUCCESS && st != OCI_SUCCESS_WITH_INFO) {
        if (c->flags & OCI_F_VERBOSE) ocireport(ctx, c);
        return message("OCI: Wrong parameter name.\n");
      }
    }
    return 0;
  }

  // Runs the rows of a full (or the last) batch.
  bool flush(int rows) {
    // Happens when the object had no rows, or when the last full batch has just run. A statement
    // with bind data cannot be executed for zero rows, so nothing is sent and the result is
    // success.
    if (rows == 0) return true;
    if (!check(oci.StmtExecute(c->current->svc, stmt, c->err, static_cast<ub4>(rows), 0, nullptr, nullptr,
                               ociexecmode(c))))
      return false;
    // Both counters are widened to 64 bits before the addition and capped after it: 2147483000
    // plus 1000 gives 2147483647 and not a negative number. A failed execution leaves them as they
    // were.
    c->rowcnt = clamp(static_cast<uint64_t>(c->rowcnt) + attr(OCI_ATTR_ROWS_FETCHED));
    c->rowxfr = clamp(static_cast<uint64_t>(c->rowxfr) + static_cast<uint64_t>(rows));
    return true;
  }
};

// Rows of a bind statement: each filled row is counted, and a full batch runs.
struct rowwriter {
  transfer &x;
  int row = 0;
  bool ok = true;
  explicit rowwriter(transfer &t) : x(t) {}
  bool next() {
    if (!ok) return false;
    if (++row == x.buf.batch) {
      ok = x.flush(row);
      row = 0;
    }
    return ok;
  }
  // Runs the last batch: false when it, or an earlier one, failed.
  [[nodiscard]] bool finish() {
    // After an earlier failure the pending rows are not sent.
    ok = ok && x.flush(row);
    row = 0;
    return ok;
  }
};

// ---- Element types of objects ----

int wrongtype(transfer &x, ociobjkind kind) {
  // Indexed by kind, so the texts must stay in the order of ociobjkind: array, set, list. The
  // table in ocitransfer depends on the same order.
  static const char *const texts[] = {"OCI: Wrong array type for an SQL query.\n",
                                      "OCI: Wrong set type for an SQL query.\n",
                                      "OCI: Wrong list type for an SQL query.\n"};
  return x.message(texts[kind]);
}

// The columns are copied, so a type repeated several times in a row gets separate offsets for each
// repeat. Code that touches the buffer must therefore use x.cols and not e.columns, which layout()
// never sees.
void addelement(transfer &x, const ocielement &e) {
  for (const ocicolumn &col : e.columns) x.cols.push_back(col);
}
void addindex(transfer &x, kvset *set) {
  ocicolumn col;
  // The mask drops the flag bits, such as the dynamic and hashed ones, and leaves the type of the
  // set's elements.
  col.type = ni()->getsettype(set) & KV_TYP_BASEMASK;
  x.cols.push_back(col);
}

// ---- Arrays ----

struct arrayxfer {
  transfer &x;
  kvarray *array;
  ocielement e;
  int ndim = 0;
  std::vector<kvset *> sets;
  // The current cell, one index position per dimension. The storing and writing helpers work on
  // the cell it names, so it must be set before they are called.
  std::vector<int> tuple;
  int lastsize = 0;

  arrayxfer(transfer &t, kvarray *a) : x(t), array(a) {}

  bool lastfixed() const { return !(ni()->getsettype(sets.back()) & KV_TYP_DYNAMIC); }
  bool rangeindexed() const {
    // Both parts must hold: the hashed bit is clear and the base type is integer. A hashed set of
    // integers therefore does not count as a range.
    return ndim == 1 && (ni()->getsettype(sets[0]) & (KV_TYP_HASHED | KV_TYP_BASEMASK)) == KV_TYP_INT;
  }
  bool dynamicarray() const { return (ni()->getarrtype(array) & KV_TYP_DYNAMIC) != 0; }

  int prepare() {
    ndim = ni()->getarrdim(array);
    // The dimension is tested before the vectors are sized from it, so sets.back() below always
    // has an element.
    if (ndim < 1 || !ocidescribe(x.ctx, ni()->getarrtype(array), &e)) return wrongtype(x, OCI_OBJ_ARRAY);
    sets.assign(static_cast<size_t>(ndim), nullptr);
    tuple.assign(static_cast<size_t>(ndim), 0);
    ni()->getarrsets(array, sets.data());
    lastsize = ni()->getsetsize(sets.back());
    return 0;
  }

  // Only sets whose values travel as columns are checked. A layout without index columns passes n
  // = 0 and accepts index sets of any type.
  int indextypes(int n) {
    for (int d = 0; d < n; ++d)
      if (!ociindextype(ni()->getsettype(sets[static_cast<size_t>(d)]))) return x.message("OCI: Wrong index type.\n");
    return 0;
  }

  // Columns: the first nidx index values, then `cells` element groups.
  void columns(int nidx, int cells) {
    x.cols.clear();
    for (int d = 0; d < nidx; ++d) addindex(x, sets[static_cast<size_t>(d)]);
    for (int k = 0; k < cells; ++k) addelement(x, e);
  }

  // ---- Reading ----

  enum layout { ROWS, AUTO, VALUES, PARTIAL, WRONG };

  // The order of the tests settles ambiguous counts. Take ndim 2, t 1 and lastsize 3: m = 3 fits
  // both two indices with a value and three values. OCI_F_NDXCOL selects ROWS; without it a fixed
  // last set gives VALUES, and otherwise ROWS is the fallback. m = 4 gives PARTIAL, one index and
  // three values. The products are 64-bit so that a large last dimension cannot overflow.
  layout readlayout(int m) const {
    const int t = e.count();
    if (x.c->flags & OCI_F_AUTONDX) return m == t ? AUTO : WRONG;
    const bool indexrows = m == ndim + t;
    if (indexrows && (x.c->flags & OCI_F_NDXCOL)) return ROWS;
    if (lastfixed() && int64_t{m} == int64_t{t} * lastsize) return VALUES;
    if (ndim >= 2 && int64_t{m} == ndim - 1 + int64_t{t} * lastsize) return PARTIAL;
    return indexrows ? ROWS : WRONG;
  }

  // The index of dimension d from column d: false after the message.
  bool index(int d, int row) {
    const ocicolumn &col = x.cols[static_cast<size_t>(d)];
    kvvalue v{};
    if (!x.buf.isnull(col, row)) x.basicvalue(col, row, &v);
    if (x.buf.isnull(col, row) ||
        ni()->getsetndx(x.ctx, sets[static_cast<size_t>(d)], &v, &tuple[static_cast<size_t>(d)]) != 0) {
      x.stop("OCI: Wrong index value.\n");
      return false;
    }
    return true;
  }

  // The cell at tuple from the element columns at `first`; NULLs leave it as it was.
  bool storecell(int first, int row) {
    // Returning before setarrcell means that a row of NULLs does not touch the cell at all.
    if (x.allnull(first, e.count(), row)) return true;
    kvvalue v{};
    const ocicolumn &col = x.cols[static_cast<size_t>(first)];
    bool stored;
    if (!e.record && !col.isunion && basic(col.type)) {
      x.basicvalue(col, row, &v);
      // For a basic value the low bit of the result marks a refusal.
      stored = (ni()->setarrcell(x.ctx, array, tuple.data(), &v) & 1) == 0;
    } else {
      // For an object type the result must be 2, and v.p then holds the cell's object, which is
      // filled in place. Any other result counts as a refused value and the columns are not read.
      stored = ni()->setarrcell(x.ctx, array, tuple.data(), &v) == 2 && x.fillobject(e, first, row, v.p);
    }
    if (!stored) x.stop("OCI: Wrong result value.\n");
    return stored;
  }

  // Cells along the last index from the columns at `first`: false after a failure.
  bool storerun(int first, int row) {
    const int t = e.count();
    kvset *last = sets.back();
    const int from = ni()->getfirstsetndx(last);
    // Index positions in a set are consecutive, so adding k is enough. With from = 1, lastsize =
    // 3, two columns per element and first = 1, cells 1, 2 and 3 are read from columns 1, 3 and 5.
    for (int k = 0; k < lastsize; ++k) {
      tuple.back() = from + k;
      if (!storecell(first + k * t, row)) return false;
    }
    return true;
  }

  int read(int m);
  int write(int n);
};

// Fetches the rows of an executed query in batches, handing each to `row`.
template <class Row>
void fetchrows(transfer &x, Row row) {
  for (;;) {
    const sword st = oci.StmtFetch2(x.stmt, x.c->err, static_cast<ub4>(x.buf.batch), OCI_FETCH_NEXT, 0, OCI_DEFAULT);
    // OCI_NO_DATA is not an error, and it can arrive together with the last rows. With a batch of
    // 100 and 250 rows the third fetch reports it along with 50 rows, so these are handled before
    // the loop ends.
    if (st != OCI_NO_DATA && !x.check(st)) {
      x.failed = true;
      return;
    }
    const int rows = static_cast<int>(x.attr(OCI_ATTR_ROWS_FETCHED));
    for (int r = 0; r < rows && r < x.buf.batch; ++r) {
      // The handler has already reported the problem and set x.failed through stop(). The refused
      // row is not counted in rowxfr.
      if (!row(r)) return;
      x.c->rowxfr = transfer::clamp(static_cast<uint64_t>(x.c->rowxfr) + 1);
    }
    if (st == OCI_NO_DATA || rows < x.buf.batch) return;
  }
}

// Defines the columns of a query and fetches its rows: 0, or a module error's status.
template <class Row>
int queryrows(transfer &x, Row row) {
  if (const int st = x.choosekinds()) return st;
  if (const int st = x.layout()) return st;
  if (const int st = x.define()) return st;
  fetchrows(x, row);
  return 0;
}

int arrayxfer::read(int m) {
  const int t = e.count();
  if ((x.c->flags & OCI_F_AUTONDX) && !rangeindexed())
    return x.message("OCI: The option 'OCIautondx' requires 1-dimension arrays indiced by a range set.\n");
  const layout how = readlayout(m);
  if (how == WRONG) return x.message("OCI: Wrong number of columns for a `read'.\n");
  const int nidx = how == ROWS ? ndim : how == PARTIAL ? ndim - 1 : 0;
  // indextypes has already written the message, so only the status for a reported error is
  // returned.
  if (indextypes(nidx)) return KV_ST_REPORTED;
  columns(nidx, how == ROWS || how == AUTO ? 1 : lastsize);
  // Opens the array for filling. From here on there is no early return, so endarrinit below is
  // reached whether the rows succeed or fail.
  if (ni()->beginarrinit(x.ctx, array) != 0) return KV_ST_REPORTED;
  // Increased before use: with firstndx 0 the first row goes to index 1, the second to index 2.
  int next = x.c->firstndx;
  // Only the VALUES layout walks the array's own cells. For an array without cells this is false
  // from the start and no row stores anything.
  bool cells = how != VALUES || ni()->getfirstarrentry(array, tuple.data()) == 0;
  const int status = queryrows(x, [&](int row) {
    switch (how) {
      case AUTO:
        tuple[0] = ++next;
        return storecell(0, row);
      case ROWS:
        for (int d = 0; d < ndim; ++d)
          if (!index(d, row)) return false;
        return storecell(ndim, row);
      case PARTIAL:
        for (int d = 0; d < ndim - 1; ++d)
          if (!index(d, row)) return false;
        return storerun(ndim - 1, row);
      default:
        // The walk carries on from row to row, so cells are filled in array order regardless of
        // which row a value came from. Once the cells run out, further values are ignored and the
        // rows still count as transferred.
        for (int k = 0; k < lastsize && cells; ++k) {
          if (!storecell(k * t, row)) return false;
          cells = ni()->getnextarrentry(array, tuple.data()) == 0;
        }
        return true;
    }
  });
  // The last argument tells the array that filling was cut short, by an error status or by a
  // failure among the rows.
  ni()->endarrinit(x.ctx, array, status != 0 || x.failed);
  return status;
}

int arrayxfer::write(int n) {
  const int t = e.count();
  const bool ndxcol = (x.c->flags & OCI_F_NDXCOL) != 0;
  enum { CELLS, ROWS, VALUES, PARTIAL } how;
  // The first match wins. With ndim 2, t 1 and lastsize 3, one variable means one cell per row and
  // four mean one index and three values. Three variables fit both indices with a value and a run
  // of three values: OCI_F_NDXCOL picks the former, otherwise the run is taken. With lastsize 5,
  // three variables can only be ROWS, through the last test.
  if (n == t)
    how = CELLS;
  else if (n == ndim + t && ndxcol)
    how = ROWS;
  else if (int64_t{n} == int64_t{t} * lastsize)
    how = VALUES;
  else if (ndim >= 2 && lastfixed() && int64_t{n} == ndim - 1 + int64_t{t} * lastsize)
    how = PARTIAL;
  else if (n == ndim + t)
    how = ROWS;
  else
    return x.message("OCI: Wrong number of parameters for a `write'.\n");
  const int nidx = how == ROWS ? ndim : how == PARTIAL ? ndim - 1 : 0;
  if (indextypes(nidx)) return KV_ST_REPORTED;
  columns(nidx, how == CELLS || how == ROWS ? 1 : lastsize);
  if (const int st = x.layout()) return st;
  if (const int st = x.bind()) return st;
  // Paired with relsetndxtab at the end. The checks that return early all stand before this line,
  // and a failed batch only stops the loops, so the release is still reached. Dimension 0 is left
  // out of both loops.
  for (int d = 1; d < ndim; ++d) ni()->getsetndxtab(x.ctx, sets[static_cast<size_t>(d)]);
  const bool dynamic = dynamicarray();
  rowwriter w(x);
  auto putcell = [&](int first) {
    kvvalue v{};
    // A dynamic array is first asked whether the cell exists. A cell that is absent or cannot be
    // read is sent as NULL, so its row still goes out.
    const bool missing =
        (dynamic && !ni()->existsarrcell(array, tuple.data())) || ni()->getarrval(array, tuple.data(), &v) != 0;
    x.putelement(e, first, w.row, missing ? nullptr : &v);
  };
  auto putindices = [&](int count) {
    for (int d = 0; d < count; ++d) {
      kvvalue v{};
      ni()->getelsetval(x.ctx, sets[static_cast<size_t>(d)], tuple[static_cast<size_t>(d)], &v);
      x.putbasic(x.cols[static_cast<size_t>(d)], w.row, v);
    }
  };
  bool more;
  if (how == ROWS) {
    // This layout steps through the true entries, so a cell that does not exist produces no row.
    // The other layouts step through all entries and send NULL for such a cell, because their
    // values are recognised by position alone.
    more = ni()->getfirstarrtruentry(array, tuple.data()) == 0;
    while (more && w.ok) {
      putindices(ndim);
      putcell(ndim);
      w.next();
      more = ni()->getnextarrtruentry(array, tuple.data()) == 0;
    }
  } else {
    more = ni()->getfirstarrentry(array, tuple.data()) == 0;
    const int first = how == PARTIAL ? ndim - 1 : 0;
    const int percell = how == CELLS ? 1 : lastsize;
    while (more && w.ok) {
      // Indices are written before the cells are walked, while the tuple still stands on the row's
      // first cell. The row is consistent because the last index varies fastest, so the next
      // lastsize entries share the leading indices.
      if (how == PARTIAL) putindices(ndim - 1);
      int k = 0;
      for (; k < percell && more; ++k) {
        putcell(first + k * t);
        more = ni()->getnextarrentry(array, tuple.data()) == 0;
      }
      // When the entries run out in the middle of a row, the remaining cells are set to NULL;
      // otherwise they would send what an earlier batch left in the buffer.
      for (; k < percell; ++k) x.putelement(e, first + k * t, w.row, nullptr);
      w.next();
    }
  }
  if (!w.finish()) x.failed = true;
  for (int d = 1; d < ndim; ++d) ni()->relsetndxtab(x.ctx, sets[static_cast<size_t>(d)]);
  return 0;
}

// ---- Sets ----

int readset(transfer &x, kvset *set, int m) {
  if (!(ni()->getsettype(set) & KV_TYP_DYNAMIC)) return x.message("OCI: Non dynamic set for a `read'.\n");
  const int type = ni()->getsettype(set) & KV_TYP_BASEMASK;
  if (!ociindextype(type)) return wrongtype(x, OCI_OBJ_SET);
  ocicolumn col;
  col.type = type;
  // Every column has the set's element type, and each non-NULL value becomes an element. A query
  // with 3 columns and 10 rows can supply up to 30 values.
  x.cols.assign(static_cast<size_t>(m), col);
  const int status = queryrows(x, [&](int row) {
    for (const ocicolumn &k : x.cols) {
      if (x.buf.isnull(k, row)) continue;
      kvvalue v{};
      x.basicvalue(k, row, &v);
      int ndx = 0;
      // The lookup is also what enters the value: no other call here passes it to the set. The
      // position returned in ndx is not used, and a value already present causes no failure of its
      // own.
      if (ni()->getsetndx(x.ctx, set, &v, &ndx) != 0) {
        x.stop("OCI: Wrong result value.\n");
        return false;
      }
    }
    return true;
  });
  // Stays 0 when the control parameter cannot be read, which leaves the set dynamic.
  int autofinal = 0;
  if (status == 0 && ni()->getctrlpar(x.ctx, 7, &autofinal) == 0 && autofinal) ni()->finalset(x.ctx, set);
  return status;
}

// Elements n / c to a row; the last row's missing elements are NULL.
template <class Next>
int writeelements(transfer &x, const ocielement &e, int n, Next next) {
  const int c = e.count();
  if (n < c || n % c != 0) return x.message("OCI: Wrong number of parameters for a `write'.\n");
  x.cols.clear();
  for (int k = 0; k < n / c; ++k) addelement(x, e);
  if (const int st = x.layout()) return st;
  if (const int st = x.bind()) return st;
  rowwriter w(x);
  kvvalue v{};
  bool more = next(&v);
  while (more && w.ok) {
    int k = 0;
    for (; k < n / c && more; ++k) {
      x.putelement(e, k * c, w.row, &v);
      more = next(&v);
    }
    for (; k < n / c; ++k) x.putelement(e, k * c, w.row, nullptr);
    w.next();
  }
  if (!w.finish()) x.failed = true;
  return 0;
}

int writeset(transfer &x, kvset *set, int n) {
  ocielement e;
  if (!ocidescribe(x.ctx, ni()->getsettype(set) & KV_TYP_BASEMASK, &e)) return wrongtype(x, OCI_OBJ_SET);
  // Walks the index positions from first to last inclusive; the lambda keeps the current one
  // between calls.
  int ndx = ni()->getfirstsetndx(set);
  const int last = ni()->getlastsetndx(set);
  return writeelements(x, e, n, [&](kvvalue *v) {
    if (ndx > last) return false;
    ni()->getelsetval(x.ctx, set, ndx++, v);
    return true;
  });
}

// ---- Lists ----

int listtype(kvlist *list) { return ni()->getlisttype(list) & (KV_TYP_BASEMASK | KV_TYP_KINDMASK); }

// ---- Lists of arrays ----

bool isuniontype(kvexecctx *ctx, int code) {
  int first = 0;
  // A user type counts as a union when at least one compatible type is listed for it.
  return code >= KV_TYP_FIRSTUSER && ni()->getnextuncomptype(ctx, 0, code, &first) != 0;
}

// Whether a type word names an array: by its kind bits, or as a type defined as one.
bool arraytype(kvexecctx *ctx, int type) {
  if ((type & KV_TYP_KINDMASK) == KV_TYP_ARRAY) return true;
  return (ocitypedef(ctx, type & KV_TYP_BASEMASK) & 0xf000) == KV_TYP_ARRAY;
}

// The array a list element holds, directly or in a union (*isarray set), else null.
kvarray *elementarray(kvexecctx *ctx, int type, const kvvalue &v, bool *isarray) {
  if (arraytype(ctx, type)) {
    *isarray = true;
    return static_cast<kvarray *>(v.p);
  }
  if (!v.p || !isuniontype(ctx, type & KV_TYP_BASEMASK)) return nullptr;
  kvvalue held{};
  const int heldtype = ni()->getunvalue(ctx, static_cast<kvunion *>(v.p), &held);
  if (heldtype <= 0 || !arraytype(ctx, heldtype)) return nullptr;
  *isarray = true;
  return static_cast<kvarray *>(held.p);
}

// Whether the list holds arrays (its first element is one).
bool holdsarrays(kvexecctx *ctx, kvlist *list) {
  int type = 0;
  kvvalue v{};
  bool isarray = false;
  if (!ni()->getnextlistelt(list, nullptr, &type, &v)) return false;
  elementarray(ctx, type, v, &isarray);
  return isarray;
}

bool rangeset(kvset *s) { return (ni()->getsettype(s) & (KV_TYP_HASHED | KV_TYP_BASEMASK)) == KV_TYP_INT; }

// Several arrays sharing their indices: one column per array beside the index columns.
struct arraylist {
  transfer &x;
  std::vector<std::unique_ptr<arrayxfer>> arrays;
  int ndim = 0;

  explicit arraylist(transfer &t) : x(t) {}

  // Collects and checks the arrays: 0, or the status after the message.
  int collect(kvlist *list) {
    int type = 0;
    kvvalue v{};
    for (void *at = ni()->getnextlistelt(list, nullptr, &type, &v); at;
         at = ni()->getnextlistelt(list, at, &type, &v)) {
      bool isarray = false;
      kvarray *a = elementarray(x.ctx, type, v, &isarray);
      // Also reached for a later element that is not an array at all, since elementarray returns
      // null for both.
      if (!a) return x.message("OCI: Trying to access an uninitialized array.\n");
      auto one = std::make_unique<arrayxfer>(x, a);
      if (const int st = one->prepare()) return st;
      if (one->e.count() != 1) return wrongtype(x, OCI_OBJ_ARRAY);
      if (!arrays.empty() && !consistent(*arrays.front(), *one)) return x.message("OCI: Inconsistent array list.\n");
      arrays.push_back(std::move(one));
    }
    // There is at least one array: arraylisttransfer calls this only after holdsarrays found an
    // array as the first element.
    ndim = arrays.front()->ndim;
    return arrays.front()->indextypes(ndim);
  }

  static bool consistent(const arrayxfer &a, const arrayxfer &b) {
    if (a.ndim != b.ndim) return false;
    for (size_t d = 0; d < a.sets.size(); ++d)
      if (a.sets[d] != b.sets[d] && !(rangeset(a.sets[d]) && rangeset(b.sets[d]))) return false;
    return true;
  }

  // With automatic indices the position is counted from firstndx and no index column exists.
  int indexcolumns() const { return (x.c->flags & OCI_F_AUTONDX) ? 0 : ndim; }

  int prepare() {
    if ((x.c->flags & OCI_F_AUTONDX) && !arrays.front()->rangeindexed())
      return x.message("OCI: The option 'OCIautondx' requires 1-dimension arrays indiced by a range set.\n");
    x.cols.clear();
    for (int d = 0; d < indexcolumns(); ++d) addindex(x, arrays.front()->sets[static_cast<size_t>(d)]);
    for (auto &a : arrays) {
      addelement(x, a->e);
      // Every tuple must have ndim entries before the walk and comparison calls write to or read
      // from its data.
      a->tuple.assign(static_cast<size_t>(ndim), 0);
    }
    return 0;
  }

  int read(int m) {
    if (const int st = prepare()) return st;
    if (m != static_cast<int>(x.cols.size())) return x.message("OCI: Wrong number of columns for a `read'.\n");
    for (auto &a : arrays)
      if (ni()->beginarrinit(x.ctx, a->array) != 0) return KV_ST_REPORTED;
    arrayxfer &first = *arrays.front();
    int next = x.c->firstndx;
    const int nidx = indexcolumns();
    const int status = queryrows(x, [&](int row) {
      if (nidx == 0) {
        first.tuple[0] = ++next;
      } else {
        for (int d = 0; d < ndim; ++d)
          if (!first.index(d, row)) return false;
      }
      for (size_t j = 0; j < arrays.size(); ++j) {
        // Index columns are looked up once, in the first array's sets, and the position is copied
        // to the others. This works because collect() accepted only arrays with matching sets.
        arrays[j]->tuple = first.tuple;
        if (!arrays[j]->storecell(nidx + static_cast<int>(j), row)) return false;
      }
      return true;
    });
    // All arrays are closed with the same outcome, even if only one of them refused a value.
    for (auto &a : arrays) ni()->endarrinit(x.ctx, a->array, status != 0 || x.failed);
    return status;
  }

  // One row per index tuple with a cell in at least one array, in index order.
  int write(int n) {
    if (const int st = prepare()) return st;
    if (n != static_cast<int>(x.cols.size())) return x.message("OCI: Wrong number of parameters for a `write'.\n");
    if (const int st = x.layout()) return st;
    if (const int st = x.bind()) return st;
    std::vector<bool> more(arrays.size());
    for (size_t j = 0; j < arrays.size(); ++j)
      more[j] = ni()->getfirstarrtruentry(arrays[j]->array, arrays[j]->tuple.data()) == 0;
    const int nidx = indexcolumns();
    rowwriter w(x);
    for (;;) {
      // A merge of the arrays' ordered cells. Each pass takes the smallest current tuple and
      // writes one row for it. If one array has cells 1 and 3 and another 2 and 3, the rows are
      // (1, a, NULL), (2, NULL, b) and (3, a, b).
      int lead = -1;
      for (size_t j = 0; j < arrays.size(); ++j)
        if (more[j] && (lead < 0 || ni()->cmpindices(ndim, arrays[j]->tuple.data(),
                                                     arrays[static_cast<size_t>(lead)]->tuple.data()) < 0))
          lead = static_cast<int>(j);
      if (lead < 0 || !w.ok) break;
      // A copy is needed: the leading array moves to its next cell in the loop below, while the
      // arrays after it must still be compared with the tuple of this row.
      const std::vector<int> tuple = arrays[static_cast<size_t>(lead)]->tuple;
      for (int d = 0; d < nidx; ++d) {
        kvvalue v{};
        ni()->getelsetval(x.ctx, arrays[static_cast<size_t>(lead)]->sets[static_cast<size_t>(d)],
                          tuple[static_cast<size_t>(d)], &v);
        x.putbasic(x.cols[static_cast<size_t>(d)], w.row, v);
      }
      for (size_t j = 0; j < arrays.size(); ++j) {
        arrayxfer &a = *arrays[j];
        const bool here = more[j] && ni()->cmpindices(ndim, a.tuple.data(), tuple.data()) == 0;
        kvvalue v{};
        if (here && ni()->getarrval(a.array, a.tuple.data(), &v) == 0)
          x.putelement(a.e, nidx + static_cast<int>(j), w.row, &v);
        else
          x.putelement(a.e, nidx + static_cast<int>(j), w.row, nullptr);
        // Only arrays standing on this row's tuple advance; the others wait until their tuple is
        // the smallest.
        if (here) more[j] = ni()->getnextarrtruentry(a.array, a.tuple.data()) == 0;
      }
      w.next();
    }
    if (!w.finish()) x.failed = true;
    return 0;
  }
};

// A list of arrays: 1 when handled (status in *status), 0 for any other list.
bool arraylisttransfer(transfer &x, kvlist *list, int count, bool reading, int *status) {
  if (!holdsarrays(x.ctx, list)) return false;
  arraylist l(x);
  *status = l.collect(list);
  if (*status != 0) return true;
  // A single array, for example one held in a union, gets the full choice of row layouts instead
  // of the fixed indices-plus-value form used for several arrays.
  if (l.arrays.size() == 1) {
    arrayxfer &only = *l.arrays.front();
    *status = reading ? only.read(count) : only.write(count);
    return true;
  }
  *status = reading ? l.read(count) : l.write(count);
  return true;
}

int readlist(transfer &x, kvlist *list, int m) {
  int status = 0;
  if (arraylisttransfer(x, list, m, true, &status)) return status;
  ocielement e;
  const int type = listtype(list);
  // A list with kind bits holds structured values that do not fit in columns, and an untyped list
  // gives no type to read into; both are refused here.
  if ((type & KV_TYP_KINDMASK) != 0 || !ocidescribe(x.ctx, type, &e)) return wrongtype(x, OCI_OBJ_LIST);
  const int c = e.count();
  if (m < c || m % c != 0) return x.message("OCI: Wrong number of columns for a `read'.\n");
  x.cols.clear();
  for (int k = 0; k < m / c; ++k) addelement(x, e);
  return queryrows(x, [&](int row) {
    for (int first = 0; first < m; first += c) {
      // A group consisting only of NULLs adds no element, so a row may contribute fewer than m / c
      // elements.
      if (x.allnull(first, c, row)) continue;
      kvvalue v{};
      const ocicolumn &col = x.cols[static_cast<size_t>(first)];
      bool added;
      if (basic(e.type)) {
        x.basicvalue(col, row, &v);
        added = ni()->addlistelt(x.ctx, list, e.type, &v) == 0;
      } else {
        void *obj = ni()->newobj(x.ctx, e.type, nullptr);
        if (!obj) {
          x.stop("OCI: Failed to create object.\n");
          return false;
        }
        v.p = obj;
        // A failed fill skips addlistelt, so an object that refused a value does not enter the
        // list. delobj below runs in both cases to give back the object obtained from newobj.
        added = x.fillobject(e, first, row, obj) && ni()->addlistelt(x.ctx, list, e.type, &v) == 0;
        ni()->delobj(x.ctx, e.type, obj);
      }
      if (!added) {
        x.stop("OCI: Wrong result value.\n");
        return false;
      }
    }
    return true;
  });
}

// An untyped list forms one row, each column typed by its element.
int writeuntyped(transfer &x, kvlist *list, int n) {
  // There is no element type to repeat over several rows, so each element needs a variable of its
  // own.
  if (n != ni()->getlistsize(list)) return x.message("OCI: Wrong number of parameters for a `write'.\n");
  std::vector<ocielement> elements;
  // Values are collected first because v is overwritten by each step of the walk, and nothing can
  // be written to the buffer until layout() knows all the columns.
  std::vector<kvvalue> values;
  x.cols.clear();
  int type = 0;
  kvvalue v{};
  for (void *at = ni()->getnextlistelt(list, nullptr, &type, &v); at; at = ni()->getnextlistelt(list, at, &type, &v)) {
    ocielement e;
    if (!ocidescribe(x.ctx, type, &e) || e.count() != 1) return wrongtype(x, OCI_OBJ_LIST);
    addelement(x, e);
    elements.push_back(e);
    values.push_back(v);
  }
  if (const int st = x.layout()) return st;
  if (const int st = x.bind()) return st;
  for (size_t k = 0; k < elements.size(); ++k) x.putelement(elements[k], static_cast<int>(k), 0, &values[k]);
  if (!x.flush(1)) x.failed = true;
  return 0;
}

int writelist(transfer &x, kvlist *list, int n) {
  int status = 0;
  // Arrays are looked for before the type is examined, since an untyped list can hold them and
  // would otherwise go to writeuntyped.
  if (arraylisttransfer(x, list, n, false, &status)) return status;
  const int type = listtype(list);
  if (type == 0) return writeuntyped(x, list, n);
  ocielement e;
  if ((type & KV_TYP_KINDMASK) != 0 || !ocidescribe(x.ctx, type, &e)) return wrongtype(x, OCI_OBJ_LIST);
  // Null asks for the first element. After the end it is null again and another call would restart
  // the list; writeelements stops calling once it gets false.
  void *at = nullptr;
  return writeelements(x, e, n, [&](kvvalue *v) {
    int t = 0;
    at = ni()->getnextlistelt(list, at, &t, v);
    return at != nullptr;
  });
}

// ---- Common frame ----

// The number of distinct bind variables, or -1 after a failure.
int bindcount(transfer &x) {
  sb4 found = 0;
  // Room for one entry is enough, as only the count is wanted. When there are more variables than
  // entries OCI returns the count negated: three variables give -3, which is returned as 3.
  OraText *names[1];
  ub1 lengths[1], inlengths[1], dups[1];
  OraText *innames[1];
  OCIBind **handles[1] = {nullptr};
  OCIBind *handle = nullptr;
  handles[0] = &handle;
  const sword st =
      oci.StmtGetBindInfo(x.stmt, x.c->err, 1, 1, &found, names, lengths, innames, inlengths, dups, handles);
  if (st == OCI_NO_DATA) return 0;
  if (!x.check(st)) return -1;
  return found < 0 ? -found : found;
}

int run(transfer &x, ociobjkind kind, void *obj, int nbind) {
  if (nbind > 0) {
    switch (kind) {
      case OCI_OBJ_ARRAY: {
        arrayxfer a(x, static_cast<kvarray *>(obj));
        if (const int st = a.prepare()) return st;
        return a.write(nbind);
      }
      case OCI_OBJ_SET:
        return writeset(x, static_cast<kvset *>(obj), nbind);
      default:
        return writelist(x, static_cast<kvlist *>(obj), nbind);
    }
  }
  arrayxfer a(x, static_cast<kvarray *>(obj));
  if (kind == OCI_OBJ_ARRAY) {
    // Done before execution, so an unsuitable array is refused without running the statement.
    if (const int st = a.prepare()) return st;
  }
  // Zero iterations run a query without fetching; the rows come later through StmtFetch2, once the
  // columns are defined. A database failure returns 0 with the failed flag set, as it affects the
  // outcome and not the status.
  if (!x.check(oci.StmtExecute(x.c->current->svc, x.stmt, x.c->err, 0, 0, nullptr, nullptr, ociexecmode(x.c)))) {
    x.failed = true;
    return 0;
  }
  const int m = static_cast<int>(x.attr(OCI_ATTR_PARAM_COUNT));
  x.c->rowcnt = transfer::clamp(x.attr(OCI_ATTR_ROWS_FETCHED));
  switch (kind) {
    case OCI_OBJ_ARRAY:
      return a.read(m);
    case OCI_OBJ_SET:
      return readset(x, static_cast<kvset *>(obj), m);
    default:
      return readlist(x, static_cast<kvlist *>(obj), m);
  }
}

// A scalar's value as an element value: a basic one read from its address.
kvvalue scalarvalue(int type, void *source) {
  kvvalue v{};
  if (!basic(type)) {
    v.p = source;
  } else if (source) {
    // Integers and booleans copy only the size of v.i, because the source may be no larger than
    // that. Reals and strings copy the whole kvvalue. A null source leaves the zeroed value.
    std::memcpy(&v, source, type == KV_TYP_INT || type == KV_TYP_BOOL ? sizeof v.i : sizeof v);
  }
  return v;
}

// The first row into a scalar: false when a value was refused.
bool storescalar(transfer &x, const ocielement &e, int type, void *target) {
  const ocicolumn &col = x.cols[0];
  if (!basic(type)) {
    // A module value without a row value is read from the empty text.
    if (!e.record && !col.isunion && x.buf.isnull(col, 0))
      return ni()->typefromstr(x.ctx, type, target, "", nullptr) == 0;
    return x.fillobject(e, 0, 0, target);
  }
  // A NULL leaves the target with its previous value and still counts as stored.
  if (x.buf.isnull(col, 0)) return true;
  kvvalue v{};
  x.basicvalue(col, 0, &v);
  // The size follows the type as in scalarvalue: copying the whole kvvalue would write past an
  // integer target.
  std::memcpy(target, &v, type == KV_TYP_INT || type == KV_TYP_BOOL ? sizeof v.i : sizeof v);
  return true;
}

int scalarfrom(transfer &x, int type, void *target) {
  ocielement e;
  if (!ocidescribe(x.ctx, type, &e)) return x.message("OCI: Wrong column type.\n");
  if (!x.check(oci.StmtExecute(x.c->current->svc, x.stmt, x.c->err, 0, 0, nullptr, nullptr, ociexecmode(x.c))))
    return 0;
  // A different number of columns gives no message and no error status; the routine ends before
  // success is set.
  if (static_cast<int>(x.attr(OCI_ATTR_PARAM_COUNT)) != e.count()) return 0;
  addelement(x, e);
  if (const int st = x.choosekinds()) return st;
  if (const int st = x.layout()) return st;
  if (const int st = x.define()) return st;
  // Asks for a whole batch, but only row 0 is used. A query without rows passes the checks below
  // and leaves the target unchanged.
  const sword st = oci.StmtFetch2(x.stmt, x.c->err, static_cast<ub4>(x.buf.batch), OCI_FETCH_NEXT, 0, OCI_DEFAULT);
  if (st != OCI_NO_DATA && !x.check(st)) return 0;
  if (x.attr(OCI_ATTR_ROWS_FETCHED) > 0 && !storescalar(x, e, type, target)) return 0;
  x.c->success = 1;
  x.c->rowxfr = 1;
  return 0;
}

int scalarto(transfer &x, int type, void *source) {
  ocielement e;
  if (!ocidescribe(x.ctx, type, &e)) return x.message("OCI: Wrong column type.\n");
  const int n = bindcount(x);
  // bindcount has already dealt with the error, so 0 is returned and success stays unset.
  if (n < 0) return 0;
  if (n != e.count()) return x.message("OCI: Wrong number of parameters for a `write'.\n");
  addelement(x, e);
  if (const int st = x.layout()) return st;
  if (const int st = x.bind()) return st;
  const kvvalue v = scalarvalue(type, source);
  // Must follow layout(), which places the columns, and precede StmtExecute, which reads them. The
  // single row is row 0.
  x.putelement(e, 0, 0, &v);
  if (!x.check(oci.StmtExecute(x.c->current->svc, x.stmt, x.c->err, 1, 0, nullptr, nullptr, ociexecmode(x.c))))
    return 0;
  x.c->rowcnt = transfer::clamp(x.attr(OCI_ATTR_ROWS_FETCHED));
  x.c->rowxfr = 1;
  x.c->success = 1;
  return 0;
}

// Prepares the statement and runs `body` on it: the outcome as the routines keep it.
template <class Body>
int withstatement(kvexecctx *ctx, ocicontext *c, const char *sql, Body body) {
  ociresetoutcome(c);
  if (!c->current) return ocifail(ctx, "OCI: No connection.\n");
  ocistmt g;
  bool go = false;
  if (const int st = ociprepare(ctx, c, sql, &g, &go)) return st;
  // ociprepare can return 0 without allowing the run, in which case the body is skipped and the
  // status is still 0.
  if (!go) return 0;
  try {
    transfer x(ctx, c);
    x.stmt = g.stmt;
    const int status = body(x);
    if (status != 0) {
      c->success = 0;
      return status;
    }
    if (x.failed) c->success = 0;
  } catch (const std::bad_alloc &) {
    c->success = 0;
    return ocifail(ctx, "OCI: Out of memory error.\n");
  }
  // Checked after the body because the body may already have set success to 1: a transfer whose
  // rows all went through still ends as false if a text was cut.
  if (c->truncsize > 0) {
    if (c->flags & OCI_F_VERBOSE)
      kvmod_error(ctx, oci_messages, "OCI: Text cells were truncated, OCIcolsize is not large enough (%d<%d).\n",
                  c->colsize, c->truncsize);
    c->success = 0;
  }
  return 0;
}

}  // namespace

int ociscalarfrom(kvexecctx *ctx, ocicontext *c, const char *sql, int type, void *target) {
  return withstatement(ctx, c, sql, [&](transfer &x) { return scalarfrom(x, type, target); });
}

int ociscalarto(kvexecctx *ctx, ocicontext *c, const char *sql, int type, void *source) {
  return withstatement(ctx, c, sql, [&](transfer &x) { return scalarto(x, type, source); });
}

int ocitransfer(kvexecctx *ctx, ocicontext *c, const char *sql, ociobjkind kind, void *obj) {
  // A missing object is reported only when there is a connection. Without one, withstatement gives
  // the "No connection" message instead.
  if (c->current && !obj) {
    static const char *const texts[] = {"OCI: Trying to access an uninitialized array.\n",
                                        "OCI: Trying to access an uninitialized set.\n",
                                        "OCI: Trying to access an uninitialized list.\n"};
    ociresetoutcome(c);
    return ocifail(ctx, texts[kind]);
  }
  return withstatement(ctx, c, sql, [&](transfer &x) {
    // The count decides the direction: above 0 the object is written to the database, 0 means it
    // is filled from a query.
    const int n = bindcount(x);
    if (n < 0) return 0;
    const int status = run(x, kind, obj, n);
    // Success needs both a zero status and no failure among the rows, since the latter also comes
    // back as 0.
    if (status == 0 && !x.failed) c->success = 1;
    return status;
  });
}
