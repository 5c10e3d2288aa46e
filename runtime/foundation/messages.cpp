// Runtime messages: the numbered message table, formatting of one report line, the
// escaping of control bytes in what messages quote, the fatal path, and kvbufprintf. Not the stream layer: a finished
// line leaves through kvmsgout only.
#include "runtime/foundation/messages.h"
#include "runtime/foundation/stream.h"

#include "kvnls.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns a message index and its arguments into one finished line and sends it to the error stream.
// Both kverror and kverrorat go through report, which picks the row, formats and escapes its text,
// prefixes severity and number, and hands the line to kvmsgout. A fatal row then goes on to
// endProcess, which throws kvfatalend if the current thread has a kvfatalscope open and exits the
// process otherwise. The open scopes are counted per thread, while the table is constant and
// shared. kvbufprintf stands apart: it appends formatted text to a caller's buffer and shares only
// the UTF-8 cut with the message path.
const kvmsgentry kvmsgtable[KVMSG_TABLE_SIZE] = {
    {"Internal error in `%s' (%s)", 1, KVSEV_FATAL},                                                    // 0
    {"Internal error in `%s' (wrong type)", 1, KVSEV_FATAL},                                            // 1
    {"General error in `%s' (%s)", 2, KVSEV_ERROR},                                                     // 2
    {"General error in `%s' (wrong type)", 2, KVSEV_ERROR},                                             // 3
    {"Unsupported encoding `%s' (ignored)", 40, KVSEV_WARNING},                                         // 4
    {"The encoding of a binary stream cannot be changed (ignored)", 40, KVSEV_WARNING},                 // 5
    {"`%s' is not a BIM file", 80, KVSEV_ERROR},                                                        // 6
    {"Unknown type for file `%s'", 81, KVSEV_ERROR},                                                    // 7
    {"Wrong BIM format version (current:%d/required:%d) for file `%s'", 82, KVSEV_ERROR},               // 8
    {"BIM file `%s' cannot be loaded", 83, KVSEV_ERROR},                                                // 9
    {"File `%s': model cannot be renamed", 84, KVSEV_ERROR},                                            // 10
    {"Trailing data at end of file `%s' ignored", 85, KVSEV_WARNING},                                   // 11
    {"No module for type %d", 86, KVSEV_ERROR},                                                         // 12
    {"User type data corrupted", 87, KVSEV_ERROR},                                                      // 13
    {"BIM file `%s' corrupted", 88, KVSEV_ERROR},                                                       // 14
    {"BIM file `%s' requiring an unsupported feature", 89, KVSEV_ERROR},                                // 15
    {"Signature error (%s)", 90, KVSEV_ERROR},                                                          // 16
    {"Signature verification error (%s)", 91, KVSEV_ERROR},                                             // 17
    {"Encryption error (%s)", 92, KVSEV_ERROR},                                                         // 18
    {"Decryption error (%s)", 93, KVSEV_ERROR},                                                         // 19
    {"Package `%s' not found", 320, KVSEV_ERROR},                                                       // 20
    {"Package `%s' imported several times", 323, KVSEV_ERROR},                                          // 21
    {"The symbol `%s' from `%s' cannot be defined (redefinition)", 302, KVSEV_ERROR},                   // 22
    {"The definition of record type `%s' is not complete", 138, KVSEV_ERROR},                           // 23
    {"Recursive declaration of record type `%s'", 139, KVSEV_ERROR},                                    // 24
    {"Inconsistent range", 1000, KVSEV_ERROR},                                                          // 25
    {"Wrong dimension reference", 1008, KVSEV_ERROR},                                                   // 26
    {"Version number truncated (%s)", 361, KVSEV_WARNING},                                              // 27
    {"Not enough memory", 4, KVSEV_FATAL},                                                              // 28
    {"Not enough memory", 4, KVSEV_ERROR},                                                              // 29
    {nullptr, 0, KVSEV_ERROR},                                                                          // 30: unused
    {"Too many open files (loop in IO driver?)", 20, KVSEV_ERROR},                                      // 31
    {"I cannot open file `%s' for writing (%s)", 21, KVSEV_ERROR},                                      // 32
    {"I cannot open file `%s' for reading (%s)", 22, KVSEV_ERROR},                                      // 33
    {"Error when writing to the file `%s' (%s)", 23, KVSEV_ERROR},                                      // 34
    {"Error when reading from the file `%s' (%s)", 24, KVSEV_ERROR},                                    // 35
    {"Unfinished string", 25, KVSEV_ERROR},                                                             // 36
    {"Identifier expected", 26, KVSEV_ERROR},                                                           // 37
    {"Number expected", 27, KVSEV_ERROR},                                                               // 38
    {"Digit expected for constant exponent", 28, KVSEV_ERROR},                                          // 39
    {"Wrong file descriptor number for selection (%d)", 29, KVSEV_ERROR},                               // 40
    {"Duplicate label `%s' at line %d of file `%s' (ignored)", 30, KVSEV_ERROR},                        // 41
    {"Error when reading label `%s' at (%d,%d) of file `%s'", 31, KVSEV_ERROR},                         // 42
    {"Error when reading label `%s' at line %d of file `%s'", 31, KVSEV_ERROR},                         // 43
    {"Error when reading label `%s' at position %lu of file `%s'", 31, KVSEV_ERROR},                    // 44
    {"Error when writing label `%s' at (%d,%d) of file `%s'", 32, KVSEV_ERROR},                         // 45
    {"Initialization from file `%s' failed for: %s", 33, KVSEV_ERROR},                                  // 46
    {"Initialization to file `%s' failed for: %s", 33, KVSEV_ERROR},                                    // 47
    {"I cannot find IO driver `%s'", 34, KVSEV_ERROR},                                                  // 48
    {"Error when closing file `%s' (%s)", 35, KVSEV_ERROR},                                             // 49
    {"Read error (%s)", 36, KVSEV_ERROR},                                                               // 50
    {"Invalid character", 37, KVSEV_ERROR},                                                             // 51
    {"Unknown compiler flag(s) `-%s' ignored", 38, KVSEV_WARNING},                                      // 52
    {"Unknown BIM reader flag(s) `-%s' ignored", 39, KVSEV_WARNING},                                    // 53
    {"Unknown instruction at %X (number %d type %d ptype %d param %d)", 50, KVSEV_ERROR},               // 54
    {"Division by zero", 51, KVSEV_ERROR},                                                              // 55
    {"Math error performing function `%s'", 52, KVSEV_ERROR},                                           // 56
    {"Missing procedure at %X", 53, KVSEV_ERROR},                                                       // 57
    {"Unknown function code %d", 54, KVSEV_ERROR},                                                      // 58
    {"Invalid setting for parameter `%s' ignored", 55, KVSEV_WARNING},                                  // 59
    {"Model `%s' does not exist", 70, KVSEV_ERROR},                                                     // 60
    {"Model number %d does not exist", 71, KVSEV_ERROR},                                                // 61
    {"Not a runnable model (main procedure not found)", 72, KVSEV_ERROR},                               // 62
    {"Invalid portion of parameter string `%.*s' ignored", 73, KVSEV_WARNING},                          // 63
    {"Module `%s' not found", 350, KVSEV_ERROR},                                                        // 64
    {"File `%s' is not a Kavri DSO", 351, KVSEV_ERROR},                                                 // 65
    {"Module `%s' requires a more recent version of Kavri (unsupported interface)", 352, KVSEV_ERROR},  // 66
    {"Module `%s' disabled by restrictions", 353, KVSEV_ERROR},                                         // 67
    {"Error when initializing module `%s'", 354, KVSEV_ERROR},                                          // 68
    {"Wrong version for module `%s' (using:%d.%d.%d/required:%d.%d.%d)", 355, KVSEV_ERROR},             // 69
    {"Trying to re-register the static module `%s'", 356, KVSEV_ERROR},                                 // 70
    {"Function code %d not found in module `%s'", 357, KVSEV_ERROR},                                    // 71
    {"Error when resetting module `%s'", 358, KVSEV_ERROR},                                             // 72
    {"Driver `%s.%s' rejected (%s)", 359, KVSEV_ERROR},                                                 // 73
    {"Control parameter `%s.%s' unknown (setting ignored)", 360, KVSEV_WARNING},                        // 74
    {"The operating system failed to load file `%s' (%s)", 362, KVSEV_ERROR},                           // 75
    {"Control parameter `%s.%s' cannot be initialized with `%s'", 363, KVSEV_ERROR},                    // 76
    {"Model parameter `%s' cannot be initialized with `%s'", 363, KVSEV_ERROR},                         // 77
    {"Conflicting types in set operation (%s)", 1001, KVSEV_ERROR},                                     // 78
    {"An index is out of range", 1002, KVSEV_ERROR},                                                    // 79
    {"Trying to modify a finalized or fixed set", 1003, KVSEV_ERROR},                                   // 80
    {"Trying to access an uninitialized object (%s)", 1004, KVSEV_ERROR},                               // 81
    {"Wrong type for ``%s''", 1005, KVSEV_ERROR},                                                       // 82
    {"Null reference (%s)", 1006, KVSEV_ERROR},                                                         // 83
    {"Null dimension for an array", 1007, KVSEV_ERROR},                                                 // 84
    {"Too many initializers", 1009, KVSEV_ERROR},                                                       // 85
    {"Trying to extend a unary constraint", 1010, KVSEV_ERROR},                                         // 86
    {"Dense array too big", 1011, KVSEV_ERROR},                                                         // 87
    {"Corrupted format for `printf'", 1012, KVSEV_ERROR},                                               // 88
    {"Infeasible constraint", 1013, KVSEV_ERROR},                                                       // 89
    {"Conflicting types in array operation (%s)", 1014, KVSEV_ERROR},                                   // 90
    {"Trying to modify a constant list", 1015, KVSEV_ERROR},                                            // 91
    {"Trying to get an element in an empty set", 1016, KVSEV_ERROR},                                    // 92
    {"Trying to get an element in an empty list", 1017, KVSEV_ERROR},                                   // 93
    {"Invalid identifier `%s' for publish", 1018, KVSEV_ERROR},                                         // 94
    {"Invalid shared entity (NULL reference or invalid state)", 1019, KVSEV_ERROR},                     // 95
    {"Operation not permitted on a shared entity (%s)", 1020, KVSEV_ERROR},                             // 96
    {"Trying to modify a constant", 1021, KVSEV_ERROR},                                                 // 97
    {"Incompatible value in a union assignment", 1022, KVSEV_ERROR},                                    // 98
    {"Trying to access an empty union entity", 1023, KVSEV_ERROR},                                      // 99
    {"Incompatible type in union reference", 1024, KVSEV_ERROR},                                        // 100
    {"Conflicting types in list operation (%s)", 1025, KVSEV_ERROR},                                    // 101
    {"Invalid number of indices for array reference (%d/%d)", 1026, KVSEV_ERROR},                       // 102
    {"Conflicting types for array reference (index #%d)", 1027, KVSEV_ERROR},                           // 103
    {"The type of this entity does not support name association", 1028, KVSEV_ERROR},                   // 104
    {"Empty problem", 1100, KVSEV_ERROR},                                                               // 105
    {"MIP solver specification not valid", 1101, KVSEV_ERROR},                                          // 106
    {"Too many matrix coefficients", 1103, KVSEV_ERROR},                                                // 107
    {"Wrong version for package `%s' (using:%d.%d.%d/required:%d.%d.%d)", 322, KVSEV_ERROR},            // 108
    {"Symbol `%s' required by `%s' could not be found", 324, KVSEV_ERROR},                              // 109
};

