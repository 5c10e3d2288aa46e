// References and assignments: reading a variable (symbol, subscripts, access steps),
// forming an address for writing, storing, increments, deletion of temporaries and of
// array cells, argument lists with their temporaries, and the assignment forms.
#include <cassert>
#include <cstring>
#include <vector>

#include "compiler/back/codegen.h"
#include "compiler/back/emit.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcprogmodel.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypes.h"

namespace {

// Codes 1, 2 and 4 select typed instructions further down, while 3 counts as basic but is loaded
// and stored as a pointer. Zero and everything from 5 up are excluded.
bool isbasic(uint32_t type) { return type >= 1 && type <= 4; }

// Storage of a global, allocated on first use for basic scalars (and, with
// `allocate`, a pointer cell for other values); message 67 when none exists.
uint32_t globalcell(kvhte *sym, bool allocate) {
  // s points into the symbol's own storage field, so a cell number written through it is what
  // later uses of the symbol find. Zero means no cell yet, and -2 marks a symbol still to be
  // provided by the importer.
  int32_t *s = symstorage(sym);
  if (!s) cgfail("comp_getval", "Wrong structure");
  if (*s == -2) {
    // Provided by the importer of the package: listed, it becomes a requirement.
    if (symstruct(sym) == STRUCT_ARRAY)
      regsymbolarr(sym);
    else
      regsymbol(sym, MCB_PUBLIC | MCB_IMPORT);
  }
  // Basic scalars get their cell here whether or not the caller asked for allocation, so even a
  // read that comes first has a cell to name.
  if (*s == 0 && symstruct(sym) == STRUCT_REF && isbasic(symtype(sym)))
    *s = static_cast<int32_t>(nextglobal(static_cast<int>(symtype(sym)), 1));
  else if (*s == 0 && allocate)
    *s = static_cast<int32_t>(nextglobal(MCT_SLOT, 1));
  // The field is read again after the registration above, so a symbol still at -2 ends here, as
  // does a non-basic one that was reached without allocate.
  if (*s == 0 || *s == -2) codegenerr(MCMSG_145_SYMBOL_USED_BEFORE_INITIALIZATION, sym->name ? sym->name : "nil");
  return static_cast<uint32_t>(*s);
}

// Slot of a local that must exist already.
int usedslot(kvhte *sym) {
  // 0xfff is the register value of a local that has no slot yet.
  uint32_t reg = symreg(sym);
  if (reg == 0xfff) codegenerr(MCMSG_145_SYMBOL_USED_BEFORE_INITIALIZATION, sym->name ? sym->name : "nil");
  return static_cast<int>(reg);
}

uint32_t loadcode(uint32_t type) {
  switch (type) {
    case 1:
      return KVOP_LOADI;
    case 2:
      return KVOP_LOADR;
    case 4:
      return KVOP_LOADB;
    default:
      return KVOP_LOADP;
  }
}

// Used for the last step of a write. Types 1 to 4 lie in the field itself, so the field's address
// is formed; for other types the pointer held in the field is loaded instead.
uint32_t addrcode(uint32_t type) {
  switch (type) {
    case 1:
      return KVOP_ADDOFFI;
    case 2:
      return KVOP_ADDOFFR;
    case 3:
      return KVOP_ADDOFFP;
    case 4:
      return KVOP_ADDOFFB;
    default:
      return KVOP_LOADP;
  }
}

// Symbolic field-access word: the loader resolves it to the field's offset.
void fieldword(uint32_t code, uint32_t access) {
  // The access word packs two numbers: 0x5003 gives 0x003 from the low 12 bits and 0x5 from the
  // rest. The resulting word is then split again, its low 8 bits going out as the instruction and
  // the remainder as its operand.
  uint32_t w = kvfield_symbolic(code, access & 0xfff, access >> 12);
  emitraw(w & 0xff, w >> 8);
}

// A group of subscripts compiled below the value they index.
struct subgroup {
  // Temporaries that must be deleted once the group has been applied; their stack copies lie below
  // the subscripts.
  kvlstcell *temps = nullptr;
  int count = 0;  // subscripts
};

// Without subscripts nothing is emitted and the group stays empty, which comp_deltemps and the
// callers accept. The stack change reported by comp_lspar is dropped, because applysubs and
// applystep work it out from the count.
subgroup pushsubs(kvlstcell *subs, uint32_t flags) {
  subgroup g;
  if (!subs) return g;
  int change = 0;
  g.temps = comp_lspar(subs, flags, &change);
  g.count = lstlen(subs);
  return g;
}

// True for one single subscript whose own type is 10 or above: that one value stands for the whole
// index, so its type code is pushed with it instead of a count of separate subscripts.
bool isindexobject(kvlstcell *subs) {
  return subs && !subs->next && exptype(static_cast<exprnode *>(subs->item)) >= 10;
}

// Applies subscripts to the structured value on top (array of index flags `ndxflags`).
void applysubs(uint32_t st, uint32_t ndxflags, kvlstcell *subs, int count, bool write) {
  // Every branch replaces the structured value and its subscripts by one result. For an array with
  // two subscripts the plain call changes the depth by -2, and the by-values call by -3 after
  // pushing its extra 0, so both end two slots lower. Callers rely on this to find their
  // temporaries just below the result.
  if (st == STRUCT_ARRAY) {
    if (isindexobject(subs)) {
      pushtypecode(exptype(static_cast<exprnode *>(subs->item)));
      callifn(write ? KVIF_ARRREFBYVALS : KVIF_ARRVALBYVALS, -2);
    } else if (ndxflags < 2) {
      callifn(write ? KVIF_ARRCELLREF : KVIF_ARRCELLVAL, -count);
    } else {
      pushint(0);
      callifn(write ? KVIF_ARRREFBYVALS : KVIF_ARRVALBYVALS, -count - 1);
    }
  } else if (st == STRUCT_SET) {
    callifn(KVIF_SETELT, -1);
  } else if (st == STRUCT_LIST) {
    callifn(KVIF_LISTELT, -1);
  } else {
    cgfail(write ? "getref" : "comp_getval", "Dereferencing a scalar object");
  }
}

// An array symbol without a record counts as flags 0, which sends applysubs to the plain cell
// calls.
uint32_t arrayflags(kvhte *sym) {
  // A local's record reads like a symbol whose value is the array record it was made from.
  return symstruct(sym) == STRUCT_ARRAY && sym->value.ptr ? static_cast<kvmcarray *>(sym->value.ptr)->ndxflags : 0;
}

// Pushes the base of an access: the variable itself (its value, or for writing into it
// its pointer).
void pushbase(kvhte *sym) {
  uint32_t st = symstruct(sym), type = symtype(sym);
  // A constant with an expression has no cell to read: its expression is compiled again at each
  // use.
  if (st == STRUCT_CONST && sym->value.ptr) {
    comp_exp(static_cast<exprnode *>(sym->value.ptr));
    return;
  }
  if (st == STRUCT_USRTYPE || st == STRUCT_NATTYPE) {
    emitimm(op(KVOP_PUSHTYPE), type, 1);
    return;
  }
  // Types 1 and 4 share the integer push and 2 has the real one, but only when the local is a
  // plain reference, an index or a cursor. Any other structure is pushed as a pointer, whatever
  // its element type.
  if (islocalsym(sym)) {
    int slot = usedslot(sym);
    uint32_t code = st == STRUCT_REF || st == MCK_INDEX || st == MCK_CURSOR ? (type == 1 || type == 4 ? KVOP_PUSHLI
                                                                               : type == 2            ? KVOP_PUSHLR
                                                                                                      : KVOP_PUSHLP)
                                                                            : KVOP_PUSHLP;
    emit(op(code, static_cast<uint32_t>(slot)), 1);
    return;
  }
  // Allocation is not requested, so reading a non-basic global that was never given a cell raises
  // the message instead of pushing an empty cell.
  uint32_t cell = globalcell(sym, false);
  uint32_t code = st == STRUCT_REF && (type == 1 || type == 4) ? KVOP_PUSHGI
                  : st == STRUCT_REF && type == 2              ? KVOP_PUSHGR
                                                               : KVOP_PUSHGP;
  emitdref(op(code), cell, 1);
}

// The steps are singly linked from first to last, but access has to push their subscripts from
// last to first, hence the vector.
void steps_of(accstep *steps, std::vector<accstep *> &out) {
  for (; steps; steps = steps->next) out.push_back(steps);
}

// Step subscripts: typed lists; tuples through a union member get kind words.
uint32_t stepflags(const accstep *a) {
  // A tuple step has a member type in the upper bits of aux, no field number in the low 12 bits,
  // and no type-table number in kind, which would start at bit 20. applystep tests the 0x1000 bit
  // again, so both must use this same function to agree on the number of slots.
  bool tuple = a->aux && !(a->aux & 0xfff) && a->kind < 0x100000 && !isindexobject(a->indices);
  return tuple ? 0x1300 : 0x300;
}

// The value reached so far is on top and is replaced by the result of this step. Low bits of aux
// select a record field, only upper bits a union member, and neither means a cursor to follow or
// plain subscripts. Subscripts are applied after the field or member has been reached.
void applystep(accstep *a, const subgroup &g, bool write, bool last) {
  uint32_t st = a->kind & MCK_STRUCTMASK, type = a->kind & MCK_TYPEMASK;
  if (a->aux & 0xfff) {
    // Record field: a value load, or for writing the field's address.
    uint32_t code = !write || !last ? (st && st != STRUCT_REF ? KVOP_LOADP : loadcode(type))
                                    : (st && st != STRUCT_REF ? KVOP_LOADP : addrcode(type));
    // Before the last step of a write, the field has to yield the pointer that the next step
    // starts from, not an address of the field.
    if (write && !last) code = KVOP_LOADP;
    if (st && st != STRUCT_REF && st != STRUCT_ARRAY && st != STRUCT_SET && st != STRUCT_LIST && st != MCK_CURSOR)
      cgfail(write ? "getref" : "comp_getval", "Wrong structure");
    fieldword(code, a->aux);
  } else if (a->aux) {
    // The type word pushed here is consumed by the call, so the value on top is exchanged for the
    // member with no change of depth.
    pushtypecode(a->aux >> 12);
    callifn(write ? KVIF_UNWRITE : KVIF_UNREAD, -1);
  } else if (!a->indices) {
    if (st != MCK_CURSOR) cgfail(write ? "getref" : "comp_getval", "Invalid cstref dereference");
    callifn(KVIF_CSRTOREF, 0);
  }
  if (!a->indices) return;
  // Each subscript of a tuple occupies two slots, its value and its kind word. With two subscripts
  // -2 is pushed and the call changes the depth by -5: four slots, the count and the array go, and
  // one result comes back.
  if (st == STRUCT_ARRAY && (stepflags(a) & 0x1000)) {
    pushint(-g.count);
    callifn(write ? KVIF_ARRREFBYVALS : KVIF_ARRVALBYVALS, -2 * g.count - 1);
  } else if (st == STRUCT_SET && a->kind & 0x80000) {
    callifn(KVIF_ARRSET, -1);
  } else if (st == STRUCT_SET) {
    pushtypecode(static_cast<int32_t>(type == 1 ? (type | 0x60000) : type));
    callifn(KVIF_ARRSETTYPED, -2);
  } else {
    // The bits from 20 up number the type whose record holds the index flags; without such a
    // record, flags 0 are used.
    kvmctype *t = typerecof(a->kind >> 20);
    applysubs(st, t ? t->w1.ndxflags : 0, a->indices, g.count, write);
  }
}

// Reading or addressing through subscripts and steps.
uint32_t access(kvhte *sym, kvlstcell *subs, accstep *steps, bool write) {
  // Subscripts are pushed in reverse order of use, with the base last. For a base with subscripts
  // i, a field and then subscripts j, the stack receives j, i and the base. Applying i uncovers j
  // just below the new value, so each step finds its own subscripts in place.
  std::vector<accstep *> chain;
  steps_of(steps, chain);
  std::vector<subgroup> groups(chain.size());
  for (size_t i = chain.size(); i-- > 0;) groups[i] = pushsubs(chain[i]->indices, stepflags(chain[i]));
  subgroup own = pushsubs(subs, 0x300);
  uint32_t st = symstruct(sym), type = symtype(sym);
  // A reference whose type-table entry is itself an array, set or list must be subscripted by that
  // structure, since applysubs rejects a plain reference.
  if (kvmctype *t = type >= 10 ? typerecof(type) : nullptr; t && st == STRUCT_REF) {
    uint32_t ts = t->structure & 0xf000;
    if (ts == STRUCT_ARRAY || ts == STRUCT_SET || ts == STRUCT_LIST) st = ts;
  }
  bool lastisbase = chain.empty();
  // A subscripted write goes into the object that the local points to, so the slot is pushed as a
  // pointer without regard to the symbol's type.
  if (write && subs && islocalsym(sym))
    emit(op(KVOP_PUSHLP, static_cast<uint32_t>(usedslot(sym))), 1);
  else
    pushbase(sym);
  uint32_t reached = type;
  if (subs) {
    // The cell is addressed only when no step follows; otherwise its value is read, to serve as
    // the base of the next step.
    applysubs(st, arrayflags(sym), subs, own.count, write && lastisbase);
    comp_deltemps(own.temps, true);
  }
  // Temporaries of a group are deleted as soon as its step is done, while they are directly under
  // the result. Doing it after the loop would leave them between later subscripts and the value.
  for (size_t i = 0; i < chain.size(); ++i) {
    applystep(chain[i], groups[i], write, i + 1 == chain.size());
    comp_deltemps(groups[i].temps, true);
    reached = chain[i]->kind & MCK_TYPEMASK;
  }
  return reached;
}

}  // namespace

