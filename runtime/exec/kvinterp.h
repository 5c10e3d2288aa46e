// The virtual machine's entry points and everything it calls through: routines,
// internal functions (the numbered table), mathematical functions, module routines,
// routine references and native calls, plus run-time error locations and call-stack
// dumps. Instruction words themselves are described in kvinstr.h.
#ifndef KVDA_RUNTIME_EXEC_KVINTERP_H
#define KVDA_RUNTIME_EXEC_KVINTERP_H

#include <cstdint>

#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinstr.h"

struct kvprocref;

// Runs the routine whose header word 0 is at `header` on the context: its arguments are
// the top slots of the stack; on return the stack top is the slot below them, or the
// first argument's slot holding the result. Returns the status (2 of the outermost
// routine is given as 0).
int kvexecproc(kvexecctx *ctx, const void *header);
// The same in the form of a bound routine: the cell's content is the routine header.
int kvexecbound(kvexecctx *ctx, void *header);

// Mathematical function `code` on the operands at the stack top: 0, 3 after a math
// error (reported), 9 for an unknown code (reported), 1 for an unknown control
// parameter read, 4 when there is no room for a pushed value.
int kvmathfunc(kvexecctx *ctx, int code);

// ---- Internal functions ----

// Every internal function: operands on the context's stack, a status back.
typedef int (*kvifuncfn)(kvexecctx *ctx);
// The table read by the interpreter: entries 0 to KV_NBIFUNCS - 1 always hold a routine
// (one that reports itself as not available until its owner installs the real one), the
// entry after them is null.
struct kvifntable {
  kvifuncfn fn[KV_NBIFUNCS + 1];
};
extern kvifntable kvifunctable;
// Installs the routine of entry `number` (0 to KV_NBIFUNCS - 1): 0 done, 1 refused.
int kvsetifunc(int number, kvifuncfn fn);
// 1 while entry `number` still holds its stand-in.
int kvifuncmissing(int number);

// Calls entry `number` of the table: its status; 1 for a number past the table.
int kvcallifunc(kvexecctx *ctx, int number);
// The same on a caller's area of n slots (base `area`, top its last slot); the context's
// stack is restored afterwards.
int kvcallifuncstack(kvexecctx *ctx, int number, int n, kvslot *area);
// Routine-reference target for references that designate no routine: message 2, status 1.
int kvbadref(kvexecctx *ctx, void *datum, kvslot *args, kvprocref *ref);

// Calls internal function `number` (module null) on a model during or after its run,
// with arguments described by `format` ("i" integer, "r" real, "p" pointer; the first
// argument ends on top). With `result`, the top slot after the call is copied there.
// Status 10 when the model is not running and has no saved run state; 11 after
// message 2 for a bad format. Module routines are not called this way yet (status 1).
int kvcallsc(kvmodel *model, kvdsorec *module, int number, void *result, const char *format, ...);

// ---- Locations ----

// Line index (within the frame's code block) of the frame's position, -1 when unknown.
int kvframeline(const kvframe *frame);
// Prints where the frame's run stopped ("Error located at line ..." or "Interrupted at
// line ..."), when its code block has line information for the position.
void kvreportlocation(kvexecctx *ctx, const kvframe *frame);
// Prints the call stack, at most `depth` frames from the current one outwards.
void kvdumpcallstack(kvexecctx *ctx, int depth);
// Debugger protocol at a stop or a run-time error (debugger.cpp): calls the callback with
// the event (status 14 at a line marker without a breakpoint is event 0) and applies its
// answer (stepping mode, run-to line, hard stop). 1 when the run resumes.
int kvdbgstop(kvexecctx *ctx, int status, const uint32_t *ip);
// Locals of a running routine, compiled with debug information (debugger.cpp): the
// dictionary entries "!#" + debug block in hex + "~" + name of the frame's code block,
// their kind word holding the local's slot in bits 20 and up.
// The entry of `name` in the innermost debug block enclosing the frame's line, or null.
kvhte *kvfindlocal(const kvframe *frame, const char *name);
// The debug block a "!#" entry belongs to, -1 for any other name.
int kvlocalscope(const kvhte *e);
// Whether debug block `scope` encloses the frame's current line.
bool kvlocalinscope(const kvframe *frame, int scope);
// The frame's slot holding a local's value; null when the frame has no such slot.
kvslot *kvlocalcell(const kvframe *frame, const kvhte *local);
// Source line and file of a line index of the context's model (-1: the current frame's
// line): 0, or 1 when it is not a line.
int kvgetlineloc(kvexecctx *ctx, int lndx, int *line, const char **file);

#endif
