// Tar archives for models: tarlist, untar and newtar, with a reader and writer of our own
// for POSIX ustar with the GNU long-name blocks. Archives go through the runtime's
// streams; member files are read through streams and written by sysarch.cpp's extractor.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kvnls.h"
#include "kvplat_fd.h"
#include "sysarch.h"
#include "sysfileargs.h"

namespace {

constexpr int kRecordBlocks = 20;
constexpr int64_t kOctalMax = 8589934591;  // 11 octal digits
constexpr int kNameField = 100, kPrefixField = 155;
// A long name applies to the header after it; more than a name and a link name in a row
// is no archive of any writer.
constexpr int kLongNameDepth = 4;
// Data moves in chunks of this many blocks (256 kB); the run's interruption is checked
// before each.
constexpr int64_t kChunkBlocks = 512;
// Skipped data goes in steps of 4 MB (at most the 2147483647 bytes of one skip).
constexpr int kSkipStep = 4 << 20;

// Offsets of the header fields.
enum : int {
  kName = 0,
  kMode = 100,
  kUid = 108,
  kGid = 116,
  kSize = 124,
  kMtime = 136,
  kChksum = 148,
  kType = 156,
  kMagic = 257,
  kVersion = 263,
  kUname = 265,
  kGname = 297,
  kPrefix = 345,
};

bool isoctal(unsigned char ch) { return ch >= '0' && ch <= '7'; }

// An octal field of `size` bytes: leading spaces, at least one digit, and a zero byte or
// a space ending the digits within the field; false otherwise.
bool readoctal(const unsigned char *f, int size, int maxdigits, int64_t *value) {
  int at = 0;
  while (at < size - 1 && f[at] == ' ') ++at;
  int64_t v = 0;
  int digits = 0;
  for (; at < size && isoctal(f[at]); ++at, ++digits) v = v * 8 + (f[at] - '0');
  if (digits == 0 || digits > maxdigits || at >= size || (f[at] != 0 && f[at] != ' ')) return false;
  *value = v;
  return true;
}

// A 12-byte number: octal, or base 256 (0x80, three zero bytes, 8 bytes big-endian).
bool readnumber(const unsigned char *f, int64_t *value) {
  if (f[0] == 0x80) {
    if (f[1] || f[2] || f[3]) return false;
    uint64_t v = 0;
    for (int i = 4; i < 12; ++i) v = v << 8 | f[i];
    *value = static_cast<int64_t>(v);
    return true;
  }
  return readoctal(f, 12, 11, value);
}

bool zeroblock(const unsigned char *b) {
  return std::all_of(b, b + kTarBlock, [](unsigned char ch) { return ch == 0; });
}

// Whether the checksum field matches the header's bytes, summed unsigned or signed.
bool checksumok(const unsigned char *b) {
  int64_t stored;
  if (!readoctal(b + kChksum, 8, 7, &stored)) return false;
  int64_t unsignedsum = 0, signedsum = 0;
  for (int i = 0; i < kTarBlock; ++i) {
    const unsigned char ch = (i >= kChksum && i < kChksum + 8) ? ' ' : b[i];
    unsignedsum += ch;
    signedsum += static_cast<signed char>(ch);
  }
  return stored == unsignedsum || stored == signedsum;
}

// Bytes of the member encoding into out (UTF-8, at most 511 bytes and the zero byte).
bool convertname(const char *src, size_t len, int encoding, char *out) {
  const char *from = src;
  char *to = out;
  const int r = QNLSconvbuffrom(encoding, &from, src + len, &to, out + kTarNameMax - 1, QNLS_STRICT);
  if (r != QNLS_OK || from != src + len) return false;
  *to = 0;
  return true;
}

size_t fieldlength(const unsigned char *f, size_t size) {
  const void *zero = std::memchr(f, 0, size);
  return zero ? static_cast<size_t>(static_cast<const unsigned char *>(zero) - f) : size;
}

int kindof(const unsigned char *b, bool ustar, std::string_view name) {
  const char type = static_cast<char>(b[kType]);
  if (ustar) {
    if (std::strchr("1346xgD", type) && type) return kMemberOther;
    if (type == '5') return kMemberDir;
    if (type == '2') return kMemberLink;
    if (type == '0' || type == '7' || type == 0) return kMemberFile;
    return kArcBadField;
  }
  if (type == '2') return kMemberLink;
  if (type == '0' || type == 0) return !name.empty() && name.back() == '/' ? kMemberDir : kMemberFile;
  return kMemberOther;
}

// The member name of a header: prefix and name field, one trailing and every leading '/'
// removed, converted to UTF-8.
int decodename(const unsigned char *b, bool ustar, int encoding, char *out) {
  std::string_view name(reinterpret_cast<const char *>(b + kName), fieldlength(b + kName, kNameField));
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) return kArcBadHeader;
  std::string full(name);
  if (ustar) {
    std::string_view prefix(reinterpret_cast<const char *>(b + kPrefix), fieldlength(b + kPrefix, kPrefixField));
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    if (!prefix.empty()) full = std::string(prefix) + "/" + full;
  }
  return convertname(full.data(), full.size(), encoding, out) ? 0 : kArcBadHeader;
}