// The codes returned are those comp_delcmd dispatches on: a scalar of type 5 gives 0x1005, and a
// range counts as a set because it is deleted like one.
uint32_t expkind(const exprnode *e) {
  switch (expstruct(e)) {
    case EXS_SET:
    case EXS_RANGE:
      return 0x3000;
    case EXS_ARRAY:
      return 0x2000;
    case EXS_LIST:
      return 0x4000;
    default:
      return 0x1000 | exptype(e);
  }
}

// A package's user types get their run-time numbers only where it is loaded or linked:
// their codes are pushed through the type's symbol, the structure bits added after.
void pushtypecode(uint32_t code) {
  const uint32_t type = code & MCK_TYPEMASK;
  // Codes below MCT_FIRST, types without a symbol and all code outside a package take the literal
  // path. Either way exactly one slot is added, which the depth changes passed to callifn depend
  // on.
  kvhte *sym = (kvmcs.compflags & MCF_PACKAGE) && type >= MCT_FIRST ? typesymof(type) : nullptr;
  if (!sym) {
    pushint(static_cast<int32_t>(code));
    return;
  }
  pushbase(sym);
  if (code == type) return;
  pushint(static_cast<int32_t>(code - type));
  emit(op(KVOP_ADDI), -1);
}

void comp_getval(kvhte *sym, kvlstcell *subs, accstep *steps) {
  if (!sym) cgfail("comp_getval", "Wrong structure");
  access(sym, subs, steps, false);
}

