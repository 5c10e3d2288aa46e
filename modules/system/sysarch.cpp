// Member selection, patterns and path safety of the archive routines, and the placing of
// extracted members. A member never lands outside the destination: besides refusing ".."
// components, every directory and file is made only where its existing part resolves
// (symbolic links followed) below the destination, so a link already there cannot send
// it elsewhere. A file is written under a temporary name beside its place and renamed
// into place once complete: a failed member leaves no partial file and, with
// SYS_OVERWRT, the old file stays until then.
#include "sysarch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kvmod_save.h"
#include "kvnls.h"
#include "kvplat_dir.h"
#include "kvplat_fd.h"
#include "kvplat_fs.h"
#include "sysfileargs.h"

namespace {

bool isblank(char ch) { return sysisspace(static_cast<unsigned char>(ch)); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isblank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isblank(s.back())) s.remove_suffix(1);
  return s;
}

// Adds a pattern, its last component's alternatives each joined to its directory part.
void addpattern(std::vector<std::string> &out, std::string_view pattern) {
  const size_t slash = pattern.rfind('/');
  const size_t from = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view dir = pattern.substr(0, from), last = pattern.substr(from);
  for (size_t at = 0; at <= last.size();) {
    size_t bar = last.find('|', at);
    if (bar == std::string_view::npos) bar = last.size();
    const std::string_view alt = trimmed(last.substr(at, bar - at));
    if (!alt.empty()) out.push_back(std::string(dir) + std::string(alt));
    at = bar + 1;
  }
}

// The existing part of path (the path cut at its last components until it exists),
// resolved, lies at or below the resolved directory.
bool staysunder(const std::string &realdir, std::string path) {
  kvplat::Resolved r = kvplat::resolve_path(path.c_str());
  while (r.status == kvplat::ResolveStatus::missing) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    path.resize(slash);
    r = kvplat::resolve_path(path.c_str());
  }
  if (r.status != kvplat::ResolveStatus::resolved) return false;
  if (r.path == realdir || realdir == "/") return true;
  return r.path.size() > realdir.size() && r.path.compare(0, realdir.size(), realdir) == 0 &&
         r.path[realdir.size()] == '/';
}

std::string parentof(const std::string &path) { return path.substr(0, path.rfind('/')); }

std::string lastpart(std::string_view name) {
  const size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// A failure to create or open: counted under SYS_NOFAIL, else the end of the extraction.
int createfailed(sysextractor &x, const std::string &path) {
  sysarcverbose(x.ctx, x.options, "SYSTEM: %s: cannot create or access `%s'.\n", x.routine, path.c_str());
  if (x.options & kArcNoFail) return ++x.errors, 1;
  return kArcFailed;
}

int writefailed(sysextractor &x, const std::string &path, int code) {
  sysarcverbose(x.ctx, x.options, "SYSTEM: %s: error while writing to `%s'.\n", x.routine, path.c_str());
  if (x.options & kArcNoFail) return ++x.errors, 1;
  return code;
}

int makedirectory(sysextractor &x, const std::string &path) {
  if (!staysunder(x.realdest, path) || sysmakepath(x.ctx, path.c_str()) != 0) return createfailed(x, path);
  return 0;
}

void settime(const std::string &path, int64_t mtime) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

int writefile(sysextractor &x, const std::string &path, int64_t mtime, const sysmemberdata &data, bool *readfail) {
  const syssaved saved = syssaveoutput(x.ctx, path.c_str(), data);
  if (!saved.opened) return createfailed(x, path);
  if (saved.filled < 0) return *readfail = true, kArcDataFailed;
  if (saved.filled != 0 || !saved.closed) return writefailed(x, path, x.writefailure);
  if (saved.err != 0) return createfailed(x, path);
  settime(path, mtime);
  return 0;
}

int placefile(sysextractor &x, const char *name, int64_t mtime, const sysmemberdata &data, bool *readfail) {
  const std::string path = x.dest + "/" + ((x.options & kArcFlat) ? lastpart(name) : std::string(name));
  const std::string dir = parentof(path);
  if (dir != x.dest && dir != x.lastdir) {
    if (const int r = makedirectory(x, dir); r != 0) return r;
    x.lastdir = dir;
  }
  if (!staysunder(x.realdest, dir)) return createfailed(x, path);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !(x.options & kArcOverwrite)) {
    sysarcverbose(x.ctx, x.options, "SYSTEM: %s: file `%s' already exists.\n", x.routine, path.c_str());
    return 0;
  }
  return writefile(x, path, mtime, data, readfail);
}

}  // namespace

void sysarcverbose(kvexecctx *ctx, int options, const char *format, const char *routine, const char *name) {
  if (options & kArcVerbose) kvmod_error(ctx, sys_messages, format, routine, name);
}

bool sysmemberselected(int kind, int options) {
  if (options & kArcNoDir) return kind == kMemberFile;
  if (options & kArcDirOnly) return kind == kMemberDir;
  return kind == kMemberFile || kind == kMemberDir;
}

std::vector<std::string> syspatlist(const char *patterns) {
  std::vector<std::string> out;
  const std::string_view all = patterns ? patterns : "";
  for (size_t at = 0; at <= all.size();) {
    size_t semi = all.find(';', at);
    if (semi == std::string_view::npos) semi = all.size();
    if (const std::string_view p = trimmed(all.substr(at, semi - at)); !p.empty()) addpattern(out, p);
    at = semi + 1;
  }
  if (trimmed(all).empty()) out.emplace_back("*");
  return out;
}

bool syspatmatch(const std::vector<std::string> &patterns, std::string_view name) {
  for (const std::string &p : patterns)
    if (kvplat::name_matches(name, p)) return true;
  return false;
}

