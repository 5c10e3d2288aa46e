// Saves the kit's book as an xls (BIFF8) workbook: the workbook globals (date system,
// fonts and cell formats for plain cells and dates, sheet entries, defined names of one
// area, the shared strings), then one substream per sheet with its numbers, strings,
// booleans, error cells and blanks, all in a compound file written through the safe
// save. Formatting is not kept; the formulas of a loaded xls book are kept (as their
// tokens) where they refer to nothing but cells, sheets and built-in functions, other
// formulas are saved as their cached values.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "kitbiff.h"
#include "kitole.h"
#include "kitstore.h"
#include "kvmod_save.h"

namespace {

// Cell formats: 15 style formats come first, as readers expect, then the formats of
// plain cells and of dates, date-times and times.
constexpr uint16_t kStyleFormats = 15;
constexpr uint16_t kPlainFormat = 15, kDateFormat = 16, kDateTimeFormat = 17, kTimeFormat = 18;
constexpr uint16_t kFirstCustomNumberFormat = 164;
const char *const kDateCodes[] = {"yyyy-mm-dd", "yyyy-mm-dd hh:mm:ss", "hh:mm:ss"};
constexpr int kFonts = 4;  // readers expect four fonts before the fifth, which is never used
// Offsets within a stream are 32-bit; larger workbooks cannot be written.
constexpr size_t kMaxStreamBytes = size_t{1} << 31;

void putf64(std::string *out, double x) {
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  kit_put32(out, static_cast<uint32_t>(bits));
  kit_put32(out, static_cast<uint32_t>(bits >> 32));
}

bool widetext(const std::u16string &units) {
  for (char16_t u : units)
    if (u > 0xFF) return true;
  return false;
}

// The characters of a string after its flag byte: one byte each when all fit, else two.
void putchars(std::string *out, const std::u16string &units, size_t from, size_t count, bool wide) {
  for (size_t i = from; i < from + count; ++i) {
    if (wide)
      kit_put16(out, units[i]);
    else
      out->push_back(static_cast<char>(units[i]));
  }
}

// A string with its count (8 or 16 bits as counted says) and flag byte.
void putstring(std::string *out, const std::u16string &units, bool wordcount) {
  const bool wide = widetext(units);
  if (wordcount)
    kit_put16(out, static_cast<uint32_t>(units.size()));
  else
    out->push_back(static_cast<char>(units.size()));
  out->push_back(wide ? 1 : 0);
  putchars(out, units, 0, units.size(), wide);
}

std::string where(const kitsheet *sheet, int row, int col) {
  return "the cell " + kit_columnname(col) + std::to_string(row + 1) + " of the sheet '" + sheet->name + "'";
}

class Writer {
 public:
  explicit Writer(kitbook *book) : book_(book) {}

  bool write(std::string *stream) {
    if (!collectstrings()) return false;
    globals();
    if (!recordsfit()) return false;
    for (size_t i = 0; i < book_->sheets.size(); ++i) {
      const uint32_t offset = static_cast<uint32_t>(out_.size());
      for (int k = 0; k < 4; ++k) out_[sheetoffsets_[i] + k] = static_cast<char>(offset >> (8 * k) & 0xFF);
      if (!sheet(book_->sheets[i].get(), i == 0) || !recordsfit()) return false;
      if (out_.size() > kMaxStreamBytes) return kit_fail(book_, "the workbook is too large for an xls file") != 0;
    }
    *stream = std::move(out_);
    return true;
  }

 private:
  kitbook *book_;
  std::string out_;
  std::vector<size_t> sheetoffsets_;  // where each sheet entry's stream offset goes
  std::vector<std::u16string> strings_;
  std::map<std::string, uint32_t> stringindex_;
  uint32_t stringcells_ = 0;
  bool oversized_ = false;  // some record's data would not fit its size field

