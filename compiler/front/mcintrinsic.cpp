// Intrinsic functions: calls the compiler turns into nodes of its own choosing after
// checking the arguments itself: constants, element tests, list and set functions,
// inline built-in functions, translated texts and data blocks.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"
#include "kvda.h"
#include "kvnls.h"
#include "runtime/exec/kvifuncs.h"

namespace {

// Set in kvmcs.compflags by function 59 for a text of either kind, constant or computed.
constexpr uint32_t MCF_TRANSLATE = 0x4000;
// The limit is tested against the bytes that arrive in memory after the prefix has been applied,
// not against the size of the file on disk.
constexpr int64_t MAXDATABLK = 0x6400000;  // 100 MiB

// Argument lists arrive with the last argument at the head, so item(args) is the last argument and
// item(args->next) the one before it. An empty list gives null, which lets callers test for a
// missing argument in one step.
exprnode *item(kvlstcell *c) { return c ? static_cast<exprnode *>(c->item) : nullptr; }
kvlstcell *cons(void *x, kvlstcell *l) { return lstcons(&kvmcs.pool, x, l); }
// A null expression gives 0xffffffff, which equals no type code, so a missing argument fails the
// callers' type comparisons without a separate null test.
uint32_t valcode(const exprnode *e) { return e ? e->code & EXP_VALMASK : 0xffffffff; }
bool isset(const exprnode *e) { return expstruct(e) == EXS_SET || expstruct(e) == EXS_RANGE; }
// A list whose element type is 0 is refused as well, since the result type of the element
// functions is taken from it.
bool islistk(const exprnode *e) { return e && expstruct(e) == EXS_LIST && exptype(e) != 0; }

// Returns null so that a check can report the error and leave in one statement; null is also what
// the callers of this file's functions get for a rejected call.
exprnode *argerror(const char *name) {
  comperror(MCMSG_102_INCOMPATIBLE_TYPES_PARAMETERS, name);
  return nullptr;
}

// Form-4 call of a built-in function of the virtual machine.
exprnode *mathcall(uint32_t code, int number, kvlstcell *args) {
  // Unlike the lists given to mkexp_intcall, args is in source order here: compareof reverses its
  // pair first, and function 58 passes x before the constant 1.
  exprnode *e = mkexp_node(explevel(1, args) | EXP_CALL | code, 2);
  // The function number sits above the low four bits, which are left for the call form: number 34
  // gives 0x220 combined with CALL_INLINE.
  e->aux = static_cast<uint32_t>(number) << 4 | CALL_INLINE;
  e->f[0].l = args;
  return e;
}

exprnode *mkexp_datablk(mcdatablk *entry) {
  exprnode *e = mkexp_node(EXP_DATABLK | EXT_STRING, 1);
  e->f[0].p = entry;
  return e;
}

bool blank(const char *s) {
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  return true;
}

// The list functions with their internal functions: first, last and element of a
// set, range or list.
exprnode *listelement(const char *name, kvlstcell *args, int rangefn, int listfn, bool setsok) {
  // A range gives an integer through rangefn, and a list gives its element type through listfn. A
  // set is accepted only if setsok is true; otherwise it falls through to the list test and is
  // reported.
  exprnode *x = item(args);
  if (lstlen(args) != 1 || !x) return argerror(name);
  if (expstruct(x) == EXS_RANGE || (setsok && expstruct(x) == EXS_SET))
    return mkexp_intcall(rangefn == KVIF_SETFIRSTELT ? exptype(x) : EXT_INT, rangefn, args,
                         rangefn == KVIF_SETFIRSTELT);
  if (!islistk(x)) return argerror(name);
  return mkexp_intcall(exptype(x), listfn, args, 1);
}

// Here n is 11 for the minimum and 9 for the maximum. The arguments are first brought to one type,
// then folded into nested two-argument calls.
exprnode *minmaxlist(int n, kvlstcell *args) {
  const char *name = n == 11 ? "minlist" : "maxlist";
  if (lstlen(args) < 2) return argerror(name);
  uint32_t t = 0;
  // Finds the common type before anything is changed. Integers and reals may mix in either order
  // and make the whole call real: (int, real, int) moves t from int to real and keeps it there.
  // Other mixtures are errors.
  for (kvlstcell *c = args; c; c = c->next) {
    uint32_t v = valcode(item(c));
    if (v > EXT_STRING || v == 0) return argerror(name);
    if (t == 0 || (t == EXT_INT && v == EXT_REAL))
      t = v;
    else if (v != t && !(t == EXT_REAL && v == EXT_INT))
      return argerror(name);
  }
  // The cells are overwritten in place, so by the time pairs are formed the two operands have the
  // same type.
  for (kvlstcell *c = args; c; c = c->next)
    if (t == EXT_REAL && valcode(item(c)) == EXT_INT) c->item = mkexp_conv(EXT_REAL, item(c));
  // Pairs from the head of the list, each pair replaced by its call, down to the last.
  while (args->next) {
    // rest must be taken before args is replaced. With c, b, a in the list, the first round leaves
    // f(c, b), a and the second leaves f(f(c, b), a), so k arguments make k - 1 calls. The length
    // check above guarantees at least one round.
    kvlstcell *rest = args->next->next;
    kvlstcell *pair = cons(args->item, cons(args->next->item, nullptr));
    exprnode *call;
    if (t == EXT_STRING) {
      // Strings use one internal function for both directions: the type code goes in as the
      // leading argument, with bit 0x80000 added for the maximum.
      exprnode *tid = mkexp_int(static_cast<int32_t>(t | (n == 9 ? 0x80000 : 0)));
      call = mkexp_intcall(t, KVIF_XMINMAX, lstappend(&kvmcs.pool, tid, pair), 1);
    } else {
      // Reals have numbers of their own, 10 for the maximum and 12 for the minimum; other types
      // use n as it is.
      call = mathcall(t, t == EXT_REAL ? (n == 9 ? 10 : 12) : n, pair);
    }
    args = cons(call, rest);
  }
  return item(args);
}

// Turns a reference to an array cell into a test that does not read the cell. The subscripts are
// taken off the reference, and the way they were written and the kind of array decide which
// internal function receives them.
exprnode *existsof(kvlstcell *args) {
  exprnode *r = item(args);
  if (lstlen(args) != 1 || !r || expgroup(r) != EXP_REF) return argerror("exists");
  bool indexed = r->f[1].l != nullptr;
  uint32_t ndxflags = 0;
  // With access steps present, the last step decides whether this is an array cell, because that
  // is where the final subscripts are; subscripts on the base symbol do not count then.
  if (r->f[2].acc) {
    const accstep *a = r->f[2].acc;
    while (a->next) a = a->next;
    indexed = a->indices && (a->kind & MCK_STRUCTMASK) == STRUCT_ARRAY;
    if (kvmctype *t = typerecof(a->kind >> 20)) ndxflags = t->w1.ndxflags;
  } else if (symstruct(r->f[0].sym) == STRUCT_ARRAY && r->f[0].sym->value.ptr) {
    ndxflags = static_cast<kvmcarray *>(r->f[0].sym->value.ptr)->ndxflags;
  }
  if (!indexed) return argerror("exists");
  // The form is determined while the subscripts are still attached; detachidx then removes them,
  // so these three calls must keep their order.
  int form = idxrefkind(r);
  fixarrstep(r);
  kvlstcell *idx = detachidx(r);  // last index first
  if (form == 4) {
    // One object used as the index: its type's index-tuple service names the cell.
    kvlstcell *list = lstappend(&kvmcs.pool, r, lstcopy(&kvmcs.pool, idx));
    // KVIF_ARREXISTSBYVALS is called with three different leading arguments: a type identifier
    // here, a negative subscript count for form 3, and 0 for a hashed index set.
    return mkexp_intcall(EXT_BOOL, KVIF_ARREXISTSBYVALS,
                         lstappend(&kvmcs.pool, mkexp_typeid(exptype(item(idx)), 0), list), 1);
  }
  if (form == 3) {
    // An array reached through a union member: its index sets are known only when the
    // model runs, so each index value goes with its type.
    kvlstcell *list = nullptr;
    for (kvlstcell *c = idx; c; c = c->next) {
      list = lstappend(&kvmcs.pool, item(c), list);
      list = lstappend(&kvmcs.pool, mkexp_typeid(exptype(item(c)), 0), list);
    }
    // For subscripts i, j the finished list reads, in source order, -2, r, type of i, i, type of
    // j, j. Appending puts an item at the far end, which is the front in source order, so the type
    // is appended after its value.
    list = lstappend(&kvmcs.pool, mkexp_int(-lstlen(idx)), lstappend(&kvmcs.pool, r, list));
    return mkexp_intcall(EXT_BOOL, KVIF_ARREXISTSBYVALS, list, 0);
  }
  kvlstcell *list = lstappend(&kvmcs.pool, r, lstcopy(&kvmcs.pool, idx));
  if (ndxflags >= 2) {
    // An array over a hashed index set of its own (array(string)) names its cells by
    // the index values, which only the array's own sets turn into positions.
    return mkexp_intcall(EXT_BOOL, KVIF_ARREXISTSBYVALS, lstappend(&kvmcs.pool, mkexp_int(0), list), 0);
  }
  // The element test on the cell's positions, for any number of dimensions: the
  // subscripts hold positions already (a value of a hashed set is looked up without
  // being added), and the sparse iteration recognises this call.
  for (kvlstcell *c = idx; c; c = c->next)
    if (expgroup(item(c)) == EXP_V2REF || expgroup(item(c)) == EXP_REF2REF) item(c)->aux = 1;
  return mkexp_intcall(EXT_BOOL, KVIF_EXISTSCELL, list, 0);
}

// A constant text is evaluated at compile time; anything else becomes a call at run time.
exprnode *getcharof(kvlstcell *args) {
  exprnode *s = item(args);
  if (lstlen(args) != 1 || valcode(s) != EXT_STRING) return argerror("getchar");
  if ((s->code & ~EXP_LEVELMASK) != EXT_STRING) return mkexp_intcall(EXT_INT, KVIF_CHARCODE, args, 0);
  const char *t = s->f[0].s;
  // A null or empty constant gives 0 and not an error.
  if (!t || !*t) return mkexp_int(0);
  auto b = static_cast<unsigned char>(*t);
  if (b < 0x80) return mkexp_int(b);
  const char *cur = t;
  // At most four bytes are offered, the longest UTF-8 sequence, and strnlen stops earlier at the
  // terminator. The bytes C3 A9 give 233.
  return mkexp_int(QNLSutf8tocode(&cur, t + strnlen(t, 4)));
}

// compare(a, b): -1, 0 or 1 from the inline comparisons, or a comparison node of an
// ordered user type.
exprnode *compareof(kvlstcell *args) {
  if (lstlen(args) != 2 || !item(args) || !item(args->next)) return argerror("compare");
  exprnode *a = item(args->next), *b = item(args);
  uint32_t ta = valcode(a), tb = valcode(b);
  // A mixed pair is compared as reals: for compare(1, 2.5) the 1 is converted and both codes
  // become EXT_REAL. The local codes must be updated with the expressions, because the equality
  // test and the switch below use them.
  if (ta == EXT_INT && tb == EXT_REAL) a = mkexp_conv(EXT_REAL, a), ta = EXT_REAL;
  if (tb == EXT_INT && ta == EXT_REAL) b = mkexp_conv(EXT_REAL, b), tb = EXT_REAL;
  if (ta != tb) return argerror("compare");
  kvlstcell *src = cons(a, cons(b, nullptr));  // source order
  switch (ta) {
    case EXT_INT:
    case EXT_BOOL:
      return mathcall(EXT_INT, 34, src);
    case EXT_REAL:
      return mathcall(EXT_INT, 35, src);
    case EXT_STRING:
      return mathcall(EXT_INT, 18, src);
    default:
      break;
  }
  // Beyond the four basic types, only a scalar of a type whose record has flag 0x1000 is accepted.
  kvmctype *t = expstruct(a) == EXS_SCALAR ? typerecof(ta) : nullptr;
  if (!t || !(t->flags & 0x1000)) return argerror("compare");
  // This node is not built from an argument list, so its level is set by hand to the higher of the
  // two operands.
  exprnode *e = mkexp_node(std::max(explevelof(a), explevelof(b)) | EXP_CMP | EXT_INT, 2);
  e->f[0].e = a;
  e->f[1].e = b;
  return e;
}

// The element of a list reference at position 1 (first) or 0 (last).
exprnode *listcell(exprnode *list, int pos) {
  exprnode *r = mkexp_node((list->code & ~(EXP_STRUCTMASK | EXP_GROUPMASK)) | EXP_REF, 3);
  r->f[0] = list->f[0];
  r->f[1].l = cons(mkexp_int(pos), nullptr);
  r->f[2] = list->f[2];
  return r;
}

}  // namespace

