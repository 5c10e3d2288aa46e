// The default input, output and error streams of the runtime and of each model: their
// names, the error stream, and the streams closed at the end of a run or of a set.
// Not for: opening and closing single streams (stream.h).
#ifndef KV_DEFSTREAMS_H
#define KV_DEFSTREAMS_H

#include <cstdint>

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

// Initialisations through the current input (from) or output (to): operation 5 or 6 of
// the stream's driver when it has one, else the text data format. The number of labels
// not transferred; kvinitto gives -1 when the pending output cannot be written.
int kvinitfrom(kvexecctx *ctx, int count, const char **labels, uint32_t *types, void **values, int *counts);
int kvinitto(kvexecctx *ctx, int count, const char **labels, uint32_t *types, void **values);

#endif
