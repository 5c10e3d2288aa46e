// The safe whole-file save of modules: an exclusive temporary file beside the target,
// every write checked, the data of a large file synced while it is written, fsync, the
// old file's mode, rename.
#include "kvmod_save.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "kvmod_ni.h"
#include "kvplat_fd.h"

namespace {

// The temporary file of one save: removed with its descriptor unless it took the
// target's name, so that a save that fails, or is left by an exception, leaves nothing.
class tempfile {
 public:
  // owner_only: the content is readable by the owner alone until the save gives the
  // file its final mode (that of a file it replaces, which may be private).
  tempfile(const char *path, bool owner_only) { fd_ = kvplat::fd_create_beside(path, owner_only, &name_, &err_); }
  ~tempfile() {
    if (fd_ >= 0) kvplat::fd_close(fd_);
    if (!kept_ && !name_.empty()) kvplat::path_remove(name_.c_str());
  }
  tempfile(const tempfile &) = delete;
  tempfile &operator=(const tempfile &) = delete;

  int fd() const { return fd_; }
  int error() const { return err_; }
  // Closes the descriptor: 0 or the errno of close (a delayed write error).
  int close() {
    const int err = kvplat::fd_close(fd_);
    fd_ = -1;
    return err;
  }
  // Gives the file the target's name: 0 or an errno.
  int rename_to(const char *path) {
    const int err = kvplat::path_rename(name_.c_str(), path);
    kept_ = err == 0;
    return err;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int err_ = 0;
  bool kept_ = false;
};

// The data of a save's new file taken to the disk while the writer still writes: a disk
// that caches writes (most do) otherwise takes the whole file at the closing fsync, and
// the save waits for all of it at the end. Each time another stretch has been written
// through kvmod_savewrite, a helper thread syncs the data written so far, one sync at a
// time; the closing fsync is made as ever and waits for the rest. A save smaller than
// one stretch never starts the helper. A failed early sync fails the save: the error it
// took would not come back from the closing fsync.
class earlysync {
 public:
  explicit earlysync(int fd) : fd_(fd), outer_(running) { running = this; }
  ~earlysync() {
    finish();
    running = outer_;
  }
  earlysync(const earlysync &) = delete;
  earlysync &operator=(const earlysync &) = delete;

  // The sync of the save this thread is running, when fd is that save's new file.
  static earlysync *of(int fd) { return running && running->fd_ == fd ? running : nullptr; }
  // Counts bytes the writer has written; asks for a sync when a stretch is complete.
  // 0, or the errno of an early sync that failed: the save is lost, so the writer need
  // not make the rest of the file.
  int wrote(std::size_t bytes);
  // Stops the helper once its sync in progress is done: 0, or the errno of an early sync.
  int finish();

 private:
  // Enough that a small save never syncs early, and that the syncs of a large one are
  // few: each makes the disk flush its cache.
  static constexpr std::size_t kStretch = std::size_t{4} << 20;

  void start();
  void serve();

  static inline thread_local earlysync *running = nullptr;
  const int fd_;
  earlysync *const outer_;  // a save its writer started restores the one it ran in
  std::size_t unsynced_ = 0;
  bool unstarted_ = false;  // no thread could be made: the closing fsync does it all
  std::thread helper_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool asked_ = false;     // REQUIRES mutex_: a sync is asked for or in progress
  bool stopping_ = false;  // REQUIRES mutex_
  int err_ = 0;            // REQUIRES mutex_ while the helper runs
};

int earlysync::wrote(std::size_t bytes) {
  unsynced_ += bytes;
  if (unsynced_ < kStretch || unstarted_) return 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (err_) return err_;
    if (asked_) return 0;  // the helper is still at the last stretch: asked again on the next write
    asked_ = true;
  }
  unsynced_ = 0;
  if (helper_.joinable())
    changed_.notify_one();
  else
    start();
  return 0;
}

void earlysync::start() {
  // The helper takes no signal: they go to the threads of the run as they did before.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    helper_ = std::thread(&earlysync::serve, this);
  } catch (...) {  // no thread or no memory for its state: the writer's mask comes back all the same
    unstarted_ = true;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void earlysync::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return asked_ || stopping_; });
    if (stopping_) return;  // a sync not begun is left to the closing fsync
    lock.unlock();
    const int err = kvplat::fd_datasync(fd_);
    lock.lock();
    if (err && !err_) err_ = err;
    asked_ = false;
  }
}

