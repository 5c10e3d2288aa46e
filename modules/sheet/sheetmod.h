// kvsheet's shared declarations: the sheet operation table every back end fills, the
// cell-type codes, the open-book record, the option records and flag word of the driver
// options, the resolved range of a label, the csv back end's sheet and the functions of
// the range layer. Nothing here is seen outside the module.
#ifndef KVSHEET_SHEETMOD_H
#define KVSHEET_SHEETMOD_H

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "kvmod_msg.h"
#include "kvmod_ni.h"

extern kvmod_messages sheet_messages;

// ---- Sheet operations ----

// Cell types as `celltype` reports them.
enum : int {
  WS_CELL_EMPTY = 0,
  WS_CELL_NUMBER = 1,
  WS_CELL_TEXT = 2,
  WS_CELL_BOOL = 3,
  WS_CELL_BLANK = 4,  // never reported: back ends give blank cells as empty
  WS_CELL_ERROR = 5,
};

// Bounds of a sheet that never held a cell: first above last, so that every loop over
// the used area is empty.
inline constexpr int kWsNoFirst = INT_MAX;
inline constexpr int kWsNoLast = 0;

// The operations through which the range layer reaches a back end. Slots 0 to 2 take
// the back end's book object, the others a sheet. Returned texts belong to the back end
// and stay valid until the next call on the same book. The format arguments are places
// for a cell format the range layer never asks for (always null).
struct wssheetops {
  int (*sheetcount)(void *book);
  void *(*getsheet)(void *book, int index);
  void *(*addsheet)(void *book, const char *name, void *templ);
  const char *(*sheetname)(void *sheet);
  int (*namedcount)(void *sheet);
  const char *(*namedrange)(void *sheet, int index, int *firstrow, int *lastrow, int *firstcol, int *lastcol);
  int (*firstrow)(void *sheet);
  int (*lastrow)(void *sheet);
  int (*firstcol)(void *sheet);
  int (*lastcol)(void *sheet);
  int (*celltype)(void *sheet, int row, int col);
  int (*isdate)(void *sheet, int row, int col);
  int (*readbool)(void *sheet, int row, int col, void **format);
  const char *(*booltext)(void *sheet, int row, int col);
  double (*readnum)(void *sheet, int row, int col, void **format);
  const char *(*readstr)(void *sheet, int row, int col, void **format);
  int (*writebool)(void *sheet, int row, int col, int value);
  int (*writenum)(void *sheet, int row, int col, double value);
  int (*writestr)(void *sheet, int row, int col, const char *text);
  int (*clearcell)(void *sheet, int row, int col);
  double (*strtonum)(void *sheet, int row, int col);
  int (*strtobool)(void *sheet, int row, int col);
};
static_assert(sizeof(wssheetops) == 22 * sizeof(void *), "22 operations");

// The csv back end's table and the workbook back end's (xls and xlsx).
extern const wssheetops wscsvops;
extern const wssheetops wsxlsops;

// ---- Options ----

// The option flag word of a book or a label.
enum : unsigned {
  WS_NOINDEX = 0x1,
  WS_GROW = 0x2,
  WS_SKIPH = 0x4,
  WS_SKIPHPLUS = 0x8,
  WS_PARTNDX = 0x10,
  WS_ALLTXT = 0x20,
  WS_AUTONDX = 0x40,
  WS_RANGESIZE = 0x80,
  WS_WRITING = 0x100,
  WS_EMPTYNDX = 0x200,
  WS_SKIPERRCELL = 0x400,
  WS_INF_TEXT = 0x800,
  WS_INF_NUM = 0x1000,
  WS_MINF_TEXT = 0x2000,
  WS_MINF_NUM = 0x4000,
  WS_NAN_TEXT = 0x8000,
  WS_NAN_NUM = 0x10000,
  WS_DATAFRAME = 0x20000,
};

// Buffer sizes: the default, and the value wsparseopts gives for a size that does not
// fit in an int, which the open refuses as out of memory.
inline constexpr int kWsDefaultBufsize = 2048;
inline constexpr int kWsBufsizeTooLarge = -1;

// Options of the xls and xlsx drivers; kind 0 tells it from wscsvopts.
struct wsxlsopts {
  int kind;
  char nantext[32];
  char inftext[32];
  char minftext[32];
  double nannum;
  double infnum;
  double minfnum;
};

