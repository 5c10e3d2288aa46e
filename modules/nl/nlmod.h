// Records of kvnl shared by its sources: the per-run context `nlctx`, the expression value
// `nlctr`, tree nodes and the cells of list nodes, the problem record, the pools they all
// come from, and the operations on trees that the operators and the type services build
// on. Nothing here is seen outside the module.
#ifndef KVNL_NLMOD_H
#define KVNL_NLMOD_H

#include <cstddef>
#include <cstdint>

#include "kvda_const.h"
#include "kvmod_msg.h"
#include "kvmod_ni.h"
#include "kvnl.h"

struct nlnode;
struct nlcell;

// ---- Expression values, nodes and cells (every one a whole number of 8-byte words) ----

// Flag bits of an nlctr value. Bits 0-2 hold the constraint type (CT_UNB .. CT_RNG) and bits
// 16-31 the problem index while NLF_INPROB is set.
inline constexpr uint32_t NLF_TYPE = 0x7;
inline constexpr uint32_t NLF_INPROB = 0x40;
inline constexpr uint32_t NLF_HIDDEN = 0x80;
inline constexpr uint32_t NLF_CHANGED = 0x100;
inline constexpr uint32_t NLF_NAMED = 0x200;
// The root is a sum still to be merged (nlplusdeferred): the value is read through
// nlsettle first.
inline constexpr uint32_t NLF_PENDING = 0x2000;
// Type and row class: what a change of expression clears.
inline constexpr uint32_t NLF_CLEARMASK = 0xfc3f;
inline constexpr int NLF_PROBSHIFT = 16;

// An expression or constraint of a model (4 words); a null root is the zero expression.
struct nlctr {
  uint32_t flags;
  uint32_t refcount;
  uint64_t reserved;
  nlnode *root;
  kvmpvar *defvar;  // the variable this equality defines, when a solver accepted it
};

// A node (3 words). The kind word holds the kind in bits 0-5 and the arity class in bits
// 6-7; A and B hold operands, cells, a variable or a number by kind.
union nlfield {
  nlnode *node;
  nlcell *cell;
  void *ptr;
  kvmpvar *var;
  double num;
};
struct nlnode {
  uint32_t kw;
  uint32_t extra;  // the token index of an external token
  nlfield a;
  nlfield b;
};

enum nlkind : uint32_t {
  NL_CONST = 1,
  NL_TERM = 2,
  NL_NEG = 3,
  NL_SUM = 4,
  NL_PROD = 5,
  NL_DIV = 6,
  NL_IDIV = 7,
  NL_MOD = 8,
  NL_POW = 9,
  NL_POWK = 10,  // A to a constant power in B
  NL_KPOW = 11,  // the constant in B to the power A
  NL_FLOOR = 12,
  NL_CEIL = 13,
  NL_ROUND = 14,
  NL_ABS = 15,
  NL_SQRT = 16,
  NL_EXP = 17,
  NL_LN = 18,
  NL_LOG = 19,
  NL_TAN = 20,
  NL_SIN = 21,
  NL_COS = 22,
  NL_ATAN = 23,
  NL_ASIN = 24,
  NL_ACOS = 25,
  NL_NSUM = 26,
  NL_TOKEN = 27,
  NL_SIGN = 28,
  NL_FMAX = 29,
  NL_FMIN = 30,
  NL_ERF = 31,
  NL_ERFC = 32,
  NL_LIN = 33,
  NL_QUAD = 34,
  NL_PWLIN = 35,
};
inline constexpr uint32_t NL_LEAF = 0x00, NL_UNARY = 0x40, NL_BINARY = 0x80, NL_LIST = 0xC0;
// Kind words the builders write: the kind or'ed with its class.
inline constexpr uint32_t NLKW_NEG = NL_NEG | NL_UNARY;     // 67
inline constexpr uint32_t NLKW_POWK = NL_POWK | NL_UNARY;   // 74
inline constexpr uint32_t NLKW_KPOW = NL_KPOW | NL_UNARY;   // 75
inline constexpr uint32_t NLKW_SUM = NL_SUM | NL_BINARY;    // 132
inline constexpr uint32_t NLKW_PROD = NL_PROD | NL_BINARY;  // 133
inline constexpr uint32_t NLKW_POW = NL_POW | NL_BINARY;    // 137
inline constexpr uint32_t NLKW_NSUM = NL_NSUM | NL_LIST;    // 218
inline constexpr uint32_t NLKW_LIN = NL_LIN | NL_LIST;      // 225
inline constexpr uint32_t NLKW_QUAD = NL_QUAD | NL_LIST;    // 226

