// Shared parts of the libFuzzer targets: parameter bytes taken from the front of an
// input, a scratch file for inputs that must be read through a stream, the runtime
// started once per process, and a test model with its streams and a temporary
// context for one input. Not a unit-test fixture.
#ifndef KAVRI_TESTS_FUZZ_SUPPORT_H
#define KAVRI_TESTS_FUZZ_SUPPORT_H

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "kvda.h"
#include "kvda_rt.h"
#include "kvnls.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/iodrv.h"
#include "support/testmodel.h"

namespace kvfuzz {

// The input, read from the front: parameter bytes first (0 once it is used up), the
// rest is the payload.
struct Input {
  const uint8_t *data;
  size_t size;

  uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

// Every text encoding a target tries: the built-in ones (ids 0 to 9), then code pages
// with single bytes, lead bytes, four-byte sequences and a non-ASCII base.
inline const char *const kCodePages[] = {"CP1251", "CP850", "CP932", "GB18030", "IBM037"};
inline constexpr int kBuiltinEncodings = QNLS_CP1252 + 1;
inline constexpr int kEncodings = kBuiltinEncodings + sizeof kCodePages / sizeof kCodePages[0];

// Name of encoding number `pick` (0 to kEncodings - 1) of that list.
inline std::string encodingName(int pick) {
  return pick < kBuiltinEncodings ? QNLSgetencname(pick) : kCodePages[pick - kBuiltinEncodings];
}

// A file of this process's own scratch directory.
inline std::string scratchFile(const char *name) {
  static const std::string dir = [] {
    char path[] = "/tmp/kvfuzzXXXXXX";
    const char *made = mkdtemp(path);
    return std::string(made ? made : "/tmp");
  }();
  return dir + "/" + name;
}

inline void writeFile(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

// Whether a model source may name a file by a path: it holds a statement that opens a
// file by name (`include`, `uses`, `imports`, `options`, in any case) and a path
// character. Such inputs are skipped: the fuzzers read and run nothing outside their
// scratch directory. Everything else, ranges ("..") among it, is fuzzed.
inline bool namesFilePath(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  if (text.find('/') == std::string::npos) return false;
  for (char &c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const char *word : {"include", "uses", "imports", "options"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// Starts the runtime and its built-in drivers on the first call.
inline void startRuntime() {
  static bool started = [] {
    if (KVDAinit() != 0) abort();
    kvregbuiltindrv();
    return true;
  }();
  (void)started;
}

// A test model with its stream set and a temporary context, for one input.
struct ModelRun {
  kvmodel *model;
  kvexecctx ctx{};

  ModelRun() {
    startRuntime();
    model = kvtest::newModel();
    if (kvinitstreams(model) != 0) abort();
    kvinittmpctx(&ctx, model);
    model->runctx = nullptr;  // a context for its streams, not a run
  }
  ~ModelRun() {
    kvendctx(&ctx);
    kvendstreams(model);
    kvtest::deleteModel(model);
  }
  ModelRun(const ModelRun &) = delete;
  ModelRun &operator=(const ModelRun &) = delete;

  const char *label(const char *text) { return kvregstring(model->lexicon, text); }
};

}  // namespace kvfuzz

#endif
