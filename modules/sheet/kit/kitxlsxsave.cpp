// Saves the kit's book as an xlsx workbook with libxlsxwriter: numbers, strings,
// booleans, date numbers under a date format, formulas with their cached values, error
// cells and defined names. Formatting is not kept. The workbook is written into a
// temporary file beside the target and moved over it only once it is complete, so a
// failed save leaves the old file as it was; a device or a pipe is written in place.
#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>

#include "kitstore.h"
#include "kvplat_fd.h"

namespace {

// Dates of a 1904 book are moved into the 1900 system the writer knows: the serial of
// 1904-01-01 there.
constexpr double k1904Offset = 1462.0;

std::string temporarysibling(const char *path) {
  static std::atomic<unsigned> counter{0};
  return std::string(path) + ".kvsheet-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// A cell text as the file carries it: a "_xHHHH_" the text holds as typed gets its
// underscore escaped (as "_x005F_"), or a load would take it for an escape. The writer
// escapes control characters itself.
std::string filetext(const std::string &text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool escape = text.compare(i, 2, "_x") == 0 && i + 6 < text.size() && text[i + 6] == '_' &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 3])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 4])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 5]));
    out += escape ? "_x005F" : "";
    out += text[i];
  }
  return out;
}

struct Writer {
  kitbook *book;
  lxw_workbook *wb = nullptr;
  lxw_format *date = nullptr, *datetime = nullptr, *time = nullptr;

  bool fail(const std::string &why) { return kit_fail(book, why) != 0; }
  bool check(lxw_error status, const std::string &what) {
    return status == LXW_NO_ERROR || fail(what + ": " + lxw_strerror(status));
  }

  bool formats() {
    date = workbook_add_format(wb);
    datetime = workbook_add_format(wb);
    time = workbook_add_format(wb);
    if (!date || !datetime || !time) return fail("out of memory");
    format_set_num_format(date, "yyyy-mm-dd");
    format_set_num_format(datetime, "yyyy-mm-dd hh:mm:ss");
    format_set_num_format(time, "hh:mm:ss");
    return true;
  }

  lxw_format *dateformat(double x) const {
    if (x < 1) return time;
    return x == std::floor(x) ? date : datetime;
  }

  bool cell(lxw_worksheet *ws, const kitsheet *sheet, int row, int col, const kitblock &b, int slot) {
    const auto r = static_cast<lxw_row_t>(row);
    const auto c = static_cast<lxw_col_t>(col);
    const std::string where = sheet->name + "!" + kit_columnname(col) + std::to_string(row + 1);
    const char *formula = kitreadformula(const_cast<kitsheet *>(sheet), row, col);
    const std::string f = formula ? "=" + std::string(formula) : "";
    const double x = b.nums[slot] + (b.dates[slot] && book->date1904 ? k1904Offset : 0.0);
    lxw_format *format = b.dates[slot] ? dateformat(x) : nullptr;
    switch (b.types[slot]) {
      case KIT_CELL_NUMBER:
        return check(formula ? worksheet_write_formula_num(ws, r, c, f.c_str(), format, x)
                             : worksheet_write_number(ws, r, c, x, format),
                     where);
      case KIT_CELL_STRING: {
        const std::string text = filetext(b.texts[slot]);
        return check(formula ? worksheet_write_formula_str(ws, r, c, f.c_str(), nullptr, text.c_str())
                             : worksheet_write_string(ws, r, c, text.c_str(), nullptr),
                     where);
      }
      case KIT_CELL_BOOLEAN:
        return check(formula ? worksheet_write_formula_num(ws, r, c, f.c_str(), nullptr, b.nums[slot])
                             : worksheet_write_boolean(ws, r, c, b.nums[slot] != 0 ? 1 : 0, nullptr),
                     where);
      case KIT_CELL_ERROR: {
        // An error value is kept as a formula giving it, with the error as its cached
        // text; the loader turns such a cell back into an error cell.
        const std::string text = b.texts ? b.texts[slot] : "#N/A";
        return check(
            worksheet_write_formula_str(ws, r, c, formula ? f.c_str() : ("=" + text).c_str(), nullptr, text.c_str()),
            where);
      }
      default:
        return true;  // a blank cell carries formatting only
    }
  }

  bool sheet(const kitsheet *s) {
    lxw_worksheet *ws = workbook_add_worksheet(wb, s->name.c_str());
    if (!ws) return fail("cannot write the sheet '" + s->name + "'");
    bool good = true;
    kit_eachcell(s, [&](int row, int col, const kitblock &b, int slot) {
      if (good) good = cell(ws, s, row, col, b, slot);
    });
    return good;
  }

  static std::string quotedsheet(const std::string &name) {
    std::string out = "'";
    for (char c : name) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  bool names() {
    for (const kitname &n : book->names) {
      // Names of the print setup and filters belong to formatting, which is not kept.
      if (n.name.rfind("_xlnm.", 0) == 0) continue;
      std::string name = n.name;
      if (n.scope >= 0 && n.scope < kitsheetcount(book))
        name = quotedsheet(book->sheets[static_cast<size_t>(n.scope)]->name) + "!" + name;
      const std::string formula = n.formula.rfind('=', 0) == 0 ? n.formula : "=" + n.formula;
      if (!check(workbook_define_name(wb, name.c_str(), formula.c_str()), "the defined name '" + n.name + "'"))
        return false;
    }
    return true;
  }

  bool write(const std::string &path) {
    lxw_workbook_options options = {};
    wb = workbook_new_opt(path.c_str(), &options);
    if (!wb) return fail("cannot create the workbook");
    bool good = formats();
    for (size_t i = 0; good && i < book->sheets.size(); ++i) good = sheet(book->sheets[i].get());
    good = good && names();
    const lxw_error closed = workbook_close(wb);  // also frees the writer's workbook
    wb = nullptr;
    return good && check(closed, "cannot write the workbook");
  }
};

}  // namespace

int kit_savexlsx(kitbook *book, const char *path) {
  // A device or a pipe is written in place (a file renamed over it would replace it).
  const bool beside = kvplat::saves_beside(path);
  const std::string output = beside ? temporarysibling(path) : std::string(path);
  book->failed = false;
  book->error.clear();
  Writer writer{book};
  bool good = false;
  try {
    good = writer.write(output);
  } catch (const std::bad_alloc &) {
    kit_fail(book, "out of memory");
  }
  if (!beside) return good ? 1 : 0;
  if (good && std::rename(output.c_str(), path) != 0) good = kit_fail(book, "cannot replace the file") != 0;
  if (!good) std::remove(output.c_str());
  return good ? 1 : 0;
}
