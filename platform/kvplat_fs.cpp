// File-system services of the platform layer, on POSIX and glibc (mkdir, realpath,
// openat/unlinkat, dladdr, getrandom).
#include "platform/kvplat_fs.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kvplat {

MkdirResult make_private_dir(const char *path) {
  if (mkdir(path, 0700) == 0) return MkdirResult::created;
  return errno == EEXIST ? MkdirResult::exists : MkdirResult::failed;
}

bool is_directory(const char *path) {
  struct stat info {};
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

Resolved resolve_path(const char *path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path, nullptr), &std::free);
  if (real) return {ResolveStatus::resolved, real.get()};
  // Only a name with no entry at all may be cut off by the caller: a dangling
  // link would let a later create land wherever the link points.
  struct stat info {};
  if (lstat(path, &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return {ResolveStatus::missing, {}};
  }
  return {ResolveStatus::error, {}};
}

namespace {

struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};

bool remove_entry(int parent, const char *name, std::size_t length, std::size_t max_name);

// Removes the entries of the directory open at `fd` (the descriptor is taken over).
bool empty_dir(int fd, std::size_t length, std::size_t max_name) {
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  std::unique_ptr<DIR, DirCloser> closer(dir);
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(dir);
    if (entry == nullptr) return errno == 0;
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const std::size_t full = length + 1 + std::strlen(name);
    if (full >= max_name) continue;
    if (!remove_entry(dirfd(dir), name, full, max_name)) return false;
  }
}

bool remove_entry(int parent, const char *name, std::size_t length, std::size_t max_name) {
  struct stat info {};
  if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(info.st_mode)) return unlinkat(parent, name, 0) == 0;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool emptied = empty_dir(fd, length, max_name);
  return unlinkat(parent, name, AT_REMOVEDIR) == 0 && emptied;
}

}  // namespace

bool remove_tree(const char *path, std::size_t max_name) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) empty_dir(fd, std::strlen(path), max_name);
  return rmdir(path) == 0;
}

std::optional<std::string> current_dir() {
  std::string buffer(256, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// Absolute file name of the object that holds `address`.
std::string object_file_of(const void *address) {
  Dl_info info{};
  link_map *map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) == 0) return {};
  // The program itself has an empty name in the link map.
  const char *name = (map != nullptr && map->l_name[0] != '\0') ? map->l_name : "/proc/self/exe";
  std::unique_ptr<char, decltype(&std::free)> real(realpath(name, nullptr), &std::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

std::string module_dir_of(const void *address) {
  const std::string file = object_file_of(address);
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return file.substr(0, slash);
}

unsigned process_id() { return static_cast<unsigned>(getpid()); }

bool random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace kvplat
