// Extraction of the current problem for a solver module. kvnl prepares the nonlinear
// part, then asks the runtime to generate the linear matrix posing as a solver interface;
// the runtime hands its column-wise matrix to the load callback below, which merges it
// with the constraint list's rows into one nlsolvprob. The record then belongs to the
// runtime's matrix state, which gives it back through the release callback.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nlclass.h"
#include "nlsolv.h"
#include "nltape.h"

namespace {

// A tenth in magnitude separates kMinusInf from kDefaultLb, so bounds() can tell the two marks
// apart by exact comparison. kMax also stands for infinity in the row bounds and column bounds
// written here.
constexpr double kMax = 1.7976931348623157e308;
constexpr double kDefaultLb = -1.7976931348623157e308;  // a lower bound the model left alone
constexpr double kMinusInf = -1.7976931348623158e307;   // a lower bound of minus infinity
constexpr int kNameRoom = 192;

// The descriptor handed to loadmat: the runtime's solver interface, then kvnl's own
// functions for naming rows.
struct nldescriptor {
  // The runtime interface must stay the first member: loadmat gets only its address, and the two
  // functions are found at the fixed offsets checked below.
  kvsolveriface iface;
  kventfilter rowfilter;
  kventcallback rownamer;
};
static_assert(sizeof(nldescriptor) == 64 && offsetof(nldescriptor, rowfilter) == 48 &&
              offsetof(nldescriptor, rownamer) == 56);

// True when at least one of the bits is set, so a mask such as KVNL_XF_HESS asks whether some form
// of Hessian is wanted, not whether all its bits are.
bool flag(const nlsolvprob *r, uint32_t bits) { return (r->flags & bits) != 0; }

// The block is zeroed, and much of the code relies on it: counters, row starts and the dense
// objective are not cleared again. A request for zero bytes still gets one, so that null means
// failure and nothing else.
void *allocfor(kvexecctx *ctx, size_t size) {
  void *p = std::calloc(size ? size : 1, 1);
  if (!p) nloutofmemory(ctx);
  return p;
}

// Carves typed arrays out of one block: doubles first, then 32-bit words, then bytes, so
// that every array is aligned.
class carver {
 public:
  explicit carver(char *base) : at_(base) {}
  template <class T>
  T *take(size_t n) {
    // Nothing here checks the end of the block or the alignment: the sizes and order of the takes
    // must match the size the caller computed. Taking zero elements returns the current position
    // without advancing.
    T *p = reinterpret_cast<T *>(at_);
    at_ += n * sizeof(T);
    return p;
  }

 private:
  char *at_;
};

// ---- Scratch for the linear part of one tree ----

// The coefficients (work values), columns (work columns) and marks of one tree; clear()
// gives the touched entries back to zero for the next tree.
struct linscratch {
  // coef and marks are indexed by matrix column, while cols lists the touched columns from 0 to
  // count - 1. A coefficient is therefore reached as coef[cols[k]].
  double *coef;
  int32_t *cols;
  unsigned char *marks;
  int count = 0;

  // Expects coef and marks to be zero on entry, so each successful collect needs a clear() before
  // the next tree. A nonzero result makes the callers abandon the load.
  int collect(kvexecctx *ctx, const nlnode *root) {
    count = 0;
    return getlinpart_int(ctx, root, 1, coef, marks, cols, &count);
  }
  bool nonlinear(int k) const { return marks[cols[k]] == 3; }
  // Costs only the touched columns rather than a sweep over the whole matrix width for each row.
  void clear() {
    for (int k = 0; k < count; ++k) {
      coef[cols[k]] = 0.0;
      marks[cols[k]] = 0;
    }
    count = 0;
  }
};

// ---- Extraction state of one load ----

class loader {
 public:
  loader(kvexecctx *ctx, nlsolvprob *r, const kvmatdesc *m) : ctx_(ctx), r_(r), m_(m) {}
  // Frees only the loader's temporary arrays, whichever step ended run(). Arrays already stored in
  // the record are left to nlfreeprobparts, which is why the steps can return false without
  // undoing their work.
  ~loader() {
    std::free(marks_);
    std::free(listvals_);
    std::free(quadconst_);
  }

  int run();

 private:
  bool counts(const nlprep *p);
  bool takerows();
  bool workarrays();
  bool scratch();
  bool countlinear();
  void objconstant();
  bool mainblock();
  bool loadobjective();
  bool listrows();
  bool hessian();
  bool runs();
  bool runtimerowwise();
  bool columnwise();
  bool rowdata();
  bool bounds();
  bool names();
  void tapes();

  // List rows are ordered by class: general nonlinear, then quadratic, then linear, with the
  // runtime's own rows after them. With nnl = 5 and nquad = 2, rows 0 to 2 are general, 3 and 4
  // quadratic, and the linear ones start at 5.
  bool isquadrow(int i) const { return i >= r_->nnl - r_->nquad && i < r_->nnl; }
  // Decides whether jacval has room for njac values or just the nlin values of linear rows. The
  // column-wise form needs them all because it mixes the rows of every class within a column.
  bool keepsallvalues() const { return flag(r_, KVNL_XF_ALLJACVALS | KVNL_XF_COLJAC); }
  double listrowvalue(int i) const;

