// What the tar and zip routines share: options, member selection, member patterns, the
// path-safety check, the tar header format, and the placing of extracted members under
// a destination directory (which never writes outside it).
#ifndef KVSYSTEM_SYSARCH_H
#define KVSYSTEM_SYSARCH_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sysmod.h"

// Options of the archive routines (the first integer argument).
enum : int {
  kArcNoDir = 0x2,
  kArcRevOrd = 0x4,
  kArcNoSort = 0x8,
  kArcDirOnly = 0x10,
  kArcOverwrite = 0x20,
  kArcFlat = 0x40,
  kArcVerbose = 0x80,
  kArcNoFail = 0x100,
};

// Result codes of the archive operations.
enum : int {
  kArcFailed = -1,
  kArcBadElement = -2,
  kArcBadField = -3,
  kArcBadHeader = -4,
  kArcNoMemory = -5,
  kArcDataFailed = -6,
};

enum memberkind : int { kMemberFile = 1, kMemberDir = 2, kMemberLink = 3, kMemberOther = 4 };

// Whether the options select a member of this kind: links and other kinds never.
bool sysmemberselected(int kind, int options);

// The patterns of a pattern string: split at ';', trimmed, empty ones dropped, the
// alternatives "a|b" of a last component expanded; "*" for an absent or empty string.
std::vector<std::string> syspatlist(const char *patterns);
bool syspatmatch(const std::vector<std::string> &patterns, std::string_view name);

// Splits an archive name at its "enc:" prefix: the encoding of member names (the system
// encoding without a prefix) and the stream name; false with the parser's error text.
bool syssplitarchive(const char *archive, int *encoding, std::string *rest, std::string *error);

// A plain file name: no driver prefix before the first '/'. A new archive of such a name
// is saved in one piece (the modules' safe save), so a failure leaves an existing archive
// as it was.
bool sysplainname(const std::string &name);

// The writer of a whole file's data, or of one member's, into the run's current output:
// 0, -1 when the archive could not be read, another value when the data could not be
// written.
using sysmemberdata = std::function<int()>;

// How a whole file written through the run's output was saved: whether the output could
// be opened, what `fill` gave (0: all written), whether the output closed, and the save's
// own errno (the temporary file, its flush to disk, the rename).
struct syssaved {
  bool opened = false;
  int filled = 0;
  bool closed = false;
  int err = 0;
};
// Saves the file at path (expanded and checked) with the modules' safe save, its content
// written by `fill` to the run's current output: a device or a pipe in place, else a new
// file that replaces the old one only once complete.
syssaved syssaveoutput(kvexecctx *ctx, const char *path, const sysmemberdata &fill);

// Hands the first `found` names of a listing over to a model list (prepended with
// SYS_REVORD) and releases the listing.
void sysappendlisting(kvexecctx *ctx, void *list, int type, int options, sysreslist *l, int found);

// False when the name holds a ".." component.
bool syspathsafe(std::string_view name);

// ---- Tar headers ----

inline constexpr int kTarBlock = 512;
inline constexpr int kTarNameMax = 512;

struct systarentry {
  char name[kTarNameMax];  // UTF-8, components separated by '/'
  char link[kTarNameMax];
  uint16_t mode;
  uint16_t kind;
  int64_t size;
  int64_t mtime;
};

// The next 512-byte block of the archive into block: false on a short read.
using systarblocks = std::function<bool(unsigned char *block)>;

// Decodes the header in block (reading the blocks of long names with next): the kind
// (1-4), 0 for a zero block, or a negative result code.
int systarread(const systarblocks &next, const unsigned char *block, systarentry *e, int encoding);
// A header block with the fields every member shares.
void systarinit(unsigned char *block);
// Stores the checksum of the header.
void systarchksum(unsigned char *block);
// A 12-byte numeric field: octal, or base-256 above 8589934591.
void systarnum(unsigned char *field, int64_t value);

// Appends the header blocks of a member (with the long-name blocks before it when its
// name, in the member encoding, fits neither the name field nor prefix and name).
void systarheaders(std::string_view member, bool dir, int64_t size, int64_t mtime, std::vector<unsigned char> *out);

// ---- Extraction ----

struct sysextractor {
  sysextractor(kvexecctx *c, const char *r, const char *a, int o, int w)
      : ctx(c), routine(r), archive(a), options(o), writefailure(w) {}
  kvexecctx *ctx;
  const char *routine;  // "untar" or "unzip"
  const char *archive;  // as the model named it, for the messages
  int options;
  int writefailure;  // the result of a member that could not be written
  int errors = 0;
  std::vector<std::string> patterns;
  std::string dest;      // expanded, without a trailing '/'
  std::string realdest;  // its resolved form
  std::string lastdir;   // parent directory of the previous file, already made
};

// Prepares the destination (expanded, created with its parents): 0, or -1 after the
// message.
int sysextractbegin(sysextractor &x, const char *dest, const char *patterns);
// Whether a member is taken; prints the skipping message when it is not.
bool sysextracttakes(sysextractor &x, const char *name, int kind);
// Extracts one taken member: 0, a result code that ends the extraction, or 1 when the
// failure was counted. data writes a file's bytes; a failure to read the archive ends
// in kArcDataFailed with *readfail set (the caller reports it).
int sysextractmember(sysextractor &x, const char *name, int kind, int64_t mtime, const sysmemberdata &data,
                     bool *readfail);
// The end result: -1 when errors were counted (after the message), else 0.
int sysextractend(sysextractor &x);

// Prints a message with the routine name and a name (under SYS_VERB only).
void sysarcverbose(kvexecctx *ctx, int options, const char *format, const char *routine, const char *name);

// The routines, as the routine table names them.
namespace systar {
int tarlist(kvexecctx *ctx, void *cv);
int tarlistall(kvexecctx *ctx, void *cv);
int untar(kvexecctx *ctx, void *cv);
int untarhere(kvexecctx *ctx, void *cv);
int untarinto(kvexecctx *ctx, void *cv);
int newtar(kvexecctx *ctx, void *cv);
int newtarhere(kvexecctx *ctx, void *cv);
}  // namespace systar
namespace syszip {
int ziplist(kvexecctx *ctx, void *cv);
int ziplistall(kvexecctx *ctx, void *cv);
int unzipextra(kvexecctx *ctx, void *cv);
int unziphere(kvexecctx *ctx, void *cv);
int unzipinto(kvexecctx *ctx, void *cv);
int unzip(kvexecctx *ctx, void *cv);
int newzipextra(kvexecctx *ctx, void *cv);
int newziphere(kvexecctx *ctx, void *cv);
int newzip(kvexecctx *ctx, void *cv);
}  // namespace syszip

#endif
