// Expression and statement trees: the node constructors, the shared boolean constants,
// constant ranges and sets, and the predicates and structural queries the builders and
// the code generator share.
#include "compiler/front/mctree.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mctypes.h"

namespace {

// Builds the expression and statement trees and answers questions about their shape. Every node is
// an 8-byte head followed by 8-byte fields, and an expression's code word packs group, structure,
// type and level, which the predicates read back. Constant ranges and sets get a name derived from
// their content in the main dictionary, so that equal constants share one symbol and can be
// compared by it. The remaining functions take a reference's last access step apart, or spell
// types and operators for error messages.
exprnode truenode = {EXT_BOOL, 1, {}};
// Both boolean nodes are static and shared by every tree that uses them. They must not be modified
// in place or released to the pool.
exprnode falsenode = {EXT_BOOL, 0, {}};

// Works on the masked bits without shifting them down, so the result can be or-ed straight into a
// code word.
uint32_t maxlevel(uint32_t a, uint32_t b) { return std::max(a & EXP_LEVELMASK, b & EXP_LEVELMASK); }

kvlstcell *cons(void *item, kvlstcell *list) { return lstcons(&kvmcs.pool, item, list); }

// Null when the reference has no access steps; callers then fall back on the symbol itself.
accstep *lastacc(const exprnode *e) {
  accstep *a = e->f[2].acc;
  while (a && a->next) a = a->next;
  return a;
}

}  // namespace

// ---- Expression constructors ----

exprnode *mkexp_node(uint32_t code, int nfields) {
  // A node with 3 fields takes 8 + 24 = 32 bytes, and a release must pass the same size.
  // Constructors set only the fields they need and later code tests the others for null, so the
  // memory has to arrive zeroed.
  auto *e = static_cast<exprnode *>(mcalloc(8 + 8 * static_cast<size_t>(nfields)));
  e->code = code;
  return e;
}

exprnode *mkexp_int(int32_t value) {
  exprnode *e = mkexp_node(EXT_INT, 0);
  // The value sits in the unsigned head word; readers cast it back to int32_t to recover the sign.
  e->aux = static_cast<uint32_t>(value);
  return e;
}

exprnode *mkexp_real(double value) {
  exprnode *e = mkexp_node(EXT_REAL, 1);
  e->f[0].r = value;
  return e;
}

// The string must already be interned, because sameexp compares string constants by pointer.
exprnode *mkexp_str(const char *interned) {
  exprnode *e = mkexp_node(EXT_STRING, 1);
  e->f[0].s = interned;
  return e;
}

exprnode *mkexp_true() { return &truenode; }
exprnode *mkexp_false() { return &falsenode; }

kvlstcell *consrefcst(kvlstcell *list, uint32_t value) {
  exprnode *e = mkexp_node(EXT_REF, 0);
  e->aux = value;
  return cons(e, list);
}

// Yields the highest level among `level` and the list's items, already shifted into place; null
// items are skipped and an empty list gives `level`.
uint32_t explevel(int level, kvlstcell *list) {
  uint32_t lv = static_cast<uint32_t>(level) << EXP_LEVELSHIFT;
  for (; list; list = list->next)
    if (list->item) lv = maxlevel(lv, static_cast<exprnode *>(list->item)->code);
  return lv;
}

exprnode *mkexp_constlist(uint32_t eltype, kvlstcell *elements) {
  exprnode *e = mkexp_node(eltype | EXS_LIST | explevel(0, elements), 1);
  e->f[0].l = elements;
  return e;
}

uint32_t symvalcode(uint32_t kind) {
  uint32_t type = kind & MCK_TYPEMASK;
  switch (kind & MCK_STRUCTMASK) {
    case STRUCT_ARRAY:
      return EXS_ARRAY | type;
    case STRUCT_SET:
      // Among sets only an unhashed integer one counts as a range; a hashed set, or one of another
      // type, keeps the set structure.
      return (type == EXT_INT && !(kind & MCK_HASHED) ? EXS_RANGE : EXS_SET) | type;
    case STRUCT_LIST:
      return EXS_LIST | type;
    default:
      return type;
  }
}

