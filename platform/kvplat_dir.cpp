// Directories and file facts of the platform layer, on stat/lstat, utimensat, mkdir,
// rmdir, unlink and opendir; the pattern matcher is our own.
#include "platform/kvplat_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

namespace kvplat {

namespace {

std::int64_t to_ms(const timespec &t) {
  // Floored, so that a time just before 1970 does not round up to it.
  const std::int64_t ms = static_cast<std::int64_t>(t.tv_sec) * 1000;
  return ms + t.tv_nsec / 1000000;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISREG(mode)) return EntryKind::regular;
  return EntryKind::other;
}

struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};

// The entry's kind as a walk sees it: a link by its target, never followed further.
DirEntry describe(int dirfd, const char *name) {
  struct stat info {};
  if (fstatat(dirfd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return {name, EntryKind::other, false};
  if (!S_ISLNK(info.st_mode)) return {name, kind_of(info.st_mode), false};
  if (fstatat(dirfd, name, &info, 0) != 0) return {name, EntryKind::other, true};
  return {name, kind_of(info.st_mode), true};
}

unsigned char fold(unsigned char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<unsigned char>(ch + 32) : ch; }

// Length of the UTF-8 character at the start of s (1 for a stray byte).
std::size_t char_length(std::string_view s) {
  std::size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

int file_facts(const char *path, bool follow_links, FileFacts *out) {
  struct stat info {};
  if ((follow_links ? stat(path, &info) : lstat(path, &info)) != 0) return errno;
  *out = FileFacts{kind_of(info.st_mode),
                   S_ISLNK(info.st_mode),
                   static_cast<unsigned>(info.st_mode & 07777),
                   static_cast<std::int64_t>(info.st_size),
                   to_ms(info.st_atim),
                   to_ms(info.st_mtim)};
  return 0;
}

int set_mtime_ms(const char *path, std::int64_t ms) {
  timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  return utimensat(AT_FDCWD, path, times, 0) == 0 ? 0 : errno;
}

int make_dir(const char *path) { return mkdir(path, 0777) == 0 ? 0 : errno; }
int remove_dir(const char *path) { return rmdir(path) == 0 ? 0 : errno; }
int remove_file(const char *path) { return unlink(path) == 0 ? 0 : errno; }

int for_each_entry(const char *dir, const std::function<int(const DirEntry &)> &visit) {
  std::unique_ptr<DIR, DirCloser> handle(opendir(dir));
  if (!handle) return -1;
  const int fd = dirfd(handle.get());
  while (const dirent *entry = readdir(handle.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (const int answer = visit(describe(fd, entry->d_name)); answer != 0) return answer;
  }
  return 0;
}

bool name_matches(std::string_view name, std::string_view pattern) {
  if (pattern == "*.*") return true;
  // Greedy match with one point of return: the last '*' and where its run ended. Linear
  // in practice and never exponential, whatever the pattern.
  std::size_t n = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += char_length(name.substr(n));
    } else if (p < pattern.size() &&
               fold(static_cast<unsigned char>(pattern[p])) == fold(static_cast<unsigned char>(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      resume += char_length(name.substr(resume));
      n = resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace kvplat
