// kavri -ra [-sr FLAGS]: the host as a remote instance. A parent process started it with
// pipes (or a socket) on its standard input and output; the instance prints a one-line
// banner and the ready mark, then hands both descriptors to kvjobs's node link and
// answers the parent's commands (default streams, compile, load, unload, run, stop,
// reset, settings) until the parent leaves. Public host interface and kvjobs's published
// table only.
#include "kavri_instance.h"

#include "kavri_mcmd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ksrvfields.h"
#include "kvda.h"
#include "kvjobs.h"
#include "kvnls.h"

namespace {

// Remote command numbers this program answers itself.
enum InstanceCommand : int {
  kSetStreams = 1,
  kOpenFile = 2,
  kCompile = 3,
  kLoad = 4,
  kUnload = 5,
  kRun = 6,
  kStop = 7,
  kReset = 8,
  kSetControl = 12,
};

// kvjobs's table, taken once at start.
const kvjobs_table *jobsTable = nullptr;

int reply(void *message, int status, const std::string &text) {
  return jobsTable->reply(message, status, static_cast<int>(text.size() + 1), text.c_str());
}

int replyOk(void *message) { return jobsTable->reply(message, KVJOBS_REPLY_OK, 0, nullptr); }

int replyNumber(void *message, int n) { return reply(message, KVJOBS_REPLY_OK, std::to_string(n)); }

// A decimal integer field; false when it is not one.
bool numberOf(const std::string &text, int &value) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  value = static_cast<int>(v);
  return true;
}