exprnode *mkexp_symref(kvhte *sym) {
  // The replacement comes first, as level, structure and type below must all describe the symbol
  // stored in the node.
  sym = treesym(sym);
  // Negative levels count as 0; shifting one would spill into the other parts of the code word.
  uint32_t level = static_cast<uint32_t>(std::max<int>(sym->level, 0)) << EXP_LEVELSHIFT;
  exprnode *e = mkexp_node(symvalcode(sym->type) | EXP_REF | level, 3);
  e->f[0].sym = sym;
  return e;
}

// Writes the value in base 36, with '+' for non-negative values when `sign` is set. 50 gives
// remainder 14 ('e') and then 1, so the text is "+1e". The caller's buffer needs 8 bytes: a sign,
// up to six digits and the terminator.
char *fmtbase36(char *buf, int32_t value, int sign) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char tmp[8];
  int n = 0;
  // Negating in unsigned arithmetic keeps the smallest int32_t valid, since its magnitude does not
  // fit the signed type.
  uint32_t mag = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  // The loop body runs at least once, so zero yields "0". Digits come out lowest first and are
  // copied back in reverse.
  do {
    tmp[n++] = digits[mag % 36];
    mag /= 36;
  } while (mag);
  char *p = buf;
  if (value < 0)
    *p++ = '-';
  else if (sign)
    *p++ = '+';
  while (n) *p++ = tmp[--n];
  *p = '\0';
  return buf;
}

// A named constant holding a constant node: the node when it is new, else the node the
// name already holds (the new one goes back to the pool); the result refers to it.
static exprnode *namedconst(const char *name, uint32_t kind, exprnode *node, int nfields) {
  kvhte *sym = kvfindstring(kvmcs.maindict, name, 1);
  // Type 0 means the dictionary has just created the entry, which then takes over the node.
  if (sym->type == 0) {
    sym->type = kind;
    sym->value.ptr = node;
  } else {
    // A group made a stored set (an index set) keeps its constant in its record; one
    // that a package named holds none until the model writes the constant.
    auto *held = symstruct(sym) == STRUCT_SET ? static_cast<kvmcsetrec *>(sym->value.ptr)->cstvalue
                                              : static_cast<exprnode *>(sym->value.ptr);
    // From here the stored set owns the node, and the test below must not release it.
    if (!held && symstruct(sym) == STRUCT_SET) held = static_cast<kvmcsetrec *>(sym->value.ptr)->cstvalue = node;
    if (held != node) mcrelease(node, 8 + 8 * static_cast<size_t>(nfields));
    // The switch to the held node must precede the next read of node->code, because the new node
    // may just have been released.
    node = held;
  }
  exprnode *ref = mkexp_node((node->code & EXP_VALMASK) | EXP_REF, 3);
  ref->f[0].sym = sym;
  return ref;
}

// Two null bounds give the empty range, and a single null one is an internal error. The result is
// an unnamed range node, a reference to a named constant, or null after an error.
exprnode *mkexp_const_rngset(exprnode *lo, exprnode *hi, int nonaming) {
  if (!lo && !hi) return mkexp_node(EXS_RANGE | EXT_INT, 1);
  if (!lo || !hi) {
    compinterr(MCMSG_2_GENERAL_ERROR, "mkexp_const_rngset", "NULL");
    return nullptr;
  }
  exprnode *e = mkexp_node(EXS_RANGE | EXT_INT | maxlevel(lo->code, hi->code), 1);
  // The bounds are stored high first, then low.
  e->f[0].l = cons(hi, cons(lo, nullptr));
  // Comparing the whole code word demands plain integer constants of level 0. Any other bound
  // leaves the range unnamed, with its order unchecked.
  if (lo->code != EXT_INT || hi->code != EXT_INT) return e;
  int32_t l = static_cast<int32_t>(lo->aux), h = static_cast<int32_t>(hi->aux);
  if (l > h) {
    comperror(MCMSG_1000_INCONSISTENT_RANGE);
    return nullptr;
  }
  if (nonaming) return e;
  // The signs double as separators: -3..12 becomes "{I-3+c" and 5..5 becomes "{I+5". The longest
  // name has 16 characters.
  char a[16], b[16], name[40];
  fmtbase36(a, l, 1);
  std::strcpy(name, "{I");
  std::strcat(name, a);
  if (l != h) std::strcat(name, fmtbase36(b, h, 1));
  return namedconst(name, EXT_INT, e, 1);
}