  // A record's size field holds at most kBiffMaxRecordData: larger data is split into
  // CONTINUE records by the callers that may produce it, and any other is refused (a
  // cut size would leave every later record misread).
  void record(uint16_t type, const std::string &data) {
    if (data.size() > kBiffMaxRecordData) {
      oversized_ = true;
      return;
    }
    kit_put16(&out_, type);
    kit_put16(&out_, static_cast<uint32_t>(data.size()));
    out_ += data;
  }

  bool recordsfit() {
    return !oversized_ || kit_fail(book_, "a record of the workbook is too large for an xls file") != 0;
  }

  // ---- Globals ----

  // Every text of a string cell, once, in order of first use; sheet names and cell
  // places checked.
  bool collectstrings() {
    for (const auto &sheet : book_->sheets) {
      const std::u16string name = kit_utf8toutf16(sheet->name);
      // The count of a sheet entry's name is one byte (new sheets have their names
      // checked when added).
      if (name.empty() || name.size() > 255) return kit_fail(book_, "invalid sheet name '" + sheet->name + "'") != 0;
      bool good = true;
      kit_eachcell(sheet.get(), [&](int row, int col, const kitblock &b, int slot) {
        if (!good) return;
        if (row >= kBiffMaxRows || col >= kBiffMaxCols) {
          good = kit_fail(book_, where(sheet.get(), row, col) + " lies outside an xls sheet (at most IV65536)") != 0;
          return;
        }
        if (b.types[slot] != KIT_CELL_STRING) return;
        ++stringcells_;
        auto [it, added] = stringindex_.try_emplace(b.texts[slot], static_cast<uint32_t>(strings_.size()));
        if (added) strings_.push_back(kit_utf8toutf16(it->first));
      });
      if (!good) return false;
    }
    return true;
  }

  void bof(uint16_t kind) {
    std::string d;
    kit_put16(&d, kBiff8Version);
    kit_put16(&d, kind);
    kit_put16(&d, 0x0DBB);  // build and year of the writing application
    kit_put16(&d, 0x07CC);
    kit_put32(&d, 0);     // file history flags
    kit_put32(&d, 0x06);  // lowest BIFF version that reads the file
    record(BIFF_BOF, d);
  }

  void simple(uint16_t type, uint32_t value) {
    std::string d;
    kit_put16(&d, value);
    record(type, d);
  }

  void window1() {
    std::string d;
    for (uint32_t v : {0u, 0u, 0x4000u, 0x2000u, 0x0038u, 0u, 0u, 1u, 0x0258u}) kit_put16(&d, v);
    record(BIFF_WINDOW1, d);
  }

  void fonts() {
    for (int i = 0; i < kFonts; ++i) {
      std::string d;
      for (uint32_t v : {200u, 0u, 0x7FFFu, 400u, 0u}) kit_put16(&d, v);  // 10 points, normal weight
      d.append(4, '\0');                                                  // underline, family, character set, reserved
      putstring(&d, u"Arial", false);
      record(BIFF_FONT, d);
    }
  }

  void numberformats() {
    for (uint16_t i = 0; i < std::size(kDateCodes); ++i) {
      std::string d;
      kit_put16(&d, kFirstCustomNumberFormat + i);
      putstring(&d, kit_utf8toutf16(kDateCodes[i]), true);
      record(BIFF_FORMAT, d);
    }
  }

  void cellformat(uint16_t numberformat, bool style) {
    std::string d;
    kit_put16(&d, 0);  // font
    kit_put16(&d, numberformat);
    kit_put16(&d, style ? 0xFFF5 : 0x0001);  // locked; a style has no parent
    d.push_back(0x20);                       // aligned at the bottom
    d.append(2, '\0');
    d.push_back(static_cast<char>(style ? 0xF4 : numberformat ? 0x04 : 0x00));  // attributes of its own
    d.append(8, '\0');                                                          // no borders
    kit_put16(&d, 0x20C0);                                                      // default fill colours
    record(BIFF_XF, d);
  }