  kvexecctx *ctx_;
  nlsolvprob *r_;
  const kvmatdesc *m_;
  nlctx *c_ = nullptr;
  linscratch lin_{};
  unsigned char *marks_ = nullptr;  // one per column while trees are walked
  int64_t listpairs_ = 0;           // Jacobian entries of the list rows
  // Both point into the record's main block, so the destructor must not free them.
  unsigned char *objmarks_ = nullptr, *entrymarks_ = nullptr;
  double *listvals_ = nullptr;   // the list rows' values when only the linear rows keep theirs
  double *quadconst_ = nullptr;  // constants taken out of quadratic rows
  // Counted while the marks are set; runs() sizes its column lists from these totals.
  int64_t nobjmarked_ = 0, nentrymarked_ = 0;
};

// Copies everything later steps need from the preparation, because run() frees it right after this
// call. The matrix then has the list rows first and the runtime's rows from index nlist on.
bool loader::counts(const nlprep *p) {
  if (m_->ncoefs32 < 0 || !m_->colstart32) {
    // A matrix past the int range cannot be described by the record's int counts.
    nloutofmemory(ctx_);
    return false;
  }
  r_->ncols = m_->ncols;
  r_->nlist = static_cast<int32_t>(p->nrows);
  r_->nrows = r_->nlist + m_->nrows;
  r_->nnl = static_cast<int32_t>(p->nnl);
  r_->nquad = static_cast<int32_t>(p->nquad);
  r_->objclass = static_cast<int32_t>(p->objclass);
  r_->nobjcoef = static_cast<int32_t>(p->nobjvars);
  r_->maxtok = static_cast<int32_t>(p->ntok);
  // varrows holds for each variable the number of list rows it appears in, so the sum is the entry
  // count of those rows: variables in 2, 0 and 3 rows give 5 entries.
  int64_t pairs = 0;
  for (int32_t v = 0; v < p->nvars; ++v) pairs += p->varrows[v];
  listpairs_ = pairs;
  // Added in 64 bits so that the limit is tested before the narrowing to the record's 32-bit
  // count.
  const int64_t njac = int64_t{m_->ncoefs32} + pairs;
  if (njac > INT_MAX) {
    nloutofmemory(ctx_);
    return false;
  }
  r_->njac = static_cast<int32_t>(njac);
  return true;
}

bool loader::takerows() {
  if (r_->nlist <= 0) return true;
  r_->rows = static_cast<void **>(allocfor(ctx_, static_cast<size_t>(r_->nlist) * sizeof(void *)));
  if (!r_->rows) return false;
  const nlprob *prob = nlcurprob(ctx_, c_);
  int i = 0;
  for (const nlctrcell *cell = prob ? prob->ctrs : nullptr; cell && i < r_->nlist; cell = cell->next, ++i) {
    r_->rows[i] = cell->ctr;
    // The index is stored plus one, so that zero means a constraint outside any loaded record.
    // nlrowfilter and nlrowname read it back, and nlrelmat resets it.
    cell->ctr->reserved = static_cast<uint64_t>(i) + 1;
  }
  if (i != r_->nlist) return nlinternal(ctx_, "loadmat"), false;
  return true;
}

bool loader::workarrays() {
  // The last word holds the tapes, built once the rows are in place.
  r_->workvals = static_cast<double *>(allocfor(ctx_, nlworkbytes(r_) + sizeof(nltapes *)));
  if (!r_->workvals) return false;
  r_->workarea = r_->workvals + r_->ncols;
  // workcols is the same memory as workarea seen as 32-bit integers; writing through one
  // overwrites what the other held.
  r_->workcols = static_cast<int32_t *>(r_->workarea);
  return true;
}

bool loader::scratch() {
  marks_ = static_cast<unsigned char *>(allocfor(ctx_, static_cast<size_t>(r_->ncols)));
  // Borrows the record's work arrays instead of allocating a second set. Each loading step must
  // leave them cleared, since the next one collects into the same entries.
  lin_ = {r_->workvals, r_->workcols, marks_, 0};
  return marks_ != nullptr;
}

// Counts the entries of purely linear rows, the runtime's plus those from nnl on, before
// mainblock() sizes jacval with the result. With 10 runtime coefficients and two linear list rows
// of 3 and 4 entries, nlin is 17.
bool loader::countlinear() {
  int64_t nlin = m_->ncoefs32;
  for (int i = r_->nnl; i < r_->nlist; ++i) {
    if (lin_.collect(ctx_, nlrowroot(r_, i))) return false;
    nlin += lin_.count;
    lin_.clear();
  }
  if (nlin > r_->njac) return nlinternal(ctx_, "loadmat"), false;
  r_->nlin = static_cast<int32_t>(nlin);
  return true;
}

void loader::objconstant() {
  if (r_->objective) {
    // The constant leaves the tree for a linear objective, or for a quadratic one when its
    // constant terms are asked for; loadobjective() then adds what getquadlin finds. Otherwise
    // objconst stays 0.
    const bool taken = r_->objclass == 0 || (r_->objclass == 2 && flag(r_, KVNL_XF_QUADCONST));
    r_->objconst = taken ? nlconstpart(nlobjroot(r_)) : 0.0;
    return;
  }
  // Without an objective from the constraint list, the runtime's constant is taken with its sign
  // reversed, and the nonzero coefficients of its objective row are counted. A null row ends the
  // loop at once.
  r_->objconst = -m_->objconst;
  for (int j = 0; m_->obj && j < m_->ncols; ++j) r_->nobjcoef += m_->obj[j] != 0;
}

// One allocation holds the objective, the row-wise Jacobian and the marks. For 10 columns, a dense
// objective with 2 nonzeros, 6 values, 4 rows, 6 column indices and 5 list entries, it takes (10 +
// 6) * 8 + (2 + 5 + 6) * 4 + 2 + 5 = 187 bytes.
bool loader::mainblock() {
  const bool compact = flag(r_, KVNL_XF_OBJLIST), colwise = flag(r_, KVNL_XF_COLJAC);
  const size_t nobj = static_cast<size_t>(r_->nobjcoef);
  const size_t ncoef = compact ? nobj : static_cast<size_t>(r_->ncols);
  const size_t nvals = static_cast<size_t>(keepsallvalues() ? r_->njac : r_->nlin);
  const size_t nstarts = static_cast<size_t>(colwise ? r_->nlist : r_->nrows) + 1;
  // In column-wise form only the list rows pass through the row-wise arrays; columnwise() copies
  // the runtime's entries straight from its matrix.
  const size_t ncolsidx = static_cast<size_t>(colwise ? listpairs_ : r_->njac);
  const size_t npairs = static_cast<size_t>(listpairs_);
  const size_t size = (ncoef + nvals) * 8 + (nobj + nstarts + ncolsidx) * 4 + nobj + npairs;
  auto *block = static_cast<char *>(allocfor(ctx_, size));
  if (!block) return false;
  r_->mainblock = block;
  carver cut(block);
  r_->objcoef = cut.take<double>(ncoef);
  r_->jacval = cut.take<double>(nvals);
  r_->objcols = cut.take<int32_t>(nobj);
  r_->rowstart = cut.take<int32_t>(nstarts);
  r_->jaccol = cut.take<int32_t>(ncolsidx);
  objmarks_ = cut.take<unsigned char>(nobj);
  entrymarks_ = cut.take<unsigned char>(npairs);
  // jacval has no room for the nonlinear rows' values in this case, so listrows() collects all
  // list values here and copies the linear tail.
  if (!keepsallvalues() && listpairs_ > 0) {
    listvals_ = static_cast<double *>(allocfor(ctx_, npairs * sizeof(double)));
    if (!listvals_) return false;
  }
  if (flag(r_, KVNL_XF_QUADCONST) && r_->nquad > 0) {
    quadconst_ = static_cast<double *>(allocfor(ctx_, static_cast<size_t>(r_->nquad) * sizeof(double)));
    if (!quadconst_) return false;
  }
  r_->jacbase = r_->jacval;
  return true;
}

bool loader::loadobjective() {
  const bool compact = flag(r_, KVNL_XF_OBJLIST);
  if (r_->nobjcoef == 0) return true;  // the block came zeroed
  if (!r_->objective) {
    int32_t k = 0;
    for (int32_t j = 0; j < m_->ncols && k < r_->nobjcoef; ++j) {
      if (m_->obj[j] == 0) continue;
      r_->objcols[k] = j;
      if (compact) r_->objcoef[k] = m_->obj[j];
      ++k;
    }
    if (!compact && m_->obj) std::memcpy(r_->objcoef, m_->obj, static_cast<size_t>(m_->ncols) * sizeof(double));
    return true;
  }
  const nlnode *root = nlobjroot(r_);
  if (lin_.collect(ctx_, root)) return false;
  // objcols and objmarks_ were sized from the preparation's count, so a different number of
  // columns in the walk would overrun them or leave gaps.
  if (lin_.count != r_->nobjcoef) {
    lin_.clear();
    return nlinternal(ctx_, "loadmat"), false;
  }
  // Must run before the coefficients are copied out, because getquadlin works on the same
  // coefficient array. Its constant is added to the one objconstant() took from the tree.
  if (r_->objclass == 2 && flag(r_, KVNL_XF_QUADCONST)) {
    double constant = 0.0;
    if (getquadlin(ctx_, root, lin_.coef, &constant)) return lin_.clear(), false;
    r_->objconst += constant;
  }
  for (int k = 0; k < lin_.count; ++k) {
    r_->objcols[k] = lin_.cols[k];
    if (compact) r_->objcoef[k] = lin_.coef[lin_.cols[k]];
    if (lin_.nonlinear(k)) objmarks_[k] = 1, ++nobjmarked_;
  }
  // Columns outside the tree are zero in the scratch, so copying its full width gives the dense
  // objective. This has to happen before clear().
  if (!compact) std::memcpy(r_->objcoef, lin_.coef, static_cast<size_t>(r_->ncols) * sizeof(double));
  lin_.clear();
  return true;
}

// Walks the list rows in order and appends their columns and values, so that row i occupies the
// entries from rowstart[i] up to rowstart[i + 1].
bool loader::listrows() {
  int64_t at = 0;
  r_->rowstart[0] = 0;
  double *values = keepsallvalues() ? r_->jacval : listvals_;
  for (int i = 0; i < r_->nlist; ++i) {
    const nlnode *root = nlrowroot(r_, i);
    if (lin_.collect(ctx_, root)) return false;
    if (isquadrow(i) && flag(r_, KVNL_XF_QUADCONST)) {
      double constant = 0.0;
      if (getquadlin(ctx_, root, lin_.coef, &constant)) return lin_.clear(), false;
      quadconst_[i - (r_->nnl - r_->nquad)] = constant;
    }
    // Checked before writing: the arrays hold exactly the number of entries the preparation
    // promised. The test after the loop catches a total that falls short.
    if (at + lin_.count > listpairs_) {
      lin_.clear();
      return nlinternal(ctx_, "loadmat"), false;
    }
    for (int k = 0; k < lin_.count; ++k, ++at) {
      r_->jaccol[at] = lin_.cols[k];
      values[at] = lin_.coef[lin_.cols[k]];
      if (lin_.nonlinear(k)) entrymarks_[at] = 1, ++nentrymarked_;
    }
    r_->rowstart[i + 1] = static_cast<int32_t>(at);
    lin_.clear();
  }
  if (at != listpairs_) return nlinternal(ctx_, "loadmat"), false;
  if (!keepsallvalues()) {
    // Only the linear rows keep values; the base lets row starts index them all.
    const int64_t shift = r_->njac - r_->nlin;
    // njac - nlin is the number of entries in nonlinear rows, which must equal the start of the
    // first linear row. With njac = 20 and nlin = 14 both are 6, and entry 6 is then found at
    // jacval[0].
    const int32_t first = r_->rowstart[r_->nnl];
    if (shift != first) return nlinternal(ctx_, "loadmat"), false;
    if (listpairs_ > first)
      std::memcpy(r_->jacval, listvals_ + first, static_cast<size_t>(listpairs_ - first) * sizeof(double));
    // jacbase may be indexed only from rowstart[nnl] on; smaller indices belong to nonlinear rows,
    // whose values are not kept.
    r_->jacbase = r_->jacval - shift;
  }
  return true;
}

// The nonlinear columns of each row and of the objective, each run ascending.
bool loader::runs() {
  // There are nnl row runs, one run for the objective and a closing start, hence nnl + 2. Rows
  // with 3 and 2 nonlinear columns and an objective with 4 give starts 0, 3, 5, 9. Without a
  // nonlinear objective the last run is empty.
  const size_t ncols = static_cast<size_t>(r_->ncols), nstarts = static_cast<size_t>(r_->nnl) + 2;
  const bool objrun = r_->objclass >= 1 && r_->objective;
  const size_t total = static_cast<size_t>(nentrymarked_ + (objrun ? nobjmarked_ : 0));
  auto *block = static_cast<char *>(allocfor(ctx_, ncols * 8 + (nstarts + total) * 4));
  if (!block) return false;
  carver cut(block);
  r_->hessblock = cut.take<double>(ncols);
  r_->nlcolstart = cut.take<int32_t>(nstarts);
  r_->nlcols = cut.take<int32_t>(total);
  int32_t at = 0;
  for (int i = 0; i < r_->nnl; ++i) {
    r_->nlcolstart[i] = at;
    for (int32_t e = r_->rowstart[i]; e < r_->rowstart[i + 1]; ++e)
      if (entrymarks_[e]) r_->nlcols[at++] = r_->jaccol[e];
    std::sort(r_->nlcols + r_->nlcolstart[i], r_->nlcols + at);
  }
  r_->nlcolstart[r_->nnl] = at;
  for (int32_t k = 0; objrun && k < r_->nobjcoef; ++k)
    if (objmarks_[k]) r_->nlcols[at++] = r_->objcols[k];
  std::sort(r_->nlcols + r_->nlcolstart[r_->nnl], r_->nlcols + at);
  r_->nlcolstart[r_->nnl + 1] = at;
  return true;
}

bool loader::hessian() {
  const bool full = (r_->flags & 0x30) == 0x30;
  const int64_t n = r_->ncols;
  // Counts the whole square when both bits are set and one triangle with its diagonal otherwise:
  // 16 or 10 entries for 4 columns.
  const int64_t dense = full ? n * n : n * (n + 1) / 2;
  if (!runs()) return false;
  int64_t count = 0;
  if (flag(r_, KVNL_XF_HESSSPARSE)) {
    count = hesscount(ctx_, r_);
    if (count < 0) {
      kvmod_error(ctx_, nl_messages, "NL: Math error (%s).\n", "sphess");
      return false;
    }
    // The flag is dropped in the record, so users of it must look at r->flags after the load and
    // not at what they requested.
    if (count == dense) r_->flags &= ~KVNL_XF_HESSSPARSE;  // the structure is dense anyway
  }
  if (flag(r_, KVNL_XF_HESSSPARSE)) {
    // An empty structure still gets its starts, so that the sparse routine finds every
    // column empty instead of reading a missing array.
    if (count > INT_MAX) return nloutofmemory(ctx_), false;
    // The n + 1 column starts and the row indices share one block owned by hesscolstart; hessrow
    // must not be freed by itself.
    auto *starts = static_cast<int32_t *>(allocfor(ctx_, (static_cast<size_t>(n) + 1 + count) * 4));
    if (!starts) return false;
    r_->hesscolstart = starts;
    r_->hessrow = starts + n + 1;
    r_->nhess = static_cast<int32_t>(count);
    if (!hessstruct(ctx_, r_)) {
      kvmod_error(ctx_, nl_messages, "NL: Math error (%s).\n", "sphess");
      return false;
    }
    return true;
  }
  // The dense form stores a count and no structure. The 32-bit count limits it to 65535 columns
  // for a triangle and 46340 for the full square.
  if (dense > INT_MAX) return nloutofmemory(ctx_), false;
  r_->nhess = static_cast<int32_t>(dense);
  return true;
}

// Turns the runtime's column-wise matrix into rows by counting: lengths go into start[k + 1], and
// a running sum turns them into positions. start[0] is already the end of the list rows, so with 5
// list entries and runtime rows of 2 and 3 entries the starts become 5, 7, 10.
bool loader::runtimerowwise() {
  if (m_->nrows <= 0) {
    r_->rowstart[r_->nrows] = r_->rowstart[r_->nlist];
    return true;
  }
  int32_t *start = r_->rowstart + r_->nlist;  // start[k]: runtime row k
  for (int k = 1; k <= m_->nrows; ++k) start[k] = 0;
  for (int32_t e = 0; e < m_->ncoefs32; ++e) ++start[m_->rowind[e] + 1];
  for (int k = 0; k < m_->nrows; ++k) start[k + 1] += start[k];
  auto *next = static_cast<int32_t *>(allocfor(ctx_, static_cast<size_t>(m_->nrows) * 4));
  if (!next) return false;
  // The fill advances its own copy of the positions, so that the row starts remain intact.
  std::memcpy(next, start, static_cast<size_t>(m_->nrows) * 4);
  // Positions count the entries of all rows. When only linear rows keep values, jacbase takes up
  // the difference.
  double *values = flag(r_, KVNL_XF_ALLJACVALS) ? r_->jacval : r_->jacbase;
  for (int32_t j = 0; j < m_->ncols; ++j)
    for (int32_t e = m_->colstart32[j]; e < m_->colstart32[j + 1]; ++e) {
      const int32_t at = next[m_->rowind[e]]++;
      r_->jaccol[at] = j;
      values[at] = m_->coef[e];
    }
  std::free(next);
  return true;
}

// Merges the list rows and the runtime's matrix into one column-wise Jacobian. Each column gets
// its list entries first, then the runtime's, so 2 and 3 entries make a column of 5. Afterwards
// rowstart and jaccol still describe the list rows, but they no longer index jacval, which is in
// column order.
bool loader::columnwise() {
  const size_t ncols = static_cast<size_t>(r_->ncols);
  auto *block = static_cast<int32_t *>(allocfor(ctx_, (ncols + 1 + static_cast<size_t>(r_->njac)) * 4));
  if (!block) return false;
  r_->colstart = block;
  r_->jacrow = block + ncols + 1;
  int32_t *start = r_->colstart;
  const int32_t nlistentries = r_->rowstart[r_->nlist];
  for (int32_t e = 0; e < nlistentries; ++e) ++start[r_->jaccol[e] + 1];
  // Adds the runtime's column lengths to the list counts; the sum in the next loop starts from
  // colstart[0], which is zero from the allocation.
  for (int32_t j = 0; j < m_->ncols; ++j) start[j + 1] += m_->colstart32[j + 1] - m_->colstart32[j];
  for (size_t j = 0; j < ncols; ++j) start[j + 1] += start[j];
  // The list rows' values move: keep them aside while the column order is written.
  auto *listvalues = static_cast<double *>(allocfor(ctx_, static_cast<size_t>(nlistentries) * 8));
  auto *next = static_cast<int32_t *>(allocfor(ctx_, ncols * 4));
  if (!listvalues || !next) {
    std::free(listvalues);
    std::free(next);
    return false;
  }
  std::memcpy(listvalues, r_->jacval, static_cast<size_t>(nlistentries) * 8);
  std::memcpy(next, start, ncols * 4);
  for (int i = 0; i < r_->nlist; ++i)
    for (int32_t e = r_->rowstart[i]; e < r_->rowstart[i + 1]; ++e) {
      const int32_t at = next[r_->jaccol[e]]++;
      r_->jacrow[at] = i;
      r_->jacval[at] = listvalues[e];
    }
  for (int32_t j = 0; j < m_->ncols; ++j)
    for (int32_t e = m_->colstart32[j]; e < m_->colstart32[j + 1]; ++e) {
      const int32_t at = next[j]++;
      r_->jacrow[at] = m_->rowind[e] + r_->nlist;
      r_->jacval[at] = m_->coef[e];
    }
  std::free(listvalues);
  std::free(next);
  return true;
}

// The constant of a row moves to the right-hand side with its sign reversed: x + 3 <= 0 becomes x
// <= -3. A quadratic row adds the constant from getquadlin, so 2 and 3 give -5. Other nonlinear
// rows keep theirs in the tree and get 0.
double loader::listrowvalue(int i) const {
  const nlnode *root = nlrowroot(r_, i);
  if (isquadrow(i) && quadconst_) return -(quadconst_[i - (r_->nnl - r_->nquad)] + nlconstpart(root));
  if (i < r_->nnl) return 0.0;
  return -nlconstpart(root);
}

void rowbounds(int type, double value, double range, double *lb, double *ub) {
  *lb = -kMax;
  *ub = kMax;
  // Both sides start infinite, and a relation not named here leaves the row free. A range takes
  // the value as its upper side: value 10 with range 4 gives bounds 6 and 10.
  if (type == CT_GEQ || type == CT_EQ) *lb = value;
  if (type == CT_LEQ || type == CT_EQ || type == CT_RNG) *ub = value;
  if (type == CT_RNG) *lb = value - range;
}

bool loader::rowdata() {
  if (r_->nrows <= 0) return true;
  const size_t n = static_cast<size_t>(r_->nrows);
  const bool boundsform = flag(r_, KVNL_XF_BOUNDS), ranges = m_->range != nullptr;
  // Per row this is two doubles for the bounds form; otherwise a right-hand side and a type byte,
  // with another double only if the runtime has ranges. A null range in the record therefore means
  // that no row has one.
  const size_t size = boundsform ? n * 16 : n * (ranges ? 17 : 9);
  auto *block = static_cast<char *>(allocfor(ctx_, size));
  if (!block) return false;
  r_->rowblock = block;
  carver cut(block);
  if (boundsform) {
    r_->rowlb = cut.take<double>(n);
    r_->rowub = cut.take<double>(n);
  } else {
    r_->rhs = cut.take<double>(n);
    if (ranges) r_->range = cut.take<double>(n);
    r_->rowtype = cut.take<unsigned char>(n);
  }
  for (int i = 0; i < r_->nrows; ++i) {
    const bool listrow = i < r_->nlist;
    const int k = i - r_->nlist;
    const int type =
        listrow ? static_cast<int>(static_cast<const nlctr *>(r_->rows[i])->flags & NLF_TYPE) : m_->rowtype[k];
    const double value = listrow ? listrowvalue(i) : m_->rhs[k];
    const double range = !listrow && ranges ? m_->range[k] : 0.0;
    if (boundsform) {
      // List rows are never ranges: their type 4 has no width and leaves the row free.
      rowbounds(listrow && type == CT_RNG ? CT_UNB : type, value, range, &r_->rowlb[i], &r_->rowub[i]);
    } else {
      r_->rowtype[i] = static_cast<unsigned char>(type);
      r_->rhs[i] = value;
      if (r_->range) r_->range[i] = range;
    }
  }
  return true;
}

// Copies column bounds, entities and sets into one block owned by collb. Negative counts are taken
// as zero, and setstart has its closing entry even without sets.
bool loader::bounds() {
  const size_t ncols = static_cast<size_t>(r_->ncols), nent = static_cast<size_t>(std::max(m_->nentities, 0));
  const size_t nsets = static_cast<size_t>(std::max(m_->nsets, 0));
  const size_t nmem = static_cast<size_t>(std::max(m_->nsetmembers32, 0));
  const size_t size = (2 * ncols + nent + nmem) * 8 + (nent + nsets + 1 + nmem) * 4 + nent + nsets;
  auto *block = static_cast<char *>(allocfor(ctx_, size));
  if (!block) return false;
  carver cut(block);
  r_->collb = cut.take<double>(ncols);
  r_->colub = cut.take<double>(ncols);
  r_->entlimit = cut.take<double>(nent);
  r_->setweight = cut.take<double>(nmem);
  r_->entcol = cut.take<int32_t>(nent);
  r_->setstart = cut.take<int32_t>(nsets + 1);
  r_->setcol = cut.take<int32_t>(nmem);
  r_->enttype = cut.take<unsigned char>(nent);
  r_->settype = cut.take<unsigned char>(nsets);
  const bool raw = flag(r_, KVNL_XF_RAWLB);
  for (size_t j = 0; j < ncols; ++j) {
    const double lb = m_->lb[j];
    // Unless raw bounds were requested, a bound the model never set becomes 0 and the mark for
    // minus infinity becomes -kMax; a bound such as -5 passes unchanged.
    r_->collb[j] = raw ? lb : lb == kDefaultLb ? 0.0 : lb == kMinusInf ? -kMax : lb;
  }
  std::memcpy(r_->colub, m_->ub, ncols * 8);
  r_->nent = static_cast<int32_t>(nent);
  if (nent) {
    std::memcpy(r_->enttype, m_->enttype, nent);
    std::memcpy(r_->entcol, m_->entcol, nent * 4);
    std::memcpy(r_->entlimit, m_->entlimit, nent * 8);
  }
  r_->nsets = static_cast<int32_t>(nsets);
  r_->nsetmem = static_cast<int32_t>(nmem);
  if (nsets) {
    std::memcpy(r_->settype, m_->settype, nsets);
    std::memcpy(r_->setstart, m_->setstart32, (nsets + 1) * 4);
  }
  if (nmem) {
    std::memcpy(r_->setcol, m_->setcol, nmem * 4);
    std::memcpy(r_->setweight, m_->setweight, nmem * 8);
  }
  return true;
}

// Names from the model come first through nlrowfilter and nlrowname, and the rows still unnamed
// get a label by class, numbered from 1. The array must exist before the enumeration because the
// filter looks into it.
bool loader::names() {
  r_->rownames = static_cast<char **>(allocfor(ctx_, static_cast<size_t>(r_->nlist) * sizeof(char *)));
  if (!r_->rownames) return false;
  kventfilter filter = nlrowfilter;
  kventcallback namer = nlrowname;
  void *data = r_;
  const int code = c_->nlctrtype;
  if (kvmod_ni()->foreachent(ctx_, 1, &code, &filter, &namer, &data) > 0) return false;
  char buf[kNameRoom];
  for (int i = 0; i < r_->nlist; ++i) {
    if (r_->rownames[i]) continue;
    const char *prefix = i < r_->nnl - r_->nquad ? "_NL" : i < r_->nnl ? "_Q" : "_L";
    const int n = nlrowlabel(ctx_, c_, prefix, i + 1, r_->rows[i], buf, kNameRoom);
    // The row stays without a name, so readers of rownames must expect null entries.
    if (n < 0) continue;
    r_->rownames[i] = static_cast<char *>(allocfor(ctx_, static_cast<size_t>(n) + 1));
    if (!r_->rownames[i]) return false;
    std::memcpy(r_->rownames[i], buf, static_cast<size_t>(n) + 1);
  }
  return true;
}

// The steps depend on each other: counts size the blocks, countlinear() comes before mainblock(),
// and the marks from the objective and list rows feed hessian(). A nonzero return means the load
// failed, with partial results left in the record.
int loader::run() {
  nlprep *p = r_->prep;
  c_ = static_cast<nlctx *>(r_->nlctx);
  if (!p || p->nvars < 0) return 1;
  if (p->tokflags) return nlfail(ctx_, "NL: External tokens not supported by this API.\n"), 1;
  if (r_->valuehook) {
    if (r_->valuehook(ctx_, r_->hookdata, const_cast<kvmatdesc *>(m_), c_->probslot)) return 1;
    // Cleared after its one call with the matrix, so that columnvalue reports 0 until the field is
    // set again.
    r_->valuehook = nullptr;
    r_->hookdata = nullptr;
  }
  const bool ok = counts(p);
  nlfreeprep(ctx_, p);  // the solver's copy of the variable array is no longer valid
  if (!ok || !takerows() || !workarrays() || !scratch() || !countlinear()) return 1;
  objconstant();
  if (!mainblock() || !loadobjective()) return 1;
  // Without entries the zeroed row starts already describe empty rows.
  if (r_->nrows > 0 && r_->njac > 0 && !listrows()) return 1;
  // Has to be decided before hessian() builds anything. It also covers a problem with no nonlinear
  // rows and a linear objective, where nnl and nquad are both 0.
  if (flag(r_, KVNL_XF_QUADCONST) && flag(r_, KVNL_XF_HESS) && r_->objclass != 1 && r_->nnl == r_->nquad)
    r_->flags &= ~KVNL_XF_HESS;  // every second derivative is constant: the solver has the terms
  if (flag(r_, KVNL_XF_HESS) && (r_->nobjcoef > 0 || r_->njac > 0) && !hessian()) return 1;
  if (flag(r_, KVNL_XF_COLJAC) ? !columnwise() : !runtimerowwise()) return 1;
  if (!rowdata() || !bounds()) return 1;
  if (flag(r_, KVNL_XF_NAMES) && r_->nlist > 0 && !names()) return 1;
  tapes();
  return 0;
}

// Without tapes (out of memory) every entry walks the trees: slower, the same values.
void loader::tapes() {
  if (flag(r_, KVNL_XF_NOSLOTS) || r_->nnl + (r_->objclass >= 1) == 0) return;
  nlsettapes(r_, nltapesbuild(ctx_, r_));
}

// ---- Callbacks of the descriptor ----

int loadcallback(kvexecctx *ctx, void *rec, void *matdesc) {
  auto *r = static_cast<nlsolvprob *>(rec);
  return loader(ctx, r, static_cast<const kvmatdesc *>(matdesc)).run();
}

double columnvalue(kvexecctx *ctx, void *rec, int kind, int index) {
  const auto *r = static_cast<const nlsolvprob *>(rec);
  if (!r->valuehook) return 0.0;
  // The same field that held the hook for the load is called here as a function giving solution
  // values, so whoever sets it after the load must store one with that signature.
  return reinterpret_cast<kvnl_solvalue_fn>(reinterpret_cast<void *>(r->valuehook))(ctx, r->hookdata, kind, index);
}

double rowvalue(kvexecctx *ctx, void *rec, int kind, int index) {
  const auto *r = static_cast<const nlsolvprob *>(rec);
  if (!r->rowvaluehook) return 0.0;
  // The runtime numbers its own rows from 0, while in the record they follow the list rows: with 3
  // list rows, its row 0 is row 3.
  return r->rowvaluehook(ctx, r->hookdata, kind, index + r->nlist);
}

void releasecallback(kvexecctx *ctx, void *rec);

// Row codes by relation (free, >=, <=, =, range, sets of type 1 and 2, no default lower
// bounds), then entity codes by type (integer, binary, partial integer, semi-continuous,
// semi-continuous integer).
const nldescriptor kDescriptor = {
    {{0, 1, 2, 3, 4, '1', '2', ' ', 'I', 'B', 'P', 'S', 'R'},
     {0, 0, 0},
     loadcallback,
     releasecallback,
     columnvalue,
     rowvalue},
    nlrowfilter,
    nlrowname,
};

// ---- Freeing ----

template <class T>
void freeinto(T *&p) {
  // Resetting the pointer lets the same part be freed again without harm, as happens when a failed
  // load is cleaned up and the record is released later.
  std::free(p);
  p = nullptr;
}

void freenames(nlsolvprob *r) {
  for (int i = 0; r->rownames && i < r->nlist; ++i) std::free(r->rownames[i]);
  freeinto(r->rownames);
}

// Names the entity that stopped the generation.
void reportinfeasible(kvexecctx *ctx, kvlinctr *linobj) {
  const kvnitable *ni = kvmod_ni();
  int kind = 0;
  void *entity = ni->getmaterr(ctx, &kind);
  if (!entity) return;
  if (kind == 1) {
    auto *var = static_cast<kvmpvar *>(entity);
    // A null-terminated list with only the offending variable. The names have to be generated
    // before getmatname can be asked for one.
    kvmpvar *just[2] = {var, nullptr};
    ni->mkmatnames(ctx, linobj, just, 0);
    const char *name = ni->getmatname(ctx, 0, ni->getvarnum(ctx, var));
    ni->printf(ctx, kvmod_gettext(nl_messages, "NL: Inconsistent bounds for variable `%s'.\n"), name ? name : "?");
  } else if (kind == 2) {
    auto *ctr = static_cast<kvlinctr *>(entity);
    ni->mkmatnames(ctx, linobj, nullptr, 0);
    const char *name = ni->getmatname(ctx, 1, ni->getctrnum(ctx, ctr));
    ni->printf(ctx, kvmod_gettext(nl_messages, "NL: Inconsistent range for constraint `%s'.\n"), name ? name : "?");
  }
}

// Whether the record in the cell still describes the current problem.
bool reusable(kvexecctx *ctx, nlctx *c, const nlsolvprob *r, kvlinctr *linobj, const nlctr *nlobj, kvmpvar **extra) {
  // Reuse needs the same objectives, no change flagged on the problem or the nonlinear objective,
  // an acceptable matrix state, and a column for each extra variable the caller lists.
  const kvnitable *ni = kvmod_ni();
  if (!r || r->objective != nlobj) return false;
  const nlprob *prob = nlcurprob(ctx, c);
  if (prob && (prob->flags & NLP_CHANGED)) return false;
  if (nlobj && (nlobj->flags & NLF_CHANGED)) return false;
  if (linobj != ni->getobjective(ctx) || (ni->getprobstat(ctx) & 0x30)) return false;
  for (kvmpvar **v = extra; v && *v; ++v)
    if (ni->getvarnum(ctx, *v) < 0) return false;
  return true;
}

}  // namespace

