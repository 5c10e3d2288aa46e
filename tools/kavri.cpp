// kavri: the command-line host. Compiles, loads and runs models through the public
// host interface only (kvda.h); it holds no compiler or runtime logic of its own.
//
//   kavri MODEL.kav [NAME=VALUE ...]     compile, load and run with run parameters
//   kavri MODEL.bim [NAME=VALUE ...]     run a compiled model
//   kavri -c MODEL.kav [-o FILE.bim]     compile only
//   -k, -p, -w, -l                       keys, password file and loader letters of
//                                        signed and encrypted BIM files
//   kavri -sr FLAGS ...                  the same under the runtime's restriction flags
//   kavri -ra [-sr FLAGS]                a remote instance on standard input and output
// A first SIGINT or SIGTERM stops the run with its output kept (kavri_interrupt.cpp); the
// host adds a line after a module not found (kavri_errstream.cpp).
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kavri_errstream.h"
#include "kavri_instance.h"
#include "kavri_interrupt.h"
#include "kvda.h"

namespace {

// Exit statuses of the host besides 0 and the model's own exit code.
enum HostStatus : int {
  kUsageError = 64,
  kCompileFailed = 101,
  kLoadFailed = 102,
  kRunFailed = 103,
  kFatalEnd = 104,
  // A run stopped by a signal ends with 128 plus the signal's number, as a shell reports
  // a program the signal ended: 130 for SIGINT (Ctrl-C), 143 for SIGTERM.
  kInterruptedBase = 128,
};

const char kUsage[] =
    "Usage: kavri [-sr FLAGS] [-f LETTERS] [KEYS] MODEL.kav [NAME=VALUE ...]\n"
    "       kavri [-sr FLAGS] [-l LETTERS] [KEYS] MODEL.bim [NAME=VALUE ...]\n"
    "       kavri -c [-f LETTERS] [KEYS] MODEL.kav [-o FILE.bim]\n"
    "       kavri --help | --version\n"
    "\n"
    "Compiles, loads and runs a model. NAME=VALUE items set the model's parameters\n"
    "(MODULE.NAME=VALUE sets a module's or package's parameter).\n"
    "\n"
    "  -c          compile only: write the BIM file (MODEL.bim, or the -o name)\n"
    "  -o FILE     name of the BIM file written by -c\n"
    "  -f LETTERS  compiler option letters: g (debug: a run-time error says its line, and\n"
    "              LP and MPS files name rows and columns after the model's identifiers),\n"
    "              G (trace), z (uncompressed), S (sign), E (encrypt), V and T (check the\n"
    "              signatures of packages)\n"
    "  -l LETTERS  loader option letters of a BIM file: c (check a signature),\n"
    "              V (a signed file must verify), T (the file must be signed and verify)\n"
    "  -sr FLAGS   restriction flags for the model (a number, e.g. 0x8: files only in the\n"
    "              working directory and the KAVRI_RWPATH and KAVRI_ROPATH lists)\n"
    "  --help      this text\n"
    "  --version   the runtime's version\n"
    "\nKEYS (files; a password is never given on the command line):\n"
    "  -k FILE     your private key: signs (-f S) and decrypts a BIM file written for it\n"
    "  -p FILE     list of public-key files: the readers an encrypted BIM file is written\n"
    "              for (-f E), or the keys signatures are checked with\n"
    "  -w FILE     password file: encrypts (-f E) or decrypts a BIM file\n"
    "\n"
    "Model output goes to standard output, messages to standard error.\n"
    "Exit status: 0 normal end; the model's exit code when it calls exit;\n"
    "101 compilation failed; 102 the model could not be loaded;\n"
    "103 the run ended with a run-time error; 104 a fatal error ended the process;\n"
    "130 and 143 the run was stopped by SIGINT (Ctrl-C) or SIGTERM; 64 wrong command line.\n"
    "A first Ctrl-C stops the run at its next statement and keeps its output; a second\n"
    "one ends the process at once.\n";

struct Command {
  bool compileOnly = false;
  std::string compilerLetters;
  std::string loaderLetters;
  std::string privateKey;    // -k
  std::string publicKeys;    // -p
  std::string passwordFile;  // -w
  std::string output;
  std::string model;
  std::vector<std::string> parameters;
  int restrictions = 0;  // 0: none asked
};

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Restriction flags as a C number (decimal, 0x hexadecimal, 0 octal); false when the
// text is not a positive int.
bool parseRestrictions(const char *text, int &flags) {
  char *end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 0);
  if (end == text || *end || errno == ERANGE || value <= 0 || value > INT_MAX) return false;
  flags = static_cast<int>(value);
  return true;
}

