// The csv back end's writer: a sheet written as text into the file being saved, the
// current output stream or a text in memory, row by row from row 0, numbers in the
// model's real format, texts quoted where the reader would otherwise split or change
// them.
#include <langinfo.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kvplat_fd.h"
#include "sheetmod.h"

namespace {

constexpr int kBlockCells = 64;
constexpr int kRealFormatParameter = 1;  // the control parameter "realfmt"

// The fields are assembled in one block of bytes, handed on whole when it fills: to the
// text being made in memory, to the file being saved, or to the output stream. A field
// costs a copy of its bytes, with no formatting call per field, and a file written
// straight through its descriptor is never held whole in memory.
class csvout {
 public:
  static constexpr size_t kBlockBytes = 256 << 10;

  // fd: the file written, or -1 for the current output stream.
  csvout(wscsvsheet *s, int fd)
      : s_(s), fd_(fd), block_(new (std::nothrow) char[kBlockBytes]), realfmt_(ownformat(s) ? nullptr : s->realfmt) {
    failed_ = !block_;
    separatorinnumbers_ = realfmt_ || numbercanhold(s, static_cast<char>(s->fsep));
  }
  csvout(const csvout &) = delete;
  csvout &operator=(const csvout &) = delete;

  bool ok() const { return !failed_; }
  // The real format for fmtreal: null for the run's own, which fmtreal then takes
  // without comparing the texts at every number.
  const char *realfmt() const { return realfmt_; }
  // Whether a number's text may hold the field separator, and so needs looking at.
  bool separatorinnumbers() const { return separatorinnumbers_; }
  // The errno of the failed write to the file, 0 when none failed.
  int writeerror() const { return writeerror_; }

  void put(char c) {
    if (used_ == kBlockBytes) flush();
    if (!failed_) block_[used_++] = c;
  }

  void put(const char *bytes, size_t n) {
    if (kBlockBytes - used_ < n) {
      flush();
      if (n > kBlockBytes) return handon(bytes, n);
    }
    if (failed_) return;
    std::memcpy(block_.get() + used_, bytes, n);
    used_ += n;
  }

  // Hands on what the block holds: whether everything so far went out.
  bool flush() {
    if (used_ > 0) handon(block_.get(), used_);
    used_ = 0;
    return !failed_;
  }

 private:
  // The output stream takes at most an int's worth of bytes a call.
  static constexpr size_t kStreamPiece = 1 << 30;

  void handon(const char *bytes, size_t n) {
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
      failed_ = !kvplat::fd_write_all(fd_, bytes, n, &writeerror_);
      return;
    }
    for (size_t done = 0; !failed_ && done < n; done += kStreamPiece) {
      const size_t piece = n - done < kStreamPiece ? n - done : kStreamPiece;
      failed_ = kvmod_ni()->write_bytes(s_->ctx, bytes + done, static_cast<int>(piece)) != 0;
    }
  }

  static bool ownformat(const wscsvsheet *s) {
    const char *own = nullptr;
    if (!s->realfmt) return true;
    return kvmod_ni()->getctrlpar(s->ctx, kRealFormatParameter, &own) == 0 && own && std::strcmp(own, s->realfmt) == 0;
  }

  // Whether a number in the run's real format (one directive alone) may hold c: a
  // character of the directives' output, the decimal separator written in place of the
  // point, or a part of the locale's decimal point, which the C library prints.
  static bool numbercanhold(const wscsvsheet *s, char c) {
    static constexpr char kNumberCharacters[] = "0123456789+-. eEinfaINFAxXpPbcdBCD";
    if (c == 0 || c == static_cast<char>(s->dsep)) return true;
    if (std::strchr(kNumberCharacters, c)) return true;
    return std::strchr(nl_langinfo(RADIXCHAR), c) != nullptr;
  }

  wscsvsheet *s_;
  int fd_;
  std::unique_ptr<char[]> block_;
  const char *realfmt_;
  size_t used_ = 0;
  int writeerror_ = 0;
  bool failed_;
  bool separatorinnumbers_;
};

