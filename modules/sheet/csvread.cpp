// The csv back end's reader: a file of the stream layer read a buffer at a time into a
// sheet, one field at a time (separators, quoted fields, line ends), each field stored
// as a number, a boolean or a text.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "kvmod_lex.h"
#include "sheetmod.h"

// The bytes read from the current input stream and not yet consumed.
struct wscsvinput {
  char bytes[4096];
  int pos;
  int len;
};

namespace {

constexpr int kEnd = -1;
constexpr int kReadError = -2;
// 2 to the power 53: the digit strings beyond it are no longer exact as doubles.
constexpr double kExactLimit = 9007199254740992.0;
constexpr int kExactDigits = 11;

// The next byte of the input, kEnd at its end, kReadError on a read error.
int nextbyte(wscsvinput &in, kvexecctx *ctx) {
  if (in.pos == in.len) {
    const int n = kvmod_ni()->read_bytes(ctx, in.bytes, sizeof in.bytes);
    if (n < 0) return kReadError;
    if (n == 0) return kEnd;
    in.pos = 0;
    in.len = n;
  }
  return static_cast<unsigned char>(in.bytes[in.pos++]);
}

// Copies the bytes of the input buffer up to the first separator, line end or carriage
// return (those stay unread) into out, at most room of them: the number copied.
int plainrun(wscsvinput &in, int fsep, char *out, int room) {
  const char *from = in.bytes + in.pos;
  const char *end = from + std::min(in.len - in.pos, room);
  const char *p = from;
  while (p < end && *p != '\n' && *p != '\r' && static_cast<unsigned char>(*p) != fsep) ++p;
  const int n = static_cast<int>(p - from);
  std::memcpy(out, from, static_cast<size_t>(n));
  in.pos += n;
  return n;
}

bool isdecimal(int c) { return c >= '0' && c <= '9'; }

// Separators are kept as byte values (0 to 255).
bool isdsep(const wscsvsheet *sheet, char c) { return static_cast<unsigned char>(c) == sheet->dsep; }

// The text read by strtod as a number that consumes it whole, without a range error.
// from_chars reads the plain decimal forms to the same double, much faster; what it
// leaves (hexadecimal, a '+', values at or beyond the range ends, zero) goes to strtod.
bool readswhole(const char *text, double *value) {
  const char *start = text[0] == '+' && text[1] != '-' && text[1] != '+' ? text + 1 : text;
  const char *stop = start + std::strlen(start);
  double x = 0;
  const auto [last, error] = std::from_chars(start, stop, x);
  if (error == std::errc() && last == stop && std::isnormal(x)) {
    *value = x;
    return true;
  }
  char *end = nullptr;
  errno = 0;
  *value = kvmod_cstrtod(text, &end);
  return errno == 0 && end != text && *end == 0;
}

// Stores the field in the buffer (length bytes) at (row, col): 1, or 0 when the cell
// cannot be stored. Texts are C strings: a field is cut at a zero byte, and nothing is
// left of a field that begins with one.
int storefield(wscsvsheet *s, int row, int col, int length, bool alltxt) {
  length = static_cast<int>(strnlen(s->buffer, static_cast<size_t>(length)));
  if (length == 0) return 1;
  double number = 0;
  if (!alltxt) {
    if (wscsvnumber(s, &number) == 0) return wscsvops.writenum(s, row, col, number);
    const int word = wscsvbool(s, s->buffer);
    if (word >= 0) return wscsvops.writebool(s, row, col, word);
  }
  return wscsvputtext(s, row, col, length);
}

// Opens the file as the current input: 0, or -1 when it cannot be read. A book opened
// for writing creates a missing file (kept empty until the close writes it).
int openinput(wscsvsheet *s, const char *fname, bool writing, bool *created) {
  const kvnitable *ni = kvmod_ni();
  *created = false;
  if (ni->openfile(s->ctx, writing ? F_SILENT : F_INPUT, fname) >= 0) return 0;
  if (!writing || ni->openfile(s->ctx, F_OUTPUT, fname) < 0) return -1;
  ni->closefile(s->ctx, F_OUTPUT);
  *created = true;
  return 0;
}

}  // namespace