const char *orNull(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

// The compiler's letters: F tells that the password argument names a file.
std::string compilerLetters(const Command &cmd) {
  return cmd.passwordFile.empty() ? cmd.compilerLetters : cmd.compilerLetters + " F";
}

// The loader's letters: F tells that the key argument (the public-key list) names a file.
std::string loaderLetters(const Command &cmd) {
  return cmd.publicKeys.empty() ? cmd.loaderLetters : cmd.loaderLetters + " F";
}

// What decrypts a BIM file: the password file, unless the file was (or, compiled here,
// is) written for readers' keys and a private key is given.
const char *decryptionKey(const Command &cmd) {
  const bool byPassword = !cmd.passwordFile.empty() && (cmd.publicKeys.empty() || cmd.privateKey.empty());
  return orNull(byPassword ? cmd.passwordFile : cmd.privateKey);
}

bool checkLetters(const Command &cmd) {
  if (!cmd.loaderLetters.empty() && cmd.compileOnly) {
    std::fputs("kavri: -l needs a model to load\n", stderr);
    return false;
  }
  return true;
}

// Reads the command line; false after printing what is wrong.
bool parseCommand(int argc, char **argv, Command &cmd) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!cmd.model.empty()) {
      if (cmd.compileOnly && arg == "-o" && i + 1 < argc) {
        cmd.output = argv[++i];
      } else if (arg.find('=') != std::string_view::npos && !cmd.compileOnly) {
        cmd.parameters.emplace_back(arg);
      } else {
        std::fprintf(stderr, "kavri: unexpected argument `%s'\n", argv[i]);
        return false;
      }
    } else if (arg == "-c") {
      cmd.compileOnly = true;
    } else if (arg == "-o" && i + 1 < argc) {
      cmd.output = argv[++i];
    } else if (arg == "-f" && i + 1 < argc) {
      cmd.compilerLetters += argv[++i];
    } else if (arg == "-l" && i + 1 < argc) {
      cmd.loaderLetters += argv[++i];
    } else if (arg == "-k" && i + 1 < argc) {
      cmd.privateKey = argv[++i];
    } else if (arg == "-p" && i + 1 < argc) {
      cmd.publicKeys = argv[++i];
    } else if (arg == "-w" && i + 1 < argc) {
      cmd.passwordFile = argv[++i];
    } else if (arg == "-sr" && i + 1 < argc) {
      if (!parseRestrictions(argv[++i], cmd.restrictions)) {
        std::fprintf(stderr, "kavri: restriction flags `%s' are not a positive number\n", argv[i]);
        return false;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "kavri: unknown option `%s'\n", argv[i]);
      return false;
    } else {
      cmd.model = arg;
    }
  }
  if (cmd.model.empty()) {
    std::fputs("kavri: no model named\n", stderr);
    return false;
  }
  if (!checkLetters(cmd)) return false;
  if (!cmd.output.empty() && !cmd.compileOnly) {
    std::fputs("kavri: -o needs -c\n", stderr);
    return false;
  }
  if (!cmd.compileOnly && !cmd.privateKey.empty() && !cmd.passwordFile.empty() && endsWith(cmd.model, ".bim")) {
    std::fputs("kavri: a BIM file is decrypted with -k or with -w, not both\n", stderr);
    return false;
  }
  return true;
}