  void cellformats() {
    for (uint16_t i = 0; i < kStyleFormats; ++i) cellformat(0, true);
    cellformat(0, false);
    for (uint16_t i = 0; i < std::size(kDateCodes); ++i) cellformat(kFirstCustomNumberFormat + i, false);
    std::string normal;
    kit_put16(&normal, 0x8000);  // the built-in style Normal on format 0
    normal.push_back(0);
    normal.push_back(static_cast<char>(0xFF));
    record(BIFF_STYLE, normal);
  }

  void sheetentries() {
    for (const auto &sheet : book_->sheets) {
      std::string d;
      kit_put32(&d, 0);   // the offset, set once the sheet is written
      d.append(2, '\0');  // visible worksheet
      putstring(&d, kit_utf8toutf16(sheet->name), false);
      sheetoffsets_.push_back(out_.size() + 4);
      record(BIFF_BOUNDSHEET, d);
    }
  }

  // The names of one area on a sheet, through one reference entry per sheet of this
  // book (entry i for sheet i). Built-in names (print areas and titles, filters) belong
  // to formatting.
  void definednames() {
    std::vector<const kitname *> names;
    for (const kitname &n : book_->names)
      if (n.sheet >= 0 && n.sheet < kitsheetcount(book_) && n.name.rfind("_xlnm.", 0) != 0 && fitsxls(n))
        names.push_back(&n);
    // Kept formulas may refer to sheets through the same table.
    bool tokens = false;
    for (const auto &sheet : book_->sheets) tokens = tokens || !sheet->bifftokens.empty();
    if (names.empty() && !tokens) return;
    std::string supbook;
    kit_put16(&supbook, static_cast<uint32_t>(book_->sheets.size()));
    kit_put16(&supbook, 0x0401);  // this book
    record(BIFF_SUPBOOK, supbook);
    // Entries past the first record's room go on in CONTINUE records, each holding
    // whole entries: readers refuse an entry split between two.
    constexpr size_t kEntriesPerRecord = (kBiffMaxRecordData - 2) / 6;
    std::string refs;
    kit_put16(&refs, static_cast<uint32_t>(book_->sheets.size()));
    uint16_t type = BIFF_EXTERNSHEET;
    for (size_t i = 0; i < book_->sheets.size(); ++i) {
      if (i > 0 && i % kEntriesPerRecord == 0) {
        record(type, refs);
        refs.clear();
        type = BIFF_CONTINUE;
      }
      kit_put16(&refs, 0);
      kit_put16(&refs, static_cast<uint32_t>(i));
      kit_put16(&refs, static_cast<uint32_t>(i));
    }
    record(type, refs);
    for (const kitname *n : names) definedname(*n);
  }

  static bool fitsxls(const kitname &n) {
    const std::u16string name = kit_utf8toutf16(n.name);
    return !name.empty() && name.size() <= 255 && n.lastrow < kBiffMaxRows && n.lastcol < kBiffMaxCols;
  }

  void definedname(const kitname &n) {
    const std::u16string name = kit_utf8toutf16(n.name);
    const bool wide = widetext(name);
    std::string d;
    kit_put16(&d, n.hidden ? 1 : 0);
    d.push_back(0);  // no shortcut key
    d.push_back(static_cast<char>(name.size()));
    kit_put16(&d, 11);  // one area token
    kit_put16(&d, 0);
    kit_put16(&d, n.scope >= 0 ? static_cast<uint32_t>(n.scope + 1) : 0);
    d.append(4, '\0');  // no menu, description, help or status texts
    d.push_back(wide ? 1 : 0);
    putchars(&d, name, 0, name.size(), wide);
    d.push_back(0x3B);  // an area on another sheet, by reference entry
    kit_put16(&d, static_cast<uint32_t>(n.sheet));
    kit_put16(&d, n.firstrow < 0 ? 0 : static_cast<uint32_t>(n.firstrow));
    kit_put16(&d, n.lastrow < 0 ? kBiffMaxRows - 1 : static_cast<uint32_t>(n.lastrow));
    kit_put16(&d, n.firstcol < 0 ? 0 : static_cast<uint32_t>(n.firstcol));
    kit_put16(&d, n.lastcol < 0 ? kBiffMaxCols - 1 : static_cast<uint32_t>(n.lastcol));
    record(BIFF_NAME, d);
  }

