// Running a loaded model for its host: the run sequence with its monitor events, the
// main run on a fresh execution context, stop requests from other threads, resetting
// a model between runs, and the internal function that sends a value to the monitor.
// Not for: parsing run-parameter strings (runparams.cpp) or the interpreter itself.
#include <cstring>

#include "kvda.h"
#include "kvnls.h"
#include "runtime/exec/bimload.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/exec/kvinterp.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/memblk.h"
#include "runtime/foundation/messages.h"
#include "runtime/foundation/paths.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/problem.h"
#include "runtime/values/valmodel.h"

namespace {

uint64_t runcounter;  // runs started since the library was loaded; under the main lock

// Header of the main routine (the hidden symbol "!zoumai"), or null.
const void *main_routine(kvmodel *model) {
  if (model->nblocks < 1 || model->blocks[0].codewords == 0) return nullptr;
  kvhte *e = kvfindstring(model->dico, "!zoumai", KVDICO_FINDONLY);
  if (!e || (e->type & KV_TYP_KINDMASK) != KV_TYP_PROCREF || !e->value.ptr) return nullptr;
  return static_cast<const kvbimroutine *>(e->value.ptr)->header;
}

// Opens the model's default streams for the run: output first (stream 1), then input
// (stream 0). False after the failure was reported.
bool open_default_streams(kvexecctx *ctx) {
  return kvopenfile(ctx, F_OUTPUT, nullptr) == 1 && kvopenfile(ctx, F_INPUT, nullptr) == 0;
}

// The working directory of a run: the given one or ".", absolute; the null device
// when it cannot be expanded.
const char *run_workdir(kvmodel *model, const char *given) {
  char buf[kvpathmax];
  if (kvexpandfname(nullptr, given ? given : ".", buf, sizeof buf, KVEXP_CHECKONLY | KVEXP_PREFIX) != KVEXP_ALLOWED)
    return kvregstring(model->lexicon, kvnulldevice);
  return kvregstring(model->lexicon, buf);
}

// The modules' start of the run and the main routine. A fatal message on the way (memory
// exhausted, an internal error) ends only the run: its lines are out, the frames and
// values it left are released with the context's memory and the model's, and the run
// ends as after any reported error.
int run_body(kvexecctx *ctx, const void *header) {
  kvmodel *model = ctx->model;
  const kvfatalscope scope;
  int status = KV_ST_REPORTED;
  try {
    if (initlibs(ctx) != 0) return KV_ST_REPORTED;
    // From here other threads see the run: a stop request now reaches it.
    __atomic_store_n(&model->running, 1, __ATOMIC_RELEASE);
    status = kvexecproc(ctx, header);
  } catch (const kvfatalend &) {
    status = KV_ST_REPORTED;
  }
  __atomic_store_n(&model->running, 0, __ATOMIC_RELEASE);
  return status == KV_ST_EXIT ? KV_ST_OK : status;
}

int notify(kvmodel *model, int event, kvrunevent *record) {
  return model->monitor(model->monitordata, event, record, static_cast<int>(sizeof *record));
}

}  // namespace

int kvrunmain(kvmodel *model, int *exitcode, kvdbgcbfn dbgcb, void *dbgdata) {
  kvexecctx ctx;
  kvinitctx(&ctx, model);
  const void *header = (model->flags & KVMOD_NORUN) ? nullptr : main_routine(model);
  if (!header) {
    kverror(&ctx, KVMSG_72_NOT_RUNNABLE_MODEL_MAIN);
    kvendctx(&ctx);
    if (exitcode) *exitcode = 0;
    return -1;
  }
  ctx.dbgcb = dbgcb;
  ctx.dbgdata = dbgdata;
  kvapplyhostctrls(&ctx);
  const int status = open_default_streams(&ctx) ? run_body(&ctx, header) : KV_ST_STREAM;
  kvendrundsos(&ctx, status);
  KVDAdbg_clearbrkp(model, -1);  // a run never leaves a breakpoint behind for the next
  kvcloseuserstreams(&ctx);
  if (exitcode) *exitcode = ctx.exitcode;
  kvendctx(&ctx);
  return status;
}

int kvchkinterrupt(kvexecctx *ctx) {
  kvmodel *model = ctx ? ctx->model : nullptr;
  if (!model || !kvstopreq(model)) return 0;
  if (!ctx->dbgcb || kvhardstop(model)) return KV_ST_STOPPED;
  kvdbgstop(ctx, 15, ctx->frame ? ctx->frame->ip : nullptr);  // the debugger decides
  return kvhardstop(model);
}

int kvmonitorevent(kvexecctx *ctx) {
  struct {
    kvmodel *model;
    kvslot value;
  } record{ctx->model, *ctx->sp};
  --ctx->sp;
  kvmodel *model = ctx->model;
  if (!model->monitor) return KV_ST_OK;
  return model->monitor(model->monitordata, 5, &record, static_cast<int>(sizeof record));
}

