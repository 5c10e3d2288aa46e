// The streaming parsers' shared parts: the extra value handed to every model function,
// the binding of the functions array and the call of a bound function.
#ifndef KVXML_XMLSTREAM_H
#define KVXML_XMLSTREAM_H

#include <string>

#include "kvxml.h"
#include "xmlmod.h"

constexpr int XML_NBFCTS = 8;

struct xmlevents {
  kvexecctx *ctx;
  xmlenv env;
  kvslot extra;                 // the caller's value, passed first to every function
  kvprocref *fcts[XML_NBFCTS];  // bound functions by event index, null when not bound
  int status;                   // the status of a failed call, the routine's own, else 0
};

// An argument of an event function: an integer, a real or a text made for the call.
struct xmlarg {
  enum { INT, REAL, TEXT } kind;
  int i;
  double r;
  const char *s;  // null: an absent text
  size_t len;
};

// Checks the extra value and binds the functions for the signatures (one per event
// index, after the extra value's type): 0, or the status after a message.
int xmlbindevents(xmlevents *ev, const char *routine, kvarray *fcts, kvlist *extra, const char *const *signatures);
// Calls the function bound at index with the arguments after the extra value: 0 to go
// on; otherwise the parse stops and *result is the function's result (0 after a failed
// call).
int xmlcallevent(xmlevents *ev, int index, const xmlarg *args, int nargs, int *result);

// xmlparse (1509), xmlattr (1510, 1511), jsonparse (1512).
int xmlparsert(kvexecctx *ctx, void *modctx);
int xmlattrindex(kvexecctx *ctx, void *modctx);
int xmlattrname(kvexecctx *ctx, void *modctx);
int jsonparsert(kvexecctx *ctx, void *modctx);
// The published entry of the JSON reader.
int jsonparsestream(kvexecctx *ctx, void *user, const jsoncallbacks *callbacks);

#endif
