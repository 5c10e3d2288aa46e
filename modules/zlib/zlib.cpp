// The `zlib` module: zip archives for kvsystem's zip routines, over minizip, and the
// `deflate` stream driver (zlibdeflate.cpp). It lists and extracts the members of an
// archive and writes new ones (deflate, zip64 when a member needs it) through the
// published table of include/kvzlib.h. Archive names pass the runtime's pathcheck, so
// the host's restrictions hold; member data comes from and goes to the run's current
// streams. A new archive is built in an unnamed scratch file beside its place and, once
// complete, saved in one piece by the modules' safe save, which leaves an existing
// archive as it was when anything fails. The extra text is accepted and unused.
#include <fcntl.h>
#include <unistd.h>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "kvmod_frame.h"
#include "kvmod_ni.h"
#include "kvmod_save.h"
#include "kvmod_table.h"
#include "kvnls.h"
#include "kvplat_fd.h"
#include "kvzlib.h"
#include "zlibdrv.h"

namespace {

constexpr int kIfVersion = 5020;
constexpr int kModVersion = 1007000;
constexpr int kPathMax = 1024;
constexpr int kCheckRead = KVPATH_READ | KVPATH_PREFIX, kCheckWrite = KVPATH_WRITE | KVPATH_PREFIX;
constexpr unsigned kUtf8Flag = 0x800;  // general-purpose bit 11: the name is UTF-8
constexpr unsigned kUnixHost = 3;
constexpr int kChunk = 65536;
constexpr int kCheckChunks = 64;  // interruption checks every 4 MB
constexpr int kTimestampTag = 0x5455;
constexpr size_t kFieldMax = 65536;  // a name or extra field of the central directory

struct archive {
  bool empty = false;  // an archive of no members, which minizip does not open
  unzFile reader = nullptr;
  zipFile writer = nullptr;
  std::string path;        // where the archive is
  int scratch = -1;        // a new archive's unnamed scratch file, saved to path at the close
  bool abandoned = false;  // the caller gave the new archive up: it is not saved
  bool started = false;
  std::string name;  // the member last given
  // A member's name and extra field as the directory gives them (16-bit lengths), kept
  // off the stack of the model's thread.
  std::vector<char> rawname;
  std::vector<unsigned char> rawextra;
};

bool interrupted(kvexecctx *ctx) { return kvmod_ni()->chkinterrupt(ctx) != 0; }

bool checkedpath(kvexecctx *ctx, const char *name, int flags, std::string *out) {
  char path[kPathMax];
  if (!name || kvmod_ni()->pathcheck(ctx, name, path, sizeof path, flags) != 0) return false;
  *out = path;
  return true;
}

// Whether the file is an archive of no members: its end record alone.
bool emptyarchive(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  unsigned char head[12];
  const bool read = std::fread(head, 1, sizeof head, f) == sizeof head;
  std::fclose(f);
  static const unsigned char kEnd[12] = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0};
  return read && std::memcmp(head, kEnd, sizeof kEnd) == 0;
}

// minizip's file functions over the scratch file: the standard ones on a stream of a
// duplicate of its descriptor (minizip closes the stream, the archive keeps the file).
voidpf openscratch(voidpf opaque, const void *, int) {
  const int fd = fcntl(*static_cast<int *>(opaque), F_DUPFD_CLOEXEC, 0);
  std::FILE *f = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
  if (!f && fd >= 0) close(fd);
  return f;
}

