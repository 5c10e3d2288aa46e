// Problems during a run: the current problem of each component type in the execution
// context, `with` frames (internal functions 85 and 86), copy across problem types
// (87), solution values (93 to 99), the problem slots of the native interface and the
// host's problem selection.
// Not for problem records, the table or the type services: see problem.cpp.
#include <cassert>

#include "runtime/values/problem.h"

namespace {

// One entry of the `with` stack. Popping only moves probframetop down the list and keeps the nodes
// linked, so entries above the top are spares for later pushes.
struct kvpbframe {
  int32_t index;  // context slot (-1 base, else entry); below -1: a composite's marker
  void *saved;    // the slot's previous value; the composite value for a marker
  kvpbframe *newer;
  kvpbframe *older;
};

// A marker must not collide with -1 (base slot) or with an entry index, so type index 0 becomes -2
// and 3 becomes -5; marker_typendx(-5) gives 3 again.
int composite_marker(int typendx) { return -(typendx + 2); }
int marker_typendx(int index) { return -index - 2; }

kvprobtype *ptable(const kvmodel *m) { return static_cast<kvprobtype *>(m->pbcomps); }

// The context's current problems: the base problem, then one per problem-type entry.
void **ctx_slots(kvexecctx *ctx) {
  // Allocated on first use and zeroed, so a slot reads as null until a problem is put there.
  if (!ctx->probslots) {
    const size_t n = 1 + static_cast<size_t>(ctx->model->nbpbcomps);
    ctx->probslots = static_cast<void **>(kvctxalloc(ctx, sizeof(void *) * n, KVALLOC_ZERO));
  }
  return ctx->probslots;
}

// The shift by one lets the base use index -1: -1 reaches slots[0] and entry 2 reaches slots[3].
// Since it returns a reference, callers both read and replace the slot through it.
void *&slot_at(kvexecctx *ctx, int index) { return ctx_slots(ctx)[index + 1]; }

void push_frame(kvexecctx *ctx, int index, void *saved) {
  auto *top = static_cast<kvpbframe *>(ctx->probframetop);
  // With an empty stack the search restarts from probframefirst, which stays set after the last
  // pop; a node is allocated only when no spare follows.
  kvpbframe *node = top ? top->newer : static_cast<kvpbframe *>(ctx->probframefirst);
  if (!node) {
    node = static_cast<kvpbframe *>(kvctxalloc(ctx, sizeof(kvpbframe), KVALLOC_ZERO));
    if (top)
      top->newer = node;
    else
      ctx->probframefirst = ctx->probframeanchor = node;
  }
  // A reused node still holds the values of its previous use, so these three fields are rewritten.
  // `newer` is left alone because it leads to the remaining spares.
  node->older = top;
  node->index = index;
  node->saved = saved;
  ctx->probframetop = node;
}

// Puts the frame's saved value back and pops it.
void pop_frame(kvexecctx *ctx) {
  auto *top = static_cast<kvpbframe *>(ctx->probframetop);
  // A marker owns no context slot, so for one only the top would move.
  if (top->index >= -1) slot_at(ctx, top->index) = top->saved;
  ctx->probframetop = top->older;
}

// Shared failure exit: the message goes out here, and KV_ST_REPORTED hands the failure on to the
// caller.
int null_problem(kvexecctx *ctx) {
  kverror(ctx, KVMSG_1006_NULL_REFERENCE, "openpb");
  return KV_ST_REPORTED;
}

// Sets up the main problem and one instance per extension type, once per model: an existing
// current problem or problem table is refused. The main problem is created before the extensions
// because the first problem created for a model becomes the main one.
int create_main(kvexecctx *ctx) {
  kvmodel *m = ctx->model;
  if (kvcurpb(ctx) || m->pbtable) return KV_ST_MAINPROB;
  kvproblem *main = kvnewproblem(ctx);
  const int n = m->nbpbcomps;
  // At least one element is requested, so a model without problem types does not ask for zero
  // bytes.
  auto **ext = static_cast<void **>(kvallocmem(&m->mem, sizeof(void *) * (n ? n : 1), KVALLOC_ZERO));
  for (int i = 0; i < n; i++) {
    // Entries without their own context slot keep a null here, and so in the context and in
    // savedprobs.
    if (!ptable(m)[i].ext) continue;
    ext[i] = kvvalcreate(ctx, static_cast<uint32_t>(KV_TYP_FIRSTUSER + ptable(m)[i].typendx), nullptr, 0);
    if (!ext[i]) {
      kvfreepbtable(m);
      return null_problem(ctx);
    }
  }
  // The slots are filled only after the loop has succeeded, so a failed extension does not leave
  // this function's pointers in the context.
  void **slots = ctx_slots(ctx);
  slots[0] = main;
  for (int i = 0; i < n; i++) slots[1 + i] = ext[i];
  // savedprobs is a separate array from pbdefcomps because KVDAselectprob overwrites it, while
  // pbdefcomps keeps the default instances for going back. With n = 2 it holds main, ext[0],
  // ext[1].
  auto **saved = static_cast<void **>(kvallocmem(&m->mem, sizeof(void *) * (1 + n), 0));
  for (int i = 0; i <= n; i++) saved[i] = slots[i];
  m->pbdefcomps = ext;
  m->savedprobs = saved;
  return KV_ST_OK;
}

// Makes a problem current and records what it displaces. `given` separates a null operand, which
// is an error, from a request for a new problem, which also arrives with a null value.
int open_problem(kvexecctx *ctx, uint32_t code, void *value, bool given) {
  const kvprobtype *pt = kvprobtypeof(ctx, code);
  assert(pt && "opening a value that is not a problem");
  if (given && !value) return null_problem(ctx);
  // The value obtained here is owned by the frame or the slot until kvifclosepb deletes it.
  void *v = kvvalcreate(ctx, code, value, 0);
  if (!v) return null_problem(ctx);
  if (pt->ncomps) {
    auto **comps = static_cast<void **>(v);
    // One frame per component goes below a marker that holds the composite itself. For three
    // components the pushes are 2, 1, 0, marker, so closing finds the marker first and learns from
    // it how many frames to pop.
    for (int i = pt->ncomps - 1; i >= 0; i--) {
      // The old value must be saved before the next line replaces it.
      push_frame(ctx, pt->compslots[i], slot_at(ctx, pt->compslots[i]));
      slot_at(ctx, pt->compslots[i]) = comps[i];
    }
    push_frame(ctx, composite_marker(pt->typendx), v);
  } else {
    // The distance from the start of the table is the entry's index; a simple type without a
    // context slot of its own uses the base slot.
    const int index = pt->ext ? static_cast<int>(pt - ptable(ctx->model)) : -1;
    push_frame(ctx, index, slot_at(ctx, index));
    slot_at(ctx, index) = v;
  }
  return KV_ST_OK;
}

uint32_t entry_code(const kvprobtype *pt) { return static_cast<uint32_t>(KV_TYP_FIRSTUSER + pt->typendx); }

// The component of type `code` (0: the base problem) in a problem value, or null.
void *component_of(kvexecctx *ctx, uint32_t type, void *value, uint32_t code) {
  const kvprobtype *pt = kvprobtypeof(ctx, type);
  if (!pt) return nullptr;
  if (pt->ncomps) {
    for (int i = 0; i < pt->ncomps; i++)
      if (pt->comps[i] == code) return static_cast<void **>(value)[i];
    return nullptr;
  }
  // A simple value is its own single component, with code 0 when it is a base problem.
  const uint32_t own = pt->ext ? kvtwbase(type) : 0;
  return own == code ? value : nullptr;
}

int copy_component(kvexecctx *ctx, uint32_t code, void *d, void *s) {
  // The base component has no type code to look up, so it is copied directly; extensions go
  // through their type's copy service with that type's context. Nonzero means failure in both
  // cases.
  if (code == 0) return kvpbcopy(ctx, static_cast<kvproblem *>(d), static_cast<kvproblem *>(s), 0);
  const kvprobtype *pt = kvprobtypeof(ctx, code);
  const kvutype *ut = kvtypeentry(ctx, code);
  return pt->copy(ctx, kvutypectx(ut), d, s, kvtypendx(code, 0));
}

int type_not_found(kvexecctx *ctx) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR, "pbcopy", "type not found");
  return KV_ST_REPORTED;
}

