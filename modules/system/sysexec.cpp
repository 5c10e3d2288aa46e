// Running programs: the `system` routines, the allow-list check of a program under the
// host's restriction, the environment block of started programs, and the run itself: a
// child started without a shell, its output copied to the model's output stream and its
// error output to the model's messages while the calling thread watches it, checking the
// run's interruption at least once a second.
#include "sysexec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

#include "kvda_rt.h"
#include "kvnls.h"
#include "kvplat_fd.h"
#include "kvplat_spawn.h"
#include "sysfileargs.h"
#include "txtargs.h"

extern char **environ;

namespace {

const char kFailedToExecute[] = "SYSTEM: The operating system failed to execute the command";

// ---- The allow-list ----

// Longest directory candidate (entry, separator, name) looked at.
constexpr size_t kCandidateMax = 1020;

// The name's components resolved under a directory entry ("." dropped, ".." taking one
// back): the relative path they lead to, or empty when a ".." would leave the entry or
// nothing is named. Resolving here, not in the kernel, keeps a ".." after a symbolic link
// from leading anywhere else.
std::string resolvebelow(std::string_view name) {
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else {
      parts.push_back(part);
    }
  }
  std::string path;
  for (const std::string_view part : parts) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

bool isprogramfile(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// A directory entry ("/dir/") offers the program when the resolved name is a program
// file inside it.
bool matchdirectory(const std::string &entry, std::string_view name, std::string *path) {
  if (name.size() + 1 + entry.size() >= kCandidateMax) return false;
  const std::string below = resolvebelow(name);
  if (below.empty()) return false;
  std::string candidate = entry + below;
  if (!isprogramfile(candidate)) return false;
  *path = std::move(candidate);
  return true;
}

// A file entry offers itself to its own full path and to the names made of its trailing
// components ("tool", "bin/tool"), compared exactly.
bool matchfile(const std::string &entry, std::string_view name) {
  if (name.empty() || name.size() > entry.size()) return false;
  if (entry.compare(entry.size() - name.size(), name.size(), name) != 0) return false;
  return entry.size() == name.size() || entry[entry.size() - name.size() - 1] == '/';
}

// The allowed full path of a program name, or false.
bool allowedpath(std::string_view name, std::string *path) {
  for (int i = 0; i < sysallowcount(); ++i) {
    const std::string entry = sysallowentry(i);
    if (entry.empty()) continue;
    if (entry.back() == '/') {
      if (matchdirectory(entry, name, path)) return true;
    } else if (matchfile(entry, name)) {
      *path = entry;
      return true;
    }
  }
  return false;
}

char *heapcopy(const std::string &s) {
  auto *copy = static_cast<char *>(std::malloc(s.size() + 1));
  if (copy) std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

// ---- Error texts ----

std::string errortext(int err) {
  char buf[256];
  std::string text = kvplat::error_text(err, buf, sizeof buf);
  while (!text.empty() && sysisspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// ---- Output of a running program ----

// Decodes a program's output from its encoding to UTF-8 piece by piece: a character cut at
// the end of one piece is completed by the next, and bytes that cannot be decoded pass
// unchanged, so nothing the program wrote is lost.
class OutputDecoder {
 public:
  OutputDecoder(int enc, bool strict) : enc_(enc), flags_(strict ? QNLS_STRICT : 0) {}

  // Hands the UTF-8 form of the bytes (after those kept from before) to sink(p, n); with
  // final, keeps nothing back.
  template <class Sink>
  void feed(const char *bytes, size_t n, bool final, Sink sink) {
    carry_.append(bytes, n);
    const char *src = carry_.data();
    const char *end = src + carry_.size();
    while (src < end) {
      char out[1024];
      char *dst = out;
      const char *before = src;
      const int st = QNLSconvbuffrom(enc_, &src, end, &dst, out + sizeof out, flags_ | (final ? 0 : QNLS_MOREIN));
      if (dst > out) sink(out, static_cast<size_t>(dst - out));
      if (st == QNLS_INCOMPLETE && !final) break;
      if (st == QNLS_INVALID || (src == before && dst == out)) {
        sink(src, static_cast<size_t>(end - src));  // undecodable: the bytes themselves
        src = end;
      }
    }
    carry_.erase(0, static_cast<size_t>(src - carry_.data()));
  }

 private:
  int enc_;
  int flags_;
  std::string carry_;
};

// One of the program's two output pipes: read in chunks, decoded, handed on.
struct OutputPipe {
  int fd;
  size_t chunk;  // bytes per read
  OutputDecoder decoder;
  bool toerror;  // the model's messages; otherwise its output stream
  bool open = true;
};

void deliver(kvexecctx *ctx, OutputPipe &p, const char *bytes, size_t n, bool final) {
  p.decoder.feed(bytes, n, final, [&](const char *piece, size_t len) {
    if (p.toerror) {
      const std::string text(piece, len);
      kvmod_ni()->dispmsg(ctx, "%s", text.c_str());
    } else {
      kvmod_ni()->write_bytes(ctx, piece, static_cast<int>(len));
    }
  });
  if (!p.toerror) kvmod_ni()->write_flush(ctx);
}

// Reads what the pipe has now (one chunk); closes it at its end or on an error.
void readchunk(kvexecctx *ctx, OutputPipe &p) {
  char buf[512];
  const ssize_t n = read(p.fd, buf, p.chunk);
  if (n > 0) {
    deliver(ctx, p, buf, static_cast<size_t>(n), false);
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  deliver(ctx, p, nullptr, 0, true);
  close(p.fd);
  p.open = false;
}

// After the program has ended: what it left in the pipe is read to the end. A process it
// left behind may hold the pipe open; only what is there now is read (at most a pipe's
// capacity and some), so that no such process keeps the run waiting.
void drain(kvexecctx *ctx, OutputPipe &p) {
  for (int reads = 0; p.open && reads < 256; ++reads) {
    pollfd q{p.fd, POLLIN, 0};
    if (poll(&q, 1, 0) <= 0) break;
    readchunk(ctx, p);
  }
  if (p.open) {
    deliver(ctx, p, nullptr, 0, true);
    close(p.fd);
    p.open = false;
  }
}

// Watches the child until it has ended: its output copied while it runs, the run's
// interruption checked at least once a second (it kills the program: exit code 1).
int watch(kvexecctx *ctx, kvplat::Child &child, OutputPipe (&pipes)[2]) {
  const int step = child.exit_fd() >= 0 ? 1000 : 50;  // without a pidfd, look often
  while (!child.reaped()) {
    pollfd fds[3];
    int n = 0;
    for (OutputPipe &p : pipes)
      if (p.open) fds[n++] = pollfd{p.fd, POLLIN, 0};
    if (child.exit_fd() >= 0) fds[n++] = pollfd{child.exit_fd(), POLLIN, 0};
    poll(fds, static_cast<nfds_t>(n), step);
    if (kvmod_ni()->chkinterrupt(ctx)) child.kill();
    for (int k = 0, i = 0; k < 2; ++k) {
      if (!pipes[k].open) continue;
      if (fds[i++].revents) readchunk(ctx, pipes[k]);
    }
    child.reap();
  }
  for (OutputPipe &p : pipes) drain(ctx, p);
  return child.exit_code();
}

// The encoding of the program's output named by a prefix word: the system's when none.
int outputencoding(int word) {
  const int id = word & KVENC_IDMASK;
  return id == KVENC_NONE ? QNLS_SYS : id;
}

// The run's working directory, where the program starts; null: the process's.
const char *workdir(kvexecctx *ctx) {
  constexpr int kWorkdirParameter = 9;
  const char *dir = nullptr;
  if (kvmod_ni()->getctrlpar(ctx, kWorkdirParameter, &dir) != 0) return nullptr;
  return dir && *dir ? dir : nullptr;
}

void closepair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// Starts the argument vector (null-ended) and watches it; the encoding word of its
// output's prefix.
int runprogram(kvexecctx *ctx, syscontext *c, int encword, const std::vector<const char *> &argv) {
  int out[2], err[2];
  int failure = kvplat::make_pipe(out);
  if (failure == 0 && (failure = kvplat::make_pipe(err)) != 0) closepair(out);
  if (failure) {
    kvmod_printraw(ctx, sys_messages, errortext(failure).c_str());
    return kExecNotRun;
  }
  char **env = sysenvblock(ctx, c);
  kvplat::SpawnRequest request;
  request.argv = argv.data();
  request.envp = env;
  request.workdir = workdir(ctx);
  request.search_path = !sysexecrestricted();  // restricted: the allowed path only
  request.new_group = true;
  request.stdout_fd = out[1];
  request.stderr_fd = err[1];
  pid_t pid = 0;
  failure = kvplat::spawn(request, &pid);
  std::free(env);
  close(out[1]);
  close(err[1]);
  if (failure) {
    close(out[0]);
    close(err[0]);
    sysreportoserr(ctx, kvmod_gettext(sys_messages, kFailedToExecute), failure);
    return kExecFailed;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  const int enc = outputencoding(encword);
  const bool strict = (encword & KVENC_STRICT) != 0;
  OutputPipe pipes[2] = {{out[0], 512, OutputDecoder(enc, strict), false},
                         {err[0], 511, OutputDecoder(enc, strict), true}};
  kvplat::Child child(pid, true);
  return watch(ctx, child, pipes);
}

// Parses the encoding prefix: the text after it, or null after the parser's message.
const char *afterprefix(kvexecctx *ctx, const char *command, int *encword, int errsize) {
  std::vector<char> error(static_cast<size_t>(errsize), '\0');
  const char *rest = nullptr;
  if (kvmod_ni()->parsenc(command, encword, &rest, error.data(), errsize) != 0) {
    kvmod_printraw(ctx, sys_messages, error.data());
    return nullptr;
  }
  return rest;
}

void reportnotexecuted(kvexecctx *ctx) {
  kvmod_ni()->dispmsg(ctx, "%s.\n", kvmod_gettext(sys_messages, kFailedToExecute));
}

const char *skipspace(const char *s) {
  while (sysisspace(static_cast<unsigned char>(*s))) ++s;
  return s;
}

}  // namespace

// ---- Shared operations ----

char *sysexeccheck(kvexecctx *ctx, const char *command, int whole) {
  if (!command || !*command) return nullptr;
  if (!sysexecrestricted()) return const_cast<char *>(command);
  if (sysallowcount() == 0) return nullptr;
  int encword = 0;
  const char *rest = afterprefix(ctx, command, &encword, 1024);
  if (!rest) return nullptr;
  try {
    size_t nameend = std::strlen(rest);
    std::string name = rest;
    if (!whole) {
      std::vector<std::string> args = kvplat::split_command_line(rest, &nameend);
      if (args.empty()) return nullptr;
      name = args[0];
    }
    std::string path;
    if (!allowedpath(name, &path)) return nullptr;
    // The prefix, the path in place of the name, then the rest as it was.
    std::string allowed(command, rest);
    allowed += whole ? path : kvplat::quoted_argument(path);
    allowed += rest + nameend;
    return heapcopy(allowed);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

bool sysloadervariable(const char *name) {
  static constexpr std::string_view kUnsecure[] = {
      "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES",   "HOSTALIASES", "LOCALDOMAIN", "LOCPATH", "MALLOC_TRACE",
      "NIS_PATH",   "NLSPATH",     "RESOLV_HOST_CONF", "RES_OPTIONS", "TMPDIR",      "TZDIR"};
  const std::string_view n(name);
  // Every loader variable starts with LD_, those of later loader versions too.
  if (n.substr(0, 3) == "LD_") return true;
  return std::find(std::begin(kUnsecure), std::end(kUnsecure), n) != std::end(kUnsecure);
}

size_t sysquotearg(char *dst, const char *arg) { return kvplat::quote_argument(dst, arg ? arg : ""); }

char **sysenvblock(kvexecctx *, syscontext *c) {
  if (!c || c->envcount == 0) return nullptr;
  try {
    // Variables of the process that the run does not name, then the run's own; an empty
    // private value removes the variable.
    std::vector<std::string> entries;
    for (char **e = environ; e && *e; ++e) {
      const char *eq = std::strchr(*e, '=');
      const std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
      bool found = false;
      sysenvlookup(c, name.c_str(), &found);
      if (!found) entries.emplace_back(*e);
    }
    for (int i = 0; i < c->envcount; ++i) {
      const char *name = c->env[i];
      const char *value = name + std::strlen(name) + 1;
      if (*value) entries.push_back(std::string(name) + "=" + value);
    }
    size_t size = (entries.size() + 1) * sizeof(char *);
    for (const std::string &e : entries) size += e.size() + 1;
    auto **block = static_cast<char **>(std::malloc(size));
    if (!block) return nullptr;
    char *strings = reinterpret_cast<char *>(block + entries.size() + 1);
    for (size_t i = 0; i < entries.size(); ++i) {
      block[i] = strings;
      std::memcpy(strings, entries[i].c_str(), entries[i].size() + 1);
      strings += entries[i].size() + 1;
    }
    block[entries.size()] = nullptr;
    return block;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void sysreportoserr(kvexecctx *ctx, const char *prefix, int err) {
  kvmod_ni()->dispmsg(ctx, "%s: %s\n", prefix, errortext(err).c_str());
}

void sysoserror(kvexecctx *ctx, int err) {
  if (!err) return;
  std::string text = errortext(err);
  if (!text.empty() && text.back() == '.') text.pop_back();
  kvmod_ni()->setioerr(ctx, text.c_str());
}

int sysruncmd(kvexecctx *ctx, syscontext *c, const char *command) {
  if (!command || !*command) return kExecNotRun;
  int encword = 0;
  const char *rest = afterprefix(ctx, command, &encword, 1024);
  if (!rest) return kExecNotRun;
  try {
    const std::vector<std::string> args = kvplat::split_command_line(rest);
    if (args.empty()) {
      reportnotexecuted(ctx);
      return kExecFailed;
    }
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return runprogram(ctx, c, encword, argv);
  } catch (const std::bad_alloc &) {
    sysmsg(ctx, "SYSTEM: Out of memory error.\n");
    return kExecNotRun;
  }
}

int sysrunargv(kvexecctx *ctx, syscontext *c, const char *const *argv) {
  if (!argv || !argv[0] || !*argv[0]) return kExecNotRun;
  int encword = 0;
  const char *program = afterprefix(ctx, argv[0], &encword, 256);
  if (!program || !*program || std::strchr(program, '"')) return kExecNotRun;
  try {
    std::vector<const char *> vector{program};
    for (const char *const *a = argv + 1; *a; ++a) vector.push_back(*a);
    vector.push_back(nullptr);
    return runprogram(ctx, c, encword, vector);
  } catch (const std::bad_alloc &) {
    sysmsg(ctx, "SYSTEM: Out of memory error.\n");
    return kExecNotRun;
  }
}

// ---- Routines ----

namespace {

// A command or program argument: a string, or a text's bytes; null when absent or empty.
std::string commandarg(kvexecctx *ctx, syscontext *c, int k, bool istext, bool *absent) {
  const char *s = namearg(ctx, c, k, istext);
  *absent = s == nullptr;
  return s ? std::string(s) : std::string();
}

// The checks before a program runs: blank (255), refused (restriction). True with the
// command to run in *run, or false with the status stored and the message printed.
bool allowedcommand(kvexecctx *ctx, syscontext *c, const std::string &given, int whole, std::string *run) {
  const char *command = skipspace(given.c_str());
  if (!*command) {
    c->status = kExecFailed;
    reportnotexecuted(ctx);
    return false;
  }
  char *allowed = sysexeccheck(ctx, command, whole);
  if (!allowed) {
    c->status = kExecRefused;
    sysmsg(ctx, "SYSTEM: Operation disabled by restrictions.\n");
    return false;
  }
  *run = allowed;
  if (allowed != command) std::free(allowed);
  return true;
}

// The text of a module-type value by its type's conversion; false when it has none or
// the conversion fails.
bool moduletypetext(kvexecctx *ctx, int type, void *value, std::string *text) {
  int props = 0;
  if (kvmod_ni()->gettypeprop(ctx, type, 1, &props) != 0 || !(props & KVDSO_TP_TOSTRING)) return false;
  char buf[1024];
  const int n = kvmod_ni()->typetostr(ctx, type, value, buf, sizeof buf);
  if (n < 0) return false;
  if (n < static_cast<int>(sizeof buf) - 1) {
    text->assign(buf, static_cast<size_t>(n));
    return true;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  if (kvmod_ni()->typetostr(ctx, type, value, big.data(), n + 1) != n) return false;
  text->assign(big.data(), static_cast<size_t>(n));
  return true;
}

// One list element as an argument: integers by "%d", reals in the model's format, strings
// as they are, booleans as true or false, module types by their text conversion.
bool elementtext(kvexecctx *ctx, int type, kvvalue value, std::string *text) {
  type = kvmod_ni()->resolvetype(ctx, type, &value, 0);
  if (type < 0) return false;
  if ((type & KV_TYP_KINDMASK) != 0 && (type & KV_TYP_KINDMASK) != KV_TYP_MODTYPE) return false;
  switch (type & KV_TYP_BASEMASK) {
    case KV_TYP_INT:
      *text = std::to_string(value.i);
      return true;
    case KV_TYP_REAL: {
      char buf[1024];
      const int n = kvmod_ni()->fmtreal(ctx, buf, sizeof buf, nullptr, value.r);
      if (n < 0 || n >= static_cast<int>(sizeof buf)) return false;
      text->assign(buf, static_cast<size_t>(n));
      return true;
    }
    case KV_TYP_STRING:
      *text = value.s ? value.s : "";
      return true;
    case KV_TYP_BOOL:
      *text = value.i ? "true" : "false";
      return true;
    default:
      return (type & KV_TYP_BASEMASK) >= KV_TYP_FIRSTUSER && moduletypetext(ctx, type, value.p, text);
  }
}

}  // namespace

namespace sysexec {

template <bool Text>
int systemcmd(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  try {
    bool absent;
    const std::string command = commandarg(ctx, c, 0, Text, &absent);
    done(ctx, 1);
    std::string run;
    if (allowedcommand(ctx, c, command, 0, &run)) c->status = sysruncmd(ctx, c, run.c_str());
    return 0;
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}

template <bool Text>
int systemargs(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  try {
    bool absent;
    const std::string program = commandarg(ctx, c, 0, Text, &absent);
    auto *list = static_cast<kvlist *>(kvmod_arg(ctx, 1).p);
    std::string run;
    if (!allowedcommand(ctx, c, program, 1, &run)) return done(ctx, 2);
    std::vector<std::string> args;
    int type = 0;
    kvvalue value{};
    for (void *e = list ? kvmod_ni()->getnextlistelt(list, nullptr, &type, &value) : nullptr; e;
         e = kvmod_ni()->getnextlistelt(list, e, &type, &value)) {
      std::string text;
      if (!elementtext(ctx, type, value, &text)) return sysfail(ctx, "SYSTEM: Text conversion failed.\n");
      args.push_back(std::move(text));
    }
    done(ctx, 2);
    std::vector<const char *> argv{run.c_str()};
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    c->status = sysrunargv(ctx, c, argv.data());
    return 0;
  } catch (const std::bad_alloc &) {
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}

template int systemcmd<false>(kvexecctx *, void *);
template int systemcmd<true>(kvexecctx *, void *);
template int systemargs<false>(kvexecctx *, void *);
template int systemargs<true>(kvexecctx *, void *);

}  // namespace sysexec
