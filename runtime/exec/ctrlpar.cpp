// The runtime control parameters of an execution context: their table, reading and
// setting them by number, finding them by name, enumerating them, and the check of
// real formats.
#include <cstdint>
#include <cstring>
#include <string>

#include "kvnls.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinstr.h"
#include "runtime/exec/niroutines.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/tmpdir.h"
#include "runtime/values/linexpr.h"
#include "runtime/values/misc.h"

namespace {

// The low 12 bits hold the base type and the bits above them the access, so kBool | kRW is 0x3004
// and masking with 0xfff gives back 4. These access bits only inform callers: kvsetctrlpar never
// tests them, and a parameter is writable because it has a flag bit or a case there. Change both
// together.
enum : int {
  kInt = 1,
  kReal = 2,
  kText = 3,
  kBool = 4,
  kRO = 0x1000,
  kRW = 0x3000,
};

struct CtrlPar {
  int number;
  int type;
  const char *name;
};

// In number order: the index is the number.
constexpr CtrlPar kCtrlPars[KVCP_COUNT] = {
    {KVCP_ZEROTOL, kReal | kRW, "zerotol"},
    {KVCP_REALFMT, kText | kRW, "realfmt"},
    {KVCP_IOCTRL, kBool | kRW, "ioctrl"},
    {KVCP_IOSTATUS, kInt | kRO, "iostatus"},
    {KVCP_NBREAD, kInt | kRO, "nbread"},
    {KVCP_READCNT, kBool | kRW, "readcnt"},
    {KVCP_UTC, kBool | kRW, "utc"},
    {KVCP_AUTOFINAL, kBool | kRW, "autofinal"},
    {KVCP_TMPDIR, kText | kRO, "tmpdir"},
    {KVCP_WORKDIR, kText | kRW, "workdir"},
    {KVCP_RESTRICT, kInt | kRO, "restrict"},
    {KVCP_MODELNAME, kText | kRO, "modelname"},
    {KVCP_MODELNUMBER, kInt | kRO, "modelnumber"},
    {KVCP_RECLOC, kBool | kRW, "recloc"},
    {KVCP_LOCALEDIR, kText | kRW, "localedir"},
    {KVCP_LANG, kText | kRO, "lang"},
    {KVCP_MATHCTRL, kBool | kRW, "mathctrl"},
    {KVCP_MAXUNSORTED, kInt | kRW, "maxunsorted"},
    {KVCP_RUNPARAMS, kText | kRO, "runparams"},
    {KVCP_BIMPREFIX, kText | kRW, "bimprefix"},
    {KVCP_DYNIDXSORT, kBool | kRW, "dynidxsort"},
    {KVCP_SHARINGSTATUS, kInt | kRO, "sharingstatus"},
    {KVCP_TXTZTOL, kBool | kRW, "txtztol"},
};
// Checked while compiling, because kvgetctrlpar and kvnextctrlpar index the table directly. A
// forgotten row leaves a zero-filled one at the end, whose number 0 differs from its index, so
// that fails too.
constexpr bool numbered() {
  for (int i = 0; i < KVCP_COUNT; ++i)
    if (kCtrlPars[i].number != i) return false;
  return true;
}
static_assert(numbered(), "control parameters are listed in number order");

bool isDigit(char c) { return (KVCTYPE(c) & KVCT_DIGIT) != 0; }

// Boolean parameters and their bit of the context's flag word.
int flagBit(int number) {
  switch (number) {
    case KVCP_IOCTRL:
      return KVCTX_IOCTRL;
    case KVCP_READCNT:
      return KVCTX_READCNT;
    case KVCP_UTC:
      return KVCTX_UTC;
    case KVCP_AUTOFINAL:
      return KVCTX_AUTOFINAL;
    case KVCP_MATHCTRL:
      return KVCTX_MATHCTRL;
    case KVCP_DYNIDXSORT:
      return KVCTX_DYNIDXSORT;
    case KVCP_TXTZTOL:
      return KVCTX_TXTZTOL;
    // Zero sends the caller on to its own switch. KVCP_RECLOC also ends here although it is
    // boolean, since turning it on depends on the model.
    default:
      return 0;
  }
}

bool known(int number) { return number >= 0 && number < KVCP_COUNT; }

int32_t intValue(const kvslot *slot) { return static_cast<int32_t>(slot->i); }  // low 4 bytes

void setFlag(kvexecctx *ctx, int bit, bool on) {
  if (on)
    ctx->flags |= bit;
  else
    ctx->flags &= ~bit;
}

int setRealFormat(kvexecctx *ctx, const char *format) {
  // The flags go to a local first, so a refused format leaves the context as it was. On success
  // the context keeps the pointer itself, and the text must outlive that use.
  int flags;
  if (kvchkrealfmt(format, &flags) != 0) return 1;
  ctx->realfmt = format;
  ctx->realfmtflags = flags;
  kvkeeprealfmt(&ctx->realfmtcache, format);
  return 0;
}

// The new locale directory also serves every message domain of the model's modules.
int setLocaleDir(kvexecctx *ctx, const char *dir) {
  ctx->localedir = dir;
  if (kvmodel *model = ctx->model)
    for (int i = 0; i < model->nbmsgdom; ++i) QNLSsetlocaledir(static_cast<QNLSdomain *>(model->msgdoms[i]), dir);
  return 0;
}

// The working directory: the absolute, expanded name, interned in the model.
int setWorkDir(kvexecctx *ctx, const char *dir) {
  kvmodel *model = ctx->model;
  // The expanded name lives in this stack buffer, hence the interning below and the need for a
  // model. A refusal keeps the previous directory.
  char buf[kvpathmax];
  if (!model || kvexpandfname(ctx, dir, buf, sizeof buf, KVEXP_PREFIX) != KVEXP_ALLOWED) return 1;
  model->workdir = kvregstring(model->lexicon, buf);
  return 0;
}

// A text for the reader: interned in the context's model when there is one.
const char *readText(kvexecctx *ctx, const char *text) {
  if (!text || !ctx->model) return text;
  return kvregstring(ctx->model->lexicon, text);
}

// The value of a known parameter into a slot (integers sign-extended).
void readValue(kvexecctx *ctx, int number, kvslot *out) {
  // The context may be null for KVCP_RESTRICT only: that number has no flag bit and its case reads
  // process-wide data. The other numbers need a context, which kvgetctrlpar checks beforehand.
  kvmodel *model = ctx ? ctx->model : nullptr;
  if (int bit = flagBit(number)) {
    out->i = (ctx->flags & bit) ? 1 : 0;
    return;
  }
  if (number == KVCP_RECLOC) {
    out->i = (ctx->flags & KVCTX_RECLOC) ? 1 : 0;
    return;
  }
  char buf[kvpathmax];
  switch (number) {
    case KVCP_ZEROTOL:
      out->r = ctx->zerotol;
      return;
    case KVCP_REALFMT:
      out->p = const_cast<char *>(readText(ctx, ctx->realfmt));
      return;
    case KVCP_IOSTATUS:
      out->i = ctx->iostatus;
      ctx->iostatus = 0;  // reading clears it
      return;
    case KVCP_NBREAD:
      out->i = ctx->nbread;
      return;
    case KVCP_TMPDIR:
      out->p = const_cast<char *>(readText(ctx, kvmaketmpdir()));
      return;
    case KVCP_WORKDIR:
      // The text may lie in the local buffer, so it has to be interned before this function
      // returns; without a model there is nowhere to intern it and the result is null.
      out->p = model ? const_cast<char *>(readText(ctx, kvgetworkdir(ctx, buf, sizeof buf))) : nullptr;
      return;
    case KVCP_RESTRICT:
      out->i = kvintdefs.restrictions;
      return;
    case KVCP_MODELNAME:
      out->p = model ? const_cast<char *>(readText(ctx, model->name)) : nullptr;
      return;
    case KVCP_MODELNUMBER:
      out->i = model ? model->number : -1;
      return;
    case KVCP_LOCALEDIR:
      out->p = model ? const_cast<char *>(kvlocaledir(ctx)) : const_cast<char *>(ctx->localedir);
      return;
    case KVCP_LANG:
      out->p = const_cast<char *>(readText(ctx, QNLSsetlang(nullptr)));
      return;
    case KVCP_MAXUNSORTED:
      out->i = ctx->maxunsorted;
      return;
    case KVCP_RUNPARAMS:
      out->p = model ? const_cast<char *>(model->runparams) : nullptr;
      return;
    case KVCP_BIMPREFIX:
      out->p = const_cast<char *>(readText(ctx, kvgetbimprefix_ctx(ctx)));
      return;
    case KVCP_SHARINGSTATUS:
      // Here -2 means there is no model, while the -1 of kvsharingstatus means a model that is not
      // shareable.
      out->i = model ? kvsharingstatus(model) : -2;
      return;
    default:
      out->i = 0;
      return;
  }
}

}  // namespace