// Each part is freed through the pointer that owns its block, and the pointers carved from it are
// reset with it. The constraint array belongs to none of these parts; nlrelmat frees it.
void nlfreeprobparts(kvexecctx *, nlsolvprob *r, int parts) {
  if (!r) return;
  if (parts & KVNL_PART_BOUNDS) {
    freeinto(r->collb);
    r->colub = nullptr;
    r->nent = r->nsets = r->nsetmem = 0;
    r->enttype = r->settype = nullptr;
    r->entcol = r->setstart = r->setcol = nullptr;
    r->entlimit = r->setweight = nullptr;
  }
  if (parts & KVNL_PART_ROWS) {
    freeinto(r->rowblock);
    r->rowtype = nullptr;
    r->rhs = r->range = r->rowlb = r->rowub = nullptr;
  }
  if (parts & KVNL_PART_COLJAC) {
    freeinto(r->colstart);
    r->jacrow = nullptr;
  }
  if (parts & KVNL_PART_HESS) {
    freeinto(r->hessblock);
    freeinto(r->hesscolstart);
    r->nlcolstart = r->nlcols = r->hessrow = nullptr;
    r->nhess = 0;
  }
  if (parts & KVNL_PART_MAIN) {
    freeinto(r->mainblock);
    r->objcols = r->rowstart = r->jaccol = nullptr;
    r->objcoef = r->jacval = r->jacbase = nullptr;
  }
  if (parts & KVNL_PART_WORK) {
    // The tape pointer lives in the last word of the work block, so the tapes must go before the
    // block does.
    if (r->workvals) nltapesfree(nltapesof(r));
    freeinto(r->workvals);
    r->workarea = nullptr;
    r->workcols = nullptr;
  }
  if (parts & KVNL_PART_NAMES) freenames(r);
}

