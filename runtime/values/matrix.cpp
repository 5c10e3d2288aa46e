/* Matrix sizing and the active column numbering: which constraints of a problem become
 * rows and sets, which variables columns, in which order; and names for them.
 * Not for handing the matrix to a solver (matrix_load.cpp) nor for files (export.cpp). */
#include "runtime/values/matrix.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kvda_rt.h"
#include "runtime/exec/niroutines.h"  // upward: unnamed columns take the names of the model's entities
#include "runtime/foundation/kvstate.h"
#include "runtime/values/threadwork.h"

namespace {

inline size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

inline bool is_row_type(int t) { return t >= CT_GEQ && t <= CT_RNG; }
inline bool is_set_type(int t) { return t == CT_SOS1 || t == CT_SOS2; }

// Number-to-column map of r, so that r answers column queries while another problem's
// numbering is active.
void build_num2col(kvproblem *r) {
  kvpbmatrix &mat = r->mat;
  int low = INT_MAX, high = INT_MIN;
  bool dense = true;
  for (int j = 0; j < mat.ncols; j++) {
    const kvmpvar *v = mat.coltab[j];
    if (v == &mat.placeholder) {
      dense = false;
      continue;
    }
    low = std::min(low, v->number);
    high = std::max(high, v->number);
  }
  if (low > high) return;
  if (!mat.num2col) {
    mat.num2col = static_cast<int32_t *>(kvallocmem(&r->mm, sizeof(int32_t) * (size_t(high) - low + 1), 0));
    mat.lownum = low;
    mat.highnum = high;
  } else {  // the numbers of a sized matrix only shrink: the first map covers them
    low = mat.lownum;
    high = mat.highnum;
  }
  if (!dense || high - low + 1 != mat.ncols) std::fill(mat.num2col, mat.num2col + (high - low + 1), -1);
  for (int j = 0; j < mat.ncols; j++) {
    const kvmpvar *v = mat.coltab[j];
    if (v != &mat.placeholder && v->number >= low && v->number <= high) mat.num2col[v->number - low] = j;
  }
}

void deactivate(kvproblem *r) {
  if (!r->mat.num2col || (r->status & KVPB_MODIFIED)) build_num2col(r);
  for (int j = 0; j < r->mat.ncols; j++) r->mat.coltab[j]->column = -1;
}

// True when the objective (or an extra variable) has a variable without a column.
bool has_new_var(kvexecctx *ctx, kvlinctr *obj, kvmpvar **extra) {
  if (extra)
    for (kvmpvar **v = extra; *v; v++)
      if ((*v)->column < 0) return true;
  if (!obj || !obj->expr) return false;
  kvctrsort(ctx, obj);
  for (const kvtermref t : kvlinexpvars(obj->expr))
    if (t.var->column < 0) return true;
  return false;
}

// Work area of a full sizing: per variable number, its record, its coefficient count and
// its mark (0: no column, 1: a column, 2: a column and an entity); the counts and marks
// start zeroed. A variable's column field holds its number while it is a column.
// The number of each row coefficient's variable is noted in row order, so that the
// exports need not read the variable records again (each a cache miss on a large matrix).
struct SizingWork {
  kvmpvar **vars;
  int32_t *counts;
  uint8_t *marks;
  int n;
  int32_t *termnums = nullptr;  // room for termcap numbers, counted before the walk
  int64_t termcap = 0;
  std::atomic<bool> termsdiffer{false};  // a row had other terms than counted: termnums is not kept
  std::vector<int32_t> renumber;         // number to column, made by compact() when numbers go unused
  int32_t nrows = 0, nranges = 0, nsets = 0;
  std::atomic<int32_t> nents{0};
  int64_t nsetcoefs = 0;
  std::atomic<int64_t> ncoefs{0};

