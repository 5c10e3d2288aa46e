// Writes a sheet's changed cells into its part's XML text in place: each changed cell
// replaces the cell element it had (keeping its style index), new cells and rows are put
// in column and row order, and every other byte of the part (formatting, merged cells,
// drawings, print settings, untouched cells) stays as it was. Also the XML helpers the
// package rewriter shares: element spans by expat, splices, escaping.
#include <expat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "kitpackage.h"

namespace {

// ---- Scanning with byte offsets ----

// Receives expat's events with the byte span of each tag in the text.
struct Scanner {
  XML_Parser parser = nullptr;
  std::string error;
  virtual ~Scanner() = default;
  virtual void start(const char *name, const char **atts, std::size_t at, std::size_t length) = 0;
  // at: where the end tag starts; length 0 for the end of an empty-element tag.
  virtual void end(const char *name, std::size_t at, std::size_t length) = 0;
  void fail(std::string why) {
    if (error.empty()) error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
  std::size_t offset() const { return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser)); }
  std::size_t count() const { return static_cast<std::size_t>(XML_GetCurrentByteCount(parser)); }
};

void XMLCALL scanstart(void *data, const char *name, const char **atts) {
  auto *s = static_cast<Scanner *>(data);
  s->start(name, atts, s->offset(), s->count());
}
void XMLCALL scanend(void *data, const char *name) {
  auto *s = static_cast<Scanner *>(data);
  s->end(name, s->offset(), s->count());
}
void XMLCALL scandoctype(void *data, const char *, const char *, const char *, int) {
  static_cast<Scanner *>(data)->fail("document types are not allowed");
}

bool scan(const std::string &xml, Scanner &scanner, std::string *error) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return *error = "out of memory", false;
  scanner.parser = parser;
  XML_SetUserData(parser, &scanner);
  XML_SetElementHandler(parser, scanstart, scanend);
  XML_SetStartDoctypeDeclHandler(parser, scandoctype);
  bool good = true;
  if (xml.size() > static_cast<std::size_t>(INT32_MAX)) {
    *error = "the part is too large", good = false;
  } else if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_ERROR ||
             !scanner.error.empty()) {
    *error = !scanner.error.empty() ? scanner.error
                                    : "no well-formed XML: line " + std::to_string(XML_GetCurrentLineNumber(parser)) +
                                          ": " + XML_ErrorString(XML_GetErrorCode(parser));
    good = false;
  }
  XML_ParserFree(parser);
  return good;
}

const char *attribute(const char **atts, const char *local) {
  for (; atts && atts[0]; atts += 2)
    if (std::strcmp(kit_localname(atts[0]), local) == 0) return atts[1];
  return nullptr;
}

bool parseint(const char *text, int *value) {
  if (!text) return false;
  const char *end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, *value);
  return ec == std::errc() && p == end;
}

struct TagList : Scanner {
  std::vector<kitxmltag> *tags;
  std::vector<std::size_t> open;
  explicit TagList(std::vector<kitxmltag> *t) : tags(t) {}
  void start(const char *name, const char **atts, std::size_t at, std::size_t length) override {
    kitxmltag tag;
    tag.name = name;
    for (; atts && atts[0]; atts += 2) tag.attrs.emplace_back(atts[0], atts[1]);
    tag.start = at, tag.length = length;
    tag.depth = static_cast<int>(open.size());
    open.push_back(tags->size());
    tags->push_back(std::move(tag));
  }
  void end(const char *, std::size_t at, std::size_t length) override {
    if (length > 0) (*tags)[open.back()].close = at;
    open.pop_back();
  }
};

// The root element and a count of its children of one name.
struct RootScan : TagList {
  const char *child;
  std::size_t *count;
  RootScan(std::vector<kitxmltag> *t, const char *c, std::size_t *n) : TagList(t), child(c), count(n) {}
  void start(const char *name, const char **atts, std::size_t at, std::size_t length) override {
    if (open.size() == 1 && std::strcmp(kit_localname(name), child) == 0) ++*count;
    if (open.empty()) return TagList::start(name, atts, at, length);
    open.push_back(std::string::npos);  // not kept
  }
  void end(const char *name, std::size_t at, std::size_t length) override {
    if (open.back() != std::string::npos) return TagList::end(name, at, length);
    open.pop_back();
  }
};

}  // namespace

bool kit_scanroot(const std::string &xml, kitxmltag *root, const char *child, std::size_t *count, std::string *error) {
  std::vector<kitxmltag> tags;
  *count = 0;
  RootScan scanner(&tags, child, count);
  if (!scan(xml, scanner, error)) return false;
  if (tags.empty()) return *error = "no element", false;
  *root = std::move(tags.front());
  return true;
}

