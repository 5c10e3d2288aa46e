// The per-process temporary directory (made on first use, removed at shut-down) and
// the working directories (the host's default and the one in force for a context),
// all guarded by one lock of their own.
// Not for: expanding or checking file names (paths.h).
#ifndef KVDA_RUNTIME_FOUNDATION_TMPDIR_H
#define KVDA_RUNTIME_FOUNDATION_TMPDIR_H

#include "kvda_rt.h"

// The temporary directory, made on first use; kvnulldevice when none can be made or
// restriction bit 0x10 forbids one. The text stays valid for the process's life.
const char *kvmaketmpdir(void);

// 1 when a real temporary directory exists.
int kvhastmpdir(void);

// With 0, forgets the stored directory texts (process end). The lock itself is a
// static object, so 1 has nothing left to create.
void kvtmpdirlock(int create);

// The working directory in force: the model's own text when the context's model sets
// one, else the default working directory or the process's current directory copied
// into `buf` (`len` bytes). Null when there is none or it does not fit.
const char *kvgetworkdir(kvexecctx *ctx, char *buf, int len);

// Removes a directory recursively without following symbolic links: 0 done, 1 failed.
int kvremovedir(const char *path);

#endif
