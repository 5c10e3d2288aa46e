// Internal interface of the descriptor-based built-in drivers (plain files, `sysfd`,
// `tmp`): their handle, the operations they share, the common open of a named file,
// renaming, system error texts, and the operation lists of every built-in driver.
// Not for: the stream layer (stream.h) or the registry (iodrv.h).
#ifndef KV_DRV_FILE_H
#define KV_DRV_FILE_H

#include <cstdint>
#include <string>

#include "kvda_ni.h"
#include "kvda_rt.h"

// A private output (F_PRIVATE) written under a temporary name: renamed over its target
// when the stream closes without error, removed otherwise.
struct kvprivatesave {
  std::string target;
  std::string temp;
};

// Handle of the plain-file, sysfd and tmp drivers.
struct kvfilehandle {
  int flags;            // KVFH_* bits
  int fd;               // the descriptor when the selection bits are 0
  kvstream *backup;     // the backup input stream of an initialisations output, or null
  kvprivatesave *save;  // a private output's names, or null
};

enum : int {
  KVFH_SELMASK = 0x3,  // 0 the descriptor, 1-3 the process's standard input, output, error
  KVFH_APPEND = 0x4,   // move to the end before every write
  KVFH_NOSEEK = 0x8,   // not a disk file
};

// Open-mode bits these drivers keep in the stream's flags for their close.
enum : int {
  KVDRV_BACKUP = 0x10000,  // a backup input stream was opened for initialisations
  KVDRV_OWNFD = 0x20000,   // the descriptor belongs to the stream
};

// A new handle in the memory of the context's stream set.
kvfilehandle *kvfh_new(kvexecctx *ctx, int flags, int fd);
// Shared close, read, skip and write.
int kvfh_close(kvexecctx *ctx, void *handle, int flags);
int kvfh_read(kvexecctx *ctx, void *handle, char *buffer, int size);
int kvfh_skip(kvexecctx *ctx, void *handle, int n, void *value);
int kvfh_write(kvexecctx *ctx, void *handle, const char *data, int length);
// Terminal defaults: the encoding "tty" or "ttyin" when none was named, line buffering.
void kvfh_console(kvopeninfo *info, int *enc);

// Opens an expanded file name for the plain-file and tmp drivers: a handle or null.
void *kvfileopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc);
// Renames an expanded file, replacing a plain target: 0 done, 3 failed.
int kvmovefile(kvexecctx *ctx, const char *from, const char *to);
// Stores the system text of the calling thread's last error as the driver message.
void kvsyserrmsg(kvexecctx *ctx);
// The same for a given error number (0: nothing).
void kvsyserrtext(kvexecctx *ctx, int err);
// How a driver turns its file name into an expanded, checked path (`out`: kvpathmax
// bytes) for a read or a write access.
enum class kvnamecheck { ok, refused, toolong };
using kvnameresolver = kvnamecheck (*)(kvexecctx *ctx, const char *name, char *out, bool write);
// Open, size, delete and move of the drivers that name files through a resolver.
void *kvnamedopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, kvnameresolver resolve);
int64_t kvnamedsize(kvexecctx *ctx, const char *fname, kvnameresolver resolve);
int kvnameddelete(kvexecctx *ctx, const char *fname, kvnameresolver resolve);
int kvnamedmove(kvexecctx *ctx, const char *from, const char *to, kvnameresolver resolve);

// Those four operations of a driver whose names go through resolver R.
template <kvnameresolver R>
struct kvnamedops {
  static void *open(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *enc, int *) {
    return kvnamedopen(ctx, info, fname, enc, R);
  }
  static int64_t size(kvexecctx *ctx, const char *fname) { return kvnamedsize(ctx, fname, R); }
  static int remove(kvexecctx *ctx, const char *fname) { return kvnameddelete(ctx, fname, R); }
  static int move(kvexecctx *ctx, const char *from, const char *to) { return kvnamedmove(ctx, from, to, R); }
};

// Reports that a label of an initialisations block could not be read from the current
// input stream.
void kvlabelreaderr(kvexecctx *ctx, const char *label, unsigned position);

// Operation lists of the built-in drivers.
extern kviodrvop kvdrv_fileops[];
extern kviodrvop kvdrv_sysfdops[];
extern kviodrvop kvdrv_tmpops[];
extern kviodrvop kvdrv_nullops[];
extern kviodrvop kvdrv_teeops[];
extern kviodrvop kvdrv_memops[];

// An operation function as the value of an operation entry.
template <typename F>
void *kvdrv_op(F fn) {
  return reinterpret_cast<void *>(fn);
}

#endif
