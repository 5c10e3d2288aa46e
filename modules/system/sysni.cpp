// kvsystem's messages: translated in its domain and printed as data, so that a catalog's
// '%' can never become a directive.
#include "sysni.h"

kvmod_messages sys_messages = {"SYSTEM", "kvsystem", nullptr};

void sysmsg(kvexecctx *ctx, const char *msgid) { kvmod_ni()->dispmsg(ctx, "%s", kvmod_gettext(sys_messages, msgid)); }

int sysfail(kvexecctx *ctx, const char *msgid) {
  sysmsg(ctx, msgid);
  return kSysStop;
}
