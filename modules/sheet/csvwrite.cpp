// The csv back end's writer: a sheet written as text into the file being saved, the
// current output stream or a text in memory, row by row from row 0, numbers in the
// model's real format, texts quoted where the reader would otherwise split or change
// them.
#include <langinfo.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "csvout.h"
#include "kvmod_save.h"

namespace {

constexpr int kBlockCells = 64;
constexpr int kRealFormatParameter = 1;  // the control parameter "realfmt"

// The output stream takes at most an int's worth of bytes a call.
constexpr size_t kStreamPiece = 1 << 30;

bool ownformat(const wscsvsheet *s) {
  const char *own = nullptr;
  if (!s->realfmt) return true;
  return kvmod_ni()->getctrlpar(s->ctx, kRealFormatParameter, &own) == 0 && own && std::strcmp(own, s->realfmt) == 0;
}

// Whether a number in the run's real format (one directive alone) may hold c: a
// character of the directives' output, the decimal separator written in place of the
// point, or a part of the locale's decimal point, which the C library prints.
bool numbercanhold(const wscsvsheet *s, char c) {
  static constexpr char kNumberCharacters[] = "0123456789+-. eEinfaINFAxXpPbcdBCD";
  if (c == 0 || c == static_cast<char>(s->dsep)) return true;
  if (std::strchr(kNumberCharacters, c)) return true;
  return std::strchr(nl_langinfo(RADIXCHAR), c) != nullptr;
}

// A field's bytes gathered in a text, for fields written many times.
struct textsink {
  std::string *text;
  void put(char c) { text->push_back(c); }
  void put(const char *bytes, size_t n) { text->append(bytes, n); }
};

// The first c in the few bytes of a number's text, or null: a plain loop, as a call to
// the library's search costs more than the search itself at that length.
char *find(char *text, size_t length, char c) {
  for (size_t i = 0; i < length; ++i)
    if (text[i] == c) return text + i;
  return nullptr;
}

// A number in the run's real format into text (room for the sheet's buffer size): its
// length, with the decimal separator in place of the point, or 0 when it does not fit.
size_t numbertext(wscsvsheet *s, const wscsvout &form, char *text, double value) {
  const int n = kvmod_ni()->fmtreal(s->ctx, text, s->bufsize, form.realfmt(), value);
  if (n < 1 || n > s->bufsize - 1) return 0;
  const size_t length = static_cast<size_t>(n);
  if (s->dsep != '.')
    if (char *point = find(text, length, '.')) *point = static_cast<char>(s->dsep);
  return length;
}

// Whether a number's text must be quoted: it holds the field separator (a decimal comma
// beside a comma separator).
bool quotednumber(const wscsvsheet *s, const wscsvout &form, char *text, size_t length) {
  return form.separatorinnumbers() && find(text, length, static_cast<char>(s->fsep)) != nullptr;
}

// A number field, quoted where needed, made in the sheet's buffer (the book keeps a few
// bytes past bufsize, room for the quotes: wscsvnumberroom): false when it does not fit.
template <class Sink>
bool putnumber(wscsvsheet *s, const wscsvout &form, Sink &out, double value) {
  const size_t length = wscsvnumberat(s, form, s->buffer, value);
  if (length == 0) return false;
  out.put(s->buffer, length);
  return true;
}

// The same formatted in place at the end of the block, with no copy of the text.
bool putnumber(wscsvsheet *s, const wscsvout &form, wscsvout &out, double value) {
  char *at = out.room(wscsvnumberroom(s));
  if (!at) return putnumber<wscsvout>(s, form, out, value);
  const size_t length = wscsvnumberat(s, form, at, value);
  out.commit(length);
  return length > 0;
}

// A text field: quoted when it holds the separator, a line break or a quote (each quote
// doubled); line breaks are quoted too, or the text would read back as two rows.
template <class Sink>
void puttext(const wscsvsheet *s, Sink &out, const char *text) {
  const size_t length = text ? std::strlen(text) : 0;
  const char special[] = {'\n', '\r', '"', static_cast<char>(s->fsep), 0};
  if (length == 0 || !std::strpbrk(text, special)) {
    out.put(text, length);
    return;
  }
  out.put('"');
  for (const char *rest = text;;) {
    const char *quote = std::strchr(rest, '"');
    if (!quote) {
      out.put(rest, static_cast<size_t>(text + length - rest));
      break;
    }
    out.put(rest, static_cast<size_t>(quote + 1 - rest));
    out.put('"');
    rest = quote + 1;
  }
  out.put('"');
}

template <class Sink>
bool putfield(wscsvsheet *s, const wscsvout &form, Sink &out, const wscellout &cell) {
  switch (cell.type) {
    case WS_CELL_NUMBER:
      return putnumber(s, form, out, cell.number);
    case WS_CELL_BOOL: {
      const char *word = wscsvboolword(s, cell.boolean);
      out.put(word, std::strlen(word));
      return true;
    }
    case WS_CELL_TEXT:
      puttext(s, out, cell.text);
      return true;
    default:
      return true;
  }
}

// A stored cell as the writer's cell (null block: an empty cell).
wscellout storedcell(const wscellblock *b, int slot) {
  switch (b ? b->types[slot] : uint8_t{WS_CSV_EMPTY}) {
    case WS_CSV_NUMBER:
      return wscellout{WS_CELL_NUMBER, b->values[slot].num, "", 0};
    case WS_CSV_BOOL:
      return wscellout{WS_CELL_BOOL, 0, "", b->values[slot].boolean};
    case WS_CSV_SHORTTEXT:
      return wscellout{WS_CELL_TEXT, 0, b->values[slot].inl, 0};
    case WS_CSV_LONGTEXT:
      return wscellout{WS_CELL_TEXT, 0, b->values[slot].text ? b->values[slot].text : "", 0};
    default:
      return wscellout{WS_CELL_EMPTY, 0, "", 0};
  }
}

// Columns 0 to the row's last column, in groups of 64: a group without a block, or the
// part of a group beyond its block's room, is a run of empty fields.
bool putrow(wscsvsheet *s, wscsvout &out, const wscsvrow &r) {
  const wscellblock *b = r.cursor;
  while (b->prev) b = b->prev;
  const char fsep = static_cast<char>(s->fsep);
  for (int group = 0; group <= r.lastcol / kBlockCells; ++group) {
    while (b && b->number < group) b = b->next;
    const wscellblock *cells = b && b->number == group ? b : nullptr;
    const int last =
        r.lastcol - group * kBlockCells < kBlockCells - 1 ? r.lastcol - group * kBlockCells : kBlockCells - 1;
    for (int slot = 0; slot <= last; ++slot) {
      const char terminator = group * kBlockCells + slot == r.lastcol ? '\n' : fsep;
      if (!wscsvputcell(s, out, storedcell(cells && slot < cells->capacity ? cells : nullptr, slot), terminator))
        return false;
    }
  }
  return out.ok();
}

// The text of the sheet's first cell (row 0, column 0), or null when it holds none.
const char *firsttext(const wscsvsheet *s) {
  const wscellblock *b = s->rows[0].cursor;
  if (!b) return nullptr;
  while (b->prev) b = b->prev;
  if (b->number != 0 || b->capacity < 1) return nullptr;
  if (b->types[0] == WS_CSV_SHORTTEXT) return b->values[0].inl;
  return b->types[0] == WS_CSV_LONGTEXT ? b->values[0].text : nullptr;
}

void putbomfor(const wscsvsheet *s, wscsvout &out) {
  wscsvputbomfor(out, s->lastrow >= 0 && s->capacity > 0 ? firsttext(s) : nullptr);
}

// The sheet through out: 0, or 1 when a number does not fit the buffer, the output
// fails or the memory is short.
int save(wscsvsheet *sheet, wscsvout &out) {
  if (!sheet->rows || sheet->firstrow > sheet->lastrow) return 0;  // no cell: an empty file
  putbomfor(sheet, out);
  for (int row = 0; out.ok() && row <= sheet->lastrow && row < sheet->capacity; ++row) {
    const wscsvrow &r = sheet->rows[row];
    if (!r.cursor)
      out.put('\n');
    else if (!putrow(sheet, out, r))
      return 1;
  }
  return out.flush() ? 0 : 1;
}

}  // namespace