int wscsvload(wscsvsheet *sheet, const char *fname, int writing, int alltxt) {
  bool created = false;
  if (openinput(sheet, fname, writing != 0, &created) != 0) return -1;
  wscsvclear(sheet);
  if (created) return 0;
  wscsvinput input{};
  sheet->input = &input;
  int row = 0, col = 0, failed = 0;
  for (;;) {
    int endofline = 0;
    const int length = wscsvfield(sheet, &endofline, row);
    if (length < 0) {
      failed = length == kReadError;
      break;
    }
    if (length > 0 && !storefield(sheet, row, col, length, alltxt != 0)) {
      failed = 1;
      break;
    }
    if (endofline) {
      col = 0;
      ++row;
    } else {
      ++col;
    }
    if (row == INT_MAX || col == INT_MAX) {  // no cell address beyond
      failed = 1;
      break;
    }
  }
  sheet->input = nullptr;
  if (kvmod_ni()->closefile(sheet->ctx, F_INPUT) != 0) failed = 1;
  return failed;
}

int wscsvfield(wscsvsheet *sheet, int *endofline, int line) {
  wscsvinput &in = *sheet->input;
  char *buf = sheet->buffer;
  int len = 0;
  int unquotedcr = -1;  // position of a carriage return read outside quotes
  bool first = true;
  bool quoted = false;  // inside the quoted field that opened the field
  kvmod_csvquoted field;
  *endofline = 0;
  for (;;) {
    if (!quoted && !first) {
      // The plain run up to the next separator, line end or carriage return, at once.
      const int copied = plainrun(in, sheet->fsep, buf + len, sheet->bufsize - len);
      len += copied;
      if (len >= sheet->bufsize) {
        kvmod_error(sheet->ctx, sheet_messages, "SHEET: Buffer overflow at line %d.\n", line + 1);
        return kReadError;
      }
    }
    const int c = nextbyte(in, sheet->ctx);
    if (c == kReadError) return kReadError;
    if (c == kEnd) {
      buf[len] = 0;
      return len > 0 ? len : kEnd;
    }
    // After its closing quote the field goes on unquoted, with the character that
    // followed the quote.
    const kvmod_csvstep_result step = quoted ? kvmod_csvstep(&field, c) : KVMOD_CSV_END;
    if (step == KVMOD_CSV_CHAR) {
      buf[len++] = static_cast<char>(c);
    } else if (step == KVMOD_CSV_END) {
      quoted = false;
      if (c == '\n') {
        // Only a carriage return of the line end goes: one inside quotes is the text's.
        if (unquotedcr >= 0 && unquotedcr == len - 1) --len;
        *endofline = 1;
        break;
      }
      if (c == sheet->fsep) break;
      if (c == field.quote && first) {
        quoted = true;
      } else {
        if (c == '\r') unquotedcr = len;
        buf[len++] = static_cast<char>(c);
      }
    }
    first = false;
    if (len >= sheet->bufsize) {
      kvmod_error(sheet->ctx, sheet_messages, "SHEET: Buffer overflow at line %d.\n", line + 1);
      return kReadError;
    }
  }
  buf[len] = 0;
  return len;
}

int wscsvnumber(const wscsvsheet *sheet, double *value) {
  const char *text = sheet->buffer;
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  if (!isdecimal(*p) && !isdsep(sheet, *p)) return -1;
  if (p[0] == '0' && isdecimal(p[1])) return -1;  // '007' stays a text
  const char *q = p;
  while (isdecimal(*q)) ++q;
  if (*q) {
    if (sheet->dsep == '.' || !isdsep(sheet, *q)) return readswhole(text, value) ? 0 : -1;
    std::string copy(text);
    copy[static_cast<size_t>(q - text)] = '.';
    return readswhole(copy.c_str(), value) ? 0 : -1;
  }
  if (q - text < kExactDigits) {
    int64_t n = 0;
    for (const char *d = p; d < q; ++d) n = n * 10 + (*d - '0');
    *value = *text == '-' ? -static_cast<double>(n) : static_cast<double>(n);
    return 0;
  }
  return readswhole(text, value) && std::fabs(*value) < kExactLimit ? 0 : -1;
}
