// A module's parameter table and the four ways the runtime reaches it: find by name
// (service 0), enumerate (service 4), read and write by number (the unnamed routines
// with codes 0 and 1). Parameter numbers are positions in the table; the values live
// where the module keeps them, reached through its own get and set functions, which are
// all a module writes:
//   const kvmod_params sys_params = {kList, kCount, get, set, &sys_messages,
//                                    "SYSTEM: Wrong control parameter number.\n"};
//   {"", 0, 0, 1, "i", kvmod_getparam<sys_params>}, {"", 1, 0, 2, "i", kvmod_setparam<sys_params>},
//   {KVDSO_SVC_FINDPARAM, kvmod_service(kvmod_findparamsvc<sys_params>)}, ...
#ifndef KVMOD_PARAM_H
#define KVMOD_PARAM_H

#include "kvmod_msg.h"
#include "kvmod_ni.h"

struct kvmod_param {
  const char *name;
  int typeflags;  // base type (1 integer, 2 real, 3 string, 4 boolean) | KVDSO_PAR_READ | KVDSO_PAR_WRITE
  const char *description;
};

// Reads parameter `number` into *value: 0, or a status of the virtual machine.
typedef int (*kvmod_paramget)(kvexecctx *ctx, void *modctx, int number, kvslot *value);
// Sets parameter `number` from value: 0, or a status after the module's message.
typedef int (*kvmod_paramset)(kvexecctx *ctx, void *modctx, int number, kvslot value);

struct kvmod_params {
  const kvmod_param *entries;
  int count;
  kvmod_paramget get;  // called only for numbers of the table that may be read
  kvmod_paramset set;  // called only for numbers of the table that may be written
  const kvmod_messages *messages;
  const char *wrongnumber;  // the module's "PREFIX: Wrong control parameter number.\n"
};

// Service 0: the number of the parameter named exactly `name`, its type word in
// *typeflags; -1 when there is none.
int kvmod_findparam(const kvmod_params &params, const char *name, int *typeflags);
// Service 4: entry `index` (0 first) into the out cells and index + 1; 0 past the last.
int kvmod_nextparam(const kvmod_params &params, int index, const char **name, const char **description, int *typeflags);
// Routine code 0: replaces the parameter number on top of the stack by its value. A
// number outside the table, or one without the access asked for, gets the module's
// message and KV_ST_REPORTED.
int kvmod_readparam(kvexecctx *ctx, void *modctx, const kvmod_params &params);
// Routine code 1: the parameter number on top and the new value below it leave the stack
// once the value is set; a refused one leaves them, as a refused read leaves its number.
int kvmod_writeparam(kvexecctx *ctx, void *modctx, const kvmod_params &params);

// The four of them in the shapes of the description table, for one module's table.
template <const kvmod_params &P>
int kvmod_findparamsvc(const char *name, int *typeflags, int, kvexecctx *, void *) {
  return kvmod_findparam(P, name, typeflags);
}
template <const kvmod_params &P>
int kvmod_nextparamsvc(int index, const char **name, const char **description, int *typeflags) {
  return kvmod_nextparam(P, index, name, description, typeflags);
}
template <const kvmod_params &P>
int kvmod_getparam(kvexecctx *ctx, void *modctx) {
  return kvmod_readparam(ctx, modctx, P);
}
template <const kvmod_params &P>
int kvmod_setparam(kvexecctx *ctx, void *modctx) {
  return kvmod_writeparam(ctx, modctx, P);
}

#endif