inline uint32_t nlkindof(const nlnode *n) { return n->kw & 63; }
inline uint32_t nlclassof(const nlnode *n) { return n->kw & 0xC0; }
inline bool nliskind(const nlnode *n, uint32_t kind) { return n && nlkindof(n) == kind; }

// Cells of list nodes, chained by their first word.
struct nlcell {  // n-ary sum, fmax, fmin (2 words)
  nlcell *next;
  nlnode *expr;
};
struct nlctr;
struct nlctrcell {  // a problem's constraint list (2 words)
  nlctrcell *next;
  nlctr *ctr;
};
struct nlterm {  // linear term list; also an initial value of a problem (3 words)
  nlterm *next;
  kvmpvar *var;
  double coef;
};
struct nlqterm {  // quadratic term list (4 words)
  nlqterm *next;
  kvmpvar *var1;
  kvmpvar *var2;
  double coef;
};
struct nlpoint {  // a point of a piecewise linear function (3 words)
  nlpoint *next;
  double x;
  double y;
};
struct nlpoints {  // the points of a pwlin node (3 words)
  uint32_t header;
  uint32_t pad;
  nlpoint *first;
  nlpoint *last;
};

// One segment of a piecewise-linear function (5 words): coef * var + cst from x onward.
struct nlpws {
  int32_t refcount;
  int32_t pad;
  double x;
  kvmpvar *var;
  double coef;
  double cst;
};

// The nonlinear part of one problem (5 words): the value of type mpproblem.nl.
struct nlprob {
  uint32_t slot;    // its index in the problem table
  uint32_t flags;   // NLP_CHANGED
  nlctrcell *ctrs;  // the attached constraints, one reference each
  nlterm *initvals;
  void *inithookdata;
  void *inithook;
};
inline constexpr uint32_t NLP_CHANGED = 0x1;

// An external token's entry in the token table and the descriptor its solver gave.
using nltokdesc = kvnl_tokdesc;
struct nltokentry {
  void *owner;
  const nltokdesc *desc;
};

static_assert(sizeof(nlctr) == 32 && sizeof(nlnode) == 24 && sizeof(nlcell) == 16 && sizeof(nlterm) == 24 &&
              sizeof(nlqterm) == 32 && sizeof(nlpoint) == 24 && sizeof(nlpoints) == 24 && sizeof(nlpws) == 40 &&
              sizeof(nlprob) == 40);

// Size classes of the pools, in 8-byte words.
inline constexpr int NLW_CELL = 2, NLW_NODE = 3, NLW_TERM = 3, NLW_POINT = 3, NLW_POINTS = 3;
inline constexpr int NLW_CTR = 4, NLW_QTERM = 4, NLW_PWS = 5, NLW_PROB = 5;

// ---- The pools ----

// A block of the pools: 1500 words for objects, the count used, the previous block.
inline constexpr int NL_BLOCKWORDS = 1500;
struct nlblock {
  uint64_t words[NL_BLOCKWORDS];
  uint32_t used;
  uint32_t pad;
  nlblock *prev;
};
static_assert(sizeof(nlblock) == 12016);

// Hooks a solver module installs: the assignment's hook 1 takes over `t := s`, hook 2
// accepts a variable that an equality defines. Nonzero results stop the routine.
typedef int (*nlhook1fn)(kvexecctx *ctx, void *data, nlctr *target, nlctr *source, int linear, int *taken);
typedef int (*nlhook2fn)(kvexecctx *ctx, void *data, int mode, kvmpvar *var, nlctr *ctr, int single, int *accepted);
typedef double (*nlsolvalfn)(void *data, kvmpvar *var);
// A problem's initial-value hook: takes over setinitval(x, v).
typedef int (*nlinithookfn)(kvexecctx *ctx, void *data, kvmpvar *x, double v);

