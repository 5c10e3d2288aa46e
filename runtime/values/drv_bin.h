// The `bin` driver: the portable binary data format's tokens, the driver handle and its
// label routines, the writer (drv_bin.cpp) and the reader (drv_binread.cpp) of
// initialisations blocks. Not for the raw or callback drivers.
#ifndef KAVRI_DRV_BIN_H
#define KAVRI_DRV_BIN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvda.h"
#include "kvda_ni.h"
#include "kvda_rt.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/values/arrays.h"
#include "runtime/values/sets.h"

// Tag kinds (bits 5-7) and control codes of the format.
enum : uint8_t {
  KVBIN_SMALLINT = 0x00,
  KVBIN_NEGINT = 0x20,
  KVBIN_INT = 0x40,
  KVBIN_DATA = 0x60,
  KVBIN_REAL = 0x80,
  KVBIN_STRING = 0xA0,
  KVBIN_BOOL = 0xC0,
  KVBIN_CTRL = 0xE0,
};
enum : int {
  KVBIN_NIL = 0,
  KVBIN_LABEL = 1,
  KVBIN_GOPEN = 2,
  KVBIN_GCLOSE = 3,
  KVBIN_TOPEN = 4,
  KVBIN_TCLOSE = 5,
  KVBIN_UNDEF = 6,
};

// Handle flags.
enum : unsigned {
  KVBINH_WRITE = 1,
  KVBINH_APPEND = 2,
  KVBINH_SINGLE = 4,
};

struct kvbinhandle;
// Label routines: open returns nonzero when the label's value can be transferred.
using kvbinlabelopen = int (*)(kvexecctx *ctx, unsigned *flags, const char *label);
using kvbinlabelclose = int (*)(kvexecctx *ctx, unsigned flags);

struct kvbinhandle {
  unsigned flags;
  kvbinlabelopen labelopen;
  kvbinlabelclose labelclose;
};

// Longest encodings of a number token.
inline constexpr size_t kvbinintmax = 5;
inline constexpr size_t kvbinrealmax = 9;

// Canonical encodings into a buffer; the number of bytes.
size_t kvbin_encint(uint8_t *out, int32_t v);
size_t kvbin_encreal(uint8_t *out, double x);

// Token writers on the current output stream.
void kvbin_putint(kvexecctx *ctx, int32_t v);
void kvbin_putctrl(kvexecctx *ctx, int code);
// A string (base KVBIN_STRING) or data (KVBIN_DATA) token of `length` bytes.
void kvbin_putbytes(kvexecctx *ctx, uint8_t base, const char *bytes, size_t length);

// Options of the binary data drivers' names and labels.
struct kvbinopts {
  bool append = false, noindex = false, all = false, align = false, noalign = false;
  bool slengthset = false;
  long slength = 0;
};
// Length of the option word at p with its value, 0 when p holds no option; records it.
size_t kvbin_option(const char *p, kvbinopts *opts);
// Parses the leading options of a driver or label name; returns the stream name that
// follows them. `label`: every option must be followed by ",".
const char *kvbin_options(const char *name, bool label, kvbinopts *opts);
// Opens a label's stream (empty name: none) for reading or writing: nonzero when opened.
int kvbin_openlabel(kvexecctx *ctx, bool write, bool append, const char *stream);
// Closes a label's stream.
int kvbin_closelabel(kvexecctx *ctx, bool write);
// Fills in the label routines of the handle's mode (single stream: sets the flag too).
void kvbin_setroutines(kvbinhandle *h);
// Field list of a record type word: at base + (tw >> 22).
inline const uint32_t *kvbin_fieldlist(const uint32_t *base, uint32_t tw) { return base + (tw >> 22); }
// Offset 0 names no field list: a group's values carry none, so their records have
// no external form.
inline bool kvbin_hasfieldlist(uint32_t tw) { return (tw >> 22) != 0; }
// A field word or element word as a scalar type word: bits 13-21 cleared, bit 12 set.
inline uint32_t kvbin_fieldscalar(uint32_t f) { return (f & ~0x3fe000u) | 0x1000u; }
// An item's type word with its kind set to scalar (bits 13-16 cleared, bit 12 set).
inline uint32_t kvbin_elemword(uint32_t t) { return (t & ~0x1e000u) | 0x1000u; }
inline uint32_t kvbin_kind(uint32_t t) { return t & 0xf000u; }

// The arrays of a group (a list of arrays); an element that is not an array is the fatal
// "Internal error in `where' (wrong type)".
std::vector<kvarray *> kvbin_grouparrays(kvexecctx *ctx, kvlist *l, const char *where);

