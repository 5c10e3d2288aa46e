/* Matrix generation: which constraints become rows and which variables columns (sizing),
 * the active column numbering of a model, names of columns, rows and sets, loading the
 * column-wise matrix into a solver module and the solver modules' native-interface calls.
 * Not for writing files (export.cpp) nor for the problem record itself (problem.h). */
#ifndef KAVRI_MATRIX_H
#define KAVRI_MATRIX_H

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "runtime/values/problem.h"

#define KVPB_NAMED 0x800u     /* names are made */
#define KVPB_GENNAMES 0x1000u /* ... generated names only */
#define KVPB_NOIDENT 0x2000u  /* ... and no identifier gave one */

/* The objective argument 1 of the solver and export calls: the problem's own. */
inline bool kvisownobj(const kvlinctr *o) { return reinterpret_cast<uintptr_t>(o) == 1; }
inline kvlinctr *kvresolveobj(kvproblem *p, kvlinctr *o) { return kvisownobj(o) ? p->objective : o; }

/* Clears p's matrix data (status 0); its solver stays attached. */
void kvclearmatdata(kvexecctx *ctx, kvproblem *p);
/* Makes p's column numbering the model's active one when p's matrix is current. */
void kvactivatenum(kvexecctx *ctx, kvproblem *p);
/* Sizes p's matrix for objective obj (or null) and the null-terminated extra variables
 * (or null); with force, always from scratch. */
void cptsizmat(kvexecctx *ctx, kvproblem *p, kvlinctr *obj, kvmpvar **extra, int force);

/* Bound-form constraint as it acts on its variable: the type once the sign of the
 * coefficient is taken into account, the value from the constant term and the value
 * from the range term. False when the constraint has no variable. */
struct kvboundval {
  kvmpvar *var;
  int type;
  double value;
  double range;
};
bool kvctrbound(const kvlinctr *c, kvboundval *b);

/* Native interface of solver modules (slot numbers in the comments). */
int kvloadmat(kvexecctx *ctx, kvlinctr *obj, kvmpvar **extra, int options, const kvsolveriface *iface,
              void *solverctx);                                                     /* 131 */
int kvreordercols(kvexecctx *ctx, kvmatdesc *desc, const int *order);               /* 132 */
int kvgetvarnum(kvexecctx *ctx, kvmpvar *v);                                        /* 133 */
int kvgetsolver(kvexecctx *ctx, void **iface, void **solverctx);                    /* 134 */
void kvgetmatsize(kvexecctx *ctx, int *cols, int *rows, int *sets, int *ents);      /* 135 */
int kvgetnextcol(kvexecctx *ctx, int iter, kvmpvar **var, int *column);             /* 136 */
kvlinctr *kvgetnextrow(kvexecctx *ctx, kvlinctr *prev, kvlinctr **out, int *row);   /* 137 */
void kvmakenames(kvexecctx *ctx, kvlinctr *obj, kvmpvar **extra, int generated);    /* 138 */
const char *kvgetmatname(kvexecctx *ctx, int kind, int index);                      /* 139 */
void kvsetsolstatus(kvexecctx *ctx, unsigned status, double objval);                /* 141 */
kvmpvar *kvgeterrvar(kvexecctx *ctx);                                               /* 143 */
void kvunloadmat(kvexecctx *ctx);                                                   /* 144 */
int kvsetsolver(kvexecctx *ctx, const kvsolveriface *iface, void *solverctx);       /* 145 */
kvlinctr *kvgetnextset(kvexecctx *ctx, kvlinctr *prev, kvlinctr **out, int *index); /* 146 */
void *kvgeterrentity(kvexecctx *ctx, int *kind);                                    /* 152 */
int kvchkobjchange(kvexecctx *ctx, kvlinctr *c, int mode);                          /* 166 */
int kvsetcoefcb(kvexecctx *ctx, kvcoefcb fn, void *data);                           /* 168 */

/* Names of p's columns, rows and sets (p sized and named). A null table or entry stands
 * for the generated name "_C", "_R" or "_S" followed by the position + 1, made into text
 * only when asked for: kvpbname() makes and keeps it (with those of the empty entries
 * near it), writers format it (kvgenname). */
void kvpbmakenames(kvexecctx *ctx, kvproblem *p, kvlinctr *obj, kvmpvar **extra, int generated);
/* The kept name of entry `index` of kind 0 (columns), 1 (rows) or 2 (sets) of a named p;
 * it stays valid while p's names last (until they are made again or p's matrix goes). */
const char *kvpbname(kvproblem *p, int kind, int index);

