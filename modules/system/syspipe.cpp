// The `pipe` driver ("kvsystem.pipe:" followed by a command line) and `openpipe`: a
// stream on a started program, read from its standard output and written to its standard
// input; closing it waits for the program and gives its exit code. `openpipe` makes both
// directions the model's current streams; the write end passes from the driver to the
// output stream through a process-wide table of 16 slots.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "kvmod_table.h"
#include "kvplat_spawn.h"
#include "sysexec.h"
#include "sysfileargs.h"
#include "txtargs.h"

namespace {

// Open-mode bit of a caller that takes the write end over (openpipe), and where the
// stream's flags keep the slot number plus one.
constexpr int kRegisterWriteEnd = 0x10000;
constexpr int kSlotShift = 16;
constexpr int kSlots = 16;
// Status of every failure of openpipe.
constexpr int kOpenpipeFailed = 13;
constexpr int kWaitStep = 1000;  // ms between two interruption checks

struct piperecord {
  std::unique_ptr<kvplat::Child> child;
  int mode;     // the open-mode word as it was when the record was filled
  int readfd;   // the program's standard output
  int writefd;  // the program's standard input
};

// The slots: a write end and the record it belongs to, so that a record only ever takes
// back its own descriptor.
struct pipeslot {
  int fd = -1;
  const piperecord *owner = nullptr;
};
std::mutex slotlock;
pipeslot slots[kSlots];

// The first free slot for the write end: its number plus one, or 0 when all are taken.
int registerwriteend(const piperecord *rec) {
  std::lock_guard<std::mutex> hold(slotlock);
  for (int k = 0; k < kSlots; ++k)
    if (slots[k].fd < 0) {
      slots[k] = pipeslot{rec->writefd, rec};
      return k + 1;
    }
  return 0;
}

// Empties a slot: the descriptor it held, or -1. With an owner, only that owner's.
int takeslot(int number, const piperecord *owner) {
  if (number < 1 || number > kSlots) return -1;
  std::lock_guard<std::mutex> hold(slotlock);
  pipeslot &s = slots[number - 1];
  if (s.fd < 0 || (owner && s.owner != owner)) return -1;
  const int fd = s.fd;
  s = pipeslot{};
  return fd;
}

int slotof(int flags) { return static_cast<int>(static_cast<unsigned>(flags) >> kSlotShift) & 0xff; }

// Waits until the descriptor is ready, checking the run's interruption every second;
// an interruption kills the program. 0, or an errno value.
int waitready(kvexecctx *ctx, piperecord *rec, int fd, short events) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, kWaitStep);
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return errno;
    if (kvmod_ni()->chkinterrupt(ctx)) {
      rec->child->kill();
      return EINTR;
    }
  }
}

// The directory the program starts in: the absolute form of ".".
bool currentdir(kvexecctx *ctx, char *dir, int size) {
  return kvmod_ni()->pathcheck(ctx, ".", dir, size, KVPATH_EXPAND) == 0;
}

void closeall(int a[2], int b[2]) {
  for (int fd : {a[0], a[1], b[0], b[1]})
    if (fd >= 0) close(fd);
}

// The directions a pipe stream uses: a stream read from the program gets its output, one
// written to it its input, and openpipe both. The unused one is the null device, so that
// a program never waits on a pipe nobody serves: one whose output nobody reads would stop
// once it was full, one whose input stayed open would wait for it for ever.
struct pipedirections {
  bool readsoutput, writesinput;
};

pipedirections directionsof(int mode) {
  const bool output = (mode & F_OUTPUT) != 0;
  return {!output, output || (mode & kRegisterWriteEnd) != 0};
}

// The pipes of the directions used (-1 for the others): 0, or an errno value.
int makepipes(pipedirections d, int in[2], int out[2]) {
  int failure = d.writesinput ? kvplat::make_pipe(in) : 0;
  if (!failure && d.readsoutput) failure = kvplat::make_pipe(out);
  if (failure) closeall(in, out);
  return failure;
}

// Starts the program of the allowed command: the record, or null with the I/O error set.
piperecord *startprogram(kvexecctx *ctx, const std::string &command, pipedirections directions) {
  int encword = 0;
  const char *rest = nullptr;
  char error[256];
  if (kvmod_ni()->parsenc(command.c_str(), &encword, &rest, error, sizeof error) != 0) {
    kvmod_ni()->setioerr(ctx, error);
    return nullptr;
  }
  const std::vector<std::string> args = kvplat::split_command_line(rest);
  if (args.empty()) {
    sysoserror(ctx, EINVAL);
    return nullptr;
  }
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  auto rec = std::make_unique<piperecord>();
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (const int failure = makepipes(directions, in, out)) {
    sysoserror(ctx, failure);
    return nullptr;
  }
  char dir[1024];
  syscontext *c = ctx ? sysgetctx(ctx) : nullptr;
  char **env = sysenvblock(ctx, c);
  kvplat::SpawnRequest request;
  request.argv = argv.data();
  request.envp = env;
  request.workdir = currentdir(ctx, dir, sizeof dir) ? dir : nullptr;
  request.search_path = !sysexecrestricted();
  request.stdin_fd = in[0];    // -1: the null device
  request.stdout_fd = out[1];  // the same; standard error: the null device
  pid_t pid = 0;
  const int failure = kvplat::spawn(request, &pid);
  std::free(env);
  for (int fd : {in[0], out[1]})
    if (fd >= 0) close(fd);
  if (failure) {
    for (int fd : {in[1], out[0]})
      if (fd >= 0) close(fd);
    sysoserror(ctx, failure);
    return nullptr;
  }
  rec->child = std::make_unique<kvplat::Child>(pid, false);
  rec->readfd = out[0];
  rec->writefd = in[1];
  return rec.release();
}

