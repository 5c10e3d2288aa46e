// The default input, output and error streams of the runtime and of each model: their
// names, the error stream, and the streams closed at the end of a run or of a set.
// Not for: opening and closing single streams (stream.h).
#ifndef KV_DEFSTREAMS_H
#define KV_DEFSTREAMS_H

#include "kvda_rt.h"

struct kvmodel;

// Sets up the stream set of a model (null: the runtime's) with the runtime's default
// names and opens its error stream: 0, or nonzero when none could be opened.
int kvinitstreams(kvmodel *model);
// Closes every stream of the set, the error stream last.
void kvendstreams(kvmodel *model);
// Closes what a run left open except the error stream, which it returns.
kvstream *kvcloseuserstreams(kvexecctx *ctx);
// Opens `name` as the set's error stream in place of the current one: 0, or 1 when the
// open failed (the old error stream stays).
int kvseterrstream(kvmodel *model, const char *name);

#endif
