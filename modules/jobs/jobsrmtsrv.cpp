// The node that holds a file serves it to another node: command 2 opens it as a stream of
// the node link for the sender, whose requests (read or write one block, skip, close) the
// stream's handler answers; commands 10, 11 and 13 delete, move and measure files. Files
// are reached only through this process's own path restrictions, only the standard
// descriptors (sysfd:0, 1, 2) of this process can be named, and a callback only when this
// process handed its name to that very node: never a descriptor, handle or address that a
// peer picks.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "distlink.h"
#include "jobsdrv.h"
#include "jobslink.h"
#include "jobsrmt.h"
#include "ksrvfields.h"
#include "kvda.h"
#include "kvjobs.h"
#include "kvplat_spawn.h"

namespace {

constexpr int kPathBuffer = 1024;
constexpr int kMinBlockKb = 2;
constexpr int kMaxBlockKb = 63;

// Requests on a served stream (the frame's argument).
enum streamrequest : int { kRequestTransfer = 0, kRequestClose = 1, kRequestSkip = 2 };

// The form of a host's callback stream function (as the runtime's cb driver calls it).
using callbackfn = int (*)(kvmodel *, void *data, char *buffer, int length);

// A served file: a descriptor of its own (closed with the stream) or a standard one.
struct servedfile {
  int fd = -1;
  callbackfn callback = nullptr;  // a host's callback stream instead of a descriptor
  void *callbackdata = nullptr;
  bool owned = false;
  bool append = false;
  bool diskfile = false;
  int blocksize = 0;
  bool output = false;
  jobsshmhandle *shm = nullptr;    // a memory block of this process instead of a file
  jobspipehandle *pipe = nullptr;  // a memory pipe of this process, written
  // Reads of a pipe, terminal or socket wait for their data in a thread of the stream's
  // own, in the order they came, so that the link's one dispatcher never blocks on what
  // a peer reads (nor waits for an earlier read to be answered).
  std::thread reader;
  std::mutex readlock;
  std::condition_variable readqueued;
  std::deque<distlater> reads;  // under readlock
  std::atomic<bool> closing{false};
};

constexpr int kReaderPollMs = 250;           // how soon a waiting reader notices its stream closing
constexpr std::size_t kMaxQueuedReads = 16;  // further reads of a waiting stream are refused

// Ends the reader thread; the reads it had not answered go without a reply.
void stopreader(servedfile *f) {
  {
    std::lock_guard<std::mutex> guard(f->readlock);
    f->closing = true;
  }
  f->readqueued.notify_all();
  if (f->reader.joinable()) f->reader.join();
  for (const distlater &later : f->reads) distlaterdrop(later);
  f->reads.clear();
}

void freefile(servedfile *f) {
  stopreader(f);
  if (f->owned && f->fd >= 0) ::close(f->fd);
  if (f->shm) shmserveclose(f->shm);
  if (f->pipe) pipeserveclose(f->pipe);
  delete f;
}

// The driver prefix of a name: the text before its first ':' from the third character on.
std::string prefixof(const std::string &name, std::string *rest) {
  const size_t colon = name.size() > 2 ? name.find(':', 2) : std::string::npos;
  if (name.empty() || name[0] == ':' || colon == std::string::npos) {
    *rest = name;
    return {};
  }
  *rest = name.substr(colon + 1);
  return name.substr(0, colon);
}

bool isdisk(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// A number whose base its prefix names (as C's strtol with base 0); false when it is not.
bool basednumber(const std::string &text, long *value) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  *value = std::strtol(text.c_str(), &end, 0);
  return *end == '\0' && errno != ERANGE;
}

// The expanded name of a file of this node, or "" when the process may not reach it.
std::string checkedpath(const std::string &name, int mode) {
  char path[kPathBuffer];
  if (KVDApathcheck(name.c_str(), path, sizeof path, mode) != 0) return {};
  return path;
}

// "function[/data]" in hexadecimal into the record: false for a malformed name or a
// function of 0 or of all one bits.
bool parsecallback(const std::string &rest, servedfile *f) {
  const char *p = rest.c_str();
  char *end = nullptr;
  if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
  errno = 0;
  const unsigned long long fn = std::strtoull(p, &end, 16);
  unsigned long long data = 0;
  if (*end == '/') {
    p = end + 1;
    if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    data = std::strtoull(p, &end, 16);
  }
  if (*end != '\0' || errno == ERANGE || fn == 0 || fn == ~0ull) return false;
  f->callback = reinterpret_cast<callbackfn>(static_cast<uintptr_t>(fn));
  f->callbackdata = reinterpret_cast<void *>(static_cast<uintptr_t>(data));
  return true;
}

// ---- The stream handler ----

void replyerror(distmgr *mgr, distmsg *msg, const char *text) { sendreply(mgr, msg, kReplyError, -1, text); }

void closestream(distmgr *mgr, distmsg *msg, servedfile *f) {
  freefile(f);
  distdelstream(mgr, msg->code);
  sendreply(mgr, msg, kReplyOk, 0, nullptr);
}

// One request on a memory block: done at once when the block is this stream's or free,
// else answered by the thread that releases the block to it (the link's thread never
// waits for a model's).
void serveblock(distmgr *mgr, distmsg *msg, servedfile *f) {
  distlater later;
  if (!distkeepreply(mgr, msg, &later)) return;  // no way back: nothing to answer
  const auto *token = reinterpret_cast<const char *>(&later);
  int moved = 0;
  const jobsserved served =
      shmservetransfer(f->shm, msg->payload, f->output ? msg->length : f->blocksize, token, sizeof later, &moved);
  if (served == jobsserved::queued) return;
  distlaterdrop(later);
  if (served == jobsserved::failed)
    return replyerror(mgr, msg, f->output ? "Write failed (syncstream)." : "Out of memory error.");
  sendreply(mgr, msg, kReplyOk, f->output ? 0 : moved, msg->payload);
}

// A write into a memory pipe: answered, as a later reply of the link, once it had its
// turn and the room.
void servepipe(distmgr *mgr, distmsg *msg, servedfile *f) {
  distlater later;
  if (!distkeepreply(mgr, msg, &later)) return;
  if (pipeservewrite(f->pipe, reinterpret_cast<const char *>(&later), sizeof later, msg->payload, msg->length)) return;
  distlaterdrop(later);
  replyerror(mgr, msg, "Out of memory error.");
}

// Waits for the descriptor to deliver (or the stream to close), then answers one read
// as a later reply of the link. False when the stream closes first.
bool answerread(servedfile *f, const distlater &later) {
  const char failed[] = "Read failed (syncstream).";
  pollfd p{f->fd, POLLIN, 0};
  std::vector<char> block(static_cast<size_t>(f->blocksize));
  while (!f->closing.load()) {
    const int ready = ::poll(&p, 1, kReaderPollMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n;
    do n = ::read(f->fd, block.data(), block.size());
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // another reader was quicker
    if (n < 0) break;
    distlatereply(later, kReplyOk, block.data(), static_cast<int>(n));
    return true;
  }
  if (f->closing.load()) return false;
  distlatereply(later, kReplyError, failed, sizeof failed);
  return true;
}

// The stream's reader thread: answers its queued reads one after the other until the
// stream closes (stopreader then drops what is left).
void readerloop(servedfile *f) {
  for (;;) {
    distlater later;
    {
      std::unique_lock<std::mutex> guard(f->readlock);
      f->readqueued.wait(guard, [f] { return f->closing.load() || !f->reads.empty(); });
      if (f->closing.load()) return;
      later = f->reads.front();
    }
    if (!answerread(f, later)) return;
    std::lock_guard<std::mutex> guard(f->readlock);
    f->reads.pop_front();
  }
}

// A read that may wait: queued for the stream's reader thread, started with the first.
// The dispatcher never waits here, however many reads a peer sends ahead.
void readwaiting(distmgr *mgr, distmsg *msg, servedfile *f) {
  if (!f->reader.joinable()) {
    try {
      f->reader = std::thread(readerloop, f);
    } catch (const std::system_error &) {
      return replyerror(mgr, msg, "Read failed (syncstream).");
    }
  }
  distlater later;
  if (!distkeepreply(mgr, msg, &later)) return;  // no way back: nothing to answer
  {
    std::lock_guard<std::mutex> guard(f->readlock);
    if (f->reads.size() < kMaxQueuedReads) {
      f->reads.push_back(later);
      f->readqueued.notify_one();
      return;
    }
  }
  distlaterdrop(later);
  replyerror(mgr, msg, "Read failed (syncstream).");
}

void readblock(distmgr *mgr, distmsg *msg, servedfile *f) {
  if (msgreserve(mgr, msg, f->blocksize) != 0) return replyerror(mgr, msg, "Out of memory (syncstream).");
  if (f->shm) return serveblock(mgr, msg, f);
  if (!f->callback && !f->diskfile) return readwaiting(mgr, msg, f);
  if (!f->callback) {
    // A disk file's pages go onto the channel as they are, where it can take them so.
    if (sendreplyfile(mgr, msg, f->fd, f->blocksize) < 0) replyerror(mgr, msg, "Read failed (syncstream).");
    return;
  }
  const int n = f->callback(nullptr, f->callbackdata, msg->payload, f->blocksize);
  if (n < 0) return replyerror(mgr, msg, "Read failed (syncstream).");
  sendreply(mgr, msg, kReplyOk, n, msg->payload);
}

// One write of a served descriptor that is no disk file: bytes written, or -1.
long writesome(const servedfile *f, const char *data, size_t length) {
  int err = 0;  // a failed write is answered; its reason stays here
  return kvplat::write_nosigpipe(f->fd, data, length, &err);
}

void writeblock(distmgr *mgr, distmsg *msg, servedfile *f) {
  if (f->shm) return serveblock(mgr, msg, f);
  if (f->pipe) return servepipe(mgr, msg, f);
  if (f->callback) {
    // The payload has room for its NUL: the callback gets a string, its result is not
    // looked at (as the runtime's own cb writes).
    msg->payload[msg->length] = '\0';
    f->callback(nullptr, f->callbackdata, msg->payload, msg->length);
    return (void)sendreply(mgr, msg, kReplyOk, 0, nullptr);
  }
  if (f->diskfile) {
    // A disk file never raises SIGPIPE; a body the dispatcher left in the kernel goes
    // into it without passing through the payload.
    if (f->append) ::lseek(f->fd, 0, SEEK_END);
    if (distsinkbody(mgr, msg, f->fd) < 0) return replyerror(mgr, msg, "Write failed (syncstream).");
    return (void)sendreply(mgr, msg, kReplyOk, 0, nullptr);
  }
  size_t done = 0;
  while (done < msg->length) {
    const long n = writesome(f, msg->payload + done, msg->length - done);
    if (n <= 0) return replyerror(mgr, msg, "Write failed (syncstream).");
    done += static_cast<size_t>(n);
  }
  sendreply(mgr, msg, kReplyOk, 0, nullptr);
}

void skipbytes(distmgr *mgr, distmsg *msg, servedfile *f) {
  if (msg->length != 4 || !f->diskfile || f->output) return replyerror(mgr, msg, "Incorrect option (syncstream).");
  const auto *p = reinterpret_cast<const unsigned char *>(msg->payload);
  const uint32_t count = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  if (count > 0x7fffffffu || ::lseek(f->fd, static_cast<off_t>(count), SEEK_CUR) < 0)
    return replyerror(mgr, msg, "Incorrect option (syncstream).");
  sendreply(mgr, msg, kReplyOk, 0, nullptr);
}

void filehandler(distmgr *mgr, void *data, distmsg *msg) {
  auto *f = static_cast<servedfile *>(data);
  if (msg == distmsgstart()) return;
  if (msg == distmsgclosed()) {
    freefile(f);
    return;
  }
  switch (msg->argument) {
    case kRequestTransfer:
      return f->output ? writeblock(mgr, msg, f) : readblock(mgr, msg, f);
    case kRequestClose:
      return closestream(mgr, msg, f);
    case kRequestSkip:
      return skipbytes(mgr, msg, f);
    default:
      return replyerror(mgr, msg, "Incorrect option (syncstream).");
  }
}

// ---- Command 2: open ----

// Opens the file of a name without prefix (or "tmp:"): the descriptor, or -1.
int openplain(const std::string &name, int mode) {
  const bool output = (mode & F_OUTPUT) != 0;
  const std::string path = checkedpath(name, output ? KVPATH_WRITE : KVPATH_READ);
  if (path.empty()) return -1;
  // A pipe opened for reading does not wait here for its writer: its reads wait in the
  // stream's reader thread, never in the link's dispatcher.
  int flags =
      O_CLOEXEC | (output ? O_WRONLY | O_CREAT | ((mode & F_APPEND) ? O_APPEND : O_TRUNC) : O_RDONLY | O_NONBLOCK);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd >= 0 && (mode & F_DELCLOSE) && (output || !checkedpath(name, KVPATH_WRITE).empty())) ::unlink(path.c_str());
  return fd;
}

void openforsender(distmgr *mgr, distmsg *msg) {
  const std::vector<std::string> f = ksrvfields(msg->payload, msg->length);
  long mode = 0, blockkb = kMinBlockKb;
  if (f.size() < 2 || !basednumber(f[0], &mode)) return replyerror(mgr, msg, "Missing parameters");
  if (f.size() > 2 && !basednumber(f[2], &blockkb)) blockkb = kMinBlockKb;
  blockkb = blockkb < kMinBlockKb ? kMinBlockKb : blockkb > kMaxBlockKb ? kMaxBlockKb : blockkb;
  const std::string &name = f[1];
  distlog(4, mgr, "Openning <%s> for node %d bf=%dk\n", name.c_str(), msg->source, static_cast<int>(blockkb));
  std::string rest;
  const std::string prefix = prefixof(name, &rest);
  auto *file = new (std::nothrow) servedfile;
  if (!file) return replyerror(mgr, msg, "Out of memory.");
  file->output = (mode & F_OUTPUT) != 0;
  file->blocksize = static_cast<int>(blockkb * 1024);
  if (prefix == "sysfd") {
    long number = -1;
    if (!basednumber(rest, &number) || number < 0 || number > 2) {
      // Only this process's standard streams: a peer never names a descriptor of ours.
      delete file;
      return replyerror(mgr, msg, "Failed to open file.");
    }
    file->fd = static_cast<int>(number);
    file->diskfile = isdisk(file->fd);
    file->append = (mode & F_APPEND) != 0;
  } else if (prefix.empty() || prefix == "tmp") {
    file->fd = openplain(name, static_cast<int>(mode));
    if (file->fd < 0) {
      delete file;
      return replyerror(mgr, msg, "Failed to open file.");
    }
    file->owned = true;
    file->diskfile = isdisk(file->fd);
    file->append = file->diskfile && (mode & F_APPEND);
  } else if (prefix == "shmem") {
    file->shm = shmserveopen(rest.c_str(), static_cast<int>(mode));
    if (!file->shm) {
      delete file;
      return replyerror(mgr, msg, "Failed to open file.");
    }
  } else if (prefix == "mempipe") {
    if (!file->output) {
      delete file;
      return replyerror(mgr, msg, "A remote mempipe cannot be open for reading.");
    }
    const char *error = nullptr;
    file->pipe = pipeserveopen(rest.c_str(), file, &error);
    if (!file->pipe) {
      delete file;
      return replyerror(mgr, msg, error ? error : "Failed to open file.");
    }
  } else if (prefix == "java") {
    delete file;
    return replyerror(mgr, msg, "Java not available.");
  } else if (prefix == "cb") {
    // Only a callback this process named to the sender itself: an address a peer writes
    // into a name is never called.
    if (!distwashanded(mgr, msg->source, rest) || !parsecallback(rest, file)) {
      delete file;
      return replyerror(mgr, msg, "Failed to open file.");
    }
  } else {
    delete file;
    const std::string text = "driver `" + prefix + "' not supported";
    return replyerror(mgr, msg, text.c_str());
  }
  diststream desc;
  desc.node = msg->source;
  desc.handler = filehandler;
  desc.data = file;
  // Appending goes to the file's end at each write, which a splice into it refuses.
  if (file->output && file->owned && file->diskfile && !file->append) desc.sinkfd = file->fd;
  const int stream = distaddstream(mgr, desc);
  if (stream <= 0) {
    freefile(file);
    return replyerror(mgr, msg, "Failed to create the stream.");
  }
  char text[32];
  if (blockkb == kMinBlockKb)
    std::snprintf(text, sizeof text, "%d", stream);
  else
    std::snprintf(text, sizeof text, "%d/%d", stream, static_cast<int>(blockkb));
  sendreply(mgr, msg, kReplyOk, static_cast<int>(std::strlen(text) + 1), text);
}

// ---- Commands 10, 11, 13 ----

// The operation `code` of the memory driver a prefix names (shmem, mempipe), or null.
void *memoryop(const std::string &prefix, int code) {
  kviodrvop *ops = prefix == "shmem" ? jobs_shmops : prefix == "mempipe" ? jobs_pipeops : nullptr;
  for (; ops && ops->code != KVIODRV_END; ++ops)
    if (ops->code == code) return ops->value;
  return nullptr;
}

void replycode(distmgr *mgr, distmsg *msg, int code) {
  if (code == 0) {
    sendreply(mgr, msg, kReplyOk, 0, nullptr);
    return;
  }
  const std::string text = std::to_string(code);
  sendreply(mgr, msg, kReplyError, static_cast<int>(text.size() + 1), text.c_str());
}

void deletefile(distmgr *mgr, distmsg *msg) {
  std::string rest;
  const std::string name = msg->payload;
  const std::string prefix = prefixof(name, &rest);
  if (void *op = memoryop(prefix, KVIODRV_DELETE))
    return replycode(mgr, msg, reinterpret_cast<kviodrv_deletefn>(op)(nullptr, rest.c_str()));
  if (!prefix.empty() && prefix != "tmp") return replycode(mgr, msg, 4);
  const std::string path = checkedpath(name, KVPATH_WRITE);
  if (path.empty()) return replycode(mgr, msg, 1);
  replycode(mgr, msg, ::unlink(path.c_str()) == 0 ? 0 : 4);
}

void movefile(distmgr *mgr, distmsg *msg) {
  const std::vector<std::string> f = ksrvfields(msg->payload, msg->length);
  if (f.size() < 3) return replyerror(mgr, msg, "Missing parameters");
  if (void *op = memoryop(f[0], KVIODRV_MOVE))
    return replycode(mgr, msg, reinterpret_cast<kviodrv_movefn>(op)(nullptr, f[1].c_str(), f[2].c_str()));
  if (!f[0].empty()) return replycode(mgr, msg, 1);
  const std::string from = checkedpath(f[1], KVPATH_WRITE);
  if (from.empty()) return replycode(mgr, msg, 1);
  const std::string to = checkedpath(f[2], KVPATH_WRITE);
  if (to.empty()) return replycode(mgr, msg, 2);
  replycode(mgr, msg, ::rename(from.c_str(), to.c_str()) == 0 ? 0 : 3);
}

void filesize(distmgr *mgr, distmsg *msg) {
  std::string rest;
  const std::string name = msg->payload;
  const std::string prefix = prefixof(name, &rest);
  long long size = -1;
  if (void *op = memoryop(prefix, KVIODRV_SIZE)) {
    size = reinterpret_cast<kviodrv_sizefn>(op)(nullptr, rest.c_str());
  } else if (prefix.empty() || prefix == "tmp") {
    const std::string path = checkedpath(name, KVPATH_READ);
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) size = static_cast<long long>(st.st_size);
  }
  const std::string text = std::to_string(size);
  sendreply(mgr, msg, kReplyOk, static_cast<int>(text.size() + 1), text.c_str());
}