const char *kit_localname(const char *name) {
  const char *colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

const char *kitxmltag::attr(const char *local) const {
  for (const auto &[key, value] : attrs)
    if (std::strcmp(kit_localname(key.c_str()), local) == 0) return value.c_str();
  return nullptr;
}

std::string kitxmltag::prefix() const {
  const std::size_t colon = name.rfind(':');
  return colon == std::string::npos ? "" : name.substr(0, colon + 1);
}

bool kit_scanxml(const std::string &xml, std::vector<kitxmltag> *tags, std::string *error) {
  TagList list(tags);
  return scan(xml, list, error);
}

std::string kit_applyedits(const std::string &xml, std::vector<kitedit> edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const kitedit &a, const kitedit &b) { return a.at < b.at; });
  std::string out;
  std::size_t done = 0;
  for (const kitedit &e : edits) {
    if (e.at < done) continue;  // overlapping spans never come from one scan
    out.append(xml, done, e.at - done);
    out += e.text;
    done = e.at + e.erase;
  }
  if (done < xml.size()) out.append(xml, done, std::string::npos);
  return out;
}

std::string kit_xmlescape(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// ---- The changed cells ----

struct Change {
  int col;
  int type;
  double num;
  const std::string *text;
};
using Changes = std::map<int, std::vector<Change>>;  // by row, each in column order

Changes changesof(const kitsheet &sheet) {
  Changes changes;
  for (const auto &[key, block] : sheet.blocks) {
    if (!block.changed) continue;
    const int row = static_cast<int>(key / 256), base = static_cast<int>(key % 256) * kKitBlockCells;
    for (int slot = 0; slot < kKitBlockCells; ++slot)
      if (block.changed >> slot & 1)
        changes[row].push_back(
            {base + slot, block.types[slot], block.nums[slot], block.texts ? &block.texts[slot] : nullptr});
  }
  return changes;
}

bool hexescape(const std::string &text, std::size_t i) {
  if (text.compare(i, 2, "_x") != 0 || i + 6 >= text.size() || text[i + 6] != '_') return false;
  for (std::size_t k = i + 2; k < i + 6; ++k)
    if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
  return true;
}

// A cell text as the part carries it: control characters XML cannot hold become
// "_xHHHH_" escapes, and a "_xHHHH_" the text holds as typed gets its underscore escaped
// ("_x005F_"), or a reader would take it for an escape.
std::string celltext(const std::string &text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (hexescape(text, i)) {
      out += "_x005F";  // the escape of the underscore itself, which follows
    } else if (c < 0x20 && c != '\t' && c != '\n') {
      static const char kHex[] = "0123456789ABCDEF";
      out += "_x00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      out += '_';
      continue;
    }
    out += static_cast<char>(c);
  }
  return kit_xmlescape(out);
}

