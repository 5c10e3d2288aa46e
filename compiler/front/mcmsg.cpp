// Compiler diagnostics: the message table and its four printers. Every message goes
// through dispcompmsg, which translates, formats, cuts, prints, counts warnings and
// ends the process on a fatal row.
#include "compiler/front/mcmsg.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "kvda_rt.h"
#include "kvnls.h"

// Turns a row index and printf arguments into one line on the error stream. comperror takes the
// position from getsrcloc, fmtloc and comperrsym from a recorded location, and compinterr gives
// none; all of them reach vdispcompmsg, which throws mcfatal after a fatal row instead of
// returning. Rows are found by position, so their order must match mcmsgindex and not the printed
// number: index 25 prints 1000, while 70 and 71 both print 148 with different severities. kvmcs
// supplies the context to print through and holds the warning count; kvintdefs holds the
// translation domain and the exit hook.
const kvmcmsg mcmsgtable[MCMSG_TABLE_SIZE] = {
    {"Internal error in `%s' (%s)", 1, MCSEV_FATAL},                                           // 0
    {"Internal error in `%s' (wrong type)", 1, MCSEV_FATAL},                                   // 1
    {"General error in `%s' (%s)", 2, MCSEV_ERROR},                                            // 2
    {"General error in `%s' (wrong type)", 2, MCSEV_ERROR},                                    // 3
    {"Unsupported encoding `%s' (ignored)", 40, MCSEV_WARNING},                                // 4
    {"The encoding of a binary stream cannot be changed (ignored)", 40, MCSEV_WARNING},        // 5
    {"`%s' is not a BIM file", 80, MCSEV_ERROR},                                               // 6
    {"Unknown type for file `%s'", 81, MCSEV_ERROR},                                           // 7
    {"Wrong BIM format version (current:%d/required:%d) for file `%s'", 82, MCSEV_ERROR},      // 8
    {"BIM file `%s' cannot be loaded", 83, MCSEV_ERROR},                                       // 9
    {"File `%s': model cannot be renamed", 84, MCSEV_ERROR},                                   // 10
    {"Trailing data at end of file `%s' ignored", 85, MCSEV_WARNING},                          // 11
    {"No module for type %d", 86, MCSEV_ERROR},                                                // 12
    {"User type data corrupted", 87, MCSEV_ERROR},                                             // 13
    {"BIM file `%s' corrupted", 88, MCSEV_ERROR},                                              // 14
    {"BIM file `%s' requiring an unsupported feature", 89, MCSEV_ERROR},                       // 15
    {"Signature error (%s)", 90, MCSEV_ERROR},                                                 // 16
    {"Signature verification error (%s)", 91, MCSEV_ERROR},                                    // 17
    {"Encryption error (%s)", 92, MCSEV_ERROR},                                                // 18
    {"Decryption error (%s)", 93, MCSEV_ERROR},                                                // 19
    {"Package `%s' not found", 320, MCSEV_ERROR},                                              // 20
    {"Package `%s' imported several times", 323, MCSEV_ERROR},                                 // 21
    {"The symbol `%s' from `%s' cannot be defined (redefinition)", 302, MCSEV_ERROR},          // 22
    {"The definition of record type `%s' is not complete", 138, MCSEV_ERROR},                  // 23
    {"Recursive declaration of record type `%s'", 139, MCSEV_ERROR},                           // 24
    {"Inconsistent range", 1000, MCSEV_ERROR},                                                 // 25
    {"Wrong dimension reference", 1008, MCSEV_ERROR},                                          // 26
    {"Version number truncated (%s)", 361, MCSEV_WARNING},                                     // 27
    {"%s", 100, MCSEV_ERROR},                                                                  // 28
    {"Incompatible types %s", 101, MCSEV_ERROR},                                               // 29
    {"Incompatible types for parameters of `%s'", 102, MCSEV_ERROR},                           // 30
    {"Incorrect number of subscripts for `%s'(%d/%d)", 103, MCSEV_ERROR},                      // 31
    {"Incorrect number of parameters for `%s'(%d/%d)", 104, MCSEV_ERROR},                      // 32
    {"Too many file included (inclusion loop?)", 105, MCSEV_ERROR},                            // 33
    {"Division by zero detected", 106, MCSEV_ERROR},                                           // 34
    {"Math error detected on function `%s'", 107, MCSEV_ERROR},                                // 35
    {"Logical expression expected here", 108, MCSEV_ERROR},                                    // 36
    {"Trying to redefine `%s'", 109, MCSEV_ERROR},                                             // 37
    {"Expression expected for operator `%s'", 110, MCSEV_ERROR},                               // 38
    {"Logical expression expected for operator `%s'", 111, MCSEV_ERROR},                       // 39
    {"Numeric expression expected for operator `%s'", 112, MCSEV_ERROR},                       // 40
    {"Wrong type for conversion", 113, MCSEV_ERROR},                                           // 41
    {"Unknown type for constant `%s'", 114, MCSEV_ERROR},                                      // 42
    {"Expression cannot be passed by reference", 115, MCSEV_ERROR},                            // 43
    {"No set defined for indexed reference", 116, MCSEV_ERROR},                                // 44
    {"Linear Constraint reference expected here", 117, MCSEV_ERROR},                           // 45
    {"Wrong logical operator", 118, MCSEV_ERROR},                                              // 46
    {"`%s' is not a procedure", 119, MCSEV_ERROR},                                             // 47
    {"`%s' is not a function", 120, MCSEV_ERROR},                                              // 48
    {"Statement with no effect (skipped)", 121, MCSEV_WARNING},                                // 49
    {"Control parameter `%s' unknown", 122, MCSEV_ERROR},                                      // 50
    {"`%s' is not defined", 123, MCSEV_ERROR},                                                 // 51
    {"An expression cannot be used as a statement", 124, MCSEV_ERROR},                         // 52
    {"Set expression expected", 125, MCSEV_ERROR},                                             // 53
    {"String expression expected", 126, MCSEV_ERROR},                                          // 54
    {"A function cannot be of type `%s'", 127, MCSEV_ERROR},                                   // 55
    {"Type `%s' has no field named `%s'", 128, MCSEV_ERROR},                                   // 56
    {"Type `%s' is not a record", 129, MCSEV_ERROR},                                           // 57
    {"A type definition cannot be local", 130, MCSEV_ERROR},                                   // 58
    {"Array `%s' is not indexed by ranges: assignment may be incorrect", 131, MCSEV_WARNING},  // 59
    {"Set or list expression expected", 132, MCSEV_ERROR},                                     // 60
    {"`%s' is not a set type", 133, MCSEV_ERROR},                                              // 61
    {"Union type `%s' does not include `%s'", 135, MCSEV_ERROR},                               // 62
    {"An array cannot be indexed by a set of indexers", 136, MCSEV_ERROR},                     // 63
    {"A procedure cannot be overloaded by a function", 137, MCSEV_ERROR},                      // 64
    {"A function cannot be overloaded by a procedure", 137, MCSEV_ERROR},                      // 65
    {"Symbol `%s' implicitly declared", 144, MCSEV_WARNING},                                   // 66
    {"Symbol `%s' used before initialization", 145, MCSEV_ERROR},                              // 67
    {"The string `%s' is not linked to any set", 146, MCSEV_ERROR},                            // 68
    {"Trying to interrupt a non existing loop", 147, MCSEV_ERROR},                             // 69
    {"Subroutine `%s' declared but not defined", 148, MCSEV_ERROR},                            // 70
    {"Subroutine `%s' declared but not defined and not used (ignored)", 148, MCSEV_WARNING},   // 71
    {"End of file inside a commentary", 150, MCSEV_ERROR},                                     // 72
    {"Incompatible type for subscript %d of `%s'", 151, MCSEV_ERROR},                          // 73
    {"Empty set for a loop detected", 152, MCSEV_WARNING},                                     // 74
    {"Trying to assign the index `%s'", 153, MCSEV_ERROR},                                     // 75
    {"Unexpected end of file", 154, MCSEV_ERROR},                                              // 76
    {"Empty `case'", 155, MCSEV_ERROR},                                                        // 77
    {"`%s' has no type", 156, MCSEV_ERROR},                                                    // 78
    {"Scalar expression expected", 157, MCSEV_ERROR},                                          // 79
    {"Expression cannot be assigned a value", 158, MCSEV_ERROR},                               // 80
    {"Compiler option `%s' unknown", 159, MCSEV_ERROR},                                        // 81
    {"Definition of functions and procedures cannot be nested", 160, MCSEV_ERROR},             // 82
    {"Expressions not allowed as procedure/function parameter", 161, MCSEV_ERROR},             // 83
    {"Non empty string expected here", 162, MCSEV_ERROR},                                      // 84
    {"Array declarations in the form of a list are not allowed as procedure/function parameter", 163,
     MCSEV_ERROR},                                                                                              // 85
    {"A local symbol cannot be made public", 164, MCSEV_WARNING},                                               // 86
    {"Declaration of `%s' hides a parameter", 165, MCSEV_ERROR},                                                // 87
    {"`;' missing at end of statement", 166, MCSEV_WARNING},                                                    // 88
    {"`%s' is not a type property", 167, MCSEV_ERROR},                                                          // 89
    {"`%s' expected here", 168, MCSEV_ERROR},                                                                   // 90
    {"`%s' cannot be used as an index name (the identifier is already in use or declared)", 169, MCSEV_ERROR},  // 91
    {"`=' expects a scalar here (use `in' for a set)", 170, MCSEV_ERROR},                                       // 92
    {"%s of a range is not an integer expression", 171, MCSEV_ERROR},                                           // 93
    {"Only a reference to a public set is allowed here", 172, MCSEV_ERROR},                                     // 94
    {"Statement allowed in packages only", 173, MCSEV_ERROR},                                                   // 95
    {"Field '%s' must be of a public type", 174, MCSEV_ERROR},                                                  // 96
    {"Index sets of array types must be named", 175, MCSEV_ERROR},                                              // 97
    {"Only a public type is allowed here", 176, MCSEV_ERROR},                                                   // 98
    {"Incorrect number of initializers (%d/%d)", 177, MCSEV_ERROR},                                             // 99
    {"Label '%s' not found", 178, MCSEV_ERROR},                                                                 // 100
    {"Label '%s' already in use", 179, MCSEV_ERROR},                                                            // 101
    {"Integer constant expected", 202, MCSEV_ERROR},                                                            // 102
    {"Problem reference/type expected here", 207, MCSEV_ERROR},                                                 // 103
    {"There can be only one counter", 208, MCSEV_ERROR},                                                        // 104
    {"Missing loop indices", 209, MCSEV_ERROR},                                                                 // 105
    {"String starting at line %d is unfinished", 210, MCSEV_ERROR},                                             // 106
    {"Invalid annotation syntax (ignored)", 211, MCSEV_WARNING},                                                // 107
    {"Annotations: invalid path `%s'", 212, MCSEV_WARNING},                                                     // 108
    {"Annotations: name `%s' not found", 213, MCSEV_WARNING},                                                   // 109
    {"Annotations: trying to redefine `%s' (ignored)", 214, MCSEV_WARNING},                                     // 110
    {"Annotations: invalid definition string for `%s' (%s)", 215, MCSEV_WARNING},                               // 111
    {"Annotations: invalid definition string for `%s' (unknown keyword `%s')", 215, MCSEV_WARNING},             // 112
    {"Annotations: wrong value `%s' for `%s' (expecting: %s)", 217, MCSEV_WARNING},                             // 113
    {"Annotations: missing chapter for `%s'", 218, MCSEV_WARNING},                                              // 114
    {"Operation allowed only from a subroutine", 219, MCSEV_ERROR},                                             // 115
    {"Failed to create data block (file `%s' cannot be loaded)", 220, MCSEV_ERROR},                             // 116
    {"Type `%s' cannot be a constant", 221, MCSEV_ERROR},                                                       // 117
    {"Invalid variable arguments definition", 222, MCSEV_ERROR},                                                // 118
    {"A reference to an array is expected here", 223, MCSEV_ERROR},                                             // 119
    {"A reference cannot be generated from a constant or local variable of a basic type", 224, MCSEV_ERROR},    // 120
    {"A reference cannot be generated from a reference", 225, MCSEV_ERROR},                                     // 121
    {"Symbol `%s' is never used%s", 226, MCSEV_WARNING},                                                        // 122
    {"Subroutine `%s' is never used", 226, MCSEV_WARNING},                                                      // 123
    {"Subroutine `%s' was previously declared public%s (it remains public)", 227, MCSEV_WARNING},               // 124
    {"Subroutine `%s' was previously declared private%s (it remains private)", 227, MCSEV_WARNING},             // 125
    {"Annotations: invalid version specification for `%s'", 228, MCSEV_ERROR},                                  // 126
    {"Annotation `%s' allowed in packages only (ignored)", 239, MCSEV_WARNING},                                 // 127
    {"Annotation `%s' allowed for subroutines only (ignored)", 240, MCSEV_WARNING},                             // 128
    {"Using deprecated subroutine `%s'", 241, MCSEV_WARNING},                                                   // 129
    {"Duplicate values in case selection", 242, MCSEV_ERROR},                                                   // 130
    {"Wrong type for symbol `%s' from `%s'", 303, MCSEV_ERROR},                                                 // 131
    {"Possible version conflict on module `%s'", 305, MCSEV_WARNING},                                           // 132
    {"Unknown operator `%s' (code %d) in module `%s'", 306, MCSEV_WARNING},                                     // 133
    {"Operator `%s' (code %d) from module `%s' rejected", 307, MCSEV_ERROR},                                    // 134
    {"Parameter string of a native routine corrupted", 308, MCSEV_ERROR},                                       // 135
    {"Problem type `%s' unknown: extension `%s' ignored", 309, MCSEV_WARNING},                                  // 136
    {"Implicit conversion `%s' (code %d) from module `%s' ignored", 310, MCSEV_ERROR},                          // 137
    {"Type `%s' required by module `%s' not found", 311, MCSEV_ERROR},                                          // 138
    {"Failed to publish module `%s'", 312, MCSEV_ERROR},                                                        // 139
    {"`%s' is not a package", 321, MCSEV_ERROR},                                                                // 140
    {"Package `%s' cannot be imported after loading it via `uses'", 325, MCSEV_ERROR},                          // 141
    {"Invalid definition for symbol `%s' from `%s'", 326, MCSEV_ERROR},                                         // 142
    {"Identifier '%s' is not valid", 180, MCSEV_ERROR},                                                         // 143
    {"'%s' is not a namespace", 181, MCSEV_ERROR},                                                              // 144
    {"A qualified name can only identify a global symbol", 182, MCSEV_ERROR},                                   // 145
    {"Namespace '%s' cannot be accessed because of its group definition", 183, MCSEV_ERROR},                    // 146
    {"Trying to add several times namespace '%s' to the search list", 184, MCSEV_ERROR},                        // 147
    {"Private symbol '%s' cannot be used", 185, MCSEV_ERROR},                                                   // 148
    {"Trying to redefine group for '%s' (from '%s' to '%s')", 186, MCSEV_ERROR},                                // 149
    {"No valid symbol found in namespace `%s' for an initializations block", 187, MCSEV_ERROR},                 // 150
    {"The following %d symbols are implicitly included in an initializations block", 188, MCSEV_WARNING},       // 151
    {"The following symbol is implicitly included in an initializations block", 188, MCSEV_WARNING},            // 152
    {"A variable of type `%s' cannot be shared", 190, MCSEV_ERROR},                                             // 153
    {"A local symbol cannot be shared", 191, MCSEV_ERROR},                                                      // 154
    {"Indices of a shared array must be constant or shared", 192, MCSEV_ERROR},                                 // 155
    {"A shared hashmap array cannot have more than 2 dimensions", 193, MCSEV_ERROR},                            // 156
};