// The row merge of a group of arrays: the tuples present in at least one array (with
// `all`: every tuple of each array's index space) in ascending order, compared over the
// first array's dimensions. row(tuple, here) is called once per row, here(j) giving
// array j's own tuple when it has the row's tuple, else null; false stops the merge.
template <typename Row>
void kvbin_grouprows(const std::vector<kvarray *> &arrays, bool all, Row row) {
  size_t m = arrays.size();
  if (m == 0) return;
  int n = arrays[0]->nbdim;
  int stride = n;  // each array fills its own dimensions
  for (kvarray *a : arrays) stride = std::max(stride, static_cast<int>(a->nbdim));
  std::vector<int> tuples(m * static_cast<size_t>(stride)), rt(static_cast<size_t>(n));
  std::vector<char> done(m);
  auto at = [&](size_t j) { return tuples.data() + j * static_cast<size_t>(stride); };
  for (size_t j = 0; j < m; j++)
    done[j] = (all ? KVDAgetfirstarrentry(arrays[j], at(j)) : KVDAgetfirstarrtruentry(arrays[j], at(j))) != 0;
  for (;;) {
    const int *low = nullptr;
    for (size_t j = 0; j < m; j++)
      if (!done[j] && (!low || KVDAcmpindices(n, at(j), low) < 0)) low = at(j);
    if (!low) return;
    std::copy(low, low + n, rt.begin());
    std::vector<char> sits(m);
    for (size_t j = 0; j < m; j++) sits[j] = !done[j] && KVDAcmpindices(n, at(j), rt.data()) == 0;
    if (!row(rt.data(), [&](size_t j) -> const int * { return sits[j] ? at(j) : nullptr; })) return;
    for (size_t j = 0; j < m; j++)
      if (sits[j])
        done[j] = (all ? KVDAgetnextarrentry(arrays[j], at(j)) : KVDAgetnextarrtruentry(arrays[j], at(j))) != 0;
  }
}

// A read value's position in its set (a dynamic set takes it): 0, or 11 after
// message 1003.
inline int kvbin_setndx(kvexecctx *ctx, kvset *s, kvvalue *v, int *ndx) {
  if (kvgetsetndx(ctx, s, v, ndx) == 0) return 0;
  kverror(ctx, KVMSG_1003_TRYING_MODIFY_FINALIZED_OR);
  return 11;
}

// Holds the index tables of index sets 2 to n while tuples are written with their
// index values; released from the last to the second.
struct kvbin_ndxtabs {
  kvexecctx *ctx;
  kvset **sets;
  int n;
  kvbin_ndxtabs(kvexecctx *c, kvset **s, int nb) : ctx(c), sets(s), n(nb) {
    for (int k = 1; k < n; k++) kvgetsetndxtab(ctx, sets[k]);
  }
  ~kvbin_ndxtabs() {
    for (int k = n - 1; k >= 1; k--) kvrelsetndxtab(ctx, sets[k]);
  }
  kvbin_ndxtabs(const kvbin_ndxtabs &) = delete;
  kvbin_ndxtabs &operator=(const kvbin_ndxtabs &) = delete;
};

// Writes one value (type word t, pointer to the value or its cell, field-list base d).
void kvbin_writeval(kvexecctx *ctx, uint32_t t, void *v, const uint32_t *d);

// A token of the callback protocol (cb driver), read by the same value reader.
struct kvbintok {
  int kind;   // KVBINTOK_*
  int32_t i;  // control code or integer
  double r;
  const char *text;  // string: its bytes (length i)
};
enum : int { KVBINTOK_CTRL = 0, KVBINTOK_INT = 1, KVBINTOK_REAL = 2, KVBINTOK_STRING = 3 };
// Reads one value of type word t from complete callback tokens into target: 0, or 11
// after a message. *used receives the number of tokens consumed.
int kvbin_readtokens(kvexecctx *ctx, const kvbintok *toks, size_t n, size_t *used, uint32_t t, void *target,
                     const uint32_t *types);

// Number of items still pending (value pointer not null).
int kvbin_pending(int count, void *const *values);
// What a writer gets for an item: its pointer, or for a scalar of a type of the type
// table the object put into `cell`.
void *kvbin_itemvalue(uint32_t t, void *item, kvvalue *cell);

// Results of one item's transfer in kvbin_eachlabel.
enum : int { KVBIN_DONE = 0, KVBIN_SKIP = 1, KVBIN_STOP = 2 };
// Runs the pending items through label routines: open the label (not opened: the item
// stays pending), transfer(i, flags), close; a done item's pointer becomes null. A
// stop or a failed close ends the block. With counts (reading): nbread + 1 for a done
// item, nbread for the one that ended the block. Returns the pending count.
template <typename Transfer>
int kvbin_eachlabel(kvexecctx *ctx, unsigned hflags, kvbinlabelopen open, kvbinlabelclose close, int count,
                    const char **labels, void **values, int *counts, Transfer transfer) {
  for (int i = 0; i < count; i++) {
    if (!values[i]) continue;
    unsigned flags = hflags;
    if (!open(ctx, &flags, labels[i])) continue;
    int r = transfer(i, flags);
    int closed = close(ctx, flags);
    if (r == KVBIN_STOP || closed != 0) {
      if (counts) counts[i] = ctx->nbread;
      break;
    }
    if (r != KVBIN_DONE) continue;
    if (counts) counts[i] = ctx->nbread + 1;
    values[i] = nullptr;
  }
  return kvbin_pending(count, values);
}

// Operations 5 and 6.
int kvbin_initfrom(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values,
                   int *counts);
int kvbin_initto(kvexecctx *ctx, void *handle, int count, const char **labels, uint32_t *types, void **values);

extern kviodrvop kvdrv_binops[];
// The raw driver (drv_raw.cpp).
extern kviodrvop kvdrv_rawops[];
// The cb driver (drv_cb.cpp).
extern kviodrvop kvdrv_cbops[];

#endif