int earlysync::finish() {
  if (!helper_.joinable()) return 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  helper_.join();
  return err_;
}

// Runs the writer: 0, or its errno (EIO when it said nothing).
int run_writer(kvmod_writer write, void *data, int fd) {
  errno = 0;
  if (write(data, fd)) return 0;
  return errno ? errno : EIO;
}

// The rename is on disk only once the folder is: best effort, as the file itself is
// complete and in place whatever this gives.
void sync_folder(const char *path) {
  const std::string name(path);
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  kvplat::fd_sync(fd);
  kvplat::fd_close(fd);
}

int save_beside(const char *path, kvmod_writer write, void *data) {
  struct stat old {};
  const bool replaces = ::stat(path, &old) == 0;
  tempfile temp(path, replaces);
  if (temp.fd() < 0) return temp.error();
  earlysync early(temp.fd());  // after temp: done before the descriptor closes
  if (int err = run_writer(write, data, temp.fd())) return err;
  if (int err = early.finish()) return err;
  if (replaces && ::fchmod(temp.fd(), old.st_mode & 07777) != 0) return errno;
  if (int err = kvplat::fd_sync(temp.fd())) return err;
  if (int err = temp.close()) return err;
  if (int err = temp.rename_to(path)) return err;
  sync_folder(path);
  return 0;
}

// A device or a pipe: the content goes straight to it.
int write_in_place(const char *path, kvmod_writer write, void *data) {
  int err = 0;
  const int fd = kvplat::fd_open(path, kvplat::FdMode::write, &err);
  if (fd < 0) return err;
  err = run_writer(write, data, fd);
  const int closed = kvplat::fd_close(fd);
  return err ? err : closed;
}

}  // namespace

int kvmod_savewith(const char *path, kvmod_writer write, void *data) {
  if (!path || !*path || !write) return EINVAL;
  return kvplat::saves_beside(path) ? save_beside(path, write, data) : write_in_place(path, write, data);
}

namespace {

struct Content {
  const void *bytes;
  std::size_t size;
};

bool write_content(void *data, int fd) {
  const auto *c = static_cast<const Content *>(data);
  int err = 0;
  const bool ok = kvplat::fd_write_all(fd, c->bytes, c->size, &err);
  errno = err;
  return ok;
}

}  // namespace

int kvmod_savefile(const char *path, const void *content, std::size_t size) {
  Content c{content, size};
  return kvmod_savewith(path, write_content, &c);
}

bool kvmod_savewrite(int fd, const void *bytes, std::size_t size, int *err) {
  if (!kvplat::fd_write_all(fd, bytes, size, err)) return false;
  if (earlysync *early = earlysync::of(fd))
    if (int failed = early->wrote(size)) {
      *err = failed;
      return false;
    }
  return true;
}

namespace {

// The runtime's path check of a name written to, with a "tmp:" prefix understood.
constexpr int kCheckWriteWithPrefix = KVPATH_WRITE | KVPATH_PREFIX;
constexpr int kPathSize = 4096;

// Whether a name is a file name the runtime would open itself with its default driver,
// rather than through a driver named before a colon.
bool plainname(const char *name) {
  const char *colon = std::strchr(name, ':');
  return !colon || colon == name || (colon - name == 3 && std::strncmp(name, "tmp", 3) == 0);
}

bool folderexists(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool kvmod_savepath(kvexecctx *ctx, const char *name, std::string *path) {
  if (!name || !*name || !plainname(name)) return false;
  char checked[kPathSize];
  if (kvmod_ni()->pathcheck(ctx, name, checked, sizeof checked, kCheckWriteWithPrefix) != 0) return false;
  // An expanded name is absolute: it has a folder part.
  if (checked[0] != '/' || !folderexists(checked) || !kvplat::saves_beside(checked)) return false;
  *path = checked;
  return true;
}
