/* Loading a sized matrix into a solver module (the column-wise descriptor, bounds,
 * entities and sets), column reordering, and the solver modules' queries on the matrix.
 * Not for deciding rows and columns (matrix.cpp). */
#include <cfloat>
#include <climits>
#include <cstring>
#include <vector>

#include "kvda_rt.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/values/matrix.h"

namespace {

// One tenth of -DBL_MAX. A column declared free gets this as its lower bound, which differs from
// the -DBL_MAX that stands for "no bound given", so default_lower_bounds leaves it alone.
constexpr double kvfreebound = -1.7976931348623158e307;

// At least one element is requested, so a count of 0 still asks for a non-empty block. The memory
// belongs to the problem's arena and is given back in bulk, not array by array.
template <class T>
T *arena_array(kvproblem *p, int64_t n, int flags = 0) {
  return static_cast<T *>(kvallocmem(&p->mm, sizeof(T) * uint64_t(n > 0 ? n : 1), flags));
}

// Failed load: the matrix goes, the offending entity is kept for slots 143 and 152.
int fail_load(kvexecctx *ctx, kvproblem *p, int result, void *entity) {
  kvclearmatdata(ctx, p);
  // Stored after the clearing, so nothing the clearing does to the matrix fields can lose it.
  p->mat.errentity = entity;
  return result;
}

// Bit 0 of the pointer marks a constraint, while a variable is stored untagged. This relies on
// constraints lying at even addresses; kvgeterrentity reads the bit and strips it.
void *ctr_entity(kvlinctr *c) { return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(c) | 1); }

// Everything allocated after the column table (counts, marks, names, descriptor) goes.
void release_after_coltab(kvproblem *p, void *first) {
  if (first) kvfreemem(&p->mm, first);
  p->mat.colcounts = nullptr;
  p->mat.termcols = nullptr;
  p->mat.entmarks = nullptr;
  p->mat.colnames = p->mat.rownames = p->mat.setnames = nullptr;
}

// Fills one matrix descriptor for a solver. A full load needs alloc, fill, default_lower_bounds
// and fill_objective in that order, since each reads what the one before left; an objective-only
// load allocates its one array itself and calls fill_objective alone.
struct Loader {
  kvexecctx *ctx;
  kvproblem *p;
  const kvsolveriface *iface;
  kvmatdesc d{};
  std::vector<int64_t> pos;  // running coefficient position per column
  // Next free slot in setcol and setweight.
  int64_t setpos = 0;
  // Sets met during the walk, compared afterwards with the number the sizing announced.
  int nsets = 0;
  void *errentity = nullptr;

  int64_t colstart(int j) const { return d.colstart64 ? d.colstart64[j] : d.colstart32[j]; }

