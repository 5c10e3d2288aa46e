// Records of the stream layer (stream, stream set) and the internal services that the
// reading primitives, the formatted writer and the built-in drivers share.
// Not for: the driver registry (iodrv.h) or the token readers (tokenizer.cpp).
#ifndef KV_STREAM_H
#define KV_STREAM_H

#include <cstdint>
#include <string>

#include "kvda_const.h"
#include "kvda_ni.h"
#include "kvda_rt.h"

// Direction bits of an open mode: any of them means output.
inline constexpr unsigned kvst_outkinds = F_OUTPUT | F_APPEND | F_ERROR;
// Size of the set's driver message.
inline constexpr int kvst_drvmsglen = 256;
// At most this many opens in progress at once in one set (drivers' nested opens count).
inline constexpr int kvst_maxdepth = 24;

// Transfer function of a stream: read for input, write for output.
union kvtransfer {
  kviodrv_readfn read;
  kviodrv_writefn write;
};

struct kvstream {
  int number;        // 0 input, 1 output, 2 error, 3 and above user streams
  unsigned flags;    // F_* and KVST_* bits
  const char *name;  // full name as opened, prefixes included
  void *handle;      // driver's handle, or the conversion stream of a text stream
  kviodrv *driver;
  kvtransfer transfer;
  kviodrv_skipfn skip;  // binary input only
  unsigned line;
  int column;
  int pos;   // input: next byte (-1: the pending byte); output: bytes waiting
  int size;  // input: valid bytes in the buffer
  int bufsize;
  kvstream *drvin;  // streams the driver's open left current
  kvstream *drvout;
  kvstream *next;   // open list, newest first
  kvstream *under;  // selection chain of the stream's direction
  kvstream *over;
  // area[0] is the pending byte placed just before the buffer; the buffer follows it
  // with 8 spare bytes.
  char area[];

  char *buf() { return area + 1; }
  bool is_output() const { return (flags & kvst_outkinds) != 0; }
  bool is_text() const { return (flags & F_BINARY) == 0; }
};

struct kvstreamset {
  const char *definput;
  const char *defoutput;
  const char *deferror;
  kvstream *curin;
  kvstream *curout;
  kvstream *err;
  kvstream *open;   // newest open stream
  int defoutflags;  // F_LINBUF or 0
  int depth;        // opens in progress
  char drvmsg[kvst_drvmsglen];
};

// Holds the main runtime lock for a scope when `take` (work on the runtime's own set).
class kvst_mainlock {
 public:
  explicit kvst_mainlock(bool take) : held_(take) {
    if (held_) kv_dblock();
  }
  ~kvst_mainlock() {
    if (held_) kv_dbunlock();
  }
  kvst_mainlock(const kvst_mainlock &) = delete;
  kvst_mainlock &operator=(const kvst_mainlock &) = delete;

 private:
  bool held_;
};

// The stream set an operation works on: the model's, or the runtime's for a null context.
kvstreamset *kvst_setof(kvexecctx *ctx);
// Memory of the set's owner: the model's general manager or the global manager.
kvmeman *kvst_meman(kvexecctx *ctx);
// A runtime text translated in the runtime's message domain.
const char *kvst_tr(const char *text);

// Splits the rest of a stream name (after any "enc:" prefix) into the driver name, which
// ends at the first ':' at index 2 or later (so "C:\\x" is a file), and the file name.
const char *kvst_splitdriver(const char *rest, std::string *driver);

// The form of a whole stream name (encoding prefix, driver, file name) that messages may
// quote: the driver's shown name when it takes secrets there, else the name itself.
std::string kvst_shownname(kvexecctx *ctx, const char *name);

// Empties the set's driver message (before every driver call).
inline void kvst_clearmsg(kvstreamset *set) { set->drvmsg[0] = 0; }

// Makes the stream's driver's input and output current for a driver call and restores
// the previous current streams when it goes away.
class kvst_drvscope {
 public:
  kvst_drvscope(kvstreamset *set, kvstream *s);
  ~kvst_drvscope();
  kvst_drvscope(const kvst_drvscope &) = delete;
  kvst_drvscope &operator=(const kvst_drvscope &) = delete;

 private:
  kvstreamset *set_;
  kvstream *in_, *out_;
};

// Reports a failure of a driver operation on a stream: message index with the stream's
// name and the driver message (or "no explanation given by driver"); clears the message.
void kvst_drvfailure(kvexecctx *ctx, kvstreamset *set, int index, const char *name);

// Writes out the pending bytes of an output stream: 0 ok, -1 failed (reported once).
int kvst_writeout(kvexecctx *ctx, kvstreamset *set, kvstream *s);
// Before the process ends on a fatal message: writes out what the output streams of
// ctx's set, of the runtime's own set and of every running model still hold.
void kvst_flushbeforeend(kvexecctx *ctx);
// Refills an input stream's buffer: 0 ok (size 0 with a zero first byte: end), -1 failed.
int kvst_refill(kvexecctx *ctx, kvstreamset *set, kvstream *s);
// Reads at most size bytes of a binary input stream through its transfer into buf, past
// its own buffer: the count (0 at the end), -1 failed (reported as a refill's failure).
int kvst_readinto(kvexecctx *ctx, kvstreamset *set, kvstream *s, char *buf, int size);

// The current stream that `which` selects: F_ERROR the error stream, else F_OUTPUT the
// current output, else the current input (null when there is none).
kvstream *kvst_pick(kvstreamset *set, int which);
// Closes the current stream of one direction given the status so far; returns the status.
int kvst_closecurrent(kvexecctx *ctx, kvstreamset *set, bool output, int status);
// Writes out what an output stream holds: the write-out result, or its F_IOERR bit.
int kvst_pendingstatus(kvexecctx *ctx, kvstreamset *set, kvstream *s);

// Puts back the byte just consumed from the current input (the tokenizer's lookahead);
// not possible, and skipped, right after a lone CR that ended the previous block.
void kvst_putback(kvexecctx *ctx, char c);
// Reports a read error (message index and its values) with the stream's location,
// " at (%d,%d) of `%s'" or " at line %d of `%s'"; nothing for an F_SILENT stream.
void kvreadloc(kvexecctx *ctx, kvstream *s, int index, ...);

// Makes stream s (an output stream) the current output; returns the previous one.
// Without a context: message 2 and null. s null: the top-level output numbered `number`.
kvstream *setoutstr(kvexecctx *ctx, int number, kvstream *s);

// Writes a finished message line to the error stream of ctx's set (the runtime's for a
// null context, under the main lock): the formatted writer's result, or
// kvst_noerrstream when the set has no error stream.
inline constexpr int kvst_noerrstream = -2;
int kvst_errout(kvexecctx *ctx, const char *text, size_t length);

// Starts and ends a stream set (the runtime's for a null model); lives with the set.
void kvst_initset(kvstreamset *set, const char *in, const char *out, const char *err);

#endif