int readheader(const systarblocks &next, const unsigned char *b, systarentry *e, int encoding, int depth);

// A GNU long name ('L') or long link name ('K'): its block, then the header it applies to.
int readlongname(const systarblocks &next, const unsigned char *b, systarentry *e, int encoding, int depth) {
  int64_t size;
  if (!readnumber(b + kSize, &size) || size < 0 || size >= kTarBlock) return kArcBadField;
  if (depth >= kLongNameDepth) return kArcBadHeader;
  unsigned char longname[kTarBlock], header[kTarBlock];
  if (!next(longname) || !next(header)) return kArcBadHeader;
  const int kind = readheader(next, header, e, encoding, depth + 1);
  if (kind <= 0) return kind;
  size_t len = size > 0 ? static_cast<size_t>(size - 1) : 0;
  len = std::min(len, fieldlength(longname, static_cast<size_t>(len)));
  if (len > 0 && longname[len - 1] == '/') --len;
  const char *text = reinterpret_cast<const char *>(longname);
  size_t skip = 0;
  if (b[kType] == 'L')
    while (skip < len && text[skip] == '/') ++skip;  // a name stays relative, as in its header
  if (len == skip || !convertname(text + skip, len - skip, encoding, b[kType] == 'L' ? e->name : e->link))
    return kArcBadHeader;
  return kind;
}

int readheader(const systarblocks &next, const unsigned char *b, systarentry *e, int encoding, int depth) {
  if (zeroblock(b)) return 0;
  if (!checksumok(b)) return kArcBadHeader;
  int64_t mode, size, mtime;
  if (!readoctal(b + kMode, 8, 7, &mode)) return kArcBadField;
  if (!readnumber(b + kSize, &size) || !readnumber(b + kMtime, &mtime) || size < 0) return kArcBadField;
  const bool ustar = std::memcmp(b + kMagic, "ustar", 5) == 0 && (b[kMagic + 5] == 0 || b[kMagic + 5] == ' ');
  const std::string_view name(reinterpret_cast<const char *>(b + kName), fieldlength(b + kName, kNameField));
  if ((b[kType] == 'L' || b[kType] == 'K') && (ustar || name == "././@LongLink"))
    return readlongname(next, b, e, encoding, depth);
  const int kind = kindof(b, ustar, name);
  if (kind < 0) return kind;
  e->mode = static_cast<uint16_t>(mode & 0777);
  e->kind = static_cast<uint16_t>(kind);
  e->size = size;
  e->mtime = mtime;
  e->link[0] = 0;
  if (const int r = decodename(b, ustar, encoding, e->name); r != 0) return r;
  if (kind == kMemberLink) {
    const size_t len = fieldlength(b + 157, 100);
    if (len == 0 || !convertname(reinterpret_cast<const char *>(b + 157), len, encoding, e->link)) return kArcBadHeader;
  }
  return kind;
}

