// Code generation driver: the main routine and every declared routine in turn, each with
// its header, its local slots (registers) and its return; the single error exit that
// every code-generation error leaves through; the native stack guard of the tree walks.
#include "compiler/back/codegen.h"

#include <cassert>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "compiler/back/emit.h"
#include "compiler/back/pkgread.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"
#include "platform/kvplat_stack.h"

cgstate cgs;

namespace {

constexpr size_t kStackNeed = 4096;         // native stack a node may use
constexpr size_t kStackMargin = 64 * 1024;  // kept for the message printer and unwinding

}  // namespace

// ---- Errors ----

void codegenerr(int index, ...) {
  const char *file = nullptr;
  uint32_t entry = 0;
  getdbgloc(&file, &entry);
  int line = static_cast<int>(entry & 0xffffff);
  std::string location;
  if (file && line >= 1 && line < 0xffffff) {
    size_t size = std::strlen(file) + 59;
    location.resize(size);
    std::snprintf(location.data(), size, " at line %d of `%s'", line, file);
    location.resize(std::strlen(location.c_str()));
  }
  va_list args;
  va_start(args, index);
  vdispcompmsg(location.empty() ? nullptr : location.c_str(), index, args);
  va_end(args);
  throw cgabort{};
}

void cgfail(const char *op, const char *why) { codegenerr(MCMSG_2_GENERAL_ERROR, op, why); }
void cgwrongtype(const char *op) { codegenerr(MCMSG_2_GENERAL_ERROR_WRONG_TYPE, op); }
void cgfatal(const char *op, const char *why) { mcinterr(op, why); }

void cgstackguard(const char *op) {
  if (!cgs.stacklow) cgs.stacklow = kvplat::stacklow(kStackMargin);
  if (!kvplat::stackroom(cgs.stacklow, kStackNeed)) cgfail(op, "Stack overflow");
}

// ---- Labels ----

uint32_t cglabel() { return newlabel(); }

void cgjump(uint32_t code, uint32_t label, int d) { reflabel(label, emitjump(op(code), d)); }

void cglabelhere(uint32_t label) { reglabelhere(label, -1); }

uint32_t looplabel(int64_t *slot) {
  if (*slot < 0) *slot = cglabel();
  return static_cast<uint32_t>(*slot);
}

// ---- Registers ----

// The slot of a local (a loop index included) is in the kind word of its local record,
// which is what trees hold; a local's dictionary entry leads to that record.
uint32_t *regword(kvhte *sym) { return &treesym(sym)->type; }

kvhte *regrecord(kvhte *sym) {
  static_assert(offsetof(kvmclocal, kind) == offsetof(kvhte, type), "local records read like symbols");
  return reinterpret_cast<kvhte *>(reinterpret_cast<char *>(regword(sym)) - offsetof(kvhte, type));
}

int nextreg() {
  if (++cgs.nbreg > cgs.reglimit) cgfail("nextreg", "Using more registers than expected");
  return cgs.nbreg;
}

// Gives the next slot to the register field of `word`, the kind word of `sym`'s
// record (registered for the debugger).
static int setslot(uint32_t *word, kvhte *sym) {
  int slot = nextreg();
  // The front end refuses routines with too many locals: slots fit the 12-bit field,
  // whose all-ones value means "no slot yet".
  assert(slot > 0 && static_cast<uint32_t>(slot) < KVHDR_MAXLOCALS);
  *word = (*word & 0xfffff) | static_cast<uint32_t>(slot) << 20;
  if (kvmcs.compflags & MCF_DEBUG) regdbglocal(sym);
  return slot;
}

int nextreg(kvhte *sym) { return setslot(regword(sym), regrecord(sym)); }

int localslot(kvhte *sym) {
  uint32_t reg = symreg(sym);
  return reg == 0xfff ? nextreg(sym) : static_cast<int>(reg);
}

void comp_blockend(kvmcblock *saved) {
  kvmcblock *b = cgs.curblock;
  comp_onclose(b);
  cgs.nbreg -= b->nblocals;
  if (cgs.nbreg < 0) cgfail("comp_blockend", "nbpre_varloc corrupted");
  cgs.curblock = saved;
}

// ---- Routines ----

namespace {

uint32_t returncode(const kvmcproc *p) {
  if (!p->returned) return KVOP_RET;
  switch (symtype(p->returned)) {
    case 1:
      return KVOP_RETI;
    case 2:
      return KVOP_RETR;
    default:
      return KVOP_RETP;
  }
}

// Slots of a routine's list of parameter and local records (newest first), given in
// declaration order; a record carries its slot in its own kind word.
void regslots(kvlstcell *list) {
  if (!list) return;
  regslots(list->next);
  auto *local = static_cast<kvmclocal *>(list->item);
  setslot(&local->kind, reinterpret_cast<kvhte *>(local));
}

int locals(const kvmcblock *b) { return b->maxlocals > b->nblocals ? b->maxlocals : b->nblocals; }

}  // namespace

