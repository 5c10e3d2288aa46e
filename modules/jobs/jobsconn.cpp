// The `rcmd` connection driver: starts an instance program with pipes on its standard
// input and output (never through a shell), waits for its ready mark, and answers one
// line that names the connection's descriptors. Every connection record stays in a
// registry while it is open, so that a "filedesc:" line is only ever believed for a
// connection this process made.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "distlink.h"
#include "jobsconn.h"
#include "jobsdrv.h"
#include "jobslink.h"
#include "kvmod_table.h"
#include "kvplat_spawn.h"

namespace {

constexpr int kReadyWaitMs = 10000;
constexpr size_t kReadyLimit = 1024;
constexpr size_t kReadChunk = 256;
constexpr const char kReadyMark[] = "*READY*";
constexpr size_t kReadyMarkLength = sizeof kReadyMark - 1;
constexpr int kWorkdirParameter = 9;
constexpr int kCloseWaitMs = 30000;

std::mutex registrylock;
std::set<const jobsconn *> registry;

void enlist(jobsconn *conn) {
  std::lock_guard<std::mutex> guard(registrylock);
  registry.insert(conn);
}

void unlist(jobsconn *conn) {
  std::lock_guard<std::mutex> guard(registrylock);
  registry.erase(conn);
}

// The text recorded for a failed system call: the system's message without a final
// full stop.
void oserror(kvexecctx *ctx, int err) {
  if (err == 0) return;
  char text[256];
  const char *msg = strerror_r(err, text, sizeof text);
  std::string s(msg);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '.')) s.pop_back();
  kvmod_ni()->setioerr(ctx, s.c_str());
}

// The instance's own failure message: its last line without the line end and a single
// final full stop, at most its last 127 bytes.
std::string failuretext(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (!text.empty() && text.back() == '.' && !(text.size() >= 2 && text[text.size() - 2] == '.')) text.pop_back();
  if (text.size() > 127) text = text.substr(text.size() - 127);
  return text;
}

// Collects the instance's first output until its ready mark: 0 ready (the banner is kept),
// 1 failed (the reason recorded).
int waitready(kvexecctx *ctx, jobsconn *conn) {
  std::string got;
  bool timedout = false;
  while (got.size() < kReadyLimit) {
    pollfd fds[2] = {{conn->readfd, POLLIN, 0}, {conn->child ? conn->child->exit_fd() : -1, POLLIN, 0}};
    const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, kReadyWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) timedout = true;
    if (n <= 0) break;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;  // the program ended, nothing to read
    char chunk[kReadChunk];
    const size_t room = std::min(sizeof chunk, kReadyLimit - got.size());
    const ssize_t r = ::read(conn->readfd, chunk, room);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(chunk, static_cast<size_t>(r));
    if (got.size() >= kReadyMarkLength &&
        got.compare(got.size() - kReadyMarkLength, kReadyMarkLength, kReadyMark) == 0) {
      conn->banner = got.substr(0, got.size() - kReadyMarkLength);
      return 0;
    }
  }
  if (got.empty()) {
    jobsopenfail(ctx, timedout ? "timeout" : "connection lost");
  } else {
    kvmod_ni()->setioerr(ctx, failuretext(got).c_str());
  }
  return 1;
}

const char *workdirof(kvexecctx *ctx) {
  const char *dir = nullptr;
  if (kvmod_ni()->getctrlpar(ctx, kWorkdirParameter, &dir) != 0) return nullptr;
  return dir && *dir ? dir : nullptr;
}

// kvsystem's environment block for a started program, or null (the process's own).
struct environment {
  kvexecctx *ctx = nullptr;
  kvmod_systext sys{};
  void *block = nullptr;
  explicit environment(kvexecctx *x) : ctx(x) {
    if (x) sys = jobsrunsystext(x);
    if (kvmod_hassystext(sys)) block = sys.table->envblockop(x, *sys.ctxcell, nullptr);
  }
  ~environment() {
    if (block) sys.table->envblockop(ctx, *sys.ctxcell, block);
  }
  environment(const environment &) = delete;
  environment &operator=(const environment &) = delete;
};

}  // namespace

// Starts the program of the argument list with pipes: the record, or null after
// recording why.
jobsconn *jobsconnstart(kvexecctx *ctx, const std::vector<std::string> &args) {
  if (args.empty()) return static_cast<jobsconn *>(jobsopenfail(ctx, "execution error"));
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int in[2], out[2];
  int err = kvplat::make_pipe(in);
  if (err == 0 && (err = kvplat::make_pipe(out)) != 0) {
    ::close(in[0]);
    ::close(in[1]);
  }
  if (err != 0) {
    oserror(ctx, err);
    return nullptr;
  }
  environment env(ctx);
  kvplat::SpawnRequest request;
  request.argv = argv.data();
  request.envp = static_cast<const char *const *>(env.block);
  request.workdir = workdirof(ctx);
  request.search_path = true;
  request.stdin_fd = in[0];
  request.stdout_fd = out[1];
  request.stderr_fd = 2;
  pid_t pid = 0;
  err = kvplat::spawn(request, &pid);
  ::close(in[0]);
  ::close(out[1]);
  if (err != 0) {
    ::close(in[1]);
    ::close(out[0]);
    oserror(ctx, err);
    return nullptr;
  }
  auto *conn = new (std::nothrow) jobsconn;
  if (!conn) {
    ::close(in[1]);
    ::close(out[0]);
    kvplat::Child reaper(pid, false);  // killed and reaped on leaving
    return static_cast<jobsconn *>(jobsopenfail(ctx, "memory error"));
  }
  conn->child = std::make_unique<kvplat::Child>(pid, false);
  conn->pid = pid;
  conn->readfd = out[0];
  conn->writefd = in[1];
  return conn;
}

