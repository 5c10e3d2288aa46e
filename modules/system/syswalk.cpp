// Directory walks for models: findfiles lists the entries matching wildcard patterns,
// removefiles deletes them, pathmatch matches one name. Both walks run on one walker
// that never follows a symbolic link into a directory (a link is listed by what it
// points to and deleted as itself), so no walk leaves its base or loops. The result
// list, with its two sorts, also serves the archive listings.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kvplat_dir.h"
#include "sysfileargs.h"
#include "sysmod.h"

namespace {

constexpr int kListGrowth = 64;
constexpr int kNotEntered = 0, kTooLong = -5, kFailed = -1, kEmptyPattern = -2;

bool isblank(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }
bool haswildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// A ".." component anywhere in a pattern string: patterns stay below their base.
bool hasdoubledot(std::string_view s) {
  constexpr std::string_view kBounds = "/\\;|";
  for (size_t at = s.find(".."); at != std::string_view::npos; at = s.find("..", at + 1)) {
    const bool opens = at == 0 || kBounds.find(s[at - 1]) != std::string_view::npos;
    const bool closes = at + 2 == s.size() || kBounds.find(s[at + 2]) != std::string_view::npos;
    if (opens && closes) return true;
  }
  return false;
}

// ---- The walker ----

struct walkstate {
  sysreslist *list;
  int options;
  std::string base;  // absolute, no trailing '/'; "" for the root
  std::string path;  // the directory being visited, in the same form
  std::vector<std::string> alternatives;
};

bool deleting(const walkstate &w) { return (w.options & kWalkDelete) != 0; }

bool matches(const walkstate &w, const char *name) {
  return std::any_of(w.alternatives.begin(), w.alternatives.end(),
                     [name](const std::string &alt) { return kvplat::name_matches(name, alt); });
}

// The name from the base directory on.
int addentry(walkstate &w) {
  const size_t from = w.base.size() + 1;
  return sysreslistadd(w.list, w.path.c_str() + from, static_cast<int>(w.path.size() - from)) == 0 ? 0 : kTooLong;
}

int visit(walkstate &w);

// A directory the options look into (as a directory rather than as a plain entry).
bool asdirectory(const walkstate &w, const kvplat::DirEntry &e) {
  return e.kind == kvplat::EntryKind::directory && (w.options & (kWalkRecurs | kWalkNoDir | kWalkDirOnly));
}

int listentry(walkstate &w, const kvplat::DirEntry &e) {
  if (asdirectory(w, e)) {
    if (!(w.options & kWalkNoDir) && matches(w, e.name) && addentry(w) != 0) return kTooLong;
    if ((w.options & kWalkRecurs) && !e.is_link) return std::min(visit(w), 0);
    return 0;
  }
  if (!(w.options & kWalkDirOnly) && matches(w, e.name)) return addentry(w);
  return 0;
}

// Removes a directory; a directory still being emptied by someone else gets a second try.
int removedirectory(const char *path) {
  int err = kvplat::remove_dir(path);
  if (err == ENOTEMPTY || err == EEXIST) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    err = kvplat::remove_dir(path);
  }
  return err;
}

// A failure that matters: the entry is still there.
int deleted(int err) {
  if (err == 0 || err == ENOENT) return 0;
  syssetoserror(err);
  return kFailed;
}

// A deletion is a write: an entry the restrictions keep from writing stays, and the walk
// stops as it does for a deletion that failed. The base was checked for writing too, but
// a read-only directory may lie below a writable one.
int removechecked(walkstate &w, bool asdir) {
  expandedname checked;
  if (!checkname(w.list->ctx, w.path.c_str(), checked, kCheckAbsWrite)) {
    syssetoserror(EACCES);
    return kFailed;
  }
  return deleted(asdir ? removedirectory(w.path.c_str()) : kvplat::remove_file(w.path.c_str()));
}

int deleteentry(walkstate &w, const kvplat::DirEntry &e) {
  if (asdirectory(w, e)) {
    if ((w.options & kWalkRecurs) && !e.is_link)
      if (const int r = visit(w); r < 0) return r;
    if ((w.options & kWalkNoDir) || !matches(w, e.name)) return 0;
    return removechecked(w, !e.is_link);
  }
  if ((w.options & kWalkDirOnly) || !matches(w, e.name)) return 0;
  return removechecked(w, false);
}