// The per-run context.
struct nlctx {
  int32_t probslot;    // entry of mpproblem.nl in the current problem's component table
  int32_t nlctrtype;   // the model's type code of nlctr
  int32_t nomem;       // sticky: a block could not be allocated in this run
  nlblock *blocks;     // current block, the head of the chain of all blocks
  void *freelists[5];  // one per size class of 1 to 5 words
  nlsolvalfn solvalfn;
  void *solvaldata;
  int32_t nprobs;     // capacity of the problem table
  int32_t freeprob;   // head of its free chain; nprobs or more when the chain is empty
  uintptr_t *probs;   // a problem record, or in a free slot the next free slot
  kvhashmap *locmap;  // constraint -> line index where it was attached
  int32_t ntoks;
  int32_t ntokused;
  nltokentry *toks;
  nlhook1fn hook1fn;
  void *hook1data;
  nlhook2fn hook2fn;
  void *hook2data;
  // Where blocks come from: the process heap; tests put a failing allocator here.
  void *(*blockalloc)(size_t size);
  // The walk stack of evaluations at the solution, kept for the run (an nlwalkstack).
  void *walkstack;
  int32_t walkbusy;
};

// Problem tables never reach 65535 slots, so an index always fits bits 16-31.
inline constexpr int NL_MAXPROBS = 65535;

// ---- Messages ----

extern kvmod_messages nl_messages;
// Prints a message of the module (translated); gives KV_ST_REPORTED.
int nlfail(kvexecctx *ctx, const char *msgid);
// "NL: Internal error (%s).\n" with the routine's name; gives KV_ST_REPORTED.
int nlinternal(kvexecctx *ctx, const char *where);
// "NL: Out of memory error.\n"; gives KV_ST_REPORTED.
int nloutofmemory(kvexecctx *ctx);

// ln 10, computed once by the entry point (the derivative of log divides by it).
double nlln10();

// ---- Pools (nlpool.cpp) ----

// k zero-filled words, or null when memory is exhausted (the message was printed once).
void *nlalloc(kvexecctx *ctx, nlctx *c, int k);
// Gives k words back.
void nlfree(nlctx *c, int k, void *p);
// Frees every block of the run.
void nlfreeblocks(nlctx *c);
size_t nlblockcount(const nlctx *c);
// KV_ST_REPORTED when the pools have run out in this run, else 0.
inline int nlmemstatus(const nlctx *c) { return c->nomem ? KV_ST_REPORTED : KV_ST_OK; }

// ---- Variables ----

// Takes and releases one reference of a decision variable.
void nlvarref(kvexecctx *ctx, kvmpvar *v);
void nlvarrelease(kvexecctx *ctx, kvmpvar *v);

// ---- Trees (nltree.cpp) ----

nlnode *nlnewnode(kvexecctx *ctx, nlctx *c, uint32_t kw);
void nlfreenode(nlctx *c, nlnode *n);
// A deep copy; null for a null tree or when memory ran out (the partial copy is released).
// The copy shares nothing.
nlnode *dupexpr(kvexecctx *ctx, nlctx *c, const nlnode *n);
// Copies share trees: a node's extra word (but a token's) counts its holders beyond the
// first, and a shared node with all below it is read-only.
inline bool nlshared(const nlnode *n) { return n && nlkindof(n) != NL_TOKEN && n->extra != 0; }
// One more holding of a tree (a token node is copied): n itself, or null for a null tree
// or when the copy failed.
nlnode *nlshare(kvexecctx *ctx, nlctx *c, nlnode *n);
// Before a node is changed in place: a shared *slot is replaced by a node of its own with
// the same fields, its operands shared one level down. False when the pools ran out
// (*slot unchanged).
bool nlown(kvexecctx *ctx, nlctx *c, nlnode **slot);
// Before a whole tree is changed in place: every shared part below *slot is replaced by
// a deep copy. False when memory ran out (the tree stays as it was, partly copied).
bool nlprivate(kvexecctx *ctx, nlctx *c, nlnode **slot);
// Releases one holding of a tree: its nodes with their cells and variable references go
// with the last holder.
void delexpr(kvexecctx *ctx, nlctx *c, nlnode *n);
void delpoints(kvexecctx *ctx, nlctx *c, nlpoints *p);
// Bytes a tree uses, and a problem record with what only it holds.
int64_t treememsize(const nlnode *n);
int64_t probmemsize(const nlprob *p);