  void mark_entity(int k) {
    if (marks[k] == 1) nents++;
    marks[k] = 2;
  }
  void add_column(kvmpvar *v, int count) {
    if (v->column >= 0) {
      counts[v->column] += count;
      return;
    }
    const int k = v->number;
    assert(k >= 0 && k < n);
    marks[k] = 1;
    if (v->column == -2) mark_entity(k);
    v->column = k;
    vars[k] = v;
    counts[k] = count;
  }
  // add_column() without the count, for walks on several threads at once: every thread
  // would write the same number into a variable's column field, so the first to
  // exchange it makes the column's records. Returns the column.
  int add_column_shared(kvmpvar *v, int32_t &entities) {
    std::atomic_ref<int32_t> column(v->column);
    int32_t k = column.load(std::memory_order_relaxed);
    if (k < 0) {
      k = v->number;
      assert(k >= 0 && k < n);
      const int32_t before = column.exchange(k, std::memory_order_relaxed);
      if (before < 0) {
        vars[k] = v;
        marks[k] = before == -2 ? 2 : 1;
        entities += before == -2;
      }
    }
    return k;
  }
};

void size_bound(SizingWork &w, kvlinctr *c) {
  kvmpvar *v = kvlinexpfirstvar(c->expr);
  if (kvctrtype(c) <= CT_RNG) {
    w.add_column(v, 0);
  } else if (v->column >= 0) {
    w.mark_entity(v->column);
  } else {
    v->column = -2;
  }
}

// True when c takes part in the matrix at all (as a row, a bound or a set).
bool is_sized(const kvlinctr *c) {
  return !(c->flags & (KVCTR_HIDDEN | KVCTR_DETACHED)) && kvctrtype(c) != CT_UNB && !kvctrisnovar(c);
}

// A share of the walk over the terms that makes columns: a slice of the objective's
// (count 0, nothing noted), or the rows from `first` on, `nrows` of them, whose first
// coefficient is noted at `at`.
struct SizingPiece {
  kvtermrange objterms;
  kvlinctr *first = nullptr;
  int32_t nrows = 0;
  int64_t at = 0;
};
// Terms in a piece: enough that taking one costs little beside walking it.
constexpr int64_t kSizingPieceTerms = 16384;

// The objective's terms in pieces: slices of a packed expression, else one.
void objective_pieces(const kvlinexp *e, std::vector<SizingPiece> &pieces) {
  if (!e) return;
  if (!kvlinexppacked(e)) {
    pieces.push_back(SizingPiece{kvlinexpvars(e)});
    return;
  }
  const int nvars = int(kvlinexpnvars(e));
  for (int from = 0; from < nvars; from += int(kSizingPieceTerms))
    pieces.push_back(SizingPiece{kvlinexpvarslice(e, from, int(std::min<int64_t>(kSizingPieceTerms, nvars - from)))});
}

// Numbers the rows, sets and bounds of the problem in chain order, makes the columns of
// the sets and the bounds, and cuts the rows into pieces; returns the rows' coefficients
// as counted.
int64_t number_constraints(kvexecctx *ctx, kvproblem *p, SizingWork &w, std::vector<SizingPiece> &pieces) {
  int64_t total = 0, inpiece = kSizingPieceTerms;
  for (kvlinctr *c = p->ctrs; c; c = c->next) {
    c->row = -1;
    if (!is_sized(c)) continue;
    kvctrsort(ctx, c);
    const int type = kvctrtype(c);
    if (c->flags & KVCTR_BOUND) {
      if (kvlinexpfirstvar(c->expr)) size_bound(w, c);
    } else if (is_row_type(type)) {
      c->row = w.nrows++;
      if (type == CT_RNG) w.nranges++;
      if (inpiece >= kSizingPieceTerms) {
        pieces.push_back(SizingPiece{{kvtermiter(nullptr), kvtermiter(nullptr)}, c, 0, total});
        inpiece = 0;
      }
      const int64_t n = kvlinexpnvars(c->expr);
      pieces.back().nrows++;
      total += n;
      inpiece += std::max<int64_t>(n, 1);
    } else if (is_set_type(type) && kvlinexpfirstvar(c->expr)) {
      for (const kvtermref t : kvlinexpvars(c->expr)) {
        w.nsetcoefs++;
        w.add_column(t.var, 0);
      }
      c->row = -2 - w.nsets++;
    }
  }
  return total;
}

// Walks a piece's terms, making their columns and noting the rows' coefficients. With
// `shared`, other threads walk other pieces at the same time.
template <bool shared>
void size_piece(SizingWork &w, const SizingPiece &piece) {
  int32_t entities = 0;
  const auto add = [&](kvmpvar *v, int count) {
    if constexpr (shared) return w.add_column_shared(v, entities);
    w.add_column(v, count);
    return v->column;
  };
  if (!piece.first) {
    for (const kvtermref t : piece.objterms) add(t.var, 0);
  } else {
    int64_t at = piece.at, walked = 0;
    kvlinctr *c = piece.first;
    for (int32_t r = 0; r < piece.nrows; c = c->next) {
      if (c->row < 0) continue;  // not a row
      r++;
      const int64_t room = kvlinexpnvars(c->expr);
      int64_t k = 0;
      kvtermref t;
      for (kvtermwalk walk(kvlinexpvars(c->expr)); walk.next(&t); k++) {
        const int32_t column = add(t.var, 1);
        if (k < room && at + k < w.termcap) w.termnums[at + k] = column;
      }
      if (k != room) w.termsdiffer.store(true, std::memory_order_relaxed);
      at += room;
      walked += k;
    }
    w.ncoefs.fetch_add(walked, std::memory_order_relaxed);
  }
  if (entities) w.nents.fetch_add(entities, std::memory_order_relaxed);
}

// Threads that count the noted columns. Each reads all of them, so the count takes as
// long on three threads as on nine (the reading is most of it), and every further thread
// only adds its reading to the cpu time (a third of the sizing's at N = 4000 with nine).
constexpr size_t kCountingThreads = 3;

// The columns' coefficient counts after a walk on several threads, which leaves them
// out: an atomic addition per term would wait for each count's cache miss in turn. From
// the noted columns, each thread counting those of one range of numbers; else (a row
// walked to other terms than counted) by a walk over the rows.
void count_coefficients(SizingWork &w, const std::vector<SizingPiece> &pieces, size_t workers) {
  const int64_t ncoefs = w.ncoefs;
  if (w.termnums && !w.termsdiffer && ncoefs == w.termcap) {
    const size_t nranges = std::min(workers + 1, kCountingThreads);
    const int64_t width = (int64_t(w.n) + int64_t(nranges) - 1) / int64_t(nranges);
    kvsharepieces(nranges, nranges - 1, [&](size_t range, size_t) {
      const int32_t low = int32_t(int64_t(range) * width), high = int32_t(std::min<int64_t>(low + width, w.n));
      for (int64_t i = 0; i < ncoefs; i++)
        if (const int32_t k = w.termnums[i]; k >= low && k < high) w.counts[k]++;
    });
    return;
  }
  for (const SizingPiece &piece : pieces) {
    kvlinctr *c = piece.first;
    for (int32_t r = 0; c && r < piece.nrows; c = c->next) {
      if (c->row < 0) continue;
      r++;
      for (const kvtermref t : kvlinexpvars(c->expr)) w.counts[t.var->column]++;
    }
  }
}

// Makes the columns of the objective's and the rows' terms, on several threads when
// there are enough pieces. The outcome does not depend on the order: a column's number
// is its variable's.
void size_pieces(SizingWork &w, const std::vector<SizingPiece> &pieces) {
  const size_t workers = kvpieceworkers(pieces.size());
  if (workers == 0) {
    for (const SizingPiece &piece : pieces) size_piece<false>(w, piece);
    return;
  }
  kvsharepieces(pieces.size(), workers, [&](size_t i, size_t) { size_piece<true>(w, pieces[i]); });
  count_coefficients(w, pieces, workers);
}

// Squeezes unused numbers out: columns in increasing number order, counts and marks
// (now 1 for an entity) moved right behind the column table. Returns the column count.
int compact(SizingWork &w) {
  int k = 0;
  for (int i = 0; i < w.n; i++) {
    if (!w.marks[i]) continue;
    if (k != i) {
      if (w.renumber.empty()) {  // numbers below i are their own columns
        w.renumber.resize(size_t(w.n));
        for (int u = 0; u < i; u++) w.renumber[size_t(u)] = u;
      }
      w.renumber[size_t(i)] = k;
      w.vars[k] = w.vars[i];
      w.vars[k]->column = k;
      w.counts[k] = w.counts[i];
    }
    w.marks[k] = uint8_t(w.marks[i] - 1);
    k++;
  }
  if (k == w.n) return k;  // every number a column: the tables are in place
  auto *counts = reinterpret_cast<int32_t *>(reinterpret_cast<char *>(w.vars) + align8(sizeof(void *) * k));
  std::memmove(counts, w.counts, sizeof(int32_t) * k);
  auto *marks = reinterpret_cast<uint8_t *>(counts) + align8(sizeof(int32_t) * k);
  std::memmove(marks, w.marks, size_t(k));
  w.counts = counts;
  w.marks = marks;
  return k;
}

// Gives freed variable numbers back when every live variable is a column.
void trim_numbering(kvexecctx *ctx, const SizingWork &w, int ncols) {
  kvmodel *m = ctx->model;
  if (ncols == 0 || m->varnum.nfree + ncols != w.n) return;
  const int highest = w.vars[ncols - 1]->number;
  if (w.n - (highest + 1) > 10)
    kvtrimvarnum(ctx, highest + 1);
  else if (highest + 1 == ncols && m->varnum.nfree > 0)
    kvtrimvarnum(ctx, ncols);
}

// The columns of the row coefficients, noted by number in row order: renumbered in
// place, or dropped when the walk met more than were counted.
int32_t *term_columns(const SizingWork &w) {
  if (!w.termnums || w.termsdiffer || w.ncoefs > w.termcap) return nullptr;
  if (!w.renumber.empty())
    for (int64_t i = 0, n = w.ncoefs; i < n; i++) w.termnums[i] = w.renumber[size_t(w.termnums[i])];
  return w.termnums;
}

void full_sizing(kvexecctx *ctx, kvproblem *p, kvlinctr *obj, kvmpvar **extra) {
  kvmodel *m = ctx->model;
  kvclearmatdata(ctx, p);
  m->colprob = p;
  SizingWork w{};
  w.n = m->varnum.next;
  const size_t n = size_t(w.n);
  // Variables, counts and marks in one block; the row coefficients' columns behind it.
  const size_t bytes = align8(sizeof(void *) * n) + align8(sizeof(int32_t) * n) + align8(n);
  char *area = static_cast<char *>(kvallocmem(&p->mm, std::max<size_t>(bytes, 8), 0));
  w.vars = reinterpret_cast<kvmpvar **>(area);
  w.counts = reinterpret_cast<int32_t *>(area + align8(sizeof(void *) * n));
  w.marks = reinterpret_cast<uint8_t *>(w.counts) + align8(sizeof(int32_t) * n);
  std::memset(w.counts, 0, reinterpret_cast<char *>(w.marks) + n - reinterpret_cast<char *>(w.counts));

  // The objective first: its variables come in number order, so their columns are made
  // walking the tables forwards, where rows over an array's other index would jump.
  std::vector<SizingPiece> pieces;
  if (obj && obj->expr) {
    kvctrsort(ctx, obj);
    objective_pieces(obj->expr, pieces);
  }
  w.termcap = number_constraints(ctx, p, w, pieces);
  if (w.termcap > 0) w.termnums = static_cast<int32_t *>(kvallocmem(&p->mm, sizeof(int32_t) * uint64_t(w.termcap), 0));
  size_pieces(w, pieces);
  if (extra)
    for (kvmpvar **v = extra; *v; v++)
      if ((*v)->number >= 0) w.add_column(*v, 0);

  const int ncols = compact(w);
  // The block's unused tail can go only when nothing was allocated behind it; otherwise
  // it stays until the load releases everything from the counts on.
  const size_t used = align8(sizeof(void *) * ncols) + align8(sizeof(int32_t) * ncols) + align8(size_t(ncols));
  if (used < bytes && !w.termnums) kvfreemem(&p->mm, area + used);
  trim_numbering(ctx, w, ncols);
  int32_t *termcols = term_columns(w);

  kvpbmatrix &mat = p->mat;
  mat.ncoefs = w.ncoefs;
  mat.nsetcoefs = w.nsetcoefs;
  mat.nrows = w.nrows;
  mat.ncols = ncols;
  mat.nentities = w.nents;
  mat.nsets = w.nsets;
  mat.nranges = w.nranges;
  mat.coltab = ncols ? w.vars : nullptr;
  mat.colcounts = ncols ? w.counts : nullptr;
  mat.entmarks = ncols ? w.marks : nullptr;
  mat.termcols = termcols;
  kvpbsetobjective(ctx, p, obj);
  p->status = KVPB_SIZED;
}

const char **&name_table(kvpbmatrix &mat, int kind) {
  return kind == 0 ? mat.colnames : kind == 1 ? mat.rownames : mat.setnames;
}

int name_count(const kvpbmatrix &mat, int kind) { return kind == 0 ? mat.ncols : kind == 1 ? mat.nrows : mat.nsets; }

// The name table of a kind, made (every entry generated) when there is none.
const char **made_table(kvproblem *p, int kind) {
  const char **&names = name_table(p->mat, kind);
  if (!names)
    names = static_cast<const char **>(
        kvallocmem(&p->mm, sizeof(char *) * size_t(std::max(name_count(p->mat, kind), 1)), KVALLOC_ZERO));
  return names;
}

// A name for the problem, copied into its arena: the walk of the model's entities hands
// over names that last only as long as the call (an array cell's is built in a passing
// buffer, a routine's local's in a text made again for the next local). "#rest" becomes
// "(position + 1,rest)".
const char *keep_name(kvproblem *p, const char *name, int position) {
  std::string made;
  if (name[0] == '#')
    made.append("(").append(std::to_string(position + 1)).append(",").append(name + 1).append(")");
  else
    made = name;
  auto *copy = static_cast<char *>(kvallocmem(&p->mm, made.size() + 1, 0));
  std::memcpy(copy, made.c_str(), made.size() + 1);
  return copy;
}

// Entries whose generated names are made together: a writer that asks for one name asks
// for the next ones too, and a block per run costs one allocation and no rounding where
// a block per name cost both, each on fresh memory (a million columns touched 16 MB).
// Names made but never asked for stay bounded by one run per run asked.
constexpr int kNameRun = 4096;

// Bytes of the generated names of entries first to end - 1 with their zeros: "_C", a
// zero, and for each power of 10 a digit more for every number (entry + 1) it reaches.
size_t generated_bytes(int first, int end) {
  size_t bytes = 3 * size_t(end - first);
  for (int64_t power = 1; power <= end; power *= 10) bytes += size_t(end - std::max<int64_t>(first + 1, power) + 1);
  return bytes;
}

// Makes the generated names of the empty entries of the run that holds `index`, packed
// with their terminating zeros in one block of p's arena (freed with the problem's
// names, never one by one); entries that hold a name keep it.
void make_generated_run(kvproblem *p, const char **names, int kind, int index) {
  const int first = index & ~(kNameRun - 1);
  const int end = first + std::min(kNameRun, name_count(p->mat, kind) - first);
  size_t bytes = generated_bytes(first, end);
  for (int i = first; i < end; i++)
    if (names[i]) bytes -= generated_bytes(i, i + 1);
  // The last name is put with kvgennamesize bytes: room past its end.
  char *const block = static_cast<char *>(kvallocmem(&p->mm, bytes + kvgennamesize, 0));
  char *text = block;
  kvgennamewords name;
  name.make(kind, first);
  for (int i = first; i < end; i++) {
    if (!names[i]) {
      names[i] = text;
      text = name.put(text) + 1;  // past its zero
    }
    if (i + 1 < end && !name.step()) name.make(kind, i + 1);
  }
  assert(text == block + bytes);
}

struct Naming {
  kvproblem *p;
  int found;
};

// A named variable or constraint of the model gives its name to its column, row or set
// of the problem, when that has none yet.
int take_name(kvexecctx *, void *data, int code, void *obj, const char *name) {
  auto *n = static_cast<Naming *>(data);
  const kvpbmatrix &mat = n->p->mat;
  int kind = -1, position = 0;
  if (code == KV_TYP_MPVAR) {
    position = static_cast<kvmpvar *>(obj)->column;
    if (position >= 0 && position < mat.ncols) kind = 0;
  } else {
    const auto *c = static_cast<const kvlinctr *>(obj);
    const bool ours = (c->flags & KVCTR_PBMASK) == static_cast<uint32_t>(n->p->index) && !(c->flags & KVCTR_DETACHED);
    if (ours && c->row >= 0 && c->row < mat.nrows) {
      kind = 1;
      position = c->row;
    } else if (ours && c->row < -1 && -c->row - 2 < mat.nsets) {
      kind = 2;
      position = -c->row - 2;
    }
  }
  if (kind < 0) return 0;
  const char **slot = &made_table(n->p, kind)[position];
  if (!*slot) {
    *slot = keep_name(n->p, name, position);
    ++n->found;
  }
  return 0;
}

// Names from the model's named entities (foreachent): true when one was found.
bool name_from_identifiers(kvexecctx *ctx, kvproblem *p) {
  if (!ctx || !ctx->model) return false;
  static const int kCodes[] = {KV_TYP_MPVAR, KV_TYP_LINCTR};
  kventcallback callbacks[] = {take_name, take_name};
  Naming naming{p, 0};
  void *data[] = {&naming, &naming};
  kvforeachent(ctx, 2, kCodes, nullptr, callbacks, data);
  return naming.found > 0;
}

}  // namespace

