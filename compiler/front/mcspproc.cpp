// Procedure calls as statements and the special procedures the compiler handles
// itself: clearing and creating objects, output (through write formatting), reading,
// assertions, special ordered sets, publishing, files, saved control parameters and
// object names. Arguments arrive last first, as the parser lists them.
#include <cstdio>
#include <cstring>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcdecl.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"

namespace {

// Set in compflags once a translating output procedure (60, 61, 65 or 66) is met.
constexpr uint32_t MCF_TRANSLATE = 0x4000;

exprnode *cell(kvlstcell *c) { return c ? static_cast<exprnode *>(c->item) : nullptr; }
// The list head is the last argument, so with three arguments n = 0 finds the third cell. An n out
// of range gives null, which callers use as the test for a missing argument.
exprnode *nth_source(kvlstcell *args, int n) {  // n-th argument in source order, from 0
  int count = lstlen(args);
  for (int i = count - 1; args; args = args->next, --i)
    if (i == n) return cell(args);
  return nullptr;
}
// A missing expression yields a code with all bits set, so the type comparisons below reject it
// without a separate null test.
uint32_t valcode(const exprnode *e) { return e ? e->code & EXP_VALMASK : 0xffffffff; }
// Comparing the whole code also requires the group bits to be those of a constant, so f[0].s may
// be read as the text.
bool is_strconst(const exprnode *e) { return e && e->code == EXT_STRING; }

// The null result lets a builder report the error and give up in one return statement.
statnode *argerror(const char *name) {
  comperror(MCMSG_102_INCOMPATIBLE_TYPES_PARAMETERS, name);
  return nullptr;
}
statnode *counterror(const char *name, int expected, int given) {
  comperror(MCMSG_104_INCORRECT_NUMBER_PARAMETERS, name, expected, given);
  return nullptr;
}

statnode *makeread(int number, kvlstcell *args) {
  const char *name = number == 41 ? "read" : "readln";
  // Reading must fill the arguments in source order, so the list is turned round first. An empty
  // list passes the loop, which is how readln without arguments is accepted.
  args = lstrev(args);
  for (kvlstcell *c = args; c; c = c->next) {
    uint32_t v = valcode(cell(c));
    if (v < EXT_INT || v > EXT_BOOL) return argerror(name);
  }
  statnode *s = mkstat(args, STA_READ);
  s->aux = number == 42;
  return s;
}

// From the head the cells are the weights (a linear constraint), the set of variables and, with
// three arguments, the reference that receives the result.
statnode *makesos(int number, kvlstcell *args) {
  const char *name = number == 44 ? "makesos1" : "makesos2";
  int n = lstlen(args);
  if (n != 2 && n != 3) return argerror(name);
  exprnode *w = cell(args);
  exprnode *set = cell(args->next);
  if (valcode(w) != EXT_LINCTR || valcode(set) != (EXS_SET | EXT_LINEXP)) return argerror(name);
  int flags = 0;
  if (n == 3) {
    exprnode *c = cell(args->next->next);
    if (!c || expgroup(c) != EXP_REF || valcode(c) != EXT_LINCTR) return argerror(name);
    // The receiving argument is written by the call, so it is passed as a place with the same
    // symbol, subscripts and access.
    exprnode *place = mkexp_node((c->code & ~EXP_GROUPMASK) | EXP_LVAL, 3);
    place->f[0] = c->f[0];
    place->f[1] = c->f[1];
    place->f[2] = c->f[2];
    args->next->next->item = place;
    flags = 2;
  }
  // Bit 0 selects makesos2 and bit 1 says that a receiving place is present: makesos2 with three
  // arguments passes 3. Appending to a last-first list makes the word the first argument.
  return mksta_intcallls(KVIF_MAKESOS, lstappend(&kvmcs.pool, mkexp_int(flags + (number == 45)), args));
}

statnode *makepublish(kvlstcell *args) {
  exprnode *name = nth_source(args, 0);
  exprnode *x = nth_source(args, 1);
  if (valcode(name) != EXT_STRING || !x) return argerror("publish");
  uint32_t g = expgroup(x);
  if (g != EXP_CONST && g != EXP_REF) return argerror("publish");
  // Scalars of the basic types other than string are refused, while structures of the same types
  // pass: a single integer fails, an array of integers is accepted.
  if (expstruct(x) == EXS_SCALAR && exptype(x) < EXT_LINEXP && exptype(x) != EXT_STRING) return argerror("publish");
  statnode *s = mkstat_node(STA_PUBLISH, 2);
  s->f[0].e = name;
  s->f[1].e = x;
  return s;
}

statnode *makereset(kvlstcell *args) {
  exprnode *x = cell(args);
  if (lstlen(args) != 1 || !x) return argerror("reset");
  // Structured objects have their own clearing function. A scalar leaves the switch and needs a
  // type with a copy service.
  switch (expstruct(x)) {
    case EXS_LIST:
      return mksta_intcallls(KVIF_LISTCLEAR, args);
    case EXS_SET:
    case EXS_RANGE:
      return mksta_intcallls(KVIF_SETCLEAR, args);
    case EXS_ARRAY:
      return mksta_intcallls(KVIF_ARRRESET, args);
    default:
      break;
  }
  kvmctype *t = typerecof(exptype(x));
  if (expgroup(x) == EXP_REF && t && (t->flags & MCTF_COPY)) {
    // An assignment without a value: the type's copy service clears the object. Built
    // here, as mksta_asgn refuses a missing value everywhere else.
    statnode *s = mkstat_node(STA_ASGN | ASGN_SET, 2);
    s->f[0].e = x;
    s->f[1].e = nullptr;
    return s;
  }
  return argerror("reset");
}

statnode *makefopen(kvlstcell *args) {
  exprnode *file = nth_source(args, 0);
  exprnode *mode = nth_source(args, 1);
  if (valcode(mode) != EXT_INT || !file) return argerror("fopen");
  if (valcode(file) == EXT_STRING) {
    args->next->item = mkexp_strarg(file);  // the file is the first argument: the last cell
    return mksta_intcallls(KVIF_FOPEN, args);
  }
  // A file that is not a string must be a scalar of an external type with text output. Its type id
  // goes in front as an extra first argument.
  kvmctype *t = expstruct(file) == EXS_SCALAR ? typerecof(exptype(file)) : nullptr;
  if (!t || !(t->flags & MCTF_TEXTOUT) || (t->flags & MCTF_KAVRI)) return argerror("fopen");
  return mksta_intcallls(KVIF_XFOPEN, lstappend(&kvmcs.pool, mkexp_typeid(exptype(file), 0), args));
}

statnode *makesetname(kvlstcell *args) {
  exprnode *x = nth_source(args, 0);
  exprnode *name = nth_source(args, 1);
  if (!x || expgroup(x) != EXP_REF || valcode(name) != EXT_STRING) return argerror("setname");
  uint32_t st = expstruct(x), t = exptype(x);
  kvmctype *rec = typerecof(t);
  bool typeok = t == EXT_LINEXP || t == EXT_LINCTR || (rec && (rec->flags & 0x8000));
  if ((st != EXS_SCALAR && st != EXS_ARRAY) || !typeok) return argerror("setname");
  // The leading word tells the runtime what is named: 0x2000 for a whole array, otherwise the type
  // of the scalar.
  exprnode *word = st == EXS_ARRAY ? mkexp_int(0x2000) : mkexp_typeid(t, 0);
  return mksta_intcallls(KVIF_SETATTR, lstappend(&kvmcs.pool, word, args));
}

// A control parameter saved by localsetparam in a routine: restored when it ends.
struct savedpar {
  kvhte *routine;
  kvmcparowner key;
  kvhte *local;
};

// localsetparam (value) and restoreparam (null): the parameter's value at the
// routine's entry goes into a local the first time, and back when the routine ends.
statnode *localparam(const char *name, exprnode *value) {
  kvmcparowner key{};
  uint32_t type = 0;
  // The parameter is resolved at compile time; current is the expression that reads its value and
  // key identifies it among the saved ones.
  exprnode *current = predefsym(name, &key, &type);
  if (!current) return nullptr;
  if (!(type & 0x2000)) {
    comperror(MCMSG_122_CONTROL_PARAMETER_UNKNOWN, name);
    return nullptr;
  }
  if (!(kvmcs.blkflags & MCB_ROUTINE)) {
    comperror(MCMSG_219_OPERATION_ALLOWED_ONLY_SUBROUTINE);
    return nullptr;
  }
  kvhte *routine = kvmcs.curroutine;
  if (!routine) return nullptr;
  // One record exists per routine and parameter. A second localsetparam finds it and saves
  // nothing, so the value put back is still the one from the routine's entry.
  kvhte *local = nullptr;
  for (kvlstcell *c = kvmcs.savedpars; c; c = c->next) {
    auto *p = static_cast<savedpar *>(c->item);
    if (p->routine == routine && p->key.owner == key.owner && p->key.name == key.name) local = p->local;
  }
  if (!local) {
    // The local is declared at the level of the routine's frame, not of the current block, because
    // the restore at the routine's end must still reach it.
    local = declarename(nullptr, STRUCT_REF | (type & MCK_TYPEMASK), mcnew<kvmcscalar>(), kvmcs.frameblock->level);
    if (!local) return nullptr;
    if (isglobal(local)) newlocvar(local);  // declarename makes symbols of inner levels local
    // The save goes into the frame block even when the call sits in a nested block, so it does not
    // depend on the branch around the call being taken.
    insertstat_blk(mksta_asgn(ASGN_SET, mkexp_ref(local, nullptr), current), kvmcs.frameblock);
    if (statnode *restore = compsetparam(name, mkexp_ref(local, nullptr))) pushonclose(kvmcs.frameblock, restore);
    auto *p = mcnew<savedpar>();
    *p = {routine, key, local};
    kvmcs.savedpars = lstcons(&kvmcs.pool, p, kvmcs.savedpars);
  }
  // With a value the parameter is set to it; with null it is set back from the saved local at this
  // point, in addition to the restore at the routine's end.
  return compsetparam(name, value ? value : mkexp_ref(local, nullptr));
}

// A built-in routine by name and internal function; a model routine shadowing it is
// followed down its chain of same-named entries.
kvhte *findbuiltin(const char *name, int number, const char *where, const char *why) {
  kvhte *s = kvfindrstring(kvmcs.maindict, mcintern(name), KVDICO_FINDONLY);
  for (; s; s = s->next_same) {
    if (symstruct(s) != MCK_LIBROUTINE) continue;
    auto *rec = static_cast<kvmclibproc *>(s->value.ptr);
    // The internal number sits above the low byte, which must be 1: number 5 is looked for as
    // 0x501. Entries of other kinds and sources are passed over.
    if ((rec->src & 3) == 1 && rec->numcount == (static_cast<uint32_t>(number) << 8 | 1)) return s;
  }
  mcinterr(where, why);
}

}  // namespace