int visitentry(walkstate &w, const kvplat::DirEntry &e) {
  const size_t dirlen = w.path.size();
  if (dirlen + 2 + std::strlen(e.name) >= static_cast<size_t>(kNameMax)) return 0;  // skipped silently
  w.path += '/';
  w.path += e.name;
  const int answer = deleting(w) ? deleteentry(w, e) : listentry(w, e);
  w.path.resize(dirlen);
  return answer;
}

int visit(walkstate &w) {
  if (w.path.size() + 3 >= static_cast<size_t>(kNameMax)) return kTooLong;
  const int r = kvplat::for_each_entry(w.path.empty() ? "/" : w.path.c_str(),
                                       [&w](const kvplat::DirEntry &e) { return visitentry(w, e) != 0 ? 1 : 0; });
  return r > 0 ? kFailed : kNotEntered;  // a directory that cannot be opened holds nothing
}

// Whether every component of a directory part below the base is a directory itself,
// not a link to one: a walk never leaves its base.
bool realdirectories(const walkstate &w, const std::string &path) {
  kvplat::FileFacts f{};
  for (size_t at = path.find('/', w.base.size() + 1);; at = path.find('/', at + 1)) {
    const std::string upto = path.substr(0, at);
    if (kvplat::file_facts(upto.c_str(), false, &f) != 0 || f.is_link || f.kind != kvplat::EntryKind::directory)
      return false;
    if (at == std::string::npos) return true;
  }
}

// Enters the directory part of a pattern: 1 entered, 0 nothing to find, -1 too long.
int enterdirpart(walkstate &w, std::string_view part) {
  if (w.base.size() + 1 + part.size() >= static_cast<size_t>(kNameMax)) return kFailed;
  if (haswildcard(part)) return 0;
  const std::string joined = w.base + "/" + std::string(part);
  expandedname e;
  if (kvmod_ni()->pathcheck(w.list->ctx, joined.c_str(), e.path, kNameMax,
                            deleting(w) ? kCheckAbsWrite : KVPATH_READ) != 0)
    return 0;
  const std::string path(e.path);
  // Below the base, or nothing: "./x" names the base itself.
  if (path.size() <= w.base.size() + 1 || path.compare(0, w.base.size() + 1, w.base + "/") != 0) return 0;
  if (!realdirectories(w, path)) return 0;
  w.path = path;
  return 1;
}

int patternwalk(walkstate &w, std::string_view pattern) {
  w.path = w.base;
  while (!pattern.empty() && (isblank(pattern.front()) || pattern.front() == '/')) pattern.remove_prefix(1);
  while (!pattern.empty() && isblank(pattern.back())) pattern.remove_suffix(1);
  if (pattern.empty()) return kEmptyPattern;
  if (const size_t slash = pattern.rfind('/'); slash != std::string_view::npos) {
    const int entered = enterdirpart(w, pattern.substr(0, slash));
    if (entered <= 0) return entered;
    pattern.remove_prefix(slash + 1);
  }
  w.alternatives.clear();
  for (size_t from = 0; from <= pattern.size();) {
    size_t bar = pattern.find('|', from);
    if (bar == std::string_view::npos) bar = pattern.size();
    if (bar > from) w.alternatives.emplace_back(pattern.substr(from, bar - from));
    from = bar + 1;
  }
  return w.alternatives.empty() ? 0 : visit(w);
}

int walk(sysreslist *l, int options, const char *dir, std::string_view patterns) {
  expandedname e;
  const int access = (options & kWalkDelete) ? kCheckWrite : kCheckRead;
  if (kvmod_ni()->pathcheck(l->ctx, dir, e.path, kNameMax, access) != 0) return kFailed;
  walkstate w{l, options, e.path, {}, {}};
  if (w.base == "/") w.base.clear();
  for (size_t from = 0; from <= patterns.size();) {
    size_t semi = patterns.find(';', from);
    if (semi == std::string_view::npos) semi = patterns.size();
    if (const int r = patternwalk(w, patterns.substr(from, semi - from)); r != 0) return r;
    from = semi + 1;
  }
  if (!(options & kWalkNoSort)) sysreslistsort(l, true);
  return l->count;
}