// ---- Streams served by another module ----

struct servedmodule {
  void *handle = nullptr;
  kvjobs_transferfn transfer = nullptr;
  kvjobs_closefn close = nullptr;
  int blocksize = 0;
  bool output = false;
};

void closemodule(servedmodule *m, distmsg *msg) {
  if (m->close) m->close(m->handle, m, msg);
  delete m;
}

void modulehandler(distmgr *mgr, void *data, distmsg *msg) {
  auto *m = static_cast<servedmodule *>(data);
  if (msg == distmsgstart()) return;
  if (msg == distmsgclosed()) return closemodule(m, nullptr);
  if (msg->argument == kRequestClose) {
    closemodule(m, msg);
    distdelstream(mgr, msg->code);
    return (void)sendreply(mgr, msg, kReplyOk, 0, nullptr);
  }
  if (msg->argument != kRequestTransfer) return replyerror(mgr, msg, "Incorrect option (syncstream).");
  if (m->output) {
    if (m->transfer(m->handle, msg->payload, msg->length) != msg->length)
      return replyerror(mgr, msg, "Write failed (syncstream).");
    return (void)sendreply(mgr, msg, kReplyOk, 0, nullptr);
  }
  if (msgreserve(mgr, msg, m->blocksize) != 0) return replyerror(mgr, msg, "Out of memory (syncstream).");
  const int n = m->transfer(m->handle, msg->payload, m->blocksize);
  if (n < 0) return replyerror(mgr, msg, "Read failed (syncstream).");
  sendreply(mgr, msg, kReplyOk, n, msg->payload);
}

}  // namespace

