// Loads an xls workbook (BIFF8, and BIFF5 of Excel 5 and 95 with its texts in the
// book's code page and without its names) into the kit's store with a reader of our
// own: the compound file's workbook stream, then its records: sheet names, numbers
// (dates by their cell format), shared and inline strings, booleans, error cells, the
// cached values of formulas (with the tokens of those the writer can keep), the date
// system and the defined names that name one area. Formatting, charts and other
// substreams are passed over. Every count and offset is checked against the data that
// holds it: a damaged file fails its load with a reason.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kitbiff.h"
#include "kitole.h"
#include "kitstore.h"
#include "kvplat_codepage.h"

namespace {

// The largest xls file read: it is held in memory whole while it loads.
constexpr off_t kMaxFileBytes = off_t{256} << 20;
// Sheets and defined names one book may hold: a hostile file of nothing but their
// records fails instead of exhausting the memory.
constexpr size_t kMaxSheets = 65535;
constexpr size_t kMaxNames = 65535;

// One record with the data of the CONTINUE records after it, as pieces.
struct Record {
  uint16_t type = 0;
  std::vector<std::string_view> pieces;
  size_t size() const {
    size_t n = 0;
    for (std::string_view p : pieces) n += p.size();
    return n;
  }
};

class Records {
 public:
  Records(std::string_view stream, size_t at) : stream_(stream), at_(at) {}
  // The next record: 1, 0 at the stream's end (fewer bytes than a record header are
  // padding), -1 for a record cut short.
  int next(Record *record) {
    record->pieces.clear();
    if (stream_.size() - at_ < 4) return 0;
    if (!piece(&record->type, record)) return -1;
    uint16_t type = 0;
    while (at_ + 4 <= stream_.size() && kit_get16(stream_.data() + at_) == BIFF_CONTINUE)
      if (!piece(&type, record)) return -1;
    return 1;
  }
  size_t at() const { return at_; }

 private:
  std::string_view stream_;
  size_t at_;

  bool piece(uint16_t *type, Record *record) {
    if (stream_.size() - at_ < 4) return false;
    *type = kit_get16(stream_.data() + at_);
    const size_t length = kit_get16(stream_.data() + at_ + 2);
    if (stream_.size() - at_ - 4 < length) return false;
    record->pieces.push_back(stream_.substr(at_ + 4, length));
    at_ += 4 + length;
    return true;
  }
};

// Reads a record's fields across its pieces. A string's characters may go on in the
// next piece, which then starts with a new flag byte saying how wide they are there.
class Cursor {
 public:
  explicit Cursor(const Record &record) : pieces_(record.pieces) {}

  bool take(void *to, size_t n) {
    auto *out = static_cast<char *>(to);
    while (n > 0) {
      if (!settle()) return false;
      const size_t k = std::min(n, pieces_[piece_].size() - at_);
      if (out) std::memcpy(out, pieces_[piece_].data() + at_, k), out += k;
      at_ += k, n -= k;
    }
    return true;
  }
  bool skip(size_t n) { return take(nullptr, n); }
  bool u8(uint8_t *v) { return take(v, 1); }
  bool u16(uint16_t *v) {
    char b[2];
    return take(b, 2) && (*v = kit_get16(b), true);
  }
  bool u32(uint32_t *v) {
    char b[4];
    return take(b, 4) && (*v = kit_get32(b), true);
  }
  bool f64(double *v) {
    char b[8];
    return take(b, 8) && (*v = kit_getf64(b), true);
  }
  bool atend() {
    while (piece_ < pieces_.size() && at_ == pieces_[piece_].size()) ++piece_, at_ = 0;
    return piece_ == pieces_.size();
  }

  // count characters, one byte (Latin-1) or two (UTF-16) each as wide says.
  bool chars(size_t count, bool wide, std::u16string *out) {
    while (count > 0) {
      if (at_ == pieces_[piece_].size()) {
        uint8_t flags = 0;
        if (piece_ + 1 >= pieces_.size()) return false;
        ++piece_, at_ = 0;
        if (!u8(&flags)) return false;
        wide = (flags & 1) != 0;
      }
      const size_t width = wide ? 2 : 1;
      const size_t k = std::min(count, (pieces_[piece_].size() - at_) / width);
      if (k == 0) return false;
      const char *p = pieces_[piece_].data() + at_;
      for (size_t i = 0; i < k; ++i)
        out->push_back(wide ? static_cast<char16_t>(kit_get16(p + 2 * i)) : static_cast<unsigned char>(p[i]));
      at_ += k * width, count -= k;
    }
    return true;
  }

