// The descriptors of this process that write a disk file: found so that a sub-model
// writes on in the very open file its launcher's stream writes (one position for both),
// never in another model's open of the same file, nor in a descriptor that was closed
// and reused while it was looked at.
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "jobsmod.h"

namespace {

constexpr int kPathBuffer = 1024;

bool writesfile(int fd, const struct stat &file) {
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  return ::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino && flags >= 0 &&
         (flags & O_ACCMODE) != O_RDONLY;
}

// Whether two descriptors are one open file; false also when the kernel does not say.
bool sameopenfile(int a, int b) {
  const pid_t self = ::getpid();
  return ::syscall(SYS_kcmp, self, self, KCMP_FILE, a, b) == 0;
}

}  // namespace

std::vector<int> jobsopenfds() {
  std::vector<int> fds;
  DIR *dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (const dirent *entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd >= 3 && fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string jobsdiskpath(kvexecctx *ctx, const char *name) {
  char path[kPathBuffer];
  if (!name || kvmod_ni()->pathcheck(ctx, name, path, sizeof path, KVPATH_PREFIX | KVPATH_EXPAND) != 0) return {};
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

// A descriptor that writes the file is duplicated and looked at again through the copy,
// which holds the open file it named then, whatever its number names by now.
int jobswriterof(const std::string &path, const std::vector<int> *skip) {
  struct stat want {};
  if (path.empty() || ::stat(path.c_str(), &want) != 0) return kNoWriter;
  int chosen = kNoWriter;
  for (const int fd : jobsopenfds()) {
    if ((skip && std::binary_search(skip->begin(), skip->end(), fd)) || !writesfile(fd, want)) continue;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) continue;
    if (!writesfile(copy, want) || (chosen >= 0 && sameopenfile(chosen, copy))) {
      ::close(copy);
      continue;
    }
    if (chosen < 0) {
      chosen = copy;
      continue;
    }
    ::close(copy);  // two open files write it: which one a stream writes is not known
    ::close(chosen);
    return kSeveralWriters;
  }
  return chosen;
}

int jobscopyifwrites(int fd, const std::string &path) {
  struct stat want {};
  if (fd < 0 || path.empty() || ::stat(path.c_str(), &want) != 0) return kNoWriter;
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0 && writesfile(copy, want)) return copy;
  if (copy >= 0) ::close(copy);
  return kNoWriter;
}