// Order of constant elements: integers and booleans by signed value, reals by value,
// strings by bytes with the empty string first.
static bool cstless(const exprnode *a, const exprnode *b) {
  // Only the first operand's type is looked at, so both must have the same one.
  switch (exptype(a)) {
    case EXT_REAL:
      return a->f[0].r < b->f[0].r;
    case EXT_STRING: {
      const char *x = a->f[0].s ? a->f[0].s : "", *y = b->f[0].s ? b->f[0].s : "";
      return std::strcmp(x, y) < 0;
    }
    default:
      return static_cast<int32_t>(a->aux) < static_cast<int32_t>(b->aux);
  }
}

exprnode *mkexp_constset(uint32_t code, kvlstcell *elements, int nonaming) {
  uint32_t level = explevel(0, elements);
  exprnode *e = mkexp_node(level | code | EXS_SET, 1);
  e->f[0].l = elements;
  uint32_t eltype = code & EXP_TYPEMASK;
  bool allconst = true;
  for (kvlstcell *c = elements; c; c = c->next)
    allconst = allconst && expgroup(static_cast<exprnode *>(c->item)) == EXP_CONST;
  // These sets are returned as given, in source order and with their duplicates. Naming needs
  // constant elements of a basic type, at least one of them, and level 0.
  if (level || nonaming || !allconst || !elements || eltype < EXT_INT || eltype > EXT_BOOL) return e;
  std::vector<exprnode *> v;
  for (kvlstcell *c = elements; c; c = c->next) v.push_back(static_cast<exprnode *>(c->item));
  std::stable_sort(v.begin(), v.end(), cstless);
  kvlstcell *sorted = nullptr;
  // Built from the back so that the list ascends. For 3, 1, 3, 2 the sorted row is 1, 2, 3, 3; the
  // last 3 is not greater than its neighbour and is dropped, leaving 1, 2, 3.
  for (size_t i = v.size(); i-- > 0;)
    if (i == 0 || cstless(v[i - 1], v[i])) sorted = cons(v[i], sorted);  // the first of a run stays
  // The element nodes live on in `sorted`, so just the old list is given up here.
  lstfree(&kvmcs.pool, elements, 0);
  e->f[0].l = sorted;
  // The name comes from the sorted list, so {2,1} and {1,2,2} end up at the same symbol.
  return namedconst(name_cstgrp('{', eltype, sorted), MCK_HASHED | eltype, e, 1);
}

// ---- Statement constructors ----

statnode *mkstat_node(uint32_t kind, int nfields) {
  auto *s = static_cast<statnode *>(mcalloc(8 + 8 * static_cast<size_t>(nfields)));
  s->kind = kind;
  return s;
}

statnode *mkstat(void *child, uint32_t kind) {
  statnode *s = mkstat_node(kind, 1);
  s->f[0].p = child;
  return s;
}

// Lets callers pass on a failed or absent child: null in, null out.
statnode *mkstatopt(void *child, uint32_t kind) { return child ? mkstat(child, kind) : nullptr; }

statnode *mksta_nop() { return mkstat_node(STA_NOP, 0); }