// Copies one source component into the destination's component of the same type.
int copy_into(kvexecctx *ctx, uint32_t dtype, void *dval, uint32_t code, void *s, bool required) {
  // A destination lacking this component is an error only when `required` is set; otherwise the
  // component is skipped and counts as success.
  void *d = component_of(ctx, dtype, dval, code);
  if (!d) return required ? type_not_found(ctx) : KV_ST_OK;
  return copy_component(ctx, code, d, s) ? KV_ST_REPORTED : KV_ST_OK;
}

// ---- Solution values ----

kvproblem *solved_problem(kvexecctx *ctx) {
  kvproblem *p = kvcurpb(ctx);
  // The solver is part of the test because callers go on to call through p->solver without
  // checking it.
  return p && (p->status & KVPB_SOLVED) && p->solver ? p : nullptr;
}

double column_value(kvexecctx *ctx, kvproblem *p, int kind, kvmpvar *v) {
  // A null variable or one without a column in the current problem is worth 0.0.
  const int col = v ? kvgetvarcol(ctx, v) : -1;
  return col >= 0 ? p->solver->colvalue(ctx, p->solverctx, kind, col) : 0.0;
}

// The constraint's row in p's matrix, or -1.
int row_of(const kvproblem *p, const kvlinctr *c) {
  // Row numbers belong to one problem: row 3 of another problem must not be used as row 3 here,
  // hence the owner test before the row is trusted.
  return kvctrpb(c) == p->index && !kvctrisdetached(c) && c->row >= 0 ? c->row : -1;
}