const char *orNull(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

// The model of a remote number, or null.
kvmodel *modelOf(const std::string &field) {
  int number = 0;
  if (!numberOf(field, number) || number <= 0) return nullptr;
  for (kvmodel *m = KVDAgetnextmod(nullptr); m; m = KVDAgetnextmod(m)) {
    int n = -1;
    if (KVDAgetmodprop(m, 1, &n) == 0 && n == number) return m;
  }
  return nullptr;
}

// ---- Default streams ----

// The instance's own defaults, given to every model it loads ("" keeps the runtime's).
struct DefaultStreams {
  std::mutex lock;
  std::string names[3];
  int which[3] = {0, 2, 8};
} defaults;

constexpr int kLineBuffered = 0x10;  // F_LINBUF: the only flag a default output keeps

// "%d/%s" gives flags and a name; any other text is a name with no flags.
void splitFlags(const std::string &field, int base, int &which, std::string &name) {
  which = base;
  name = field;
  const size_t slash = field.find('/');
  if (slash == std::string::npos || slash == 0 || field.find_first_not_of("0123456789") != slash) return;
  int flags = 0;
  if (!numberOf(field.substr(0, slash), flags)) return;
  name = field.substr(slash + 1);
  if (base == 2) which |= flags & kLineBuffered;
}

// Runtime control parameters set for the instance itself: every model it loads gets
// them (each model's own settings come after).
struct DefaultControls {
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> items;
} controls;

void giveDefaults(kvmodel *model) {
  {
    std::lock_guard<std::mutex> guard(defaults.lock);
    for (int k = 0; k < 3; ++k)
      if (!defaults.names[k].empty()) KVDAsetdefstream(model, defaults.which[k], defaults.names[k].c_str());
  }
  std::lock_guard<std::mutex> guard(controls.lock);
  for (const auto &[name, value] : controls.items) KVDAsetctrlpar(model, name.c_str(), value.c_str());
}

int setStreams(kvjobsmsg *msg, const std::vector<std::string> &f) {
  if (f.size() < 4) return reply(msg, KVJOBS_REPLY_ERROR, "Missing parameters");
  kvmodel *model = nullptr;
  if (f[0] != "0" && !(model = modelOf(f[0]))) return reply(msg, KVJOBS_REPLY_ERROR, "Invalid model number.");
  const int bases[3] = {0, 2, 8};
  for (int k = 0; k < 3; ++k) {
    if (f[1 + k] == "*") continue;
    int which;
    std::string name;
    splitFlags(f[1 + k], bases[k], which, name);
    if (model) {
      if (KVDAsetdefstream(model, which, name.c_str()) != 0)
        return reply(msg, KVJOBS_REPLY_ERROR, "Cannot set the default stream `" + name + "'.");
    } else {
      std::lock_guard<std::mutex> guard(defaults.lock);
      defaults.names[k] = name;
      defaults.which[k] = which;
    }
  }
  return replyOk(msg);
}

// ---- Models ----

int compile(kvjobsmsg *msg, const std::vector<std::string> &f) {
  if (f.size() < 3) return reply(msg, KVJOBS_REPLY_ERROR, "Missing parameters");
  auto field = [&f](size_t k) { return k < f.size() ? orNull(f[k]) : nullptr; };
  const char *source = f[1] == ":" ? nullptr : f[1].c_str();
  return replyNumber(msg, KVDAcompmodsec(field(0), source, field(2), field(3), field(4), field(5), field(6)));
}

int load(kvjobsmsg *msg, const std::vector<std::string> &f) {
  if (f.empty() || f[0].empty()) return reply(msg, KVJOBS_REPLY_ERROR, "Missing parameters");
  auto field = [&f](size_t k) { return k < f.size() ? orNull(f[k]) : nullptr; };
  const bool clone = f.size() > 1 && f[1] == "!CLONE!";
  kvmodel *model = clone ? cloneModel(f[0]) : KVDAloadmodsec(f[0].c_str(), "*", field(1), field(2), field(3), field(4));
  if (!model && clone) return reply(msg, KVJOBS_REPLY_ERROR, "Cannot clone model " + f[0] + ".");
  if (!model) return reply(msg, KVJOBS_REPLY_ERROR, "Cannot load model `" + f[0] + "'.");
  giveDefaults(model);
  int number = -1;
  KVDAgetmodprop(model, 1, &number);
  return replyNumber(msg, number);
}

int onModel(kvjobsmsg *msg, const std::vector<std::string> &f, int command) {
  kvmodel *model = f.empty() ? nullptr : modelOf(f[0]);
  if (!model) return reply(msg, KVJOBS_REPLY_ERROR, "Invalid model number.");
  switch (command) {
    case kUnload:
      if (KVDAunloadmod(model) != 0) return reply(msg, KVJOBS_REPLY_ERROR, "Model is running.");
      return replyOk(msg);
    case kStop:
      KVDAtermrunmod(model);
      return replyOk(msg);
    default:
      if (KVDAresetmod(model) != 0) return reply(msg, KVJOBS_REPLY_ERROR, "Model is running.");
      return replyOk(msg);
  }
}

constexpr int kWritable = 0x2000;  // in the type word of a parameter a model may set

// A runtime control parameter a model may set (the runtime checks its value).
bool isControl(const std::string &name) {
  const char *found = nullptr, *descr = nullptr;
  int flags = 0;
  for (uint64_t i = KVDAgetnextdsoparam(nullptr, 0, &found, &descr, &flags); i != 0;
       i = KVDAgetnextdsoparam(nullptr, i, &found, &descr, &flags))
    if (found && name == found) return (flags & kWritable) != 0;
  return false;
}

// A control parameter of the instance: taken by every model loaded now (each checks the
// value) and by those loaded later.
bool setInstanceControl(const std::string &name, const std::string &value) {
  if (!isControl(name)) return false;
  for (kvmodel *m = KVDAgetnextmod(nullptr); m; m = KVDAgetnextmod(m))
    if (KVDAsetctrlpar(m, name.c_str(), value.c_str()) != 0) return false;
  std::lock_guard<std::mutex> guard(controls.lock);
  auto same = std::find_if(controls.items.begin(), controls.items.end(),
                           [&name](const auto &item) { return item.first == name; });
  if (same != controls.items.end())
    same->second = value;
  else
    controls.items.emplace_back(name, value);
  return true;
}

int setControl(kvjobsmsg *msg, const std::vector<std::string> &f) {
  if (f.size() < 3) return reply(msg, KVJOBS_REPLY_ERROR, "Missing parameters");
  const std::string &name = f[1], &value = f[2];
  if (f[0] != "0") {
    kvmodel *model = modelOf(f[0]);
    if (!model) return reply(msg, KVJOBS_REPLY_ERROR, "Invalid model number.");
    if (KVDAsetctrlpar(model, name.c_str(), value.c_str()) == 0) return replyOk(msg);
  } else {
    int n = 0;
    if (name == "lang") {
      QNLSsetlang(value.c_str());
      return replyOk(msg);
    }
    if (name == "sdmax" && numberOf(value, n)) {
      KVDAsetsdmax(n);
      return replyOk(msg);
    }
    if (name == "defaultnode" && numberOf(value, n)) {
      if (jobsTable->setdefnode(n) != 0) return reply(msg, KVJOBS_REPLY_ERROR, "Invalid node number.");
      return replyOk(msg);
    }
    if (setInstanceControl(name, value)) return replyOk(msg);
  }
  return reply(msg, KVJOBS_REPLY_ERROR, "Cannot set `" + name + "' to `" + value + "'.");
}

// A property query of the parent goes to the mcmd module; other files are kvjobs's.
int openQuery(kvjobsmsg *msg, const std::vector<std::string> &f) {
  int mode = 0, blocksize = 2;
  if (f.size() < 2 || !isMcmdQuery(f[1]) || !numberOf(f[0], mode)) return 1;
  if (f.size() > 2) numberOf(f[2], blocksize);
  jobsTable->openstream(msg, nullptr, mode, nullptr, f[1].c_str(), blocksize);
  return 0;
}

// The handler kvjobs calls for every command of the parent: 0 once answered here.
int onCommand(void *message, int) {
  if (message == nullptr || message == reinterpret_cast<void *>(1)) return 0;  // the link starts or ends
  auto *msg = static_cast<kvjobsmsg *>(message);
  const std::vector<std::string> f = ksrvfields(msg->payload, msg->length);
  switch (msg->argument) {
    case kSetStreams:
      return setStreams(msg, f);
    case kCompile:
      return compile(msg, f);
    case kLoad:
      return load(msg, f);
    case kUnload:
    case kStop:
    case kReset:
      return onModel(msg, f, msg->argument);
    case kRun:
      jobsTable->runthread(msg);
      return 0;
    case kSetControl:
      return setControl(msg, f);
    case kOpenFile:
      return openQuery(msg, f);
    default:
      return 1;  // kvjobs's own commands
  }
}

// ---- Start and end ----

bool writeAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool isSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// The link takes descriptors of its own; standard input then reads nothing and standard
// output goes where standard error goes, so that what a model writes there, or what a
// peer opens as sysfd:0 or sysfd:1, never mixes with the link's frames.
bool moveLink(int *linkin, int *linkout) {
  *linkin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  *linkout = *linkin >= 0 ? ::fcntl(1, F_DUPFD_CLOEXEC, 3) : -1;
  const int null = *linkout >= 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(2, 1) < 0) return false;
  ::close(null);
  return true;
}

