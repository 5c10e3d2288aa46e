/* Small runtime services: the byte hash of values, the random generators of the runtime
 * and of each model, unique identifiers of a run, the locale directory of a run,
 * interning into the running model's lexicon, and the internal functions of string
 * building, conversions to text, character codes, dates, array-cell existence steps
 * and the is-set test.
 * Not for the values those functions work on (each kind has its own file). */
#ifndef KAVRI_MISC_H
#define KAVRI_MISC_H

#include <cstddef>
#include <cstdint>

#include "runtime/values/valmodel.h"

/* Longest text, in bytes, that the runtime builds. */
inline constexpr uint64_t kvtextmax = 2147483645;

/* Reports "General error in `where' (what)" and returns status 11. */
inline int kvgeneral(kvexecctx *ctx, const char *where, const char *what) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR, where, what);
  return KV_ST_REPORTED;
}

/* The stack has room for one more slot. */
inline bool kvcanpush(const kvexecctx *ctx) { return ctx->sp + 1 < ctx->stackend; }

/* Random generator state: sequence value, last output, shuffle table. A state whose
 * last output is 0 was never seeded. */
struct kvrandstate {
  int32_t seq;
  int32_t last;
  int32_t table[32];
};

/* Seeding and drawing of one generator state (seed not 0). */
void kvrandseed(kvrandstate *st, int seed);
double kvrandnext(kvrandstate *st);

/* The run's locale directory, interned and cached in the context. */
const char *kvlocaledir(kvexecctx *ctx);

/* ---- Internal functions ---- */

int kvif_real2str(kvexecctx *ctx);
int kvif_bool2str(kvexecctx *ctx);
int kvif_charcode(kvexecctx *ctx);
int kvif_currentdate(kvexecctx *ctx);
int kvif_currenttime(kvexecctx *ctx);
int kvif_bldstr(kvexecctx *ctx);
int kvif_existsarrcell(kvexecctx *ctx);
int kvif_existsstep(kvexecctx *ctx);
int kvif_existsstepmask(kvexecctx *ctx);
int kvif_isset(kvexecctx *ctx);

#endif