wscsvout::wscsvout(wscsvsheet *s, int fd)
    : s_(s), fd_(fd), block_(new (std::nothrow) char[kBlockBytes]), realfmt_(ownformat(s) ? nullptr : s->realfmt) {
  failed_ = !block_;
  separatorinnumbers_ = realfmt_ || numbercanhold(s, static_cast<char>(s->fsep));
}

void wscsvout::handon(const char *bytes, size_t n) {
  if (failed_) return;
  if (s_->text) {
    try {
      s_->text->append(bytes, n);
    } catch (const std::exception &) {
      failed_ = true;
    }
    return;
  }
  if (fd_ >= 0) {
    failed_ = !kvmod_savewrite(fd_, bytes, n, &writeerror_);
    return;
  }
  for (size_t done = 0; !failed_ && done < n; done += kStreamPiece) {
    const size_t piece = n - done < kStreamPiece ? n - done : kStreamPiece;
    failed_ = kvmod_ni()->write_bytes(s_->ctx, bytes + done, static_cast<int>(piece)) != 0;
  }
}

size_t wscsvnumberat(wscsvsheet *s, const wscsvout &form, char *at, double value) {
  const size_t length = numbertext(s, form, at, value);
  if (length == 0 || !quotednumber(s, form, at, length)) return length;
  std::memmove(at + 1, at, length);
  at[0] = at[length + 1] = '"';
  return length + 2;
}

bool wscsvputcell(wscsvsheet *s, wscsvout &out, const wscellout &cell, char terminator) {
  if (!putfield(s, out, out, cell)) return false;
  out.put(terminator);
  return true;
}

bool wscsvfieldbytes(wscsvsheet *s, const wscsvout &out, const wscellout &cell, std::string *field) {
  field->clear();
  textsink sink{field};
  return putfield(s, out, sink, cell);
}

// A text that opens the file with U+FEFF would be taken for a byte-order mark by the next
// load, which drops it: a byte-order mark written ahead of it keeps the text whole.
void wscsvputbomfor(wscsvout &out, const char *text) {
  static constexpr char kBom[] = "\xEF\xBB\xBF";
  if (text && std::strncmp(text, kBom, 3) == 0) out.put(kBom, 3);
}

int wscsvsave(wscsvsheet *sheet) {
  wscsvout out(sheet, -1);
  return save(sheet, out);
}

int wscsvsaveto(wscsvsheet *sheet, int fd, int *writeerror) {
  wscsvout out(sheet, fd);
  const int made = save(sheet, out);
  *writeerror = out.writeerror();
  return made;
}