void nlrelmat(kvexecctx *ctx, nlsolvprob *r) {
  if (!r) return;
  // The hook runs while the record is still complete. The constraints' back references are reset
  // next, since that needs the row array freed further down.
  if (r->releasehook) r->releasehook(ctx, r->hookdata);
  for (int i = 0; r->rows && i < r->nlist; ++i) static_cast<nlctr *>(r->rows[i])->reserved = 0;
  nlfreeprobparts(ctx, r, 127);
  std::free(r->rows);
  std::free(r);
}

namespace {
void releasecallback(kvexecctx *ctx, void *rec) { nlrelmat(ctx, static_cast<nlsolvprob *>(rec)); }
}  // namespace

int nlloadmat(kvexecctx *ctx, nlsolvprob *r, const kvmatdesc *m) { return loader(ctx, r, m).run(); }

// Accepts a constraint only if its stored index leads back to that same constraint in this record,
// which rejects an index left by another one. Rows already named are refused, so the first name
// wins.
int nlrowfilter(kvexecctx *, void *rec, int, void *obj) {
  const auto *r = static_cast<const nlsolvprob *>(rec);
  const auto *e = static_cast<const nlctr *>(obj);
  if (!e || !r->rows) return 0;
  const uint64_t word = e->reserved;
  if (word < 1 || word > static_cast<uint64_t>(r->nlist)) return 0;
  const size_t k = static_cast<size_t>(word - 1);
  return r->rows[k] == e && !r->rownames[k] ? 1 : 0;
}

