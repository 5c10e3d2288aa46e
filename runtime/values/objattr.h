/* The model's object-attribute map: one entry per object address, holding either the
 * source location of a posted constraint (kind 0) or an attribute given by the model
 * (kind = the object's type code). Not for the objects' own flags beyond the bit that
 * says an entry exists. */
#ifndef KAVRI_OBJATTR_H
#define KAVRI_OBJATTR_H

#include <cstdint>

#include "runtime/foundation/kvstate.h"

/* An attribute entry. Location entries (kind 0) are only 12 bytes long: their value is
 * the int at offset 8. Other entries keep a pointer-sized value (a name is a text). */
struct kvobjattr {
  int32_t kind;
  int32_t unused;
  intptr_t value;
};
static_assert(sizeof(kvobjattr) == 16);

inline constexpr int32_t kvobjattrloc = 0; /* kind of a recorded source location */

/* Records (type code, value) for the object, or removes its entry when value is 0:
 * 0 done, -2 when the type takes no attribute (or the object is null). */
int kvsetobjattr(kvexecctx *ctx, int code, void *object, intptr_t value);
/* Records (kind, value) for the object without marking the object itself (types whose
 * objects carry no mark). */
void kvputobjattr(kvexecctx *ctx, int32_t kind, const void *object, intptr_t value);
/* The object's entry, or null. */
const kvobjattr *kvgetobjattr(const kvexecctx *ctx, const void *object);
/* Removes the object's entry from the model's object-attribute map, if any. */
void kvdropobjattr(kvexecctx *ctx, const void *object);

#endif