extern "C" {

KAVRI_EXPORT int KVDAdbg_runmod(kvmodel *model, int *exitcode, const char *params, kvdbgcb dbgcb, void *dbgdata) {
  if (!model) return -1;
  if (model->runctx) return KV_ST_NOSTATE;
  if (KVDAresetmod(model) != 0) return KV_ST_NOSTATE;
  model->flags &= ~KVMOD_RESET;
  kvrunevent event{model, dbgcb, dbgdata, 0};
  if (model->monitor) {
    const int answer = notify(model, 3, &event);
    if (answer < 0) return answer;
    if (answer > 0) {
      dbgcb = event.dbgcb;
      dbgdata = event.dbgdata;
    }
  }
  {
    kvst_mainlock lock(true);
    model->runnumber = ++runcounter;
  }
  model->workdir = run_workdir(model, kvsetrunparams(model, params));
  const int status = kvrunmain(model, exitcode, dbgcb, dbgdata);
  model->workdir = nullptr;
  if (model->monitor) {
    event.status = status;
    notify(model, 4, &event);
  }
  return status;
}

KAVRI_EXPORT int KVDArunmod(kvmodel *model, int *exitcode, const char *params) {
  return KVDAdbg_runmod(model, exitcode, params, nullptr, nullptr);
}

// Other threads call these: they read and write the run's words without a lock. A
// temporary context of the model (reset, parameters) is not a run: a stop request
// made then would be cleared by the run that follows.
KAVRI_EXPORT void KVDAstoprunmod(kvmodel *model) {
  if (model && kvisrunning(model) && !kvstopreq(model)) kvsetstopreq(model, KV_ST_STOPPED);
}

KAVRI_EXPORT void KVDAtermrunmod(kvmodel *model) {
  if (!model || !kvisrunning(model) || kvstopreq(model)) return;
  kvsethardstop(model, KV_ST_STOPPED);
  kvsetstopreq(model, KV_ST_STOPPED);
}

KAVRI_EXPORT int KVDAisrunmod(kvmodel *model) { return model && kvisrunning(model) && !kvstopreq(model) ? 1 : 0; }

KAVRI_EXPORT void KVDAsetmonitor(kvmodel *model, kvmonitor monitor, void *data) {
  if (!model) return;
  model->monitor = monitor;
  model->monitordata = data;
}

KAVRI_EXPORT int KVDAresetmod(kvmodel *model) {
  if (!model || model->runctx) return 1;
  if (model->flags & KVMOD_RESET) return 0;
  if (stopsharing(model) != 0) return 1;
  // With a persistent mark everything the run made goes below as whole chunks.
  kvfreepbtable(model, model->persistmark != nullptr);
  {
    kvexecctx tmp;
    kvinittmpctx(&tmp, model);
    kvmodobjrelease(&tmp);  // before the modules free their per-run contexts
    kvresetdsos(&tmp);
    if (model->dsopars) std::memset(model->dsopars, 0, sizeof(void *) * static_cast<size_t>(model->maxdsonum + 1));
    kvfreememblks(model);
    kvendctx(&tmp);
  }
  for (int i = 0; i < model->nbmsgdom; ++i) QNLSclosemsgdom(static_cast<QNLSdomain *>(model->msgdoms[i]));
  model->nbmsgdom = 0;
  model->msgdoms = nullptr;
  // What the run allocated goes with the memory after the persistent mark (a model
  // never marked, which no load makes, keeps its memory).
  if (model->persistmark) {
    kvclearmeman(&model->mem2);
    kvclearmeman(&model->terms.mem);
    model->terms.live = 0;
    model->terms.first = nullptr;
    kvclearmeman(&model->mem3);
    kvfreemem(&model->mem, model->persistmark);
    // Back to what the load froze (a dictionary or lexicon never frozen keeps all).
    if (model->dico->presbuckets) kvdicoreset(model->dico);
    if (model->lexicon->presmark) kvlexreset(model->lexicon);
    model->objattrs = nullptr;
    model->randstate = nullptr;
    model->idxtuples = {};
    model->modobjrefs = nullptr;
    model->runparams = nullptr;
    model->modelpars = nullptr;
    model->pkgpars = nullptr;
    model->deps = nullptr;  // rebuilt on the next query
  }
  for (int b = 0; b < model->nblocks; ++b) {
    kvcodeblock &cb = model->blocks[b];
    if (cb.globregion && cb.globbytes) std::memset(cb.globregion, 0, cb.globbytes);
  }
  model->datablkkey = 0;
  model->workdir = nullptr;
  model->varnum = {};
  model->colprob = nullptr;
  model->flags |= KVMOD_RESET;
  return 0;
}

}  // extern "C"
