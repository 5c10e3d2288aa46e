// Shared pieces of kvjobs' unit tests: the runtime's services answered quietly, a fake
// execution context, a driver's operations by code, the link's log captured, and the
// test as a raw peer at the other end of a channel (frames read and written byte by byte,
// waits that end on time-outs instead of hanging).
#ifndef KAVRI_TESTS_MODULES_JOBS_JOBSFIXTURE_H
#define KAVRI_TESTS_MODULES_JOBS_JOBSFIXTURE_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "distlink.h"
#include "jobsmod.h"

extern "C" char **environ;

namespace jobsfixture {

// ---- The runtime's services ----------------------------------------------------------

inline thread_local std::string lastioerr;

inline void setioerr(kvexecctx *, const char *text) { lastioerr = text ? text : ""; }
inline int dispmsg(kvexecctx *, const char *, ...) { return 0; }
inline const char *nolocaledir() { return ""; }

// A table with only the quiet services above, made afresh on each call so that what one
// test added is never seen by the next; the caller adds its own and installs it.
inline kvnitable &quietni() {
  static kvnitable ni{};
  ni = kvnitable{};
  ni.setioerr = setioerr;
  ni.dispmsg = dispmsg;
  ni.getlocaledir = nolocaledir;
  return ni;
}

inline void installni(const kvnitable &ni) { kvmod_setni(reinterpret_cast<const void *const *>(&ni)); }

// An execution context as the drivers see it: an identity and a stack.
struct fakectx {
  kvctxhead head{};
  kvslot stack[8]{};
  kvexecctx *get() { return reinterpret_cast<kvexecctx *>(&head); }
};

// Operation `code` of a driver's table, or null.
template <class Fn>
Fn driverop(const kviodrvop *ops, int code) {
  for (const kviodrvop *o = ops; o->code != KVIODRV_END; ++o)
    if (o->code == code) return reinterpret_cast<Fn>(o->value);
  return nullptr;
}

// ---- The link's log ------------------------------------------------------------------

inline std::mutex log_mutex;
inline std::string log_text;

inline void capture(int, void *, const char *text, int length) {
  std::lock_guard<std::mutex> guard(log_mutex);
  log_text.append(text, static_cast<std::size_t>(length));
}

// Collects what the link logs at `level` while it lives.
struct LogCapture {
  explicit LogCapture(int level = 1) {
    distsetloglevel(level);
    distsetlogcb(nullptr, capture);
    std::lock_guard<std::mutex> guard(log_mutex);
    log_text.clear();
  }
  ~LogCapture() {
    distsetlogcb(nullptr, nullptr);
    distsetloglevel(1);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  static std::string text() {
    std::lock_guard<std::mutex> guard(log_mutex);
    return log_text;
  }
  static bool has(const std::string &part) { return text().find(part) != std::string::npos; }
};

// ---- Locks ---------------------------------------------------------------------------

// What f returns, called with the manager lock held (as the tables' functions require).
template <class F>
auto locked(distmgr *mgr, F f) {
  std::lock_guard<distmutex> guard(mgr->lock);
  return f();
}

// ---- Waits ---------------------------------------------------------------------------

// True once `condition` holds, tried for about 5 s.
inline bool eventually(const std::function<bool()> &condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Nothing arrives within 200 ms.
inline bool silent(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 200) == 0;
}

// A round trip through the dispatcher's command pipe, twice: whatever reached it before
// has been read and handled.
inline void settle(distmgr *mgr) {
  for (int round = 0; round < 2; ++round) {
    distcount request{-1, 0, 0};
    std::unique_lock<distmutex> held(mgr->lock);
    sendcmd(mgr, held, kCmdCountUse, reinterpret_cast<uint64_t>(&request));
  }
}

// The exit status of child `pid` within 10 s, or -1 (the child is then killed); -2 when
// a signal ended it.
inline int exitstatus(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// ---- Programs on pipes ---------------------------------------------------------------

// A program started with its standard input and output on pipes to the test.
struct PipedChild {
  pid_t pid = -1;  // -1: it could not be started
  int fromchild = -1, tochild = -1;
};

// Starts argv[0] (in `workdir` when given); no shell.
inline PipedChild spawnpiped(char *const argv[], const char *workdir = nullptr) {
  PipedChild c;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return c;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return c;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (workdir) posix_spawn_file_actions_addchdir_np(&actions, workdir);
  if (::posix_spawn(&c.pid, argv[0], &actions, nullptr, argv, environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  c.tochild = in[1];
  c.fromchild = out[0];
  return c;
}

// ---- The raw peer --------------------------------------------------------------------

struct Frame {
  distheader h{};
  std::string payload;
};

// Reads exactly n bytes within 5 s; false on end of file or time-out.
inline bool readexact(int fd, void *into, std::size_t n) {
  auto *p = static_cast<char *>(into);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline bool readframe(int fd, Frame *f) {
  unsigned char wire[kFrameHeaderSize];
  if (!readexact(fd, wire, sizeof wire)) return false;
  f->h = distdecode(wire);
  f->payload.assign(f->h.length, '\0');
  return f->h.length == 0 || readexact(fd, f->payload.data(), f->h.length);
}

// What the channel queued sent as far as the reader takes it, then the next frame read.
inline bool flushedframe(distchannel *chn, int fd, Frame *f) {
  {
    std::lock_guard<distmutex> guard(chn->lock);
    if (!chnflush(chn)) return false;
  }
  return readframe(fd, f);
}

// The next reply addressed to `slot`, skipping other frames.
inline bool replyto(int fd, uint16_t slot, Frame *f) {
  while (readframe(fd, f))
    if (f->h.code == kCodeReply && f->h.slot == slot) return true;
  return false;
}

// The bytes of a frame; its length is the payload's.
inline std::string wireframe(distheader h, const std::string &payload = "") {
  h.length = static_cast<uint16_t>(payload.size());
  unsigned char wire[kFrameHeaderSize];
  distencode(h, wire);
  return std::string(reinterpret_cast<char *>(wire), sizeof wire) + payload;
}

// Writes a frame in one write, to a peer that is reading.
inline void writeframe(int fd, distheader h, const std::string &payload = "") {
  const std::string bytes = wireframe(h, payload);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Writes every byte within 5 s (a dispatcher that stopped reading fails the test instead
// of hanging it).
inline bool writeall(int fd, const std::string &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The two ends of a new stream socketpair, closed on exec.
inline bool socketpeers(int sv[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0; }

// Answers the attach of the dispatcher at the other end of fd: system messages 2 and 3.
inline void answerattach(int fd, int expectnumber, std::string *keepalive = nullptr) {
  Frame f;
  ASSERT_TRUE(readframe(fd, &f));
  EXPECT_EQ(f.h.code, kCodeSystem);
  EXPECT_EQ(f.h.argument, kSysSetNumber);
  EXPECT_EQ(f.h.destination, expectnumber);
  writeframe(fd, {f.h.destination, f.h.source, f.h.slot, kCodeReply, kReplyOk, 0});
  ASSERT_TRUE(readframe(fd, &f));
  EXPECT_EQ(f.h.argument, kSysKeepalive);
  if (keepalive) *keepalive = f.payload;
  writeframe(fd, {f.h.destination, f.h.source, f.h.slot, kCodeReply, kReplyOk, 0});
}

// Attaches one end of a socketpair to `mgr` as a new child, the test answering at the
// other end; the number the child gets must be `expected`.
inline void attachpeer(distmgr *mgr, int sv[2], int expected, std::string *keepalive = nullptr) {
  int number = 0;
  std::thread attach([&] { number = attachnode(mgr, sv[0], sv[0], kChannelSocket); });
  answerattach(sv[1], expected, keepalive);
  attach.join();
  ASSERT_EQ(number, expected);
}

// A root run by `handler` with the test attached to it as node 1 at sv[1].
inline void rootwithpeer(distmgr **root, int sv[2], disthandler handler = nullptr, void *data = nullptr,
                         std::string *keepalive = nullptr) {
  *root = startroot(handler, data);
  ASSERT_NE(*root, nullptr);
  ASSERT_TRUE(socketpeers(sv));
  attachpeer(*root, sv, 1, keepalive);
}

}  // namespace jobsfixture

#endif
