// Zip archives for models: ziplist, unzip and newzip. The zip format itself is the `zlib`
// module's work (include/kvzlib.h), bound by name for the length of one routine; this
// side prepares names and encodings, selects members, keeps extraction under its
// destination (sysarch.cpp) and reports.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "kvplat_fd.h"
#include "kvzlib.h"
#include "sysarch.h"
#include "sysfileargs.h"

namespace {

constexpr int kVersionProperty = 2;
constexpr int kFormatError = 1;  // the status of an encoding prefix that cannot be read
// 2^32 bytes, the first file size that no longer fits in 32 bits. addelement compares with >=, so
// a file of 4294967296 bytes gets the large flag and one of 4294967295 does not.
constexpr int64_t kLargeFile = int64_t{1} << 32;

// The `zlib` module bound for one routine: released when the routine ends.
class zlibmodule {
 public:
  explicit zlibmodule(kvexecctx *ctx) : ctx_(ctx) {
    void *iface = nullptr;
    kvdsorec *rec = kvmod_ni()->opendso(ctx, "zlib", &iface);
    if (!rec) return;
    // Set before the version and table checks, so that a module refused by either one is still
    // released by the destructor.
    bound_ = true;
    int version = 0;
    kvmod_ni()->getdsoprop(rec, kVersionProperty, &version);
    const auto *entries = static_cast<const kvzlib_table *>(iface);
    // A module that is too old leaves the entry pointers null. The constructor cannot return a
    // failure, so callers learn of it through usable().
    if (version < KVZLIB_MINVERSION) {
      kvmod_error(ctx, sys_messages, "SYSTEM: Wrong version of zlib");
      return;
    }
    if (!entries) return;
    open = entries->open;
    close = entries->close;
    next = entries->next;
    extract = entries->extract;
    add = entries->add;
  }
  ~zlibmodule() {
    if (bound_) kvmod_ni()->closedso(ctx_, "zlib");
  }
  // A copy would release the same binding a second time in its destructor.
  zlibmodule(const zlibmodule &) = delete;
  zlibmodule &operator=(const zlibmodule &) = delete;

  // One test covers a module that did not load, a wrong version, a missing table and a table with
  // an empty entry. Each routine asks before its first call through these pointers.
  bool usable() const { return open && close && next && extract && add; }

  kvzlib_openfn open = nullptr;
  kvzlib_closefn close = nullptr;
  kvzlib_nextfn next = nullptr;
  kvzlib_extractfn extract = nullptr;
  kvzlib_addfn add = nullptr;