namespace {

// Also bounds the escaped location in report, whose line buffer is sized from it.
constexpr size_t kTextBuffer = 1024;
// Leaves room for the two dots and the zero byte: 1021 + 2 + 1 = 1024, the whole of kTextBuffer.
constexpr size_t kTextKept = 1021;  // longer texts are cut here and end in ".."

// Formats a row's text into buf (kTextBuffer bytes) as messages show it; a text that is
// too long or cannot be formatted keeps its first kTextKept bytes followed by "..".
// The rows hold no control bytes: only what was filled in is escaped.
void formatText(char *buf, const char *format, va_list args) {
  // Formatting goes through a buffer of its own because escaping can make a text four times as
  // long, so it cannot be done in place.
  char raw[kTextBuffer];
  // Gives the escaping below a terminated string to read even if vsnprintf fails before it writes
  // a byte.
  raw[0] = '\0';
  int n = std::vsnprintf(raw, kTextBuffer, format, args);
  // The size passed stops the copy at kTextKept bytes plus the zero, while the result is the
  // length the escaped text would have in full.
  size_t shown = kvmsgescape(buf, kTextKept + 1, raw);
  // A text can fit before escaping and not after: 900 bytes of which 50 are newlines become 850 +
  // 50 * 4 = 1050, above 1021, and are cut. A negative n, a formatting failure, takes the same
  // path to the dots.
  if (n >= 0 && static_cast<size_t>(n) <= kTextKept && shown <= kTextKept) return;
  // The length is measured again because the copy may have stopped short of kTextKept: after 1019
  // bytes a four-byte escape no longer fits, so the text ends there. The cut then drops a
  // character left incomplete at the end.
  size_t kept = kvutf8cut(buf, strnlen(buf, kTextKept));
  std::memcpy(buf + kept, "..", 3);
}

// Starts at 0 in each new thread, so a thread started while a scope is open elsewhere is not
// covered by it, and a fatal message there exits the process.
thread_local int fatalscopes;  // open kvfatalscopes of this thread

// Runs after the message line itself has been sent. The hook gets the number and the bare text,
// without the prefix and location, and is called before the closing line goes out and before the
// choice between throwing and exiting, so it runs in both cases.
[[noreturn]] void endProcess(kvexecctx *ctx, uint32_t number, const char *text) {
  kvst_flushbeforeend(ctx);  // the output the models wrote so far is not lost
  if (kvexithook hook = kvintdefs.onexit) hook(static_cast<int>(number), text);
  const char *fatal = kvmsgtr("Fatal error. Exiting.\n");
  kvmsgout(ctx, fatal, std::strlen(fatal));
  // The count is left alone here; unwinding destroys the scope object, whose destructor lowers it.
  // The exception passes through report and kverror or kverrorat up to the code that opened the
  // scope.
  if (fatalscopes > 0) throw kvfatalend{number};
  // The message number becomes the exit status; the fatal rows of the table carry 1 or 4.
  std::exit(static_cast<int>(number));
}

// Takes the arguments from args as the row's conversions ask for them, so callers must pass
// exactly the types the row names. Returns what kvmsgout returned; for a fatal row it does not
// return.
int report(kvexecctx *ctx, const char *location, int index, va_list args) {
  // An index outside the table or on an unused row is itself reported as a general error, with
  // args left unread. This calls back into report through kverror and ends there because the row
  // for that error has a text.
  if (index < 0 || index >= KVMSG_TABLE_SIZE || !kvmsgtable[index].text)
    return kverror(ctx, KVMSG_2_GENERAL_ERROR, "kverror", "unknown message");
  // The index is only the position in the table; what gets printed is the row's number. Index 55
  // prints 51, and rows 42 to 44 all print 31. Inserting a row in the middle would shift the
  // meaning of the indices after it.
  const kvmsgentry &row = kvmsgtable[index];
  char text[kTextBuffer];
  // The translated text is the format that consumes args, so a translation has to keep the
  // conversions of the original, in the same order.
  formatText(text, kvmsgtr(row.text), args);
  char place[kTextBuffer];
  // Without a location the place is an empty string and the number is followed directly by the
  // colon, as in "Kavri: E-51: Division by zero."
  kvmsgescape(place, sizeof place, location ? location : "");
  // Place and text hold at most 1023 bytes each; the 64 extra bytes cover the fixed words, the
  // severity mark, up to ten digits and the zero byte.
  char line[kTextBuffer * 2 + 64];
  int n = std::snprintf(line, sizeof line, "Kavri: %s%u%s: %s.\n", row.severity == KVSEV_WARNING ? "W-" : "E-",
                        row.number, place, text);
  // snprintf returns the length it wanted to write, not what it stored, hence the upper bound; a
  // failure gives an empty line.
  size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
  int written = kvmsgout(ctx, line, length);
  if (row.severity == KVSEV_FATAL) endProcess(ctx, row.number, text);
  return written;
}

}  // namespace