// ---- Streams ----

// n bytes of the current input: false on a short read.
bool readbytes(kvexecctx *ctx, unsigned char *to, int n) {
  int have = 0;
  while (have < n) {
    const int got = kvmod_ni()->read_bytes(ctx, to + have, static_cast<unsigned>(n - have));
    if (got <= 0) return false;
    have += got;
  }
  return true;
}

// The next block of the current input: false on a short read.
bool readblock(kvexecctx *ctx, unsigned char *block) { return readbytes(ctx, block, kTarBlock); }

bool interrupted(kvexecctx *ctx) { return kvmod_ni()->chkinterrupt(ctx) != 0; }

// Skips a member's data, rounded up to whole blocks: 0, or 1 on failure or when the run
// is to stop. A stream that cannot seek reads what it skips, so the steps are short
// enough to check for a stop every few MB.
int systarskip(kvexecctx *ctx, int64_t size) {
  if (size > INT64_MAX - kTarBlock) return 1;
  int64_t left = (size + kTarBlock - 1) / kTarBlock * kTarBlock;
  while (left > 0) {
    if (interrupted(ctx)) return 1;
    const int step = static_cast<int>(std::min<int64_t>(left, kSkipStep));
    if (kvmod_ni()->skip_bytes(ctx, step, 0, nullptr) != 0) return 1;
    left -= step;
  }
  return 0;
}

// ---- Listing ----

int systarlist(kvexecctx *ctx, sysreslist *l, int options, const std::vector<std::string> &patterns, int encoding) {
  const systarblocks next = [ctx](unsigned char *b) { return readblock(ctx, b); };
  unsigned char block[kTarBlock];
  systarentry e;
  for (int zeros = 0; zeros < 2 && readblock(ctx, block);) {
    if (interrupted(ctx)) return kArcFailed;
    const int kind = systarread(next, block, &e, encoding);
    if (kind < 0) return kind;
    if (kind == 0) {
      ++zeros;
      continue;
    }
    zeros = 0;
    if (sysmemberselected(kind, options) && syspatmatch(patterns, e.name) && sysreslistadd(l, e.name, 0) != 0)
      return kArcNoMemory;
    if (systarskip(ctx, e.size) != 0) return interrupted(ctx) ? kArcFailed : kArcBadHeader;
  }
  if (!(options & kArcNoSort)) sysreslistsort(l, false);
  return l->count;
}

// ---- Extraction ----

// Copies a member's data from the archive to the current output: 0, -1 (archive) or 1 (file).
int copydata(kvexecctx *ctx, int64_t size, int64_t *consumed) {
  std::vector<unsigned char> chunk(kChunkBlocks * kTarBlock);
  for (int64_t left = size; left > 0;) {
    if (interrupted(ctx)) return -1;
    const int64_t blocks = std::min<int64_t>((left + kTarBlock - 1) / kTarBlock, kChunkBlocks);
    const int want = static_cast<int>(blocks * kTarBlock);
    if (!readbytes(ctx, chunk.data(), want)) return -1;
    *consumed += want;
    const int n = static_cast<int>(std::min<int64_t>(left, want));
    if (kvmod_ni()->write_bytes(ctx, chunk.data(), n) != 0) return 1;
    left -= n;
  }
  return 0;
}

int readfailure(sysextractor &x, int code) {
  sysarcverbose(x.ctx, x.options, "SYSTEM: %s: error while reading from archive `%s'.\n", x.routine, x.archive);
  return code;
}