std::string numbertext(double x) {
  char buffer[32];
  auto [p, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
  return ec == std::errc() ? std::string(buffer, p) : "0";
}

bool edgespace(const std::string &t) {
  return !t.empty() && (std::strchr(" \t\n\r", t.front()) || std::strchr(" \t\n\r", t.back()));
}

// The element of one changed cell with the style index given (none below 1); "" for a
// blank cell that keeps no style, which is no cell at all.
std::string cellxml(const std::string &p, int row, const Change &c, int style, kitnewstrings &strings) {
  std::string head = "<" + p + "c r=\"" + kit_columnname(c.col) + std::to_string(row + 1) + "\"";
  if (style > 0) head += " s=\"" + std::to_string(style) + "\"";
  const std::string text = c.text ? *c.text : "";
  switch (c.type) {
    case KIT_CELL_NUMBER:
      return head + "><" + p + "v>" + numbertext(c.num) + "</" + p + "v></" + p + "c>";
    case KIT_CELL_BOOLEAN:
      return head + " t=\"b\"><" + p + "v>" + (c.num != 0 ? "1" : "0") + "</" + p + "v></" + p + "c>";
    case KIT_CELL_STRING:
      return head + " t=\"s\"><" + p + "v>" + std::to_string(strings.of(text)) + "</" + p + "v></" + p + "c>";
    case KIT_CELL_ERROR:
      return head + " t=\"e\"><" + p + "v>" + kit_xmlescape(text.empty() ? "#N/A" : text) + "</" + p + "v></" + p +
             "c>";
    default:
      return style > 0 ? head + "/>" : "";
  }
}

// ---- The sheet part's rows and cells ----

struct CellSpan {
  int col;
  std::size_t start, end;
  int style;
  std::string sharedarea;  // the area of the shared formula this cell defines
};

struct RowSpan {
  int row = 0;
  std::size_t start = 0, length = 0;
  std::size_t close = std::string::npos;  // npos: an empty-element row
  int style = -1;                         // the row's own format for its new cells
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<CellSpan> cells;
};

struct ColumnStyle {
  int first, last, style;
};

struct Span {
  std::size_t start = std::string::npos, end = 0;
  std::string name;
};

// Finds what a patch needs: sheetData, dimension, column styles, the rows (with their
// cells for the rows that change). Row and cell positions follow the loader's rules: a
// row without a number follows the one before, as does a cell without a reference.
struct SheetScan : Scanner {
  const Changes &changes;
  int depth = 0, datadepth = -1;
  Span data, dimension;
  std::size_t dataclose = std::string::npos;
  std::string dimref;
  std::vector<ColumnStyle> columns;
  std::vector<RowSpan> rows;
  RowSpan *current = nullptr;
  int row = -1, col = -1;
  std::size_t cellstart = 0, celllength = 0;
  int cellstyle = -1;
  std::string cellshared;

  explicit SheetScan(const Changes &c) : changes(c) {}

  void start(const char *name, const char **atts, std::size_t at, std::size_t length) override {
    const char *local = kit_localname(name);
    const int level = depth++;
    if (level == 1 && std::strcmp(local, "sheetData") == 0) {
      datadepth = level, data.start = at, data.end = at + length, data.name = name;
    } else if (level == 1 && std::strcmp(local, "dimension") == 0) {
      const char *ref = attribute(atts, "ref");
      // The span of an empty element is its start tag; a full one ends at its end tag.
      dimension.start = at, dimension.end = at + length, dimension.name = name, dimref = ref ? ref : "";
    } else if (level == 2 && std::strcmp(local, "col") == 0) {
      // Column numbers count from 1; a range outside the sheet formats no cell of it.
      int first = 0, last = 0, style = 0;
      if (parseint(attribute(atts, "min"), &first) && parseint(attribute(atts, "max"), &last) &&
          parseint(attribute(atts, "style"), &style) && first >= 1 && first <= last && last <= kKitMaxCols)
        columns.push_back({first - 1, last - 1, style});
    } else if (datadepth >= 0 && level == datadepth + 1 && std::strcmp(local, "row") == 0) {
      startrow(atts, at, length);
    } else if (datadepth >= 0 && level == datadepth + 2 && std::strcmp(local, "c") == 0) {
      startcell(atts, at, length);
    } else if (datadepth >= 0 && level == datadepth + 3 && std::strcmp(local, "f") == 0) {
      const char *type = attribute(atts, "t"), *area = attribute(atts, "ref");
      if (type && area && std::strcmp(type, "shared") == 0) cellshared = area;
    }
  }

  void end(const char *name, std::size_t at, std::size_t length) override {
    const char *local = kit_localname(name);
    const int level = --depth;
    const std::size_t after = at + length;
    if (level == 1 && std::strcmp(local, "sheetData") == 0) {
      if (length > 0) dataclose = at;
      datadepth = -1;
    } else if (level == 1 && std::strcmp(local, "dimension") == 0) {
      if (length > 0) dimension.end = after;
    } else if (datadepth >= 0 && level == datadepth + 1 && std::strcmp(local, "row") == 0) {
      if (current && length > 0) current->close = at;
      current = nullptr;
    } else if (datadepth >= 0 && level == datadepth + 2 && std::strcmp(local, "c") == 0 && current) {
      current->cells.push_back({col, cellstart, length > 0 ? after : cellstart + celllength, cellstyle, cellshared});
    }
  }

  void startrow(const char **atts, std::size_t at, std::size_t length) {
    int number = 0;
    const char *r = attribute(atts, "r");
    if (!r) {
      number = row + 2;
    } else if (!parseint(r, &number)) {
      return fail("a row has a bad number");
    }
    if (number < 1 || number > kKitMaxRows) return fail("a row lies outside the sheet");
    row = number - 1, col = -1;
    RowSpan span;
    span.row = row, span.start = at, span.length = length;
    rows.push_back(std::move(span));
    current = &rows.back();
    if (!changes.count(row)) {
      current = nullptr;  // an unchanged row is kept whole: its cells need no spans
      return;
    }
    for (const char **a = atts; a && a[0]; a += 2) current->attrs.emplace_back(a[0], a[1]);
    int style = 0;
    const char *custom = attribute(atts, "customFormat");
    if (custom && (std::strcmp(custom, "1") == 0 || std::strcmp(custom, "true") == 0) &&
        parseint(attribute(atts, "s"), &style))
      current->style = style;
  }

  void startcell(const char **atts, std::size_t at, std::size_t length) {
    if (const char *r = attribute(atts, "r")) {
      int cr = 0, cc = 0;
      if (!kit_cellref(r, &cr, &cc)) return fail(std::string("bad cell reference '") + r + "'");
      // A reader follows the reference, and the rows after it follow the reference's row:
      // where cells stand would then depend on more than their row element.
      if (cr != row) return fail("a cell of row " + std::to_string(row + 1) + " names another row");
      col = cc;
    } else if (++col >= kKitMaxCols) {
      return fail("a cell lies outside the sheet");
    }
    cellstart = at, celllength = length;
    cellshared.clear();
    if (!parseint(attribute(atts, "s"), &cellstyle)) cellstyle = -1;
  }
};

// The edits that write the changes into the scanned part.
struct Patch {
  SheetScan &scan;
  const Changes &changes;
  std::string prefix;
  kitnewstrings &strings;
  std::vector<kitedit> edits;
  std::string error;

  // Whether every cell of an area is written: a formula the cells share lives in the
  // first of them, and writing over it alone would leave the others without one.
  bool allchanged(const std::string &area) const {
    const std::size_t colon = area.find(':');
    int r1 = 0, c1 = 0, r2 = 0, c2 = 0;
    if (!kit_cellref(area.substr(0, colon).c_str(), &r1, &c1)) return false;
    if (colon == std::string::npos) return true;  // a single cell shares with no other
    if (!kit_cellref(area.substr(colon + 1).c_str(), &r2, &c2) || r2 < r1 || c2 < c1) return false;
    std::size_t written = 0;
    for (const auto &[number, row] : changes) written += row.size();
    if (static_cast<double>(r2 - r1 + 1) * (c2 - c1 + 1) > static_cast<double>(written)) return false;
    for (int r = r1; r <= r2; ++r) {
      auto it = changes.find(r);
      if (it == changes.end()) return false;
      for (int c = c1; c <= c2; ++c)
        if (std::none_of(it->second.begin(), it->second.end(), [c](const Change &x) { return x.col == c; }))
          return false;
    }
    return true;
  }

  int columnstyle(int col) const {
    for (const ColumnStyle &c : scan.columns)
      if (col >= c.first && col <= c.last) return c.style;
    return -1;
  }

  std::string starttag(const RowSpan &r) const {
    std::string tag = "<" + prefix + "row";
    for (const auto &[name, value] : r.attrs)
      if (std::strcmp(kit_localname(name.c_str()), "spans") != 0)
        tag += " " + name + "=\"" + kit_xmlescape(value) + "\"";
    return tag + ">";
  }

  // The rows the part has under one number (a file may repeat one; a reader merges
  // them): each changed cell replaces the first cell of its column among them, and
  // later cells of that column are emptied; a new cell goes into the first of them,
  // before its first cell right of the new one, whose start tag then loses the column
  // span hint the new cell may break. A replaced cell stays an element, so that a cell
  // without a reference after it keeps its column.
  void patchrow(const std::vector<const RowSpan *> &spans, const std::vector<Change> &row) {
    const RowSpan &r = *spans.front();
    std::string added;  // new cells at the row's end
    bool grew = false;
    for (const Change &c : row) {
      bool found = false;
      for (const RowSpan *span : spans)
        for (const CellSpan &old : span->cells) {
          if (old.col != c.col) continue;
          if (!old.sharedarea.empty() && !allchanged(old.sharedarea))
            error = "the cell " + kit_columnname(c.col) + std::to_string(r.row + 1) +
                    " holds the formula that the cells of " + old.sharedarea + " share: write them all, or none";
          std::string text = found ? "" : cellxml(prefix, r.row, c, old.style, strings);
          if (text.empty()) text = "<" + prefix + "c r=\"" + kit_columnname(c.col) + std::to_string(r.row + 1) + "\"/>";
          edits.push_back({old.start, old.end - old.start, std::move(text)});
          found = true;
        }
      if (found) continue;
      std::string text = cellxml(prefix, r.row, c, r.style >= 0 ? r.style : columnstyle(c.col), strings);
      if (text.empty()) continue;
      grew = true;
      auto right = std::find_if(r.cells.begin(), r.cells.end(), [&](const CellSpan &old) { return old.col > c.col; });
      if (right != r.cells.end())
        edits.push_back({right->start, 0, std::move(text)});
      else
        added += text;
    }
    if (r.close == std::string::npos) {
      if (grew) edits.push_back({r.start, r.length, starttag(r) + added + "</" + prefix + "row>"});
      return;
    }
    if (!added.empty()) edits.push_back({r.close, 0, std::move(added)});
    if (grew) edits.push_back({r.start, r.length, starttag(r)});
  }

  std::string newrow(int number, const std::vector<Change> &row) {
    std::string cells;
    for (const Change &c : row) cells += cellxml(prefix, number, c, columnstyle(c.col), strings);
    if (cells.empty()) return "";
    return "<" + prefix + "row r=\"" + std::to_string(number + 1) + "\">" + cells + "</" + prefix + "row>";
  }

  void rows() {
    std::map<int, std::vector<const RowSpan *>> byrow;
    for (const RowSpan &r : scan.rows) byrow[r.row].push_back(&r);
    std::string tail;  // new rows after the last one
    for (const auto &[number, row] : changes) {
      if (auto it = byrow.find(number); it != byrow.end()) {
        patchrow(it->second, row);
        continue;
      }
      std::string text = newrow(number, row);
      if (text.empty()) continue;
      auto next = byrow.upper_bound(number);
      if (next != byrow.end())
        edits.push_back({next->second.front()->start, 0, std::move(text)});
      else
        tail += text;
    }
    if (tail.empty()) return;
    if (scan.dataclose != std::string::npos)
      edits.push_back({scan.dataclose, 0, std::move(tail)});
    else
      edits.push_back({scan.data.start, scan.data.end - scan.data.start,
                       "<" + scan.data.name + ">" + tail + "</" + scan.data.name + ">"});
  }

  // The dimension's area widened to hold the changed cells.
  void dimension() {
    if (scan.dimension.start == std::string::npos || changes.empty()) return;
    int r1 = changes.begin()->first, r2 = changes.rbegin()->first, c1 = kKitMaxCols, c2 = 0;
    for (const auto &[number, row] : changes) c1 = std::min(c1, row.front().col), c2 = std::max(c2, row.back().col);
    const std::size_t colon = scan.dimref.find(':');
    int a = 0, b = 0, c = 0, d = 0;
    if (kit_cellref(scan.dimref.substr(0, colon).c_str(), &a, &b) &&
        (colon == std::string::npos ? (c = a, d = b, true)
                                    : kit_cellref(scan.dimref.substr(colon + 1).c_str(), &c, &d) == 1)) {
      r1 = std::min({r1, a, c}), r2 = std::max({r2, a, c}), c1 = std::min({c1, b, d}), c2 = std::max({c2, b, d});
    }
    std::string ref = kit_columnname(c1) + std::to_string(r1 + 1);
    if (r1 != r2 || c1 != c2) ref += ":" + kit_columnname(c2) + std::to_string(r2 + 1);
    edits.push_back({scan.dimension.start, scan.dimension.end - scan.dimension.start,
                     "<" + scan.dimension.name + " ref=\"" + ref + "\"/>"});
  }
};

}  // namespace