 private:
  const std::vector<std::string_view> &pieces_;
  size_t piece_ = 0, at_ = 0;

  bool settle() {
    while (piece_ < pieces_.size() && at_ == pieces_[piece_].size()) ++piece_, at_ = 0;
    return piece_ < pieces_.size();
  }
};

// A string of count characters after its flag byte (the counts of rich-text runs and
// of phonetic data, when the flags announce them, come before the characters and the
// runs and data after them): its UTF-8 text.
bool unicodestring(Cursor &c, size_t count, bool rich, std::string *text) {
  uint8_t flags = 0;
  uint16_t runs = 0;
  uint32_t extra = 0;
  if (!c.u8(&flags)) return false;
  if (rich && (flags & 0x08) && !c.u16(&runs)) return false;
  if (rich && (flags & 0x04) && !c.u32(&extra)) return false;
  std::u16string units;
  if (!c.chars(count, (flags & 1) != 0, &units) || !c.skip(4 * size_t{runs}) || !c.skip(extra)) return false;
  *text = kit_utf16toutf8(units);
  return true;
}

// The texts of a BIFF5 book (Excel 5 and 95): bytes of its code page, as UTF-8. A
// book without a CODEPAGE record is in Windows Latin-1; a code page iconv lacks, or
// bytes it does not take, read as Latin-1.
class ByteTexts {
 public:
  void setcodepage(int codepage) {
    // The platform's table leaves Windows Latin-1 to kvnls's own coder; 0x8000 is the
    // Macintosh code page.
    const char *charset =
        codepage == 1252 ? "WINDOWS-1252" : kvplat::codepage_charset(codepage == 0x8000 ? 10000 : codepage);
    iconv_ = std::make_unique<kvplat::CodepageIconv>();
    if (!charset || !iconv_->open(charset)) iconv_.reset();
  }
  std::string decode(std::string_view bytes) {
    if (!iconv_) setcodepage(1252);
    std::u32string points(bytes.size(), U'\0');
    size_t count = 0;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    std::u16string units;
    if (iconv_ &&
        iconv_->decode(b, bytes.size(), points.data(), points.size(), &count) == kvplat::CodepageIconv::Result::ok) {
      for (size_t i = 0; i < count; ++i) kit_pushutf16(points[i] <= 0x10FFFF ? points[i] : U'\uFFFD', &units);
    } else {
      units.assign(b, b + bytes.size());
    }
    return kit_utf16toutf8(units);
  }

 private:
  std::unique_ptr<kvplat::CodepageIconv> iconv_;
};

// An RK number: a 30-bit integer or the high 30 bits of a double, either maybe
// multiplied by 100.
double rknumber(uint32_t rk) {
  double x = 0;
  if (rk & 0x02) {
    x = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&x, &bits, sizeof x);
  }
  return rk & 0x01 ? x / 100 : x;
}

// Names of the built-in defined names, by their one-character code.
const char *const kBuiltinNames[] = {
    "Consolidate_Area", "Auto_Open", "Auto_Close", "Extract",       "Database",        "Criteria",    "Print_Area",
    "Print_Titles",     "Recorder",  "Data_Form",  "Auto_Activate", "Auto_Deactivate", "Sheet_Title", "_FilterDatabase",
};

struct SheetEntry {
  uint32_t offset = 0;
  uint8_t kind = 0;  // 0 a worksheet; charts, macro and module sheets are passed over
  std::string name;
  int kitindex = -1;
};

struct NameEntry {
  kitname name;
  int itab = 0;  // 1-based sheet of a local name, 0 for the whole book
  std::string tokens;
};

// A reference to sheets through the book's EXTERNSHEET table.
struct SheetRef {
  uint16_t supbook = 0, first = 0, last = 0;
};