// The run-parameter string of NAME=VALUE items, quoted by the runtime where needed.
bool joinParameters(const std::vector<std::string> &items, std::string &joined) {
  char *buf = nullptr;
  size_t size = 0;
  for (const std::string &item : items) {
    if (KVDAaddparamstr(&buf, &size, item.c_str()) != 0) {
      std::free(buf);
      return false;
    }
  }
  joined = buf ? buf : "";
  std::free(buf);
  return true;
}

// A fatal message of the runtime ends the process from inside the library with the
// message's number as status, which a model's own exit code could equal; one of the
// compiler ends only the compilation. Either way the host notes the fatal end in its exit
// hook and, once the libraries have printed their last line and the process exits, ends
// it with a status of its own.
std::atomic<bool> fatalEnd{false};

void noteFatalEnd(int, const char *) { fatalEnd = true; }

void exitAfterFatalEnd() {
  if (!fatalEnd) return;
  std::fflush(nullptr);
  std::_Exit(kFatalEnd);
}

int runStatusToExit(int status, int exitCode) { return status == 0 ? exitCode : kRunFailed; }

int compile(const Command &cmd, const char *destination) {
  int result = withModuleNote([&] {
    return KVDAcompmodsec(compilerLetters(cmd).c_str(), cmd.model.c_str(), destination, nullptr,
                          orNull(cmd.passwordFile), orNull(cmd.privateKey), orNull(cmd.publicKeys));
  });
  return result == 0 ? 0 : kCompileFailed;
}

// The name of a NAME=VALUE item when it is meant for a parameter of the model itself: a
// dotted name addresses a module or package (the runtime warns about those) and
// `workdir' is the run's working directory.
std::string_view modelParameterName(std::string_view item) {
  std::string_view name = item.substr(0, item.find('='));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  const size_t dot = name.rfind('.');
  if ((dot != std::string_view::npos && dot > 0) || name == "workdir") return {};
  return name;
}

bool isModelParameter(struct kvmodel *model, std::string_view name) {
  uint64_t iter = 0;
  while (const char *parameter = KVDAgetnextparam(model, &iter))
    if (name == parameter) return true;
  return false;
}

// A NAME=VALUE item that names no parameter of the model is most often a typo, which
// the run would ignore without a word.
void warnUnknownParameters(struct kvmodel *model, const std::vector<std::string> &items) {
  for (const std::string &item : items) {
    std::string_view name = modelParameterName(item);
    if (name.empty() || isModelParameter(model, name)) continue;
    std::fprintf(stderr, "kavri: `%.*s' is not a parameter of the model (setting ignored)\n",
                 static_cast<int>(name.size()), name.data());
  }
}

struct kvmodel *load(const Command &cmd, const char *bimFile) {
  return KVDAloadmodsec(bimFile, nullptr, loaderLetters(cmd).c_str(), orNull(cmd.publicKeys), decryptionKey(cmd),
                        nullptr);
}

// A run-time error of a model without line information says no line; at a terminal the
// host says how to have it. (Not by default: debug information makes the LP and MPS
// exports of a large model about half as slow again, its names being longer.)
void hintDebugInformation(struct kvmodel *model, int status) {
  if (status == 0 || caughtSignal() || KVDAdbg_getnblndx(model) > 0 || !isatty(STDERR_FILENO)) return;
  std::fputs("kavri: compile with -f g to have the line of a run-time error\n", stderr);
}