// The first c in the few bytes of a number's text, or null: a plain loop, as a call to
// the library's search costs more than the search itself at that length.
char *find(char *text, size_t length, char c) {
  for (size_t i = 0; i < length; ++i)
    if (text[i] == c) return text + i;
  return nullptr;
}

// A number in the run's real format, quoted when its text holds the field separator (a
// decimal comma beside a comma separator): false when it does not fit the buffer.
bool putnumber(wscsvsheet *s, csvout &out, double value, char terminator) {
  const int n = kvmod_ni()->fmtreal(s->ctx, s->buffer, s->bufsize, out.realfmt(), value);
  if (n < 1 || n > s->bufsize - 1) return false;
  const size_t length = static_cast<size_t>(n);
  if (s->dsep != '.')
    if (char *point = find(s->buffer, length, '.')) *point = static_cast<char>(s->dsep);
  const bool quote = out.separatorinnumbers() && find(s->buffer, length, static_cast<char>(s->fsep)) != nullptr;
  if (quote) out.put('"');
  out.put(s->buffer, length);
  if (quote) out.put('"');
  out.put(terminator);
  return true;
}

// A text field: quoted when it holds the separator, a line break or a quote (each quote
// doubled); line breaks are quoted too, or the text would read back as two rows.
void puttext(const wscsvsheet *s, csvout &out, const char *text, char terminator) {
  const size_t length = text ? std::strlen(text) : 0;
  const char special[] = {'\n', '\r', '"', static_cast<char>(s->fsep), 0};
  if (length == 0 || !std::strpbrk(text, special)) {
    out.put(text, length);
    out.put(terminator);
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
  out.put(terminator);
}

bool putcell(wscsvsheet *s, csvout &out, const wscellblock *b, int slot, char terminator) {
  switch (b ? b->types[slot] : uint8_t{WS_CSV_EMPTY}) {
    case WS_CSV_NUMBER:
      return putnumber(s, out, b->values[slot].num, terminator);
    case WS_CSV_BOOL: {
      const char *word = wscsvboolword(s, b->values[slot].boolean);
      out.put(word, std::strlen(word));
      out.put(terminator);
      return true;
    }
    case WS_CSV_SHORTTEXT:
      puttext(s, out, b->values[slot].inl, terminator);
      return true;
    case WS_CSV_LONGTEXT:
      puttext(s, out, b->values[slot].text, terminator);
      return true;
    default:
      out.put(terminator);
      return true;
  }
}

// Columns 0 to the row's last column, in groups of 64: a group without a block, or the
// part of a group beyond its block's room, is a run of empty fields.
bool putrow(wscsvsheet *s, csvout &out, const wscsvrow &r) {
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
      if (!putcell(s, out, cells && slot < cells->capacity ? cells : nullptr, slot, terminator)) return false;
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

// A text that opens the file with U+FEFF would be taken for a byte-order mark by the next
// load, which drops it: a byte-order mark written ahead of it keeps the text whole.
void putbomfor(const wscsvsheet *s, csvout &out) {
  static constexpr char kBom[] = "\xEF\xBB\xBF";
  const char *text = s->lastrow >= 0 && s->capacity > 0 ? firsttext(s) : nullptr;
  if (text && std::strncmp(text, kBom, 3) == 0) out.put(kBom, 3);
}

// The sheet through out: 0, or 1 when a number does not fit the buffer, the output
// fails or the memory is short.
int save(wscsvsheet *sheet, csvout &out) {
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

int wscsvsave(wscsvsheet *sheet) {
  csvout out(sheet, -1);
  return save(sheet, out);
}

int wscsvsaveto(wscsvsheet *sheet, int fd, int *writeerror) {
  csvout out(sheet, fd);
  const int made = save(sheet, out);
  *writeerror = out.writeerror();
  return made;
}
