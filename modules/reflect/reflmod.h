// kvreflect's shared declarations: the per-run context, the error and iterator records,
// the module's messages, and the helpers that the identifier, call and array routines
// share (type lookups, union binding, error values).
#ifndef KVREFLECT_REFLMOD_H
#define KVREFLECT_REFLMOD_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvmod_msg.h"
#include "kvmod_ni.h"

// Per-run context: type codes looked up once, and the record-type cache.
struct reflcontext {
  int32_t anycode;   // the model's code of `any`, 0 until first needed
  int32_t itercode;  // the model's code of `iterator`, 0 until first needed
  int32_t ntypes;    // slots of rectypes (one more than the model's type count)
  char anyfmt[12];   // "%" and anycode in three hexadecimal digits, as signatures write it
  void **rectypes;   // per type code: null (not looked at), kNotRecord, or a reflrecinfo
};

// A soft failure a model can test; null means success. Values outlive the routine that
// made them (a model keeps them in globals), so they come from the model's memory,
// never from the call-scoped memory of the execution context.
struct reflerror {
  int32_t nref;
  int32_t code;
  const char *msg;  // interned; null when there is none
};

// Iterator state bits.
constexpr uint16_t ITERST_ONCELL = 0x1;
constexpr uint16_t ITERST_SPARSE = 0x2;
constexpr uint16_t ITERST_DONE = 0x4;

// An iterator over the cells of one array. The index tuple is inline up to two
// dimensions, else an array of its own in the model's memory.
struct refliter {
  int32_t nref;
  uint16_t dims;
  uint16_t state;
  kvarray *array;  // one reference held; null when free
  union {
    int32_t inl[2];
    int32_t *ext;
  } ndx;
};
static_assert(sizeof(refliter) == 24 && sizeof(reflerror) <= 24, "both records share one allocation size");
constexpr size_t kReflRecordSize = 24;

inline int32_t *iterindices(refliter *it) { return it->dims > 2 ? it->ndx.ext : it->ndx.inl; }
// Bytes of an out-of-line index array of dims dimensions (0 when inline).
inline size_t iterndxbytes(int dims) { return dims > 2 ? (static_cast<size_t>(dims) * 4 + 7) & ~size_t{7} : 0; }

// Record-field table of one record type, in the model's memory.
struct reflrecinfo {
  int32_t count;
  const char **names;  // interned
  uint16_t *types;
  uint16_t *numbers;  // the runtime's field numbers
  size_t bytes;       // the allocation, for giving it back
};

extern kvmod_messages refl_messages;

// The native-interface table.
inline const kvnitable *ni() { return kvmod_ni(); }
// Drops n argument slots of a routine; a function's result then goes into the slot
// returned (the deepest argument's).
inline kvslot *dropargs(kvexecctx *ctx, int n) {
  kvslot *result = &kvmod_arg(ctx, n - 1);
  kvmod_top(ctx) = result;
  return result;
}
// The value of a slot as a value cell.
inline kvvalue valueof(const kvslot &s) {
  kvvalue v{};
  static_assert(sizeof v == sizeof s);
  std::memcpy(&v, &s, sizeof v);
  return v;
}

// Prints a message of the module (translated); returns the status a routine ends with.
template <class... Args>
int reflfail(kvexecctx *ctx, const char *format, Args... args) {
  return kvmod_error(ctx, refl_messages, format, args...);
}
// Prints "REFLECT: %s.\n" around an already translated text; returns status 11.
int reflfailtext(kvexecctx *ctx, const char *text);

// Error values.
reflerror *reflnewerror(kvexecctx *ctx, int code, const char *text);
// Stores in *result a new error value with the code and the translated message format
// filled with up to two integers.
void reflseterror(kvexecctx *ctx, kvslot *result, int code, const char *format, int a = 0, int b = 0);
void refldelerror(kvexecctx *ctx, reflerror *e);
// What an error value used as a statement does: status 0 or 11 after its message.
int refldiscard(kvexecctx *ctx, reflerror *e);

// Type helpers.
inline int typekind(int t) { return t & 0xf000; }
inline int typebase(int t) { return t & 0xfff; }
// The definition type word of a type of the model (property 2), or 0.
int refltypedef(kvexecctx *ctx, int type);
// The name of a type (property 0), or null.
const char *refltypename(kvexecctx *ctx, int type);
// The code of `any` (cached); 0 or less without one, printed when report is set.
int reflanycode(kvexecctx *ctx, reflcontext *rc, bool report);
// The code of `iterator` (cached); 0 or less without one, after the message.
int reflitercode(kvexecctx *ctx, reflcontext *rc);
// Whether the type word is a routine reference or names a type defined as one.
bool reflisroutine(kvexecctx *ctx, int type);
// findidentopt with scalar constants read through their reference.
int reflfind(kvexecctx *ctx, const char *name, kvvalue *out);
// The record-field table of a record type, or null.
const reflrecinfo *reflrecinfo_of(kvexecctx *ctx, reflcontext *rc, int type);
// Gives back the record-type cache (at the run's end).
void reflfreerectypes(kvexecctx *ctx, reflcontext *rc);
// Empties the union and binds it to value under type (setunref); null value of an
// object type leaves it empty. False when the binding failed.
bool reflbindunion(kvexecctx *ctx, kvunion *u, int type, kvvalue *value);