  // The shared strings, split into CONTINUE records where a record is full: a string's
  // count and flag byte stay together, and the characters going on in the next record
  // get a flag byte of their own there. Every eighth (or more) string's place goes into
  // the index record after them.
  void sharedstrings() {
    std::string data;
    kit_put32(&data, stringcells_);
    kit_put32(&data, static_cast<uint32_t>(strings_.size()));
    uint16_t type = BIFF_SST;
    size_t recordstart = out_.size();
    auto flush = [&] {
      record(type, data);
      data.clear();
      type = BIFF_CONTINUE;
      recordstart = out_.size();
    };
    const size_t bucket = std::max<size_t>(8, (strings_.size() + 1023) / 1024);
    std::string index;
    kit_put16(&index, static_cast<uint32_t>(bucket));
    for (size_t s = 0; s < strings_.size(); ++s) {
      const std::u16string &units = strings_[s];
      const bool wide = widetext(units);
      const size_t width = wide ? 2 : 1;
      if (data.size() + 3 + width > kBiffMaxRecordData) flush();
      if (s % bucket == 0) {
        kit_put32(&index, static_cast<uint32_t>(recordstart + 4 + data.size()));
        kit_put16(&index, static_cast<uint32_t>(4 + data.size()));
        kit_put16(&index, 0);
      }
      kit_put16(&data, static_cast<uint32_t>(units.size()));
      data.push_back(wide ? 1 : 0);
      for (size_t done = 0; done < units.size();) {
        size_t room = (kBiffMaxRecordData - data.size()) / width;
        if (room == 0) {
          flush();
          data.push_back(wide ? 1 : 0);
          room = (kBiffMaxRecordData - 1) / width;
        }
        const size_t n = std::min(room, units.size() - done);
        putchars(&data, units, done, n, wide);
        done += n;
      }
    }
    flush();
    record(BIFF_EXTSST, index);
  }

  void globals() {
    bof(kBiffGlobals);
    simple(BIFF_CODEPAGE, 1200);  // texts are UTF-16
    window1();
    simple(BIFF_DATEMODE, book_->date1904 ? 1 : 0);
    fonts();
    numberformats();
    cellformats();
    sheetentries();
    definednames();
    sharedstrings();
    record(BIFF_EOF, "");
  }

  // ---- Sheets ----

  static uint16_t dateformat(double x) {
    if (x < 1) return kTimeFormat;
    return x == std::floor(x) ? kDateFormat : kDateTimeFormat;
  }

  static std::string cellhead(int row, int col, uint16_t format) {
    std::string d;
    kit_put16(&d, static_cast<uint32_t>(row));
    kit_put16(&d, static_cast<uint32_t>(col));
    kit_put16(&d, format);
    return d;
  }

  static char errorcode(const kitblock &b, int slot) {
    return static_cast<char>(kit_bifferrorcode(b.texts ? b.texts[slot] : ""));
  }