  // Array sizes come from the counts of the sizing, which must be done before. Column starts are
  // the running sum of the column counts: counts 2, 0, 3 give starts 0, 2, 2, 5 and first write
  // positions 0, 2, 2.
  void alloc(bool wide) {
    const kvpbmatrix &mat = p->mat;
    d.ncols = mat.ncols;
    d.nrows = mat.nrows;
    d.ncoefs = mat.ncoefs;
    // In wide mode the 32-bit counts are set to -1, and the 64-bit ones are the ones to read.
    d.ncoefs32 = wide ? -1 : int32_t(mat.ncoefs);
    d.obj = arena_array<double>(p, mat.ncols, KVALLOC_ZERO);
    d.rowtype = arena_array<unsigned char>(p, mat.nrows);
    d.rhs = arena_array<double>(p, mat.nrows);
    d.range = mat.nranges ? arena_array<double>(p, mat.nrows, KVALLOC_ZERO) : nullptr;
    d.colcount = mat.colcounts;
    d.rowind = arena_array<int32_t>(p, mat.ncoefs);
    d.coef = arena_array<double>(p, mat.ncoefs);
    d.lb = arena_array<double>(p, mat.ncols);
    d.ub = arena_array<double>(p, mat.ncols);
    d.enttype = arena_array<unsigned char>(p, mat.nentities);
    d.entcol = arena_array<int32_t>(p, mat.nentities);
    d.entlimit = arena_array<double>(p, mat.nentities);
    d.nsetmembers = mat.nsetcoefs;
    d.nsetmembers32 = wide ? -1 : int32_t(mat.nsetcoefs);
    d.settype = arena_array<unsigned char>(p, mat.nsets);
    d.setcol = arena_array<int32_t>(p, mat.nsetcoefs);
    d.setweight = arena_array<double>(p, mat.nsetcoefs);
    pos.resize(size_t(mat.ncols));
    int64_t at = 0;
    // One width of start arrays is allocated. Later code tests the 64-bit pointer to know which
    // one is in use, so the two must not be mixed.
    if (wide) {
      d.colstart64 = arena_array<int64_t>(p, mat.ncols + 1);
      d.setstart64 = arena_array<int64_t>(p, mat.nsets + 1);
    } else {
      d.colstart32 = arena_array<int32_t>(p, mat.ncols + 1);
      d.setstart32 = arena_array<int32_t>(p, mat.nsets + 1);
    }
    for (int j = 0; j <= mat.ncols; j++) {
      if (wide)
        d.colstart64[j] = at;
      else
        d.colstart32[j] = int32_t(at);
      if (j < mat.ncols) {
        pos[size_t(j)] = at;
        at += mat.colcounts[j];
      }
    }
    // These extremes mean "unbounded" and let each bound constraint only tighten the interval.
    std::fill(d.lb, d.lb + mat.ncols, -DBL_MAX);
    std::fill(d.ub, d.ub + mat.ncols, DBL_MAX);
  }

  void set_start(int k, int64_t at) {
    if (d.setstart64)
      d.setstart64[k] = at;
    else
      d.setstart32[k] = int32_t(at);
  }

  // 0, or 6 when the range is empty.
  int add_row(kvlinctr *c) {
    const int r = c->row;
    d.rowtype[r] = iface->types[kvctrtype(c)];
    // The constant sits on the same side as the terms, so its sign is turned: a constant of -4
    // gives a right-hand side of 4.
    d.rhs[r] = -kvlinexppseudo(c->expr, kvunitvarnum);
    // Terms arrive by row but are stored by column, so each goes to its own column's running
    // position. Every variable here needs a column, as the position is looked up without a check.
    for (const kvtermref t : kvlinexpvars(c->expr)) {
      int64_t &at = pos[size_t(t.var->column)];
      d.rowind[at] = r;
      d.coef[at++] = t.coef;
    }
    if (kvctrtype(c) == CT_RNG) {
      // The distance between the two ends: a right-hand side of 10 and a range entry of -4 give 6.
      // A negative distance means no value fits.
      d.range[r] = d.rhs[r] + kvlinexppseudo(c->expr, kvrangevarnum);
      if (d.range[r] < 0) return 6;
    }
    return 0;
  }

  void add_set(kvlinctr *c) {
    // Sets are coded in the row field from -2 downwards: -2 is set 0, -3 is set 1. kvgetnextset
    // decodes them the same way.
    const int k = -c->row - 2;
    d.settype[k] = iface->types[kvctrtype(c)];
    // Members are packed in the order of the walk, so the starts delimit the sets correctly only
    // if sets are met in increasing index order.
    set_start(k, setpos);
    for (const kvtermref t : kvlinexpvars(c->expr)) {
      d.setcol[setpos] = t.var->column;
      d.setweight[setpos++] = t.coef;
    }
    nsets++;
  }

  // The first unary type constraint met (the latest posted) decides the column's type.
  bool add_entity(int col, int type, double limit) {
    // Mark 1 means the type is still open, 2 that it is decided. A continuous type also uses up
    // the mark without adding an entity, so an integer constraint met later for that column is
    // ignored.
    uint8_t &mark = p->mat.entmarks[col];
    if (mark != 1) return true;
    mark = 2;
    if (type == CT_CONT) return true;
    // The entity arrays were sized by the earlier count; this stops a write past their end.
    if (d.nentities >= p->mat.nentities) {
      kverror(ctx, KVMSG_2_GENERAL_ERROR, "loadmat", "ngents counting corrupted");
      return false;
    }
    d.enttype[d.nentities] = iface->types[type];
    d.entcol[d.nentities] = col;
    d.entlimit[d.nentities++] = limit;
    return true;
  }