int comp_proc(kvhte *routine) {
  if (!routine || symstruct(routine) != STRUCT_ROUTINE || !routine->value.ptr)
    cgfatal("comp_proc", "Undeclared procedure/function");
  if (cgs.loops) cgfatal("comp_proc", "loopstack non null");
  kvmcproc *p = procrec(routine);
  if (!p->body) {
    if (isprivate(routine) && !p->used) {
      comperrsym(p->loc, MCMSG_148_DECLARED_NOT_DEFINED_NOT_USED, routine);
      return 0;
    }
    comperrsym(p->loc, MCMSG_148_SUBROUTINE_DECLARED_BUT_NOT, routine);
    return 1;
  }
  if ((p->state & 3) >= 2) cgfatal("comp_proc", "defining PKG/REQ routine");
  if (!p->used && (isprivate(routine) || ((kvmcs.compflags & MCF_WARNUNUSED) && !(kvmcs.compflags & MCF_PACKAGE))))
    comperrsym(p->loc, MCMSG_226_SUBROUTINE_NEVER_USED, routine);

  setproclabel(routine);
  pmg.depth = pmg.maxdepth = 0;
  cgs.nbreg = 0;
  kvmcblock *body = p->body;
  cgs.reglimit = locals(body);
  cgs.retlabel = -1;

  reglabelhere(static_cast<uint32_t>(p->number), 0);
  uint32_t nargs = p->nbparams + ((routine->type & MCK_DYNAMIC) ? 1 : 0);
  uint32_t *hdr = nullptr;
  assert(cgs.reglimit >= p->nbparams && static_cast<uint32_t>(cgs.reglimit - p->nbparams) <= KVHDR_MAXLOCALS);
  assert(nargs <= KVHDR_MAXARGS);
  vimiput_dat(&hdr, 0, 3, kvhdr_word1(static_cast<uint32_t>(cgs.reglimit) - p->nbparams, 0), kvhdr_word2(nargs), 0u);

  kvmcblock *saved = cgs.curblock;
  cgs.curblock = body;
  cgs.body = body;
  regslots(p->params);
  comp_statlist(body->first);
  // A return with no result statement after it (the main routine) lands here.
  if (cgs.retlabel >= 0 && labelvalue(static_cast<uint32_t>(cgs.retlabel)) == 1)
    cglabelhere(static_cast<uint32_t>(cgs.retlabel));
  comp_blockend(saved);
  emit(op(returncode(p)), p->returned ? -1 : 0);

  if (pmg.maxdepth > static_cast<int>(KVHDR_MAXSTACK)) cgfail("comp_proc", "stack too big");
  if (pmg.depth != 0) cgfail("comp_proc", "stacklev corrupted");
  if (cgs.nbreg != 0) cgfail("comp_proc", "nbpre_varloc corrupted");
  hdr[0] = kvhdr_word1(kvhdr_locals(hdr[0]), static_cast<uint32_t>(pmg.maxdepth));
  cgs.nbroutines++;
  return 0;
}

namespace {

// The main routine: "!zoumai", or "!!" and the package name for a package (public, so
// that importers call it), a procedure without parameters over the top-level block.
kvhte *mainroutine() {
  std::string name = "!zoumai";
  bool package = (kvmcs.compflags & MCF_PACKAGE) != 0;
  if (package) name = std::string("!!") + (kvmcs.modelname ? kvmcs.modelname : "");
  kvmcblock *root = kvmcs.curblock;
  while (root && root->up) root = root->up;
  uint32_t saved = kvmcs.blkflags;
  if (package) kvmcs.blkflags |= MCB_PUBLIC;
  kvhte *entry = kvfindstring(kvmcs.maindict, mcintern(name.c_str()), 1);
  auto *p = mcnew<kvmcproc>();
  p->used = 1;
  p->body = root;
  kvhte *sym = declarename(entry, STRUCT_ROUTINE | (package ? MCK_PUBLIC : MCK_PRIVATE), p, 1);
  kvmcs.blkflags = saved;
  if (!sym) cgfatal("comp_model", "main routine");
  return sym;
}

}  // namespace

int comp_model() {
  cgs = cgstate{};
  cgs.retlabel = -1;
  try {
    if (comp_proc(mainroutine())) return 1;
  } catch (const cgabort &) {
    cgs.loops = nullptr;
    return 1;
  }
  int failed = 0;
  kvmcs.routines = lstrev(kvmcs.routines);
  for (kvlstcell *c = kvmcs.routines; c; c = c->next) {
    pmdbgblock scope{};
    opendbgblk(&scope);
    ++kvmcs.dbgframe;  // the routine's debug block: its locals are named after it
    try {
      failed |= comp_proc(static_cast<kvhte *>(c->item));
    } catch (const cgabort &) {
      cgs.loops = nullptr;
      return 1;
    }
    closedbgblk(&scope);
  }
  if (!failed && linkpkgs() != 0) return 1;
  return failed;
}