// Besides making the node, this updates kvmcs.curfile and the list of source files. With a null
// file both stay as they were and the node carries just the line.
statnode *mksta_line(const char *file, int line) {
  statnode *s = mkstat_node(STA_LINE, 1);
  s->aux = static_cast<uint32_t>(line);
  if (file) {
    const char *name = mcintern(file);
    s->f[0].s = name;
    kvmcs.curfile = name;
    // Keyed by the interned pointer, which is the same for every mention of one file name.
    lstinsert(&kvmcs.pool, reinterpret_cast<uintptr_t>(name), &kvmcs.filelist);
  }
  return s;
}

statnode *mksta_asgn(uint32_t variant, exprnode *target, exprnode *value) {
  if (!value) mcinterr("mksta_asgn", "NULL");
  statnode *s = mkstat_node(STA_ASGN | variant, 2);
  s->f[0].e = target;
  s->f[1].e = value;
  return s;
}

statnode *mksta_newstg(kvhte *sym, kvlstcell *values, uint32_t variant) {
  statnode *s = mkstat_node(STA_NEWSTG | variant, 2);
  s->f[0].sym = treesym(sym);
  s->f[1].l = values;
  return s;
}

statnode *mksta_forall(kvlstcell *iterators, kvmcblock *body, kvlstcell *periter) {
  // A null body yields no statement at all, as in mksta_while and in mksta_case with its second
  // part.
  if (!body) return nullptr;
  statnode *s = mkstat_node(STA_FORALL, 3);
  // The iterators were pushed while being read, so they arrive last first and are turned into
  // source order here. The body and the other list are stored unchanged.
  s->f[0].l = lstrev(iterators);
  s->f[1].l = periter;
  s->f[2].blk = body;
  return s;
}

statnode *mksta_while(uint32_t variant, int line, exprnode *cond, kvmcblock *body) {
  if (!body) return nullptr;
  statnode *s = mkstat_node(STA_WHILE | variant, 2);
  s->aux = static_cast<uint32_t>(line);
  s->f[0].e = cond;
  s->f[1].blk = body;
  return s;
}

statnode *mksta_case(int number, void *first, void *second) {
  if (!second) return nullptr;
  // The case number shares the kind word with the statement code, in the bits from STA_NUMSHIFT
  // upwards.
  statnode *s = mkstat_node(static_cast<uint32_t>(number) << STA_NUMSHIFT | STA_CASE, 2);
  s->f[0].p = first;
  s->f[1].p = second;
  return s;
}

statnode *mksta_dbglocal(kvmclocal *local, exprnode *value) {
  statnode *s = mkstat_node(STA_DBGLOCAL, 2);
  s->f[0].p = local;
  s->f[1].e = value;
  return s;
}

// Expects its arguments last first, the order arglist produces.
statnode *mksta_intcallls(int number, kvlstcell *args) {
  statnode *s = mkstat_node(STA_INTCALL, 1);
  s->aux = static_cast<uint32_t>(number);
  s->f[0].l = args;
  return s;
}

// Arguments given in source order, listed last first.
static kvlstcell *arglist(int count, va_list ap) {
  kvlstcell *list = nullptr;
  // Each item is pushed on the front: arguments a, b come out as the list b, a. Each one must
  // really be passed as an exprnode pointer, since nothing converts variadic arguments.
  for (int i = 0; i < count; ++i) list = cons(va_arg(ap, exprnode *), list);
  return list;
}

statnode *mksta_intcall(int number, int count, ...) {
  va_list ap;
  va_start(ap, count);
  kvlstcell *args = arglist(count, ap);
  va_end(ap);
  return mksta_intcallls(number, args);
}

statnode *mksta_libcall(int index, kvlstcell *args) {
  statnode *s = mkstat_node(STA_LIBCALL, 1);
  s->aux = static_cast<uint32_t>(index);
  s->f[0].l = args;
  return s;
}

statnode *mksta_libcallv(int index, int count, ...) {
  va_list ap;
  va_start(ap, count);
  kvlstcell *args = arglist(count, ap);
  va_end(ap);
  return mksta_libcall(index, args);
}