// Builds: if not b then write the message on the error stream, dump the call stack and exit with
// the code. Without the keepassert flag the result is an empty line statement and the arguments
// are not checked.
statnode *makeassert(kvlstcell *args) {
  if (!(kvmcs.compflags & MCF_KEEPASSERT)) return mksta_line(nullptr, 0);
  int n = lstlen(args);
  if (n < 1 || n > 3) return argerror("assert");
  exprnode *b = nth_source(args, 0);
  // Message and exit code are optional; the default text starts with a dot, so it gets the
  // position prefix below.
  exprnode *msg = n >= 2 ? nth_source(args, 1) : mkexp_str(mcintern(". Aborting."));
  exprnode *code = n == 3 ? nth_source(args, 2) : mkexp_int(8);
  if (valcode(b) != EXT_BOOL || valcode(msg) != EXT_STRING || valcode(code) != EXT_INT) return argerror("assert");
  const exprnode *head = msg;
  if (expgroup(msg) == EXP_STRCAT) {  // the first operand in source order is the last cell
    kvlstcell *c = msg->f[0].l;
    while (c && c->next) c = c->next;
    head = cell(c);
  }
  kvlstcell *parts = nullptr;
  if (is_strconst(head) && head->f[0].s && (head->f[0].s[0] == '.' || head->f[0].s[0] == ':')) {
    int line = 0;
    const char *file = nullptr;
    getsrcloc(&line, nullptr, &file);
    if (!file) file = "";
    char prefix[128];
    // Only the last 80 characters of a long name are kept. With the fixed text, a line number of
    // up to 11 characters and the terminator this stays below the 128 bytes of prefix.
    size_t len = strlen(file);
    if (len > 80)
      snprintf(prefix, sizeof prefix, "Assertion at `...%s':%d failed", file + len - 80, line);
    else
      snprintf(prefix, sizeof prefix, "Assertion at `%s':%d failed", file, line);
    parts = lstcons(&kvmcs.pool, mkexp_str(mcintern(prefix)), nullptr);
  }
  // The message goes in front of the prefix because argument lists run last first.
  parts = lstcons(&kvmcs.pool, msg, parts);
  kvhte *dumpcs = findbuiltin("dumpcallstack", KVIF_DUMPCALLSTACK, "finddumpcs", "`dumpcallstack' not found!");
  kvhte *exitfn = findbuiltin("exit", KVIF_EXIT, "findexit", "`exit' not found!");

  // The checks that can return early lie above, so no block is left open on an argument error. The
  // outer block holds the condition and the then part, the inner one the statements of the then
  // part.
  openblock(1, 1, kvmcs.blkflags | MCB_STMT);
  appendstat_blk(mkstat(mkexp_not(b), STA_COND));
  openblock(1, 1, kvmcs.blkflags);
  // The message (prefix first) written with a newline on the error stream.
  kvlstcell *wargs = lstcons(&kvmcs.pool, mkexp_int(2), nullptr);
  // The parts are added in source order behind stream number 2, then the list is reversed again,
  // giving message, prefix, 2 as makewrite expects.
  for (kvlstcell *c = lstrev(parts); c; c = c->next) wargs = lstappend(&kvmcs.pool, c->item, wargs);
  wargs = lstrev(wargs);
  appendstat_blk(makewrite(wargs, 1, 0, 1));
  appendstat_blk(kvksta_call(dumpcs, lstcons(&kvmcs.pool, mkexp_int(0), nullptr), 2));
  appendstat_blk(kvksta_call(exitfn, lstcons(&kvmcs.pool, code, nullptr), 2));
  appendstat_blk(mkstat(closeblock(), STA_THEN));
  return mkstat(closeblock(), STA_IF);
}