  // Bounds only get tighter. With the interval 0 to 5, a value of 3 raises the lower bound to 3,
  // -1 changes nothing, and 7 returns 6.
  static int raise_lower(double &lb, double ub, double v) {
    if (v > ub) return 6;
    if (v > lb) lb = v;
    return 0;
  }
  static int lower_upper(double lb, double &ub, double v) {
    if (v < lb) return 6;
    if (v < ub) ub = v;
    return 0;
  }

  // 0, 6 inconsistent bounds, -1 failure (reported).
  int add_bound(kvlinctr *c) {
    kvboundval b;
    // A constraint that yields no bound, or whose variable has no column, does not concern this
    // matrix and counts as success.
    if (!kvctrbound(c, &b) || b.var->column < 0) return 0;
    const int j = b.var->column;
    double &lb = d.lb[j], &ub = d.ub[j];
    const double v = b.value;
    switch (b.type) {
      case CT_GEQ:
        return raise_lower(lb, ub, v);
      case CT_LEQ:
        return lower_upper(lb, ub, v);
      case CT_EQ:
        if (v < lb || v > ub) return 6;
        lb = ub = v;
        return 0;
      case CT_RNG:
        // The upper end is applied first, so the lower end is checked against the new upper bound.
        // An upper end of 2 with a lower end of 5 therefore returns 6.
        return lower_upper(lb, ub, v) ? 6 : raise_lower(lb, ub, b.range);
      case CT_CONT:
      case CT_INT:
        return add_entity(j, b.type, 0) ? 0 : -1;
      case CT_BIN:
        if (lb > 1) return 6;
        if (ub > 1) ub = 1;
        return add_entity(j, b.type, 0) ? 0 : -1;
      case CT_PINT:
        return add_entity(j, b.type, v) ? 0 : -1;
      case CT_SEC:
      case CT_SINT:
        // These types need a non-negative interval, so the lower bound rises to at least 0 and a
        // negative upper bound is a contradiction. The value itself travels as the entity's limit,
        // not as a bound.
        if (lb < 0) lb = 0;
        if (ub < 0) return 6;
        return add_entity(j, b.type, v) ? 0 : -1;
      case CT_FREE:
        if (ub < kvfreebound) return 6;
        if (lb < kvfreebound) lb = kvfreebound;
        return 0;
      default:
        kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "loadmat");
        return -1;
    }
  }

  // Walks the chain: 0, 6 (errentity set), or -1.
  int fill() {
    // The row field set by the sizing picks the path: 0 and up is a matrix row, -2 and below a
    // set, and -1 is looked at only when the constraint is flagged as a bound.
    for (kvlinctr *c = p->ctrs; c; c = c->next) {
      if (c->flags & (KVCTR_HIDDEN | KVCTR_DETACHED)) continue;
      int st = 0;
      if (c->row >= 0) {
        st = add_row(c);
        if (st) errentity = ctr_entity(c);
      } else if (c->row <= -2) {
        add_set(c);
      } else if ((c->flags & KVCTR_BOUND) && !kvctrisnovar(c)) {
        st = add_bound(c);
        // For a bound the variable is reported rather than the constraint. A result of -1 leaves
        // no entity.
        if (st == 6) errentity = kvlinexpfirstvar(c->expr);
      }
      if (st) return st;
    }
    // The closing start gives the last set its end; kvreordercols also reads it as the total
    // number of members.
    set_start(nsets, setpos);
    return 0;
  }

  // Must follow the whole walk, because only then is it known which columns received no lower
  // bound. If the solver's type table asks for it, those get 0; a column with an upper bound of -3
  // and no lower bound then has no value left, and its variable is reported.
  int default_lower_bounds() {
    if (iface->types[7] != '+') return 0;
    for (int j = 0; j < d.ncols; j++) {
      if (d.lb[j] != -DBL_MAX) continue;
      if (d.ub[j] < 0) {
        errentity = p->mat.coltab[j];
        return 6;
      }
      d.lb[j] = 0;
    }
    return 0;
  }

  void fill_objective(kvlinctr *obj) {
    if (!obj || !obj->expr) return;
    // The sign is turned as for a row's right-hand side. Coefficients are added to a zeroed array,
    // and variables without a column are skipped.
    d.objconst = -kvlinexppseudo(obj->expr, kvunitvarnum);
    for (const kvtermref t : kvlinexpvars(obj->expr))
      if (t.var->column >= 0) d.obj[t.var->column] += t.coef;
  }
};