// Options of the csv driver, used while opening; kind 1. Separators 0 are the defaults.
struct wscsvopts {
  int kind;
  int fsep;
  int dsep;
  char trueword[32];
  char falseword[32];
};

// Reads the option items at the head of *text, advancing it past them: the flag word.
// record: a wscsvopts (kind nonzero), a wsxlsopts (kind 0) or null (only the items
// every driver knows). bufsize may be null.
unsigned wsparseopts(unsigned flags, const char **text, int *bufsize, int *autondx, void *record);
// Completes the infinity options of a label: the one of inf and minf that was not given
// is derived from the other.
void wsinfdefaults(unsigned *flags, wsxlsopts *opts);

// ---- Open books ----

// One open book; its text buffer (bufsize + 8 bytes) and the copy of its name follow the
// record in the same allocation.
struct wsbook {
  const char *name;
  kvexecctx *ctx;
  const wssheetops *ops;
  int refs;
  int autondx;
  void *object;
  int flags;
  int bufsize;
  wsxlsopts *options;
  wsbook *next, *prev;
};

// A zeroed book block for this name with a buffer of bufsize bytes (+ 8), and an option
// copy when opts is given; null when the size is refused or the memory is short.
wsbook *wsbooknew(kvexecctx *ctx, const char *name, const wssheetops *ops, int bufsize, const wsxlsopts *opts);
char *wsbookbuffer(wsbook *book);
void wsbookfree(wsbook *book);

// The open-book registry, shared by every driver of the module; all under the module
// lock. wsbookfind: the book of this context, back end and name with one more reference,
// or null (*refused 1 when writing was asked of a book open for reading only, after the
// I/O error text). wsbookrelease: 1 when the last reference went and the book left the
// list (the caller destroys it). wsbookholding: like wsbookfind without the mode check.
wsbook *wsbookfind(kvexecctx *ctx, int mode, const wssheetops *ops, const char *name, int *refused);
wsbook *wsbookadd(wsbook *book);
int wsbookrelease(wsbook *book);
wsbook *wsbookholding(kvexecctx *ctx, const wssheetops *ops, const char *name);
// Whether the book is in the registry (for the checks of debugging builds).
bool wsbooklisted(const wsbook *book);
// Bit 0x4 of the runtime's restriction flags.
int wsrestricted();
// The translation of text as the failed open's I/O error text.
void wsioerror(kvexecctx *ctx, const char *text);

// The module's own open-mode bit: the workbook asked for is an xlsx one.
inline constexpr int kWsXlsxMode = 0x10000;

// ---- Drivers ----

void *wscsvopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, int *bufkb);
int wscsvclose(kvexecctx *ctx, void *handle, int flags);
int64_t wscsvsize(kvexecctx *ctx, const char *fname);
void *wsxlsopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, int *bufkb);
void *wsxlsxopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, int *bufkb);
int wsxlsclose(kvexecctx *ctx, void *handle, int flags);
// Makes the kit book's last error text, when it has one, the I/O error text.
void wsxlserror(kvexecctx *ctx, void *kit);
// Byte reads and writes of every driver here: "operation not supported", -1.
int wsreadnotsupp(kvexecctx *ctx, void *handle, char *buffer, int size);
int wswritenotsupp(kvexecctx *ctx, void *handle, const char *data, int length);
// Operations 5 and 6: the number of labels not done.
int wsinitfrom(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types, void **values, int *counts);
int wsinitto(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types, void **values);

// ---- Ranges ----

// One resolved label.
struct wsrange {
  unsigned flags;
  int bufsize;
  wsxlsopts *options;
  char *buffer;
  void *book;
  void *sheet;
  int firstrow, firstcol, lastrow, lastcol;
  int ncols;
  int autondx;
  int headerrow;
  int *cols;
  const char *realfmt;
  wssheetops ops;
};

// A cell reference at text: 0 valid (end after it), 1 invalid. A whole column gives the
// row INT_MAX, a whole row the column INT_MAX.
int wscellref(const char *text, const char **end, int *row, int *col);
// Resolves a label into range: 0, or 1 after its message.
int wsgetrange(kvexecctx *ctx, unsigned flags, int autondx, wsbook *book, wsrange *range, const char *label);
// Narrows range to the column selection at text (after its '('): 0, or 1 after its message.
int wsselcols(kvexecctx *ctx, wsrange *range, const char *text);
// Releases the column list of a range.
void wsrangefree(wsrange *range);