// A count rather than a flag lets scopes nest: when an inner one ends, the outer one still holds.
// The count belongs to the thread, so a scope must be destroyed on the thread that created it.
kvfatalscope::kvfatalscope() { ++fatalscopes; }
kvfatalscope::~kvfatalscope() { --fatalscopes; }

// The lookup happens at each call, in the domain kvintdefs.msgdomain names at that moment, so the
// table rows stay untranslated.
const char *kvmsgtr(const char *text) { return QNLSgettext(kvintdefs.msgdomain, text); }

// Returns the longest length, not above the one given, that does not split a UTF-8 character. It
// looks only at bytes before the cut: for the first two bytes of the three-byte E2 82 AC, the lead
// E2 at 0 needs 3, which exceeds 2, so the result is 0. A length of 0 gives 0.
size_t kvutf8cut(const char *s, size_t length) {
  // Find the lead byte of the last character, at most three continuation bytes back.
  size_t lead = length;
  // Four steps are enough because a UTF-8 character has at most four bytes.
  for (int back = 0; back < 4 && lead > 0; ++back) {
    unsigned char c = static_cast<unsigned char>(s[--lead]);
    // Continuation bytes have the form 10xxxxxx; any other byte starts a character.
    if ((c & 0xC0) != 0x80) {
      // The lead byte tells the character's length, with plain ASCII as 1.
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return lead + need > length ? lead : length;
    }
  }
  return length;  // not UTF-8: cut where asked
}

