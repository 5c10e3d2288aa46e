// The csv back end's writer: a sheet written as text to the current output stream, row
// by row from row 0, numbers in the model's real format, texts quoted where the reader
// would otherwise split or change them.
#include <cstdio>
#include <cstring>
#include <string>

#include "sheetmod.h"

namespace {

constexpr int kBlockCells = 64;

// One printf on the output, or onto the text being saved: whether it wrote (every call
// writes a terminator at least).
template <class... Args>
bool put(wscsvsheet *s, const char *format, Args... args) {
  if (!s->text) return kvmod_ni()->printf(s->ctx, format, args...) > 0;
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return false;
  try {
    const size_t at = s->text->size();
    s->text->resize(at + static_cast<size_t>(n) + 1);
    std::snprintf(s->text->data() + at, static_cast<size_t>(n) + 1, format, args...);
    s->text->pop_back();  // the terminating zero
  } catch (const std::exception &) {
    return false;
  }
  return true;
}

bool putnumber(wscsvsheet *s, double value, int terminator) {
  const int n = kvmod_ni()->fmtreal(s->ctx, s->buffer, s->bufsize, s->realfmt, value);
  if (n < 1 || n > s->bufsize - 1) return false;
  if (s->dsep != '.')
    if (char *point = std::strchr(s->buffer, '.')) *point = static_cast<char>(s->dsep);
  if (std::strchr(s->buffer, s->fsep)) return put(s, "\"%s\"%c", s->buffer, terminator);
  return put(s, "%s%c", s->buffer, terminator);
}

bool putcell(wscsvsheet *s, const wscellblock *b, int slot, int terminator) {
  switch (b ? b->types[slot] : uint8_t{WS_CSV_EMPTY}) {
    case WS_CSV_NUMBER:
      return putnumber(s, b->values[slot].num, terminator);
    case WS_CSV_BOOL:
      return put(s, "%s%c", wscsvboolword(s, b->values[slot].boolean), terminator);
    case WS_CSV_SHORTTEXT:
      return wscsvputfield(s, b->values[slot].inl, terminator) == 0;
    case WS_CSV_LONGTEXT:
      return wscsvputfield(s, b->values[slot].text, terminator) == 0;
    default:
      return put(s, "%c", terminator);
  }
}

// Columns 0 to the row's last column, in groups of 64: a group without a block, or the
// part of a group beyond its block's room, is a run of empty fields.
bool putrow(wscsvsheet *s, const wscsvrow &r) {
  const wscellblock *b = r.cursor;
  while (b->prev) b = b->prev;
  for (int group = 0; group <= r.lastcol / kBlockCells; ++group) {
    while (b && b->number < group) b = b->next;
    const wscellblock *cells = b && b->number == group ? b : nullptr;
    const int last =
        r.lastcol - group * kBlockCells < kBlockCells - 1 ? r.lastcol - group * kBlockCells : kBlockCells - 1;
    for (int slot = 0; slot <= last; ++slot) {
      const int terminator = group * kBlockCells + slot == r.lastcol ? '\n' : s->fsep;
      if (!putcell(s, cells && slot < cells->capacity ? cells : nullptr, slot, terminator)) return false;
    }
  }
  return true;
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
bool putbomfor(wscsvsheet *s) {
  const char *text = s->lastrow >= 0 && s->capacity > 0 ? firsttext(s) : nullptr;
  if (!text || std::strncmp(text, "\xEF\xBB\xBF", 3) != 0) return true;
  return put(s, "%s", "\xEF\xBB\xBF");
}

}  // namespace

int wscsvsave(wscsvsheet *sheet) {
  if (!sheet->rows || sheet->firstrow > sheet->lastrow) return 0;  // no cell: an empty file
  if (!putbomfor(sheet)) return 1;
  for (int row = 0; row <= sheet->lastrow && row < sheet->capacity; ++row) {
    const wscsvrow &r = sheet->rows[row];
    if (!(r.cursor ? putrow(sheet, r) : put(sheet, "%c", '\n'))) return 1;
  }
  return 0;
}

int wscsvputfield(wscsvsheet *sheet, const char *text, int terminator) {
  if (!text || !*text) return put(sheet, "%c", terminator) ? 0 : 1;
  const char special[] = {'\n', '\r', static_cast<char>(sheet->fsep), 0};
  if (!std::strchr(text, '"')) {
    // Line breaks are quoted too, or the text would read back as two rows.
    const bool quote = std::strpbrk(text, special) != nullptr;
    return put(sheet, quote ? "\"%s\"%c" : "%s%c", text, terminator) ? 0 : 1;
  }
  std::string doubled;
  for (const char *c = text; *c; ++c) {
    if (*c == '"') doubled += '"';
    doubled += *c;
  }
  return put(sheet, "\"%s\"%c", doubled.c_str(), terminator) ? 0 : 1;
}