int systarextract(sysextractor &x, int encoding, const char *dest, const char *patterns) {
  if (const int r = sysextractbegin(x, dest, patterns); r != 0) return r;
  kvexecctx *ctx = x.ctx;
  const systarblocks next = [ctx](unsigned char *b) { return readblock(ctx, b); };
  unsigned char block[kTarBlock];
  systarentry e;
  for (int zeros = 0; zeros < 2 && readblock(ctx, block);) {
    if (interrupted(ctx)) return kArcFailed;
    const int kind = systarread(next, block, &e, encoding);
    if (kind < 0) return readfailure(x, kind);
    if (kind == 0) {
      ++zeros;
      continue;
    }
    zeros = 0;
    int64_t consumed = 0;  // bytes of data blocks the extraction read
    if (sysextracttakes(x, e.name, kind)) {
      bool readfail = false;
      const int r = sysextractmember(
          x, e.name, kind, e.mtime, [&]() { return copydata(ctx, e.size, &consumed); }, &readfail);
      if (readfail) return interrupted(ctx) ? kArcFailed : readfailure(x, kArcDataFailed);
      if (r < 0) return r;
    }
    const int64_t unread = std::max<int64_t>(0, e.size - consumed);
    if (systarskip(ctx, unread) != 0) return interrupted(ctx) ? kArcFailed : readfailure(x, kArcBadHeader);
  }
  return sysextractend(x);
}

// ---- Writing ----

struct tarwriter {
  kvexecctx *ctx;
  int64_t blocks = 0;
  bool failed = false;

  void putblocks(const unsigned char *data, int count) {
    if (!failed && kvmod_ni()->write_bytes(ctx, data, count * kTarBlock) != 0) failed = true;
    blocks += count;
  }
  void put(const unsigned char *block) { putblocks(block, 1); }
};

void setfield(unsigned char *b, int at, const char *text) { std::memcpy(b + at, text, std::strlen(text)); }

void setoctal(unsigned char *b, int at, int value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%07o", static_cast<unsigned>(value) & 07777777u);
  std::memcpy(b + at, digits, 8);
}

// Copies exactly size bytes of the current input into blocks, the last one zero-padded:
// false on a short read.
bool writedata(tarwriter &w, int64_t size) {
  std::vector<unsigned char> chunk(kChunkBlocks * kTarBlock);
  for (int64_t left = size; left > 0 && !w.failed;) {
    if (interrupted(w.ctx)) return false;
    const int want = static_cast<int>(std::min<int64_t>(left, kChunkBlocks * kTarBlock));
    if (!readbytes(w.ctx, chunk.data(), want)) return false;
    const int padded = (want + kTarBlock - 1) / kTarBlock * kTarBlock;
    std::memset(chunk.data() + want, 0, static_cast<size_t>(padded - want));
    w.putblocks(chunk.data(), padded / kTarBlock);
    left -= want;
  }
  return !w.failed;
}

std::string_view trimname(std::string_view s) {
  auto trims = [](char ch) { return sysisspace(static_cast<unsigned char>(ch)) || ch == '/' || ch == '\\'; };
  while (!s.empty() && trims(s.front())) s.remove_prefix(1);
  while (!s.empty() && trims(s.back())) s.remove_suffix(1);
  return s;
}

// The name of a list element: true with the name, false for an element of another type.
bool elementname(syscontext *c, int type, const kvvalue &v, std::string *name) {
  if (type == c->texttype) {
    const systext *t = static_cast<const systext *>(v.p);
    *name = std::string(txtread(c, t), static_cast<size_t>(txtlen(t)));
    return true;
  }
  if ((type & KV_TYP_BASEMASK) != KV_TYP_STRING || (type & KV_TYP_KINDMASK)) return false;
  *name = v.s ? v.s : "";
  return true;
}