// Dispatches on the internal procedure number. Null means that building failed; the checks made
// here report the error first.
statnode *makespprocall(const char *name, int number, kvlstcell *args) {
  int n = lstlen(args);
  switch (number) {
    case 36:
      return makereset(args);
    case 37: {
      exprnode *pname = nth_source(args, 0);
      // The parameter name must be a string constant, since it is looked up during compilation and
      // not at run time.
      if (n != 2 || !is_strconst(pname)) return argerror(name);
      return compsetparam(pname->f[0].s, cell(args));
    }
    case 38:
    case 46: {
      exprnode *r = cell(args);
      if (n != 1 || !r || expgroup(r) != EXP_REF) return argerror(name);
      // Deleting accepts a subscripted or accessed reference or a whole array; creating accepts a
      // whole reference only when isopenarrstep allows it. A plain scalar is refused by both.
      if (number == 46 && !r->f[1].l && !r->f[2].acc && expstruct(r) != EXS_ARRAY) return argerror(name);
      if (number == 38 && !r->f[1].l && !r->f[2].acc && !isopenarrstep(r)) return argerror(name);
      return mkstat(r, number == 38 ? STA_CREATE : STA_DELCELL);
    }
    case 39:
    case 60:
      if (n < 1) return counterror(name, 1, 0);
      if (number == 60) kvmcs.compflags |= MCF_TRANSLATE;
      return makewrite(args, 0, number == 60, 0);
    case 40:
    // A line may be written without arguments, so no count is checked here, unlike 39 and 60.
    case 61:
      if (number == 61) kvmcs.compflags |= MCF_TRANSLATE;
      return makewrite(args, 1, number == 61, 0);
    case 41:
      if (n < 1) return counterror(name, 1, 0);
      return makeread(number, args);
    case 42:
      return makeread(number, args);
    case 43:
      return makeassert(args);
    case 44:
    case 45:
      return makesos(number, args);
    case 62:
      return makepublish(args);
    case 63:
    case 65:
      // The stream comes first and at least one item must follow. The newline forms 64 and 66
      // accept the stream alone.
      if (n < 2) return counterror(name, 2, n);
      if (number == 65) kvmcs.compflags |= MCF_TRANSLATE;
      return makewrite(args, 0, number == 65, 1);
    case 64:
    case 66:
      if (n < 1) return counterror(name, 1, 0);
      if (number == 66) kvmcs.compflags |= MCF_TRANSLATE;
      return makewrite(args, 1, number == 66, 1);
    case 67:
      if (n != 1) return counterror(name, 1, n);
      // Only the result of a function call can be dropped; another expression would have no call
      // to run.
      if (!isfctcall(cell(args))) return argerror(name);
      return mkstat(cell(args), STA_DROP);
    case 73:
      return makefopen(args);
    case 74:
    case 75: {
      exprnode *pname = nth_source(args, 0);
      if (!is_strconst(pname) || n != (number == 74 ? 2 : 1)) return argerror(name);
      // Procedure 74 passes the new value, the last argument; 75 passes null, which localparam
      // takes as a restore.
      return localparam(pname->f[0].s, number == 74 ? cell(args) : nullptr);
    }
    case 82:
      return makesetname(args);
    default:
      comperror(MCMSG_2_GENERAL_ERROR, "makespprocall", "unknown internal function");
      return nullptr;
  }
}
