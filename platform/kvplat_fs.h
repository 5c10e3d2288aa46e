// File-system services of the platform layer: directories, existence, canonical
// paths, recursive removal that never follows symbolic links, the directory of a
// loaded library, and random bytes from the kernel.
// Not for: file names as the runtime sees them (expansion, restrictions): the
// runtime's path functions build on these.
#ifndef KVPLAT_FS_H
#define KVPLAT_FS_H

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace kvplat {

enum class MkdirResult { created, exists, failed };

// Creates one directory readable only by its owner (mode 0700).
MkdirResult make_private_dir(const char *path);

// True when the path names an existing directory (symbolic links followed).
bool is_directory(const char *path);

// Canonical absolute form of an existing path (symbolic links resolved).
// `missing` means the path itself has no directory entry, so a caller may cut
// components; `error` covers everything else (dangling link, loop, no access).
enum class ResolveStatus { resolved, missing, error };
struct Resolved {
  ResolveStatus status;
  std::string path;
};
Resolved resolve_path(const char *path);

// Removes a directory and everything below it. Symbolic links are removed as
// entries, never followed. Entries whose full name would reach `max_name` bytes
// are left alone (which also bounds the recursion depth). The first failure
// stops the walk. true when the directory itself is gone.
bool remove_tree(const char *path, std::size_t max_name);

// The process's current directory; nullopt when it cannot be read.
std::optional<std::string> current_dir();

// Directory (no trailing slash) of the file that holds the code at `address`: a
// shared library or the program. Empty when unknown.
std::string module_dir_of(const void *address);

// The process identifier, which names per-process directories.
unsigned process_id();

// Fills the buffer with unpredictable bytes from the kernel; false on failure.
bool random_bytes(std::span<unsigned char> out);

}  // namespace kvplat

#endif