statnode *mksta_usercall(kvhte *routine, kvlstcell *args) {
  statnode *s = mkstat_node(STA_CALL, 2);
  s->f[0].sym = routine;
  s->f[1].l = args;
  if (symstruct(routine) == STRUCT_ROUTINE && routine->value.ptr) {
    // Building the call is what marks the routine as used. If the low two state bits are both set,
    // usepkgproc is told as well.
    procrec(routine)->used = 1;
    if ((procrec(routine)->state & 3) == 3) usepkgproc(routine);
  }
  return s;
}

statnode *mksta_refcall(exprnode *ref, kvlstcell *args) {
  statnode *s = mkstat_node(STA_REFCALL, 2);
  // The reference to the routine travels inside the argument list and field 0 stays empty, unlike
  // in mksta_usercall.
  s->f[1].l = lstappend(&kvmcs.pool, ref, args);
  return s;
}

// ---- Predicates ----

int istruecst(const exprnode *e) { return e == &truenode; }
int isfalsecst(const exprnode *e) { return e == &falsenode; }

int isemptylist(const exprnode *e) { return e && expgroup(e) == EXP_CONST && expstruct(e) == EXS_LIST && !e->f[0].l; }

int isemptyset(const exprnode *e) {
  // A range without bounds also counts as an empty set, matching what mkexp_const_rngset returns
  // for two null bounds.
  return e && expgroup(e) == EXP_CONST && (expstruct(e) == EXS_SET || expstruct(e) == EXS_RANGE) && !e->f[0].l;
}

int isfctcall(const exprnode *e) {
  return e && expgroup(e) == EXP_CALL && (e->aux != 0 || !(e->f[0].st->kind & 0xc00));
}

int isintcall(const exprnode *e, int number) {
  // A call expression wraps a statement: the form is checked in the expression's aux, the routine
  // number in the statement's aux.
  return e && expgroup(e) == EXP_CALL && (e->aux & CALL_FORMMASK) == CALL_INT && e->f[0].st &&
         stakind(e->f[0].st) == STA_INTCALL && e->f[0].st->aux == static_cast<uint32_t>(number);
}

int iscsrref(const exprnode *e) {
  if (!e || expgroup(e) != EXP_REF || expstruct(e) != EXS_SCALAR || exptype(e) < MCT_FIRST) return 0;
  const accstep *a = lastacc(e);
  // The cursor mark is in the last access step, not in the expression's own code, so a reference
  // without steps is never one.
  return a && (a->kind & MCK_STRUCTMASK) == MCT_CURSOR;
}

int isplaceexp(const exprnode *e) {
  if (!e) return 0;
  switch (expgroup(e)) {
    case EXP_REF:
      return 1;
    case EXP_CALL:
      return (e->aux & CALL_PLACE) != 0;
    case EXP_BLOCK: {
      const exprnode *v = e->f[1].e;
      return v && expgroup(v) == EXP_AGGR && ((v->aux & 0xff) == 2 || (v->aux & 0xff) == 3);
    }
    default:
      return 0;
  }
}

// Recognises S(i) where i iterates over S itself. Only the first index is examined, and a
// reference with further access steps does not qualify.
int isownindex(const exprnode *e) {
  if (!e || expgroup(e) != EXP_REF || e->f[2].acc || !e->f[0].sym || symstruct(e->f[0].sym) != STRUCT_SET) return 0;
  kvlstcell *ndx = e->f[1].l;
  const exprnode *first = ndx ? static_cast<const exprnode *>(ndx->item) : nullptr;
  if (!first || expgroup(first) != EXP_REF || !first->f[0].sym) return 0;
  const kvhte *index = first->f[0].sym;
  if (symstruct(index) != MCK_INDEX || !index->value.ptr) return 0;
  const auto *range = static_cast<const exprnode *>(index->value.ptr);
  // Field 2 of the iteration is the set it runs over, the same field iterator_of reads.
  return expgroup(range) == EXP_ITER && range->f[2].p == e->f[0].sym;
}

