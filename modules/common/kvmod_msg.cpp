// A module's message domain and the printing of its messages.
#include "kvmod_msg.h"

void kvmod_openmessages(kvmod_messages *m) {
  // A domain already open is kept, so repeated calls open it once.
  if (!m->domain) m->domain = QNLSopenmsgdom(m->domainname, kvmod_ni()->getlocaledir());
}

void kvmod_closemessages(kvmod_messages *m) {
  if (m->domain) QNLSclosemsgdom(m->domain);
  // Null lets a second close do nothing and a later open succeed afresh.
  m->domain = nullptr;
}

const char *kvmod_gettext(const kvmod_messages &m, const char *text) { return QNLSgettext(m.domain, text); }

void kvmod_printraw(kvexecctx *ctx, const kvmod_messages &m, const char *text) {
  // The text is an argument, so its '%' is never a directive.
  kvmod_ni()->dispmsg(ctx, "%s: %s\n", m.prefix, text ? text : "");
}