// Runs left behind by a parent that is gone are stopped before the runtime ends.
void stopRuns() {
  for (int round = 0; round < 100; ++round) {
    bool running = false;
    for (kvmodel *m = KVDAgetnextmod(nullptr); m; m = KVDAgetnextmod(m))
      if (KVDAisrunmod(m)) {
        running = true;
        KVDAtermrunmod(m);
      }
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// "-sr FLAGS" after "-ra": the flags, 0 without; -1 when malformed.
int restrictionsOf(int argc, char **argv) {
  int flags = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-ra") == 0) continue;
    if (std::strcmp(argv[i], "-sr") != 0 || i + 1 >= argc) return -1;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(argv[++i], &end, 0);
    if (end == argv[i] || *end || errno == ERANGE || v < 0 || v > INT_MAX) return -1;
    flags = static_cast<int>(v);
  }
  return flags;
}

// Everything before the ready mark is the parent's banner; a failure is one message line
// and the exit, which the parent shows as the reason.
int failStart(const char *text) {
  writeAll(1, std::string(text) + "\n");
  return 1;
}

}  // namespace

bool isInstanceMode(int argc, char **argv) { return argc >= 2 && std::strcmp(argv[1], "-ra") == 0; }

int runInstance(int argc, char **argv) {
  const int restrictions = restrictionsOf(argc, argv);
  if (restrictions < 0) return failStart("kavri: usage: kavri -ra [-sr FLAGS].");
  if (KVDAinit() != 0) return failStart("kavri: the runtime could not start.");
  if (restrictions != 0 && KVDAsetrestrictions(restrictions) != 0) {
    KVDAfinish();
    return failStart("kavri: the runtime refused the restriction flags.");
  }
  kvdsorec *jobs = KVDApreloaddso("kvjobs");
  void *table = nullptr;
  if (!jobs || KVDAgetdsoprop(jobs, 9, &table) != 0 || !table) {
    KVDAfinish();
    return failStart("kavri: module kvjobs is not available.");
  }
  jobsTable = static_cast<const kvjobs_table *>(table);
  if (!registerMcmd()) {
    KVDAfinish();
    return failStart("kavri: module mcmd could not be registered.");
  }
  const std::string banner = std::string("Kavri ") + KVDAgetversion() + " remote instance\n*READY*";
  if (!writeAll(1, banner)) {
    KVDAfinish();
    return 1;
  }
  const int flags = isSocket(0) ? 1 : 0;
  int linkin, linkout;
  if (!moveLink(&linkin, &linkout)) {
    KVDAfinish();
    return 1;
  }
  const int status = jobsTable->startdispatch(linkin, linkout, flags, onCommand);
  stopRuns();
  KVDAfinish();
  return status == 0 ? 0 : 1;
}
