// Files and directories for models: copy, move and delete through the runtime's
// drivers, directories made and removed, a file's status bits, size and times, touch,
// and the run's working and temporary directories. Every name passes the runtime's
// pathcheck first; outcomes go to the status word, failing system calls to the thread's
// last error. Walks and patterns are in syswalk.cpp.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "kvplat_dir.h"
#include "kvplat_time.h"
#include "sysfileargs.h"
#include "sysmod.h"

namespace {

constexpr int kParTmpdir = 8;
constexpr int kParWorkdir = 9;
constexpr int kCopyBlock = 2048;

// Status bits of a file.
constexpr int kStatDir = 0x4000, kStatReg = 0x8000, kStatOther = 0x1000;
constexpr int kStatRead = 0x100, kStatWrite = 0x80, kStatExec = 0x40;

// The facts of an expanded name, keeping a failure as the last error.
bool facts(const char *path, kvplat::FileFacts *out) {
  const int err = kvplat::file_facts(path, true, out);
  if (err != 0) syssetoserror(err);
  return err == 0;
}

// errno of a failed call as the last error; 0 when it succeeded.
int oscall(int err) {
  if (err != 0) syssetoserror(err);
  return err;
}

// ---- Copy and move ----

struct namepair {
  const char *from;
  const char *to;
  expandedname src, dst;
};

// The names a copy or move hands the runtime: expanded, and into a directory the
// source's own name; the model's names when a check fails.
void completenames(kvexecctx *ctx, namepair &n) {
  if (!checkname(ctx, n.from, n.src, kCheckRead) || !checkname(ctx, n.to, n.dst, kCheckWrite)) return;
  if (kvplat::FileFacts f{}; kvplat::file_facts(n.dst.path, true, &f) == 0 && f.kind == kvplat::EntryKind::directory) {
    const char *slash = std::strrchr(n.src.path, '/');
    const char *last = slash ? slash + 1 : n.src.path;
    const size_t len = std::strlen(n.dst.path);
    const bool root = len == 1;  // "/" already ends with the separator
    if (!*last || len + (root ? 0 : 1) + std::strlen(last) >= static_cast<size_t>(kNameMax)) return;
    if (!root) n.dst.path[len] = '/';
    std::strcpy(n.dst.path + len + (root ? 0 : 1), last);
  }
  n.from = n.src.path;
  n.to = n.dst.path;
}

int copyormove(kvexecctx *ctx, syscontext *c, bool move, bool fromtext, bool totext) {
  namepair n{namearg(ctx, c, 0, fromtext), namearg(ctx, c, 1, totext), {}, {}};
  completenames(ctx, n);
  const char *from = n.from ? n.from : "", *to = n.to ? n.to : "";
  const int st = move ? kvmod_ni()->movefile(ctx, from, to) : kvmod_ni()->fcopy(ctx, from, to);
  return setstatus(ctx, c, 2, st);
}

// Copies the current input to the current output in blocks: false when a write failed.
bool copystream(kvexecctx *ctx) {
  char block[kCopyBlock];
  for (int got; (got = kvmod_ni()->read_bytes(ctx, block, sizeof block)) > 0;)
    if (kvmod_ni()->write_bytes(ctx, block, got) != 0) return false;
  return true;
}

// Source, its mode, destination, its mode.
int copywithmodes(kvexecctx *ctx, syscontext *c) {
  const int frommode = argint(ctx, 1) & ~F_OUTPUT, tomode = argint(ctx, 3) & ~F_OUTPUT;
  constexpr int kPlain = F_BINARY | F_SILENT;
  namepair n{namearg(ctx, c, 0, true), namearg(ctx, c, 2, true), {}, {}};
  const bool plain = frommode == kPlain && tomode == kPlain;
  if (!plain && !n.from) return setstatus(ctx, c, 4, 1);
  completenames(ctx, n);
  // Copied: the texts' bytes may move while streams open.
  const std::string from(n.from ? n.from : ""), to(n.to ? n.to : "");
  if (plain) return setstatus(ctx, c, 4, kvmod_ni()->fcopy(ctx, from.c_str(), to.c_str()));
  if (from == to) return setstatus(ctx, c, 4, 0);
  if (kvmod_ni()->openfile(ctx, frommode, from.c_str()) < 0) return setstatus(ctx, c, 4, 1);
  if (kvmod_ni()->openfile(ctx, tomode | F_OUTPUT, to.c_str()) < 0) {
    kvmod_ni()->closefile(ctx, F_INPUT);
    return setstatus(ctx, c, 4, 2);
  }
  const bool copied = copystream(ctx);
  const bool outclosed = kvmod_ni()->closefile(ctx, F_OUTPUT) == 0;
  const bool inclosed = kvmod_ni()->closefile(ctx, F_INPUT) == 0;
  return setstatus(ctx, c, 4, copied && outclosed && inclosed ? 0 : 3);
}

// ---- Directories ----

// Creates the missing directories of an expanded path from the outermost: 0 or -1.
int makemissing(kvexecctx *ctx, const std::string &path) {
  size_t exists = path.size();
  kvplat::FileFacts f{};
  // The longest leading part that is a directory; "/" always is.
  while (exists > 1 && !(kvplat::file_facts(path.substr(0, exists).c_str(), true, &f) == 0 &&
                         f.kind == kvplat::EntryKind::directory)) {
    exists = path.rfind('/', exists - 1);
    if (exists == 0) exists = 1;
  }
  if (exists == path.size()) return 0;
  for (size_t end = exists; end < path.size();) {
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    expandedname part;
    if (!checkname(ctx, path.substr(0, end).c_str(), part, kCheckAbsWrite)) return -1;
    const int err = kvplat::make_dir(part.path);
    if (err == EEXIST && kvplat::file_facts(part.path, true, &f) == 0 && f.kind == kvplat::EntryKind::directory)
      continue;  // made meanwhile by someone else: what was wanted
    if (oscall(err) != 0) return -1;
  }
  return 0;
}

int makepath(kvexecctx *ctx, const char *name, bool parentsonly) {
  expandedname e;
  if (!checkname(ctx, name, e, kCheckWrite)) return -1;
  try {
    std::string path(e.path);
    if (parentsonly) {
      const size_t slash = path.rfind('/');
      if (slash == std::string::npos) return -1;
      path.resize(slash == 0 ? 1 : slash);
      expandedname parent;
      if (!checkname(ctx, path.c_str(), parent, kCheckAbsWrite)) return -1;
    }
    return makemissing(ctx, path);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

int removedir(kvexecctx *ctx, const char *name) {
  expandedname e, up, parent;  // pathcheck clears its output first: never in place
  if (!checkname(ctx, name, e, kCheckWrite)) return -1;
  std::memcpy(up.path, e.path, sizeof up.path);
  if (char *slash = std::strrchr(up.path, '/')) slash[slash == up.path ? 1 : 0] = 0;  // the root keeps its '/'
  if (!checkname(ctx, up.path, parent, kCheckAbsWrite)) return -1;
  return oscall(kvplat::remove_dir(e.path)) == 0 ? 0 : 1;
}

int makedir(kvexecctx *ctx, const char *name) {
  expandedname e;
  if (!checkname(ctx, name, e, kCheckWrite)) return -1;
  return oscall(kvplat::make_dir(e.path)) == 0 ? 0 : 1;
}

// ---- Status, size and times ----

// Status bits of a name, the outcome in the status word. The owner's write bit stands
// for the writable attribute and the owner's execute bit of a regular file for a
// program, so that the bits do not depend on who runs the model.
int statusbits(kvexecctx *ctx, syscontext *c, const char *name) {
  expandedname e;
  kvplat::FileFacts f{};
  if (!checkname(ctx, name, e, kCheckRead)) {
    c->status = -1;
    return 0;
  }
  if (!facts(e.path, &f)) {
    c->status = 1;
    return 0;
  }
  c->status = 0;
  int bits = kStatRead | ((f.mode & 0200) ? kStatWrite : 0);
  switch (f.kind) {
    case kvplat::EntryKind::directory:
      return bits | kStatDir;
    case kvplat::EntryKind::regular:
      return bits | kStatReg | ((f.mode & 0100) ? kStatExec : 0);
    default:
      return bits | kStatOther;
  }
}

double filetime(kvexecctx *ctx, syscontext *c, const char *name, int selector) {
  expandedname e;
  kvplat::FileFacts f{};
  if (selector != 0 && selector != 1) return c->status = -1, 0.0;
  if (!checkname(ctx, name, e, kCheckRead)) return c->status = -1, 0.0;
  if (!facts(e.path, &f)) return c->status = 1, 0.0;
  c->status = 0;
  return static_cast<double>(selector == 0 ? f.atime_ms : f.mtime_ms) / 1000.0;
}

int setfiletime(kvexecctx *ctx, const char *name, double seconds) {
  expandedname e;
  kvplat::FileFacts f{};
  // Beyond the range of a 64-bit count of milliseconds there is no such time.
  if (!(seconds >= 0) || seconds > 9.2e15) return -1;
  if (!checkname(ctx, name, e, kCheckWrite) || !facts(e.path, &f)) return -1;
  return oscall(kvplat::set_mtime_ms(e.path, static_cast<int64_t>(std::trunc(seconds * 1000)))) == 0 ? 0 : 1;
}

int touch(kvexecctx *ctx, syscontext *c, const char *name) {
  if (statusbits(ctx, c, name) != 0) return setfiletime(ctx, name, static_cast<double>(kvplat::wall_time().seconds));
  if (!name || kvmod_ni()->openfile(ctx, F_BINARY | F_OUTPUT | F_APPEND, name) < 0) return -1;
  kvmod_ni()->closefile(ctx, F_OUTPUT);
  return 0;
}

// A string control parameter (working or temporary directory).
const char *dirparam(kvexecctx *ctx, int number) {
  kvslot value{};
  return kvmod_ni()->getctrlpar(ctx, number, &value) == 0 ? static_cast<const char *>(value.p) : nullptr;
}

}  // namespace

int sysmakepath(kvexecctx *ctx, const char *name) { return makepath(ctx, name, false); }

namespace sysfiles {

template <bool Text>
int fdelete(kvexecctx *ctx, void *cv) {
  const char *name = namearg(ctx, sysc(cv), 0, Text);
  return setstatus(ctx, sysc(cv), 1, kvmod_ni()->fremove(ctx, name ? name : ""));
}
template int fdelete<false>(kvexecctx *, void *);
template int fdelete<true>(kvexecctx *, void *);
template <bool FromText, bool ToText>
int fcopy(kvexecctx *ctx, void *cv) {
  return copyormove(ctx, sysc(cv), false, FromText, ToText);
}
template int fcopy<false, false>(kvexecctx *, void *);
template int fcopy<true, false>(kvexecctx *, void *);
template int fcopy<true, true>(kvexecctx *, void *);
int fcopymodes(kvexecctx *ctx, void *cv) { return copywithmodes(ctx, sysc(cv)); }
template <bool FromText, bool ToText>
int fmove(kvexecctx *ctx, void *cv) {
  return copyormove(ctx, sysc(cv), true, FromText, ToText);
}
template int fmove<false, false>(kvexecctx *, void *);
template int fmove<true, false>(kvexecctx *, void *);
template int fmove<true, true>(kvexecctx *, void *);

int getcwd(kvexecctx *ctx, void *) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  kvmod_pushptr(ctx, const_cast<char *>(dirparam(ctx, kParWorkdir)));
  return 0;
}
int gettmpdir(kvexecctx *ctx, void *cv) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  const char *dir = dirparam(ctx, kParTmpdir);
  const int n = dir ? static_cast<int>(std::strlen(dir)) : 0;
  systext *t = txtfrom(ctx, sysc(cv), dir ? dir : "", n, -1);
  if (!t) return kSysStop;
  kvmod_pushptr(ctx, t);
  return 0;
}

template <bool Text>
int makedir(kvexecctx *ctx, void *cv) {
  return setstatus(ctx, sysc(cv), 1, ::makedir(ctx, namearg(ctx, sysc(cv), 0, Text)));
}
template int makedir<false>(kvexecctx *, void *);
template int makedir<true>(kvexecctx *, void *);
template <bool Text>
int makepathparents(kvexecctx *ctx, void *cv) {
  return setstatus(ctx, sysc(cv), 2, ::makepath(ctx, namearg(ctx, sysc(cv), 0, Text), argint(ctx, 1) != 0));
}
template int makepathparents<false>(kvexecctx *, void *);
template int makepathparents<true>(kvexecctx *, void *);
template <bool Text>
int makepath(kvexecctx *ctx, void *cv) {
  return setstatus(ctx, sysc(cv), 1, ::makepath(ctx, namearg(ctx, sysc(cv), 0, Text), false));
}
template int makepath<false>(kvexecctx *, void *);
template int makepath<true>(kvexecctx *, void *);
template <bool Text>
int removedir(kvexecctx *ctx, void *cv) {
  return setstatus(ctx, sysc(cv), 1, ::removedir(ctx, namearg(ctx, sysc(cv), 0, Text)));
}
template int removedir<false>(kvexecctx *, void *);
template int removedir<true>(kvexecctx *, void *);

template <bool Text>
int getfstat(kvexecctx *ctx, void *cv) {
  return intresult(ctx, 1, statusbits(ctx, sysc(cv), namearg(ctx, sysc(cv), 0, Text)));
}
template int getfstat<false>(kvexecctx *, void *);
template int getfstat<true>(kvexecctx *, void *);

template <bool Text>
int getfsize(kvexecctx *ctx, void *cv) {
  const char *name = namearg(ctx, sysc(cv), 0, Text);
  const int64_t size = name ? kvmod_ni()->fsize(ctx, name) : -1;
  sysc(cv)->status = size < 0 ? -1 : 0;
  return intresult(ctx, 1, size < 0 ? -1 : size > 2147483647 ? 2147483647 : static_cast<int>(size));
}
template int getfsize<false>(kvexecctx *, void *);
template int getfsize<true>(kvexecctx *, void *);

template <bool Text>
int getftime(kvexecctx *ctx, void *cv) {
  const double t = filetime(ctx, sysc(cv), namearg(ctx, sysc(cv), 0, Text), argint(ctx, 1));
  kvmod_top(ctx) -= 1;
  kvmod_top(ctx)->r = t;
  return 0;
}
template int getftime<false>(kvexecctx *, void *);
template int getftime<true>(kvexecctx *, void *);

template <bool Text>
int setftime(kvexecctx *ctx, void *cv) {
  return setstatus(ctx, sysc(cv), 2, setfiletime(ctx, namearg(ctx, sysc(cv), 0, Text), kvmod_top(ctx)[-1].r));
}
template int setftime<false>(kvexecctx *, void *);
template int setftime<true>(kvexecctx *, void *);

template <bool Text>
int ftouch(kvexecctx *ctx, void *cv) {
  return setstatus(ctx, sysc(cv), 1, touch(ctx, sysc(cv), namearg(ctx, sysc(cv), 0, Text)));
}
template int ftouch<false>(kvexecctx *, void *);
template int ftouch<true>(kvexecctx *, void *);

int symlink(kvexecctx *ctx, void *cv) { return setstatus(ctx, sysc(cv), 2, -1); }

template <bool Text>
int readlink(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  const char *name = namearg(ctx, c, 0, Text);
  expandedname e;
  if (!checkname(ctx, name, e, kCheckRead)) {
    c->status = -1;
    return result(ctx, 1, nullptr);
  }
  // A text argument is copied by the text layer, which reads it after making room.
  systext *t =
      Text ? txtclone(ctx, c, argtext(ctx, 0)) : txtfrom(ctx, c, name, static_cast<int>(std::strlen(name)), -1);
  c->status = 0;
  return made(ctx, 1, t);
}
template int readlink<false>(kvexecctx *, void *);
template int readlink<true>(kvexecctx *, void *);

int opentextname(kvexecctx *ctx, void *cv) {
  const int mode = argint(ctx, 1) & ~(F_ERROR | F_INITBLOCK);
  const char *name = namearg(ctx, sysc(cv), 0, true);
  if (kvmod_ni()->openfile(ctx, mode, name ? name : "") < 0) return KV_ST_STREAM;
  return done(ctx, 2);
}

}  // namespace sysfiles