// Attaches the solver; true when the matrix must be generated again.
bool attach_solver(kvexecctx *ctx, kvproblem *p, const kvsolveriface *iface, void *solverctx) {
  // Returns false only if the same interface and context are already attached. Otherwise the old
  // solver is released with its own context before both are replaced, and the coefficient callback
  // is dropped along with it.
  if (!p->solver) {
    p->solver = iface;
    p->solverctx = solverctx;
    return true;
  }
  if (p->solver == iface && p->solverctx == solverctx) return false;
  p->solver->release(ctx, p->solverctx);
  p->solver = iface;
  p->solverctx = solverctx;
  p->coefcb = nullptr;
  p->coefcbdata = nullptr;
  return true;
}

int load_full(kvexecctx *ctx, kvproblem *p, const kvsolveriface *iface, bool wide) {
  Loader l{ctx, p, iface, {}, {}, 0, 0, nullptr};
  // Taken before alloc: the counts are the oldest block to give up, and freeing from there also
  // releases the descriptor arrays allocated later.
  void *first = p->mat.colcounts;
  l.alloc(wide);
  int st = l.fill();
  if (st == 0) st = l.default_lower_bounds();
  if (st) return fail_load(ctx, p, st, st == 6 ? l.errentity : nullptr);
  if (l.nsets != p->mat.nsets) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "loadmat", "SOS counting corrupted");
    return fail_load(ctx, p, -1, nullptr);
  }
  // The sizing may have counted more: of 3 candidate columns, one decided as continuous leaves 2
  // entities.
  p->mat.nentities = l.d.nentities;
  l.d.nsets = l.nsets;
  l.fill_objective(p->objective);
  if (iface->load(ctx, p->solverctx, &l.d) != 0) return fail_load(ctx, p, -1, nullptr);
  // The descriptor's arrays end here, so the solver's load must copy whatever it needs after
  // returning.
  release_after_coltab(p, first);
  p->status = 0;
  return 0;
}

// Passes only the dimensions, the objective coefficients and the constant; the column, bound and
// entity arrays stay unset in the descriptor.
int load_objective(kvexecctx *ctx, kvproblem *p, const kvsolveriface *iface) {
  Loader l{ctx, p, iface, {}, {}, 0, 0, nullptr};
  l.d.ncols = p->mat.ncols;
  l.d.nrows = p->mat.nrows;
  l.d.obj = arena_array<double>(p, p->mat.ncols, KVALLOC_ZERO);
  void *first = l.d.obj;
  l.fill_objective(p->objective);
  if (iface->load(ctx, p->solverctx, &l.d) != 0) return fail_load(ctx, p, -1, nullptr);
  release_after_coltab(p, first);
  p->status = 0;
  return 0;
}

}  // namespace