// ---- Result list ----

int foldbyte(unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; }

int comparebytes(std::string_view a, std::string_view b) {
  const int r = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return r != 0 ? r : a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Without regard to ASCII case; names that differ only in case keep their byte order,
// so identical names end up side by side.
int comparefolded(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const int d = foldbyte(static_cast<unsigned char>(a[i])) - foldbyte(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return comparebytes(a, b);
}

}  // namespace

int sysreslistadd(sysreslist *l, const char *name, int len) {
  if (l->count == l->capacity) {
    void *grown = std::realloc(l->items, sizeof(systext *) * static_cast<size_t>(l->capacity + kListGrowth));
    if (!grown) return 1;
    l->items = static_cast<systext **>(grown);
    l->capacity += kListGrowth;
  }
  systext *t = txtfrom(l->ctx, l->c, name, len < 1 ? static_cast<int>(std::strlen(name)) : len, -1);
  if (!t) return 1;
  l->items[l->count++] = t;
  return 0;
}

void sysreslistsort(sysreslist *l, bool ignorecase) {
  if (l->count < 2) return;
  try {
    std::vector<std::pair<std::string_view, systext *>> order;
    order.reserve(static_cast<size_t>(l->count));
    for (int i = 0; i < l->count; ++i)
      order.emplace_back(std::string_view(txtread(l->c, l->items[i]), static_cast<size_t>(txtlen(l->items[i]))),
                         l->items[i]);
    std::sort(order.begin(), order.end(), [ignorecase](const auto &a, const auto &b) {
      return (ignorecase ? comparefolded(a.first, b.first) : comparebytes(a.first, b.first)) < 0;
    });
    int kept = 0;
    for (const auto &[name, t] : order) {
      // Only identical names are one entry: 'a.txt' and 'A.txt' are two files. A
      // released text's bytes are gone, so the comparison is with the last one kept.
      if (kept > 0 && name == order[static_cast<size_t>(kept) - 1].first) {
        txtrelease(l->c, t);
        continue;
      }
      order[static_cast<size_t>(kept)] = {name, t};
      l->items[kept++] = t;
    }
    l->count = kept;
  } catch (const std::bad_alloc &) {  // no room to sort: the list stays as it is
  }
}

void sysreslistrelease(sysreslist *l) {
  for (int i = l->count - 1; i >= 0; --i) txtrelease(l->c, l->items[i]);
  std::free(l->items);
  l->items = nullptr;
  l->count = l->capacity = 0;
}

int syswalkdir(sysreslist *l, int options, const char *dir, const char *patterns) {
  if (!patterns || !*patterns || hasdoubledot(patterns) || !dir || haswildcard(dir)) return kFailed;
  try {
    return walk(l, options, dir, patterns);
  } catch (const std::bad_alloc &) {
    return kFailed;
  }
}

namespace {

// The arguments of one form of findfiles or removefiles, by position (-1: absent).
struct walkform {
  int options, list, dir, pattern, nargs;
  bool dirtext, patterntext;
};

// A text or string argument copied (texts move while the walk makes its names), or the
// default when absent or empty.
std::string walkarg(kvexecctx *ctx, syscontext *c, int k, bool istext, const char *absent) {
  const char *s = k < 0 ? nullptr : namearg(ctx, c, k, istext);
  return s ? s : absent;
}

// Runs a walk for a form: the walk's result, or the status that stops the run.
int runwalk(kvexecctx *ctx, syscontext *c, const walkform &f, int options, sysreslist &l, bool *stopped) {
  *stopped = false;
  try {
    const std::string dir = walkarg(ctx, c, f.dir, f.dirtext, ".");
    const std::string pattern = walkarg(ctx, c, f.pattern, f.patterntext, "*");
    return syswalkdir(&l, options, dir.c_str(), pattern.c_str());
  } catch (const std::bad_alloc &) {
    *stopped = true;
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}

int findinto(kvexecctx *ctx, syscontext *c, const walkform &f) {
  const int options = (f.options < 0 ? 0 : argint(ctx, f.options)) & ~kWalkDelete;
  void *list = kvmod_top(ctx)[-f.list].p;
  const int type = list ? kvmod_ni()->getlisttype(list) : 0;
  if (!list || !(type & KV_TYP_DYNAMIC))
    return kvmod_error(ctx, sys_messages, "SYSTEM: List not initialised or not dynamic (%s).\n", "dirlist");
  sysreslist l{ctx, c, 0, nullptr, 0};
  bool stopped;
  const int found = runwalk(ctx, c, f, options, l, &stopped);
  if (stopped) return found;
  c->status = found < 0 ? found : 0;
  for (int i = 0; i < found; ++i) {
    kvvalue v;
    v.p = l.items[i];
    auto add = (options & kWalkRevOrd) ? kvmod_ni()->prependlistelt : kvmod_ni()->addlistelt;
    add(ctx, static_cast<kvlist *>(list), type & KV_TYP_BASEMASK, &v);
  }
  sysreslistrelease(&l);
  return done(ctx, f.nargs);
}

int removeunder(kvexecctx *ctx, syscontext *c, const walkform &f) {
  const int options = (f.options < 0 ? 0 : argint(ctx, f.options)) | kWalkDelete;
  sysreslist l{ctx, c, 0, nullptr, 0};
  bool stopped;
  const int r = runwalk(ctx, c, f, options, l, &stopped);
  sysreslistrelease(&l);
  if (stopped) return r;
  return setstatus(ctx, c, f.nargs, r < 0 ? r : 0);
}

constexpr walkform findform(int code) {
  switch (code) {
    case 1038:
      return {0, 1, 2, 3, 4, false, false};
    case 1039:
      return {0, 1, -1, 2, 3, false, false};
    case 1040:
      return {-1, 0, -1, 1, 2, false, false};
    case 1041:
      return {-1, 0, -1, -1, 1, false, false};
    case 1042:
      return {0, 1, 2, 3, 4, true, false};
    case 1073:
      return {0, 1, 2, 3, 4, true, true};
    case 1074:
      return {0, 1, -1, 2, 3, false, true};
    default:  // 1075
      return {-1, 0, -1, 1, 2, false, true};
  }
}

bool matchnames(const char *path, const char *pattern) {
  constexpr size_t kLimit = 1023;
  if (!path || !pattern || std::strlen(path) >= kLimit || std::strlen(pattern) >= kLimit) return false;
  return kvplat::name_matches(path, pattern);
}

}  // namespace

namespace sysfiles {

template <int Code>
int findfiles(kvexecctx *ctx, void *cv) {
  return findinto(ctx, sysc(cv), findform(Code));
}
template int findfiles<1038>(kvexecctx *, void *);
template int findfiles<1039>(kvexecctx *, void *);
template int findfiles<1040>(kvexecctx *, void *);
template int findfiles<1041>(kvexecctx *, void *);
template int findfiles<1042>(kvexecctx *, void *);
template int findfiles<1073>(kvexecctx *, void *);
template int findfiles<1074>(kvexecctx *, void *);
template int findfiles<1075>(kvexecctx *, void *);

int removefiles(kvexecctx *ctx, void *cv) { return removeunder(ctx, sysc(cv), {0, -1, 1, 2, 3, true, true}); }
int removefilesdefault(kvexecctx *ctx, void *cv) { return removeunder(ctx, sysc(cv), {-1, -1, -1, 0, 1, false, true}); }

template <bool PathText, bool PatternText>
int pathmatch(kvexecctx *ctx, void *cv) {
  const char *path = namearg(ctx, sysc(cv), 0, PathText), *pattern = namearg(ctx, sysc(cv), 1, PatternText);
  return boolresult(ctx, 2, matchnames(path, pattern));
}
template int pathmatch<false, false>(kvexecctx *, void *);
template int pathmatch<true, false>(kvexecctx *, void *);
template int pathmatch<true, true>(kvexecctx *, void *);

}  // namespace sysfiles