namespace {

// Closes both pipes (or the one socket) and waits for the program: its exit code.
int takedown(jobsconn *conn, int *failedcloses) {
  int failed = 0;
  if (conn->writefd >= 0 && ::close(conn->writefd) != 0) ++failed;
  if (conn->readfd >= 0 && conn->readfd != conn->writefd && ::close(conn->readfd) != 0) ++failed;
  conn->writefd = conn->readfd = -1;
  if (failedcloses) *failedcloses = failed;
  if (!conn->child) return 0;
  if (conn->nowait) {  // a run that left its launcher keeps its instance going
    conn->child->release();
    return 0;
  }
  // An instance ends once its input is closed; one that does not is killed after a while.
  if (!conn->child->wait_for(kCloseWaitMs)) {
    conn->child->kill();
    conn->child->wait_for(kCloseWaitMs);
  }
  return conn->child->reaped() ? conn->child->exit_code() : 1;
}

void *rcmdopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  if (info->mode & F_OUTPUT) return jobsopenfail(ctx, "file mode not supported");
  const int restrictions = jobs_state.restrictions;
  const std::string name = fname ? fname : "";
  if ((restrictions & 0x40) ? !name.empty() : (restrictions & 0x4) != 0) return jobsopenfail(ctx, "access denied");
  std::string command = name.empty() ? "*kavri -ra" : name;
  if (name.empty() && (restrictions & 0x40)) {
    int flags = 0;
    kvmod_ni()->getctrlpar(ctx, kRestrictParameter, &flags);
    command += " -sr " + std::to_string(flags);
  }
  if (command[0] == '*') command.erase(0, 1);
  distlog(3, jobslinkmgr(), "Connecting to <%s>...\n", command.c_str());
  jobsconn *conn = jobsconnstart(ctx, kvplat::split_command_line(command));
  return conn ? jobsconnready(ctx, info, conn) : nullptr;
}

}  // namespace

void *jobsconnready(kvexecctx *ctx, kvopeninfo *info, jobsconn *conn) {
  if (waitready(ctx, conn) != 0) {
    jobsconndiscard(conn);
    return nullptr;
  }
  info->mode |= F_BINARY;
  enlist(conn);
  distlog(3, jobslinkmgr(), "Connection %p established: %s", static_cast<void *>(conn),
          conn->banner.empty() ? "?" : conn->banner.c_str());
  return conn;
}

void jobsconndiscard(jobsconn *conn) {
  takedown(conn, nullptr);
  delete conn;
}

void jobsconnoserror(kvexecctx *ctx, int err) { oserror(ctx, err); }

int jobsconnclose(kvexecctx *ctx, void *handle, int) {
  auto *conn = static_cast<jobsconn *>(handle);
  distlog(3, jobslinkmgr(), "Closing connection %p\n", handle);
  unlist(conn);
  int failed = 0;
  const int code = takedown(conn, &failed);
  if (code != 0) {
    distlog(3, jobslinkmgr(), "Process %d exited with code %d\n", static_cast<int>(conn->pid), code);
    char text[64];
    std::snprintf(text, sizeof text, "process %d exited with code %d", static_cast<int>(conn->pid), code);
    kvmod_ni()->setioerr(ctx, text);
  }
  delete conn;
  return code != 0 ? code : failed;
}

int jobsconnread(kvexecctx *, void *handle, char *buffer, int size) {
  auto *conn = static_cast<jobsconn *>(handle);
  char line[160];
  const int n = std::snprintf(line, sizeof line, "filedesc:%x %x %d pid=%x msg=%d pfd=%lx\n", conn->readfd,
                              conn->writefd, conn->readfd == conn->writefd ? 1 : 0, static_cast<unsigned>(conn->pid),
                              static_cast<int>(conn->banner.size()), reinterpret_cast<unsigned long>(conn));
  if (n <= 0 || n > size) return -1;
  std::memcpy(buffer, line, static_cast<size_t>(n));
  if (static_cast<size_t>(n) + conn->banner.size() > static_cast<size_t>(size)) return n;
  std::memcpy(buffer + n, conn->banner.data(), conn->banner.size());
  return n + static_cast<int>(conn->banner.size());
}

jobsconn *jobsfindconn(unsigned long identity) {
  std::lock_guard<std::mutex> guard(registrylock);
  for (const jobsconn *conn : registry)
    if (reinterpret_cast<unsigned long>(conn) == identity) return const_cast<jobsconn *>(conn);
  return nullptr;
}

kviodrvop jobs_rcmdops[] = {kvmod_op_open(rcmdopen), kvmod_op_close(jobsconnclose), kvmod_op_read(jobsconnread),
                            kvmod_op_info("[command]"), kvmod_op_end()};