  // A formula kept from the loaded book, with the cell's value as its cached result
  // (computed again when the book is opened): false when the value cannot be one.
  bool formula(const std::string &tokens, int row, int col, const kitblock &b, int slot) {
    const int type = b.types[slot];
    std::u16string text;
    if (type == KIT_CELL_STRING) {
      text = kit_utf8toutf16(b.texts[slot]);
      if (3 + 2 * text.size() > kBiffMaxRecordData) return false;
    }
    std::string d = cellhead(row, col, b.dates[slot] ? dateformat(b.nums[slot]) : kPlainFormat);
    if (type == KIT_CELL_NUMBER) {
      putf64(&d, b.nums[slot]);
    } else {
      const char kind = type == KIT_CELL_BOOLEAN ? 1 : type == KIT_CELL_ERROR ? 2 : text.empty() ? 3 : 0;
      const char value = type == KIT_CELL_BOOLEAN ? b.nums[slot] != 0 : type == KIT_CELL_ERROR ? errorcode(b, slot) : 0;
      d += std::string{kind, 0, value, 0, 0, 0, static_cast<char>(0xFF), static_cast<char>(0xFF)};
    }
    kit_put16(&d, 0x0002);  // computed when the book is opened
    kit_put32(&d, 0);
    record(BIFF_FORMULA, d + tokens);
    if (type == KIT_CELL_STRING && !text.empty()) {
      std::string result;
      putstring(&result, text, true);
      record(BIFF_STRING, result);
    }
    return true;
  }

  void cell(const kitsheet *s, int row, int col, const kitblock &b, int slot) {
    if (const std::string *tokens = kit_bifftokens(s, row, col);
        tokens && b.types[slot] != KIT_CELL_BLANK && formula(*tokens, row, col, b, slot))
      return;
    const double x = b.nums[slot];
    std::string d = cellhead(row, col, b.dates[slot] ? dateformat(x) : kPlainFormat);
    switch (b.types[slot]) {
      case KIT_CELL_NUMBER:
        putf64(&d, x);
        return record(BIFF_NUMBER, d);
      case KIT_CELL_STRING:
        kit_put32(&d, stringindex_.at(b.texts[slot]));
        return record(BIFF_LABELSST, d);
      case KIT_CELL_BOOLEAN:
      case KIT_CELL_ERROR: {
        const bool error = b.types[slot] == KIT_CELL_ERROR;
        d.push_back(error ? errorcode(b, slot) : static_cast<char>(x != 0));
        d.push_back(error ? 1 : 0);
        return record(BIFF_BOOLERR, d);
      }
      default:
        return record(BIFF_BLANK, d);
    }
  }

  void window2(bool first) {
    std::string d;
    // Grid lines, headers, zeros shown, automatic grid colour, outline symbols; the
    // first sheet is the selected one.
    kit_put16(&d, first ? 0x06B6 : 0x00B6);
    for (uint32_t v : {0u, 0u, 0x40u, 0u, 0u, 0u}) kit_put16(&d, v);
    kit_put32(&d, 0);
    record(BIFF_WINDOW2, d);
  }

  bool sheet(const kitsheet *s, bool first) {
    bof(kBiffWorksheet);
    std::string dims;
    kit_put32(&dims, s->used ? static_cast<uint32_t>(s->firstrow) : 0);
    kit_put32(&dims, s->used ? static_cast<uint32_t>(s->lastrow) : 0);
    kit_put16(&dims, s->used ? static_cast<uint32_t>(s->firstcol) : 0);
    kit_put16(&dims, s->used ? static_cast<uint32_t>(s->lastcol) : 0);
    kit_put16(&dims, 0);
    record(BIFF_DIMENSIONS, dims);
    kit_eachcell(s, [&](int row, int col, const kitblock &b, int slot) { cell(s, row, col, b, slot); });
    window2(first);
    record(BIFF_EOF, "");
    return true;
  }
};

}  // namespace

int kit_savexls(kitbook *book, const char *path) {
  book->failed = false;
  book->error.clear();
  try {
    std::string stream;
    Writer writer(book);
    if (!writer.write(&stream)) return 0;
    const std::string file = kit_olewritestream(kBiffStreamName, stream);
    stream.clear();
    if (const int err = kvmod_savefile(path, file.data(), file.size()); err != 0)
      return kit_fail(book, std::string("cannot write the file (") + std::strerror(err) + ")");
    return 1;
  } catch (const std::bad_alloc &) {
    return kit_fail(book, "out of memory");
  }
}