// Adds one member: false when an error ends the archive.
bool addmember(tarwriter &w, const std::string &base, const std::string &name, int options, int encoding) {
  kvexecctx *ctx = w.ctx;
  if (name.empty() || name.size() > 511 || base.size() + 1 + name.size() >= 1023) return true;
  if (!(options & kArcFlat) && !syspathsafe(name)) return true;
  expandedname full;
  struct stat st;
  if (!checkname(ctx, (base + "/" + name).c_str(), full, kCheckRead) || stat(full.path, &st) != 0) return true;
  const bool dir = S_ISDIR(st.st_mode);
  if ((!dir && !S_ISREG(st.st_mode)) || (dir && (options & kArcNoDir)) || (!dir && (options & kArcDirOnly)))
    return true;
  if (!dir && kvmod_ni()->openfile(ctx, F_BINARY | F_SILENT, full.path) < 0) return true;
  std::string stored = name;
  if (options & kArcFlat) stored = stored.substr(stored.find_last_of("/\\") + 1);
  std::replace(stored.begin(), stored.end(), '\\', '/');
  if (dir) stored += '/';
  int outlen = 0;
  const char *converted = static_cast<const char *>(QNLSconvstrto(encoding, stored.c_str(), -1, &outlen));
  if (!converted || outlen >= kTarNameMax) {
    if (!dir) kvmod_ni()->closefile(ctx, F_INPUT);
    return true;
  }
  const int64_t size = dir ? 0 : static_cast<int64_t>(st.st_size);
  std::vector<unsigned char> headers;
  systarheaders(std::string_view(converted, static_cast<size_t>(outlen)), dir, size, st.st_mtim.tv_sec, &headers);
  for (size_t at = 0; at < headers.size(); at += kTarBlock) w.put(headers.data() + at);
  if (dir) return !w.failed;
  const bool copied = writedata(w, size);
  kvmod_ni()->closefile(ctx, F_INPUT);
  return copied && !w.failed;
}

int systarwrite(kvexecctx *ctx, syscontext *c, int options, const char *basedir, kvlist *list, int encoding) {
  expandedname base;
  if (!checkname(ctx, basedir && *basedir ? basedir : ".", base, kCheckRead) || std::strlen(base.path) > 1022)
    return kArcFailed;
  const std::string basepath = std::strcmp(base.path, "/") == 0 ? "" : base.path;
  tarwriter w{ctx};
  int type = 0;
  kvvalue v{};
  for (void *at = kvmod_ni()->getnextlistelt(list, nullptr, &type, &v); at;
       at = kvmod_ni()->getnextlistelt(list, at, &type, &v)) {
    if (interrupted(ctx)) return kArcFailed;
    std::string name;
    if (!elementname(c, type, v, &name)) return kArcBadElement;
    if (type == c->texttype ? v.p == nullptr : v.s == nullptr) continue;
    if (!addmember(w, basepath, std::string(trimname(name)), options, encoding)) return kArcDataFailed;
  }
  unsigned char zero[kTarBlock] = {};
  w.put(zero);
  w.put(zero);
  while (w.blocks % kRecordBlocks != 0) w.put(zero);
  return w.failed ? kArcDataFailed : 0;
}

// Writes the archive straight through the runtime's output to another driver's name,
// removed on failure.
int newtarthrough(kvexecctx *ctx, syscontext *c, int options, const std::string &name, const char *basedir,
                  kvlist *list, int encoding) {
  if (kvmod_ni()->openfile(ctx, F_BINARY | F_OUTPUT, name.c_str()) < 0) return kArcFailed;
  int r = systarwrite(ctx, c, options, basedir, list, encoding);
  if (kvmod_ni()->closefile(ctx, F_OUTPUT) != 0 && r == 0) r = kArcDataFailed;
  if (r != 0 && !name.empty()) kvmod_ni()->fremove(ctx, name.c_str());
  return r;
}

// Writes the archive: a plain file with the modules' safe save, so a failure leaves an
// existing archive as it was (a device or a pipe in place); through another driver
// directly, removed on failure.
int newtarfile(kvexecctx *ctx, syscontext *c, int options, const std::string &archive, const char *basedir,
               kvlist *list) {
  int encoding;
  std::string rest;
  if (!syssplitarchive(archive.c_str(), &encoding, &rest, nullptr)) return kArcFailed;
  if (!sysplainname(rest)) return newtarthrough(ctx, c, options, rest, basedir, list, encoding);
  expandedname target;
  if (!checkname(ctx, rest.c_str(), target, kCheckWrite)) return kArcFailed;
  const syssaved saved =
      syssaveoutput(ctx, target.path, [&] { return systarwrite(ctx, c, options, basedir, list, encoding); });
  if (!saved.opened) return kArcFailed;
  if (saved.filled != 0) return saved.filled;
  if (!saved.closed) return kArcDataFailed;
  return saved.err == 0 ? 0 : kArcFailed;
}