int isopenarrstep(const exprnode *e) {
  if (!e || expgroup(e) != EXP_REF) return 0;
  const accstep *a = lastacc(e);
  // The step must lack indices and carry structure bits but no type bits in aux; detachidx can
  // leave a step in such a state by taking its indices away.
  return a && !a->indices && (a->aux & MCK_STRUCTMASK) && !(a->aux & MCK_TYPEMASK);
}

// Swaps a bare reference to a constant collection for the node that holds its value. Whatever does
// not match, null included, comes back unchanged, so callers can apply it freely.
exprnode *cstvalueof(exprnode *e) {
  if (!e || expgroup(e) != EXP_REF || e->f[1].l || e->f[2].acc || !e->f[0].sym) return e;
  kvhte *sym = e->f[0].sym;
  uint32_t st = symstruct(sym);
  // Scalars are excluded because their symbol does not hold a node: a string constant, for one,
  // keeps the text itself in value.ptr.
  if (st == STRUCT_CONST && sym->value.ptr && (e->code & EXP_STRUCTMASK))
    return static_cast<exprnode *>(sym->value.ptr);
  // A dynamic set or list can change at run time, so its content must not be folded into the tree.
  if ((st != STRUCT_SET && st != STRUCT_LIST) || (sym->type & MCK_DYNAMIC) || !sym->value.ptr) return e;
  if (st == STRUCT_SET && sym->name && sym->name[0] == '{') {  // a constant group made a stored set
    if (exprnode *held = static_cast<kvmcsetrec *>(sym->value.ptr)->cstvalue) return held;
  }
  kvhte *owner = static_cast<kvmcsetrec *>(sym->value.ptr)->owner;
  // A set or list may take its record from a named constant, in which case that constant's node is
  // the value.
  if (owner && symstruct(owner) == STRUCT_CONST && owner->value.ptr) return static_cast<exprnode *>(owner->value.ptr);
  return e;
}

// Type of a reference's last step: its last accessor's, else the symbol's.
static uint32_t steptype(const exprnode *r, const accstep *last) {
  return last ? (last->kind & MCK_TYPEMASK) : (r->f[0].sym->type & MCK_TYPEMASK);
}

exprnode *dropcsrstep(exprnode *e) {
  if (!e || expgroup(e) != EXP_REF || exptype(e) < MCT_FIRST) return e;
  // `link` ends up at the pointer that leads to the last step, so the step can be unhooked even
  // when it is the first.
  accstep **link = &e->f[2].acc;
  while (*link && (*link)->next) link = &(*link)->next;
  accstep *last = *link;
  if (!last || (last->kind & MCK_STRUCTMASK) != MCT_CURSOR) return e;
  *link = nullptr;
  mcrelease(last, sizeof *last);
  // Evaluated after the unhooking, so the type is that of the step now last, or of the symbol if
  // none remains.
  e->code = (e->code & ~EXP_TYPEMASK) | steptype(e, lastacc(e));
  return e;
}

// Takes the index list off the reference's last step and hands it to the caller, leaving a
// reference to the whole array. Without access steps the symbol's own indices are taken.
kvlstcell *detachidx(exprnode *r) {
  accstep **link = &r->f[2].acc;
  while (*link && (*link)->next) link = &(*link)->next;
  accstep *last = *link;
  kvlstcell *list;
  if (last) {
    list = last->indices;
    last->indices = nullptr;
    // A step with aux 0 is removed once its indices are gone; with other values it stays in place
    // without indices.
    if (last->aux == 0) {
      *link = nullptr;
      mcrelease(last, sizeof *last);
    }
  } else {
    list = r->f[1].l;
    r->f[1].l = nullptr;
  }
  // The level must be worked out again because the indices taken may have been what raised it. A
  // symbol of level 1 whose only index had level 3 drops from 3 to 1.
  uint32_t level = explevel(std::max<int>(r->f[0].sym->level, 0), r->f[1].l);
  for (accstep *a = r->f[2].acc; a; a = a->next) level = maxlevel(level, explevel(0, a->indices));
  r->code = steptype(r, lastacc(r)) | EXS_ARRAY | EXP_REF | level;
  return list;
}