// Has to be true before row_value is called, since that function checks neither the callback nor
// the row.
bool has_row_value(const kvproblem *p, const kvlinctr *c) { return p->solver->rowvalue && row_of(p, c) >= 0; }

double row_value(kvexecctx *ctx, kvproblem *p, int kind, const kvlinctr *c) {
  return p->solver->rowvalue(ctx, p->solverctx, kind, row_of(p, c));
}

double constant_of(kvexecctx *ctx, kvlinctr *c) {
  // The expression is sorted before its constant term, kept as the coefficient of the unit
  // pseudo-variable, is looked up.
  kvctrsort(ctx, c);
  return kvlinexppseudo(c->expr, kvunitvarnum);
}

// Constant plus the sum of coefficient times solution value. For 2x + 3y - 10 with x = 1 and y = 2
// this gives -2; without a solution the result is the constant, -10.
double ctr_value(kvexecctx *ctx, kvlinctr *c) {
  if (!c || !c->expr) return 0.0;
  double value = constant_of(ctx, c);
  kvproblem *p = solved_problem(ctx);
  if (!p) return value;
  for (const kvtermref t : kvlinexpvars(c->expr)) value += t.coef * column_value(ctx, p, 0, t.var);
  return value;
}

double ctr_slack(kvexecctx *ctx, kvlinctr *c) {
  kvproblem *p = solved_problem(ctx);
  if (!p || !c || !c->expr) return 0.0;
  // Without a row value the slack is rebuilt from the columns: a value of -2 gives a slack of 2.
  return has_row_value(p, c) ? row_value(ctx, p, 0, c) : -ctr_value(ctx, c);
}

double ctr_activity(kvexecctx *ctx, kvlinctr *c) {
  kvproblem *p = solved_problem(ctx);
  if (!p || !c || !c->expr) return 0.0;
  const double k = constant_of(ctx, c);
  // Activity is the value without the constant. In the example above, where k = -10, the row
  // branch gives 10 - 2 = 8 and the column branch -2 + 10 = 8.
  return has_row_value(p, c) ? -k - ctr_slack(ctx, c) : ctr_value(ctx, c) - k;
}

double ctr_dual(kvexecctx *ctx, kvlinctr *c) {
  kvproblem *p = solved_problem(ctx);
  // Unlike slack and activity, a dual cannot be rebuilt from column values, so without a row value
  // the result is 0.0.
  if (!p || !c || !has_row_value(p, c)) return 0.0;
  return row_value(ctx, p, 1, c);
}

double var_value(kvexecctx *ctx, kvmpvar *v, int kind) {
  kvproblem *p = solved_problem(ctx);
  return p ? column_value(ctx, p, kind, v) : 0.0;
}

template <class T>
T *top_ptr(kvexecctx *ctx) {
  return static_cast<T *>(ctx->sp->p);
}

}  // namespace

// ---- Internal functions ----

int kvifopenpb(kvexecctx *ctx) {
  // The sign selects the action: 0 creates the main problem, -t opens a new problem of type t, and
  // t opens the value lying below it. Only the last case pops a second operand.
  const int t = static_cast<int>(ctx->sp->i);
  ctx->sp--;
  if (t == 0) return create_main(ctx);
  if (t < 0) return open_problem(ctx, static_cast<uint32_t>(-t), nullptr, false);
  void *value = ctx->sp->p;
  ctx->sp--;
  return open_problem(ctx, static_cast<uint32_t>(t), value, true);
}

