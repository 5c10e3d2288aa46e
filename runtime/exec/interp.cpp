// The virtual machine's interpreter loop, kvexecproc: one routine of a loaded model on
// an execution context. One fetch and one table dispatch per instruction; the hot state
// (instruction pointer, stack top, locals) lives in locals of the loop and goes back to
// the context only around calls and slow paths. Everything rare (math errors, calls'
// statuses, the end of a run, locations) is a separate function.
// Not for: mathematical functions (mathfunc.cpp), calls outside the loop (calls.cpp),
// locations and stack dumps (location.cpp).
#include <alloca.h>
#include <pthread.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "platform/kvplat_stack.h"
#include "runtime/exec/codefuse.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/foundation/messages.h"
#include "runtime/values/arrays.h"
#include "runtime/values/linexpr.h"
#include "runtime/values/records.h"
#include "runtime/values/refs.h"

namespace {

constexpr int32_t kIntMin = INT32_MIN;
constexpr size_t kNativeMargin = 256 * 1024;  // room kept for callees and message output
constexpr size_t kAreaMargin = 32;            // slots a new stack area has beyond its routine's

inline int32_t ival(const kvslot &s) { return static_cast<int32_t>(s.i); }
inline void setival(kvslot &s, int32_t v) { s.i = v; }  // canonical: sign-extended
inline int32_t wrap(uint32_t v) { return static_cast<int32_t>(v); }

// Real comparisons with the run's tolerance; NaN makes all of them false (ne true).
inline bool req(double a, double b, double tol) { return a == b || __builtin_fabs(a - b) <= tol; }
inline bool rlt(double a, double b, double tol) { return a < b && b - a > tol; }
inline bool rle(double a, double b, double tol) { return a <= b || a - b <= tol; }

template <typename T>
inline T loadcell(const void *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
inline void storecell(void *p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Whether `need` more bytes of native stack below the current frame stay above the limit.
inline bool nativeRoom(kvexecctx *ctx, size_t need) {
  if (__builtin_expect(!ctx->nativelow, 0)) ctx->nativelow = kvplat::stacklow(kNativeMargin);
  return kvplat::stackroom(static_cast<const char *>(ctx->nativelow), need);
}

// Position of the context memory (what kvnextmemblk gives, without the call).
inline void *memMark(const kvmeman *mm) { return mm->current ? mm->current->freepos : nullptr; }

// Code offset of a word for messages: its index in the block, else its address.
unsigned codeOffset(const kvcodeblock *block, const uint32_t *at) {
  if (block && at >= block->code && at <= block->code + block->codewords)  // the word after counts
    return static_cast<unsigned>(at - block->code);
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(at));
}

// Message 53 with the header's offset in the code block holding it.
__attribute__((noinline, cold)) int badHeader(kvexecctx *ctx, const uint32_t *hdr) {
  const kvcodeblock *holder = nullptr;
  if (const kvmodel *m = ctx->model)
    for (int i = 0; i < m->nblocks && !holder; ++i) {
      const kvcodeblock *b = &m->blocks[i];
      if (hdr >= b->code && hdr < b->code + b->codewords) holder = b;
    }
  kverror(ctx, KVMSG_53_MISSING_PROCEDURE, codeOffset(holder, hdr));
  return KV_ST_BADPROC;
}

__attribute__((noinline, cold)) int tooDeep(kvexecctx *ctx) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR, "vima", "routine calls nested too deeply");
  return KV_ST_REPORTED;
}

// Integer division by zero: the message and the substituted value.
__attribute__((noinline, cold)) int divZero(kvexecctx *ctx, kvslot *below) {
  kverror(ctx, KVMSG_51_DIVISION_ZERO);
  setival(*below, INT32_MAX);
  return KV_ST_MATH;
}
__attribute__((noinline, cold)) int divZeroReal(kvexecctx *ctx) {
  kverror(ctx, KVMSG_51_DIVISION_ZERO);
  return KV_ST_MATH;
}

// Truncation of a real; NaN and reals outside the integer range give INT32_MIN, as the
// compiler's constant conversion does.
inline int32_t toint(double r) {
  if (r > -2147483649.0 && r < 2147483648.0) return static_cast<int32_t>(r);
  return kIntMin;
}

inline int32_t idiv(int32_t a, int32_t b) { return b == -1 ? wrap(0u - static_cast<uint32_t>(a)) : a / b; }

// setctrl: a refused value gives warning 55 with the parameter's name.
__attribute__((noinline)) void setCtrl(kvexecctx *ctx, int number) {
  if (kvsetctrlpar(ctx, number) == 0) return;
  const char *name = nullptr, *deftext = nullptr;
  int type = 0;
  if (kvnextctrlpar(number, &name, &deftext, &type) == 0 || !name) name = "?";
  kverror(ctx, KVMSG_55_INVALID_SETTING_PARAMETER_IGNORED, name);
}

// A status returned by a call: 0 when the run goes on.
__attribute__((noinline)) int callStatus(kvexecctx *ctx, int status) {
  if (status == KV_ST_STREAM && (ctx->flags & KVCTX_IOCTRL)) {
    if (ctx->iostatus == 0) ctx->iostatus = 3;
    return KV_ST_OK;
  }
  if (status == KV_ST_MATH && (ctx->flags & KVCTX_MATHCTRL)) return KV_ST_OK;
  return status;
}

// Whether a line marker stops for the debugger.
inline bool debugStop(const kvexecctx *ctx, const kvframe *frame, uint32_t w, const uint32_t *ip) {
  return (w & KVLINE_BREAK) || ctx->stepmode == 1 || (ctx->stepmode == 2 && frame == ctx->stepframe) ||
         ip == ctx->runto;
}

// Line marker beyond recording the line: debugger stop, stop request, constraint
// locations. 0 to go on.
__attribute__((noinline)) int lineSlow(kvexecctx *ctx, kvframe *frame, uint32_t w, const uint32_t *ip) {
  if (debugStop(ctx, frame, w, ip)) return KV_ST_DBGSTOP;
  if (kvstopreq(ctx->model)) return KV_ST_STOPPED;
  if (ctx->flags & KVCTX_RECLOC) ctx->curline = frame->block->baseline + frame->line;
  return KV_ST_OK;
}

// A jump table: the operand designates the inline block of integers holding it (its
// header word, or its first data word). Null when the selector or the target is out of
// range, which valid code never asks for.
__attribute__((noinline)) const uint32_t *jumpTable(const kvcodeblock *block, uint32_t op, int32_t sel) {
  const uint32_t *code = block->code;
  uint32_t n = block->codewords, first;
  if (op < n && kvdata_is(code[op]) && kvi_type(code[op]) == KVDATA_INT)
    first = op + 1;
  else if (op >= 1 && op <= n && kvdata_is(code[op - 1]) && kvi_type(code[op - 1]) == KVDATA_INT)
    first = op;
  else
    return nullptr;
  uint32_t len = kvi_param(code[first - 1]);
  if (sel < 0 || static_cast<uint32_t>(sel) >= len || first + len > n) return nullptr;
  uint32_t target = code[first + sel];
  return target < n ? code + target + 1 : nullptr;
}

// ---- Fast paths of the internal functions every loop round calls ----
// A loop index is read as the element of its set at the round's index, and an array
// cell through its indices: each an internal function call per use. For the common
// cases (a range set, a dense or block array, indices in range) the answer is a few
// loads, so the interpreter loop gives it without the call; anything else, including
// every case that reports an error, goes through the internal function as before.

// Whether s is a range set holding index x, whose element there is x itself; false when
// the internal function must answer.
inline bool rangeHolds(const kvset *s, int32_t x) {
  if (!s || kvsetishashed(s) || kvtwbase(s->type) != KV_TYP_INT) return false;
  return static_cast<uint64_t>(int64_t{x} - s->first) < s->size;  // below first: huge
}