// Inside a package the domain is read from the scratchint symbol if there is one; otherwise the
// constant 0 is passed.
exprnode *msgdomainarg() {
  if ((kvmcs.compflags & MCF_PACKAGE) && kvmcs.scratchint) return mkexp_symref(kvmcs.scratchint);
  return mkexp_int(0);
}

// Reads the file during compilation and returns a node for its contents, the text "null:" if there
// are none, or null after an error. Blocks are shared through kvmcs.datablks.
exprnode *makedatablk(const char *file, const char *prefix) {
  for (kvlstcell *c = kvmcs.datablks; c; c = c->next) {
    auto *d = static_cast<mcdatablk *>(c->item);
    // The comparison is between pointers, not characters, so a block is reused only if both
    // strings are the very same ones. Equal text at another address would load the file again.
    if (d->file == file && d->prefix == prefix) return mkexp_datablk(d);
  }
  char path[1024];
  // A nonzero result means failure.
  if (expandfname(file ? file : "", path, sizeof path)) {
    comperror(MCMSG_220_FAILED_CREATE_DATA_BLOCK, file ? file : "");
    return nullptr;
  }
  // A blank name counts as empty and never reaches the file functions.
  int64_t size = blank(path) ? 0 : kvfsize(kvmcs.ctx, path);
  if (size == 0) return mkexp_str(mcintern("null:"));
  kvmemblkdesc desc{};
  kvsetupmemblk(&desc);  // registered: the compiler may run under a model's context
  char target[128];
  // The descriptor's address is written into the target name, so desc has to stay in place until
  // the copy has ended. The prefix comes in front and selects the filter that the data passes
  // through.
  snprintf(target, sizeof target, "%smem:&%#lx", prefix ? prefix : "", reinterpret_cast<unsigned long>(&desc));
  exprnode *result = nullptr;
  bool copied = kvfcopy(kvmcs.ctx, path, target) == 0;
  // No bytes in memory are acceptable only if the size was reported as -1; a file with a positive
  // size that yields nothing is an error.
  if (copied && desc.size <= static_cast<uint64_t>(MAXDATABLK) && (desc.size != 0 || size == -1)) {
    if (desc.size == 0) {
      result = mkexp_str(mcintern("null:"));
    } else {
      auto *d = mcnew<mcdatablk>();
      d->ref = new_rawblk(desc.data, desc.size, 1);  // the run reads its length first
      d->file = file;
      d->prefix = prefix;
      // Entered only after success: neither a failure nor a "null:" result is remembered, so the
      // same request later tries the file again.
      kvmcs.datablks = cons(d, kvmcs.datablks);
      result = mkexp_datablk(d);
    }
  } else {
    comperror(MCMSG_220_FAILED_CREATE_DATA_BLOCK, file ? file : "");
  }
  // Reached on success and on failure alike; a return added after kvsetupmemblk would have to
  // release the block too.
  KVDAfreememblk(&desc);
  return result;
}

