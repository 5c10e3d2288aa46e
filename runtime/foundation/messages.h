// Internal view of the runtime message table and of the one place where a finished
// message line leaves the runtime. Reporting (kverror, kverrorat) is in kvda_rt.h.
#ifndef KVDA_RUNTIME_FOUNDATION_MESSAGES_H
#define KVDA_RUNTIME_FOUNDATION_MESSAGES_H

#include <cstddef>
#include <cstdint>

#include "kvda_rt.h"

enum : uint32_t { KVSEV_FATAL = 0, KVSEV_ERROR = 1, KVSEV_WARNING = 2 };

// One row of the runtime message table. `text` is also the catalog key.
struct kvmsgentry {
  const char *text;   // null for an unused index
  uint32_t number;    // the number printed
  uint32_t severity;  // KVSEV_*
};

extern const kvmsgentry kvmsgtable[KVMSG_TABLE_SIZE];

// A runtime text in the user's language (the "kavri_rt" domain); the text itself
// when untranslated.
const char *kvmsgtr(const char *text);

// Sends one finished message line to the error stream of ctx (of the runtime when
// null). Returns the bytes written, -1 on failure.
int kvmsgout(kvexecctx *ctx, const char *line, size_t length);

// Thrown by a fatal message on a thread inside a fatal scope, after its lines: it ends
// the model run that opened the scope, which reports failure to its caller instead of
// ending the host's process. Not a std::exception, so that no handler meant for those
// takes it. Without a scope the process ends as before (loads, host calls, threads of
// modules).
struct kvfatalend {
  uint32_t number;
};

// While it lives the current thread can end a run on a fatal message.
class kvfatalscope {
 public:
  kvfatalscope();
  ~kvfatalscope();
  kvfatalscope(const kvfatalscope &) = delete;
  kvfatalscope &operator=(const kvfatalscope &) = delete;
};

#endif
