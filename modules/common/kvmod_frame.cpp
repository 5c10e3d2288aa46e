// The common body of a module's entry point.
#include "kvmod_frame.h"

int kvmod_start(const void *const *nitable, const kvmod_frame &frame, int *ifversion, int *version,
                kvdsointer **table) {
  kvmod_setni(nitable);
  *ifversion = frame.ifversion;
  *version = frame.version;
  *table = frame.table;
  if (frame.messages) kvmod_openmessages(frame.messages);
  return 0;
}