// Relies on nlrowfilter having accepted the constraint, as the stored index is used unchecked.
int nlrowname(kvexecctx *ctx, void *rec, int, void *obj, const char *name) {
  auto *r = static_cast<nlsolvprob *>(rec);
  const auto *e = static_cast<const nlctr *>(obj);
  const size_t k = static_cast<size_t>(e->reserved - 1);
  const size_t length = std::strlen(name);
  char *stored = nullptr;
  if (name[0] == '#') {
    // "(row,name)": a name the model gave with '#' says where the row stands.
    char number[16];
    const int digits = std::snprintf(number, sizeof number, "%zu", k + 1);
    // For "#cap" in row 12 this is 4 + 2 + 3 = 9 bytes: the eight characters of "(12,cap)" and the
    // terminator, which takes the room of the dropped '#'.
    stored = static_cast<char *>(allocfor(ctx, length + static_cast<size_t>(digits) + 3));
    if (stored) std::snprintf(stored, length + static_cast<size_t>(digits) + 3, "(%s,%s)", number, name + 1);
  } else {
    stored = static_cast<char *>(allocfor(ctx, length + 1));
    if (stored) std::memcpy(stored, name, length + 1);
  }
  if (!stored) return 1;
  r->rownames[k] = stored;
  return 0;
}

