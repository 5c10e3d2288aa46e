// Starting other programs without a shell: command lines as argument vectors (quoting
// and splitting, each the inverse of the other), pipes, posix_spawn with the standard
// descriptors given, and the watch of a started child (its exit, a kill, its reaping).
// Writes that never raise SIGPIPE in the process live here too: a child that exits
// closes the pipe its parent writes to.
// Not for: waiting with the run's interruption checks (the callers do that, between
// their polls), the allow-list of programs (the system module).
#ifndef KVPLAT_SPAWN_H
#define KVPLAT_SPAWN_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kvplat {

// ---- Command lines ----

// The white space that separates arguments: space, tab, LF, VT, FF, CR.
inline bool is_command_space(char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// Writes arg as one argument of a command line into dst (never a terminating zero) and
// returns the number of bytes; with dst null only counts them. An empty argument is "";
// one without white space or double quote is copied; any other is enclosed in double
// quotes, a quote written as \" and the backslashes before it or before the closing quote
// doubled. At most 2 * arg.size() + 2 bytes.
std::size_t quote_argument(char *dst, std::string_view arg);
// The same as a string.
std::string quoted_argument(std::string_view arg);

// The arguments of a command line, as quote_argument wrote them: white space separates,
// double quotes group (a "" inside quotes is an empty piece), 2n backslashes before a
// quote give n backslashes and the quote's meaning, 2n+1 give n and a literal quote, other
// backslashes are themselves. *first_end (when given) receives the offset just after the
// first argument's text (0 when there is none).
std::vector<std::string> split_command_line(std::string_view line, std::size_t *first_end = nullptr);

// ---- Pipes and spawning ----

// A pipe whose ends close on exec: 0 with fds[0] for reading and fds[1] for writing, or an
// errno value.
int make_pipe(int fds[2]);

struct SpawnRequest {
  const char *const *argv = nullptr;  // argv[0] the program; null-terminated
  const char *const *envp = nullptr;  // null: the process environment
  const char *workdir = nullptr;      // null or empty: the current directory
  bool search_path = false;           // a name without '/' is looked up in PATH
  bool new_group = false;             // the child leads a process group of its own
  int stdin_fd = -1;                  // -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the program: 0 with *pid, or an errno value (a missing program gives ENOENT).
// The child gets only its three standard descriptors, an empty signal mask and the
// default action for the usual signals, whatever the host set for itself.
int spawn(const SpawnRequest &request, pid_t *pid);

// A started child, watched until it is reaped; its destructor kills and reaps a child
// still running, so no child outlives its watch as a zombie.
class Child {
 public:
  Child(pid_t pid, bool group_leader);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // A descriptor that polls readable once the child has ended (a pidfd), or -1 where the
  // kernel has none: then call reap() on every pass of a short wait.
  int exit_fd() const { return pidfd_; }
  // Reaps the child when it has ended: true once it is reaped (now or before).
  bool reap();
  // Waits at most ms milliseconds for the child to end: true once it is reaped.
  bool wait_for(int ms);
  // SIGKILL to the child (to its whole group when it leads one); it then counts as
  // stopped by its watcher, exit code 1. Nothing once it is reaped.
  void kill();
  bool reaped() const { return reaped_; }
  // Lets the child run on unwatched: it is neither killed nor waited for any more (once
  // it ends it stays a zombie until this process ends). For a program meant to outlive
  // the connection that started it.
  void release() { reaped_ = true; }
  // The exit code: the program's own, 1 when kill() ended it, 128 + the signal number
  // when another signal did. Meaningful once reaped.
  int exit_code() const { return code_; }

 private:
  pid_t pid_;
  bool group_;
  int pidfd_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
  int code_ = 0;
};

// ---- Writing to a peer that may be gone ----

// Blocks SIGPIPE in the calling thread for its lifetime; a SIGPIPE raised meanwhile by
// this thread's writes is taken before the old mask returns, so the write fails with
// EPIPE and nothing reaches the process's handler or default action. Nothing changes
// for other threads.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard &) = delete;
  SigpipeGuard &operator=(const SigpipeGuard &) = delete;

 private:
  bool was_blocked_;
  bool was_pending_;
};

// One write() under a SigpipeGuard: bytes written, or -1 with *err (EPIPE when the reader
// is gone). Retries EINTR.
long write_nosigpipe(int fd, const void *data, std::size_t length, int *err);

}  // namespace kvplat

#endif