// Chooses by function number, checks the number and types of the arguments, and returns the node
// that replaces the call. Constants may be folded on the spot, simple list ends become references,
// and the rest become internal or inline calls. A null result means that an error has been
// reported here or by the helper.
exprnode *makespfctcall(kvhte *routine, kvlstcell *args) {
  auto *rec = static_cast<kvmclibproc *>(routine->value.ptr);
  // The number is stored above the low eight bits: 0x3100 gives 49.
  int number = static_cast<int>(rec->numcount >> 8);
  const char *name = routine->name ? routine->name : "internal";
  int n = lstlen(args);
  exprnode *x = item(args);
  switch (number) {
    case 47:
      // The whole code is compared, level bits included, so the name must be a plain string
      // constant; its text is needed now for the lookup.
      if (n != 1 || !x || x->code != EXT_STRING) return argerror(name);
      return predefsym(x->f[0].s, nullptr, nullptr);
    case 48:
      return existsof(args);
    case 49:
    case 50: {
      // An unsubscripted reference to a list with element type EXT_LINEXP or higher becomes a
      // direct cell reference; other lists and ranges go through a call.
      if (n == 1 && x && expgroup(x) == EXP_REF && !x->f[1].l && islistk(x) && exptype(x) >= EXT_LINEXP)
        return listcell(x, number == 49 ? 1 : 0);
      return listelement(name, args, number == 49 ? KVIF_SETFIRST : KVIF_SETLAST,
                         number == 49 ? KVIF_LISTFIRST : KVIF_LISTLAST, false);
    }
    case 51:
    case 52:
    case 55:
    case 56: {
      // The list is the first argument in the source and therefore the second cell; x is the
      // integer that follows it.
      exprnode *l = item(args ? args->next : nullptr);
      if (n != 2 || !islistk(l) || valcode(x) != EXT_INT) return argerror(name);
      int fn = number == 51   ? KVIF_SPLITHEAD
               : number == 52 ? KVIF_SPLITTAIL
               : number == 55 ? KVIF_GETHEAD
                              : KVIF_GETTAIL;
      // The result is itself a list and keeps the value code of the argument, whereas functions
      // returning one element use exptype.
      return mkexp_intcall(l->code & EXP_VALMASK, fn, args, 0);
    }
    case 53:
    case 54: {
      exprnode *l = item(args ? args->next : nullptr);
      // The value searched for must have exactly the element type; an integer is not converted for
      // a list of reals.
      if (n != 2 || !islistk(l) || valcode(x) != exptype(l)) return argerror(name);
      return mkexp_intcall(EXT_INT, number == 53 ? KVIF_FINDFIRST : KVIF_FINDLAST, args, 0);
    }
    case 57:
      if (n != 1 || !islistk(x)) return argerror(name);
      return mkexp_intcall(x->code & EXP_VALMASK, KVIF_REVERSED, args, 0);
    case 58:
      if (n != 1 || valcode(x) != EXT_INT) return argerror(name);
      return mathcall(EXT_INT, 27, cons(x, cons(mkexp_int(1), nullptr)));
    case 59: {
      if (n != 1 || valcode(x) != EXT_STRING) return argerror(name);
      kvmcs.compflags |= MCF_TRANSLATE;
      // A computed text is still translated at run time, but only a constant can be recorded here.
      if (x->code == EXT_STRING && x->f[0].s) addpotstr(x->f[0].s);
      return mkexp_intcall(EXT_STRING, KVIF_GETTEXT, cons(x, cons(msgdomainarg(), nullptr)), 0);
    }
    case 68:
    case 69:
    case 70: {
      // Function 68 alone takes a second argument, a position in a list. With one argument the
      // position is supplied below: 1 for 68 and 69, 0 for 70.
      bool two = number == 68 && n == 2;
      exprnode *c = two ? item(args->next) : x;
      if (!c || (n != 1 && !two)) return argerror(name);
      if (two) {
        if (!islistk(c) || valcode(x) != EXT_INT) return argerror(name);
        return mkexp_intcall(exptype(c), KVIF_LISTREMELT, args, 1);
      }
      // Function 68 accepts sets and ranges; 69 and 70 accept ranges but refuse sets.
      bool setok = isset(c) && (number == 68 || expstruct(c) == EXS_RANGE);
      if (!setok && !islistk(c)) return argerror(name);
      kvlstcell *a = cons(mkexp_int(number == 70 ? 0 : 1), cons(c, nullptr));
      return mkexp_intcall(exptype(c), setok ? KVIF_SETPOPELT : KVIF_LISTREMELT, a, 1);
    }
    case 71:
      // This covers ranges as well as sets, so what remains for listelement is a list or an error.
      if (n == 1 && x && isset(x)) return mkexp_intcall(exptype(x), KVIF_SETFIRSTELT, args, 1);
      return listelement(name, args, KVIF_SETFIRST, KVIF_LISTFIRST, false);
    case 72: {
      // Without an argument the call still gets two values, a null text and kind 0, the same shape
      // as the other calls to KVIF_MEMUSE.
      if (n == 0) return mkexp_intcall(EXT_REAL, KVIF_MEMUSE, cons(mkexp_int(0), cons(mkexp_str(nullptr), nullptr)), 0);
      if (n != 1) return argerror(name);
      int32_t kind;
      if (isset(x))
        kind = 0x3000;
      else if (expstruct(x) == EXS_LIST)
        kind = 0x4000;
      else if (expstruct(x) == EXS_ARRAY)
        kind = 0x2000;
      else if (expgroup(x) == EXP_CONST && x->code != EXT_STRING)
        return mkexp_int(0);
      else if (expgroup(x) == EXP_CONST)
        kind = 0;  // a text naming what to measure
      else
        kind = static_cast<int32_t>(exptype(x));
      return mkexp_intcall(EXT_REAL, KVIF_MEMUSE, cons(mkexp_int(kind), cons(x, nullptr)), 0);
    }
    case 76: {
      exprnode *file = n == 2 ? item(args->next) : x;
      exprnode *prefix = n == 2 ? x : nullptr;
      // The file name may carry level bits, which are masked off, while the prefix must match the
      // string code exactly.
      if (!file || (file->code & ~EXP_LEVELMASK) != EXT_STRING || (prefix && prefix->code != EXT_STRING))
        return argerror(name);
      return makedatablk(file->f[0].s, prefix ? prefix->f[0].s : mcintern("zlib.deflate:"));
    }
    case 77:
    case 78:
      return minmaxlist(number == 77 ? 9 : 11, args);
    case 79:
      return compareof(args);
    case 80:
      if (n != 1 || !x) return argerror(name);
      // A procedure reference is answered with a constant; other expressions have to be references
      // above the basic types.
      if (expgroup(x) == EXP_PROCREF) return mkexp_true();
      if (expgroup(x) != EXP_REF || (x->code & EXP_VALMASK) <= EXT_BOOL) return argerror(name);
      return mkexp_intcall(EXT_BOOL, KVIF_ISSET,
                           cons(mkexp_int(isset(x)                    ? 0x3000
                                          : expstruct(x) == EXS_ARRAY ? 0x2000
                                          : expstruct(x) == EXS_LIST  ? 0x4000
                                                                      : static_cast<int32_t>(exptype(x))),
                                cons(x, nullptr)),
                           0);
    case 81: {  // the type identifier: the held type of a union, else the type's own
      if (n != 1 || !x || expstruct(x) || expgroup(x) == EXP_PROCREF || expgroup(x) == EXP_REFOF) return argerror(name);
      kvmctype *t = typerecof(exptype(x));
      // A union can hold values of different types, so the identifier is fetched at run time; for
      // other types it is fixed now. A type without a record gives null and takes the second path.
      if (t && (t->flags & MCTF_KAVRI) && (t->structure & MCK_STRUCTMASK) == STRUCT_UNION)
        return mkexp_intcall(EXT_INT, KVIF_UNTYPEID, args, 0);
      return mkexp_typeid(exptype(x), 0);
    }
    case 83:
      return getcharof(args);
    default:
      comperror(MCMSG_2_GENERAL_ERROR, "makespfctcall", "unknown function code");
      return nullptr;
  }
}