// The returned type is that of the last step, or of the symbol when there are no steps;
// comp_setval picks its store instruction from it.
uint32_t getref(kvhte *sym, kvlstcell *subs, accstep *steps) { return access(sym, subs, steps, true); }

void comp_getlval(kvhte *sym, kvlstcell *subs, accstep *steps) {
  if (subs || steps) {
    getref(sym, subs, steps);
    return;
  }
  uint32_t st = symstruct(sym), type = symtype(sym);
  bool basic = (st == STRUCT_REF || st == MCK_INDEX) && isbasic(type);
  if (islocalsym(sym)) {
    // Basic locals and cursors are addressed by slot through localslot, without the check for
    // earlier use, since the coming write may be their first. Other locals pass their object's
    // pointer, so the object must exist already.
    if (basic || st == MCK_CURSOR)
      emit(op(KVOP_PUSHLADDR, static_cast<uint32_t>(localslot(sym))), 1);
    else
      emit(op(KVOP_PUSHLP, static_cast<uint32_t>(usedslot(sym))), 1);
  } else if (basic) {
    emitdref(op(KVOP_PUSHGADDR), globalcell(sym, true), 1);
  } else {
    emitdref(op(KVOP_PUSHGP), globalcell(sym, false), 1);
  }
}

void comp_getgladr(kvhte *sym) {
  if (islocalsym(sym)) cgfail("comp_getgladr", "not global");
  // Arrays are the exception to allocation: one without a cell raises the message here.
  emitdref(op(KVOP_PUSHGADDR), globalcell(sym, symstruct(sym) != STRUCT_ARRAY), 1);
}