int kvgetctrlpar(kvexecctx *ctx, int number, void *result) {
  if (!known(number)) return 1;
  // A module's entry point runs before any run exists: only the process-wide restriction
  // flags can be read without an execution context.
  if (!ctx && number != KVCP_RESTRICT) return 1;
  kvslot v;
  readValue(ctx, number, &v);
  // The base type decides how much is written: 4 bytes for integers and booleans, a whole slot for
  // reals and texts. The caller's buffer must fit the parameter it asks for.
  int base = kCtrlPars[number].type & 0xfff;
  if (base == kInt || base == kBool)
    *static_cast<int32_t *>(result) = static_cast<int32_t>(v.i);
  else
    std::memcpy(result, &v, sizeof v);
  return 0;
}

int kvopgetctrlpar(kvexecctx *ctx) {
  // The result overwrites the number in the same slot, so the number is taken out first and the
  // stack depth does not change. An unknown number leaves the slot untouched.
  int number = intValue(ctx->sp);
  if (!known(number)) return 1;
  readValue(ctx, number, ctx->sp);
  return 0;
}

KAVRI_EXPORT int kvfindvimapar(const char *name, int *type) {
  if (!name) return -1;
  for (const CtrlPar &c : kCtrlPars)
    if (std::strcmp(c.name, name) == 0) {
      // The type is handed out with its access bits; it stays unset when the name is not found.
      if (type) *type = c.type;
      return c.number;
    }
  return -1;
}

