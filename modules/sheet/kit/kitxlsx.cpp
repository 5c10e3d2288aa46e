// Loads an xlsx workbook into the kit's store: the package's parts are streamed out of
// the zip archive (minizip) through expat, never held whole. Each part and the whole
// book have a cap on the bytes they may decompress to, so that a small hostile archive
// cannot fill the memory; every reference and index read is checked.
#include <expat.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "kitpackage.h"

// Turns a package of XML parts into sheets, cells and names of a kitbook. kit_loadxlsx opens a
// Package, and loadparts sends one part after another through Package::parse, each with its own
// PartHandler to collect or store what the part holds. Relationships lead to the workbook, then to
// strings, styles and sheets; strings and styles must come before the sheets, because cells look
// them up while they stream. A handler stops its parse through fail, feed turns that into the
// book's error text, and the load returns 0. On success the open archive passes to the book.
int64_t kit_maxpartbytes = int64_t{256} << 20;
int64_t kit_maxbookbytes = int64_t{1} << 30;

namespace {

// Size of one read. The byte caps are tested after a read, so a part can exceed them by less than
// one chunk before it is refused.
constexpr size_t kChunk = 64 * 1024;

// Compares local names, so "id" finds an attribute written as "r:id". The result points into
// expat's own memory and holds just for the current callback; copy it to keep it.
const char *attribute(const char **atts, const char *name) {
  for (; atts && atts[0]; atts += 2)
    if (std::strcmp(kit_localname(atts[0]), name) == 0) return atts[1];
  return nullptr;
}

bool truthy(const char *value) { return value && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0); }

// The whole text must be one int: blanks, a leading "+", trailing characters and overflow all give
// false. With "12a" the value has already become 12 when false is returned, so callers must not
// use it after a failure.
bool parseint(const std::string &text, int *value) {
  const char *end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && p == end;
}

// Trims blanks and one "+" first, since from_chars accepts neither, and does not depend on the
// locale's decimal sign.
bool parsenumber(std::string text, double *value) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  if (start < text.size() && text[start] == '+') ++start;
  const char *end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data() + start, end, *value);
  // from_chars also reads "inf" and "nan"; the isfinite test keeps them out of the store.
  return ec == std::errc() && p == end && start < text.size() && std::isfinite(*value);
}

int hexdigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting bit 0x20 folds upper case onto lower case, so 'A' (0x41) becomes 'a' (0x61) and gives
  // 10.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// Three bytes are the longest form needed, as the code comes from four hex digits and is at most