// Copies text with control bytes written as \x and two hex digits, so a newline becomes \x0a and
// quoted text cannot break the message line. Tabs pass unchanged. Like snprintf, it returns the
// length the whole result would need, so a result of size or more means the output was cut.
size_t kvmsgescape(char *out, size_t size, const char *text) {
  static const char hex[] = "0123456789abcdef";
  size_t length = 0, written = 0;
  bool full = false;
  // The bytes are read as unsigned so that those of UTF-8 characters, 0x80 and above, are not
  // taken for control bytes and index the hex digits correctly.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    const bool control = (*p < 0x20 && *p != '\t') || *p == 0x7f;
    const char escaped[4] = {'\\', 'x', hex[*p >> 4], hex[*p & 0xf]};
    const char *unit = control ? escaped : reinterpret_cast<const char *>(p);
    const size_t n = control ? 4 : 1;
    // Strictly less than size keeps a byte for the terminator. With size 6 and the text a, b,
    // 0x01, c, the escape would need 2 + 4 = 6 and is left out; c alone would fit but is skipped
    // too, giving "ab" and a result of 7.
    full = full || written + n >= size;  // a later, shorter unit must not follow a cut
    if (!full) {
      std::memcpy(out + written, unit, n);
      written += n;
    }
    length += n;
  }
  // With size 0 nothing is written at all, so out is not touched and the call only measures.
  if (size > 0) out[written] = '\0';
  return length;
}