void comp_setval(kvhte *sym, kvlstcell *subs, accstep *steps) {
  // The value to store is already on the stack and getref puts the address above it; the store
  // consumes both, hence -2.
  if (subs || steps) {
    uint32_t type = getref(sym, subs, steps);
    switch (type) {
      case 1:
        emit(op(KVOP_STOREINDI), -2);
        return;
      case 2:
        emit(op(KVOP_STOREINDR), -2);
        return;
      case 4:
        emit(op(KVOP_STOREINDB), -2);
        return;
      case 0:
        cgwrongtype("comp_setval");
      default:
        emit(op(KVOP_STOREINDP), -2);
        return;
    }
  }
  uint32_t st = symstruct(sym), type = symtype(sym);
  if (st != STRUCT_REF && st != STRUCT_ARRAY && st != STRUCT_SET && st != STRUCT_LIST && st != MCK_INDEX &&
      st != MCK_CURSOR)
    cgfail("comp_setval", "Wrong structure");
  // Whole variables of types 1 and 4 share one store instruction, whereas storing through an
  // address needs a separate one for type 4.
  bool intlike = (st == STRUCT_REF || st == MCK_INDEX) && (type == 1 || type == 4);
  bool real = (st == STRUCT_REF || st == MCK_INDEX) && type == 2;
  if (islocalsym(sym)) {
    uint32_t slot = static_cast<uint32_t>(localslot(sym));
    emit(op(intlike || st == MCK_CURSOR ? KVOP_STORELI : real ? KVOP_STORELR : KVOP_STORELP, slot), -1);
    return;
  }
  // The first assignment to a global allocates its cell, so unlike a read it does not need one
  // beforehand.
  uint32_t cell = globalcell(sym, true);
  emitdref(op(intlike ? KVOP_STOREGI : real ? KVOP_STOREGR : KVOP_STOREGP), cell, -1);
}

void comp_incdec(kvhte *sym, int step) {
  // The instructions work on the slot directly and leave the stack alone, so only a local integer
  // and a step of 1 or -1 qualify. Callers must test this first, as asgn_addsub does.
  if (!islocalsym(sym) || symstruct(sym) != STRUCT_REF || symtype(sym) != 1 || (step != 1 && step != -1))
    cgfail("comp_incdec", "Invalid argument");
  emit(op(step > 0 ? KVOP_INCL : KVOP_DECL, static_cast<uint32_t>(localslot(sym))), 0);
}