int kvloadmat(kvexecctx *ctx, kvlinctr *obj, kvmpvar **extra, int options, const kvsolveriface *iface,
              void *solverctx) {
  kvproblem *p = kvcurpb(ctx);
  if (!p) return -1;
  // Checked before attaching, so an incomplete interface does not displace the solver in place.
  if (!iface || !iface->load || !iface->release || !iface->colvalue) {
    kverror(ctx, KVMSG_1101_MIP_SOLVER_SPECIFICATION_NOT);
    return -2;
  }
  // The attach stands left of the || so that it runs even when option 1 already forces a new
  // matrix.
  const bool force = attach_solver(ctx, p, iface, solverctx) || (options & 1);
  obj = kvresolveobj(p, obj);
  cptsizmat(ctx, p, obj, extra, force);
  if (!obj && (options & 4)) p->status |= KVPB_OBJONLY;
  // Nothing has changed since the last load, so the solver keeps its matrix and its load is not
  // called.
  if (!(p->status & (KVPB_SIZED | KVPB_OBJONLY))) return 0;
  if (p->mat.ncols == 0) {
    kverror(ctx, KVMSG_1100_EMPTY_PROBLEM);
    return fail_load(ctx, p, -1, nullptr);
  }
  const bool wide = (options & 2) != 0;
  // 32-bit column starts cannot address more than INT_MAX coefficients; option 2 selects the
  // 64-bit arrays.
  if (p->mat.ncoefs > INT_MAX && !wide) {
    kverror(ctx, KVMSG_1103_TOO_MANY_MATRIX_COEFFICIENTS);
    return fail_load(ctx, p, -1, nullptr);
  }
  if (p->status & KVPB_SIZED) return load_full(ctx, p, iface, wide);
  return load_objective(ctx, p, iface);
}

namespace {

// order[i] is the old column placed at i; false when it is not a permutation.
bool is_permutation(const int *order, int n, bool *identity) {
  std::vector<char> seen(size_t(n), 0);
  *identity = true;
  // Indices in range without repeats over n places must cover every column. The identity flag is
  // meaningful only when the result is true.
  for (int i = 0; i < n; i++) {
    if (order[i] < 0 || order[i] >= n || seen[size_t(order[i])]) return false;
    seen[size_t(order[i])] = 1;
    if (order[i] != i) *identity = false;
  }
  return true;
}

template <class T>
void permute(T *a, const int *order, int n, std::vector<T> &scratch) {
  // The copy is needed because the array is overwritten in place. With order 2, 0, 1 the values 5,
  // 6, 7 become 7, 5, 6.
  scratch.assign(a, a + n);
  for (int i = 0; i < n; i++) a[i] = scratch[size_t(order[i])];
}

// Reads the old starts throughout and leaves them untouched, but writes the new counts.
// rebuild_starts must therefore run afterwards, never before.
void regroup_coefs(kvmatdesc *d, const int *order) {
  const int n = d->ncols;
  const auto start = [d](int j) { return d->colstart64 ? d->colstart64[j] : int64_t(d->colstart32[j]); };
  std::vector<int32_t> ind(d->rowind, d->rowind + start(n));
  std::vector<double> val(d->coef, d->coef + start(n));
  int64_t at = 0;
  std::vector<int32_t> counts(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    const int j = order[i];
    for (int64_t k = start(j); k < start(j + 1); k++, at++) {
      d->rowind[at] = ind[size_t(k)];
      d->coef[at] = val[size_t(k)];
    }
    counts[size_t(i)] = int32_t(start(j + 1) - start(j));
  }
  std::copy(counts.begin(), counts.end(), d->colcount);
}

void rebuild_starts(kvmatdesc *d) {
  int64_t at = 0;
  for (int j = 0; j <= d->ncols; j++) {
    if (d->colstart64)
      d->colstart64[j] = at;
    else
      d->colstart32[j] = int32_t(at);
    if (j < d->ncols) at += d->colcount[j];
  }
}

// The sizing's per-column counts and per-coefficient columns (kept until a load for the
// writers) describe the old order: a load's own counts are the descriptor's, regrouped
// above; other counts move with their columns, and the noted columns are dropped (the
// writers then read each variable's column, which is current).
void keep_sizing_in_step(kvproblem *p, const kvmatdesc *d, const int *order) {
  if (p->mat.colcounts && p->mat.colcounts != d->colcount) {
    std::vector<int32_t> scratch;
    permute(p->mat.colcounts, order, d->ncols, scratch);
  }
  p->mat.termcols = nullptr;
}

}  // namespace