void kvclearmatdata(kvexecctx *ctx, kvproblem *p) {
  const kvsolveriface *solver = p->solver;
  void *solverctx = p->solverctx;
  p->solver = nullptr;
  kvpbclearmatrix(ctx, p);
  p->solver = solver;
  p->solverctx = solverctx;
}

void kvactivatenum(kvexecctx *ctx, kvproblem *p) {
  kvmodel *m = ctx->model;
  auto *active = static_cast<kvproblem *>(m->colprob);
  if (active == p) return;
  if (active) {
    deactivate(active);
    m->colprob = nullptr;
  }
  if (p->mat.coltab && !(p->status & KVPB_MODIFIED)) {
    for (int j = 0; j < p->mat.ncols; j++) p->mat.coltab[j]->column = j;
    m->colprob = p;
  }
}

void cptsizmat(kvexecctx *ctx, kvproblem *p, kvlinctr *obj, kvmpvar **extra, int force) {
  kvactivatenum(ctx, p);
  if (!force && !(p->status & KVPB_MODIFIED)) {
    if (!(p->status & KVPB_OBJCHANGED) && obj != p->objective) p->status |= KVPB_OBJCHANGED;
    bool full = !p->mat.coltab || (extra && has_new_var(ctx, nullptr, extra));
    if (!full && (p->status & KVPB_OBJCHANGED)) {
      full = has_new_var(ctx, obj, nullptr);
      if (!full) {
        kvpbsetobjective(ctx, p, obj);
        p->status = (p->status & ~KVPB_OBJCHANGED) | KVPB_OBJONLY;
      }
    }
    if (!full) return;
  }
  full_sizing(ctx, p, obj, extra);
}