// Consumes the value on top, whose kind must come from expkind. Scalars of basic types other than
// 3 have nothing to delete and are rejected.
void comp_delcmd(uint32_t kind) {
  switch (kind) {
    case 0x3000:
      callifn(KVIF_SETDEL, -1);
      return;
    case 0x2000:
      callifn(KVIF_ARRDEL, -1);
      return;
    case 0x4000:
      callifn(KVIF_LISTDEL, -1);
      return;
    case 0x1005:
      callifn(KVIF_DELVAR, -1);
      return;
    case 0x1006:
      callifn(KVIF_DELCTR, -1);
      return;
    case 0x1003:
      callifn(KVIF_FREETEXT, -1);
      return;
    default:
      // The type code is pushed above the value, so the call removes two slots and the net change
      // is still -1.
      if ((kind & 0xf000) == 0x1000 && (kind & 0xfff) >= 10) {
        pushtypecode(kind & 0xfff);
        callifn(KVIF_XDEL, -2);
        return;
      }
      cgwrongtype("comp_delcmd");
  }
}

void comp_deltemps(kvlstcell *temps, bool keeptop) {
  if (!temps) return;
  // Moves the result below the temporaries: with two of them, t1 t2 r becomes r t1 t2.
  if (keeptop) emitrot(lstlen(temps) + 1);
  // The list has the newest temporary first, which is also the topmost on the stack, so kinds and
  // values match without further moves.
  for (kvlstcell *c = temps; c; c = c->next) comp_delcmd(static_cast<uint32_t>(c->key));
}

// ---- Argument lists ----

kvlstcell *comp_lspar(kvlstcell *args, uint32_t flags, int *change) {
  // Arguments are compiled in list order: a list holds the last argument first, so the
  // first argument ends on top, where the called routine or internal function reads it.
  std::vector<exprnode *> v;
  for (kvlstcell *c = args; c; c = c->next) v.push_back(static_cast<exprnode *>(c->item));
  int n = static_cast<int>(v.size());
  bool keep = (flags & LSP_RESULT) != 0, kinds = (flags & LSP_KINDS) != 0;
  // Untyped lists report no temporaries. The change covers the later call, not the pushes: three
  // arguments with a result give 1 - 3 = -2, and an empty plain list costs one slot more.
  if (!(flags & LSP_TYPED)) {
    if (kinds) cgfatal("comp_lspar", "kind words without a typed list");
    for (exprnode *e : v) comp_exp(e);
    *change = (keep ? 1 : 0) - n - (n == 0 && (flags & LSP_PLAIN) ? 1 : 0);
    return nullptr;
  }
  kvlstcell *temps = nullptr;
  int slots = 0;  // slots taken by the arguments pushed so far
  for (exprnode *e : v) {
    uint32_t g = expgroup(e), type = exptype(e);
    // Decides whether the caller has to delete the value after the call. Plain references never
    // qualify; table types do so only outside plain lists, and a string concatenation only when
    // its aux is set.
    bool temp;
    if (expstruct(e))
      temp = g != EXP_REF;
    else if (g == EXP_REF || g == EXP_LVAL)
      temp = false;
    else if (type == EXT_LINCTR)
      temp = true;
    else if (type == EXT_LINEXP || (type >= 10 && !(flags & LSP_PLAIN)))
      temp = true;
    else
      temp = g == EXP_STRCAT && e->aux != 0;
    // A constraint given as an expression has no value yet: its linear part and its aux word are
    // compiled, and the call turns them into one value.
    if (!expstruct(e) && type == EXT_LINCTR && g != EXP_CALL && g != EXP_REF && g != EXP_LVAL) {
      comp_explin(e->f[0].e);
      pushint(static_cast<int32_t>(e->aux));
      callifn(KVIF_CTRVALUE, -1);
    } else {
      comp_exp(e);
    }
    if (temp) {
      // One copy goes to the call and the other is kept below all arguments for deletion. With v1
      // pushed and v2 a temporary, v1 v2 v2 is rotated by 3 into v2 v1 v2. For the first argument
      // the lower copy is already in place.
      emit(op(KVOP_DUP), 1);
      if (slots) emitrot(slots + 2);
      temps = lstcons(&kvmcs.pool, nullptr, temps);
      temps->key = expkind(e);
    }
    slots++;
    // The kind word sits above its argument and counts in slots, so that later rotations pass over
    // it too. Two arguments with kinds and a result therefore give a change of 1 - 4 = -3.
    if (kinds) {
      pushtypecode(expstruct(e) ? expkind(e) : type);
      slots++;
    }
  }
  *change = (keep ? 1 : 0) - (kinds ? 2 * n : n);
  return temps;
}

// ---- Assignments ----