std::string quotedsheet(const std::string &name) {
  std::string out = "'";
  for (char c : name) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class Loader {
 public:
  Loader(kitbook *book, std::string_view stream) : book_(book), stream_(stream) {}

  bool load() {
    if (!globals()) return false;
    for (SheetEntry &entry : sheets_)
      if (entry.kind == 0 && !loadsheet(entry)) return false;
    for (NameEntry &entry : names_) addname(entry);
    return !book_->failed;
  }

 private:
  kitbook *book_;
  std::string_view stream_;
  std::vector<SheetEntry> sheets_;
  std::vector<std::string> strings_;
  std::map<int, std::string> formats_;
  std::vector<uint16_t> xfformats_;
  std::vector<bool> datexfs_;
  std::vector<bool> internalbooks_;
  std::vector<SheetRef> refs_;
  std::vector<NameEntry> names_;
  size_t sheetbytes_ = 0;  // of all sheets read so far
  bool biff8_ = true;
  ByteTexts bytetexts_;
  // A formula cell whose text result comes in the next STRING record, with its tokens.
  struct Pending {
    int row = -1, col = 0;
    std::string tokens;
  } pending_;

  bool fail(const std::string &why) { return kit_fail(book_, why) != 0; }

  // A string of count characters: in BIFF8 with its flag byte, in BIFF5 as bytes of the
  // book's code page.
  bool text(Cursor &c, size_t count, std::string *out) {
    if (biff8_) return unicodestring(c, count, false, out);
    std::string bytes(count, '\0');
    if (!c.take(bytes.data(), count)) return false;
    *out = bytetexts_.decode(bytes);
    return true;
  }

  // A string with a 16-bit count, as cells and formula results hold them.
  bool countedstring(Cursor &c, std::string *out) {
    uint16_t count = 0;
    return c.u16(&count) && text(c, count, out);
  }

  // ---- The workbook globals ----

  bool globals() {
    Records records(stream_, 0);
    Record r;
    if (records.next(&r) != 1 || r.type != BIFF_BOF) return fail("the file is no xls workbook");
    Cursor bof(r);
    uint16_t version = 0, kind = 0;
    if (!bof.u16(&version) || !bof.u16(&kind) || (version != kBiff8Version && version != kBiff5Version) ||
        kind != kBiffGlobals)
      return fail("the xls workbook is of an unknown BIFF version");
    biff8_ = version == kBiff8Version;
    for (;;) {
      const int got = records.next(&r);
      if (got < 0) return fail("a record of the xls workbook is cut short");
      if (got == 0 || r.type == BIFF_EOF) break;
      if (!globalrecord(r)) return false;
    }
    int loaded = 0;  // worksheets only
    for (SheetEntry &entry : sheets_)
      if (entry.kind == 0) entry.kitindex = loaded++;
    for (uint16_t format : xfformats_) {
      auto it = formats_.find(format);
      datexfs_.push_back(it != formats_.end() ? kit_isdatecode(it->second) : kit_isbuiltindate(format));
    }
    return true;
  }

  bool globalrecord(const Record &r) {
    Cursor c(r);
    switch (r.type) {
      case BIFF_FILEPASS:
        return fail("the xls workbook is protected by a password");
      case BIFF_DATEMODE: {
        uint16_t mode = 0;
        if (c.u16(&mode)) book_->date1904 = mode == 1;
        return true;
      }
      case BIFF_FORMAT: {
        uint16_t id = 0;
        std::string code;
        uint8_t count = 0;  // a BIFF5 format's count is one byte
        if (c.u16(&id) && (biff8_ ? countedstring(c, &code) : c.u8(&count) && text(c, count, &code)))
          formats_[id] = code;
        return true;
      }
      case BIFF_XF: {
        uint16_t format = 0;
        xfformats_.push_back(c.skip(2) && c.u16(&format) ? format : 0);
        return true;
      }
      case BIFF_BOUNDSHEET:
        return boundsheet(c);
      case BIFF_SST:
        return sharedstrings(c);
      case BIFF_SUPBOOK: {
        uint16_t sheets = 0, mark = 0;
        internalbooks_.push_back(r.size() == 4 && c.u16(&sheets) && c.u16(&mark) && mark == 0x0401);
        return true;
      }
      case BIFF_EXTERNSHEET:
        return externsheet(c);
      case BIFF_CODEPAGE: {
        uint16_t codepage = 0;
        if (!biff8_ && c.u16(&codepage)) bytetexts_.setcodepage(codepage);
        return true;
      }
      case BIFF_NAME:
        if (!biff8_) return true;  // BIFF5 names refer to sheets in another way
        if (names_.size() >= kMaxNames) return fail("the xls workbook has too many defined names");
        definedname(c);
        return true;
      default:
        return true;
    }
  }

  bool boundsheet(Cursor &c) {
    SheetEntry entry;
    uint8_t hidden = 0, count = 0;
    if (!c.u32(&entry.offset) || !c.u8(&hidden) || !c.u8(&entry.kind) || !c.u8(&count) || !text(c, count, &entry.name))
      return fail("a sheet entry of the xls workbook is damaged");
    if (entry.offset >= stream_.size()) return fail("the sheet '" + entry.name + "' lies outside the xls workbook");
    if (sheets_.size() >= kMaxSheets) return fail("the xls workbook has too many sheets");
    sheets_.push_back(std::move(entry));
    return true;
  }

  bool sharedstrings(Cursor &c) {
    if (!c.skip(8)) return fail("the shared strings of the xls workbook are damaged");
    while (!c.atend()) {
      uint16_t count = 0;
      std::string text;
      if (!c.u16(&count) || !unicodestring(c, count, true, &text))
        return fail("the shared strings of the xls workbook are damaged");
      strings_.push_back(std::move(text));
    }
    return true;
  }

  bool externsheet(Cursor &c) {
    uint16_t count = 0;
    if (!c.u16(&count)) return true;
    for (uint16_t i = 0; i < count; ++i) {
      SheetRef ref;
      if (!c.u16(&ref.supbook) || !c.u16(&ref.first) || !c.u16(&ref.last)) break;
      refs_.push_back(ref);
    }
    return true;
  }

  // A defined name; a damaged one is passed over.
  void definedname(Cursor &c) {
    NameEntry entry;
    uint16_t flags = 0, size = 0, itab = 0;
    uint8_t key = 0, count = 0;
    if (!c.u16(&flags) || !c.u8(&key) || !c.u8(&count) || !c.u16(&size) || !c.skip(2) || !c.u16(&itab) || !c.skip(4) ||
        !unicodestring(c, count, false, &entry.name.name))
      return;
    entry.tokens.resize(size);
    if (!c.take(entry.tokens.data(), size)) return;
    if (flags & 0x0020) {  // built in: the name is a one-character code
      const auto code = static_cast<unsigned char>(entry.name.name.empty() ? 0xFF : entry.name.name[0]);
      if (entry.name.name.size() != 1 || code >= std::size(kBuiltinNames)) return;
      entry.name.name = std::string("_xlnm.") + kBuiltinNames[code];
    }
    entry.name.hidden = (flags & 0x0001) != 0;
    entry.itab = itab;
    names_.push_back(std::move(entry));
  }

  // ---- Defined names ----

  // The formula of a name whose tokens are one reference to an area or a cell of one
  // sheet of this book ("'Data'!$A$1:$C$5", "'Data'!$B:$C"); "" for any other.
  std::string areaformula(const std::string &tokens) const {
    const char *t = tokens.data();
    if (tokens.empty() || (t[0] & 0x80) || !(t[0] & 0x60)) return "";
    const int token = t[0] & 0x1F;
    const bool area = token == 0x1B && tokens.size() == 11;
    if (!area && !(token == 0x1A && tokens.size() == 7)) return "";
    const int sheet = refsheet(kit_get16(t + 1));
    if (sheet < 0) return "";
    const int r1 = kit_get16(t + 3), r2 = area ? kit_get16(t + 5) : r1;
    const int c1 = kit_get16(t + (area ? 7 : 5)) & 0xFF, c2 = area ? kit_get16(t + 9) & 0xFF : c1;
    const bool wholecols = r1 == 0 && r2 == kBiffMaxRows - 1, wholerows = c1 == 0 && c2 == kBiffMaxCols - 1;
    auto end = [&](int row, int col) {
      return (wholerows ? "" : "$" + kit_columnname(col)) + (wholecols ? "" : "$" + std::to_string(row + 1));
    };
    if (wholecols && wholerows) return "";
    return quotedsheet(book_->sheets.size() > static_cast<size_t>(sheet) ? book_->sheets[sheet]->name : "") + "!" +
           end(r1, c1) + ":" + end(r2, c2);
  }

  void addname(NameEntry &entry) {
    entry.name.scope = -1;
    if (entry.itab > 0) {
      const size_t sheet = static_cast<size_t>(entry.itab - 1);
      if (sheet >= sheets_.size() || sheets_[sheet].kitindex < 0) return;  // a sheet not loaded
      entry.name.scope = sheets_[sheet].kitindex;
    }
    entry.name.formula = areaformula(entry.tokens);
    kit_addname(book_, std::move(entry.name));
  }

  // ---- Sheets ----

  bool loadsheet(SheetEntry &entry) {
    kitsheet *sheet = kit_appendsheet(book_, entry.name);
    if (!sheet) return false;
    Records records(stream_, entry.offset);
    Record r;
    if (records.next(&r) != 1 || r.type != BIFF_BOF)
      return fail("the sheet '" + entry.name + "' does not start where the xls workbook says");
    int depth = 0;  // inside the substreams of embedded charts
    pending_ = Pending{};
    for (;;) {
      const int got = records.next(&r);
      if (got < 0) return fail("a record of the xls workbook is cut short");
      // Sheets have records of their own: sheets that share theirs would make the load
      // read the stream once for each.
      if (sheetbytes_ + (records.at() - entry.offset) > stream_.size())
        return fail("the sheets of the xls workbook overlap");
      if (got == 0 || (r.type == BIFF_EOF && depth-- == 0)) break;  // a sheet may end with the stream
      if (r.type == BIFF_BOF) ++depth;
      if (depth == 0 && !cell(sheet, r)) return false;
    }
    sheetbytes_ += records.at() - entry.offset;
    return true;
  }

  bool number(kitsheet *sheet, int row, int col, uint16_t xf, double x) {
    if (!kitwritenum(sheet, row, col, x)) return false;
    if (xf < datexfs_.size() && datexfs_[xf]) kit_setdate(sheet, row, col, true);
    return true;
  }

  bool boolorerror(kitsheet *sheet, int row, int col, uint8_t value, bool error) {
    if (!error) return kitwritebool(sheet, row, col, value) == 1;
    const char *text = kit_bifferrortext(value);
    return kit_writeerror(sheet, row, col, text ? text : "#N/A") == 1;
  }

  bool damaged(const kitsheet *sheet) { return fail("a cell record of the sheet '" + sheet->name + "' is damaged"); }

  // One record of a sheet: a cell is stored, anything else passed over.
  bool cell(kitsheet *sheet, const Record &r) {
    Cursor c(r);
    uint16_t row = 0, col = 0, xf = 0;
    switch (r.type) {
      case BIFF_NUMBER:
      case BIFF_RK:
      case BIFF_LABELSST:
      case BIFF_LABEL:
      case BIFF_RSTRING:
      case BIFF_BOOLERR:
      case BIFF_FORMULA:
        if (!c.u16(&row) || !c.u16(&col) || !c.u16(&xf)) return damaged(sheet);
        pending_ = Pending{};
        break;
      case BIFF_MULRK:
        pending_ = Pending{};
        return multiplerk(sheet, c, r.size());
      case BIFF_STRING:
        return formulastring(sheet, c);
      default:
        return true;
    }
    double x = 0;
    uint32_t value = 0;
    uint8_t flag = 0, error = 0;
    std::string text;
    switch (r.type) {
      case BIFF_NUMBER:
        return c.f64(&x) ? number(sheet, row, col, xf, x) : damaged(sheet);
      case BIFF_RK:
        return c.u32(&value) ? number(sheet, row, col, xf, rknumber(value)) : damaged(sheet);
      case BIFF_LABELSST:
        if (!c.u32(&value)) return damaged(sheet);
        if (value >= strings_.size()) return fail("a shared-string index is out of range");
        return kitwritestr(sheet, row, col, strings_[value].c_str()) == 1;
      case BIFF_LABEL:
      case BIFF_RSTRING:
        return countedstring(c, &text) ? kitwritestr(sheet, row, col, text.c_str()) == 1 : damaged(sheet);
      case BIFF_BOOLERR:
        return c.u8(&flag) && c.u8(&error) ? boolorerror(sheet, row, col, flag, error != 0) : damaged(sheet);
      default:
        return formula(sheet, c, row, col, xf);
    }
  }

  bool multiplerk(kitsheet *sheet, Cursor &c, size_t size) {
    uint16_t row = 0, col = 0, xf = 0;
    uint32_t rk = 0;
    if (size < 6 || !c.u16(&row) || !c.u16(&col)) return damaged(sheet);
    for (size_t i = 0; i < (size - 6) / 6; ++i)
      if (!c.u16(&xf) || !c.u32(&rk) || !number(sheet, row, col + static_cast<int>(i), xf, rknumber(rk))) return false;
    return true;
  }

  // A formula's cached value: a number, or (marked by 0xFFFF in its last two bytes) a
  // boolean, an error, an empty text or a text that the next STRING record holds. Its
  // tokens are kept for the save when they depend on no record that the writer
  // rewrites.
  bool formula(kitsheet *sheet, Cursor &c, int row, int col, uint16_t xf) {
    char value[8];
    uint16_t flags = 0, size = 0;
    uint32_t chain = 0;
    if (!c.take(value, sizeof value) || !c.u16(&flags) || !c.u32(&chain) || !c.u16(&size)) return damaged(sheet);
    std::string tokens(size, '\0'), extra;
    if (!c.take(tokens.data(), size)) return damaged(sheet);
    for (char b = 0; c.u8(reinterpret_cast<uint8_t *>(&b));) extra += b;
    // Kept only where they fit one record again (a damaged record may go on in
    // CONTINUE records).
    const bool kept = 22 + tokens.size() + extra.size() <= kBiffMaxRecordData && keeptokens(&tokens);
    // Kept as the record has them: their size, the tokens, the data of array constants.
    std::string stored;
    if (kept) kit_put16(&stored, size), stored += tokens + extra;
    bool good = true;
    if (kit_get16(value + 6) != 0xFFFF) {
      good = number(sheet, row, col, xf, kit_getf64(value));
    } else if (value[0] == 0) {
      pending_ = Pending{row, col, stored};
      return true;
    } else if (value[0] == 1 || value[0] == 2) {
      good = boolorerror(sheet, row, col, static_cast<uint8_t>(value[2]), value[0] == 2);
    } else if (value[0] == 3) {
      good = kitwritestr(sheet, row, col, "") == 1;
    } else {
      return true;  // no value known
    }
    if (good && kept) kit_setbifftokens(sheet, row, col, stored);
    return good;
  }

  bool formulastring(kitsheet *sheet, Cursor &c) {
    const Pending cell = std::move(pending_);
    pending_ = Pending{};
    if (cell.row < 0) return true;
    std::string text;
    if (!countedstring(c, &text)) return damaged(sheet);
    if (!kitwritestr(sheet, cell.row, cell.col, text.c_str())) return false;
    if (!cell.tokens.empty()) kit_setbifftokens(sheet, cell.row, cell.col, cell.tokens);
    return true;
  }

  // The bytes after a token's first: its size, or -1 for a token whose meaning lies in
  // records the writer does not keep (shared and array formulas, data tables, names,
  // calls of add-in functions, array constants) or that the tokens cut short.
  static int tokensize(const std::string &t, size_t i) {
    const auto ptg = static_cast<uint8_t>(t[i]);
    auto byte = [&](size_t k) { return i + k < t.size() ? static_cast<uint8_t>(t[i + k]) : 0; };
    if (ptg >= 0x03 && ptg <= 0x16) return 0;  // operators, parentheses, a missing argument
    switch (ptg) {
      case 0x17:  // a text: count, flags, characters
        return 2 + byte(1) * ((byte(2) & 1) ? 2 : 1);
      case 0x19:  // an attribute; a choice carries its jump table
        return 3 + ((byte(1) & 0x04) ? (byte(2) + 256 * byte(3) + 1) * 2 : 0);
      case 0x1C:
      case 0x1D:
        return 1;  // an error, a boolean
      case 0x1E:
        return 2;  // an integer
      case 0x1F:
        return 8;  // a number
      default:
        break;
    }
    if (ptg < 0x20 || ptg >= 0x80) return -1;
    switch (ptg & 0x1F) {
      case 0x01:
        return 2;  // a function
      case 0x02:
        return (byte(2) + 256 * byte(3)) % 0x8000 == 0xFF ? -1 : 3;  // a function of so many arguments
      case 0x04:
      case 0x0A:
      case 0x0C:
        return 4;  // a cell
      case 0x05:
      case 0x0B:
      case 0x0D:
        return 8;  // an area
      case 0x07:
      case 0x08:
        return 6;
      case 0x09:
        return 2;
      case 0x1A:
      case 0x1C:
        return 6;  // a cell of a sheet
      case 0x1B:
      case 0x1D:
        return 10;  // an area of a sheet
      default:
        return -1;
    }
  }

  // Whether the tokens can be kept; references to sheets then get the numbers the
  // writer's reference table gives them (the sheet's index).
  bool keeptokens(std::string *tokens) const {
    if (!biff8_) return false;  // BIFF5 tokens differ
    for (size_t i = 0; i < tokens->size();) {
      const int size = tokensize(*tokens, i);
      if (size < 0 || i + 1 + static_cast<size_t>(size) > tokens->size()) return false;
      const int kind = static_cast<uint8_t>((*tokens)[i]) & 0x1F;
      if ((*tokens)[i] & 0x60 && kind >= 0x1A && kind <= 0x1D) {
        const int sheet = refsheet(kit_get16(tokens->data() + i + 1));
        if (sheet < 0) return false;
        (*tokens)[i + 1] = static_cast<char>(sheet & 0xFF);
        (*tokens)[i + 2] = static_cast<char>(sheet >> 8);
      }
      i += 1 + static_cast<size_t>(size);
    }
    return true;
  }

  // The loaded sheet a reference entry names alone, or -1.
  int refsheet(uint16_t ixti) const {
    if (ixti >= refs_.size()) return -1;
    const SheetRef &ref = refs_[ixti];
    if (ref.first != ref.last || ref.first >= sheets_.size()) return -1;
    if (ref.supbook >= internalbooks_.size() || !internalbooks_[ref.supbook]) return -1;
    return sheets_[ref.first].kitindex;
  }
};

bool readfile(kitbook *book, const char *path, std::string *bytes) {
  struct stat st {};
  if (stat(path, &st) != 0) return kit_fail(book, std::string("can't open file (") + std::strerror(errno) + ")");
  if (st.st_size > kMaxFileBytes) return kit_fail(book, "the xls file is too large");
  FILE *f = std::fopen(path, "rb");
  if (!f) return kit_fail(book, std::string("can't open file (") + std::strerror(errno) + ")");
  bytes->resize(static_cast<size_t>(st.st_size));
  const size_t got = std::fread(bytes->data(), 1, bytes->size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return kit_fail(book, "cannot read the xls file");
  bytes->resize(got);
  return true;
}

}  // namespace

int kit_loadxls(kitbook *book, const char *path) {
  try {
    std::string file, stream, error;
    if (!readfile(book, path, &file)) return 0;
    // Excel 5 and 95 (BIFF5) name the stream "Book".
    std::string why;
    if (!kit_olereadstream(file, kBiffStreamName, &stream, &error) && !kit_olereadstream(file, "Book", &stream, &why))
      return kit_fail(book, "the xls workbook is damaged: " + error);
    file.clear();
    file.shrink_to_fit();
    Loader loader(book, stream);
    return loader.load() ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return kit_fail(book, "out of memory");
  } catch (const std::length_error &) {
    return kit_fail(book, "out of memory");
  }
}
