// A module's messages: translated in the module's own catalog domain (named after the
// module, opened in the runtime's locale directory) and printed through the runtime's
// dispmsg slot to the run's error stream. Message texts are the catalog keys and carry
// the module's prefix themselves ("SYSTEM: ..."); texts that are not translated (an
// operating-system error) get the prefix from here.
#ifndef KVMOD_MSG_H
#define KVMOD_MSG_H

#include "kvda_const.h"
#include "kvmod_ni.h"
#include "kvnls.h"

struct kvmod_messages {
  const char *prefix;      // "SYSTEM"
  const char *domainname;  // "kvsystem"
  QNLSdomain *domain;      // null until opened, or when no catalog is found
};

// Opens the domain in the runtime's locale directory (from NAME_init, after kvmod_setni).
void kvmod_openmessages(kvmod_messages *m);
// Closes it (from the unload service).
void kvmod_closemessages(kvmod_messages *m);
// The translation of a message text, or the text itself.
const char *kvmod_gettext(const kvmod_messages &m, const char *text);
// Prints "PREFIX: text\n" untranslated.
void kvmod_printraw(kvexecctx *ctx, const kvmod_messages &m, const char *text);

// Prints the translated format with its arguments (runtime printf conventions) and
// returns KV_ST_REPORTED, the status a routine ends with after its message.
template <class... Args>
int kvmod_error(kvexecctx *ctx, const kvmod_messages &m, const char *format, Args... args) {
  kvmod_ni()->dispmsg(ctx, kvmod_gettext(m, format), args...);
  return KV_ST_REPORTED;
}

#endif