int kvifclosepb(kvexecctx *ctx) {
  auto *top = static_cast<kvpbframe *>(ctx->probframetop);
  if (!top) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "pbclose", "no pb!");
    return KV_ST_REPORTED;
  }
  if (top->index < -1) {
    const uint32_t code = static_cast<uint32_t>(KV_TYP_FIRSTUSER + marker_typendx(top->index));
    const kvprobtype *pt = kvprobtypeof(ctx, code);
    // The marker is taken off by hand because its `saved` is the composite to delete, not a value
    // to put back into a slot.
    ctx->probframetop = top->older;
    kvvaldelete(ctx, code, top->saved);
    for (int i = 0; i < pt->ncomps; i++) pop_frame(ctx);
  } else if (top->index >= 0) {
    // The value has to be deleted before pop_frame, which overwrites the slot that holds it.
    kvvaldelete(ctx, entry_code(&ptable(ctx->model)[top->index]), slot_at(ctx, top->index));
    pop_frame(ctx);
  } else {
    kvdelproblem(ctx, kvcurpb(ctx));
    pop_frame(ctx);
  }
  return KV_ST_OK;
}

int kvifcopypb(kvexecctx *ctx) {
  // Operands from the top down: destination type, destination, source type, source. All four are
  // popped before copying, so an error return leaves the stack balanced.
  const auto dtype = static_cast<uint32_t>(ctx->sp[0].i);
  void *dval = ctx->sp[-1].p;
  const auto stype = static_cast<uint32_t>(ctx->sp[-2].i);
  void *sval = ctx->sp[-3].p;
  ctx->sp -= 4;
  const kvprobtype *pt = kvprobtypeof(ctx, stype);
  assert(pt && "copying a value that is not a problem");
  if (!pt->ncomps) return copy_into(ctx, dtype, dval, pt->ext ? kvtwbase(stype) : 0, sval, true);
  for (int i = 0; i < pt->ncomps; i++) {
    const uint32_t code = pt->comps[i];
    // For a composite source only the base component is required; extensions the destination lacks
    // are passed over. Components copied before an error stay copied.
    const int rc = copy_into(ctx, dtype, dval, code, static_cast<void **>(sval)[i], code == 0);
    if (rc) return rc;
  }
  return KV_ST_OK;
}

int kvifobjval(kvexecctx *ctx) {
  // This function pushes a result instead of replacing an operand, so it needs a free stack cell.
  if (ctx->sp + 1 >= ctx->stackend) return KV_ST_NOSTACK;
  kvproblem *p = solved_problem(ctx);
  (++ctx->sp)->r = p && p->mat.ncols > 0 ? p->mat.objval : 0.0;
  return KV_ST_OK;
}

namespace {

// Replaces the operand on top by the real fn gives for it.
template <class T, double (*fn)(kvexecctx *, T *)>
int replace_top(kvexecctx *ctx) {
  // The operand is read and evaluated before its cell is overwritten with the real.
  ctx->sp->r = fn(ctx, top_ptr<T>(ctx));
  return KV_ST_OK;
}

double var_solution(kvexecctx *ctx, kvmpvar *v) { return var_value(ctx, v, 0); }
double var_rcost(kvexecctx *ctx, kvmpvar *v) { return var_value(ctx, v, 1); }

}  // namespace

int kvifvarsol(kvexecctx *ctx) { return replace_top<kvmpvar, var_solution>(ctx); }
int kvifrcost(kvexecctx *ctx) { return replace_top<kvmpvar, var_rcost>(ctx); }
int kvifdual(kvexecctx *ctx) { return replace_top<kvlinctr, ctr_dual>(ctx); }
int kvifslack(kvexecctx *ctx) { return replace_top<kvlinctr, ctr_slack>(ctx); }
int kvifactivity(kvexecctx *ctx) { return replace_top<kvlinctr, ctr_activity>(ctx); }
int kvifctrval(kvexecctx *ctx) { return replace_top<kvlinctr, ctr_value>(ctx); }

// ---- Native interface ----

uint32_t kvgetpbstatus(kvexecctx *ctx) {
  kvproblem *p = kvcurpb(ctx);
  return p ? kvpbreportedstatus(p) : 0;
}

void kvhidectr(kvexecctx *ctx, kvlinctr *c, int hide) {
  const uint32_t flags = hide ? c->flags | KVCTR_HIDDEN : c->flags & ~KVCTR_HIDDEN;
  // Setting the flag to the value it already has must not mark the problem as modified.
  if (flags == c->flags) return;
  c->flags = flags;
  if (kvctrtype(c) == CT_UNB) return;
  // The problem marked is the constraint's own, which need not be the current one.
  if (kvproblem *p = kvpbbyindex(ctx, kvctrpb(c))) p->status |= KVPB_MODIFIED;
}

