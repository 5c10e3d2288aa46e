// libFuzzer target of the whole road: any bytes are compiled as a model and, when they
// compile, loaded and run. Compiling and running must end in numbered messages at worst,
// never a crash, a hang or a sanitizer report. Each run is stopped after a short time
// and allocations are bounded (below); a fatal end for lack of memory ends the fuzzing
// quietly (it is no fault), an internal error aborts (it is one). Inputs that name files
// by a path or load modules or packages are skipped, and the runtime keeps file access
// to its temporary directory.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "kvda.h"
#include "kvda_const.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr auto kRunTime = std::chrono::milliseconds(100);

// Module and package code is not the subject here (and may reach the system).
bool loadsCode(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  for (char &c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text.find("uses") != std::string::npos || text.find("imports") != std::string::npos;
}

void onFatalEnd(int number, const char *text) {
  if (number != 4) {  // an internal error of the compiler or the runtime
    fprintf(stderr, "run_fuzz: fatal end %d: %s\n", number, text);
    abort();
  }
  fprintf(stderr, "run_fuzz: the model used up the memory bound; stopping\n");
  _Exit(0);
}

// The full name of a file of the runtime's temporary directory, the one place the
// models may read and write.
std::string tmpFile(const char *name) {
  char path[4096];
  if (KVDApathcheck(name, path, sizeof path, 2) != 0) abort();
  return path;
}

void start() {
  static bool started = [] {
    if (KVDAinit() != 0) abort();
    // Files only in the temporary directory, which becomes the working directory.
    if (KVDAsetrestrictions(KVRESTR_ALLTMP | KVRESTR_NOWRITEDSO) != 0) abort();
    KVDAsetonexit(onFatalEnd);
    if (KVDAsetdefstream(nullptr, 2, "null:") != 0) abort();  // the models' output
    return true;
  }();
  (void)started;
}

// Stops the model's run once kRunTime has passed, unless the run ends first.
class Watchdog {
 public:
  explicit Watchdog(kvmodel *model)
      : thread_([this, model] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, kRunTime, [this] { return done_; })) KVDAtermrunmod(model);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

// The memory bound: an allocation above 1 GB fails (instead of ending the fuzzer), as it
// would for a model under a memory limit; the runtime reports it.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (kvfuzz::namesFilePath(data, size) || loadsCode(data, size)) return 0;
  start();
  static const std::string source = tmpFile("tmp:model.kav");
  kvfuzz::writeFile(source, data, size);
  if (KVDAcompmod("", "tmp:model.kav", "tmp:model.bim", nullptr) != 0) return 0;
  kvmodel *model = KVDAloadmod("tmp:model.bim", nullptr);
  if (!model) return 0;
  if (KVDAsetdefstream(model, 2, "null:") == 0) {
    int exitcode = 0;
    Watchdog watchdog(model);
    KVDArunmod(model, &exitcode, "");
  }
  KVDAunloadmod(model);
  return 0;
}