int kvreordercols(kvexecctx *ctx, kvmatdesc *d, const int *order) {
  kvproblem *p = kvcurpb(ctx);
  if (!p || !d || !order || d->ncols != p->mat.ncols) return 1;
  const int n = d->ncols;
  bool identity;
  // The order is validated in full before the first array is touched, so a refusal leaves
  // descriptor and matrix as they were.
  if (!is_permutation(order, n, &identity)) return 1;
  if (identity) return 0;
  // An objective-only descriptor has no column arrays, so this step is skipped for it.
  if (d->colcount && (d->colstart32 || d->colstart64)) {
    regroup_coefs(d, order);
    rebuild_starts(d);
  }
  std::vector<double> scratch;
  if (d->obj) permute(d->obj, order, n, scratch);
  if (d->lb) permute(d->lb, order, n, scratch);
  if (d->ub) permute(d->ub, order, n, scratch);
  std::vector<kvmpvar *> vars;
  permute(p->mat.coltab, order, n, vars);
  // Each variable's own column index must agree with its place in the column table.
  for (int j = 0; j < n; j++) p->mat.coltab[j]->column = j;
  keep_sizing_in_step(p, d, order);
  if (p->status & KVPB_NAMED) {  // generated names follow the position: made first, they move
    for (int j = 0; j < n; j++) kvpbname(p, 0, j);
    std::vector<const char *> names;
    permute(p->mat.colnames, order, n, names);
  }
  if (d->nentities > 0 || d->nsets > 0) {
    // order maps new places to old ones, while entities and sets hold old columns and need the
    // new. Order 2, 0, 1 has the inverse 1, 2, 0, so an entity on old column 2 moves to column 0.
    std::vector<int> inverse(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) inverse[size_t(order[i])] = i;
    for (int e = 0; e < d->nentities; e++) d->entcol[e] = inverse[size_t(d->entcol[e])];
    const int64_t members = d->setstart64 ? d->setstart64[d->nsets] : d->setstart32 ? d->setstart32[d->nsets] : 0;
    for (int64_t k = 0; k < members; k++) d->setcol[k] = inverse[size_t(d->setcol[k])];
  }
  return 0;
}

// A null variable yields the next number the model's counter would hand out.
int kvgetvarnum(kvexecctx *ctx, kvmpvar *v) { return v ? v->number : ctx->model->varnum.next; }

int kvgetsolver(kvexecctx *ctx, void **iface, void **solverctx) {
  kvproblem *p = kvcurpb(ctx);
  if (!p || !p->solver) return 1;
  if (iface) *iface = const_cast<kvsolveriface *>(p->solver);
  if (solverctx) *solverctx = p->solverctx;
  return 0;
}

void kvgetmatsize(kvexecctx *ctx, int *cols, int *rows, int *sets, int *ents) {
  kvproblem *p = kvcurpb(ctx);
  const kvpbmatrix *mat = p ? &p->mat : nullptr;
  if (cols) *cols = mat ? mat->ncols : 0;
  if (rows) *rows = mat ? mat->nrows : 0;
  if (sets) *sets = mat ? mat->nsets : 0;
  if (ents) *ents = mat ? mat->nentities : 0;
}

// Start with 0 and pass each result back in. The call after the last column returns 0 and leaves
// the outputs unwritten.
int kvgetnextcol(kvexecctx *ctx, int iter, kvmpvar **var, int *column) {
  kvproblem *p = kvcurpb(ctx);
  if (!p || iter < 0 || iter >= p->mat.ncols) return 0;
  if (var) *var = p->mat.coltab[iter];
  if (column) *column = iter;
  return iter + 1;
}

namespace {

// Next constraint of the chain after prev whose row field passes `want`.
template <class Pred>
kvlinctr *next_matching(kvexecctx *ctx, kvlinctr *prev, bool any, Pred want) {
  kvproblem *p = kvcurpb(ctx);
  if (!p || !any) return nullptr;
  for (kvlinctr *c = prev ? prev->next : p->ctrs; c; c = c->next)
    if (!kvctrisdetached(c) && want(c->row)) return c;
  return nullptr;
}

}  // namespace

// A null prev starts at the head of the chain. Rows come in chain order, not necessarily by row
// number, and the end gives null with row -1.
kvlinctr *kvgetnextrow(kvexecctx *ctx, kvlinctr *prev, kvlinctr **out, int *row) {
  kvproblem *p = kvcurpb(ctx);
  kvlinctr *c = next_matching(ctx, prev, p && p->mat.nrows > 0, [](int r) { return r >= 0; });
  if (out) *out = c;
  if (row) *row = c ? c->row : -1;
  return c;
}