bool syssplitarchive(const char *archive, int *encoding, std::string *rest, std::string *error) {
  // The runtime's encoding word: the id in its low 16 bits, 0x7fff when none is named.
  constexpr int kIdMask = 0xffff, kNoEncoding = 0x7fff;
  int word = 0;
  const char *after = nullptr;
  char text[256] = "";
  if (kvmod_ni()->parsenc(archive, &word, &after, text, sizeof text) != 0) {
    if (error) *error = std::string(text).substr(0, 80);
    return false;
  }
  *encoding = (word & kIdMask) == kNoEncoding ? QNLS_SYS : (word & kIdMask);
  *rest = after ? after : "";
  return true;
}

void sysappendlisting(kvexecctx *ctx, void *list, int type, int options, sysreslist *l, int found) {
  auto add = (options & kArcRevOrd) ? kvmod_ni()->prependlistelt : kvmod_ni()->addlistelt;
  for (int i = 0; i < found; ++i) {
    kvvalue v;
    v.p = l->items[i];
    add(ctx, static_cast<kvlist *>(list), type & KV_TYP_BASEMASK, &v);
  }
  sysreslistrelease(l);
}

bool sysplainname(const std::string &name) {
  const size_t colon = name.find(':');
  return colon == std::string::npos || name.find('/') < colon;
}

namespace {

// Makes the descriptor the run's current output stream, which then closes it: false
// when it could not be opened (the descriptor is still the caller's).
bool openoutput(kvexecctx *ctx, int fd) {
  // Open mode bit of a stream over a descriptor handed over: the stream closes it.
  constexpr int kOwnDescriptor = 0x20000;
  char stream[32];
  std::snprintf(stream, sizeof stream, "sysfd:0x%x", static_cast<unsigned>(fd));
  return kvmod_ni()->openfile(ctx, F_BINARY | F_OUTPUT | F_SILENT | kOwnDescriptor, stream) >= 0;
}

struct outputsave {
  kvexecctx *ctx;
  const sysmemberdata &fill;
  syssaved outcome;
};

// The safe save's writer: the content through a stream over a duplicate of the save's
// descriptor, which the save still flushes and closes after the stream has gone.
bool writethroughoutput(void *data, int fd) {
  auto *s = static_cast<outputsave *>(data);
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  s->outcome.opened = copy >= 0 && openoutput(s->ctx, copy);
  if (!s->outcome.opened) {
    if (copy >= 0) close(copy);
    return false;
  }
  s->outcome.filled = s->fill();
  s->outcome.closed = kvmod_ni()->closefile(s->ctx, F_OUTPUT) == 0;
  return s->outcome.filled == 0 && s->outcome.closed;
}

}  // namespace

syssaved syssaveoutput(kvexecctx *ctx, const char *path, const sysmemberdata &fill) {
  outputsave s{ctx, fill, {}};
  s.outcome.err = kvmod_savewith(path, writethroughoutput, &s);
  return s.outcome;
}

bool syspathsafe(std::string_view name) {
  for (size_t at = name.find(".."); at != std::string_view::npos; at = name.find("..", at + 1)) {
    const bool opens = at == 0 || name[at - 1] == '/' || name[at - 1] == '\\';
    const bool closes = at + 2 == name.size() || name[at + 2] == '/' || name[at + 2] == '\\';
    if (opens && closes) return false;
  }
  return true;
}

int sysextractbegin(sysextractor &x, const char *dest, const char *patterns) {
  if (x.options & kArcFlat) x.options = (x.options | kArcNoDir) & ~kArcDirOnly;
  x.patterns = syspatlist(patterns);
  const char *shown = dest && *dest ? dest : ".";
  expandedname e;
  if (!checkname(x.ctx, shown, e, kCheckWrite) || std::strlen(e.path) > 1022 || sysmakepath(x.ctx, e.path) != 0) {
    sysarcverbose(x.ctx, x.options, "SYSTEM: %s: cannot create or access `%s'.\n", x.routine, shown);
    return kArcFailed;
  }
  x.dest = e.path;
  if (x.dest == "/") x.dest.clear();
  const kvplat::Resolved r = kvplat::resolve_path(e.path);
  if (r.status != kvplat::ResolveStatus::resolved) {
    sysarcverbose(x.ctx, x.options, "SYSTEM: %s: cannot create or access `%s'.\n", x.routine, shown);
    return kArcFailed;
  }
  x.realdest = r.path;
  return 0;
}

bool sysextracttakes(sysextractor &x, const char *name, int kind) {
  const bool takes = *name && x.dest.size() + 1 + std::strlen(name) < 1024 && sysmemberselected(kind, x.options) &&
                     syspatmatch(x.patterns, name) && syspathsafe(name);
  if (!takes) sysarcverbose(x.ctx, x.options, "SYSTEM: %s: skipping record `%s'.\n", x.routine, name);
  return takes;
}

int sysextractmember(sysextractor &x, const char *name, int kind, int64_t mtime, const sysmemberdata &data,
                     bool *readfail) {
  sysarcverbose(x.ctx, x.options, "SYSTEM: %s: extracting record `%s'.\n", x.routine, name);
  *readfail = false;
  try {
    if (kind == kMemberDir) return makedirectory(x, x.dest + "/" + name);
    return placefile(x, name, mtime, data, readfail);
  } catch (const std::bad_alloc &) {
    return kArcNoMemory;
  }
}

int sysextractend(sysextractor &x) {
  if (x.errors == 0) return 0;
  if (x.options & kArcVerbose)
    kvmod_error(x.ctx, sys_messages, "SYSTEM: %s: %d error(s) occurred while processing archive `%s'.\n", x.routine,
                x.errors, x.archive);
  return kArcFailed;
}