constexpr int kQuickDims = 8;  // block arrays of more dimensions take the call

// Cell of the array on top at the indices below it (dimension 0 nearest the top), as
// the dense or block access methods find it; null when the internal function must
// answer.
inline char *quickCell(const kvslot *top) {
  const auto *a = static_cast<const kvarray *>(top->p);
  if (!a) return nullptr;
  if (a->row == KVARR_DENSE) {
    if (!a->storage) return nullptr;
    uint32_t off = 0;
    for (int d = 0; d < a->nbdim; d++) {
      const kvset *s = a->sets[d];
      const int64_t k = int64_t{ival(top[-1 - d])} - s->first;
      if (static_cast<uint64_t>(k) >= s->size) return nullptr;  // below first: huge
      off = off * s->size + static_cast<uint32_t>(k);
    }
    return static_cast<char *>(a->storage) + uint64_t{off} * kvarrcellsize(kvarrbase(a));
  }
  if (a->row == KVARR_BLOCK && a->nbdim <= kQuickDims) {
    int tuple[kQuickDims];
    for (int d = 0; d < a->nbdim; d++) tuple[d] = ival(top[-1 - d]);
    return kvblockcell(a, tuple);
  }
  return nullptr;
}

// Reads of a dense array of objects that step through it at a fixed distance (a sum
// down a column of `x(i, j)`: a row of cells apart) meet a cache miss for the cell and
// then one for the object it points to, each waiting for the other, and the hardware
// does not follow steps that cross pages. Noting the last cell read and the step, the
// interpreter fetches the cell some steps ahead and the object of a nearer one, whose
// cell came in by then. Addresses are compared as integers: the cells ahead may lie
// beyond the array, and only those inside it are read.
class CellStride {
 public:
  // The cell of array a was read.
  void note(const kvarray *a, const char *cell) {
    if (a->row != KVARR_DENSE || !kvarrhasobjs(a)) return;
    const auto at = reinterpret_cast<uintptr_t>(cell);
    if (a != array_) {
      array_ = a;
      step_ = 0;
    } else if (const uintptr_t step = at - last_; step == step_ && step != 0) {
      if (step <= kFollowedStep) {  // cell by cell forwards: the hardware follows it
        last_ = at;
        return;
      }
      __builtin_prefetch(reinterpret_cast<const void *>(at + kCellsAhead * step));
      const uintptr_t near = at + kObjectsAhead * step;
      const auto cells = reinterpret_cast<uintptr_t>(a->storage);
      if (near - cells < bytes_of(a)) __builtin_prefetch(loadcell<void *>(reinterpret_cast<const void *>(near)));
    } else {
      step_ = step;
    }
    last_ = at;
  }

 private:
  static constexpr uintptr_t kCellsAhead = 32, kObjectsAhead = 12;  // steps; measured at N = 1000 to 2000
  static constexpr uintptr_t kFollowedStep = 64;                    // bytes: a cache line
  static uintptr_t bytes_of(const kvarray *a) { return sizeof(void *) * uintptr_t{a->count}; }  // dense: its cells
  const kvarray *array_ = nullptr;
  uintptr_t last_ = 0;
  uintptr_t step_ = 0;
};

// Cell of the array a at index x, as quickCell finds it, for the fused sequences, which
// hold the index already; null when a is none or not one-dimensional, or when the
// internal function must answer.
inline char *quickCell1(const kvarray *a, int32_t x) {
  if (!a || a->nbdim != 1) return nullptr;
  if (a->row == KVARR_DENSE) {
    if (!a->storage) return nullptr;
    const kvset *s = a->sets[0];
    const int64_t k = int64_t{x} - s->first;
    if (static_cast<uint64_t>(k) >= s->size) return nullptr;  // below first: huge
    return static_cast<char *>(a->storage) + static_cast<uint64_t>(k) * kvarrcellsize(kvarrbase(a));
  }
  if (a->row == KVARR_BLOCK) return kvblockcell(a, &x);
  return nullptr;
}

// The place of a dense two-dimensional array's cells, as quickCell finds them; kept for
// the iterations of a loop (which change no array), the cells are found without reading
// the array and its sets again each time. Not valid for other arrays (valid() false),
// where at() finds no cell.
class DenseCells2 {
 public:
  explicit DenseCells2(const kvarray *a) {
    if (!a || a->nbdim != 2 || a->row != KVARR_DENSE || !a->storage) return;
    storage_ = static_cast<char *>(a->storage);
    first0_ = a->sets[0]->first;
    first1_ = a->sets[1]->first;
    size0_ = a->sets[0]->size;
    size1_ = a->sets[1]->size;
    cellsize_ = kvarrcellsize(kvarrbase(a));
  }
  bool valid() const { return storage_ != nullptr; }
  char *at(int32_t x0, int32_t x1) const {
    const int64_t k0 = int64_t{x0} - first0_, k1 = int64_t{x1} - first1_;
    if (static_cast<uint64_t>(k0) >= size0_ || static_cast<uint64_t>(k1) >= size1_) return nullptr;
    const uint32_t off = static_cast<uint32_t>(k0) * size1_ + static_cast<uint32_t>(k1);
    return storage_ + uint64_t{off} * cellsize_;
  }

 private:
  char *storage_ = nullptr;
  int64_t first0_ = 0, first1_ = 0;
  uint32_t size0_ = 0, size1_ = 0;
  uint64_t cellsize_ = 0;
};

// Cell of the two-dimensional array a at indices x0 (its first) and x1, as quickCell
// finds it; null as quickCell1.
inline char *quickCell2(const kvarray *a, int32_t x0, int32_t x1) {
  if (!a || a->nbdim != 2) return nullptr;
  if (a->row == KVARR_DENSE) return DenseCells2(a).at(x0, x1);
  if (a->row == KVARR_BLOCK) {
    int tuple[2] = {x0, x1};
    return kvblockcell(a, tuple);
  }
  return nullptr;
}

// The cell that "pushli j; pushli i; pushgp array; ifn ..." at `seq` names (the array
// into *a), noted in `stride`; null when the quick path does not hold.
inline char *cellAtTwoLocals(void *const *globals, const kvslot *locals, const uint32_t *seq, CellStride &stride,
                             const kvarray **a) {
  *a = loadcell<const kvarray *>(globals[seq[3]]);
  char *cell = quickCell2(*a, ival(locals[kvi_param(seq[1])]), ival(locals[kvi_param(seq[0])]));
  if (cell) stride.note(*a, cell);
  return cell;
}

// Value of a cell of array a into *out (kvif_arrcellval's result); false, *out untouched,
// for an object cell still without its object, which the access method creates.
inline bool cellValue(const kvarray *a, const char *cell, kvslot *out) {
  const uint32_t base = kvarrbase(a);
  if (kvarrhasobjs(a) && !loadcell<void *>(cell)) return false;
  if (base == KV_TYP_INT)
    setival(*out, loadcell<int32_t>(cell));
  else if (base == KV_TYP_BOOL)
    setival(*out, *reinterpret_cast<const uint8_t *>(cell));
  else
    out->i = loadcell<int64_t>(cell);
  return true;
}

// Value of a cell into the slot of the deepest index; null when the access method must
// answer (see cellValue).
inline kvslot *quickValue(kvslot *top, const char *cell) {
  const auto *a = static_cast<const kvarray *>(top->p);
  kvslot *res = top - a->nbdim;
  return cellValue(a, cell, res) ? res : nullptr;
}