// 0xFFFF. For example, 0x20AC becomes E2 82 AC.
void appendutf8(std::string &out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | code >> 6);
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | code >> 12);
    out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A cell text with its escapes undone: "_xHHHH_" stands for the character HHHH (how
// workbooks carry control characters, which XML cannot). Surrogates stay as written.
std::string unescaped(const std::string &text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape takes seven characters, from i to i + 6, so the length is tested before the
    // closing underscore is read.
    if (text.compare(i, 2, "_x") == 0 && i + 6 < text.size() && text[i + 6] == '_') {
      unsigned code = 0;
      bool hex = true;
      for (size_t k = i + 2; k < i + 6 && hex; ++k) {
        const int d = hexdigit(text[k]);
        // A bad digit ends the loop and leaves code meaningless; hex is therefore tested before
        // code below.
        hex = d >= 0;
        code = code * 16 + static_cast<unsigned>(d);
      }
      // Code 0 also stays as written, since the texts go to the store as C strings and a zero
      // would cut them short.
      if (hex && code != 0 && (code < 0xD800 || code > 0xDFFF)) {
        appendutf8(out, code);
        // With the loop's own step this passes the whole escape, and the output is not scanned
        // again: "_x005F_x000D_" gives "_" and then the plain rest, so the result is the literal
        // text "_x000D_".
        i += 6;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// One part's reader: the element events of a part, without namespace prefixes.
struct PartHandler {
  XML_Parser parser = nullptr;
  std::string error;  // set by a handler to stop the parse
  virtual ~PartHandler() = default;
  virtual void start(const char *name, const char **atts) = 0;
  virtual void end(const char *name) = 0;
  virtual void text(const char *, int) {}
  // Keeps the first reason, because expat may still deliver some callbacks after a stop. The parse
  // cannot be resumed, and XML_Parse then reports an error, which feed replaces with this text.
  void fail(std::string why) {
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL onstart(void *data, const char *name, const char **atts) {
  // The void pointer must have been set from a PartHandler pointer, as parse does; passing the
  // address of a derived type could break this cast.
  static_cast<PartHandler *>(data)->start(kit_localname(name), atts);
}
void XMLCALL onend(void *data, const char *name) { static_cast<PartHandler *>(data)->end(kit_localname(name)); }
void XMLCALL ontext(void *data, const char *s, int len) { static_cast<PartHandler *>(data)->text(s, len); }
// A package part never needs a document type: refusing it keeps entity expansion out.
void XMLCALL ondoctype(void *data, const char *, const char *, const char *, int) {
  static_cast<PartHandler *>(data)->fail("document types are not allowed");
}

class Package {
 public:
  explicit Package(kitbook *book) : book_(book) {}

  bool open(const char *path) {
    // The source is owned from here on, so a load that fails later leaves it to the deleter of
    // source_.
    source_.reset(new kitsource);
    if (!kit_opensource(source_.get(), path)) return kit_fail(book_, "the file is no valid zip archive");
    zip_ = source_->zip;
    return true;
  }
  // The 2 asks minizip for a comparison that ignores case. A hit also makes the part the archive's
  // current file, which parse relies on when it opens it.
  bool has(const std::string &part) { return unzLocateFile(zip_, part.c_str(), 2) == UNZ_OK; }
  // The open archive, for the book to keep.
  kitsource *release() { return zip_ = nullptr, source_.release(); }
  // Streams the part through the handler: false after the error text.
  bool parse(const std::string &part, PartHandler &handler);

 private:
  bool feed(const std::string &part, PartHandler &handler, XML_Parser parser);
  kitbook *book_;
  std::unique_ptr<kitsource, kitsourceclose> source_;
  unzFile zip_ = nullptr;  // the source's archive
  // Decompressed bytes of all parts parsed so far; it is not reset between parts, so the cap on
  // the book covers their sum.
  int64_t total_ = 0;
};

bool Package::parse(const std::string &part, PartHandler &handler) {
  if (!has(part)) return kit_fail(book_, "the workbook has no part '" + part + "'");
  if (unzOpenCurrentFile(zip_) != UNZ_OK) return kit_fail(book_, "cannot read the part '" + part + "'");
  XML_Parser parser = XML_ParserCreate("UTF-8");
  bool good = parser != nullptr;
  if (good) {
    handler.parser = parser;
    XML_SetUserData(parser, &handler);
    XML_SetElementHandler(parser, onstart, onend);
    XML_SetCharacterDataHandler(parser, ontext);
    XML_SetStartDoctypeDeclHandler(parser, ondoctype);
    good = feed(part, handler, parser);
    XML_ParserFree(parser);
  } else {
    kit_fail(book_, "out of memory");
  }
  // Closing is also where minizip reports a checksum mismatch, once the part was read to its end.
  // After an earlier failure the result is ignored, so that the first error text stays.
  const int closed = unzCloseCurrentFile(zip_);
  if (good && closed != UNZ_OK) return kit_fail(book_, "the part '" + part + "' is damaged");
  return good;
}

bool Package::feed(const std::string &part, PartHandler &handler, XML_Parser parser) {
  std::vector<char> chunk(kChunk);
  int64_t bytes = 0;
  for (;;) {
    // Returns the bytes read, 0 at the end of the part, or a negative error code.
    const int got = unzReadCurrentFile(zip_, chunk.data(), static_cast<unsigned>(chunk.size()));
    if (got < 0) return kit_fail(book_, "the part '" + part + "' is damaged");
    bytes += got;
    total_ += got;
    // Tested before the chunk reaches expat, so no handler sees data beyond a cap.
    if (bytes > kit_maxpartbytes || total_ > kit_maxbookbytes)
      return kit_fail(book_, "the part '" + part + "' decompresses to too many bytes");
    // The empty last read is passed on as the final call; this is how expat notices a part that
    // ends inside an element.
    if (XML_Parse(parser, chunk.data(), got, got == 0) == XML_STATUS_ERROR || !handler.error.empty()) {
      // The handler's reason goes first, since after a stop expat itself would merely say that
      // parsing was aborted.
      if (!handler.error.empty()) return kit_fail(book_, "the part '" + part + "': " + handler.error);
      if (!book_->error.empty() && book_->failed) return false;  // a store failure stopped the parse
      return kit_fail(book_, "the part '" + part + "' is no well-formed XML: line " +
                                 std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
                                 XML_ErrorString(XML_GetErrorCode(parser)));
    }
    if (got == 0) return true;
  }
}

// ---- Relationships ----

struct Relationship {
  std::string type, target;
};

struct RelsHandler : PartHandler {
  std::map<std::string, Relationship> byid;
  void start(const char *name, const char **atts) override {
    if (std::strcmp(name, "Relationship") != 0) return;
    const char *id = attribute(atts, "Id"), *type = attribute(atts, "Type"), *target = attribute(atts, "Target");
    // A relationship without a type is kept, as sheets are looked up by id alone. A repeated id
    // replaces the earlier entry.
    if (id && target) byid[id] = {type ? type : "", target};
  }
  void end(const char *) override {}
  // The first target whose type ends with the suffix, or "".
  std::string oftype(const char *suffix) const {
    const size_t n = std::strlen(suffix);
    // The map is walked in the order of the ids as strings, not in document order, so "rId10"
    // comes before "rId2".
    for (const auto &[id, r] : byid)
      if (r.type.size() >= n && r.type.compare(r.type.size() - n, n, suffix) == 0) return r.target;
    return "";
  }
};

// ---- Workbook ----

struct SheetEntry {
  std::string name, rid;
};

struct WorkbookHandler : PartHandler {
  std::vector<SheetEntry> sheets;
  std::vector<kitname> names;
  bool date1904 = false;
  bool innames = false;
  // Points into names while a definedName is open. A push_back may move the entries, so it is set
  // again after each one and cleared at the end tag.
  kitname *current = nullptr;

  void start(const char *name, const char **atts) override {
    if (std::strcmp(name, "workbookPr") == 0) {
      date1904 = truthy(attribute(atts, "date1904"));
    } else if (std::strcmp(name, "sheet") == 0) {
      // "id" is the relationship id that leads to the sheet's part. The sheet's own number is in
      // another attribute and is not read.
      const char *n = attribute(atts, "name"), *id = attribute(atts, "id");
      if (!n || !id) return fail("a sheet has no name or relationship");
      sheets.push_back({n, id});
    } else if (std::strcmp(name, "definedName") == 0) {
      const char *n = attribute(atts, "name");
      // A name without a name attribute is skipped, and its text is dropped because current stays
      // null.
      if (!n) return;
      kitname entry;
      entry.name = n;
      entry.hidden = truthy(attribute(atts, "hidden"));
      if (const char *local = attribute(atts, "localSheetId"); local && !parseint(local, &entry.scope))
        return fail("a defined name has a bad sheet index");
      names.push_back(std::move(entry));
      current = &names.back();
    }
  }
  void end(const char *name) override {
    if (std::strcmp(name, "definedName") == 0) current = nullptr;
  }
  void text(const char *s, int len) override {
    // Expat may split one text over several calls, hence the append.
    if (current) current->formula.append(s, static_cast<size_t>(len));
  }
};

// ---- Shared strings ----

// Rich runs joined; phonetic runs (rPh) left out.
struct StringsHandler : PartHandler {
  // All strings lie end to end in one buffer, and ends holds where each one stops. "ab", "" and
  // "cde" give the ends 2, 2 and 5.
  std::string pool;
  std::vector<size_t> ends;
  bool initem = false, intext = false;
  size_t itemstart = 0;  // of the current item in the pool
  int phonetic = 0;

  void start(const char *name, const char **) override {
    if (std::strcmp(name, "si") == 0) initem = true, itemstart = pool.size();
    if (std::strcmp(name, "rPh") == 0) ++phonetic;
    // Text counts inside an item and outside phonetic runs. White space between the elements is
    // dropped, as intext is false there.
    if (std::strcmp(name, "t") == 0) intext = initem && phonetic == 0;
  }
  void end(const char *name) override {
    if (std::strcmp(name, "t") == 0) intext = false;
    if (std::strcmp(name, "rPh") == 0 && phonetic > 0) --phonetic;
    if (std::strcmp(name, "si") == 0 && initem) {
      initem = false;
      // Escapes are undone once the item is complete, because one may be split between two text
      // calls.
      pool.replace(itemstart, std::string::npos, unescaped(pool.substr(itemstart)));
      // An empty item gets an end too; otherwise later strings would no longer match their
      // indexes.
      ends.push_back(pool.size());
    }
  }
  void text(const char *s, int len) override {
    if (intext) pool.append(s, static_cast<size_t>(len));
  }
  size_t count() const { return ends.size(); }
  // The index must be below count(), which storecell tests first. In the example of the pool,
  // at(2) starts at 2 and takes 5 - 2 = 3 characters.
  std::string at(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return pool.substr(begin, ends[i] - begin);
  }
};

// ---- Styles ----

struct StylesHandler : PartHandler {
  std::map<int, std::string> formats;
  std::vector<int> xfs;  // number format of each cell format
  bool incellxfs = false;

  void start(const char *name, const char **atts) override {
    if (std::strcmp(name, "numFmt") == 0) {
      const char *id = attribute(atts, "numFmtId"), *code = attribute(atts, "formatCode");
      int n = 0;
      if (id && code && parseint(id, &n)) formats[n] = code;
    } else if (std::strcmp(name, "cellXfs") == 0) {
      incellxfs = true;
    } else if (std::strcmp(name, "xf") == 0 && incellxfs) {
      // An xf elsewhere in the part is passed over, because a cell's style index counts the
      // entries of cellXfs.
      int n = 0;
      const char *id = attribute(atts, "numFmtId");
      // An xf with no usable format id still adds an entry, 0, so that the positions stay aligned
      // with the cells' indexes.
      xfs.push_back(id && parseint(id, &n) ? n : 0);
    }
  }
  void end(const char *name) override {
    if (std::strcmp(name, "cellXfs") == 0) incellxfs = false;
  }
  std::vector<bool> dateflags() const {
    std::vector<bool> flags;
    for (int id : xfs) {
      auto it = formats.find(id);
      // A format code given in the workbook wins over the built-in meaning of the same id. Looking
      // it up after the parse makes the order of the two lists irrelevant.
      flags.push_back(it != formats.end() ? kit_isdatecode(it->second) : kit_isbuiltindate(id));
    }
    return flags;
  }
};

// ---- Worksheets ----

// An ISO 8601 date and time of a "d" cell as a date number: false when it is none.
bool isodate(kitbook *book, const std::string &text, double *value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  const int n = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  // Three fields are enough: "2024-03-05" has n = 3 and its time stays 0:00:00, while "2024-03"
  // has n = 2 and is refused.
  if (n < 3 || y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 59)
    return false;
  *value = kitdatepack(book, y, mo, d, h, mi, s, 0);
  return *value >= 0;
}

// The error values of a workbook. The writer can give a formula no cached error value,
// so an error cell is saved as a formula with the error as its cached text, which a load
// turns back into an error cell.
bool errorliteral(const std::string &text) {
  static const char *const kErrors[] = {"#NULL!", "#DIV/0!", "#VALUE!", "#REF!",
                                        "#NAME?", "#NUM!",   "#N/A",    "#GETTING_DATA"};
  for (const char *e : kErrors)
    if (text == e) return true;
  return false;
}

struct SheetHandler : PartHandler {
  kitsheet *sheet;
  // This and dates are references to objects of loadparts, which must outlive the handler.
  const StringsHandler &strings;
  const std::vector<bool> &dates;
  // Zero-based position of the last cell or row seen, -1 before the first; elements without a
  // reference continue from it.
  int row = -1, col = -1;
  bool incell = false;
  std::string type, value, formula;
  int style = 0;
  std::string *target = nullptr;  // the text being collected
  int inlinetext = 0, phonetic = 0;

  SheetHandler(kitsheet *s, const StringsHandler &st, const std::vector<bool> &d) : sheet(s), strings(st), dates(d) {}

  // Rows are the cell table's children and cells the rows' (as the saver finds them):
  // elements of those names elsewhere (extensions) hold no cells.
  int depth = 0;
  bool indata = false;

  void start(const char *name, const char **atts) override {
    // The level before the increment, with the root at 0. end decrements first, so both tags of an
    // element see the same level.
    const int level = depth++;
    if (level == 1 && std::strcmp(name, "sheetData") == 0) indata = true;
    if (indata && level == 2 && std::strcmp(name, "row") == 0) return startrow(attribute(atts, "r"));
    if (indata && level == 3 && std::strcmp(name, "c") == 0) return startcell(atts);
    if (!incell) return;
    if (std::strcmp(name, "v") == 0) target = &value;
    if (std::strcmp(name, "f") == 0) target = &formula;
    if (std::strcmp(name, "rPh") == 0) ++phonetic;
    // An inline string may hold several runs; each sets the same target without clearing it, so
    // their texts are joined in value.
    if (std::strcmp(name, "t") == 0 && phonetic == 0) target = &value, inlinetext = 1;
  }
  void end(const char *name) override {
    const int level = --depth;
    if (level == 1 && std::strcmp(name, "sheetData") == 0) indata = false;
    if (level == 3 && std::strcmp(name, "c") == 0 && incell) return endcell();
    if (std::strcmp(name, "rPh") == 0 && phonetic > 0) --phonetic;
    // Stops collecting, so white space between a cell's children does not get into its value or
    // formula.
    if (std::strcmp(name, "v") == 0 || std::strcmp(name, "f") == 0 || std::strcmp(name, "t") == 0) target = nullptr;
  }
  void text(const char *s, int len) override {
    if (target) target->append(s, static_cast<size_t>(len));
  }

  void startrow(const char *r) {
    int n = 0;
    if (!r) {
      // Row is zero-based and n one-based: after row = 4, the fifth row, the next one is n = 6. At
      // the start, -1 gives 1.
      n = row + 2;
    } else if (!parseint(r, &n)) {
      return fail("a row has a bad number");
    }
    if (n < 1 || n > kKitMaxRows) return fail("a row lies outside the sheet");
    row = n - 1;
    // The first cell without a reference then lands in column 0, as startcell increments first.
    col = -1;
  }

  void startcell(const char **atts) {
    if (row < 0) row = 0;
    if (const char *r = attribute(atts, "r")) {
      int cr = 0, cc = 0;
      if (!kit_cellref(r, &cr, &cc)) return fail(std::string("bad cell reference '") + r + "'");
      // The reference decides alone, even over the number of the enclosing row.
      row = cr, col = cc;
    } else if (++col >= kKitMaxCols) {
      return fail("a cell lies outside the sheet");
    }
    const char *t = attribute(atts, "t");
    type = t ? t : "n";
    const char *s = attribute(atts, "s");
    // The reset to 0 also covers a partly read number, which parseint leaves behind.
    if (!s || !parseint(s, &style)) style = 0;
    // One handler serves every cell of the sheet, so what the previous cell left must go.
    value.clear(), formula.clear();
    incell = true, inlinetext = 0, phonetic = 0;
  }

  void endcell() {
    incell = false;
    target = nullptr;
    if (!storecell()) {
      // When the store has failed, the book already has its error and feed returns without adding
      // one. The parser must then be stopped here, since fail is not called.
      if (error.empty() && !sheet->book->failed) fail("a cell has a bad value");
      XML_StopParser(parser, XML_FALSE);
      return;
    }
    // The value goes in first, then the formula is added to the same position.
    if (!formula.empty()) kit_setformula(sheet, row, col, formula);
  }

  // The cell's value into the store: false on a bad value or a failed write.
  bool storecell() {
    if (type == "s") {
      // A missing or empty value fails parseint, so such a cell is refused rather than read as
      // string 0.
      int index = -1;
      if (!parseint(value, &index) || index < 0 || static_cast<size_t>(index) >= strings.count())
        return (fail("a shared-string index is out of range"), false);
      return kitwritestr(sheet, row, col, strings.at(static_cast<size_t>(index)).c_str()) == 1;
    }
    if (type == "str" && errorliteral(value)) return kit_writeerror(sheet, row, col, value.c_str()) == 1;
    if (type == "str" || type == "inlineStr") return kitwritestr(sheet, row, col, unescaped(value).c_str()) == 1;
    if (type == "b") return kitwritebool(sheet, row, col, value == "1" || value == "true") == 1;
    if (type == "e") return kit_writeerror(sheet, row, col, value.c_str()) == 1;
    double x = 0;
    if (type == "d") {
      if (!isodate(sheet->book, value, &x)) return (fail("a date cell has a bad value"), false);
      return kitwritenum(sheet, row, col, x) == 1 && (kit_setdate(sheet, row, col, true), true);
    }
    if (type != "n") return (fail("a cell has an unknown type '" + type + "'"), false);
    // A formula without a cached value goes on instead, and is stored with the number 0.
    if (value.empty() && formula.empty()) return true;  // a blank cell: formatting only
    if (!value.empty() && !parsenumber(value, &x)) return (fail("a number cell has a bad value"), false);
    if (!kitwritenum(sheet, row, col, x)) return false;
    // Style 0 is never taken as a date, and an index past the list leaves a plain number instead
    // of failing the load.
    if (style > 0 && static_cast<size_t>(style) < dates.size() && dates[static_cast<size_t>(style)])
      kit_setdate(sheet, row, col, true);
    return true;
  }
};

// The sheet's relationship target, or "" after the error text.
std::string sheetpart(kitbook *book, const RelsHandler &rels, const std::string &folder, const SheetEntry &entry) {
  auto it = rels.byid.find(entry.rid);
  if (it == rels.byid.end()) return kit_fail(book, "the sheet '" + entry.name + "' has no part"), "";
  return kit_resolvetarget(folder, it->second.target);
}

bool loadparts(kitbook *book, Package &zip, std::string *workbookpart) {
  RelsHandler root;
  // Used when the package has no root relationships, or none of them names a workbook.
  std::string workbook = "xl/workbook.xml";
  if (zip.has("_rels/.rels")) {
    if (!zip.parse("_rels/.rels", root)) return false;
    if (std::string target = root.oftype("/officeDocument"); !target.empty()) workbook = kit_resolvetarget("", target);
  }
  *workbookpart = workbook;
  WorkbookHandler wb;
  if (!zip.parse(workbook, wb)) return false;
  const std::string folder = kit_folderof(workbook);
  RelsHandler rels;
  // This part is required, as the sheets can be found through it alone. Strings and styles are
  // optional: without strings, a cell that refers to one fails its range test.
  if (!zip.parse(kit_relspart(workbook), rels)) return false;
  StringsHandler strings;
  if (std::string target = rels.oftype("/sharedStrings"); !target.empty())
    if (!zip.parse(kit_resolvetarget(folder, target), strings)) return false;
  StylesHandler styles;
  if (std::string target = rels.oftype("/styles"); !target.empty())
    if (!zip.parse(kit_resolvetarget(folder, target), styles)) return false;
  const std::vector<bool> dates = styles.dateflags();
  // Set before the sheets are read, because isodate hands the book to kitdatepack while their
  // cells stream in.
  book->date1904 = wb.date1904;
  for (const SheetEntry &entry : wb.sheets) {
    const std::string part = sheetpart(book, rels, folder, entry);
    kitsheet *sheet = part.empty() ? nullptr : kit_appendsheet(book, entry.name);
    if (!sheet) return false;
    sheet->part = part;
    SheetHandler handler(sheet, strings, dates);
    if (!zip.parse(part, handler)) return false;
  }
  for (kitname &name : wb.names) {
    // Tested after the sheets are appended, when their count is known: with three sheets, an index
    // of 3 becomes -1.
    if (name.scope >= static_cast<int>(book->sheets.size())) name.scope = -1;
    kit_addname(book, std::move(name));
  }
  return !book->failed;
}

}  // namespace

// ---- Names of the package parts ----

std::string kit_folderof(const std::string &part) {
  const size_t slash = part.rfind('/');
  return slash == std::string::npos ? "" : part.substr(0, slash + 1);
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels".
std::string kit_relspart(const std::string &part) {
  const size_t slash = part.rfind('/');
  const std::string base = slash == std::string::npos ? part : part.substr(slash + 1);
  return kit_folderof(part) + "_rels/" + base + ".rels";
}

// A relationship's target against the folder of its source part, with "." and ".."
// segments resolved (never above the package's root).
std::string kit_resolvetarget(const std::string &folder, const std::string &target) {
  // A leading slash means the package's root, so the folder is left out. Otherwise "xl/" and
  // "../media/a.xml" join to "xl/../media/a.xml" and resolve to "media/a.xml".
  const std::string joined = !target.empty() && target[0] == '/' ? target.substr(1) : folder + target;
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string segment = joined.substr(start, slash - start);
    if (segment == "..") {
      // With nothing left to remove, ".." is dropped.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    // The last segment ends at the string's size, so start becomes size + 1 and the loop ends.
    start = slash + 1;
  }
  std::string out;
  for (const auto &s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

// Returns 1 on success and 0 on failure, with the reason in the book. Sheets appended before a
// failure are not taken back here.
int kit_loadxlsx(kitbook *book, const char *path) {
  try {
    Package zip(book);
    std::string workbook;
    if (!zip.open(path) || !loadparts(book, zip, &workbook)) return 0;
    // The archive stays open: a save copies the parts the model leaves alone from it,
    // even once the file has been replaced.
    book->source.reset(zip.release());
    // Set after the source has moved into the book, as the workbook's part name is kept with the
    // archive.
    book->source->workbook = std::move(workbook);
    kit_markloaded(book);
    return 1;
  } catch (const std::bad_alloc &) {
    return kit_fail(book, "out of memory");
  } catch (const std::length_error &) {
    return kit_fail(book, "out of memory");
  }
}