namespace {

exprnode *target_of(statnode *s) { return s->f[0].e; }

void asgn_lval(exprnode *t) { comp_getlval(t->f[0].sym, t->f[1].l, t->f[2].acc); }

void asgn_store(exprnode *t) { comp_setval(t->f[0].sym, t->f[1].l, t->f[2].acc); }

// Tells whether the assignment must delete the value afterwards; basic scalars, strings included,
// are left out.
bool istemp(const exprnode *e) { return expgroup(e) != EXP_REF && (exptype(e) > 4 || expstruct(e)); }

// x := constant set or list of n elements (sets 54, lists 158).
void asgncst(exprnode *t, exprnode *e, bool list) {
  const char *opname = list ? "comp_asgnlst" : "comp_asgnset";
  kvlstcell *elts = e->f[0].l;
  int n = lstlen(elts);
  // An empty constant needs no values or count, only the target's address for the clearing call.
  if (n == 0) {
    asgn_lval(t);
    callifn(list ? KVIF_LISTCLEAR : KVIF_SETCLEAR, -1);
    return;
  }
  bool plain = true;
  for (kvlstcell *c = elts; c; c = c->next) plain = plain && isplaincst(static_cast<exprnode *>(c->item));
  // Pushing every element could exceed the stack limit: at depth 10, 40 elements need 10 + 3 + 40
  // = 53 slots. A large constant that is not made of plain constants is then built as a value and
  // assigned.
  if (n > 30 && pmg.depth + 3 + n > pmg.maxdepth && (explevelof(e) || !plain)) {
    comp_exp(e);
    asgn_lval(t);
    callifn(list ? KVIF_LISTASSIGN : KVIF_SETASSIGN, -2);
    return;
  }
  int slots = 0;
  kvlstcell *temps = pushcstvalues(e, opname, &slots);
  // The negated count goes above the elements and the address above that. With four slots of
  // elements the call removes 4 + 2 = 6.
  pushint(-n);
  asgn_lval(t);
  callifn(list ? KVIF_LISTINIT : KVIF_SETFILL, -slots - 2);
  comp_deltemps(temps, false);
}

// Ranges are left out, so they go through comp_expset instead of being filled in element by
// element.
bool isconstcoll(const exprnode *e) { return expgroup(e) == EXP_CONST && expstruct(e) && expstruct(e) != EXS_RANGE; }

// x := e for a union x and a value of another type: the value, its type (a basic code,
// a type-table code, or the structure word of a set, array or list), x's address, 210.
bool asgn_union(exprnode *t, exprnode *e) {
  uint32_t type = exptype(t), vt = e ? e->code & EXP_VALMASK : 0;
  kvmctype *r = expstruct(t) == EXS_SCALAR && type >= 10 ? typerecof(type) : nullptr;
  // Returning false emits nothing and lets asgn_plain continue, which covers a missing value and a
  // union assigned to the same union type.
  if (!r || (r->structure & MCK_STRUCTMASK) != STRUCT_UNION || !e || vt == type) return false;
  // The structure bits are joined to the element type: a set of type 1 gives 0x3001, while a
  // scalar keeps its bare type code.
  uint32_t st = expstruct(e), el = exptype(e);
  uint32_t word = st == EXS_SET || st == EXS_RANGE ? 0x3000 | el
                  : st == EXS_ARRAY                ? 0x2000 | el
                  : st == EXS_LIST                 ? 0x4000 | el
                                                   : el;
  bool temp = !isbasic(el) && istemp(e);
  comp_exp(e);
  if (temp) emit(op(KVOP_DUP), 1);
  pushtypecode(word);
  asgn_lval(t);
  callifn(KVIF_UNASSIGN, -3);
  if (temp) comp_delcmd(expkind(e));
  return true;
}

// The constraint whose value a constraint's right-hand side copies, or null when it is a
// constraint expression to build (a linear expression and a constraint type). A plain
// reference, a cell, a record field or a call (also what folded to one, such as (a) or
// 1 * a) is a constraint value, as is a constraint wrapped as a linear expression
// without a type of its own.
exprnode *ctrvalueof(exprnode *e) {
  if (expgroup(e) == EXP_CTR2LIN) return e->f[0].e;
  if (expgroup(e) != EXP_CMP) return e;
  exprnode *lin = e->f[0].e;
  return e->aux == 0 && lin && expgroup(lin) == EXP_CTR2LIN ? lin->f[0].e : nullptr;
}

void asgn_plain(exprnode *t, exprnode *e) {
  // Must come first, since the later branches go by the target's type and would treat a value of
  // another type as the union itself.
  if (asgn_union(t, e)) return;
  uint32_t st = expstruct(t), type = exptype(t);
  if (st == EXS_SET || st == EXS_RANGE) {
    if (isconstcoll(e)) return asgncst(t, e, false);
    comp_expset(e, false);
    asgn_lval(t);
    callifn(KVIF_SETASSIGN, -2);
    return;
  }
  if (st == EXS_LIST) {
    if (isconstcoll(e)) return asgncst(t, e, true);
    comp_explist(e, false);
    asgn_lval(t);
    callifn(KVIF_LISTASSIGN, -2);
    return;
  }
  if (st == EXS_ARRAY) {
    bool temp = istemp(e);
    comp_exp(e);
    // The assignment call consumes one copy together with the address; the copy underneath remains
    // for the deletion that follows.
    if (temp) emit(op(KVOP_DUP), 1);
    asgn_lval(t);
    callifn(KVIF_ARRASSIGN, -2);
    if (temp) callifn(KVIF_ARRDEL, -1);
    return;
  }
  if (isbasic(type)) {
    comp_exp(e);
    asgn_store(t);
    return;
  }
  if (type == EXT_LINCTR) {
    if (exprnode *c = ctrvalueof(e)) {
      // Only a call result belongs to this statement and is deleted after copying; a variable,
      // cell or field keeps its value.
      bool call = expgroup(c) == EXP_CALL;
      comp_exp(c);
      if (call) emit(op(KVOP_DUP), 1);
      asgn_lval(t);
      callifn(KVIF_CTRASSIGNCTR, -2);
      if (call) callifn(KVIF_DELCTR, -1);
      return;
    }
    comp_explin(e->f[0].e);
    pushint(static_cast<int32_t>(e->aux));
    asgn_lval(t);
    callifn(KVIF_CTRASSIGN, -3);
    return;
  }
  if (type >= 10 || type == EXT_LINEXP) {
    // With no right-hand side a null pointer is assigned, and 0x1000 is added to the type code
    // passed to the call.
    if (!e) {
      pushnull();
      asgn_lval(t);
      pushtypecode(type + 0x1000);
      callifn(KVIF_XASSIGN, -3);
      return;
    }
    bool temp = istemp(e);
    comp_exp(e);
    if (temp) emit(op(KVOP_DUP), 1);
    asgn_lval(t);
    pushtypecode(type);
    callifn(KVIF_XASSIGN, -3);
    if (temp) comp_delcmd(expkind(e));
    return;
  }
  cgwrongtype("comp_asgn");
}

bool isunit(const exprnode *e, int *step) {
  // Comparing the whole code word accepts only a bare integer node, without group or structure
  // bits. step is written only on success.
  if (!e || e->code != EXT_INT) return false;
  int32_t v = static_cast<int32_t>(e->aux);
  if (v != 1 && v != -1) return false;
  *step = v;
  return true;
}

void asgn_addsub(exprnode *t, exprnode *e, bool add) {
  const char *opname = add ? "comp_asgnpls" : "comp_asgnmns";
  uint32_t st = expstruct(t), type = exptype(t);
  kvhte *sym = t->f[0].sym;
  bool plainref = !t->f[1].l && !t->f[2].acc;
  if (st == EXS_SET || st == EXS_RANGE) {
    comp_expset(e, true);
    asgn_lval(t);
    callifn(add ? KVIF_SETADDTO : KVIF_SETSUBFROM, -2);
    return;
  }
  if (st == EXS_LIST) {
    comp_explist(e, true);
    asgn_lval(t);
    callifn(add ? KVIF_LISTADDTO : KVIF_LISTSUBFROM, -2);
    return;
  }
  if (st) cgfail(opname, "Wrong group");
  int step = 0;
  // Subtraction flips the sign, so subtracting -1 from a local integer emits an increment.
  if (type == EXT_INT && plainref && islocalsym(sym) && symstruct(sym) == STRUCT_REF && isunit(e, &step)) {
    comp_incdec(sym, add ? step : -step);
    return;
  }
  // The address is formed once and duplicated, so subscripts are evaluated a single time. The
  // stack runs: address address, address old, address old e, address new; the rotation by 2 then
  // gives new address, the order the store expects.
  if ((type == EXT_INT || type == EXT_REAL || type == EXT_STRING) && !plainref) {
    getref(sym, t->f[1].l, t->f[2].acc);
    emit(op(KVOP_DUP), 1);
    fieldword(type == EXT_INT ? KVOP_LOADI : type == EXT_REAL ? KVOP_LOADR : KVOP_LOADP, 0);
    comp_exp(e);
    if (type == EXT_STRING)
      callifn(add ? KVIF_STRCAT : KVIF_STRDIF, -1);
    else
      emit(op(type == EXT_INT ? (add ? KVOP_ADDI : KVOP_SUBI) : (add ? KVOP_ADDR : KVOP_SUBR)), -1);
    emitrot(2);
    emit(op(type == EXT_INT ? KVOP_STOREINDI : type == EXT_REAL ? KVOP_STOREINDR : KVOP_STOREINDP), -2);
    return;
  }
  if (isbasic(type)) {
    // The target node serves as the left operand of a new sum or difference and is then stored to,
    // so it is compiled once for reading and once for writing.
    exprnode *sum = mkexp_node((t->code & EXP_VALMASK) | (add ? EXP_ADD : EXP_SUB), 2);
    sum->f[0].e = t;
    sum->f[1].e = e;
    comp_exp(sum);
    asgn_store(t);
    return;
  }
  if (type == EXT_LINCTR) {
    // The linear expression of a constraint expression; another constraint's value
    // (a variable or a call) as an expression of its own.
    bool term;
    if (expgroup(e) == EXP_CMP) {
      exprnode *lin = e->f[0].e;
      comp_explin(lin);
      term = isaterm(lin);
    } else if (exptype(e) == EXT_LINCTR && !expstruct(e)) {
      comp_exp(e);
      callifn(expgroup(e) == EXP_CALL ? KVIF_CTR2EXP : KVIF_CTREXPCOPY, 0);
      term = false;
    } else {
      comp_explin(e);
      term = isaterm(e);
    }
    // There is no separate subtracting call for constraints: the expression is negated, as a term
    // or as a full expression, and then added.
    if (!add) callifn(term ? KVIF_TERMNEG : KVIF_EXPNEG, 0);
    asgn_lval(t);
    callifn(KVIF_CTRADDTO, -2);
    return;
  }
  if (type >= 10) {
    bool temp = istemp(e);
    comp_exp(e);
    if (temp) emit(op(KVOP_DUP), 1);
    asgn_lval(t);
    pushtypecode(type + 0x2000);
    callifn(KVIF_XASSIGN, -3);
    if (temp) comp_delcmd(expkind(e));
    return;
  }
  cgfail(opname, "Wrong group");
}

}  // namespace