// ---- Routine forms ----

// Argument positions of one form (-1: absent) and its argument count.
struct tarform {
  int options, archive, list, dir, pattern, nargs;
};

std::string textarg(kvexecctx *ctx, syscontext *c, int k) {
  const char *s = k < 0 ? nullptr : namearg(ctx, c, k, true);
  return s ? s : "";
}

std::string strarg(kvexecctx *ctx, int k) {
  const char *s = k < 0 ? nullptr : argstr(ctx, k);
  return s ? s : "";
}

int listnames(kvexecctx *ctx, syscontext *c, const tarform &f) {
  const int options = f.options < 0 ? 0 : argint(ctx, f.options);
  void *list = kvmod_top(ctx)[-f.list].p;
  const int type = list ? kvmod_ni()->getlisttype(list) : 0;
  if (!list || !(type & KV_TYP_DYNAMIC))
    return kvmod_error(ctx, sys_messages, "SYSTEM: List not initialised or not dynamic (%s).\n", "tarlist");
  sysreslist l{ctx, c, 0, nullptr, 0};
  int found = kArcFailed;
  try {
    const std::string archive = textarg(ctx, c, f.archive);
    const std::vector<std::string> patterns = syspatlist(strarg(ctx, f.pattern).c_str());
    int encoding;
    std::string rest;
    if (syssplitarchive(archive.c_str(), &encoding, &rest, nullptr) &&
        kvmod_ni()->openfile(ctx, F_BINARY, rest.c_str()) >= 0) {
      found = systarlist(ctx, &l, options, patterns, encoding);
      kvmod_ni()->closefile(ctx, F_INPUT);
    }
  } catch (const std::bad_alloc &) {
    found = kArcNoMemory;
  }
  c->status = found < 0 ? found : 0;
  sysappendlisting(ctx, list, type, options, &l, found);
  return done(ctx, f.nargs);
}

int extract(kvexecctx *ctx, syscontext *c, const tarform &f) {
  int r = kArcFailed;
  try {
    const std::string archive = textarg(ctx, c, f.archive), dest = textarg(ctx, c, f.dir);
    const std::string pattern = strarg(ctx, f.pattern);
    sysextractor x(ctx, "untar", archive.c_str(), f.options < 0 ? 0 : argint(ctx, f.options), kArcFailed);
    int encoding;
    std::string rest;
    if (syssplitarchive(archive.c_str(), &encoding, &rest, nullptr) &&
        kvmod_ni()->openfile(ctx, F_BINARY, rest.c_str()) >= 0) {
      r = systarextract(x, encoding, dest.c_str(), pattern.c_str());
      kvmod_ni()->closefile(ctx, F_INPUT);
    }
  } catch (const std::bad_alloc &) {
    r = kArcNoMemory;
  }
  return setstatus(ctx, c, f.nargs, r);
}

int create(kvexecctx *ctx, syscontext *c, const tarform &f) {
  kvlist *list = static_cast<kvlist *>(kvmod_top(ctx)[-f.list].p);
  if (!list || kvmod_ni()->getlistsize(list) < 1) return setstatus(ctx, c, f.nargs, kArcFailed);
  int r;
  try {
    const std::string archive = textarg(ctx, c, f.archive), base = textarg(ctx, c, f.dir);
    r = newtarfile(ctx, c, f.options < 0 ? 0 : argint(ctx, f.options), archive, base.c_str(), list);
  } catch (const std::bad_alloc &) {
    r = kArcNoMemory;
  }
  return setstatus(ctx, c, f.nargs, r);
}

}  // namespace

int systarread(const systarblocks &next, const unsigned char *block, systarentry *e, int encoding) {
  try {
    return readheader(next, block, e, encoding, 0);
  } catch (const std::bad_alloc &) {
    return kArcNoMemory;
  }
}

void systarinit(unsigned char *b) {
  std::memset(b, 0, kTarBlock);
  setfield(b, kUid, "0000000");
  setfield(b, kGid, "0000000");
  setfield(b, kMagic, "ustar");
  setfield(b, kUname, "root");
  setfield(b, kGname, "root");
}

