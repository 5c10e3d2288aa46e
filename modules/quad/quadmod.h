// Records of kvquad shared by its sources: the per-run context with its term pool, the
// expression record `qexprec` and its terms, the term-list operations the operators, the
// export and the solver table build on. Nothing here is seen outside the module.
#ifndef KVQUAD_QUADMOD_H
#define KVQUAD_QUADMOD_H

#include <cstddef>
#include <cstdint>

#include "kvda_const.h"
#include "kvda_rt.h"
#include "kvmod_msg.h"
#include "kvmod_ni.h"
#include "kvquad.h"

// One term c * v1 * v2 (one pool slot). Keys are ordered: v1 before v2 in creation order,
// null first, so a constant is (null, null) and a linear term (null, x).
struct qterm {
  double coef;
  kvmpvar *v1;
  kvmpvar *v2;
  qterm *next;
};

// A value of type qexp (one pool slot): a sorted prefix with unique keys from head to
// lastsorted, then `count` unsorted terms whose keys lie strictly between the head's and
// the last sorted term's.
struct qexprec {
  qterm *head;
  qterm *lastsorted;
  int32_t refcount;
  int32_t count;
  uint32_t loaded;  // taken by a solver module; in-place changes reset it
  uint32_t pad;
};
static_assert(sizeof(qterm) == 32 && sizeof(qexprec) == 32);

// A block of the pool: 200 slots of four words, the count used, the previous block.
inline constexpr int QBLOCKSLOTS = 200;
struct qblock {
  uint64_t slots[QBLOCKSLOTS][4];
  uint32_t used;
  uint32_t pad;
  qblock *prev;
};
static_assert(sizeof(qblock) == 6416);

// Bounds of the unsorted tail (qe_maxunsorted).
inline constexpr int QMINUNSORTED = 256;
inline constexpr int QMAXUNSORTED = 131072;

// The per-run context.
struct quadcontext {
  kvmpvar **vars;  // the array last handed out by quadprepare, or null
  int32_t maxunsorted;
  int32_t pad;
  void *freelist;  // slots given back, chained through their first word
  qblock *current;
  // Where blocks come from: the process heap; tests put a failing allocator here.
  void *(*blockalloc)(size_t size);
  // Scratch of the batch merges, kept for the run (heap memory): the slots to write the
  // merged list into and the contents of terms read out of theirs, room for `mergecap`
  // of each.
  qterm **mergeslots;
  void *mergecontents;
  size_t mergecap;
  // Where that scratch comes from: the process heap; tests put a failing one here.
  void *(*scratchrealloc)(void *block, size_t size);
};

// ---- Messages (quadframe.cpp) ----

extern kvmod_messages quad_messages;
// Prints a message of the module (translated); gives KV_ST_REPORTED.
int qfail(kvexecctx *ctx, const char *msgid);
int qoutofmemory(kvexecctx *ctx);

// qe_maxunsorted as a value is set: 256 at least, 131072 at most, else a multiple of 512.
int qroundunsorted(int64_t value);

// ---- Pool (quadpool.cpp) ----

inline quadcontext *qctx(void *cv) { return static_cast<quadcontext *>(cv); }
// A term with one new reference of each variable, or null after the out-of-memory message.
qterm *qnewterm(kvexecctx *ctx, quadcontext *c, double coef, kvmpvar *v1, kvmpvar *v2);
// Releases the term's variables and gives the slot back; null is ignored.
void qfreeterm(kvexecctx *ctx, quadcontext *c, qterm *t);
// A new empty record with one reference, or null after the message.
qexprec *qnewrec(kvexecctx *ctx, quadcontext *c);
void qfreerec(quadcontext *c, qexprec *e);
// Frees the variable array, every block and the context.
void qfreecontext(quadcontext *c);
size_t qblockcount(const quadcontext *c);

// ---- Term lists (quadterms.cpp) ----

// Whether key (a1, a2) comes before key (b1, b2).
bool qkeyless(const kvmpvar *a1, const kvmpvar *a2, const kvmpvar *b1, const kvmpvar *b2);
inline bool qtermless(const qterm *a, const qterm *b) { return qkeyless(a->v1, a->v2, b->v1, b->v2); }
inline bool qsamekey(const qterm *a, const qterm *b) { return a->v1 == b->v1 && a->v2 == b->v2; }
inline bool qisquad(const qterm *t) { return t->v1 != nullptr; }
inline bool qisconst(const qterm *t) { return t->v2 == nullptr; }

// 0, or 1 when no term could be allocated.
int qaddterm(kvexecctx *ctx, quadcontext *c, qexprec *e, double coef, kvmpvar *a, kvmpvar *b);
void qsortterms(kvexecctx *ctx, quadcontext *c, qexprec *e);
// Moves every term of b into a; b is left empty. 0, or 1 when a term could not be allocated.
int qmergeinto(kvexecctx *ctx, quadcontext *c, qexprec *a, qexprec *b);
void qappendunsorted(kvexecctx *ctx, quadcontext *c, qexprec *a, qterm *chain, int n);
void qclear(kvexecctx *ctx, quadcontext *c, qexprec *e);
// Removes zero terms, registers the variables in map (when given); quadratic + linear count.
int qcollectvars(kvexecctx *ctx, quadcontext *c, qexprec *e, kvhashmap *map, int *nquad);
// 0, or KV_ST_REPORTED when memory ran out (the partial copy keeps the list invariant).
int qcopyterms(kvexecctx *ctx, quadcontext *c, qexprec *dst, const qexprec *src);
// Drops one reference (the delete service); null is accepted.
void qrelease(kvexecctx *ctx, quadcontext *c, qexprec *e);
// Sorts the tail when there is one.
inline void qsorted(kvexecctx *ctx, quadcontext *c, qexprec *e) {
  if (e && e->count > 0) qsortterms(ctx, c, e);
}

void *qexpnew(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
void qexpdel(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
int qexpcopy(kvexecctx *ctx, void *cv, void *dst, void *src, int typeinfo);

// ---- Routines (quadops.cpp, quadexport.cpp, quadsolver.cpp) ----

int qopcopy(kvexecctx *, void *);
int qopzero(kvexecctx *, void *);
int qopassign(kvexecctx *, void *);
int qopassignlin(kvexecctx *, void *);
int qopsum(kvexecctx *, void *);
int qopsumlin(kvexecctx *, void *);
int qopprod(kvexecctx *, void *);
int qopprodlin(kvexecctx *, void *);
int qopprodll(kvexecctx *, void *);
int qopprodvv(kvexecctx *, void *);
int qoppow(kvexecctx *, void *);
int qoppowlin(kvexecctx *, void *);
int qoppowvar(kvexecctx *, void *);
int qopneg(kvexecctx *, void *);
int qopdiv(kvexecctx *, void *);
int qopaddto(kvexecctx *, void *);
int qopaddlin(kvexecctx *, void *);
int qopsubfrom(kvexecctx *, void *);
int qopsublin(kvexecctx *, void *);
int qexportprob(kvexecctx *, void *);
int qexportprobname(kvexecctx *, void *);
int qgetsol(kvexecctx *, void *);

// The value of e at the current solution (0 without one).
double qevalsol(kvexecctx *ctx, quadcontext *c, qexprec *e);
// The published table (service 5).
extern const kvquad_table quad_table;

// ---- Operand stack ----

inline qexprec *qarg(kvexecctx *ctx, int k) { return static_cast<qexprec *>(kvmod_arg(ctx, k).p); }

#endif
