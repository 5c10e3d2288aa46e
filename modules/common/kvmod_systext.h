// kvsystem's texts as other modules read and fill them: the run's binding of kvsystem's
// published table, made once by the reset service, and its text entries behind plain
// calls. Without kvsystem in the model (or before the binding) every call answers as for
// an empty text.
#ifndef KVMOD_SYSTEXT_H
#define KVMOD_SYSTEXT_H

#include "kvmod_ni.h"
#include "kvsystem.h"

struct kvmod_systext {
  const kvsys_table *table;  // kvsystem's published table
  void **ctxcell;            // the cell of kvsystem's per-run context in this run
};

// Binds the run's kvsystem (from the reset service): whether the model uses it.
bool kvmod_bindsystext(kvexecctx *ctx, kvmod_systext *out);
inline bool kvmod_hassystext(const kvmod_systext &s) { return s.table && s.ctxcell; }

// The length of a text in bytes; 0 for the null text.
int kvmod_textlen(kvexecctx *ctx, const kvmod_systext &s, kvsystext *t);
// Its characters, not necessarily ended by a zero byte; "" for the null text. They move
// when kvsystem compacts its texts: read them before making another text.
const char *kvmod_textchars(kvexecctx *ctx, const kvmod_systext &s, kvsystext *t);
// The text resized to n bytes: its buffer to fill, or null.
char *kvmod_textbuffer(kvexecctx *ctx, const kvmod_systext &s, kvsystext *t, int n);

#endif