static bool samelist(kvlstcell *a, kvlstcell *b) {
  for (; a && b; a = a->next, b = b->next)
    if (!sameexp(static_cast<exprnode *>(a->item), static_cast<exprnode *>(b->item))) return false;
  // The lists match only if both ended together, so a shorter list is not taken as equal to a
  // longer one.
  return !a && !b;
}

// Errs towards 0: a zero means that equality was not established, not that the values differ. Two
// nulls count as equal, and nodes must agree in the whole code word, level included.
int sameexp(const exprnode *a, const exprnode *b) {
  if (a == b) return 1;
  if (!a || !b || a->code != b->code) return 0;
  switch (expgroup(a)) {
    case EXP_CONST:
      // Separate composite constants are not compared by content. Named ones still match, because
      // their references lead to the same symbol and go through the EXP_REF case.
      if (expstruct(a) != EXS_SCALAR) return 0;
      switch (exptype(a)) {
        case EXT_INT:
        case EXT_BOOL:
        case EXT_REF:
          return a->aux == b->aux;
        case EXT_REAL:
          return a->f[0].r == b->f[0].r;
        case EXT_STRING:
          return a->f[0].s == b->f[0].s;
        default:
          return 0;
      }
    case EXP_ADD:
    case EXP_MUL:
    case EXP_SUB:
    case EXP_DIV:
      // Operands are compared by position, so a + b and b + a are not recognised as the same.
      return sameexp(a->f[0].e, b->f[0].e) && sameexp(a->f[1].e, b->f[1].e);
    case EXP_NEG:
      return sameexp(a->f[0].e, b->f[0].e);
    case EXP_V2REF:
      return a->f[1].sym == b->f[1].sym && sameexp(a->f[0].e, b->f[0].e);
    case EXP_REF2REF:
      return a->f[1].sym == b->f[1].sym && a->f[2].sym == b->f[2].sym && sameexp(a->f[0].e, b->f[0].e);
    case EXP_REF: {
      if (a->f[0].sym != b->f[0].sym || !samelist(a->f[1].l, b->f[1].l)) return 0;
      const accstep *x = a->f[2].acc, *y = b->f[2].acc;
      for (; x && y; x = x->next, y = y->next)
        if (x->kind != y->kind || x->aux != y->aux || !samelist(x->indices, y->indices)) return 0;
      return !x && !y;
    }
    default:
      return 0;
  }
}

// ---- Message helpers ----

static void append(char *buf, int size, const char *text) {
  size_t used = std::strlen(buf);
  // Text that does not fit is cut and the buffer stays terminated: with size 8 and 6 characters
  // present, one more is added.
  if (used + 1 >= static_cast<size_t>(size)) return;
  std::strncat(buf, text, static_cast<size_t>(size) - used - 1);
}

// Adds to what the buffer already holds, so it must contain a terminated string, empty or not, on
// entry.
void typenamebuf(char *buf, int size, uint32_t code) {
  uint32_t type = code & EXP_TYPEMASK;
  switch (code & EXP_STRUCTMASK) {
    case EXS_SCALAR:
      append(buf, size, mctypename(type));
      return;
    case EXS_SET:
      // A set or list without an element type, as an untyped empty one has, is shown by its
      // structure alone.
      if (!type) {
        append(buf, size, mctr("set"));
        return;
      }
      append(buf, size, mctr("set of "));
      break;
    case EXS_RANGE:
      append(buf, size, mctr("range"));
      return;
    case EXS_ARRAY:
      append(buf, size, mctr("array of "));
      break;
    case EXS_LIST:
      if (!type) {
        append(buf, size, mctr("list"));
        return;
      }
      append(buf, size, mctr("list of "));
      break;
    default:
      append(buf, size, "???");
      return;
  }
  append(buf, size, mctypename(type));
}

