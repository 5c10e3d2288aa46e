// Starting programs on Linux: posix_spawn with file actions (never a shell), pipe2 with
// O_CLOEXEC, pidfd_open for the watch of a child, waitpid for its status, and the
// thread's signal mask for SIGPIPE-free writes.
#include "platform/kvplat_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

extern char **environ;

namespace kvplat {

// ---- Command lines ----

std::size_t quote_argument(char *dst, std::string_view arg) {
  std::size_t n = 0;
  auto put = [&](char b) {
    if (dst) dst[n] = b;
    ++n;
  };
  bool plain = !arg.empty();
  for (char b : arg)
    if (b == '"' || is_command_space(b)) plain = false;
  if (plain) {
    for (char b : arg) put(b);
    return n;
  }
  put('"');
  std::size_t backslashes = 0;  // the run just written
  for (char b : arg) {
    if (b == '"') {
      for (std::size_t k = 0; k < backslashes + 1; ++k) put('\\');  // the run again, then \"
      put('"');
      backslashes = 0;
      continue;
    }
    put(b);
    backslashes = b == '\\' ? backslashes + 1 : 0;
  }
  for (std::size_t k = 0; k < backslashes; ++k) put('\\');  // so the closing quote stays one
  put('"');
  return n;
}

std::string quoted_argument(std::string_view arg) {
  std::string out(quote_argument(nullptr, arg), '\0');
  quote_argument(out.data(), arg);
  return out;
}

namespace {

// Reads one argument from line[*at]; *at ends after it.
std::string read_argument(std::string_view line, std::size_t *at) {
  std::string arg;
  bool quoted = false;
  std::size_t i = *at;
  while (i < line.size()) {
    const char b = line[i];
    if (b == '\\') {
      std::size_t run = 0;
      while (i < line.size() && line[i] == '\\') ++run, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(run / 2, '\\');
        if (run % 2) {  // an escaped quote: a literal one
          arg += '"';
          ++i;
        }
      } else {
        arg.append(run, '\\');
      }
    } else if (b == '"') {
      quoted = !quoted;
      ++i;
    } else if (!quoted && is_command_space(b)) {
      break;
    } else {
      arg += b;
      ++i;
    }
  }
  *at = i;
  return arg;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line, std::size_t *first_end) {
  std::vector<std::string> args;
  if (first_end) *first_end = 0;
  std::size_t at = 0;
  for (;;) {
    while (at < line.size() && is_command_space(line[at])) ++at;
    if (at >= line.size()) return args;
    args.push_back(read_argument(line, &at));
    if (first_end && args.size() == 1) *first_end = at;
  }
}

// ---- Pipes and spawning ----

int make_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

namespace {

// Descriptors kept above the standard ones while the child's are arranged, so that a
// dup2 onto 0, 1 or 2 never overwrites a source not yet placed.
struct LiftedFds {
  int fds[3] = {-1, -1, -1};
  int owned[3] = {-1, -1, -1};
  int err = 0;

  explicit LiftedFds(const SpawnRequest &r) {
    const int given[3] = {r.stdin_fd, r.stdout_fd, r.stderr_fd};
    for (int k = 0; k < 3; ++k) {
      fds[k] = given[k];
      if (given[k] < 0 || given[k] > 2) continue;
      const int lifted = ::fcntl(given[k], F_DUPFD_CLOEXEC, 3);
      if (lifted < 0) {
        err = errno;
        return;
      }
      fds[k] = owned[k] = lifted;
    }
  }
  ~LiftedFds() {
    for (int fd : owned)
      if (fd >= 0) ::close(fd);
  }
};

int arrange_descriptors(posix_spawn_file_actions_t *actions, const LiftedFds &lifted, const char *workdir) {
  static const int kModes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int k = 0; k < 3; ++k) {
    const int err = lifted.fds[k] >= 0 ? posix_spawn_file_actions_adddup2(actions, lifted.fds[k], k)
                                       : posix_spawn_file_actions_addopen(actions, k, "/dev/null", kModes[k], 0);
    if (err) return err;
  }
  // Descriptors the host opened without close-on-exec stay with the host.
  if (const int err = posix_spawn_file_actions_addclosefrom_np(actions, 3)) return err;
  if (workdir && *workdir)
    if (const int err = posix_spawn_file_actions_addchdir_np(actions, workdir)) return err;
  return 0;
}

int prepare_attributes(posix_spawnattr_t *attr, bool new_group) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (int err = posix_spawnattr_setsigmask(attr, &none)) return err;
  if (int err = posix_spawnattr_setsigdefault(attr, &defaults)) return err;
  if (new_group)
    if (int err = posix_spawnattr_setpgroup(attr, 0)) return err;
  return posix_spawnattr_setflags(attr, flags);
}

}  // namespace

int spawn(const SpawnRequest &request, pid_t *pid) {
  if (!request.argv || !request.argv[0] || !*request.argv[0]) return EINVAL;
  LiftedFds lifted(request);
  if (lifted.err) return lifted.err;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = posix_spawn_file_actions_init(&actions)) return err;
  int err = posix_spawnattr_init(&attr);
  if (err) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  err = arrange_descriptors(&actions, lifted, request.workdir);
  if (!err) err = prepare_attributes(&attr, request.new_group);
  if (!err) {
    auto *argv = const_cast<char *const *>(request.argv);
    auto *envp = request.envp ? const_cast<char *const *>(request.envp) : environ;
    err = request.search_path ? posix_spawnp(pid, argv[0], &actions, &attr, argv, envp)
                              : posix_spawn(pid, argv[0], &actions, &attr, argv, envp);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

// ---- The watch of a child ----

Child::Child(pid_t pid, bool group_leader) : pid_(pid), group_(group_leader) {
#ifdef SYS_pidfd_open
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
#endif
}

Child::~Child() {
  if (!reaped_) {
    kill();
    while (!reaped_) wait_for(1000);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Child::reap() {
  if (reaped_) return true;
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, WNOHANG);
  while (got < 0 && errno == EINTR);
  if (got == 0) return false;
  reaped_ = true;
  if (got < 0) {  // reaped by someone else (a host that ignores SIGCHLD): no status left
    code_ = killed_ ? 1 : 255;
  } else if (WIFEXITED(status)) {
    code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    code_ = killed_ && WTERMSIG(status) == SIGKILL ? 1 : 128 + WTERMSIG(status);
  } else {
    code_ = 255;
  }
  return true;
}

bool Child::wait_for(int ms) {
  if (reap()) return true;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return reap();
    return reap();
  }
  // Without a pidfd: short sleeps, each followed by a look at the child.
  for (int waited = 0; waited < ms; waited += 20) {
    const timespec step{0, 20 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
    if (reap()) return true;
  }
  return reap();
}

void Child::kill() {
  if (reaped_) return;  // the id may belong to another process by now
  killed_ = true;
  // An unreaped leader keeps its group's id reserved, so the group is still its own.
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

// ---- Writing to a peer that may be gone ----

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  was_blocked_ = sigismember(&old, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  if (was_blocked_) return;  // the thread keeps it blocked: nothing of ours to take
  sigset_t pipe_only, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

long write_nosigpipe(int fd, const void *data, std::size_t length, int *err) {
  SigpipeGuard guard;
  for (;;) {
    const ssize_t n = ::write(fd, data, length);
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) {
      *err = errno;
      return -1;
    }
  }
}

}  // namespace kvplat