int runCompiled(const Command &cmd, const char *bimFile, const std::string &parameters) {
  struct kvmodel *model = load(cmd, bimFile);
  if (!model) {
    noteIfModuleMissing([&] {
      if (struct kvmodel *again = load(cmd, bimFile)) KVDAunloadmod(again);
    });
    return kLoadFailed;
  }
  warnUnknownParameters(model, cmd.parameters);
  int exitCode = 0;
  int status = 0;
  if (!caughtSignal()) {
    watchModel(model);
    status = KVDArunmod(model, &exitCode, parameters.c_str());
    watchModel(nullptr);
    hintDebugInformation(model, status);
  }
  KVDAunloadmod(model);
  return runStatusToExit(status, exitCode);
}

// A source is compiled into the runtime's temporary directory, removed at shut-down.
int compileAndRun(const Command &cmd, const std::string &parameters) {
  const char *bimFile = "tmp:kavri_model.bim";
  int status = compile(cmd, bimFile);
  if (status != 0 || caughtSignal()) return status;
  return runCompiled(cmd, bimFile, parameters);
}

int runCommand(const Command &cmd) {
  if (cmd.compileOnly) return compile(cmd, cmd.output.empty() ? nullptr : cmd.output.c_str());
  std::string parameters;
  if (!joinParameters(cmd.parameters, parameters)) {
    std::fputs("kavri: out of memory\n", stderr);
    return kRunFailed;
  }
  if (endsWith(cmd.model, ".bim")) return runCompiled(cmd, cmd.model.c_str(), parameters);
  return compileAndRun(cmd, parameters);
}

// The host's end after a signal stopped the run (or came before it started): the
// model's output is flushed by then.
int reportInterruption(int sig) {
  std::fflush(stdout);
  std::fprintf(stderr, "kavri: the run was interrupted (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  return kInterruptedBase + sig;
}

// A write past the file-size limit (ulimit -f) then fails with EFBIG, which every save
// reports, keeping the old file; the signal's default action would end the process
// mid-save instead. Caught rather than ignored: an ignored signal stays ignored in the
// programs a model starts, where a caught one is back to its default action.
void onFileSizeLimit(int) {}

void catchFileSizeLimit() {
  struct sigaction action {};
  action.sa_handler = onFileSizeLimit;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace

// This process runs one model and ends: memory the run frees is kept for what it
// allocates next. Blocks up to 1 GB come from the heap rather than mappings of their own,
// and the heap's free top is not given back: a large model frees and allocates blocks of
// tens of megabytes (a sum's terms, then the matrix's tables), and each mapping given
// back and made again costs the kernel clearing and mapping every page once more.
void keepFreedMemory() {
  constexpr int kOneGigabyte = 1 << 30;
  mallopt(M_MMAP_THRESHOLD, kOneGigabyte);
  mallopt(M_TRIM_THRESHOLD, kOneGigabyte);
}

int main(int argc, char **argv) {
  // A remote instance saves files as a model run here does: both hear of the limit.
  catchFileSizeLimit();
  if (isInstanceMode(argc, argv)) return runInstance(argc, argv);
  keepFreedMemory();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kavri %s\n", KVDAgetversion());
    return 0;
  }
  Command cmd;
  if (!parseCommand(argc, argv, cmd)) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  if (KVDAinit() != 0) {
    std::fputs("kavri: the runtime could not start\n", stderr);
    return kRunFailed;
  }
  std::atexit(exitAfterFatalEnd);
  KVDAsetonexit(noteFatalEnd);
  // Before anything is loaded: the runtime takes restriction flags only then.
  if (cmd.restrictions != 0 && KVDAsetrestrictions(cmd.restrictions) != 0) {
    std::fprintf(stderr, "kavri: the runtime refused restriction flags %#x\n", static_cast<unsigned>(cmd.restrictions));
    KVDAfinish();
    return kUsageError;
  }
  // Not fatal: without the watcher a signal ends the process as it did.
  prepareModuleNote(cmd.restrictions);
  startInterruptWatch();
  int status = runCommand(cmd);
  stopInterruptWatch();
  if (int sig = caughtSignal()) status = reportInterruption(sig);
  KVDAfinish();
  return status;
}