// ---- Values and problems (nltypes.cpp) ----

// A new value: reference count 1, no flags, no root; null when the pools ran out.
nlctr *nlnewctr(kvexecctx *ctx, nlctx *c);
// Drops one reference (the delete service of nlctr); null is accepted.
void nlrelease(kvexecctx *ctx, nlctx *c, nlctr *e);
// Clears type and row class and marks the value changed.
inline void nlclearflags(nlctr *e) { e->flags = (e->flags & ~NLF_CLEARMASK) | NLF_CHANGED; }
inline uint32_t nlprobindex(const nlctr *e) { return e->flags >> NLF_PROBSHIFT; }
// The mpproblem.nl record of the current problem, or null.
nlprob *nlcurprob(kvexecctx *ctx, const nlctx *c);
// Marks changed the problem whose index a value in a problem carries.
void nlmarkprob(nlctx *c, const nlctr *e);
int attachctr(kvexecctx *ctx, nlctx *c, nlctr *e, nlprob *prob);
// Empties the constraint list of a problem record.
void detachctrs(kvexecctx *ctx, nlctx *c, nlprob *p);
// Number of points after normalisation, or 0 after the message.
int chkpoints(kvexecctx *ctx, nlctx *c, nlpoints *p);

void *nlctrcreate(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
void nlctrdelete(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
int nlctrcopy(kvexecctx *ctx, void *cv, void *dst, void *src, int typeinfo);
void *nlpwscreate(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
void nlpwsdelete(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
int nlpwscopy(kvexecctx *ctx, void *cv, void *dst, void *src, int typeinfo);
void *nlprobnew(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
void nlprobdel(kvexecctx *ctx, void *cv, void *obj, int typeinfo);
int nlprobcopy(kvexecctx *ctx, void *cv, void *dst, void *src, int mode);

// ---- Arithmetic (nlarith.cpp, nlsum.cpp) ----

nlnode *mkconst(kvexecctx *ctx, nlctx *c, double v);
nlnode *mkterm(kvexecctx *ctx, nlctx *c, kvmpvar *x, double a);
nlterm *mkltlin(kvexecctx *ctx, nlctx *c, kvmpvar *x, double a);
nlqterm *mkqterm(kvexecctx *ctx, nlctx *c, nlnode *n);
// Turns a term node in place into a linear term list of one cell; false when the pools
// ran out (the node is unchanged).
bool termtolist(kvexecctx *ctx, nlctx *c, nlnode *n);
int isqterm(const nlnode *n);
int isscalable(const nlnode *n, double f);
inline bool nlislinear(const nlnode *n) { return n && (nlkindof(n) == NL_TERM || nlkindof(n) == NL_LIN); }
int scaleexpr(kvexecctx *ctx, nlctx *c, nlnode **cell, double f);
// a's root becomes a new node (kind word kw) over the roots of a and b; b is released.
// KV_ST_REPORTED when the pools ran out (a keeps its root).
int joinroots(kvexecctx *ctx, nlctx *c, nlctr *a, nlctr *b, uint32_t kw);
int splitsum(nlctx *c, nlnode *n, nlnode **k, nlnode **l, nlnode **q, nlnode **r);
nlnode *addconst(kvexecctx *ctx, nlctx *c, nlnode *c1, nlnode *c2);
nlnode *addlin(kvexecctx *ctx, nlctx *c, nlnode *l1, nlnode *l2);
nlnode *addquad(kvexecctx *ctx, nlctx *c, nlnode *q1, nlnode *q2);
nlnode *addnl(kvexecctx *ctx, nlctx *c, nlnode *r1, nlnode *r2);
nlcell *sumtolist(kvexecctx *ctx, nlctx *c, nlnode *n, nlcell **last);
// The sum of two values as the operator `+` makes it (operands taken over); *result may
// be null (the zero expression).
int nlplus(kvexecctx *ctx, nlctx *c, nlctr *a, nlctr *b, nlctr **result);
// The same for the operator's result handed back to the model. When the list that the
// sum would merge into is shared with a copy, the merge would have to copy it first; the
// result then holds both operands under a kind-4 node, marked NLF_PENDING, and the merge
// waits for the value's next reader (nlsettle). The assignment of such a value releases
// the target's old tree first, so `e := e + f` merges into e's list in place.
int nlplusdeferred(kvexecctx *ctx, nlctx *c, nlctr *a, nlctr *b, nlctr **result);
// Merges a sum that nlplusdeferred left pending (nothing for any other value): status.
int nlsettle(kvexecctx *ctx, nlctx *c, nlctr *e);
// A linear constraint as a value (into, when given, takes it); null for a null or empty
// untyped one, or when the pools ran out.
nlctr *linctrtonl(kvexecctx *ctx, nlctx *c, kvlinctr *l, nlctr *into);

// ---- Routines (nlops.cpp, nldiv.cpp) ----

int nlopcopy(kvexecctx *, void *);
int nlopfromlin(kvexecctx *, void *);
int nlopzero(kvexecctx *, void *);
int nlopone(kvexecctx *, void *);
int nlopassign(kvexecctx *, void *);
int nlopassignreal(kvexecctx *, void *);
int nlopassignlin(kvexecctx *, void *);
int nlopstatement(kvexecctx *, void *);
int nlopneg(kvexecctx *, void *);
int nlopsum(kvexecctx *, void *);
int nlopsumlin(kvexecctx *, void *);
int nlopaddto(kvexecctx *, void *);
int nlopaddreal(kvexecctx *, void *);
int nlopaddlin(kvexecctx *, void *);
int nlopsubfrom(kvexecctx *, void *);
int nlopsubreal(kvexecctx *, void *);
int nlopsublin(kvexecctx *, void *);
int nlopprod(kvexecctx *, void *);
int nlopprodlin(kvexecctx *, void *);
int nlopprodll(kvexecctx *, void *);
int nlopprodvv(kvexecctx *, void *);
int nloppow(kvexecctx *, void *);
int nloppowlinbase(kvexecctx *, void *);
int nloppowlinexp(kvexecctx *, void *);
int nloppowreal(kvexecctx *, void *);
int nloppowll(kvexecctx *, void *);
int nloppowlinreal(kvexecctx *, void *);
int nloppowreallin(kvexecctx *, void *);
int nloppowrealexp(kvexecctx *, void *);
int nloppowvarreal(kvexecctx *, void *);
template <int K>
int divexpr(kvexecctx *, void *);
template <int K>
int divexprl(kvexecctx *, void *);
template <int K>
int divlexpr(kvexecctx *, void *);
template <int K>
int divll(kvexecctx *, void *);
template <int T>
int mkctr(kvexecctx *, void *);
template <int T>
int mkctrl(kvexecctx *, void *);
template <int T>
int mklctr(kvexecctx *, void *);

// ---- Functions, fmax/fmin and piecewise-linear nodes (nlfunc.cpp, nlpwlin.cpp) ----

// The function a constant argument of a function node folds with.
typedef double (*nlfoldfn)(double);
// A new value (reference count 1) holding f folded or a node of kind k over a copy of the
// argument's tree; the argument is not touched. Null when the pools ran out.
nlctr *mkfunc(kvexecctx *ctx, nlctx *c, uint32_t k, nlfoldfn f, const nlctr *arg);
nlctr *mkfuncc(kvexecctx *ctx, nlctx *c, uint32_t k, nlfoldfn f, kvlinctr *arg);
// fmax (k = NL_FMAX) or fmin (NL_FMIN) of two values as a new value; the operands are not
// touched. Null only when the pools ran out (check c->nomem).
nlctr *fminmax2(kvexecctx *ctx, nlctx *c, uint32_t k, const nlctr *a, const nlctr *b);
// Adds one argument (a copy of e) to a list node of kind k: 0, or 1 when memory ran out.
int addminmaxarg(kvexecctx *ctx, nlctx *c, nlnode *list, const nlnode *e);
// Appends a point unless it repeats the last one: 0, or 1 when memory ran out.
int addpoint(kvexecctx *ctx, nlctx *c, nlpoints *p, double x, double y);
// The expression of the function of x through the points (P taken over); null with
// *failed set when the points are refused or memory ran out.
nlnode *mkpwlin(kvexecctx *ctx, nlctx *c, kvmpvar *x, nlpoints *p, bool *failed);
// fmax/fmin of a first value and the elements of a list after `after` (null: all):
// a new value in *result (null for a null first value and no more); status.
int fminmaxv(kvexecctx *ctx, nlctx *c, uint32_t k, const nlctr *first, kvlist *rest, void *after, nlctr **result);
// fmax/fmin of the elements of a list; status (an empty list is refused).
int fminmaxl(kvexecctx *ctx, nlctx *c, uint32_t k, kvlist *list, nlctr **result);
inline bool nlisconst(const nlnode *n) { return !n || nlkindof(n) == NL_CONST; }
inline double nlconstof(const nlnode *n) { return n ? n->a.num : 0.0; }

// ---- Routines of functions, fmax/fmin and pwlin (nlfunc.cpp, nlpwlin.cpp) ----

// Whether an argument of a routine is an nlctr or a linctr converted for the call.
enum class nlform { value, linear };
template <uint32_t K>
int nlopfunc(kvexecctx *, void *);
template <uint32_t K>
int nlopfuncc(kvexecctx *, void *);
template <uint32_t K, nlform A, nlform B>
int nlopminmax2(kvexecctx *, void *);
template <uint32_t K, nlform A>
int nlopminmaxv(kvexecctx *, void *);
template <uint32_t K>
int nlopminmaxl(kvexecctx *, void *);
int nloppwspoints(kvexecctx *, void *);
int nloppwslopes(kvexecctx *, void *);
int nloppwsegments(kvexecctx *, void *);
int nlopsegcopy(kvexecctx *, void *);
int nlopsegment(kvexecctx *, void *);

// ---- Constraint attributes, solution and initial values (nlattr.cpp) ----

int nlopsettype(kvexecctx *, void *);
int nlopgettype(kvexecctx *, void *);
int nlopsethidden(kvexecctx *, void *);
int nlopishidden(kvexecctx *, void *);
int nlopsetname(kvexecctx *, void *);
int nlopgetsol(kvexecctx *, void *);
int nlopsetinitval(kvexecctx *, void *);
int nlopcopysoltoinit(kvexecctx *, void *);
int nlopclearinitvals(kvexecctx *, void *);
// The value of a tree at the solution (the solver's values when it installed a function):
// an exit code of the evaluation, with the failing operation's name after a math error.
int nlevalsolution(kvexecctx *ctx, nlctx *c, const nlnode *root, double *value, const char **errname);
void nlfreewalkstack(nlctx *c);
// The table published for solver modules, in slot order.
extern const kvnl_table nlpublished;

// ---- Operand stack ----

inline nlctx *nlc(void *cv) { return static_cast<nlctx *>(cv); }
// Operand k as it lies on the stack, and as a value to read (a pending sum merged).
inline nlctr *nlrawarg(kvexecctx *ctx, int k) { return static_cast<nlctr *>(kvmod_arg(ctx, k).p); }
inline nlctr *nlarg(kvexecctx *ctx, nlctx *c, int k) {
  nlctr *e = nlrawarg(ctx, k);
  nlsettle(ctx, c, e);  // a failure sets the pools' flag, which the routine reports
  return e;
}

#endif
