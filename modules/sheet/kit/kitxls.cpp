// Loads an xls (BIFF) workbook into the kit's store through FreeXL: sheet names, numbers,
// texts, and FreeXL's date, date-time and time texts turned back into date numbers with
// the date flag. FreeXL shows neither booleans, error cells nor defined names, so a
// loaded xls book has none of them (a boolean arrives as the number FreeXL gives).
#include <freexl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "kitstore.h"

namespace {

// The largest xls file handed to FreeXL, which reads it whole.
constexpr off_t kMaxFileBytes = off_t{256} << 20;
// A BIFF sheet has at most 65536 rows and 256 columns; larger dimensions are damage.
constexpr unsigned kMaxBiffRows = 65536;
constexpr unsigned kMaxBiffCols = 256;

class XlsFile {
 public:
  ~XlsFile() {
    if (handle_) freexl_close(handle_);
  }
  int open(const char *path) { return freexl_open(path, &handle_); }
  const void *handle() const { return handle_; }

 private:
  const void *handle_ = nullptr;
};

// FreeXL's "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS" as a date number; false
// when the text is none of them.
bool datetext(kitbook *book, int type, const char *text, double *value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  bool parsed = false;
  if (type == FREEXL_CELL_DATE) parsed = std::sscanf(text, "%d-%d-%d", &y, &mo, &d) == 3;
  if (type == FREEXL_CELL_DATETIME) parsed = std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) == 6;
  if (type == FREEXL_CELL_TIME) parsed = std::sscanf(text, "%d:%d:%d", &h, &mi, &s) == 3;
  if (!parsed) return false;
  *value = kitdatepack(book, y, mo, d, h, mi, s, 0);
  return *value >= 0;
}

// One cell into the sheet: 1, or 0 after the error text.
int storecell(kitsheet *sheet, int row, int col, const FreeXL_CellValue &cell) {
  switch (cell.type) {
    case FREEXL_CELL_INT:
      return kitwritenum(sheet, row, col, cell.value.int_value);
    case FREEXL_CELL_DOUBLE:
      return kitwritenum(sheet, row, col, cell.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT:
      return kitwritestr(sheet, row, col, cell.value.text_value ? cell.value.text_value : "");
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME: {
      double x = 0;
      if (!cell.value.text_value || !datetext(sheet->book, cell.type, cell.value.text_value, &x))
        return kitwritestr(sheet, row, col, cell.value.text_value ? cell.value.text_value : "");
      if (!kitwritenum(sheet, row, col, x)) return 0;
      kit_setdate(sheet, row, col, true);
      return 1;
    }
    default:
      return 1;  // no value
  }
}

int loadsheet(kitbook *book, const void *xls, unsigned short index) {
  const char *name = nullptr;
  if (freexl_get_worksheet_name(xls, index, &name) != FREEXL_OK ||
      freexl_select_active_worksheet(xls, index) != FREEXL_OK)
    return kit_fail(book, "cannot read sheet " + std::to_string(index + 1));
  unsigned rows = 0;
  unsigned short cols = 0;
  if (freexl_worksheet_dimensions(xls, &rows, &cols) != FREEXL_OK || rows > kMaxBiffRows || cols > kMaxBiffCols)
    return kit_fail(book, "the sheet " + std::to_string(index + 1) + " has bad dimensions");
  kitsheet *sheet = kit_appendsheet(book, name ? name : "");
  if (!sheet) return 0;
  for (unsigned row = 0; row < rows; ++row)
    for (unsigned short col = 0; col < cols; ++col) {
      FreeXL_CellValue cell{};
      if (freexl_get_cell_value(xls, row, col, &cell) != FREEXL_OK)
        return kit_fail(book, "cannot read a cell of the sheet '" + sheet->name + "'");
      if (!storecell(sheet, static_cast<int>(row), col, cell)) return 0;
    }
  return 1;
}

}  // namespace

int kit_loadxls(kitbook *book, const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0 || st.st_size > kMaxFileBytes) return kit_fail(book, "the xls file is too large");
  XlsFile file;
  const int opened = file.open(path);
  if (opened != FREEXL_OK)
    return kit_fail(book, "the file is no readable xls workbook (FreeXL error " + std::to_string(opened) + ")");
  unsigned info = 0;
  if (freexl_get_info(file.handle(), FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK && info == FREEXL_BIFF_OBFUSCATED)
    return kit_fail(book, "the xls workbook is protected by a password");
  if (freexl_get_info(file.handle(), FREEXL_BIFF_DATEMODE, &info) == FREEXL_OK)
    book->date1904 = info == FREEXL_BIFF_DATEMODE_1904;
  unsigned count = 0;
  if (freexl_get_info(file.handle(), FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK || count > 65535)
    return kit_fail(book, "cannot count the sheets of the xls workbook");
  try {
    for (unsigned i = 0; i < count; ++i)
      if (!loadsheet(book, file.handle(), static_cast<unsigned short>(i))) return 0;
  } catch (const std::bad_alloc &) {
    return kit_fail(book, "out of memory");
  }
  return 1;
}