kvlinctr *kvgetnextset(kvexecctx *ctx, kvlinctr *prev, kvlinctr **out, int *index) {
  kvproblem *p = kvcurpb(ctx);
  kvlinctr *c = next_matching(ctx, prev, p && p->mat.nsets > 0, [](int r) { return r <= -2; });
  if (out) *out = c;
  if (index) *index = c ? -c->row - 2 : -1;
  return c;
}

void kvsetsolstatus(kvexecctx *ctx, unsigned status, double objval) {
  kvproblem *p = kvcurpb(ctx);
  if (!p) return;
  // Only the solution status bits are replaced; the sizing and change flags in the same word
  // survive.
  p->status = (p->status & ~KVPB_STATUSMASK) | (status & KVPB_STATUSMASK);
  p->mat.objval = objval;
}

void *kvgeterrentity(kvexecctx *ctx, int *kind) {
  kvproblem *p = kvcurpb(ctx);
  // The entity is reported only while the matrix has no columns, as after a failed load. Kind 1 is
  // a variable, 2 a constraint, 0 nothing.
  void *e = p && p->mat.ncols == 0 ? p->mat.errentity : nullptr;
  const auto bits = reinterpret_cast<uintptr_t>(e);
  if (kind) *kind = e ? ((bits & 1) ? 2 : 1) : 0;
  return reinterpret_cast<void *>(bits & ~uintptr_t{1});
}

kvmpvar *kvgeterrvar(kvexecctx *ctx) {
  int kind;
  void *e = kvgeterrentity(ctx, &kind);
  return kind == 1 ? static_cast<kvmpvar *>(e) : nullptr;
}

void kvunloadmat(kvexecctx *ctx) {
  kvproblem *p = kvcurpb(ctx);
  if (!p) return;
  if (kvlinctr *obj = p->objective) {
    // Detached from the problem before deletion, so the problem does not point at a constraint
    // being destroyed.
    p->objective = nullptr;
    kvdelctr(ctx, obj);
  }
  kvpbclearmatrix(ctx, p);
  p->coefcb = nullptr;
  p->coefcbdata = nullptr;
}

// Unlike attaching through a load, this does not call the old solver's release. A null argument
// keeps the current value.
int kvsetsolver(kvexecctx *ctx, const kvsolveriface *iface, void *solverctx) {
  kvproblem *p = kvcurpb(ctx);
  if (!p || !p->solver) return 1;
  if (iface) p->solver = iface;
  if (solverctx) p->solverctx = solverctx;
  return 0;
}

// Mode 1 reports a pending objective change and clears it. Otherwise the flags stay, and for a
// change, or in mode 2, the terms are sorted and checked: -1 means a variable has no column in the
// matrix.
int kvchkobjchange(kvexecctx *ctx, kvlinctr *c, int mode) {
  kvproblem *p = kvcurpb(ctx);
  if (!c || !p) return 0;
  const int r = c == p->objective && (p->status & (KVPB_OBJCHANGED | KVPB_OBJONLY)) ? 1 : 0;
  if (mode == 1) {
    if (r) p->status &= ~(KVPB_OBJCHANGED | KVPB_OBJONLY);
    return r;
  }
  if (mode == 2 || r == 1) {
    kvactivatenum(ctx, p);
    if (c->expr) {
      kvctrsort(ctx, c);
      for (const kvtermref t : kvlinexpvars(c->expr))
        if (kvgetvarcol(ctx, t.var) < 0) return -1;
    }
  }
  return r;
}

int kvsetcoefcb(kvexecctx *ctx, kvcoefcb fn, void *data) {
  kvproblem *p = kvcurpb(ctx);
  // Removing the callback succeeds even without a problem or solver; setting one needs an attached
  // solver.
  if (!fn) {
    if (p) {
      p->coefcb = nullptr;
      p->coefcbdata = nullptr;
    }
    return 0;
  }
  if (!p || !p->solver) return 1;
  p->coefcb = reinterpret_cast<void *>(fn);
  p->coefcbdata = data;
  return 0;
}