void rmtforwardanswer(const char *message, size_t msglen, int status, const char *data, size_t length) {
  distlater later;
  if (msglen != sizeof later) return;  // no request of the link
  std::memcpy(&later, message, sizeof later);
  if (status == kForwardDropped) return distlaterdrop(later);
  distlatereply(later, status, data, static_cast<int>(length));
}

void jobsopenstream(void *message, void *context, int mode, void *extra, const char *name, int blocksize) {
  distmgr *mgr = jobslinkmgr();
  auto *msg = static_cast<distmsg *>(message);
  if (!mgr || !msg) return;
  const char *p = name ? name : "";
  while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
  const std::string module(name ? name : "", static_cast<size_t>(p - (name ? name : "")));
  kvdsorec *rec = module.empty() ? nullptr : KVDAfinddso(module.c_str());
  void *value = nullptr;
  if (!rec || KVDAgetdsoprop(rec, 14, &value) != 0 || !value) {
    const std::string text = "module '" + std::string(name ? name : "") + "' not loaded or not supported";
    return replyerror(mgr, msg, text.c_str());
  }
  if (*p) ++p;
  while (*p == ' ') ++p;
  auto open = reinterpret_cast<kvjobs_modopenfn>(value);
  auto *m = new (std::nothrow) servedmodule;
  if (!m) return replyerror(mgr, msg, "Out of memory.");
  char err[256] = {};
  m->handle = open(context, mode, extra, p, &m->transfer, &m->close, err, sizeof err, 0);
  if (!m->handle || !m->transfer) {
    delete m;
    return replyerror(mgr, msg, *err ? err : "open failed");
  }
  const int kb = blocksize < kMinBlockKb ? kMinBlockKb : blocksize > kMaxBlockKb ? kMaxBlockKb : blocksize;
  m->blocksize = kb * 1024;
  m->output = (mode & F_OUTPUT) != 0;
  diststream desc;
  desc.node = msg->source;
  desc.handler = modulehandler;
  desc.data = m;
  const int stream = distaddstream(mgr, desc);
  if (stream <= 0) {
    closemodule(m, nullptr);
    return replyerror(mgr, msg, "Failed to create the stream.");
  }
  char text[32];
  if (kb == kMinBlockKb)
    std::snprintf(text, sizeof text, "%d", stream);
  else
    std::snprintf(text, sizeof text, "%d/%d", stream, kb);
  sendreply(mgr, msg, kReplyOk, static_cast<int>(std::strlen(text) + 1), text);
}

bool rmtfilecommand(distmgr *mgr, distmsg *msg) {
  const int c = msg->argument;
  if (c != kRmtOpen && c != kRmtDelete && c != kRmtMove && c != kRmtSize) return false;
  if (msg->length == 0) {
    replyerror(mgr, msg, "Missing parameters");
    return true;
  }
  switch (msg->argument) {
    case kRmtOpen:
      openforsender(mgr, msg);
      return true;
    case kRmtDelete:
      deletefile(mgr, msg);
      return true;
    case kRmtMove:
      movefile(mgr, msg);
      return true;
    case kRmtSize:
      filesize(mgr, msg);
      return true;
    default:
      return false;
  }
}