int kvmsgout(kvexecctx *ctx, const char *line, size_t length) {
  int sent = kvst_errout(ctx, line, length);
  // Only the no-stream result leads to the direct write; any other, a failure included, goes back
  // to the caller, so a line is not sent twice.
  if (sent != kvst_noerrstream) return sent;
  // No error stream yet (before start-up opened it): straight to descriptor 2.
  size_t done = 0;
  // write may take only part of the line, so the rest is offered again from where it stopped.
  while (done < length) {
    ssize_t n = ::write(STDERR_FILENO, line + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too, since retrying it could loop forever. Part of the line
    // may already be out when -1 is returned.
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

extern "C" {

KAVRI_EXPORT int kverror(kvexecctx *ctx, int index, ...) {
  va_list args;
  va_start(args, index);
  int result = report(ctx, nullptr, index, args);
  va_end(args);
  return result;
}

// Works on a copy because reading a va_list leaves it unusable: the caller's own list stays as it
// was, and the caller still has to end it.
KAVRI_EXPORT int kverrorat(kvexecctx *ctx, const char *location, int index, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int result = report(ctx, location, index, copy);
  va_end(copy);
  return result;
}

// Appends at *pos and moves *pos to the new zero byte, so calls can be chained on one buffer.
// Returns 0 when the text went in whole and 1 otherwise. With len 10 and *pos 4 there is room for
// 6 bytes: a text of 5 fits and sets *pos to 9, one of 6 is shortened, and one of 7 or more is
// left out with *pos still 4.
KAVRI_EXPORT int kvbufprintf(char *buf, int len, int *pos, const char *format, ...) {
  assert(*pos >= 0);
  if (len <= 0) return 1;  // no room even for the zero byte
  // The buffer is already full, or *pos lies beyond it; it is terminated at its last byte and *pos
  // is brought back there. After an exact fit the next call lands here and returns 1, even for an
  // empty text.
  if (*pos >= len - 1) {
    *pos = len - 1;
    buf[len - 1] = '\0';
    return 1;
  }
  char *at = buf + *pos;
  int room = len - *pos;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(at, static_cast<size_t>(room), format, args);
  va_end(args);
  // n does not count the zero byte, so n equal to room is already one too many.
  if (n >= 0 && n < room) {
    *pos += n;
    return 0;
  }
  if (n == room) {  // one byte too long: keep all but the last, on a character boundary
    // vsnprintf stored room - 1 bytes, which may end inside a character. With room 6, "abcd"
    // followed by a two-byte character leaves half of it at the end; the cut goes back to 4 and
    // *pos advances by 4.
    size_t kept = kvutf8cut(at, static_cast<size_t>(room - 1));
    at[kept] = '\0';
    *pos += static_cast<int>(kept);
    return 1;
  }
  *at = '\0';
  // Longer texts and formatting failures end here: the zero byte put back at the old position
  // removes what vsnprintf stored, and *pos stays unchanged.
  return 1;
}

}  // extern "C"
