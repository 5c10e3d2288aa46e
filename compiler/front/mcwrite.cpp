// Write formatting: write, writeln, fwrite, fwriteln and their translated variants
// become one call of the formatted-output function with a format text built here.
// Constants go into the format itself; every other value gets a conversion code and is
// passed as an argument; strfmt calls with constant widths fold into the code.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compiler/front/mcmsg.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcstmts.h"
#include "compiler/front/mctypes.h"
#include "runtime/exec/kvifuncs.h"

namespace {

constexpr uint32_t MCF_TRANSLATE = 0x4000;  // the model uses translated texts

exprnode *cell(kvlstcell *c) { return c ? static_cast<exprnode *>(c->item) : nullptr; }

kvlstcell *callargs(exprnode *call) { return call->f[0].st->f[0].l; }

// A constant's text in the format: integers in decimal, booleans by name, strings with
// "%" doubled; a constant of another type prints as "(nil)".
void constant_text(std::string &fmt, const exprnode *e) {
  switch (exptype(e)) {
    case EXT_INT:
      fmt += std::to_string(static_cast<int32_t>(e->aux));
      break;
    case EXT_BOOL:
      fmt += e->aux ? "true" : "false";
      break;
    case EXT_STRING:
      for (const char *p = e->f[0].s; p && *p; ++p) fmt += *p == '%' ? "%%" : std::string(1, *p);
      break;
    default:
      fmt += "(nil)";
      break;
  }
}

bool allconst_but_last(kvlstcell *args) {
  for (kvlstcell *c = args; c && c->next; c = c->next)
    if (expgroup(cell(c)) != EXP_CONST) return false;
  return true;
}

// strfmt(value, width[, decimals]) with constant widths: the conversion code, and the
// value alone as argument. Null when the call does not fold.
exprnode *fold_strfmt(std::string &fmt, exprnode *call) {
  int number = 0;
  for (int n : {KVIF_STRFMTS, KVIF_STRFMTI, KVIF_STRFMTR, KVIF_STRFMTRD})
    if (isintcall(call, n)) number = n;
  kvlstcell *args = number ? callargs(call) : nullptr;
  if (!args || lstlen(args) < 2 || !allconst_but_last(args)) return nullptr;
  kvlstcell *last = args;
  while (last->next) last = last->next;
  char code[64];
  if (number == KVIF_STRFMTRD) {
    int width = static_cast<int32_t>(cell(args->next)->aux);
    int decimals = std::abs(static_cast<int32_t>(cell(args)->aux));
    snprintf(code, sizeof code, "%%%d.%df", width, decimals);
  } else {
    int width = static_cast<int32_t>(cell(args)->aux);
    const char *form = number == KVIF_STRFMTS ? "%%%dls" : number == KVIF_STRFMTI ? "%%%dd" : "%%%dg";
    snprintf(code, sizeof code, form, width);
  }
  fmt += code;
  return cell(last);
}

bool is_user_printable(uint32_t type) {
  kvmctype *t = typerecof(type);
  if (!t) return false;
  return (t->flags & (MCTF_KAVRI | MCTF_TEXTOUT)) || (t->structure & MCK_STRUCTMASK) == MCT_PROCREF;
}

// Appends the conversion code of one value and its arguments (pushed last first).
void add_value(std::string &fmt, exprnode *e, kvlstcell **out) {
  e = dropcsrstep(e);
  uint32_t st = expstruct(e);
  if (st == EXS_SET || st == EXS_RANGE || st == EXS_LIST || st == EXS_ARRAY) {
    fmt += st == EXS_LIST ? "%L" : st == EXS_ARRAY ? "%A" : "%S";
    *out = lstcons(&kvmcs.pool, e, *out);
    return;
  }
  if (expgroup(e) == EXP_CONST && exptype(e) != EXT_REAL) {
    constant_text(fmt, e);
    return;
  }
  if (expgroup(e) == EXP_CONV && exptype(e) == EXT_STRING)
    e = e->f[0].e;
  else if (isintcall(e, KVIF_XTOSTRING) && callargs(e))
    e = cell(callargs(e));
  uint32_t type = exptype(e);
  switch (type) {
    case EXT_INT:
      fmt += "%d";
      break;
    case EXT_REAL:
      fmt += "%r";
      break;
    case EXT_BOOL:
      fmt += "%b";
      break;
    case EXT_STRING:
      if (expgroup(e) == EXP_STRCAT) {
        e->aux = 1;
        fmt += "%s";
      } else if (exprnode *v = fold_strfmt(fmt, e)) {
        e = v;
      } else {
        if (isintcall(e, KVIF_GETTEXT)) e->f[0].st->aux = KVIF_GETTEXT2;
        fmt += "%s";
      }
      break;
    default:
      if (expstruct(e) == EXS_SCALAR && is_user_printable(type)) {
        if (type - MCT_FIRST <= 999 && !(kvmcs.compflags & MCF_PACKAGE)) {
          char code[16];
          snprintf(code, sizeof code, "%%%03dT", static_cast<int>(type - MCT_FIRST));
          fmt += code;
        } else {
          fmt += "%T";
          // In list order the type identifier comes directly after its value.
          *out = lstcons(&kvmcs.pool, mkexp_typeid(type, 0), *out);
          *out = lstcons(&kvmcs.pool, e, *out);
          return;
        }
      } else {
        fmt += "%p";
      }
      break;
  }
  *out = lstcons(&kvmcs.pool, e, *out);
}

}  // namespace

statnode *makewrite(kvlstcell *args, int newline, int translate, int stream) {
  args = lstrev(args);
  exprnode *streamarg = nullptr;
  if (stream) {
    exprnode *s = cell(args);
    if (!s || (s->code & EXP_VALMASK) != EXT_INT) {
      comperror(MCMSG_102_INCOMPATIBLE_TYPES_PARAMETERS, "fwrite");
      return nullptr;
    }
    streamarg = s;
    args = args->next;
  }
  std::string fmt;
  kvlstcell *values = nullptr;  // the last value first
  for (kvlstcell *c = args; c; c = c->next) add_value(fmt, cell(c), &values);
  if (newline) fmt += '\n';
  if (fmt.empty()) {
    comperror(MCMSG_121_STATEMENT_NO_EFFECT_SKIPPED);
    return mksta_nop();
  }
  exprnode *format = mkexp_str(mcinternl(fmt.data(), fmt.size()));
  if (translate) {
    addpotstr(format->f[0].s);
    kvlstcell *targs = lstcons(&kvmcs.pool, format, lstcons(&kvmcs.pool, msgdomainarg(), nullptr));
    format = mkexp_intcall(EXT_STRING, KVIF_GETTEXT2, targs, 0);
  }
  // List order: the values from the last to the first, the format, then the stream.
  kvlstcell *list = lstappend(&kvmcs.pool, format, values);
  if (streamarg) list = lstappend(&kvmcs.pool, streamarg, list);
  return mksta_intcallls(streamarg ? KVIF_FWRITEF : KVIF_WRITEF, list);
}