// Place of a cell of array a (an object cell gives its object), as kvif_arrcellref
// gives it; null when the internal function must answer.
inline void *cellPlace(const kvarray *a, char *cell) { return kvarrhasobjs(a) ? loadcell<void *>(cell) : cell; }

// Place of a cell into the slot of the deepest index; null when the internal function
// must answer.
inline kvslot *quickPlace(kvslot *top, char *cell) {
  const auto *a = static_cast<const kvarray *>(top->p);
  void *place = cellPlace(a, cell);
  if (!place) return nullptr;
  kvslot *res = top - a->nbdim;
  res->p = place;
  return res;
}

// The dispatch table of fused code: the table of compiled code with the handlers of the
// fused code bytes (which that one refuses).
struct DispatchTable {
  const void *at[256];
};
DispatchTable withFused(const void *const (&compiled)[256],
                        std::initializer_list<std::pair<uint32_t, const void *>> fused) {
  DispatchTable t{};
  std::copy(std::begin(compiled), std::end(compiled), t.at);
  for (const auto &[code, handler] : fused) t.at[code] = handler;
  return t;
}

// The element that the sequence "pushli i; pushgp set; ifn setelt" at `seq` reads, into
// *x; false when the quick path does not hold (a stop request is left to the call).
inline bool quickElement(const kvmodel *model, void *const *globals, const kvslot *locals, const uint32_t *seq,
                         int32_t *x) {
  *x = ival(locals[kvi_param(seq[0])]);
  return __builtin_expect(!kvstopreq(model), 1) && rangeHolds(loadcell<const kvset *>(globals[seq[2]]), *x);
}

// The value of the cell that the element's and the cell value's sequences at `seq` (the
// words of KVFUSE_ELEMCELLVAL) read, into *v; false when the quick path does not hold. A
// sum into a global reads the global after this, which the code as compiled reads
// before: no store lies between on this path.
inline bool sumCell(const kvmodel *model, void *const *globals, const kvslot *locals, const uint32_t *seq,
                    CellStride &stride, kvslot *v) {
  int32_t x;
  if (!quickElement(model, globals, locals, seq, &x)) return false;
  const auto *a = loadcell<const kvarray *>(globals[seq[5]]);
  const char *cell = quickCell1(a, x);
  if (!cell) return false;
  stride.note(a, cell);
  return cellValue(a, cell, v);
}

// fieldaddr: field address through the run-time record layout; 0, or a status.
__attribute__((noinline)) int fieldAddr(kvexecctx *ctx, kvslot *top, uint32_t param);

// End processing of a nonzero status inside the loop. Returns the status to return, or
// -1 when the debugger resumes the run.
__attribute__((noinline)) int endRun(kvexecctx *ctx, kvframe *frame, const uint32_t *ip, int status) {
  if (ctx->status != 0) return status;
  frame->ip = ip;
  if (status == KV_ST_UNKNOWN) {
    uint32_t w = *ip;
    kverror(ctx, KVMSG_50_UNKNOWN_INSTRUCTION_NUMBER_TYPE, codeOffset(frame->block, ip), kvi_number(w), kvi_type(w),
            kvi_ptype(w), kvi_param(w));
  }
  kvmodel *model = ctx->model;
  if (status == KV_ST_EXIT || status == KV_ST_END) {
    if (status == KV_ST_EXIT) {
      ctx->exitcode = ival(*ctx->sp);
      ctx->sp--;
    }
    if (ctx->dbgcb && model && model->dbgflags) {
      ctx->dbgframe = frame;
      int line = kvframeline(frame);
      ctx->dbgcb(ctx->dbgdata, status, line < 0 ? -1 : frame->block->baseline + line);
      ctx->dbgframe = nullptr;
    }
    ctx->status = status == KV_ST_EXIT ? KV_ST_EXIT : 0;
    return ctx->status;
  }
  if (ctx->dbgcb && !(model && kvhardstop(model))) {
    if (kvdbgstop(ctx, status, ip)) return -1;
    ctx->status = status;
    return status;
  }
  if (status == KV_ST_DBGSTOP && model) kvsetstopreq(model, KV_ST_STOPPED);
  if (status == KV_ST_NULLREF) kverror(ctx, KVMSG_1006_NULL_REFERENCE, "vima");
  kvreportlocation(ctx, frame);
  kvdumpcallstack(ctx, kvintdefs.sdmax);
  ctx->status = status;
  return status;
}

// Whether releasing the context memory from `mark` (null: all of it) would release p.
bool releasedFrom(const kvmeman *mm, const void *mark, const void *p) {
  if (!p) return false;
  const char *q = static_cast<const char *>(p), *m = static_cast<const char *>(mark);
  bool after = !mark;  // chunks after the mark's chunk go entirely
  for (const kvmemchunk *c = mm->first; c; c = c->next) {
    const char *lo = reinterpret_cast<const char *>(c + 1), *hi = c->end;
    bool markhere = !after && m >= lo && m <= hi;
    if (q >= lo && q < hi) return after || (markhere && q >= m);
    if (markhere) after = true;
  }
  return false;
}

// Releases the context memory taken since the routine's entry. The problem layer keeps
// the run's current problems and its with-frames in that memory for the whole run: when
// they were first made inside this routine, the memory stays until the context ends.
__attribute__((noinline)) void releaseGrown(kvexecctx *ctx, void *mark) {
  if (releasedFrom(&ctx->mm, mark, ctx->probslots) || releasedFrom(&ctx->mm, mark, ctx->probframefirst)) return;
  if (mark)
    kvfreemem(&ctx->mm, mark);
  else
    kvclearmeman(&ctx->mm);
}
inline void releaseMem(kvexecctx *ctx, void *mark) {
  if (memMark(&ctx->mm) != mark) releaseGrown(ctx, mark);
}

}  // namespace

int kvexecbound(kvexecctx *ctx, void *header) { return kvexecproc(ctx, header); }