void *pipeopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  char *allowed = sysexeccheck(ctx, fname, 0);
  if (!allowed) {
    sysoserror(ctx, sysexecrestricted() ? EACCES : EINVAL);
    return nullptr;
  }
  piperecord *rec = nullptr;
  try {
    const std::string command(allowed);
    if (allowed != fname) std::free(allowed);
    allowed = nullptr;
    rec = startprogram(ctx, command, directionsof(info->mode));
  } catch (const std::bad_alloc &) {
    if (allowed && allowed != fname) std::free(allowed);
    sysoserror(ctx, ENOMEM);
    return nullptr;
  }
  if (!rec) return nullptr;
  rec->mode = info->mode;
  if (ctx && !(info->mode & F_OUTPUT) && (info->mode & kRegisterWriteEnd)) {
    info->mode &= ~kRegisterWriteEnd;
    if (const int slot = registerwriteend(rec)) info->mode |= slot << kSlotShift;
  }
  return rec;
}

int pipeclose(kvexecctx *ctx, void *handle, int flags) {
  auto *rec = static_cast<piperecord *>(handle);
  int failed = 0, lasterror = 0;
  auto closefd = [&](int fd) {
    if (fd >= 0 && close(fd) != 0) {
      ++failed;
      lasterror = errno;
    }
  };
  // A write end handed over belongs to the output stream that took it; one left in its
  // slot was never taken and is still ours.
  const int slot = slotof(flags);
  if (slot == 0) {
    closefd(rec->writefd);
  } else {
    closefd(takeslot(slot, rec));
  }
  closefd(rec->readfd);
  if (failed) sysoserror(ctx, lasterror);
  while (!rec->child->wait_for(kWaitStep))
    if (kvmod_ni()->chkinterrupt(ctx)) rec->child->kill();
  const int code = rec->child->exit_code();
  delete rec;
  return failed ? failed : code;
}

int piperead(kvexecctx *ctx, void *handle, char *buffer, int size) {
  auto *rec = static_cast<piperecord *>(handle);
  if (rec->readfd < 0) return 0;  // the null device: at its end at once
  if (const int err = waitready(ctx, rec, rec->readfd, POLLIN)) {
    sysoserror(ctx, err);
    return -1;
  }
  for (;;) {
    const ssize_t n = read(rec->readfd, buffer, static_cast<size_t>(size));
    if (n >= 0) return static_cast<int>(n);  // 0: the program closed its output
    if (errno == EINTR) continue;
    sysoserror(ctx, errno);
    return -1;
  }
}

int pipewrite(kvexecctx *ctx, void *handle, const char *data, int length) {
  auto *rec = static_cast<piperecord *>(handle);
  if (rec->writefd < 0) {
    sysoserror(ctx, EBADF);
    return -1;
  }
  int written = 0;
  while (written < length) {
    int err = waitready(ctx, rec, rec->writefd, POLLOUT);
    const long n =
        err ? -1 : kvplat::write_nosigpipe(rec->writefd, data + written, static_cast<size_t>(length - written), &err);
    if (n < 0) {
      sysoserror(ctx, err);
      return -1;
    }
    written += static_cast<int>(n);
  }
  return written;
}

}  // namespace

kviodrvop kPipeDriverOps[] = {
    kvmod_op_open(pipeopen),
    kvmod_op_close(pipeclose),
    kvmod_op_read(piperead),
    kvmod_op_write(pipewrite),
    kvmod_op_info("prgname [options...]"),
    kvmod_op_end(),
};

namespace sysexec {

template <bool Text>
int openpipe(kvexecctx *ctx, void *cv) {
  const char *command = namearg(ctx, sysc(cv), 0, Text);
  if (!command) return kOpenpipeFailed;
  std::string name;
  try {
    name = std::string("kvsystem.pipe:") + command;
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
  done(ctx, 1);
  if (kvmod_ni()->openfile(ctx, kRegisterWriteEnd, name.c_str()) < 0) return kOpenpipeFailed;
  int flags = F_INPUT;
  kvmod_ni()->getstreaminfo(ctx, &flags, nullptr, nullptr, nullptr, nullptr);
  const int fd = takeslot(slotof(flags), nullptr);
  if (fd < 0) {
    sysmsg(ctx, "SYSTEM: Too many pipes.\n");
    kvmod_ni()->closefile(ctx, F_INPUT);
    return kOpenpipeFailed;
  }
  // The output stream owns the descriptor from here (mode bit 0x20000).
  char output[32];
  std::snprintf(output, sizeof output, "sysfd:%#x", static_cast<unsigned>(fd));
  if (kvmod_ni()->openfile(ctx, 0x20000 | F_OUTPUT, output) < 0) {
    close(fd);  // no stream took it: the program's input ends
    kvmod_ni()->closefile(ctx, F_INPUT);
    return kOpenpipeFailed;
  }
  return 0;
}

template int openpipe<false>(kvexecctx *, void *);
template int openpipe<true>(kvexecctx *, void *);

}  // namespace sysexec