/* The decimal digits of 0 to 99, two by two. */
struct kvdigitpairtable {
  char text[200];
  constexpr kvdigitpairtable() : text() {
    for (int i = 0; i < 100; i++) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
inline constexpr kvdigitpairtable kvdigitpairs{};

/* The number of decimal digits of n. */
inline int kvdecimallength(uint32_t n) {
  return 1 + (n >= 10) + (n >= 100) + (n >= 1000) + (n >= 10000) + (n >= 100000) + (n >= 1000000) + (n >= 10000000) +
         (n >= 100000000) + (n >= 1000000000);
}

/* The 8 bytes that kvputdecimal8 writes for n (below 10^8), as one little-endian word:
 * the digits, then zeros. The four digit pairs are made side by side, where a conversion
 * pair by pair waits for each division before the next (the writers name millions of
 * columns). */
inline uint64_t kvdecimal8word(uint32_t n) {
  static_assert(std::endian::native == std::endian::little);
  const uint32_t high = n / 10000, low = n % 10000;
  const uint32_t pairs[4] = {high / 100, high % 100, low / 100, low % 100};
  uint64_t word = 0;  // put together in a register: pairs stored apart and read back as one word wait
  for (int k = 0; k < 4; k++) {
    uint16_t pair;
    std::memcpy(&pair, kvdigitpairs.text + 2 * pairs[k], 2);
    word |= uint64_t{pair} << (16 * k);
  }
  const int length = kvdecimallength(n);
  return length == 8 ? word : word >> (8 * (8 - length));  // the leading zeros out
}

/* Writes n (below 10^8) in decimal at text, which has 8 bytes, zeros after the digits;
 * returns the end of the digits. */
inline char *kvputdecimal8(char *text, uint32_t n) {
  const uint64_t word = kvdecimal8word(n);
  std::memcpy(text, &word, 8);
  return text + kvdecimallength(n);
}

inline constexpr int kvgennamesize = 16;
/* Writes the generated name of entry `index` of a kind, with its terminating 0, to
 * text (kvgennamesize bytes, any of which it may change); returns its length. */
inline int kvgenname(char *text, int kind, int index) {
  text[0] = '_';
  text[1] = "CRS"[kind];
  const uint32_t number = static_cast<uint32_t>(index) + 1;
  char *end = number < 100000000 ? kvputdecimal8(text + 2, number)
                                 : std::to_chars(text + 2, text + kvgennamesize - 1, number).ptr;
  *end = 0;
  return static_cast<int>(end - text);
}

/* The generated name of one entry after another, kept as two little-endian words (bytes
 * 0-7 and 8-15, zeros after the text) that go to their place whole; the next entry's name
 * is this one with its last digit one more. The words stay apart in the record: side by
 * side, the compiler reads them back as one 16-byte block, which waits each time for the
 * two stores just made to reach the cache (the processor cannot hand them on to the wider
 * read). */
class kvgennamewords {
 public:
  /* To the name of entry `index` of a kind. */
  void make(int kind, int index) {
    const uint32_t number = static_cast<uint32_t>(index) + 1;
    if (number >= 100000000) {
      char text[kvgennamesize] = {};
      length_ = kvgenname(text, kind, index);
      std::memcpy(&low_, text, 8);
      std::memcpy(&high_, text + 8, 8);
      return;
    }
    const uint64_t digits = kvdecimal8word(number);  // zeros after the digits: the terminator
    low_ = uint64_t{'_'} | uint64_t(uint8_t("CRS"[kind])) << 8 | digits << 16;
    high_ = digits >> 48;
    length_ = 2 + kvdecimallength(number);
  }
  /* To the name of the next entry; false when it needs one more digit (make it then). */
  bool step() {
    for (int k = length_ - 1; k >= 2; k--) {
      uint64_t &w = word(k);
      const int shift = 8 * (k % 8);
      if (((w >> shift) & 0xff) != '9') {
        w += uint64_t{1} << shift;
        return true;
      }
      w -= uint64_t{'9' - '0'} << shift;
    }
    return false;
  }
  /* Puts the name at p, which has kvgennamesize bytes (all of them written, its zero
   * among them); returns the end of the text. */
  char *put(char *p) const {
    std::memcpy(p, &low_, 8);
    std::memcpy(p + 8, &high_, 8);
    return p + length_;
  }

 private:
  uint64_t &word(int k) { return k < 8 ? low_ : high_; }
  uint64_t low_ = 0;
  int length_ = 0;
  uint64_t high_ = 0;
};

#endif