// Replicated dispatch: every handler ends in its own indirect jump (no tail merging).
__attribute__((optimize("no-crossjumping", "no-gcse"))) int kvexecproc(kvexecctx *ctx, const void *header) {
  if (!header) return KV_ST_NULLREF;
  const auto *hdr = static_cast<const uint32_t *>(header);
  kvmodel *model = ctx->model;
  if (!kvhdr_valid(hdr[0]) || !model || kvhdr_block(hdr[2]) >= static_cast<uint32_t>(model->nblocks))
    return badHeader(ctx, hdr);
  const kvcodeblock *block = &model->blocks[kvhdr_block(hdr[2])];
  // The header and the first instruction lie in the block it names.
  const uint32_t *codeend = block->code + block->codewords;
  if (hdr < block->code || hdr >= codeend || kvhdr_start(hdr[0]) >= static_cast<size_t>(codeend - hdr))
    return badHeader(ctx, hdr);
  const uint32_t nargs = kvhdr_args(hdr[2]), nlocals = kvhdr_locals(hdr[1]), extra = kvhdr_maxstack(hdr[1]);

  // Stack area: the caller's when it has room for the locals and the routine's own
  // depth, else a new one on the native stack (slot addresses stay valid for the call).
  kvslot *const callersp = ctx->sp;
  kvslot *const savedbase = ctx->stackbase, *const savedend = ctx->stackend;
  if (!callersp && nargs) return KV_ST_NOSTACK;              // arguments without a stack area
  kvslot *args = callersp ? callersp - nargs + 1 : nullptr;  // first argument, caller's area
  // A new area is sized for the routine plus a margin, so that the calls it makes can
  // mostly stay in it instead of each reserving its own.
  const size_t areaslots = size_t{nargs} + nlocals + extra + kAreaMargin;
  bool newarea = !callersp || callersp + nlocals + extra >= savedend;
  if (!nativeRoom(ctx, (newarea ? areaslots * sizeof(kvslot) : 0) + 1024)) return tooDeep(ctx);
  kvslot *locals;
  if (newarea) {
    auto *area = static_cast<kvslot *>(alloca(areaslots * sizeof(kvslot) + 16));
    area = reinterpret_cast<kvslot *>((reinterpret_cast<uintptr_t>(area) + 15) & ~uintptr_t{15});
    for (uint32_t k = 0; k < nargs; ++k) area[k] = args[k];  // few: no block copy
    ctx->stackbase = area;
    ctx->stackend = area + areaslots;
    locals = area - 1;
  } else {
    locals = args - 1;
  }
  if (nlocals) std::memset(locals + nargs + 1, 0, nlocals * sizeof(kvslot));

  kvframe frame;
  frame.locals = locals;
  frame.nslots = static_cast<int>(nargs + nlocals);
  frame.ip = hdr;
  frame.line = -1;
  frame.block = block;
  frame.memmark = memMark(&ctx->mm);
  frame.caller = ctx->frame;
  ctx->frame = &frame;

  uint32_t *const code = block->code;
  kvslot *sp = locals + nargs + nlocals;
  assert(sp + extra < ctx->stackend);  // the area holds the routine's declared depth
  const uint32_t *ip = hdr + kvhdr_start(hdr[0]);
  uint32_t w;
  int status = 0;
  bool result = false;  // the routine returns the value in `retval`
  CellStride stride;
  kvslot retval{};
  void *const *const globals = block->globals;  // one load less for every global access

  // Dispatch table: one entry per code byte.
#define OP(name) &&op_##name
#define BAD &&op_bad
#define BAD4 BAD, BAD, BAD, BAD
  // One row per eight code bytes, kept by hand.
  // clang-format off
  static const void *const kDispatch[256] = {
      /*   0 */ OP(NOP),       BAD,           OP(LINE),      BAD,           OP(CALL),      BAD,           BAD,           BAD,
      /*   8 */ OP(RET),       OP(RETP),      OP(RETP),      OP(RETP),      OP(JMP),       BAD,           OP(JMPTAB),    BAD,
      /*  16 */ OP(JT),        BAD,           BAD,           BAD,           OP(JF),        BAD,           BAD,           BAD,
      /*  24 */ OP(IFN),       BAD,           BAD,           BAD,           OP(MODCALL),   OP(REFCALL),   BAD,           BAD,
      /*  32 */ OP(MATH),      OP(MATH),      OP(MATH),      OP(MATH),      BAD,           BAD,           OP(PUSHTYPE),  BAD,
      /*  40 */ OP(PUSHLADDR), BAD,           BAD,           BAD,           BAD,           OP(PUSHGP),    OP(PUSHGI),    OP(PUSHGP),
      /*  48 */ BAD,           OP(PUSHLP),    OP(PUSHLI),    OP(PUSHLP),    BAD,           OP(PUSHGADDR), OP(PUSHINT),   OP(PUSHREAL),
      /*  56 */ OP(LOADB),     OP(LOADP),     OP(LOADI),     OP(LOADP),     OP(ADDOFFB),   OP(ADDOFFP),   OP(ADDOFFI),   OP(ADDOFFP),
      /*  64 */ BAD,           OP(STOREGP),   OP(STOREGI),   OP(STOREGP),   BAD,           OP(STORELP),   OP(STORELI),   OP(STORELP),
      /*  72 */ OP(STOREINDB), OP(STOREINDP), OP(STOREINDI), OP(STOREINDP), OP(SWAP),      OP(SWAP),      OP(SWAP),      OP(SWAP),
      /*  80 */ OP(ROT),       OP(ROT),       OP(ROT),       OP(ROT),       OP(POP),       OP(POP),       OP(POP),       OP(POP),
      /*  88 */ OP(POPN),      OP(POPN),      OP(POPN),      OP(POPN),      OP(DUP),       OP(DUP),       OP(DUPI),      OP(DUP),
      /*  96 */ OP(DUPN),      OP(DUPN),      OP(DUPN),      OP(DUPN),      BAD,           BAD,           OP(ADDI),      OP(ADDR),
      /* 104 */ BAD,           BAD,           OP(SUBI),      OP(SUBR),      BAD,           BAD,           OP(MULI),      OP(MULR),
      /* 112 */ BAD,           BAD,           OP(DIVI),      OP(DIVR),      BAD,           BAD,           OP(NEGI),      OP(NEGR),
      /* 120 */ OP(TOINT),     BAD,           BAD,           BAD,           OP(TOREAL),    BAD,           BAD,           BAD,
      /* 128 */ BAD,           BAD,           OP(LTI),       OP(LTR),       BAD,           BAD,           OP(LEI),       OP(LER),
      /* 136 */ BAD,           BAD,           OP(GEI),       OP(GER),       BAD,           BAD,           OP(GTI),       OP(GTR),
      /* 144 */ BAD,           OP(EQP),       OP(EQI),       OP(EQR),       BAD,           OP(NEP),       OP(NEI),       OP(NER),
      /* 152 */ OP(NOT),       BAD,           BAD,           BAD,           BAD,           BAD,           OP(DECL),      BAD,
      /* 160 */ BAD,           BAD,           OP(INCL),      BAD,           BAD,           OP(FIELDADDR), BAD,           BAD,
      /* 168 */ BAD,           BAD,           BAD,           BAD,           BAD,           OP(SKIP),      OP(SKIP),      OP(SKIP),
      /* 176 */ OP(SETCTRL),   BAD,           BAD,           BAD,           BAD4,
      /* 184 */ BAD4, BAD4, BAD4, BAD4, BAD4, BAD4, BAD4, BAD4, BAD4, BAD4,
      /* 224 */ BAD4, BAD4, BAD4, BAD4, BAD4, BAD4, BAD4, BAD4};
  // clang-format on
  static_assert(sizeof kDispatch / sizeof kDispatch[0] == 256);
#undef BAD
#undef BAD4
  // Fused sequences (codefuse.h): each handler runs the whole sequence when its quick
  // case holds, else goes to the handler of its first instruction as compiled.
  // clang-format off
  static const DispatchTable kFused = withFused(kDispatch, {
      {KVFUSE_ELEMENT, OP(ELEMENT)}, {KVFUSE_ELEMCELLVAL, OP(ELEMCELLVAL)}, {KVFUSE_ELEMCELLREF, OP(ELEMCELLREF)},
      {KVFUSE_CELLVAL, OP(CELLVAL)}, {KVFUSE_CELLREF, OP(CELLREF)},
      {KVFUSE_SUMCELLI, OP(SUMCELLI)}, {KVFUSE_SUMCELLR, OP(SUMCELLR)}, {KVFUSE_ADDVARTERM, OP(ADDVARTERM)},
      {KVFUSE_CELL2VAL, OP(CELL2VAL)}, {KVFUSE_CELL2REF, OP(CELL2REF)},
      {KVFUSE_SUMLOOPK, OP(SUMLOOP)}, {KVFUSE_SUMLOOPC, OP(SUMLOOP)},
      {KVFUSE_ADDRK, OP(ADDRK)}, {KVFUSE_SUBRK, OP(SUBRK)}, {KVFUSE_MULRK, OP(MULRK)}, {KVFUSE_DIVRK, OP(DIVRK)},
      {KVFUSE_CELL2STORE, OP(CELL2STORE)},
      {KVFUSE_ADDK, OP(ADDK)}, {KVFUSE_SUBK, OP(SUBK)}, {KVFUSE_MULK, OP(MULK)}, {KVFUSE_MODK, OP(MODK)},
      {KVFUSE_ADDSTOREGI, OP(ADDSTOREGI)}, {KVFUSE_ADDSTOREGR, OP(ADDSTOREGR)}, {KVFUSE_STEP, OP(STEP)},
      {KVFUSE_BOUNDSTEP, OP(BOUNDSTEP)},
      {KVFUSE_LTJT, OP(LTJT)}, {KVFUSE_LEJT, OP(LEJT)}, {KVFUSE_GEJT, OP(GEJT)},
      {KVFUSE_GTJT, OP(GTJT)}, {KVFUSE_EQJT, OP(EQJT)}, {KVFUSE_NEJT, OP(NEJT)},
      {KVFUSE_LTJF, OP(LTJF)}, {KVFUSE_LEJF, OP(LEJF)}, {KVFUSE_GEJF, OP(GEJF)},
      {KVFUSE_GTJF, OP(GTJF)}, {KVFUSE_EQJF, OP(EQJF)}, {KVFUSE_NEJF, OP(NEJF)}});
  // clang-format on
#undef OP
  const void *const *const dispatch = block->fused ? kFused.at : kDispatch;

#define NEXT()                 \
  do {                         \
    w = *ip;                   \
    goto *dispatch[w & 0xffu]; \
  } while (0)
#define PARAM (w >> 16)
#define OPND (ip[1])
#define SYNC() (ctx->sp = sp, frame.ip = ip)
#define FAIL(st)   \
  do {             \
    status = (st); \
    goto failed;   \
  } while (0)
// A math error of an arithmetic instruction: continue when mathctrl says so.
#define MATHERR(len)                                      \
  do {                                                    \
    if (!(ctx->flags & KVCTX_MATHCTRL)) FAIL(KV_ST_MATH); \
    ip += (len);                                          \
    NEXT();                                               \
  } while (0)
// After a call: `st` is its status.
#define AFTERCALL(st, len)                                               \
  do {                                                                   \
    sp = ctx->sp;                                                        \
    if ((st) != 0 && (status = callStatus(ctx, (st))) != 0) goto failed; \
    ip += (len);                                                         \
    NEXT();                                                              \
  } while (0)

  NEXT();

op_NOP:  // nop
  ++ip;
  NEXT();
op_LINE:  // line marker
  frame.line = static_cast<int>(OPND);
  if ((w & KVLINE_BREAK) | ctx->stepmode | (ctx->runto != nullptr) | kvstopreq(model) | (ctx->flags & KVCTX_RECLOC)) {
    if ((status = lineSlow(ctx, &frame, w, ip)) != 0) goto failed;
  }
  ip += 2;
  NEXT();
op_CALL : {  // call; the header's first three words must lie in the code
  SYNC();
  int st = OPND < block->codewords - 2 ? kvexecproc(ctx, code + OPND) : badHeader(ctx, code + OPND);
  AFTERCALL(st, 2);
}
op_RET:  // return
  status = frame.caller ? KV_ST_OK : KV_ST_END;
  goto leave;
op_RETP:  // return a value
  retval = *sp;
  result = true;
  status = frame.caller ? KV_ST_OK : KV_ST_END;
  goto leave;
op_JMP:  // jmp
  ip = code + OPND + 1;
  if (kvstopreq(model)) goto stopped;  // a loop whose condition always holds jumps only here
  NEXT();
op_JMPTAB : {  // jmptab
  const uint32_t *to = jumpTable(block, OPND, ival(*sp));
  if (!to) FAIL(KV_ST_UNKNOWN);
  --sp;
  ip = to;
  NEXT();
}
op_JT:  // jt
  ip = ival(*sp--) != 0 ? code + OPND + 1 : ip + 2;
  if (kvstopreq(model)) goto stopped;
  NEXT();
op_JF:  // jf
  ip = ival(*sp--) == 0 ? code + OPND + 1 : ip + 2;
  if (kvstopreq(model)) goto stopped;
  NEXT();
op_IFN : {  // internal function; the loops' element and cell reads stay inline (see above)
  if (__builtin_expect(!kvstopreq(model), 1)) {
    switch (PARAM) {
      case KVIF_SETELT:
        if (rangeHolds(static_cast<const kvset *>(sp->p), ival(sp[-1]))) {
          --sp;
          setival(*sp, ival(*sp));  // a range set's element is its index, as an integer
          ++ip;
          NEXT();
        }
        break;
      case KVIF_ARRCELLVAL:
        if (const char *cell = quickCell(sp)) {
          stride.note(static_cast<const kvarray *>(sp->p), cell);
          if (kvslot *res = quickValue(sp, cell)) {
            sp = res;
            ++ip;
            NEXT();
          }
        }
        break;
      case KVIF_ARRCELLREF:
        if (char *cell = quickCell(sp)) {
          stride.note(static_cast<const kvarray *>(sp->p), cell);
          if (kvslot *res = quickPlace(sp, cell)) {
            sp = res;
            ++ip;
            NEXT();
          }
        }
        break;
      default:
        break;
    }
  }
  if (PARAM >= KV_NBIFUNCS) FAIL(KV_ST_UNKNOWN);
  SYNC();
  int st = kvifunctable.fn[PARAM](ctx) | kvstopreq(model);
  AFTERCALL(st, 1);
}
op_MODCALL : {  // module routine; entries 0 (the default) to nbroutines
  if (OPND > static_cast<uint32_t>(block->nbroutines)) FAIL(KV_ST_UNKNOWN);
  const kvmodroutine &r = block->routines[OPND];
  SYNC();
  int st = reinterpret_cast<kvboundfn>(r.fn)(ctx, r.ctxcell ? *r.ctxcell : nullptr) | kvstopreq(model);
  AFTERCALL(st, 2);
}
op_REFCALL : {  // call through a routine reference
  auto *ref = static_cast<kvprocref *>(sp->p);
  --sp;
  if (!ref) FAIL(KV_ST_NULLREF);
  SYNC();
  int st = callproc(ctx, ref, nullptr);  // names itself in the message for a reference never set
  AFTERCALL(st, 1);
}
op_MATH : {  // mathematical function; the remainder of loops stays inline
  if (PARAM == KVMF_IMOD) {
    int32_t d = ival(*sp);
    if (d != 0 && d != -1) {
      --sp;
      setival(*sp, ival(*sp) % d);
      ++ip;
      NEXT();
    }
  }
  SYNC();
  int st = kvmathfunc(ctx, static_cast<int>(PARAM));
  sp = ctx->sp;
  if (st != 0) {
    if (st != KV_ST_MATH) FAIL(st);
    MATHERR(1);
  }
  ++ip;
  NEXT();
}
op_PUSHTYPE : {  // pushtype
  uint32_t t = (OPND & 0xfffu) - 10;
  if (t >= static_cast<uint32_t>(block->nbtypemap)) FAIL(KV_ST_UNKNOWN);
  setival(*++sp, block->typemap[t]);
  ip += 2;
  NEXT();
}
op_PUSHLADDR:  // pushladdr
  (++sp)->p = locals + PARAM;
  ++ip;
  NEXT();
op_PUSHGP:  // pushg, 8 bytes; a set or an array is mostly pushed for an internal function
  (++sp)->i = loadcell<int64_t>(globals[OPND]);
  ip += 2;
  w = *ip;
  if (kvi_code(w) == KVOP_IFN) goto op_IFN;
  goto *dispatch[w & 0xffu];
op_PUSHGI:  // pushg, integer
  setival(*++sp, loadcell<int32_t>(globals[OPND]));
  ip += 2;
  NEXT();
op_PUSHLP:  // pushl, 8 bytes
  *++sp = locals[PARAM];
  ++ip;
  NEXT();
op_PUSHLI:  // pushl, integer
  setival(*++sp, ival(locals[PARAM]));
  ++ip;
  NEXT();
op_PUSHGADDR:  // pushgaddr
  (++sp)->p = globals[OPND];
  ip += 2;
  NEXT();
op_PUSHINT:  // pushint
  setival(*++sp, static_cast<int32_t>(OPND));
  ip += 2;
  NEXT();
op_PUSHREAL:  // pushreal
  (++sp)->r = kvi_real(ip + 1);
  ip += 3;
  NEXT();
op_LOADB:  // loadbyte
  if (!sp->p) FAIL(KV_ST_NULLREF);
  setival(*sp, static_cast<signed char>(static_cast<const char *>(sp->p)[PARAM]));
  ++ip;
  NEXT();
op_LOADP:  // load 8 bytes
  if (!sp->p) FAIL(KV_ST_NULLREF);
  sp->i = loadcell<int64_t>(static_cast<const char *>(sp->p) + 8 * size_t{PARAM});
  ++ip;
  NEXT();
op_LOADI:  // load integer
  if (!sp->p) FAIL(KV_ST_NULLREF);
  setival(*sp, loadcell<int32_t>(static_cast<const char *>(sp->p) + 4 * size_t{PARAM}));
  ++ip;
  NEXT();
op_ADDOFFB:  // addoff bytes
  if (!sp->p) FAIL(KV_ST_NULLREF);
  sp->p = static_cast<char *>(sp->p) + PARAM;
  ++ip;
  NEXT();
op_ADDOFFP:  // addoff 8-byte units
  if (!sp->p) FAIL(KV_ST_NULLREF);
  sp->p = static_cast<char *>(sp->p) + 8 * size_t{PARAM};
  ++ip;
  NEXT();
op_ADDOFFI:  // addoff 4-byte units
  if (!sp->p) FAIL(KV_ST_NULLREF);
  sp->p = static_cast<char *>(sp->p) + 4 * size_t{PARAM};
  ++ip;
  NEXT();
op_STOREGP:  // storeg, 8 bytes
  storecell<int64_t>(globals[OPND], (sp--)->i);
  ip += 2;
  NEXT();
op_STOREGI:  // storeg, integer
  storecell<int32_t>(globals[OPND], ival(*sp--));
  ip += 2;
  NEXT();
op_STORELP:  // storel, 8 bytes
  locals[PARAM] = *sp--;
  ++ip;
  NEXT();
op_STORELI:  // storel, integer
  setival(locals[PARAM], ival(*sp--));
  ++ip;
  NEXT();
op_STOREINDB:  // storeind byte
  if (!sp->p) FAIL(KV_ST_NULLREF);
  *static_cast<char *>(sp->p) = static_cast<char>(sp[-1].i);
  sp -= 2;
  ++ip;
  NEXT();
op_STOREINDP:  // storeind 8 bytes
  if (!sp->p) FAIL(KV_ST_NULLREF);
  storecell<int64_t>(sp->p, sp[-1].i);
  sp -= 2;
  ++ip;
  NEXT();
op_STOREINDI:  // storeind integer
  if (!sp->p) FAIL(KV_ST_NULLREF);
  storecell<int32_t>(sp->p, ival(sp[-1]));
  sp -= 2;
  ++ip;
  NEXT();
op_SWAP : {  // swap
  kvslot t = *sp;
  *sp = sp[-1];
  sp[-1] = t;
  ++ip;
  NEXT();
}
op_ROT : {  // rot
  uint32_t n = PARAM;
  if (n >= 2) {
    if (n > static_cast<uint32_t>(sp - locals)) FAIL(KV_ST_UNKNOWN);
    kvslot t = *sp;
    std::memmove(sp - n + 2, sp - n + 1, (n - 1) * sizeof(kvslot));
    sp[1 - static_cast<int>(n)] = t;
  }
  ++ip;
  NEXT();
}
op_POP:  // pop
  --sp;
  ++ip;
  NEXT();
op_POPN:  // popn
  if (PARAM > static_cast<uint32_t>(sp - locals)) FAIL(KV_ST_UNKNOWN);
  sp -= PARAM;
  ++ip;
  NEXT();
op_DUP:  // dup
  sp[1] = *sp;
  ++sp;
  ++ip;
  NEXT();
op_DUPI:  // dup integer
  setival(sp[1], ival(*sp));
  ++sp;
  ++ip;
  NEXT();
op_DUPN : {  // dupn
  uint32_t n = PARAM;
  if (n > static_cast<uint32_t>(ctx->stackend - sp - 1)) FAIL(KV_ST_NOSTACK);
  kvslot v = *sp;
  if (kvi_type(w) == KVI_TYPE_INT) v.i = ival(v);
  for (uint32_t k = 0; k < n; ++k) *++sp = v;
  ++ip;
  NEXT();
}
op_ADDI:  // add integers
  --sp;
  setival(*sp, wrap(static_cast<uint32_t>(ival(sp[0])) + static_cast<uint32_t>(ival(sp[1]))));
  ++ip;
  NEXT();
op_ADDR:
  --sp;
  sp->r += sp[1].r;
  ++ip;
  NEXT();
op_SUBI:
  --sp;
  setival(*sp, wrap(static_cast<uint32_t>(ival(sp[0])) - static_cast<uint32_t>(ival(sp[1]))));
  ++ip;
  NEXT();
op_SUBR:
  --sp;
  sp->r -= sp[1].r;
  ++ip;
  NEXT();
op_MULI:
  --sp;
  setival(*sp, wrap(static_cast<uint32_t>(ival(sp[0])) * static_cast<uint32_t>(ival(sp[1]))));
  ++ip;
  NEXT();
op_MULR:
  --sp;
  sp->r *= sp[1].r;
  ++ip;
  NEXT();
op_DIVI : {  // integer division
  --sp;
  int32_t d = ival(sp[1]);
  if (__builtin_expect(d == 0, 0)) {
    SYNC();
    divZero(ctx, sp);
    MATHERR(1);
  }
  setival(*sp, idiv(ival(*sp), d));
  ++ip;
  NEXT();
}
op_DIVR : {  // real division
  --sp;
  double d = sp[1].r;
  sp->r /= d;
  if (__builtin_expect(d == 0, 0)) {
    SYNC();
    divZeroReal(ctx);
    MATHERR(1);
  }
  ++ip;
  NEXT();
}
op_NEGI:
  setival(*sp, wrap(0u - static_cast<uint32_t>(ival(*sp))));
  ++ip;
  NEXT();
op_NEGR:
  sp->i ^= INT64_MIN;
  ++ip;
  NEXT();
op_TOINT:
  setival(*sp, toint(sp->r));
  ++ip;
  NEXT();
op_TOREAL:
  sp->r = ival(*sp);
  ++ip;
  NEXT();

#define ICMP(name, expr)                      \
  name:                                       \
  --sp;                                       \
  {                                           \
    int32_t a = ival(sp[0]), b = ival(sp[1]); \
    setival(*sp, (expr) ? 1 : 0);             \
  }                                           \
  ++ip;                                       \
  NEXT();
#define RCMP(name, expr)                                 \
  name:                                                  \
  --sp;                                                  \
  {                                                      \
    double a = sp[0].r, b = sp[1].r, tol = ctx->zerotol; \
    (void)tol;                                           \
    setival(*sp, (expr) ? 1 : 0);                        \
  }                                                      \
  ++ip;                                                  \
  NEXT();
  ICMP(op_LTI, a < b)
  RCMP(op_LTR, rlt(a, b, tol))
  ICMP(op_LEI, a <= b)
  RCMP(op_LER, rle(a, b, tol))
  ICMP(op_GEI, a >= b)
  RCMP(op_GER, rle(b, a, tol))
  ICMP(op_GTI, a > b)
  RCMP(op_GTR, rlt(b, a, tol))
  ICMP(op_EQI, a == b)
  RCMP(op_EQR, req(a, b, tol))
  ICMP(op_NEI, a != b)
  RCMP(op_NER, !req(a, b, tol))
#undef ICMP
#undef RCMP
op_EQP:
  --sp;
  setival(*sp, sp[0].i == sp[1].i);
  ++ip;
  NEXT();
op_NEP:
  --sp;
  setival(*sp, sp[0].i != sp[1].i);
  ++ip;
  NEXT();
op_NOT:
  setival(*sp, ival(*sp) ^ 1);
  ++ip;
  NEXT();
op_DECL:
  setival(locals[PARAM], wrap(static_cast<uint32_t>(ival(locals[PARAM])) - 1u));
  ++ip;
  NEXT();
op_INCL:
  setival(locals[PARAM], wrap(static_cast<uint32_t>(ival(locals[PARAM])) + 1u));
  ++ip;
  NEXT();
op_FIELDADDR:  // fieldaddr
  if ((status = fieldAddr(ctx, sp, PARAM)) != 0) goto failed;
  ++ip;
  NEXT();
op_SKIP:  // skip inline data
  ip += 1 + PARAM;
  NEXT();
op_SETCTRL:  // setctrl
  SYNC();
  setCtrl(ctx, static_cast<int>(PARAM));
  --sp;
  ++ip;
  NEXT();

  // ---- Fused sequences ----
op_ELEMENT : {  // pushli i; pushgp set; ifn setelt
  int32_t x;
  if (quickElement(model, globals, locals, ip, &x)) {
    setival(*++sp, x);
    ip += 4;
    NEXT();
  }
  goto op_PUSHLI;
}
op_ELEMCELLVAL : {  // the element's sequence, then the cell value's
  int32_t x;
  if (quickElement(model, globals, locals, ip, &x)) {
    setival(*++sp, x);
    ip += 4;  // at the cell's sequence, which goes on where the quick path does not hold
    const auto *a = loadcell<const kvarray *>(globals[OPND]);
    if (const char *cell = quickCell1(a, x)) {
      stride.note(a, cell);
      if (cellValue(a, cell, sp)) ip += 3;  // into the index's slot
    }
    NEXT();
  }
  goto op_PUSHLI;
}
op_ELEMCELLREF : {  // the element's sequence, then the cell place's
  int32_t x;
  if (quickElement(model, globals, locals, ip, &x)) {
    setival(*++sp, x);
    ip += 4;
    const auto *a = loadcell<const kvarray *>(globals[OPND]);
    if (char *cell = quickCell1(a, x)) {
      stride.note(a, cell);
      if (void *place = cellPlace(a, cell)) {
        sp->p = place;
        ip += 3;
      }
    }
    NEXT();
  }
  goto op_PUSHLI;
}
op_SUMCELLI : {  // pushgi g; the cell value's sequence; addi; storegi g
  kvslot v;
  if (sumCell(model, globals, locals, ip + 2, stride, &v)) {
    auto *g = static_cast<char *>(globals[OPND]);
    storecell<int32_t>(g, wrap(static_cast<uint32_t>(loadcell<int32_t>(g)) + static_cast<uint32_t>(ival(v))));
    ip += 12;
    NEXT();
  }
  goto op_PUSHGI;
}
op_SUMCELLR : {  // pushgr g; the cell value's sequence; addr; storegr g
  kvslot v;
  if (sumCell(model, globals, locals, ip + 2, stride, &v)) {
    auto *g = static_cast<char *>(globals[OPND]);
    storecell<double>(g, loadcell<double>(g) + v.r);
    ip += 12;
    NEXT();
  }
  goto op_PUSHGP;
}
op_CELL2VAL:  // pushli j; pushli i; pushgp array; ifn arrcellval: a(i, j)
  if (__builtin_expect(!kvstopreq(model), 1)) {
    const kvarray *a;
    if (const char *cell = cellAtTwoLocals(globals, locals, ip, stride, &a); cell && cellValue(a, cell, sp + 1)) {
      ++sp;
      ip += 5;
      NEXT();
    }
  }
  goto op_PUSHLI;
op_CELL2REF:  // pushli j; pushli i; pushgp array; ifn arrcellref
  if (__builtin_expect(!kvstopreq(model), 1)) {
    const kvarray *a;
    if (char *cell = cellAtTwoLocals(globals, locals, ip, stride, &a))
      if (void *place = cellPlace(a, cell)) {
        (++sp)->p = place;
        ip += 5;
        NEXT();
      }
  }
  goto op_PUSHLI;
op_SUMLOOP : {  // a summing loop's body: the coefficient, v's cell, the term added, the step
  // The loop's iterations run here while each one's cells take the quick path; one that
  // does not, or a stop request at the start, runs as compiled from the body's start
  // (nothing is pushed before that), and the step brings it back here.
  const bool cellcoef = kvi_code(w) == KVFUSE_SUMLOOPC;
  const uint32_t *vcell = ip + (cellcoef ? 5 : 3), *step = vcell + 7;
  const bool bounded = kvi_code(step[0]) == KVFUSE_BOUNDSTEP;
  const uint32_t *test = code + step[bounded ? 7 : 2] + 1;
  const uint32_t counter = kvi_param(step[0]), bound = kvi_param(test[1]);
  const auto *vars = loadcell<const kvarray *>(globals[vcell[3]]);
  const auto *coefs = cellcoef ? loadcell<const kvarray *>(globals[ip[3]]) : nullptr;
  const double constant = cellcoef ? 0.0 : kvi_real(ip + 1);
  const DenseCells2 densevars(vars), densecoefs(coefs);
  const auto cell2 = [](const DenseCells2 &dense, const kvarray *a, int32_t x0, int32_t x1) {
    return dense.valid() ? dense.at(x0, x1) : quickCell2(a, x0, x1);
  };
  if (!cellcoef || (coefs && kvarrbase(coefs) == KV_TYP_REAL)) {
    while (__builtin_expect(!kvstopreq(model), 1)) {
      double c = constant;
      if (cellcoef) {
        const char *cell = cell2(densecoefs, coefs, ival(locals[kvi_param(ip[1])]), ival(locals[PARAM]));
        if (!cell) break;
        c = loadcell<double>(cell);
      }
      const char *cell = cell2(densevars, vars, ival(locals[kvi_param(vcell[1])]), ival(locals[kvi_param(vcell[0])]));
      if (!cell) break;
      stride.note(vars, cell);
      kvslot v;
      if (!cellValue(vars, cell, &v)) break;
      SYNC();
      sp->p = kvlinexpaddvar(ctx, static_cast<kvlinexp *>(sp->p), c, static_cast<kvmpvar *>(v.p));
      // The round at the bound is the last; the bounded step leaves the index there.
      const int32_t i = ival(locals[counter]);
      const bool last = i >= ival(locals[bound]);
      if (!last || !bounded) setival(locals[counter], wrap(static_cast<uint32_t>(i) + 1u));
      if (last) ip = code + test[4] + 1;  // else the body again, here
      if (kvstopreq(model)) goto stopped;
      if (ip != test + 5) NEXT();
    }
  }
  if (cellcoef) goto op_PUSHLI;
  goto op_PUSHREAL;
}
op_CELL2STORE:  // pushli j; pushli i; pushgp array; ifn arrcellref; storeind 8 bytes
  if (__builtin_expect(!kvstopreq(model), 1)) {
    const kvarray *a;
    if (char *cell = cellAtTwoLocals(globals, locals, ip, stride, &a))
      if (void *place = cellPlace(a, cell)) {
        storecell<int64_t>(place, sp->i);
        --sp;
        ip += 6;
        NEXT();
      }
  }
  goto op_PUSHLI;
op_ADDRK:  // pushreal c; addr
  sp->r += kvi_real(ip + 1);
  ip += 4;
  NEXT();
op_SUBRK:  // pushreal c; subr
  sp->r -= kvi_real(ip + 1);
  ip += 4;
  NEXT();
op_MULRK:  // pushreal c; mulr
  sp->r *= kvi_real(ip + 1);
  ip += 4;
  NEXT();
op_DIVRK:  // pushreal c; divr (c not 0)
  sp->r /= kvi_real(ip + 1);
  ip += 4;
  NEXT();
op_ADDVARTERM:  // ifn varterm; ifn addterm: expression, coefficient, variable
  if (__builtin_expect(!kvstopreq(model), 1)) {
    SYNC();
    sp[-2].p = kvlinexpaddvar(ctx, static_cast<kvlinexp *>(sp[-2].p), sp[-1].r, static_cast<kvmpvar *>(sp->p));
    sp -= 2;
    ip += 2;
    NEXT();
  }
  goto op_IFN;
op_CELLVAL:  // pushgp array; ifn arrcellval
  if (__builtin_expect(!kvstopreq(model), 1)) {
    sp[1].i = loadcell<int64_t>(globals[OPND]);  // the array, where pushgp puts it
    if (const char *cell = quickCell(sp + 1)) {
      stride.note(static_cast<const kvarray *>(sp[1].p), cell);
      if (kvslot *res = quickValue(sp + 1, cell)) {
        sp = res;
        ip += 3;
        NEXT();
      }
    }
  }
  goto op_PUSHGP;
op_CELLREF:  // pushgp array; ifn arrcellref
  if (__builtin_expect(!kvstopreq(model), 1)) {
    sp[1].i = loadcell<int64_t>(globals[OPND]);
    if (char *cell = quickCell(sp + 1)) {
      stride.note(static_cast<const kvarray *>(sp[1].p), cell);
      if (kvslot *res = quickPlace(sp + 1, cell)) {
        sp = res;
        ip += 3;
        NEXT();
      }
    }
  }
  goto op_PUSHGP;
op_ADDK:  // pushint k; addi
  setival(*sp, wrap(static_cast<uint32_t>(ival(*sp)) + OPND));
  ip += 3;
  NEXT();
op_SUBK:  // pushint k; subi
  setival(*sp, wrap(static_cast<uint32_t>(ival(*sp)) - OPND));
  ip += 3;
  NEXT();
op_MULK:  // pushint k; muli
  setival(*sp, wrap(static_cast<uint32_t>(ival(*sp)) * OPND));
  ip += 3;
  NEXT();
op_MODK:  // pushint k; math imod (k neither 0 nor -1)
  setival(*sp, ival(*sp) % static_cast<int32_t>(OPND));
  ip += 3;
  NEXT();
op_ADDSTOREGI:  // addi; storegi g
  storecell<int32_t>(globals[ip[2]], wrap(static_cast<uint32_t>(ival(sp[-1])) + static_cast<uint32_t>(ival(*sp))));
  sp -= 2;
  ip += 3;
  NEXT();
op_ADDSTOREGR:  // addr; storegr g
  storecell<double>(globals[ip[2]], sp[-1].r + sp->r);
  sp -= 2;
  ip += 3;
  NEXT();
op_STEP : {  // incl i; jmp test, the test "pushli i; pushli bound; gti; jt exit"
  // The round at the bound was the last: the index that wraps round past the last
  // integer does not start another.
  const int32_t i = ival(locals[PARAM]);
  setival(locals[PARAM], wrap(static_cast<uint32_t>(i) + 1u));
  const uint32_t *test = code + ip[2] + 1;
  ip = i >= ival(locals[kvi_param(test[1])]) ? code + test[4] + 1 : test + 5;
  if (kvstopreq(model)) goto stopped;
  NEXT();
}
op_BOUNDSTEP : {  // pushli i; pushli bound; gei; jt exit; incl i; jmp test
  const int32_t i = ival(locals[PARAM]);
  if (i >= ival(locals[kvi_param(ip[1])])) {
    ip = code + ip[4] + 1;
  } else {
    setival(locals[PARAM], i + 1);
    ip = code + ip[7] + 1 + 5;  // the body, after the test that i + 1 passes
  }
  if (kvstopreq(model)) goto stopped;
  NEXT();
}
#define CMPJUMP(name, expr, jumpwhen)                                \
  name : {                                                           \
    const int32_t a = ival(sp[-1]), b = ival(*sp);                   \
    sp -= 2;                                                         \
    ip = ((expr) ? 1 : 0) == (jumpwhen) ? code + ip[2] + 1 : ip + 3; \
    if (kvstopreq(model)) goto stopped;                              \
    NEXT();                                                          \
  }
  CMPJUMP(op_LTJT, a < b, 1)
  CMPJUMP(op_LEJT, a <= b, 1)
  CMPJUMP(op_GEJT, a >= b, 1)
  CMPJUMP(op_GTJT, a > b, 1)
  CMPJUMP(op_EQJT, a == b, 1)
  CMPJUMP(op_NEJT, a != b, 1)
  CMPJUMP(op_LTJF, a < b, 0)
  CMPJUMP(op_LEJF, a <= b, 0)
  CMPJUMP(op_GEJF, a >= b, 0)
  CMPJUMP(op_GTJF, a > b, 0)
  CMPJUMP(op_EQJF, a == b, 0)
  CMPJUMP(op_NEJF, a != b, 0)
#undef CMPJUMP

op_bad:
  FAIL(KV_ST_UNKNOWN);

stopped:  // a stop request seen after a jump: ip is already the next instruction
  SYNC();
  status = endRun(ctx, &frame, ip, KV_ST_STOPPED);
  if (status < 0) {
    status = 0;
    sp = ctx->sp;
    NEXT();
  }
  goto out;

failed:
  SYNC();
  status = endRun(ctx, &frame, ip, status);
  if (status < 0) {  // the debugger resumed the run: go on after the instruction
    status = 0;
    sp = ctx->sp;
    ip += 1 + kvi_operands(*ip);
    NEXT();
  }
  goto out;

leave:
  SYNC();
  if (ctx->stepmode > 1 && &frame == ctx->stepframe) ctx->stepmode = 1;
  if (status == KV_ST_END) status = endRun(ctx, &frame, ip, status);

out:
#undef NEXT
#undef PARAM
#undef OPND
#undef SYNC
#undef FAIL
#undef MATHERR
#undef AFTERCALL
  ctx->stackbase = savedbase;
  ctx->stackend = savedend;
  if (result && args) {
    *args = retval;
    ctx->sp = args;
  } else {
    ctx->sp = callersp ? callersp - nargs : nullptr;
  }
  assert(ctx->frame == &frame);  // every callee unlinked its own frame
  ctx->frame = frame.caller;
  releaseMem(ctx, frame.memmark);
  return status;
}

namespace {

int fieldAddr(kvexecctx *ctx, kvslot *top, uint32_t param) {
  if (!top->p) return KV_ST_NULLREF;
  const kvmodel *m = ctx->model;
  uint32_t t = kvfieldaddr_type(param), f = kvfieldaddr_field(param);
  if (t >= static_cast<uint32_t>(m->nbtypes) || kvtwkind(m->types[t].type) != KV_TYP_RECORD ||
      f >= kvrecinfoof(&m->types[t])->nfields)
    return KV_ST_UNKNOWN;
  void *field = kvgetfieldaddr(ctx, static_cast<int>(t) + KV_TYP_FIRSTUSER, top->p, static_cast<int>(f));
  if (!field) return KV_ST_REPORTED;  // a constant record, reported
  top->p = field;
  return KV_ST_OK;
}

}  // namespace