// ---- Cell values ----

// Type words are the runtime's: base type in bits 0 to 11; in a label type table a
// record word carries in bits 22 and up the offset of its field list (the count, then
// the field words), counted from `types`, and a field word its field number in bits 12
// to 21. A column type is 1 to 4, a module or reference type code (moved as text), or 0
// for a union. Rows and columns below are offsets from the range's first row and column;
// record positions index the range's column list.

// The definition word of a type defined in the model (its structure kind in bits 12 to
// 15: record, union, array, reference); 0 for built-in and module types.
uint32_t wstypedef(kvexecctx *ctx, int code);
// Columns the type needs, 0 when it cannot be held in cells; *isrecord set for a record.
int wscolcount(kvexecctx *ctx, uint32_t type, const uint32_t *types, int *isrecord);
// Writes the column types of the type (records flattened): the place after the last.
int *wscoltypes(kvexecctx *ctx, int *out, uint32_t type, const uint32_t *types);
// Fills cols[start] to cols[ncols - 1] with the type's nval column types, repeated (one
// array value after another across the row).
void wsrepeatcoltypes(kvexecctx *ctx, int *cols, int start, int ncols, int nval, uint32_t type, const uint32_t *types);
// One cell into a value slot: 0, or 1 after "Wrong result value". Strings are interned;
// a module-type column gets a text valid until the next conversion (null when empty).
int wsgetcell(kvexecctx *ctx, wsrange *range, int coltype, kvvalue *value, int row, int col);
// The cell a value of a basic column type (1 to 4) is written as: what the back end's
// write operation is given.
struct wscellout {
  int type;          // WS_CELL_EMPTY (cleared), WS_CELL_NUMBER, WS_CELL_TEXT or WS_CELL_BOOL
  double number;     // a number cell's value
  const char *text;  // a text cell's text, never null
  int boolean;       // a boolean cell's value, 0 or 1
};
// The cell of a basic value under the range's options (a real that is infinite or
// undefined may become a text, another number or an empty cell).
wscellout wsbasiccell(const wsrange *range, int coltype, const kvvalue &value);
// One value into a cell (null value: cleared): 0, or 1.
int wsputcell(kvexecctx *ctx, wsrange *range, int coltype, int row, int col, const kvvalue *value);
int wsputreal(kvexecctx *ctx, wsrange *range, int row, int col, double x);
// A record from (or to) the columns from *pos on, which advances past them: 0, or 1.
int wsgetrec(kvexecctx *ctx, wsrange *range, const int *coltypes, int row, int *pos, void *rec, uint32_t rectype,
             const uint32_t *types);
int wsputrec(kvexecctx *ctx, wsrange *range, const int *coltypes, int row, int *pos, void *rec, uint32_t rectype,
             const uint32_t *types);
// One cell into a union: 0, or the runtime's nonzero status.
int wsgetunion(kvexecctx *ctx, wsrange *range, kvunion *u, int row, int col);
// A date number of the kit book (null: the 1900 date system) as text, cut to size bytes.
void wsdatetext(void *book, double x, char *out, int size);
// The index type code of a set element type: 1 to 4, r + t * 4096 for a reference type
// t to r, 0 for none.
int wsreftype(kvexecctx *ctx, int type);
int wsindextype(kvexecctx *ctx, int type);
int wschkvaltype(kvexecctx *ctx, int type);
int wsuniontype(kvexecctx *ctx, int type);
// The index of a cell value (as wsgetcell read it with the index type's base) in the
// set, added to a dynamic set: getsetndx's result, or 1.
int wsgetndx(kvexecctx *ctx, kvset *set, int type, kvvalue *value, int *ndx);
// The arrays of a list, checked to share dimensions and index sets: 0, or 1.
int wschkarrlist(kvexecctx *ctx, kvlist *list, kvarray **arrays);
// Matches a dataframe's header row against the column index set: 0, or 1.
int wschkindex(kvexecctx *ctx, wsrange *range, kvset *set);

// ---- Readers ----

