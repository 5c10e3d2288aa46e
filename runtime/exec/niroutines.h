// Routines of the native-interface table that exist for modules: object operations by
// type code, naming objects, walking named entities, parameters by name, memory sizes
// and module-routine lookup by name. Other Parts of the runtime call them by these names.
#ifndef KVDA_RUNTIME_EXEC_NIROUTINES_H
#define KVDA_RUNTIME_EXEC_NIROUTINES_H

#include <cstddef>
#include <cstdint>

#include "runtime/exec/kvexec.h"

// Object operations dispatched on the exact type code.
void *kvnewobj(kvexecctx *ctx, int typecode, void *obj);
void kvdelobj(kvexecctx *ctx, int typecode, void *obj);
int kvcopyobj(kvexecctx *ctx, int typecode, void *dst, void *src);
int kvcmpobj(kvexecctx *ctx, int typecode, void *a, void *b);
int kvtypetostr(kvexecctx *ctx, int typecode, void *value, char *buf, int size);
int kvtypefromstr(kvexecctx *ctx, int typecode, void *obj, const char *text, const char **end);
// Index tuple of a module object used as an index of the array (the type's module
// service 20) for mode 0 exists, 1 delete, 2 read, 3 write: 0 filled, 1 no cell (or not
// a module type), negative after the module's message.
int kvniarrind(kvexecctx *ctx, int typecode, void *obj, kvarray *array, int *ndx, int mode);
// 1 defined, 0 not, -1 a basic type code.
int kvvalisset(kvexecctx *ctx, int typecode, void *value);
// Type number of an array, set or list value, own type of a union; -1 otherwise.
int kvgetselftype(void *unused, int typecode, void *obj);
// Names an object (name null: removes its name): 0, -1 null object, -2 type not allowed.
int kvnisetobjattr(kvexecctx *ctx, int typecode, void *obj, void *name);

// Visits every named entity of the n listed type codes (named objects, identifiers of
// every code block, the locals the context's running routine sees): 0 done, 1 stopped
// by a callback, -1 a bad type code or a missing callback.
int kvforeachent(kvexecctx *ctx, int n, const int *typecodes, kventfilter *filters, kventcallback *callbacks,
                 void **data);

// Identifiers by name (hostquery.cpp): the kind word, 0 when unknown; the value in *out.
// Flags bit 0: the model's dictionary only; otherwise, while the model runs, the locals
// seen from `frame` come first. Bit 1: scalars of a basic type give their cell.
int kvfindident(kvmodel *model, const kvframe *frame, const char *name, kvvalue *out, int flags);
// The same from a module, seen from the context's current routine.
int kvfindidentopt(kvexecctx *ctx, const char *name, kvvalue *out, int flags);

// Parameters by name.
// Stores a value into a model parameter: 0, 1 unknown or hidden, 2 not a scalar of a
// basic type.
int kvnisetmodelparam(kvexecctx *ctx, const char *name, kvvalue *v);
int kvnisetparamstr(kvexecctx *ctx, kvdsorec *m, const char *name, int valuetype, const void *value);
int kvnigetparamval(kvexecctx *ctx, kvdsorec *m, const char *name, int *typeflags, kvvalue *out);
// Code of a named routine of a module with this signature and base result type, or -1.
int kvnifinddsofct(kvdsorec *m, const char *name, const char *sig, int type);

// The model's general memory, lengths rounded up to 8.
void *kvniallocmem(kvexecctx *ctx, size_t len, int flags);
void kvnirecyclemem(kvexecctx *ctx, void *p, size_t len);
// Bytes used by the model, its lexicon, a module's context or an object; -1 unknown.
int64_t kvgetmemsize(kvexecctx *ctx, int typecode, void *obj);

#endif
