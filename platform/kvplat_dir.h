// Directories and file facts of the platform layer: the status, size and times of a
// file, setting its modification time, creating and removing one directory or file,
// listing a directory without following its symbolic links, and the wildcard matcher
// of file patterns. Failures are errno values, so that callers can keep them as the
// thread's last error. Not for: name expansion and restrictions (the runtime's
// pathcheck) nor whole-tree removal (kvplat_fs.h).
#ifndef KVPLAT_DIR_H
#define KVPLAT_DIR_H

#include <cstdint>
#include <functional>
#include <string_view>

namespace kvplat {

enum class EntryKind { directory, regular, other };

// What stat (or lstat) tells of a file: times in milliseconds since 1970 UTC, floored.
struct FileFacts {
  EntryKind kind;
  bool is_link;   // only from file_facts(..., false): the name is a symbolic link
  unsigned mode;  // permission bits (st_mode & 07777)
  std::int64_t size;
  std::int64_t atime_ms;
  std::int64_t mtime_ms;
};

// 0 and the facts, or the errno of the failed stat (lstat when follow_links is false).
int file_facts(const char *path, bool follow_links, FileFacts *out);

// Sets the modification time of an existing file, leaving its access time: 0 or errno.
int set_mtime_ms(const char *path, std::int64_t ms);

// One directory (mode 0777 less the umask), an empty directory, a file or link: 0 or errno.
int make_dir(const char *path);
int remove_dir(const char *path);
int remove_file(const char *path);

// An entry of a listing. A symbolic link has the kind of what it points to (other when
// it points nowhere) and is_link set, so that a walk may list it but never descend.
struct DirEntry {
  const char *name;
  EntryKind kind;
  bool is_link;
};

// Calls visit for every entry of the directory but "." and "..", in the order the file
// system gives them, until visit answers nonzero. The first nonzero answer, or 0; -1
// when the directory cannot be opened (errno set).
int for_each_entry(const char *dir, const std::function<int(const DirEntry &)> &visit);

// Whether a name matches a wildcard pattern: '*' any run of characters, '?' one UTF-8
// character, letters A-Z compared without regard to case; "*.*" matches every name.
bool name_matches(std::string_view name, std::string_view pattern);

}  // namespace kvplat

#endif
