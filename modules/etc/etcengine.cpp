// The diskdata engine: runs one table request.
#include "etcmod.h"

// The table layouts are not read or written yet: a request is refused with a message
// rather than reported as done.
int etcdiskdata(kvexecctx *ctx, etctable *tab) {
  etcfreetable(tab);
  tab->nbread = 0;
  return etcfail(ctx, "ETC: `diskdata' tables cannot be read or written by this version.\n");
}