// Whether cell (row, column position pos) is empty: no value, or an error value under
// skiperrcell. A row is empty when all its positions are.
bool wsemptycell(const wsrange *range, int row, int pos);
bool wsemptyrow(const wsrange *range, int row);
// The index of the cell at (row, pos) in set, read as the index type code: 0, or 1
// after its message (an empty cell needs emptyndx).
int wsreadindex(kvexecctx *ctx, wsrange *range, int row, int pos, kvset *set, int type, int *ndx);
// Stores the non-empty cell at (row, pos) into the array's cell at tuple, counting it:
// 0, or 1 after its message.
int wsstorecell(kvexecctx *ctx, wsrange *range, int row, int pos, int coltype, kvarray *array, const int *tuple,
                int *count);

// elemtype: the label's type word without its structure bits; types: the label type
// table; count: the label's counter of values read. 0, or 1 after the message (the
// result of endarrinit for arrays).
int wsreadarray(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, kvarray *array, int *count);
int wsreadlist(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, kvlist *list, int *count);
int wsreadcols(kvexecctx *ctx, wsrange *range, kvlist *list, int *count);
int wsreadscalar(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, void *variable, int *count);
int wsreadset(kvexecctx *ctx, wsrange *range, kvset *set, int *count);

// ---- Writers ----

// The element-by-index tables of index sets from to to - 1, held while a loop fetches
// index values and released last first.
class wsndxtables {
 public:
  wsndxtables(kvexecctx *ctx, const std::vector<kvset *> &sets, size_t from, size_t to) : ctx_(ctx) {
    for (size_t d = from; d < to; ++d) {
      kvmod_ni()->getsetndxtab(ctx, sets[d]);
      held_.push_back(sets[d]);
    }
  }
  ~wsndxtables() {
    for (auto s = held_.rbegin(); s != held_.rend(); ++s) kvmod_ni()->relsetndxtab(ctx_, *s);
  }
  wsndxtables(const wsndxtables &) = delete;
  wsndxtables &operator=(const wsndxtables &) = delete;

 private:
  kvexecctx *ctx_;
  std::vector<kvset *> held_;
};

// elemtype and types as for the readers: 0, or 1 after the message.
int wswritearray(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, kvarray *array);
int wswritelist(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, kvlist *list);
int wswritecols(kvexecctx *ctx, wsrange *range, kvlist *list);
int wswriteset(kvexecctx *ctx, wsrange *range, uint32_t elemtype, const uint32_t *types, kvset *set);

// Writes an array label in the row layout straight into the file of a csv book, without
// the cell store, where that is sure to write the very bytes the store's save would: the
// label is the only one of a block that opened the book, the array's cells and indices
// are of basic types, and nothing of the file loaded stays outside the rows written.
// True when the file is saved (the book's close has nothing left to save); false, with
// nothing printed and the old file intact, when the label does not qualify or the save
// failed: the label then takes the general path, which reports what went wrong.
bool wsstreamarray(kvexecctx *ctx, wsbook *book, wsrange *range, uint32_t elemtype, kvarray *array);

// ---- Numbers and texts ----

// ASCII comparisons ignoring case.
bool wsstartswith(const char *text, const char *prefix);
bool wssameword(const char *a, const char *b);

// ---- csv back end ----

// The value of one stored cell; its type is kept apart.
union wscellvalue {
  double num;
  int32_t boolean;
  char *text;
  char inl[8];
};

// Cells of one row in groups of 64: block n holds columns 64 * n to 64 * n + 63, of
// which the first `capacity` (a power of two) have room. A block is cut as narrow as the
// sheet's columns allow and is replaced by a wider copy when a cell beyond it is written.
// Its values and types follow the record in the same piece of the sheet's arena.
struct wscellblock {
  int number;
  int capacity;
  wscellblock *prev, *next;
  uint8_t *types;
  wscellvalue *values;
};

struct wscsvrow {
  int firstcol;
  int lastcol;
  wscellblock *cursor;  // the row's block visited last, null while it has none
};

struct wscsvinput;  // read-ahead of the loader

struct wscsvsheet {
  kvexecctx *ctx;
  char *buffer;
  int bufsize;
  int fsep;
  int dsep;
  char trueword[32];
  char falseword[32];
  const char *realfmt;
  int firstrow, lastrow;
  int firstcol, lastcol;
  int capacity;
  wscsvrow *rows;
  wscsvinput *input;  // set while loading
  // The arena the blocks are cut from, given back whole by wscsvclear.
  struct wscsvchunk *chunks;
  char *arenanext;
  size_t arenaleft;
  bool longtexts;     // a copied text was stored since the last clear
  std::string *text;  // set while saving into memory: the writer appends there
  bool blockowned;    // opened by an initialisations block: its close follows the labels
  bool streamed;      // a label wrote the file itself: the close saves nothing
};