std::size_t kitnewstrings::of(const std::string &text) {
  ++refs;
  auto [it, fresh] = index.emplace(text, base + added.size());
  if (fresh) added.push_back(text);
  return it->second;
}

std::string kit_stringitem(const std::string &text, const std::string &p) {
  return "<" + p + "si><" + p + "t" + (edgespace(text) ? " xml:space=\"preserve\"" : "") + ">" + celltext(text) + "</" +
         p + "t></" + p + "si>";
}

bool kit_patchsheet(const std::string &xml, const kitsheet &sheet, kitnewstrings *strings, std::string *out,
                    std::string *error) {
  try {
    const Changes changes = changesof(sheet);
    if (changes.empty()) return *out = xml, true;
    SheetScan scanned(changes);
    if (!scan(xml, scanned, error)) return false;
    if (scanned.data.start == std::string::npos) return *error = "the sheet has no cell table", false;
    const std::size_t colon = scanned.data.name.rfind(':');
    Patch patch{scanned,  changes, colon == std::string::npos ? "" : scanned.data.name.substr(0, colon + 1),
                *strings, {},      {}};
    patch.rows();
    if (!patch.error.empty()) return *error = patch.error, false;
    patch.dimension();
    *out = kit_applyedits(xml, std::move(patch.edits));
    return true;
  } catch (const std::bad_alloc &) {
    *error = "out of memory";
    return false;
  } catch (const std::length_error &) {
    *error = "out of memory";
    return false;
  }
}