const char *typenamestr(uint32_t code) {
  char buf[384] = "";
  typenamebuf(buf, sizeof buf, code);
  // Interning gives the caller a string that outlives the local buffer.
  return mcintern(buf);
}

// The same code means different operators for sets and for values; `isset` matters for codes 0 and
// 1 only.
const char *aggrname(int op, int isset) {
  switch (op) {
    case 0:
      return isset ? "union" : "sum";
    case 1:
      return isset ? "inter" : "prod";
    case 2:
      return "min";
    case 3:
      return "max";
    case 4:
      return "or";
    case 5:
      return "and";
    default:
      return "?";
  }
}

// 60 and 62 are the character codes of the signs themselves. The larger cases are token numbers
// written as literals, so they have to follow if the tokens are renumbered.
const char *cmpopname(int token) {
  switch (token) {
    case 60:
      return "<";
    case 62:
      return ">";
    case 270:
      return ">=";
    case 271:
      return "=";
    case 272:
      return "<=";
    case 273:
      return "<>";
    case 286:
      return "in";
    case 287:
      return "not in";
    default:
      return "?";
  }
}

// Puts the message together from separately translated fragments, so word order is fixed by the
// code. `op` is not read in variants 1, 2, 6 and 7, and the second type shows only in 1, 4, 5 and
// the default.
void errincompat(int variant, const char *op, uint32_t t1, uint32_t t2) {
  // All three buffers must start empty because append looks for the end of the existing text.
  char n1[384] = "", n2[384] = "", text[1024] = "";
  typenamebuf(n1, sizeof n1, t1);
  typenamebuf(n2, sizeof n2, t2);
  const int size = sizeof text;
  auto add = [&](const char *s) { append(text, size, s); };
  auto tr = [&](const char *s) { add(mctr(s)); };
  switch (variant) {
    case 1:
      tr("for operator");
      add(" (if(boolean,");
      add(n1);
      add(",");
      add(n2);
      add(") ");
      tr("not defined");
      break;
    case 2:
      tr("in initialiser list");
      add(" (`");
      add(n1);
      add("' ");
      tr("expected");
      break;
    case 3:
      tr("for unary constraint");
      add(" (`");
      add(n1);
      add("' ");
      add(op);
      add(" ");
      tr("not defined");
      break;
    case 4:
      tr("for unary constraint");
      add(" (`");
      add(n1);
      add("' ");
      add(op);
      add(" `");
      add(n2);
      add("' ");
      tr("not defined");
      break;
    case 5:
      tr("in assignment");
      add(" (`");
      add(n1);
      add("' ");
      add(op);
      add(" `");
      add(n2);
      add("' ");
      tr("not defined");
      break;
    case 6:
      tr("for inline initialisation");
      add(" (`");
      add(n1);
      add("' ");
      tr("does not support assignment");
      break;
    case 7:
      tr("for `initialisations'");
      add(" (`");
      add(n1);
      add("' ");
      tr("does not support initialisations");
      break;
    case 8:
      tr("for operator");
      add(" ( ");
      add(op);
      add("() `");
      add(n1);
      add("' ");
      tr("not defined");
      break;
    default:
      // For types T1 and T2 and operator +, the pieces give: for operator (`T1' + `T2' not
      // defined).
      tr("for operator");
      add(" (`");
      add(n1);
      add("' ");
      add(op);
      add(" `");
      add(n2);
      add("' ");
      tr("not defined");
      break;
  }
  // Closes the parenthesis that each variant opened, so a new variant must open one too.
  add(")");
  comperror(MCMSG_101_INCOMPATIBLE_TYPES, text);
}
