// The forms of kvjobs' routines as the routine table names them: one function per
// parameter list, and the text forms, which hand their `text` arguments to the string
// form as temporary zero-terminated copies released on every path.
#ifndef KVJOBS_JOBSFORMS_H
#define KVJOBS_JOBSFORMS_H

#include "jobsmod.h"

// Runs string form F of N arguments with the arguments named by Mask (bit k: argument
// k, the first on top) replaced by copies of their texts.
template <kvdsofctfn F, int N, unsigned Mask = (1u << N) - 1>
int jobstextform(kvexecctx *ctx, void *cv) {
  jobstextargs copies(ctx, jctx(cv));
  for (int k = 0; k < N; ++k)
    if (Mask & (1u << k)) {
      kvslot &slot = kvmod_arg(ctx, k);
      slot.p = const_cast<char *>(copies.copy(static_cast<kvsystext *>(slot.p)));
    }
  return F(ctx, cv);
}

int jobscompile1(kvexecctx *ctx, void *cv);
int jobscompile2(kvexecctx *ctx, void *cv);
int jobscompile3(kvexecctx *ctx, void *cv);
int jobscompile7(kvexecctx *ctx, void *cv);
int jobsload2(kvexecctx *ctx, void *cv);
int jobsload6(kvexecctx *ctx, void *cv);
int jobsloadclone(kvexecctx *ctx, void *cv);
int jobsloadself(kvexecctx *ctx, void *cv);
int jobsrun1(kvexecctx *ctx, void *cv);
int jobsrun2(kvexecctx *ctx, void *cv);
int jobsrun2text(kvexecctx *ctx, void *cv);

int jobswait0(kvexecctx *ctx, void *cv);
int jobswait1(kvexecctx *ctx, void *cv);
int jobswaitfor1(kvexecctx *ctx, void *cv);
int jobswaitfor2(kvexecctx *ctx, void *cv);
int jobswaitfor3(kvexecctx *ctx, void *cv);
int jobswaitfor4(kvexecctx *ctx, void *cv);
int jobswaitforend1(kvexecctx *ctx, void *cv);
int jobswaitforend2(kvexecctx *ctx, void *cv);
int jobsgetfromid(kvexecctx *ctx, void *cv);
int jobsgetclass(kvexecctx *ctx, void *cv);
int jobsgetvalue(kvexecctx *ctx, void *cv);
int jobsgetfromuid(kvexecctx *ctx, void *cv);
int jobsgetfromgid(kvexecctx *ctx, void *cv);

// setmodpar(t, name, value) by the value's kind; "_t": the name as a text.
int jobssetmodparint(kvexecctx *ctx, void *cv);
int jobssetmodparreal(kvexecctx *ctx, void *cv);
int jobssetmodparbool(kvexecctx *ctx, void *cv);
int jobssetmodparstr(kvexecctx *ctx, void *cv);
int jobssetmodpartext(kvexecctx *ctx, void *cv);
int jobssetmodparint_t(kvexecctx *ctx, void *cv);
int jobssetmodparreal_t(kvexecctx *ctx, void *cv);
int jobssetmodparbool_t(kvexecctx *ctx, void *cv);
int jobssetmodparstr_t(kvexecctx *ctx, void *cv);
int jobssetmodpartext_t(kvexecctx *ctx, void *cv);
int jobsresetmodpartext(kvexecctx *ctx, void *cv);

int jobsgetannidentsself(kvexecctx *ctx, void *cv);
int jobsgetannotationsself(kvexecctx *ctx, void *cv);
int jobsgetannotationslistself(kvexecctx *ctx, void *cv);

#endif