// Returns 0 when the cell holds a usable record, either the one already there or a newly loaded
// one; other results mean failure. The meaning of extra depends on the flags: a finished
// preparation with KVNL_XF_OWNPREP, otherwise a null-terminated list of variables.
int nlgetprob(kvexecctx *ctx, void *cv, nlsolvprob **cell, int flags, kvlinctr *linobj, void *nlobj, void *extra,
              kvnl_valuehook_fn valuehook, void *hookdata) {
  nlctx *c = nlc(cv);
  const kvnitable *ni = kvmod_ni();
  auto *objective = static_cast<nlctr *>(nlobj);
  auto uflags = static_cast<uint32_t>(flags);
  const bool ownprep = uflags & KVNL_XF_OWNPREP;
  if (!ownprep && reusable(ctx, c, *cell, linobj, objective, static_cast<kvmpvar **>(extra))) return 0;
  ni->setprobstat(ctx, 0, 0);
  int mode = 1;
  // This flag rules out derivatives of second order, so the Hessian bits are removed whatever the
  // caller asked for, and loader::tapes() builds nothing.
  if (uflags & KVNL_XF_NOSLOTS) {
    uflags &= ~KVNL_XF_HESS;
    mode = 0;
  } else {
    // A sparse Hessian requested without saying which part defaults to the upper triangle.
    if ((uflags & KVNL_XF_HESS) == KVNL_XF_HESSSPARSE) uflags |= KVNL_XF_HESSUPPER;
    if (uflags & KVNL_XF_HESS) mode = 2;
  }
  auto *r = static_cast<nlsolvprob *>(std::calloc(1, sizeof(nlsolvprob)));
  if (!r) return nloutofmemory(ctx), -1;
  r->nlctx = c;
  r->flags = uflags;
  r->valuehook = valuehook;
  r->hookdata = hookdata;
  r->objective = objective;
  nlprep local{};
  kvmpvar **vars = nullptr;
  if (ownprep) {
    r->prep = static_cast<nlprep *>(extra);
    vars = r->prep ? r->prep->vars : nullptr;
  } else {
    // The preparation lives on this stack frame while the record outlives the call, so r->prep
    // must be reset before returning.
    r->prep = &local;
    vars = nlprepare(ctx, c, objective, &local, mode, static_cast<kvmpvar **>(extra));
  }
  const int status = ni->loadmat(ctx, linobj, vars, 1, &kDescriptor.iface, r);
  if (r->prep) nlfreeprep(ctx, r->prep);
  r->prep = nullptr;
  if (status == 0) {
    *cell = r;
    return 0;
  }
  if (status > 0) {
    // Only a positive status leads to the report and is stored as the problem state; a negative
    // one is just returned.
    if (uflags & KVNL_XF_NAMEINFEAS) reportinfeasible(ctx, linobj);
    ni->setprobstat(ctx, static_cast<unsigned>(status), 0);
  }
  // The runtime keeps the record with its matrix state and releases it later.
  nlfreeprobparts(ctx, r, 127);
  *cell = nullptr;
  return status;
}