int kvgetvarcol(kvexecctx *ctx, kvmpvar *v) {
  kvproblem *p = kvcurpb(ctx);
  if (!p || !v) return -1;
  // The variable's column field describes only the problem whose numbering is active. For another
  // problem the saved table is used: with lownum 10, variable number 14 is at num2col[4].
  if (ctx->model->colprob == p) return v->column;
  const kvpbmatrix &mat = p->mat;
  if (mat.num2col && v->number >= mat.lownum && v->number <= mat.highnum) return mat.num2col[v->number - mat.lownum];
  return -1;
}

int kvgetctrrow(kvexecctx *ctx, kvlinctr *c) {
  kvproblem *p = kvcurpb(ctx);
  return p && c && kvctrpb(c) == p->index ? c->row : -1;
}

int kvgetnextpbcomp(kvexecctx *ctx, int iter, int type, int *comp) {
  return KVDAgetnextpbcomp(ctx->model, iter, type, comp);
}

kvlinctr *kvgetobjective(kvexecctx *ctx) {
  kvproblem *p = kvcurpb(ctx);
  return p ? p->objective : nullptr;
}

kvlinctr *kvgetnextctr(kvexecctx *ctx, kvlinctr **iter) {
  kvproblem *p = kvcurpb(ctx);
  // A null iterator starts at the head of the chain and comes back null at the end, so a further
  // call starts over. The record held in *iter must still be linked, as its `next` is followed.
  kvlinctr *c = *iter ? (*iter)->next : (p ? p->ctrs : nullptr);
  while (c && kvctrisdetached(c)) c = c->next;
  *iter = c;
  return c;
}

kvproblem *kvsetobjective(kvexecctx *ctx, kvlinctr *c) {
  kvproblem *p = kvcurpb(ctx);
  if (p) kvpbsetobjective(ctx, p, c);
  return p;
}

int kvloadsavedpb(kvexecctx *ctx) {
  kvmodel *m = ctx->model;
  // savedprobs is set at the end of create_main, so null means that never completed.
  if (!m->savedprobs) return KV_ST_MAINPROB;
  void **slots = ctx_slots(ctx);
  // Only pointers are copied and no reference is taken here; the bound is inclusive because slot 0
  // is the base.
  for (int i = 0; i <= m->nbpbcomps; i++) slots[i] = m->savedprobs[i];
  return KV_ST_OK;
}

// ---- Host interface ----

KAVRI_EXPORT int KVDAgetnextpbcomp(kvmodel *model, int iterator, int type, int *component) {
  const kvprobtype *pt = kvmodelprobtype(model, static_cast<uint32_t>(type));
  if (!pt) return 0;
  if (pt->ncomps) {
    // The iterator is the position of the next component, and 0 is both start and end. With three
    // components the calls return 1, 2, 3 and then 0.
    if (iterator < 0 || iterator >= pt->ncomps) return 0;
    *component = static_cast<int>(pt->comps[iterator]);
    return iterator + 1;
  }
  if (iterator != 0) return 0;
  *component = pt->ext ? static_cast<int>(kvtwbase(static_cast<uint32_t>(type))) : 0;
  return 1;
}

namespace {

// Saved slots back to the main problem and its extension instances.
void reset_saved(kvmodel *m) {
  // pbtable is the main problem record itself, and pbdefcomps is not changed by a selection.
  m->savedprobs[0] = m->pbtable;
  for (int i = 0; i < m->nbpbcomps; i++) m->savedprobs[1 + i] = m->pbdefcomps[i];
}

}  // namespace

KAVRI_EXPORT int KVDAselectprob(kvmodel *model, int type, void *value) {
  // Refused until a main problem has been set up, and also during a run.
  if (!model->savedprobs || model->runctx) return 1;
  if (type == 0) {
    reset_saved(model);
    return 0;
  }
  const kvprobtype *pt = kvmodelprobtype(model, static_cast<uint32_t>(type));
  if (!pt || !value) return 1;
  // The reset comes after the checks, so a refused call keeps the earlier selection, and before
  // the new values, so components the new type lacks return to their defaults.
  reset_saved(model);
  if (pt->ncomps) {
    // compslots is -1 for the base, so adding 1 gives the saved slot. The pointers are stored
    // without taking a reference.
    for (int i = 0; i < pt->ncomps; i++) model->savedprobs[pt->compslots[i] + 1] = static_cast<void **>(value)[i];
  } else {
    const int index = pt->ext ? static_cast<int>(pt - ptable(model)) : -1;
    model->savedprobs[index + 1] = value;
  }
  return 0;
}