// Iterators (shared with the type services).
void reflattach(kvexecctx *ctx, refliter *it, kvarray *array);
void refldetach(kvexecctx *ctx, refliter *it);
int reflarrindex(kvexecctx *ctx, void *modctx, void *obj, int type, kvarray *array, int *ndx, int mode);
int refliterstr(kvexecctx *ctx, void *modctx, void *obj, char *buf, int size, int typeinfo);
int reflitercopy(kvexecctx *ctx, void *modctx, void *dst, void *src, int typeinfo);
void refliterdelete(kvexecctx *ctx, void *modctx, void *obj, int typeinfo);
int64_t reflitermemory(const refliter *it);

// Calls: the signature matcher. dst has room for n * 2 + 1 slots; on a match it holds
// the arguments (the first in the highest used slot, the last in dst[0]), *used the
// number of slots, and *rest the list made for a `*` parameter (null when none).
int reflmarshal(kvexecctx *ctx, reflcontext *rc, int n, const char *sig, kvlist *args, kvslot *dst, int *used,
                kvlist **rest);

// Routines, by concern.
int reflfindident(kvexecctx *ctx, void *mc);
int reflfindidenttyped(kvexecctx *ctx, void *mc);
int reflfindidentall(kvexecctx *ctx, void *mc);
int reflgetannidentsset(kvexecctx *ctx, void *mc);
int reflgetannidentslist(kvexecctx *ctx, void *mc);
int reflgetannotationsarr(kvexecctx *ctx, void *mc);
int reflgetannotationslist(kvexecctx *ctx, void *mc);
int reflgetallidents(kvexecctx *ctx, void *mc);
int reflgetallparams(kvexecctx *ctx, void *mc);
int reflgetsignature(kvexecctx *ctx, void *mc);
int reflgetnbargs(kvexecctx *ctx, void *mc);
int reflgetrettype(kvexecctx *ctx, void *mc);
int reflgeteltypeset(kvexecctx *ctx, void *mc);
int reflgeteltypelist(kvexecctx *ctx, void *mc);
int reflgeteltypearr(kvexecctx *ctx, void *mc);
int refltesttype(kvexecctx *ctx, void *mc);
int reflgetallfields(kvexecctx *ctx, void *mc);
int reflgetfieldname(kvexecctx *ctx, void *mc);
int reflgetfieldtype(kvexecctx *ctx, void *mc);
int reflfindfield(kvexecctx *ctx, void *mc);
int reflgetfieldval(kvexecctx *ctx, void *mc);
int reflsetfieldval(kvexecctx *ctx, void *mc);
bool refltesttypemask(int t, int mask);

int reflcallprocargs(kvexecctx *ctx, void *mc);
int reflcallproc0(kvexecctx *ctx, void *mc);
int reflcallfuncargs(kvexecctx *ctx, void *mc);
int reflcallfunc0(kvexecctx *ctx, void *mc);
int reflcallprocnamed(kvexecctx *ctx, void *mc);
int reflcallprocnamed0(kvexecctx *ctx, void *mc);
int reflcallfuncnamed(kvexecctx *ctx, void *mc);
int reflcallfuncnamed0(kvexecctx *ctx, void *mc);

int reflgetarrval(kvexecctx *ctx, void *mc);
int reflgetarrvaliter(kvexecctx *ctx, void *mc);
int reflsetarrval(kvexecctx *ctx, void *mc);
int reflsetarrvaliter(kvexecctx *ctx, void *mc);
int refldelcell(kvexecctx *ctx, void *mc);
int refldelcelliter(kvexecctx *ctx, void *mc);
int reflexists(kvexecctx *ctx, void *mc);
int reflexistsiter(kvexecctx *ctx, void *mc);
int reflinititer(kvexecctx *ctx, void *mc);
int reflinititermode(kvexecctx *ctx, void *mc);
int reflgetstatus(kvexecctx *ctx, void *mc);
int reflnextcell(kvexecctx *ctx, void *mc);
int reflgetindices(kvexecctx *ctx, void *mc);
int reflsetindices(kvexecctx *ctx, void *mc);

#endif