void systarchksum(unsigned char *b) {
  std::memset(b + kChksum, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < kTarBlock; ++i) sum += b[i];
  char digits[16];
  std::snprintf(digits, sizeof digits, "%07o", sum);
  std::memcpy(b + kChksum, digits, 8);
}

void systarnum(unsigned char *field, int64_t value) {
  if (value > kOctalMax) {
    field[0] = 0x80;
    field[1] = field[2] = field[3] = 0;
    for (int i = 11; i >= 4; --i, value >>= 8) field[i] = static_cast<unsigned char>(value & 0xff);
    return;
  }
  char digits[16];
  std::snprintf(digits, sizeof digits, "%011llo", static_cast<unsigned long long>(std::max<int64_t>(value, 0)));
  std::memcpy(field, digits, 12);
}

// The GNU long-name blocks before a header whose name does not fit.
void appendlongname(std::vector<unsigned char> *out, std::string_view name) {
  unsigned char b[kTarBlock];
  systarinit(b);
  setfield(b, kName, "././@LongLink");
  setfield(b, kMode, "0000000");
  systarnum(b + kSize, static_cast<int64_t>(name.size()) + 1);
  systarnum(b + kMtime, 0);
  b[kType] = 'L';
  systarchksum(b);
  out->insert(out->end(), b, b + kTarBlock);
  std::memset(b, 0, sizeof b);
  std::memcpy(b, name.data(), name.size());
  out->insert(out->end(), b, b + kTarBlock);
}

void systarheaders(std::string_view member, bool dir, int64_t size, int64_t mtime, std::vector<unsigned char> *out) {
  unsigned char b[kTarBlock];
  systarinit(b);
  const size_t len = member.size();
  // A long name goes into prefix and name at the leftmost '/' that leaves at most 100
  // bytes after it; else into the long-name blocks.
  const size_t slash = len <= kNameField ? std::string_view::npos : member.find('/', len - kNameField - 1);
  if (len <= kNameField) {
    std::memcpy(b + kName, member.data(), len);
    setfield(b, kVersion, "00");
  } else if (slash != std::string_view::npos && slash + 1 < len && slash <= kPrefixField) {
    std::memcpy(b + kPrefix, member.data(), slash);
    std::memcpy(b + kName, member.data() + slash + 1, len - slash - 1);
    setfield(b, kVersion, "00");
  } else {
    appendlongname(out, member.substr(0, kTarNameMax - 1));
    std::memcpy(b + kName, member.data(), kNameField);
  }
  setoctal(b, kMode, dir ? 0755 : 0644);
  systarnum(b + kSize, size);
  systarnum(b + kMtime, std::max<int64_t>(0, mtime));
  b[kType] = dir ? '5' : '0';
  systarchksum(b);
  out->insert(out->end(), b, b + kTarBlock);
}

namespace systar {

int tarlist(kvexecctx *ctx, void *cv) { return listnames(ctx, sysc(cv), {0, 1, 2, -1, 3, 4}); }
int tarlistall(kvexecctx *ctx, void *cv) { return listnames(ctx, sysc(cv), {-1, 0, 1, -1, -1, 2}); }
int untar(kvexecctx *ctx, void *cv) { return extract(ctx, sysc(cv), {0, 1, -1, 2, 3, 4}); }
int untarhere(kvexecctx *ctx, void *cv) { return extract(ctx, sysc(cv), {-1, 0, -1, -1, -1, 1}); }
int untarinto(kvexecctx *ctx, void *cv) { return extract(ctx, sysc(cv), {-1, 0, -1, 1, -1, 2}); }
int newtar(kvexecctx *ctx, void *cv) { return create(ctx, sysc(cv), {0, 1, 3, 2, -1, 4}); }
int newtarhere(kvexecctx *ctx, void *cv) { return create(ctx, sysc(cv), {-1, 0, 1, -1, -1, 2}); }

}  // namespace systar