 private:
  kvexecctx *ctx_;
  bool bound_ = false;
};

int kindofmode(int mode) {
  // The top four bits of a Unix mode hold the file type: 0x81A4 (a regular file with permissions
  // 0644) masks to 0x8000, 0x41ED (a directory with 0755) to 0x4000. Links, devices and a mode
  // without type bits count as other.
  switch (mode & 0xF000) {
    case 0x8000:
      return kMemberFile;
    case 0x4000:
      return kMemberDir;
    default:
      return kMemberOther;
  }
}

// The archive name split at its encoding prefix; false after the message.
bool zipname(kvexecctx *ctx, const std::string &archive, int *encoding, std::string *rest) {
  std::string error;
  if (syssplitarchive(archive.c_str(), encoding, rest, &error)) return true;
  kvmod_error(ctx, sys_messages, "SYSTEM: Failed to open ZIP file `%s' (%s).\n", archive.c_str(), error.c_str());
  return false;
}

// Opens rest, the name without its encoding prefix, but reports archive, the name as the model
// wrote it.
void *openzip(kvexecctx *ctx, zlibmodule &z, const std::string &archive, const std::string &rest, int mode) {
  void *h = z.open(ctx, rest.c_str(), mode);
  if (!h) kvmod_error(ctx, sys_messages, "SYSTEM: Failed to open ZIP file `%s'.\n", archive.c_str());
  return h;
}

// ---- Listing ----

int sysziplist(kvexecctx *ctx, sysreslist *l, int options, const char *pattern, const std::string &archive,
               const std::string &rest, int encoding) {
  const std::vector<std::string> patterns = syspatlist(pattern);
  zlibmodule z(ctx);
  if (!z.usable()) return kArcFailed;
  void *h = openzip(ctx, z, archive, rest, KVZLIB_READ);
  if (!h) return kArcFailed;
  const char *name = nullptr;
  int64_t mtime = 0;
  int mode = 0, r = 0;
  // r is tested first, so no further member is read after an interrupt or a failed insertion. A
  // negative return from next ends the listing without changing r.
  while (r == 0 && z.next(ctx, h, &name, &mtime, &mode, encoding) >= 0) {
    if (kvmod_ni()->chkinterrupt(ctx) != 0)
      r = kArcFailed;
    else if (name && *name && sysmemberselected(kindofmode(mode), options) && syspatmatch(patterns, name) &&
             sysreslistadd(l, name, 0) != 0)
      r = kArcNoMemory;
  }
  // Reached however the loop ended. It has to come before z goes out of scope, because close is
  // itself an entry of the bound module.
  z.close(ctx, h);
  if (r != 0) return r;
  if (!(options & kArcNoSort)) sysreslistsort(l, false);
  // The count doubles as the success result; listnames separates it from the error codes.
  return l->count;
}

// ---- Extraction ----

int readfailure(sysextractor &x) {
  sysarcverbose(x.ctx, x.options, "SYSTEM: %s: error while reading from archive `%s'.\n", x.routine, x.archive);
  return kArcDataFailed;
}

int extractmembers(sysextractor &x, zlibmodule &z, void *h, int encoding, const char *extra) {
  const char *name = nullptr;
  int64_t mtime = 0;
  int mode = 0;
  while (z.next(x.ctx, h, &name, &mtime, &mode, encoding) >= 0) {
    if (kvmod_ni()->chkinterrupt(x.ctx) != 0) return kArcFailed;
    // Copied into a string of its own, with a null name read as empty, so the later steps do not
    // depend on the module's pointer.
    const std::string member(name ? name : "");
    const int kind = kindofmode(mode);
    if (!sysextracttakes(x, member.c_str(), kind)) continue;
    bool readfail = false;
    // The contents are not read here: the callback is handed to sysextractmember, which decides
    // when to run it. It keeps 0 and -1 as they are and folds any other module result into 1, so 5
    // and -3 both become 1.
    const sysmemberdata data = [&]() {
      const int r = z.extract(x.ctx, h, extra);
      return r == 0 ? 0 : r == -1 ? -1 : 1;
    };
    const int r = sysextractmember(x, member.c_str(), kind, mtime, data, &readfail);
    // A read failure is looked at before r. If an interrupt is pending, the result is kArcFailed
    // without a message; otherwise the archive is reported as unreadable.
    if (readfail) return kvmod_ni()->chkinterrupt(x.ctx) != 0 ? kArcFailed : readfailure(x);
    // Only a negative result stops the extraction; with zero or a positive one the loop goes on to
    // the next member.
    if (r < 0) return r;
  }
  return 0;
}

int syszipextract(sysextractor &x, const std::string &rest, int encoding, const char *dest, const char *pattern,
                  const char *extra) {
  // Runs before the module is bound, so a refused destination or pattern returns with nothing to
  // release.
  if (const int r = sysextractbegin(x, dest, pattern); r != 0) return r;
  zlibmodule z(x.ctx);
  if (!z.usable()) return kArcFailed;
  void *h = openzip(x.ctx, z, x.archive, rest, KVZLIB_READ);
  if (!h) return kArcFailed;
  int r = extractmembers(x, z, h, encoding, extra);
  // The closing step of the extraction runs only when the member loop ended without error.
  if (r == 0) r = sysextractend(x);
  // The archive is closed after a failure too, and an error from close replaces whatever status r
  // held.
  if (z.close(x.ctx, h) != 0) {
    sysarcverbose(x.ctx, x.options, "SYSTEM: %s: error when closing archive `%s'.\n", x.routine, x.archive);
    r = kArcDataFailed;
  }
  return r;
}

// ---- Writing ----

std::string_view trimname(std::string_view s) {
  // Blanks and both kinds of slash are trimmed in any mixture: " /src/a.c/ " becomes "src/a.c",
  // and "/ /" becomes empty, which addelement skips. The cast keeps bytes above 127 from reaching
  // sysisspace as negative values.
  auto trims = [](char ch) { return sysisspace(static_cast<unsigned char>(ch)) || ch == '/' || ch == '\\'; };
  while (!s.empty() && trims(s.front())) s.remove_prefix(1);
  while (!s.empty() && trims(s.back())) s.remove_suffix(1);
  return s;
}

// Adds one list element: 0, skipped or added; -2 for an element of another type; -6
// when the module failed.
int addelement(kvexecctx *ctx, syscontext *c, zlibmodule &z, void *h, int type, const kvvalue &v,
               const std::string &base, int options, const char *extra, int encoding) {
  std::string raw;
  if (type == c->texttype) {
    const systext *t = static_cast<const systext *>(v.p);
    raw.assign(txtread(c, t), static_cast<size_t>(txtlen(t)));
  } else if ((type & KV_TYP_BASEMASK) == KV_TYP_STRING && !(type & KV_TYP_KINDMASK)) {
    raw = v.s ? v.s : "";
  } else {
    return kArcBadElement;
  }
  const std::string name(trimname(raw));
  // The joined path may have at most 1022 characters: with a base of 1000, a name of 21 passes and
  // one of 22 is skipped. Skipping returns 0, so the remaining elements are still added.
  if (name.empty() || base.size() + 1 + name.size() >= 1023) return 0;
  if (!(options & kArcFlat) && !syspathsafe(name)) return 0;
  expandedname full;
  struct stat st;
  // stat follows symbolic links, so a link is judged by its target. A name that is refused or does
  // not exist is skipped without failing the archive.
  if (!checkname(ctx, (base + "/" + name).c_str(), full, kCheckRead) || stat(full.path, &st) != 0) return 0;
  const bool dir = S_ISDIR(st.st_mode);
  if ((!dir && !S_ISREG(st.st_mode)) || (dir && (options & kArcNoDir)) || (!dir && (options & kArcDirOnly))) return 0;
  // The add call below is given no path, so the file is opened as the current input stream first.
  // Directories have no contents and skip this step.
  if (!dir && kvmod_ni()->openfile(ctx, F_BINARY | F_SILENT, full.path) < 0) return 0;
  // Without a separator find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
  // name. In flat mode "src/lib/a.c" is stored as "a.c".
  const std::string member = (options & kArcFlat) ? name.substr(name.find_last_of("/\\") + 1) : name;
  const int flags = !dir && st.st_size >= kLargeFile ? KVZLIB_LARGE : 0;
  const int r =
      z.add(ctx, h, member.c_str(), st.st_mtim.tv_sec, dir ? KVZLIB_DIRMODE : KVZLIB_FILEMODE, extra, encoding, flags);
  // Done before the result is examined, so a failed add does not leave the file open as input.
  if (!dir) kvmod_ni()->closefile(ctx, F_INPUT);
  return r == 0 ? 0 : kArcDataFailed;
}

int syszipwrite(kvexecctx *ctx, syscontext *c, int options, const char *basedir, kvlist *list,
                const std::string &archive, const std::string &rest, int encoding, const char *extra) {
  expandedname base;
  if (!checkname(ctx, basedir && *basedir ? basedir : ".", base, kCheckRead) || std::strlen(base.path) > 1022)
    return kArcFailed;
  // The root becomes an empty base because addelement puts a slash before each name: "etc" then
  // gives "/etc" instead of "//etc".
  const std::string basepath = std::strcmp(base.path, "/") == 0 ? "" : base.path;
  zlibmodule z(ctx);
  if (!z.usable()) return kArcFailed;
  void *h = openzip(ctx, z, archive, rest, KVZLIB_CREATE);
  if (!h) return kArcFailed;
  int r = 0, type = 0;
  kvvalue v{};
  // A null list gives no first element, so the archive is created and closed without members.
  for (void *at = list ? kvmod_ni()->getnextlistelt(list, nullptr, &type, &v) : nullptr; at && r == 0;
       at = kvmod_ni()->getnextlistelt(list, at, &type, &v)) {
    // A null text element is passed over here, since addelement would hand it straight to txtread.
    // The first nonzero result ends the loop.
    if (kvmod_ni()->chkinterrupt(ctx) != 0)
      r = kArcFailed;
    else if (type == c->texttype ? v.p != nullptr : true)
      r = addelement(ctx, c, z, h, type, v, basepath, options, extra, encoding);
  }
  // An archive that misses a member is not saved: a null name abandons it.
  if (r != 0) z.add(ctx, h, nullptr, 0, 0, nullptr, encoding, 0);
  // close stands on the left of the test so that it runs after a failure as well; an earlier error
  // code is kept.
  if (z.close(ctx, h) != 0 && r == 0) r = kArcDataFailed;
  return r;
}

// ---- Routine forms ----

// Argument positions of one form (-1: absent) and its argument count.
struct zipform {
  // Positions count down from the top of the stack, 0 being the top. The list position is used
  // without a check for -1, so every form given to listnames or create must have one.
  int options, archive, list, dir, pattern, extra, nargs;
};

// An absent argument and a null one both come back as an empty string.
std::string textarg(kvexecctx *ctx, syscontext *c, int k) {
  const char *s = k < 0 ? nullptr : namearg(ctx, c, k, true);
  return s ? s : "";
}

std::string strarg(kvexecctx *ctx, int k) {
  const char *s = k < 0 ? nullptr : argstr(ctx, k);
  return s ? s : "";
}

// The pointer belongs to s, which must outlive the call that receives it.
const char *orNull(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

int listnames(kvexecctx *ctx, syscontext *c, const zipform &f) {
  const int options = f.options < 0 ? 0 : argint(ctx, f.options);
  void *list = kvmod_top(ctx)[-f.list].p;
  const int type = list ? kvmod_ni()->getlisttype(list) : 0;
  if (!list || !(type & KV_TYP_DYNAMIC))
    return kvmod_error(ctx, sys_messages, "SYSTEM: List not initialised or not dynamic (%s).\n", "ziplist");
  sysreslist l{ctx, c, 0, nullptr, 0};
  int found = kArcFailed, status = kArcFailed;
  try {
    const std::string archive = textarg(ctx, c, f.archive), pattern = strarg(ctx, f.pattern);
    int encoding;
    std::string rest;
    if (zipname(ctx, archive, &encoding, &rest)) {
      found = sysziplist(ctx, &l, options, pattern.c_str(), archive, rest, encoding);
      // A count of 7 gives status 0, while a negative error code passes through unchanged.
      status = std::min(found, 0);
    } else {
      // found keeps kArcFailed here, so the listing step sees a failure while the model reads the
      // separate prefix status.
      status = kFormatError;
    }
  } catch (const std::bad_alloc &) {
    found = status = kArcNoMemory;
  }
  c->status = status;
  sysappendlisting(ctx, list, type, options, &l, found);
  return done(ctx, f.nargs);
}

int extract(kvexecctx *ctx, syscontext *c, const zipform &f) {
  int r = kArcFailed;
  try {
    const std::string archive = textarg(ctx, c, f.archive), dest = textarg(ctx, c, f.dir);
    const std::string pattern = strarg(ctx, f.pattern), extra = textarg(ctx, c, f.extra);
    sysextractor x(ctx, "unzip", archive.c_str(), f.options < 0 ? 0 : argint(ctx, f.options), kArcDataFailed);
    int encoding;
    std::string rest;
    r = zipname(ctx, archive, &encoding, &rest)
            ? syszipextract(x, rest, encoding, dest.c_str(), pattern.c_str(), orNull(extra))
            : kFormatError;
  } catch (const std::bad_alloc &) {
    r = kArcNoMemory;
  }
  return setstatus(ctx, c, f.nargs, r);
}

int create(kvexecctx *ctx, syscontext *c, const zipform &f) {
  kvlist *list = static_cast<kvlist *>(kvmod_top(ctx)[-f.list].p);
  int r = kArcFailed;
  try {
    const std::string archive = textarg(ctx, c, f.archive), base = textarg(ctx, c, f.dir);
    const std::string extra = textarg(ctx, c, f.extra);
    int encoding;
    std::string rest;
    if (!zipname(ctx, archive, &encoding, &rest)) return setstatus(ctx, c, f.nargs, kFormatError);
    const int options = f.options < 0 ? 0 : argint(ctx, f.options);
    expandedname target;
    // A name that is not plain goes to the module unexpanded, and what a failed run left under it
    // is removed. A plain name is first expanded and checked for writing; if that is refused, r
    // stays kArcFailed.
    if (!sysplainname(rest)) {
      r = syszipwrite(ctx, c, options, base.c_str(), list, archive, rest, encoding, orNull(extra));
      if (r != 0 && !rest.empty()) kvmod_ni()->fremove(ctx, rest.c_str());
    } else if (!checkname(ctx, rest.c_str(), target, kCheckWrite)) {
      kvmod_error(ctx, sys_messages, "SYSTEM: Failed to open ZIP file `%s'.\n", archive.c_str());
    } else {
      // The zlib module saves the archive once it is complete (a device or a pipe in
      // place): an existing archive is replaced only when every member went in.
      r = syszipwrite(ctx, c, options, base.c_str(), list, archive, target.path, encoding, orNull(extra));
    }
  } catch (const std::bad_alloc &) {
    r = kArcNoMemory;
  }
  return setstatus(ctx, c, f.nargs, r);
}

}  // namespace

namespace syszip {

// Read against zipform: options at 0, archive at 1, list at 2, no directory, pattern at 3, no
// extra, four arguments in all.
int ziplist(kvexecctx *ctx, void *cv) { return listnames(ctx, sysc(cv), {0, 1, 2, -1, 3, -1, 4}); }
int ziplistall(kvexecctx *ctx, void *cv) { return listnames(ctx, sysc(cv), {-1, 0, 1, -1, -1, -1, 2}); }
int unzipextra(kvexecctx *ctx, void *cv) { return extract(ctx, sysc(cv), {0, 1, -1, 2, 3, 4, 5}); }
int unziphere(kvexecctx *ctx, void *cv) { return extract(ctx, sysc(cv), {-1, 0, -1, -1, -1, -1, 1}); }
int unzipinto(kvexecctx *ctx, void *cv) { return extract(ctx, sysc(cv), {-1, 0, -1, 1, -1, -1, 2}); }
int unzip(kvexecctx *ctx, void *cv) { return extract(ctx, sysc(cv), {0, 1, -1, 2, 3, -1, 4}); }
int newzipextra(kvexecctx *ctx, void *cv) { return create(ctx, sysc(cv), {0, 1, 3, 2, -1, 4, 5}); }
// Without a directory argument the base is empty, which syszipwrite takes as the current
// directory; the absent options count as 0.
int newziphere(kvexecctx *ctx, void *cv) { return create(ctx, sysc(cv), {-1, 0, 1, -1, -1, -1, 2}); }
int newzip(kvexecctx *ctx, void *cv) { return create(ctx, sysc(cv), {0, 1, 3, 2, -1, -1, 4}); }

}  // namespace syszip