void comp_asgn(statnode *s) {
  assert(stakind(s) == STA_ASGN);
  exprnode *t = target_of(s), *e = s->f[1].e;
  // An indexed target of a type of the table comes as an assignable place: the same fields.
  if (!t || (expgroup(t) != EXP_REF && expgroup(t) != EXP_LVAL)) cgfail("comp_asgn", "Wrong group");
  // For the two copying kinds at the end, the value is stored as it stands, with no conversion,
  // copy or deletion.
  switch (s->kind & STA_VARMASK) {
    case ASGN_SET:
      asgn_plain(t, e);
      return;
    case ASGN_ADD:
      asgn_addsub(t, e, true);
      return;
    case ASGN_SUB:
      asgn_addsub(t, e, false);
      return;
    case ASGN_INITLIST: {
      int n = lstlen(e->f[0].l), slots = 1;
      kvlstcell *temps = nullptr;
      // Constant data takes one slot. Otherwise the elements are pushed with a null in the data's
      // place: five elements give a change of -5, slots = 6, and the call removes 8 with the count
      // and the address.
      if (!comp_cstdata(e, "comp_asgnini")) {
        int change = 0;
        temps = comp_lspar(e->f[0].l, LSP_TYPED, &change);
        pushnull();
        slots = 1 - change;
      }
      pushint(-n);
      asgn_lval(t);
      callifn(KVIF_ARRINIT, -slots - 2);
      comp_deltemps(temps, false);
      return;
    }
    case ASGN_COPYREF:
    case ASGN_CURSOR:
      comp_exp(e);
      asgn_store(t);
      return;
    default:
      cgfail("comp_asgn", "Wrong group");
  }
}

