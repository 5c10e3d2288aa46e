// A module's parameter table and the four ways the runtime reaches it: find by name
// (service 0), enumerate (service 4), read and write by number (the unnamed routines
// with codes 0 and 1). Parameter numbers are positions in the table; the values live
// where the module keeps them, reached through its own get and set functions.
#ifndef KVMOD_PARAM_H
#define KVMOD_PARAM_H

#include "kvmod_ni.h"

struct kvmod_param {
  const char *name;
  int typeflags;  // base type (1 integer, 2 real, 3 string, 4 boolean) | KVDSO_PAR_READ | KVDSO_PAR_WRITE
  const char *description;
};

struct kvmod_params {
  const kvmod_param *entries;
  int count;
};

// Reads parameter `number` into *value: 0, or a status of the virtual machine.
typedef int (*kvmod_paramget)(kvexecctx *ctx, void *modctx, int number, kvslot *value);
// Sets parameter `number` from value: 0, or a status after the module's message.
typedef int (*kvmod_paramset)(kvexecctx *ctx, void *modctx, int number, kvslot value);

// Service 0: the number of the parameter named exactly `name`, its type word in
// *typeflags; -1 when there is none.
int kvmod_findparam(const kvmod_params &params, const char *name, int *typeflags);
// Service 4: entry `index` (0 first) into the out cells and index + 1; 0 past the last.
int kvmod_nextparam(const kvmod_params &params, int index, const char **name, const char **description, int *typeflags);
// Routine code 0: replaces the parameter number on top of the stack by its value.
int kvmod_readparam(kvexecctx *ctx, void *modctx, const kvmod_params &params, kvmod_paramget get);
// Routine code 1: pops the parameter number on top and the new value below it.
int kvmod_writeparam(kvexecctx *ctx, void *modctx, const kvmod_params &params, kvmod_paramset set);

#endif
