// The workbook back end of the xls and xlsx drivers: the sheet operations over the kit's
// books, and the drivers' open (a shared book per context and absolute path, loaded
// from the file) and close (the last close of a book opened for writing saves it).
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "kit/kit.h"
#include "kvmod_lex.h"
#include "sheetmod.h"

namespace {

const kvnitable *ni() { return kvmod_ni(); }
kitbook *kb(void *book) { return static_cast<kitbook *>(book); }
kitsheet *ks(void *sheet) { return static_cast<kitsheet *>(sheet); }

constexpr int kPathSize = 1024;
// Named-range bounds of whole columns (rows) become the sheet's whole extent.
constexpr int kLastSheetRow = 1048575;
constexpr int kLastSheetCol = 16383;

// ---- The sheet operations ----

int xlsheetcount(void *book) { return kitsheetcount(kb(book)); }
void *xlgetsheet(void *book, int index) { return kitgetsheet(kb(book), index); }
void *xladdsheet(void *book, const char *name, void *templ) { return kitaddsheet(kb(book), name, ks(templ)); }
const char *xlsheetname(void *sheet) { return sheet ? kitsheetname(ks(sheet)) : nullptr; }
int xlnamedcount(void *sheet) { return kitnamedcount(ks(sheet)); }

const char *xlnamedrange(void *sheet, int index, int *firstrow, int *lastrow, int *firstcol, int *lastcol) {
  const char *name = kitnamedrange(ks(sheet), index, firstrow, lastrow, firstcol, lastcol, nullptr, nullptr);
  if (!name) return nullptr;
  if (*firstrow == -1 && *lastrow == -1) *firstrow = 0, *lastrow = kLastSheetRow;
  if (*firstcol == -1 && *lastcol == -1) *firstcol = 0, *lastcol = kLastSheetCol;
  return name;
}

// The kit's first bound, or "none" on a sheet that never held a cell.
int firstbound(int first, int last) { return first == 0 && last == 0 ? kWsNoFirst : first; }
// The kit counts one past the last.
int lastbound(int last) { return last < 1 ? last : last - 1; }

int xlfirstrow(void *sheet) { return firstbound(kitfirstrow(ks(sheet)), kitlastrow(ks(sheet))); }
int xllastrow(void *sheet) { return lastbound(kitlastrow(ks(sheet))); }
int xlfirstcol(void *sheet) { return firstbound(kitfirstcol(ks(sheet)), kitlastcol(ks(sheet))); }
int xllastcol(void *sheet) { return lastbound(kitlastcol(ks(sheet))); }

int xlcelltype(void *sheet, int row, int col) {
  const int type = kitcelltype(ks(sheet), row, col);
  return type == KIT_CELL_BLANK ? WS_CELL_EMPTY : type;
}

int xlisdate(void *sheet, int row, int col) { return kitisdate(ks(sheet), row, col); }
int xlreadbool(void *sheet, int row, int col, void **format) { return kitreadbool(ks(sheet), row, col, format); }
const char *xlbooltext(void *sheet, int row, int col) {
  return kitreadbool(ks(sheet), row, col, nullptr) == 1 ? "true" : "false";
}
double xlreadnum(void *sheet, int row, int col, void **format) { return kitreadnum(ks(sheet), row, col, format); }
const char *xlreadstr(void *sheet, int row, int col, void **format) {
  const char *text = kitreadstr(ks(sheet), row, col, format);
  return text ? text : "";
}
int xlwritebool(void *sheet, int row, int col, int value) { return kitwritebool(ks(sheet), row, col, value ? 1 : 0); }
int xlwritenum(void *sheet, int row, int col, double value) { return kitwritenum(ks(sheet), row, col, value); }
int xlwritestr(void *sheet, int row, int col, const char *text) {
  return kitwritestr(ks(sheet), row, col, text ? text : "");
}
int xlclearcell(void *sheet, int row, int col) { return kitwriteblank(ks(sheet), row, col); }
double xlstrtonum(void *sheet, int row, int col) { return kvmod_cstrtod(xlreadstr(sheet, row, col, nullptr), nullptr); }
int xlstrtobool(void *sheet, int row, int col) { return wssameword(xlreadstr(sheet, row, col, nullptr), "true"); }

// ---- Open and close ----

void destroy(wsbook *book) {
  kitrelease(kb(book->object));
  wsbookfree(book);
}

// A file that exists but holds no byte yet: a book created by an earlier open for
// writing whose save never came.
bool emptyfile(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0 && st.st_size == 0;
}

// Fills a new kit book for the path: the file's content, or (writing a missing file)
// nothing after creating the file. 0; 1 after wsxlserror; -1 when the stream layer
// reported the path.
int fillbook(kvexecctx *ctx, kitbook *kit, const char *path, bool writing) {
  if (writing) {
    if (ni()->openfile(ctx, F_SILENT | F_BINARY, path) >= 0) {
      ni()->closefile(ctx, F_INPUT);
      if (emptyfile(path)) return 0;
    } else {
      if (ni()->openfile(ctx, F_OUTPUT | F_BINARY, path) < 0) return -1;
      ni()->closefile(ctx, F_OUTPUT);
      return 0;
    }
  }
  if (kitload(kit, path)) return 0;
  wsxlserror(ctx, kit);
  return 1;
}

}  // namespace