int kvnextctrlpar(int index, const char **name, const char **deftext, int *type) {
  // A host starts at 0 and passes back each result. The last row, 22, returns 23, and the call
  // with 23 returns 0 as the end mark without touching the outputs.
  if (!known(index)) return 0;
  if (name) *name = kCtrlPars[index].name;
  if (deftext) *deftext = "";
  if (type) *type = kCtrlPars[index].type;
  return index + 1;
}

int kvsharingstatus(const kvmodel *model) {
  if (!model->shareable) return -1;
  // Having an owner takes precedence over the share count.
  if (model->shareowner) return 2;
  return model->sharecount > 0 ? 1 : 0;
}

int kvsetctrlparpop(kvexecctx *ctx, int number) {
  int refused = kvsetctrlpar(ctx, number);
  // The value is popped even when it was refused, which keeps the stack balanced.
  ctx->sp--;
  return refused != 0 ? 1 : 0;
}

int kvchkrealfmt(const char *format, int *flags) {
  const char *p = format;
  if (!p || *p++ != '%') return 1;
  // The digit loops are bounded, and surplus characters fail at the conversion test: in "%.123f"
  // the precision takes 12, then 3 stands where the conversion should be and f follows it. Length
  // modifiers and "*" fail likewise.
  for (int n = 0; n < 3 && kvisfmtflag(*p); ++n) ++p;
  // A zero still here after the flags is refused, so a width cannot begin with one.
  if (*p == '0') return 1;
  for (int n = 0; n < 3 && isDigit(*p); ++n) ++p;
  if (*p == '.') {
    ++p;
    for (int n = 0; n < 2 && isDigit(*p); ++n) ++p;
  }
  char conversion = *p;
  if (!conversion || p[1] != '\0') return 1;
  static constexpr const char kConversions[] = "jyeEfgGaA";
  bool known = false;
  for (const char *c = kConversions; *c; ++c) known = known || *c == conversion;
  if (!known) return 1;
  *flags = kvrealfmtflags(format);
  return 0;
}