void comp_delcel(exprnode *ref) {
  // A reference to a whole array deletes all its cells; the remaining code handles one cell of a
  // named array.
  if (expstruct(ref) == EXS_ARRAY) {
    comp_exp(ref);
    callifn(KVIF_ARRDELALL, -1);
    return;
  }
  kvhte *sym = ref->f[0].sym;
  kvlstcell *subs = ref->f[1].l;
  if (ref->f[2].acc || !subs || symstruct(sym) != STRUCT_ARRAY) cgfail("comp_delcel", "this object has no cell");
  int change = 0;
  kvlstcell *temps = comp_lspar(subs, LSP_TYPED, &change);
  // The array goes above its subscripts, as in access. With two subscripts the plain call removes
  // 3 slots and the by-values call 4, because of the extra 0. Nothing is returned, so the
  // temporaries are on top and need no rotation.
  pushbase(sym);
  int n = lstlen(subs);
  if (isindexobject(subs)) {
    pushtypecode(exptype(static_cast<exprnode *>(subs->item)));
    callifn(KVIF_ARRDELBYVALS, -3);
  } else if (arrayflags(sym) >= 2) {
    pushint(0);
    callifn(KVIF_ARRDELBYVALS, -n - 2);
  } else {
    callifn(KVIF_ARRDELCELL, -n - 1);
  }
  comp_deltemps(temps, false);
}