// Stored cell types (bits above 0x3 are removed for `celltype`).
enum : uint8_t {
  WS_CSV_EMPTY = 0,
  WS_CSV_NUMBER = 1,
  WS_CSV_LONGTEXT = 2,
  WS_CSV_BOOL = 3,
  WS_CSV_SHORTTEXT = 6,
};
inline constexpr int kWsShortTextMax = 7;

// An empty sheet on the book's buffer with the options' separators and words; null
// when the memory is short.
wscsvsheet *wscsvnew(kvexecctx *ctx, char *buffer, int bufsize, const wscsvopts *opts);
void wscsvdelete(wscsvsheet *sheet);
// The block and slot of the cell at (row, col), created (and the used area widened)
// when missing; null after the message when the memory is short or the address negative.
wscellblock *wscellslot(wscsvsheet *sheet, int row, int col, int *slot);
// Empties the sheet, giving back its row table, its arena and the texts.
void wscsvclear(wscsvsheet *sheet);
// Releases the block's texts and unlinks it from its row; its bytes stay in the arena
// until the sheet is cleared.
void wscsvfreeblock(wscellblock *block);
// Bytes of the block's record, values and types.
int64_t wscsvblockbytes(const wscellblock *block);
int wscsvputtext(wscsvsheet *sheet, int row, int col, int length);
// 1 for the true word, 0 for the false word, -1 for neither (byte for byte).
int wscsvbool(const wscsvsheet *sheet, const char *text);
// The word a stored boolean is written and read as.
const char *wscsvboolword(const wscsvsheet *sheet, int value);

// Loads the file into the sheet: 0, 1 failure (reported), -1 the file cannot be opened
// (reported by the stream layer).
int wscsvload(wscsvsheet *sheet, const char *fname, int writing, int alltxt);
// Reads one field of the current input into the buffer: its length, -1 at the end of
// the input, -2 on an error. line is the 0-based row, for the overflow message.
int wscsvfield(wscsvsheet *sheet, int *endofline, int line);
// 0 when the field in the buffer is a number (in *value), -1 when it is not.
int wscsvnumber(const wscsvsheet *sheet, double *value);
// Takes the run's real format for the save and gives the file the book's name denotes
// when the module saves it itself (kvmod_savepath): false for a name the stream layer
// must write.
bool wscsvsavepath(kvexecctx *ctx, wsbook *book, std::string *path);
// Writes the sheet to the current output stream (or to sheet->text when set): 0, or 1
// when a number does not fit the buffer, the output fails or the memory is short.
int wscsvsave(wscsvsheet *sheet);
// The same into the file open on fd; *writeerror is the errno of a failed write, 0 when
// the failure was another.
int wscsvsaveto(wscsvsheet *sheet, int fd, int *writeerror);

// ---- Helpers of the readers and writers ----

// Prints a message of the module: 1, the failed step's result.
template <class... Args>
int wsfail(kvexecctx *ctx, const char *format, Args... args) {
  kvmod_error(ctx, sheet_messages, format, args...);
  return 1;
}

inline int wsbase(uint32_t tw) { return static_cast<int>(tw & KV_TYP_BASEMASK); }
// Whether a base type is one of the basic types (integer, real, string, boolean).
inline bool wsbasictype(int code) { return code >= KV_TYP_INT && code <= KV_TYP_BOOL; }

// A range set of integers: element type 1, not hashed.
inline bool wsintrange(kvset *s) {
  return (kvmod_ni()->getsettype(s) & (KV_TYP_HASHED | KV_TYP_BASEMASK)) == KV_TYP_INT;
}

inline int64_t wsnrows(const wsrange *r) { return static_cast<int64_t>(r->lastrow) - r->firstrow + 1; }

inline int wscolumnsmessage(kvexecctx *ctx, int64_t required, int found) {
  return wsfail(ctx, "SHEET: Wrong number of columns (req:%d found:%d).\n", static_cast<int>(required), found);
}

#endif
