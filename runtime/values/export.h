/* LP and MPS export of the current problem: the writers, the exportprob internal
 * functions and the module form. Not for sizing or naming (matrix.h). */
#ifndef KAVRI_EXPORT_H
#define KAVRI_EXPORT_H

#include "runtime/values/problem.h"

/* Writers on the context's current output stream. obj: a constraint, the value 1 (the
 * problem's own objective) or null. generated: names _C, _R, _S only. */
void kvwritelp(kvexecctx *ctx, kvlinctr *obj, int generated, int maximise);
void kvwritemps(kvexecctx *ctx, kvlinctr *obj, int generated, int options /* EP_MAX, EP_HEX */);

/* Writes the problem to `file` (default extension "lp" or "mps"), to the current output
 * when file is empty and one is selected, else to the default output: 0, or 13 when the
 * stream cannot be opened (IOERR_OUT set) or closed. */
int kvexportprob(kvexecctx *ctx, int options, const char *file, kvlinctr *obj);
/* Option bits of the letters p, m, s and x (others ignored). */
int kvexportoptions(const char *letters);
/* Module form: option letters. */
int kvniexportprob(kvexecctx *ctx, const char *letters, const char *file, kvlinctr *obj);

/* Internal functions 88 to 92. */
int kvifexportprob(kvexecctx *ctx);    /* 88 */
int kvifexportdef(kvexecctx *ctx);     /* 89 */
int kvifexportfile(kvexecctx *ctx);    /* 90 */
int kvifexportfileobj(kvexecctx *ctx); /* 91 */
int kvifexportopts(kvexecctx *ctx);    /* 92 */

#endif