// Hook of the documentation Part: printable description of a routine symbol into buf
// ("procedure %s(...)" or "function %s(...)"); 0 when one was built.
int (*mcsymdesc)(kvhte *sym, char *buf, int size) = nullptr;

namespace {

// The size fits the longest cut text exactly: 253 kept bytes, two dots and the terminator make
// 256. formattext is not told a size, so a buffer passed to it must have kTextBuffer bytes.
constexpr int kTextBuffer = 256;
constexpr size_t kTextKept = 253;  // longer texts keep this much and end in "..."

// The rows hold no control bytes: escaping shows only what was filled in differently.
void formattext(char *buf, const char *format, va_list args) {
  // The text is formatted here first, so that the escape also covers the filled-in arguments.
  // Starting with an empty string leaves something valid to escape should vsnprintf fail before it
  // writes.
  char raw[kTextBuffer];
  raw[0] = '\0';
  // vsnprintf stores at most 255 bytes but returns the length the whole text would have had, so n
  // above 253 reveals a long text even though raw was cut.
  int n = std::vsnprintf(raw, kTextBuffer, format, args);
  size_t shown = kvmsgescape(buf, kTextKept + 1, raw);
  // n is the length before escaping and shown the result of the escape, so a text that fits when
  // formatted is still cut if its escaped form does not. Exactly 253 bytes stay whole. A negative
  // n, meaning that formatting failed, falls through and gets the dots too.
  if (n >= 0 && static_cast<size_t>(n) <= kTextKept && shown <= kTextKept) return;
  // The cut offset comes from kvutf8cut so that a multi-byte character is not split. With 300
  // formatted bytes of plain letters, buf holds the first 253, the dots land at offsets 253 and
  // 254, and the terminator at 255.
  size_t kept = kvutf8cut(buf, strnlen(buf, kTextKept));
  std::memcpy(buf + kept, "..", 3);  // the line's final dot makes three
}

// Sends a line to the error stream of the compilation's context; before the runtime
// has started (no error stream yet) straight to descriptor 2.
void sendline(const char *line) {
  // Writing to the descriptor needs all three: kvdispmsg failed, there is no context, and the init
  // count is still zero. Otherwise a failed print is dropped silently. The line is passed as an
  // argument of "%s", so a percent sign in a file or symbol name is not taken for a conversion.
  if (kvdispmsg(kvmcs.ctx, "%s", line) >= 0 || kvmcs.ctx || kvintdefs.initcount > 0) return;
  size_t length = std::strlen(line), done = 0;
  // write may accept only part of the line, so each pass resumes at the first unsent byte. An
  // interrupted call is repeated; another error, or a result of zero, abandons the rest instead of
  // looping forever.
  while (done < length) {
    ssize_t n = ::write(STDERR_FILENO, line + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Only the first five bytes are compared, so what follows the prefix does not matter. Null gives
// false, just like an ordinary file name, so callers must test for null themselves before they
// format the name.
bool isbimfile(const char *file) { return file && std::strncmp(file, "!bim:", 5) == 0; }

// Location text with the file name's length plus 59 characters at most.
void fmtlocation(char *buf, size_t size, const char *format, int a, int b, const char *file, bool two) {
  // The limit includes the terminator: a 5-byte name gives 65, so 64 characters at most. In
  // English the text around the name needs no more than 35 characters even with two 11-character
  // integers, so the limit matters for longer translations or a small buffer. file must not be
  // null, because its length is taken first.
  size_t limit = std::strlen(file) + 60;
  if (limit > size) limit = size;
  // The flag has to agree with the format: true for two integers and a name, false for one integer
  // and a name, in which case b is ignored. A mismatch would make snprintf read an integer as the
  // string pointer.
  if (two)
    std::snprintf(buf, limit, mctr(format), a, b, file);
  else
    std::snprintf(buf, limit, mctr(format), a, file);
}

}  // namespace

// The English text is itself the lookup key, so rewording a row or a location format changes the
// key its translation is found under. Results are used directly as printf formats, so a
// translation has to take the same argument types as the English text.
const char *mctr(const char *text) { return QNLSgettext(kvintdefs.mcdomain, text); }

int vdispcompmsg(const char *location, int index, va_list args) {
  // The highest valid index is 156, one below the table size. A bad index re-enters this function
  // through mcinterr with index 0, which passes the test, prints E-1 and throws. The recursion is
  // therefore one level deep, and the table is not read out of bounds.
  if (index < 0 || index >= MCMSG_TABLE_SIZE) mcinterr("dispcompmsg", "unknown message");
  const kvmcmsg &row = mcmsgtable[index];
  char text[kTextBuffer];
  formattext(text, mctr(row.text), args);
  char place[1024];
  // A null location becomes an empty string, which puts the colon straight after the number. The
  // location needs its own escape because it carries a file name that formattext does not see.
  kvmsgescape(place, sizeof place, location ? location : "");
  // Sized for the worst case: 255 bytes of text, 1023 of location, 23 for the fixed parts with a
  // ten-digit number, and the terminator come to 1302 of 1312. The closing line break therefore
  // fits; enlarge this buffer if one of the other two grows.
  char line[kTextBuffer + 1024 + 32];
  // Only warnings get "W-"; a fatal row prints "E-" like an ordinary error. The line break is
  // added here, after both parts were escaped, so the escape cannot touch it.
  std::snprintf(line, sizeof line, "Kavri: %s%u%s: %s.\n", row.severity == MCSEV_WARNING ? "W-" : "E-", row.number,
                place, text);
  sendline(line);
  if (row.severity == MCSEV_FATAL) {
    // The hook is optional and has to run before the throw, which ends this path. It receives the
    // printed number, not the index, and the text without prefix, location or final dot.
    if (kvexithook hook = kvintdefs.onexit) hook(static_cast<int>(row.number), text);
    sendline(mctr("Fatal error. Exiting.\n"));
    throw mcfatal{static_cast<int>(row.number)};
  }
  // Errors are not counted here. A caller that must know of them has the returned severity, which
  // dispcompmsg passes on but comperror, compinterr and fmtloc discard.
  if (row.severity == MCSEV_WARNING) ++kvmcs.nbwarnings;
  return static_cast<int>(row.severity);
}

// The arguments must match the row's placeholders in number, type and order. The format is looked
// up at run time, so the compiler cannot check them: index 73 takes an int and then a string, and
// swapping them is undefined behaviour.
int dispcompmsg(const char *location, int index, ...) {
  va_list args;
  va_start(args, index);
  int severity = vdispcompmsg(location, index, args);
  va_end(args);
  return severity;
}

void fmtsrcloc(char *buf, int size, int line, int column, const char *file) {
  buf[0] = '\0';
  // The message is still printed in these cases, only without a position. The null test is needed
  // in its own right, since isbimfile answers false for null and fmtlocation would then take the
  // length of a null name.
  if (!file || isbimfile(file)) return;
  if (column == 0)
    fmtlocation(buf, static_cast<size_t>(size), " at line %d of `%s'", line - 1, 0, file, false);
  else
    fmtlocation(buf, static_cast<size_t>(size), " at (%d,%d) of `%s'", line, column, file, true);
}

void comperror(int index, ...) {
  int line, column;
  const char *file;
  char location[1024];
  location[0] = '\0';
  // line, column and file start unset and are read only when getsrcloc returns 0. Otherwise
  // location keeps the empty string set above.
  if (getsrcloc(&line, &column, &file) == 0) fmtsrcloc(location, sizeof location, line, column, file);
  va_list args;
  va_start(args, index);
  vdispcompmsg(location, index, args);
  va_end(args);
}

// Whether this returns depends on the row: an error or warning comes back to the caller, a fatal
// row throws.
void compinterr(int index, ...) {
  va_list args;
  va_start(args, index);
  vdispcompmsg(nullptr, index, args);
  va_end(args);
}

// Prints the recorded line unchanged, unlike fmtsrcloc, which subtracts one at column 0, so
// loc->line must already be the line to show. A null record, a null file name or a "!bim:" name
// leaves the location empty, and the message is printed all the same.
static void vfmtloc(const kvmcloc *loc, int index, va_list args) {
  char location[1024];
  location[0] = '\0';
  if (loc && loc->file && !isbimfile(loc->file))
    fmtlocation(location, sizeof location, " at line %d of `%s'", loc->line, 0, loc->file, false);
  vdispcompmsg(location, index, args);
}

void fmtloc(const kvmcloc *loc, int index, ...) {
  va_list args;
  va_start(args, index);
  vfmtloc(loc, index, args);
  va_end(args);
}

// Describes the symbol by its qualified name if that leads back to it, else by the text of the
// mcsymdesc hook, else by whatever name it has. The row must take exactly one string: 123 does,
// but 122 has a second placeholder for which nothing is passed. sym must not be null.
void comperrsym(const kvmcloc *loc, int index, kvhte *sym) {
  const char *text = nullptr;
  // Declared at function level because text may point into it until fmtloc has formatted the
  // message.
  char desc[1024];
  // A symbol linked to another through next_same skips the short form, since its name alone would
  // not tell which of them is meant; the hook's fuller description is tried first.
  if (sym->name && !sym->next_same) {
    kvmcns *ns = nsrecord(sym->did);
    // Compares entries, not names: if the dictionary holds a different symbol under this name, or
    // none, the qualified name would mislead and text stays null. A symbol without a namespace
    // record ends up the same way.
    if (ns && kvfindrstring(ns->dico, sym->name, KVDICO_FINDONLY) == sym) text = nsqualname(sym, 0);
  }
  // The hook starts out null and is then skipped. A nonzero result means that no description was
  // built, so desc is not read.
  if (!text && mcsymdesc && mcsymdesc(sym, desc, sizeof desc) == 0) {
    // Up to 511 bytes stay whole. A longer description is cut at 509 or slightly before, and the
    // four bytes copied are three dots and the terminator, so 600 bytes become at most 512. The
    // limit of formattext still applies afterwards to the message as a whole.
    if (std::strlen(desc) >= 512) std::memcpy(desc + kvutf8cut(desc, 509), "...", 4);
    text = desc;
  }
  // Also reached by a named symbol that failed the test above and got nothing from the hook: an
  // ambiguous name is still better than none.
  if (!text) text = sym->name ? nsqualname(sym, 0) : "anonymous";
  fmtloc(loc, index, text);
}

// The two strings fill the placeholders of row 0, so the call in vdispcompmsg prints "Kavri: E-1:
// Internal error in `dispcompmsg' (unknown message)." Row 0 must stay valid and fatal, because
// that call relies on it to stop.
void mcinterr(const char *where, const char *why) {
  compinterr(MCMSG_1_INTERNAL_ERROR, where, why);
  // compinterr is not declared noreturn, so this throw keeps the [[noreturn]] promise of the
  // declaration whatever the row's severity. The 1 repeats the printed number of row 0.
  throw mcfatal{1};  // not reached: the row is fatal
}