int kvsetctrlpar(kvexecctx *ctx, int number) {
  // The value is read from the top slot and left there; popping is up to the caller.
  const kvslot *top = ctx->sp;
  if (int bit = flagBit(number)) {
    setFlag(ctx, bit, intValue(top) != 0);
    return 0;
  }
  switch (number) {
    case KVCP_ZEROTOL:
      // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
      if (!(top->r >= 0 && top->r < 1)) return 1;
      ctx->zerotol = top->r;
      return 0;
    case KVCP_REALFMT:
      return setRealFormat(ctx, static_cast<const char *>(top->p));
    case KVCP_RECLOC:
      // Turning this on for a model without line information changes nothing yet still reports
      // success.
      if (intValue(top) == 0)
        setFlag(ctx, KVCTX_RECLOC, false);
      else if (ctx->model && ctx->model->haslineinfo)
        setFlag(ctx, KVCTX_RECLOC, true);
      return 0;
    case KVCP_LOCALEDIR:
      return setLocaleDir(ctx, static_cast<const char *>(top->p));
    case KVCP_MAXUNSORTED:
      kvsetmaxunsorted(ctx, intValue(top));
      return 0;
    case KVCP_WORKDIR:
      return setWorkDir(ctx, static_cast<const char *>(top->p));
    case KVCP_BIMPREFIX:
      ctx->bimprefix = static_cast<const char *>(top->p);
      return 0;
    // Read-only and unknown numbers are refused here.
    default:
      return 1;
  }
}

// ---- Control parameters a host sets for a model's runs ----

struct kvhostctrl {
  // Both are copies, so the host's own buffers may go once KVDAsetctrlpar returns.
  std::string name, value;
  kvhostctrl *next;
};

void kvapplyhostctrls(kvexecctx *ctx) {
  if (!ctx->model->hostctrls) return;
  // The run has no stack yet: the settings pass through a few slots of their own.
  kvslot slots[4];
  // The context's real stack pointers are restored after the loop, since the local slots vanish on
  // return.
  kvslot *const sp = ctx->sp, *const base = ctx->stackbase, *const end = ctx->stackend;
  ctx->stackbase = ctx->sp = slots;
  ctx->stackend = slots + 4;
  for (const kvhostctrl *c = ctx->model->hostctrls; c; c = c->next)
    kvnisetparamstr(ctx, nullptr, c->name.c_str(), KV_TYP_STRING, c->value.c_str());
  ctx->sp = sp;
  ctx->stackbase = base;
  ctx->stackend = end;
}

void kvfreehostctrls(kvmodel *model) {
  while (kvhostctrl *c = model->hostctrls) {
    // Unlinking before deleting keeps the list head valid and leaves it null at the end, so a
    // repeated call does nothing.
    model->hostctrls = c->next;
    delete c;
  }
}

extern "C" {

KAVRI_EXPORT int KVDAsetctrlpar(kvmodel *model, const char *name, const char *value) {
  if (!model || !name || !value || model->runctx) return 1;
  // Tried on a context of the model first: what the run could not take is refused now.
  kvexecctx tmp;
  kvinittmpctx(&tmp, model);
  // The result is held until the temporary context has been ended, which must happen on both
  // outcomes.
  const int refused = kvnisetparamstr(&tmp, nullptr, name, KV_TYP_STRING, value);
  kvendctx(&tmp);
  if (refused != 0) return 1;
  try {
    // A name already listed gets its new value in place, so each name occurs once and the order of
    // application cannot matter between duplicates.
    for (kvhostctrl *c = model->hostctrls; c; c = c->next)
      if (c->name == name) {
        c->value = value;
        return 0;
      }
    model->hostctrls = new kvhostctrl{name, value, model->hostctrls};
  } catch (const std::bad_alloc &) {
    // Running out of memory becomes a refusal, as no exception may cross the C interface.
    return 1;
  }
  return 0;
}

}  // extern "C"