const wssheetops wsxlsops = {
    xlsheetcount, xlgetsheet, xladdsheet, xlsheetname, xlnamedcount, xlnamedrange, xlfirstrow, xllastrow,
    xlfirstcol,   xllastcol,  xlcelltype, xlisdate,    xlreadbool,   xlbooltext,   xlreadnum,  xlreadstr,
    xlwritebool,  xlwritenum, xlwritestr, xlclearcell, xlstrtonum,   xlstrtobool,
};

void wsxlserror(kvexecctx *ctx, void *kit) {
  const char *text = kiterror(kb(kit));
  if (text && *text) ni()->setioerr(ctx, text);
}

void *wsxlsopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  info->mode |= F_BINARY;
  const char *name = fname ? fname : "";
  int bufsize = kWsDefaultBufsize, autondx = 0;
  wsxlsopts opts{};
  const unsigned flags = wsparseopts(0, &name, &bufsize, &autondx, &opts);
  const bool writing = (info->mode & F_OUTPUT) != 0;
  char path[kPathSize];
  if (ni()->pathcheck(ctx, name, path, kPathSize, KVPATH_PREFIX | (writing ? KVPATH_WRITE : KVPATH_READ)) != 0) {
    wsioerror(ctx, "access denied");
    return nullptr;
  }
  int refused = 0;
  if (wsbook *shared = wsbookfind(ctx, info->mode, &wsxlsops, path, &refused); shared || refused) {
    info->mode &= ~F_INITBLOCK;
    return shared;
  }
  kitbook *kit = kitcreatebook((info->mode & kWsXlsxMode) ? 1 : 0);
  if (!kit) {
    wsioerror(ctx, "cannot create book");
    return nullptr;
  }
  kitsetlocale(kit, "UTF-8");
  // The path goes to the kit as the checked bytes: file names are the system's UTF-8.
  if (const int filled = fillbook(ctx, kit, path, writing); filled != 0) {
    if (filled < 0) info->mode |= F_SILENT;  // the stream layer has named the path
    kitrelease(kit);
    return nullptr;
  }
  wsbook *book = wsbooknew(ctx, path, &wsxlsops, bufsize, &opts);
  if (!book) {
    kitrelease(kit);
    wsioerror(ctx, "out of memory");
    return nullptr;
  }
  book->autondx = autondx;
  book->object = kit;
  book->flags = static_cast<int>(flags | (writing ? unsigned{WS_WRITING} : 0u));
  info->mode &= ~F_INITBLOCK;
  return wsbookadd(book);
}

void *wsxlsxopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, int *bufkb) {
  info->mode |= kWsXlsxMode;
  return wsxlsopen(ctx, info, fname, enc, bufkb);
}

int wsxlsclose(kvexecctx *ctx, void *handle, int) {
  auto *book = static_cast<wsbook *>(handle);
  if (!book || !wsbookrelease(book)) return 0;
  int status = 0;
  if ((book->flags & WS_WRITING) && !kitsave(kb(book->object), book->name)) {
    wsxlserror(ctx, book->object);
    status = 1;
  }
  destroy(book);
  return status;
}