zipFile openscratchwriter(archive *a) {
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  functions.zopen64_file = openscratch;
  functions.opaque = &a->scratch;
  return zipOpen2_64(a->path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
}

// A scratch file in the archive's folder (the save's rename needs it there anyway) that
// no name leads to: its name, short whatever the archive's, is given up at once.
int makescratch(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string stem = path.substr(0, slash == std::string::npos ? 0 : slash) + "/.zlib";
  std::string name;
  int err = 0;
  const int created = kvplat::fd_create_beside(stem.c_str(), true, &name, &err);
  if (created < 0) return -1;
  // Opened again for reading too: the save copies the finished archive from it.
  const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
  unlink(name.c_str());
  close(created);
  return fd;
}

void *openarchive(kvexecctx *ctx, const char *name, int mode) {
  archive *a = new (std::nothrow) archive;
  if (!a) return nullptr;
  try {
    if (mode == KVZLIB_READ && checkedpath(ctx, name, kCheckRead, &a->path)) {
      a->reader = unzOpen64(a->path.c_str());
      a->empty = !a->reader && emptyarchive(a->path);
      if (a->reader || a->empty) return a;
    } else if (mode == KVZLIB_CREATE && checkedpath(ctx, name, kCheckWrite, &a->path)) {
      if (!kvplat::saves_beside(a->path.c_str())) {  // a device or a pipe: written in place
        a->writer = zipOpen64(a->path.c_str(), APPEND_STATUS_CREATE);
        if (a->writer) return a;
      } else if ((a->scratch = makescratch(a->path)) >= 0) {
        a->writer = openscratchwriter(a);
        if (a->writer) return a;
        close(a->scratch);
      }
    }
  } catch (const std::bad_alloc &) {
  }
  delete a;
  return nullptr;
}

// The safe save's writer: the scratch file's bytes from the start.
bool copyscratch(void *data, int fd) {
  const int scratch = *static_cast<int *>(data);
  char buffer[kChunk];
  int err = 0;
  for (off_t at = 0;;) {
    const ssize_t n = pread(scratch, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
    if (!kvmod_savewrite(fd, buffer, static_cast<size_t>(n), &err)) {
      errno = err;
      return false;
    }
    at += n;
  }
}

int closearchive(kvexecctx *, void *handle) {
  archive *a = static_cast<archive *>(handle);
  if (!a) return 1;
  int r = 0;
  if (a->reader) {
    r = unzClose(a->reader) == UNZ_OK ? 0 : 1;
  } else if (a->writer) {
    r = zipClose(a->writer, nullptr) == ZIP_OK && !a->abandoned ? 0 : 1;
    if (a->scratch >= 0) {
      if (r == 0 && kvmod_savewith(a->path.c_str(), copyscratch, &a->scratch) != 0) r = 1;
      close(a->scratch);
    }
  }
  delete a;
  return r;
}

// ---- Listing ----

uint32_t little(const unsigned char *p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The modification time of an extended-timestamp extra field: true when there is one.
bool extendedtime(const unsigned char *extra, size_t size, int64_t *mtime) {
  for (size_t at = 0; at + 4 <= size;) {
    const uint32_t tag = little(extra + at, 2), len = little(extra + at + 2, 2);
    if (at + 4 + len > size) return false;
    if (tag == kTimestampTag && len >= 5 && (extra[at + 4] & 1)) {
      *mtime = static_cast<int32_t>(little(extra + at + 5, 4));
      return true;
    }
    at += 4 + len;
  }
  return false;
}

// A DOS date and time (local time) in seconds since 1970.
int64_t dostime(const tm_unz &d) {
  std::tm t{};
  t.tm_year = static_cast<int>(d.tm_year) - 1900;
  t.tm_mon = static_cast<int>(d.tm_mon);
  t.tm_mday = static_cast<int>(d.tm_mday);
  t.tm_hour = static_cast<int>(d.tm_hour);
  t.tm_min = static_cast<int>(d.tm_min);
  t.tm_sec = static_cast<int>(d.tm_sec);
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

bool validutf8(const std::string &s) {
  const char *p = s.data(), *end = p + s.size();
  while (p < end)
    if (QNLSutf8tocode(&p, end) < 0) return false;
  return true;
}

// The member name in UTF-8: as it is with bit 11 (or when valid UTF-8 and no encoding
// was named), else converted from the member encoding.
bool membername(const std::string &raw, unsigned flags, int encoding, std::string *out) {
  if ((flags & kUtf8Flag) || (encoding == QNLS_SYS && validutf8(raw))) {
    *out = raw;
    return true;
  }
  int len = 0;
  const char *converted = QNLSconvstrfrom(encoding, raw.data(), static_cast<int>(raw.size()), &len);
  if (!converted) return false;
  out->assign(converted, static_cast<size_t>(len));
  return true;
}

int modeword(const unz_file_info64 &info, bool dir) {
  const unsigned unixmode = static_cast<unsigned>(info.external_fa >> 16) & 0xFFFF;
  if ((info.version >> 8) == kUnixHost && (unixmode & 0xF000)) return static_cast<int>(unixmode);
  return dir || (info.external_fa & 0x10) ? KVZLIB_DIRMODE : KVZLIB_FILEMODE;
}

int nextmember(kvexecctx *, void *handle, const char **name, int64_t *mtime, int *mode, int encoding) {
  archive *a = static_cast<archive *>(handle);
  if (!a || !a->reader) return -1;
  const int moved = a->started ? unzGoToNextFile(a->reader) : unzGoToFirstFile(a->reader);
  a->started = true;
  if (moved != UNZ_OK) return -1;
  unz_file_info64 info;
  try {
    a->rawname.resize(kFieldMax);
    a->rawextra.resize(kFieldMax);
    if (unzGetCurrentFileInfo64(a->reader, &info, a->rawname.data(), kFieldMax, a->rawextra.data(), kFieldMax, nullptr,
                                0) != UNZ_OK)
      return -1;
    std::string bytes(a->rawname.data(), std::min<size_t>(info.size_filename, kFieldMax));
    const bool dir = !bytes.empty() && bytes.back() == '/';
    if (dir) bytes.pop_back();
    // A name that cannot be converted is given empty: kvsystem skips it.
    if (!membername(bytes, static_cast<unsigned>(info.flag), encoding, &a->name)) a->name.clear();
    *mode = modeword(info, dir);
    if (!extendedtime(a->rawextra.data(), std::min<size_t>(info.size_file_extra, kFieldMax), mtime))
      *mtime = dostime(info.tmu_date);
    *name = a->name.c_str();
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

// ---- Extraction ----

int extractmember(kvexecctx *ctx, void *handle, const char *) {
  archive *a = static_cast<archive *>(handle);
  if (!a || !a->reader || unzOpenCurrentFile(a->reader) != UNZ_OK) return -1;
  std::vector<char> buffer(kChunk);
  int result = 0;
  for (int chunks = 1;; ++chunks) {
    const int got = unzReadCurrentFile(a->reader, buffer.data(), kChunk);
    if (got < 0 || (chunks % kCheckChunks == 0 && interrupted(ctx))) {
      result = -1;
      break;
    }
    if (got == 0) break;
    if (kvmod_ni()->write_bytes(ctx, buffer.data(), got) != 0) {
      result = 1;
      break;
    }
  }
  // The checksum is checked at the close, once all data was read.
  if (unzCloseCurrentFile(a->reader) != UNZ_OK && result == 0) result = -1;
  return result;
}

// ---- Writing ----

zip_fileinfo fileinfo(int64_t mtime, int mode) {
  zip_fileinfo info{};
  const std::time_t t = static_cast<std::time_t>(mtime);
  std::tm local{};
  if (localtime_r(&t, &local)) {
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  }
  info.external_fa = static_cast<uLong>(static_cast<unsigned>(mode) & 0xFFFF) << 16;
  if ((mode & 0xF000) == 0x4000) info.external_fa |= 0x10;
  return info;
}

// The extended-timestamp field holding the modification time (UTC).
std::vector<unsigned char> timestampfield(int64_t mtime) {
  const uint32_t t = static_cast<uint32_t>(mtime);
  return {0x55,
          0x54,
          5,
          0,
          1,
          static_cast<unsigned char>(t),
          static_cast<unsigned char>(t >> 8),
          static_cast<unsigned char>(t >> 16),
          static_cast<unsigned char>(t >> 24)};
}

bool ascii(const char *s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) > 127) return false;
  return true;
}

// The stored name and its flag: UTF-8 with bit 11 unless an encoding was named.
bool storedname(const char *name, int encoding, std::string *out, unsigned *flags) {
  *flags = 0;
  if (encoding == QNLS_SYS || ascii(name)) {
    *out = name;
    if (!ascii(name)) *flags = kUtf8Flag;
    return true;
  }
  int len = 0;
  const char *converted = static_cast<const char *>(QNLSconvstrto(encoding, name, -1, &len));
  if (!converted) return false;
  out->assign(converted, static_cast<size_t>(len));
  return true;
}

bool copyinput(kvexecctx *ctx, zipFile zf) {
  std::vector<char> buffer(kChunk);
  for (int chunks = 1;; ++chunks) {
    if (chunks % kCheckChunks == 0 && interrupted(ctx)) return false;
    const int got = kvmod_ni()->read_bytes(ctx, buffer.data(), kChunk);
    if (got < 0) return false;
    if (got == 0) return true;
    if (zipWriteInFileInZip(zf, buffer.data(), static_cast<unsigned>(got)) != ZIP_OK) return false;
  }
}

int addone(kvexecctx *ctx, archive *a, const char *name, int64_t mtime, int mode, int encoding, int flags) {
  if (!a->writer || !name || !*name) return 1;
  try {
    const bool dir = (mode & 0xF000) == 0x4000;
    std::string stored;
    unsigned flagbase;
    if (!storedname(name, encoding, &stored, &flagbase)) return 1;
    if (dir) stored += '/';
    const zip_fileinfo info = fileinfo(mtime, mode);
    const std::vector<unsigned char> stamp = timestampfield(mtime);
    const int zip64 = (flags & KVZLIB_LARGE) ? 1 : 0;
    const uLong madeby = kUnixHost << 8 | 45;
    if (zipOpenNewFileInZip4_64(a->writer, stored.c_str(), &info, stamp.data(), static_cast<uInt>(stamp.size()),
                                stamp.data(), static_cast<uInt>(stamp.size()), nullptr, dir ? 0 : Z_DEFLATED,
                                dir ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                nullptr, 0, madeby, flagbase, zip64) != ZIP_OK)
      return 1;
    const bool copied = dir || copyinput(ctx, a->writer);
    const bool closed = zipCloseFileInZip(a->writer) == ZIP_OK;
    return copied && closed ? 0 : 1;
  } catch (const std::bad_alloc &) {
    return 1;
  }
}

// A null name abandons the new archive: its close then saves nothing.
int addmember(kvexecctx *ctx, void *handle, const char *name, int64_t mtime, int mode, const char *, int encoding,
              int flags) {
  archive *a = static_cast<archive *>(handle);
  if (!a) return 1;
  if (!name) a->abandoned = true;
  return addone(ctx, a, name, mtime, mode, encoding, flags);
}

// ---- Description table ----

int acceptrestrictions(int) { return 0; }

const kvzlib_table kPublished = {
    .empty0to4 = {},
    .open = openarchive,
    .close = closearchive,
    .empty7 = nullptr,
    .next = nextmember,
    .extract = extractmember,
    .empty10 = nullptr,
    .add = addmember,
};

const kvdsosvc kServices[] = {
    kvmod_svc_interface(&kPublished),
    kvmod_svc_restrict(acceptrestrictions),
    kvmod_svc_iodrivers(zlib_drivers),
};

kvdsointer kTable = kvmod_desctable({}, {}, {}, kServices);

}  // namespace

KVMOD_ENTRY(zlib) {
  return kvmod_start(nitable, {kIfVersion, kModVersion, &kTable, nullptr}, ifversion, version, table);
}