bool kvctrbound(const kvlinctr *c, kvboundval *b) {
  const kvtermrange vars = kvlinexpvars(c->expr);
  if (vars.empty()) return false;
  const kvtermref t = *vars.begin();
  const double a = t.coef;
  const double k = kvlinexppseudo(c->expr, kvunitvarnum);
  const double r = kvlinexppseudo(c->expr, kvrangevarnum);
  b->var = t.var;
  b->type = kvctrtype(c);
  b->value = k != 0 ? -k / a : 0.0;
  b->range = r != 0 ? -r / a : 0.0;
  if (a < 0) {
    if (b->type == CT_GEQ)
      b->type = CT_LEQ;
    else if (b->type == CT_LEQ)
      b->type = CT_GEQ;
    else if (b->type == CT_RNG)
      std::swap(b->value, b->range);
  }
  return true;
}

void kvpbmakenames(kvexecctx *ctx, kvproblem *p, kvlinctr *obj, kvmpvar **extra, int generated) {
  cptsizmat(ctx, p, obj, extra, 0);
  kvpbmatrix &mat = p->mat;
  if (mat.ncols == 0) return;
  if (p->status & KVPB_NAMED) {
    const int madegen = (p->status & KVPB_GENNAMES) ? 1 : 0;
    if (madegen == (generated ? 1 : 0) || (p->status & KVPB_NOIDENT)) return;
  }
  for (int kind = 0; kind < 3; kind++)  // entries left null are generated when asked for
    if (const char **names = name_table(mat, kind)) std::fill(names, names + name_count(mat, kind), nullptr);
  const bool identified = !generated && name_from_identifiers(ctx, p);
  // The bits say how these names were made; those of an earlier naming no longer hold.
  p->status &= ~(KVPB_GENNAMES | KVPB_NOIDENT);
  p->status |= KVPB_NAMED | (generated ? KVPB_GENNAMES : identified ? 0 : KVPB_NOIDENT);
}

void kvmakenames(kvexecctx *ctx, kvlinctr *obj, kvmpvar **extra, int generated) {
  if (kvproblem *p = kvcurpb(ctx)) kvpbmakenames(ctx, p, kvresolveobj(p, obj), extra, generated);
}

const char *kvpbname(kvproblem *p, int kind, int index) {
  const char **names = made_table(p, kind);
  if (!names[index]) make_generated_run(p, names, kind, index);
  return names[index];
}

const char *kvgetmatname(kvexecctx *ctx, int kind, int index) {
  kvproblem *p = kvcurpb(ctx);
  if (!p || !(p->status & KVPB_NAMED) || kind < 0 || kind > 2) return nullptr;
  if (kind == 2 && index < -1) index = -index - 2;
  if (index < 0 || index >= name_count(p->mat, kind)) return nullptr;
  return kvpbname(p, kind, index);
}
