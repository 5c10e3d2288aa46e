/* LP and MPS export of the current problem: the writers (their line layout is read by
 * other modules and by outside solvers, byte for byte), the exportprob internal
 * functions and the host and module entry points.
 * Not for sizing or naming the matrix (matrix.cpp). */
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda_lpname.h"
#include "kvda_rt.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/values/export.h"
#include "runtime/values/matrix.h"
#include "runtime/values/threadwork.h"

namespace {

constexpr double kvfreebound = -1.7976931348623158e307;
constexpr double kvsosplaceholder = 1e-250;  // weight of a set member without a weight
constexpr int kvlinewidth = 75;

enum ColKind : int {
  KIND_CONT = 0,
  KIND_BIN = 1,
  KIND_INT = 2,
  KIND_PINT = 3,
  KIND_SEC = 4,
  KIND_SINT = 5,
  KIND_DECLCONT = 7
};

inline double negated(double k) { return k == 0 ? 0.0 : -k; }

// How both writers write a row: its type and right-hand side (a range's upper side), and
// a range's lower side. A range with one infinite side is the one-sided row it stands
// for, written as that: LP and MPS readers take no infinite right-hand side.
struct RowForm {
  int type;
  double rhs;
  double lower = 0.0;
};
RowForm row_form(const kvlinctr *c) {
  const int type = kvctrtype(c);
  const double upper = negated(kvlinexppseudo(c->expr, kvunitvarnum));
  if (type != CT_RNG) return {type, upper};
  const double lower = negated(kvlinexppseudo(c->expr, kvrangevarnum));
  const bool noupper = upper >= DBL_MAX, nolower = lower <= -DBL_MAX;
  if (noupper && !nolower) return {CT_GEQ, lower};
  if (nolower && !noupper) return {CT_LEQ, upper};
  return {CT_RNG, upper, lower};
}
// The type alone: only a range's sides are looked at.
int row_type(const kvlinctr *c) {
  const int type = kvctrtype(c);
  return type == CT_RNG ? row_form(c).type : type;
}

// Text sent to the current output stream in large writes, or kept in memory (a piece of
// a file formatted on a worker thread) when made without a context.
class Out {
 public:
  explicit Out(kvexecctx *ctx) : ctx_(ctx), size_(kStreamSize) {}
  Out() : ctx_(nullptr), size_(kPieceSize) {}
  ~Out() { flush(); }
  Out(Out &&o) noexcept : ctx_(o.ctx_), size_(o.size_), pos_(o.pos_), storage_(std::move(o.storage_)), buf_(o.buf_) {
    o.ctx_ = nullptr;
    o.pos_ = 0;
  }
  Out(const Out &) = delete;
  Out &operator=(const Out &) = delete;

  Out &operator<<(std::string_view s) {
    if (s.size() > size_ - pos_) {
      if (ctx_ && s.size() > size_) {
        flush();
        kvwrite_bytes(ctx_, s.data(), static_cast<int>(s.size()));
        return *this;
      }
      make_room(s.size());
    }
    std::memcpy(buf_ + pos_, s.data(), s.size());
    pos_ += s.size();
    return *this;
  }
  // s, then blanks up to width.
  void pad(std::string_view s, size_t width) {
    *this << s;
    if (s.size() >= width) return;
    const size_t n = width - s.size();
    if (n > size_ - pos_) make_room(n);
    std::memset(buf_ + pos_, ' ', n);
    pos_ += n;
  }
  // Sends the stream's text (the memory form keeps its own).
  void flush() {
    if (!ctx_) return;
    if (pos_) kvwrite_bytes(ctx_, buf_, static_cast<int>(pos_));
    pos_ = 0;
  }
  // Where n more bytes can be written (n at most kStreamSize), flushing or growing first
  // when they do not fit; advance() then counts those written.
  char *reserve(size_t n) {
    if (n > size_ - pos_) make_room(n);
    return buf_ + pos_;
  }
  void advance(size_t n) { pos_ += n; }
  // The texts one after the other, copied in one go when they fit.
  template <class... Texts>
  void append(const Texts &...texts) {
    const size_t n = (std::string_view(texts).size() + ...);
    if (n > size_ - pos_) {
      (*this << ... << std::string_view(texts));
      return;
    }
    char *p = buf_ + pos_;
    ((std::memcpy(p, std::string_view(texts).data(), std::string_view(texts).size()),
      p += std::string_view(texts).size()),
     ...);
    pos_ += n;
  }
  // The memory form's text.
  std::string_view text() const { return std::string_view(buf_, pos_); }
  size_t size() const { return pos_; }
  void clear() { pos_ = 0; }

 private:
  static constexpr size_t kStreamSize = 1 << 18;
  static constexpr size_t kPieceSize = 1 << 16;

  // Room for n more bytes: the stream's text is sent, the memory form grows by a quarter
  // (a piece a little over its first room, as many are, holds little more memory).
  void make_room(size_t n) {
    if (ctx_) return flush();
    size_t size = size_;
    while (size - pos_ < n) size += size / 4;
    auto grown = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(grown.get(), buf_, pos_);
    storage_ = std::move(grown);
    buf_ = storage_.get();
    size_ = size;
  }

  kvexecctx *ctx_;
  size_t size_;
  size_t pos_ = 0;
  std::unique_ptr<char[]> storage_ = std::make_unique_for_overwrite<char[]>(size_);
  char *buf_ = storage_.get();
};

// Texts of kvtextroom bytes or less are copied whole from a source with that many
// readable bytes: one fixed-size copy, not a call per length.
constexpr size_t kvtextroom = 32;

// The first of the pair of places of a real's bits in a table of texts of 2^tablebits
// entries. Two places per value: a few values that meet in one place do not push each
// other out at every turn.
constexpr size_t text_pair(uint64_t bits, int tablebits) {
  return ((bits * 0x9e3779b97f4a7c15ull) >> (64 - tablebits)) & ~size_t{1};
}

// Texts of reals that every thread of one export reads and adds to: entries are taken
// once and never replaced, so a reader that sees an entry's length sees its whole text.
// The writers' matrices repeat few values, and the threads of an LP file would otherwise
// each format them again or wait for a pass that formats them first.
class SharedTexts {
 public:
  SharedTexts() = default;
  SharedTexts(const SharedTexts &) = delete;
  SharedTexts &operator=(const SharedTexts &) = delete;
  ~SharedTexts() { delete[] entries_.load(); }

  // Makes the table now, on this thread, rather than when the first text is added (a
  // table never used costs no memory).
  void make() { table(); }
  // The text of `bits`, or an empty view.
  std::string_view find(uint64_t bits) const {
    const Entry *entries = entries_.load(std::memory_order_acquire);
    if (!entries) return {};
    const Entry *pair = &entries[text_pair(bits, kBits)];
    for (int k = 0; k < 2; k++) {
      const int len = pair[k].len.load(std::memory_order_acquire);
      if (len > 0 && pair[k].bits == bits) return std::string_view(pair[k].text, size_t(len));
    }
    return {};
  }
  // Keeps `text` (shorter than kvtextroom) as that of `bits` in an empty place of its pair;
  // false when both are taken.
  bool add(uint64_t bits, std::string_view text) {
    Entry *pair = &table()[text_pair(bits, kBits)];
    for (int k = 0; k < 2; k++) {
      int empty = 0;
      if (!pair[k].len.compare_exchange_strong(empty, -1, std::memory_order_acquire)) continue;
      pair[k].bits = bits;
      std::memcpy(pair[k].text, text.data(), text.size());
      pair[k].len.store(int(text.size()), std::memory_order_release);
      return true;
    }
    return false;
  }

 private:
  static constexpr int kBits = 12;
  struct Entry {
    std::atomic<int> len{0};  // 0: empty, -1: being filled
    uint64_t bits = 0;
    char text[kvtextroom];
  };
  Entry *table() {
    Entry *entries = entries_.load(std::memory_order_acquire);
    if (entries) return entries;
    auto *made = new Entry[size_t{1} << kBits]();
    if (entries_.compare_exchange_strong(entries, made, std::memory_order_acq_rel)) return made;
    delete[] made;
    return entries;
  }
  std::atomic<Entry *> entries_{nullptr};
};

// Number texts of the writers; all go through the runtime's real formatting, which
// knows the real formats the C library does not. A text stays valid until the next one
// is asked for; one of mps() has kvtextroom readable bytes.
class Numbers {
 public:
  Numbers(kvexecctx *ctx, bool hex) : ctx_(ctx), hex_(hex), texts_(std::make_shared<Texts>()) {}
  // A worker thread's (made on the caller's thread, as is all its memory: a first
  // allocation on a thread gives the thread an arena of the C library's of its own):
  // shares the texts of `caller` (who may add to them at the same time) and keeps a
  // small cache of its own for the values that find no place there.
  explicit Numbers(const Numbers &caller)
      : ctx_(caller.ctx_), hex_(caller.hex_), texts_(caller.texts_), cachebits_(kWorkerCacheBits) {
    texts_->tolerant.make();
    tolerant_.assign(size_t{1} << cachebits_, Cached{0, 0, {}});
  }

  // LP coefficients, constants and right-hand sides: the real conversion "%r", which
  // applies the model's text zero tolerance.
  std::string_view real(double x) { return cached(&Texts::tolerant, &Numbers::tolerant_, ctx_, x); }
  // Values printed plainly with the model's real format: a small bound or value is
  // data and is never cut to 0 by the tolerance.
  std::string_view plain(double x) { return cached(&Texts::plain, &Numbers::plain_, nullptr, x); }
  // LP bound and limit values. The infinities are signed and short: glpsol reads
  // "infinity" only with a sign, cbc "inf" only, and both "+inf" and "-inf".
  std::string_view bound(double x) {
    if (x >= DBL_MAX) return "+inf";
    if (x > kvfreebound) return plain(x);
    return "-inf";
  }
  // MPS values: the real format or the hexadecimal image of the double.
  std::string_view mps(double x) {
    if (!hex_) return plain(x);
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    std::snprintf(buf_, sizeof buf_, "0x%016llx", static_cast<unsigned long long>(bits));
    return std::string_view(buf_, 18);
  }

 private:
  // The texts every thread of the export shares, one table per conversion.
  struct Texts {
    SharedTexts tolerant, plain;
  };
  struct Cached {
    uint64_t bits;
    int len;  // 0: empty
    char text[kvtextroom];
  };
  using Cache = std::vector<Cached>;
  static constexpr int kCacheBits = 10;
  static constexpr int kWorkerCacheBits = 8;  // the shared texts answer most

  static const Cached *find(const Cache &cache, int cachebits, uint64_t bits) {
    if (cache.empty()) return nullptr;
    const Cached *pair = &cache[text_pair(bits, cachebits)];
    for (int k = 0; k < 2; k++)
      if (pair[k].len > 0 && pair[k].bits == bits) return &pair[k];
    return nullptr;
  }

  // x in the model's real format, through `fmtctx` (null: without the tolerance).
  // Matrices repeat few values, so texts are kept: in the shared table while it has
  // room, then in this thread's own cache, where recent ones replace older ones.
  std::string_view cached(SharedTexts Texts::*table, Cache Numbers::*which, kvexecctx *fmtctx, double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    SharedTexts &shared = (*texts_).*table;
    if (const std::string_view hit = shared.find(bits); !hit.empty()) return hit;
    Cache &cache = this->*which;
    if (const Cached *hit = find(cache, cachebits_, bits)) return std::string_view(hit->text, size_t(hit->len));
    int n = kvfmtreal(fmtctx, buf_, sizeof buf_, fmtctx ? nullptr : ctx_->realfmt, x);
    if (n < 0) n = int(std::strlen(buf_));
    const std::string_view text(buf_, size_t(n));
    if (n == 0 || n >= int(kvtextroom) || shared.add(bits, text)) return text;
    if (cache.empty()) cache.assign(size_t{1} << cachebits_, Cached{0, 0, {}});
    Cached *pair = &cache[text_pair(bits, cachebits_)];
    pair[1] = pair[0];  // the later comer in front
    pair[0].bits = bits;
    pair[0].len = n;
    std::memcpy(pair[0].text, buf_, size_t(n));
    return text;
  }

  kvexecctx *ctx_;
  bool hex_;
  std::shared_ptr<Texts> texts_;
  int cachebits_ = kCacheBits;
  char buf_[256];  // at least kvtextroom
  Cache tolerant_, plain_;
};

// Per-column working data: bounds and kinds from the bound-form constraints, and the
// special ordered sets in chain order. The per-column tables exist only once a bound
// form is met.
struct Columns {
  int n;
  std::vector<double> lbs, ubs;
  std::vector<int> kind;
  std::vector<double> limits;
  std::vector<kvlinctr *> sets;
  int count[8] = {};

  explicit Columns(int ncols) : n(ncols) {}

  bool has_tables() const { return !kind.empty(); }
  double lb(int j) const { return lbs.empty() ? -DBL_MAX : lbs[size_t(j)]; }
  double ub(int j) const { return ubs.empty() ? DBL_MAX : ubs[size_t(j)]; }
  int base(int j) const {
    if (kind.empty()) return KIND_CONT;
    const int k = kind[size_t(j)];
    return k < 8 ? k : k & 7;
  }
  double limit(int j) const { return limits[size_t(kind[size_t(j)] >> 3)]; }

  void make_tables() {
    if (!kind.empty()) return;
    lbs.assign(size_t(n), -DBL_MAX);
    ubs.assign(size_t(n), DBL_MAX);
    kind.assign(size_t(n), KIND_CONT);
  }

  void set_kind(int j, int k, double limit = 0) {
    int &kd = kind[size_t(j)];
    if (kd != KIND_CONT) return;
    if (k >= KIND_PINT && k <= KIND_SINT) {
      kd = int(limits.size()) * 8 + k;
      limits.push_back(limit);
    } else {
      kd = k;
    }
    count[k]++;
  }

  void apply(const kvboundval &b) {
    make_tables();
    const int j = b.var->column;
    double &l = lbs[size_t(j)], &u = ubs[size_t(j)];
    switch (b.type) {
      case CT_GEQ:
        if (b.value > l) l = b.value;
        break;
      case CT_LEQ:
        if (b.value < u) u = b.value;
        break;
      case CT_EQ:
        if (b.value > l) l = b.value;
        if (b.value < u) u = b.value;
        break;
      case CT_RNG:
        if (b.range > l) l = b.range;
        if (b.value < u) u = b.value;
        break;
      case CT_CONT:
        set_kind(j, KIND_DECLCONT);
        break;
      case CT_INT:
        set_kind(j, KIND_INT);
        break;
      case CT_BIN:
        if (kind[size_t(j)] == KIND_CONT && u > 1) u = 1;
        set_kind(j, KIND_BIN);
        break;
      case CT_PINT:
        set_kind(j, KIND_PINT, b.value);
        break;
      case CT_SEC:
      case CT_SINT:
        if (kind[size_t(j)] == KIND_CONT && l < 0) l = 0;
        set_kind(j, b.type == CT_SEC ? KIND_SEC : KIND_SINT, b.value);
        break;
      case CT_FREE:
        if (l < kvfreebound) l = kvfreebound;
        break;
      default:
        break;
    }
  }
};

// Rows (row field 0 or more) in row order, i.e. chain order.
std::vector<kvlinctr *> rows_of(kvproblem *p) {
  std::vector<kvlinctr *> rows(size_t(p->mat.nrows));
  for (kvlinctr *c = p->ctrs; c; c = c->next)
    if (!kvctrisdetached(c) && c->row >= 0) rows[size_t(c->row)] = c;
  return rows;
}

Columns column_data(kvproblem *p) {
  Columns cols(p->mat.ncols);
  for (kvlinctr *c = p->ctrs; c; c = c->next) {
    if (kvctrisdetached(c) || c->row >= 0 || (c->flags & KVCTR_HIDDEN)) continue;
    if ((c->flags & KVCTR_BOUND) && !kvctrisnovar(c)) {
      kvboundval b;
      if (kvctrbound(c, &b) && b.var->column >= 0) cols.apply(b);
    } else if (c->row <= -2) {
      cols.sets.push_back(c);
    }
  }
  return cols;
}

bool names_from_identifiers(const kvproblem *p) { return !(p->status & (KVPB_GENNAMES | KVPB_NOIDENT)); }

// The kept names of the columns, rows and sets, by kind (0, 1, 2); a null table or entry
// for a generated name.
struct NameTables {
  const char *const *kinds[3];
};
NameTables kept_names(const kvpbmatrix &mat) { return {{mat.colnames, mat.rownames, mat.setnames}}; }

// The kept names as an LP file writes them: the problem's own tables where no name needs
// its LP form (kvda_lpname.h), the usual case; otherwise, for that kind, a table of the
// names in that form. Only names from identifiers can need it: generated ones never do.
class LpNameForms {
 public:
  explicit LpNameForms(const kvproblem *p) : tables_(kept_names(p->mat)) {
    if (!names_from_identifiers(p)) return;
    const kvpbmatrix &mat = p->mat;
    const int counts[3] = {mat.ncols, mat.nrows, mat.nsets};
    for (int kind = 0; kind < 3; kind++)
      if (tables_.kinds[kind]) make_forms(kind, counts[kind]);
  }
  const NameTables &tables() const { return tables_; }

 private:
  void make_forms(int kind, int count) {
    const char *const *names = tables_.kinds[kind];
    std::vector<const char *> &forms = forms_[kind];
    for (int i = 0; i < count; i++) {
      const char *name = names[i];
      const size_t n = name ? std::strlen(name) : 0;
      if (!kvlpname_needsform(name, n)) continue;
      if (forms.empty()) forms.assign(names, names + count);
      std::string &form = texts_.emplace_back(3 * n, '\0');
      form.resize(kvlpname_form(name, n, form.data()));
      forms[size_t(i)] = form.c_str();
    }
    if (!forms.empty()) tables_.kinds[kind] = forms.data();
  }

  NameTables tables_;
  std::vector<const char *> forms_[3];
  std::deque<std::string> texts_;  // the forms made, where they stay while written
};

// Names of the columns, rows and sets: the kept ones, or the generated one formatted
// here (a buffer per kind: a line names at most one of each kind).
class Names {
 public:
  explicit Names(const NameTables &kept) : tables_{kept.kinds[0], kept.kinds[1], kept.kinds[2]} {}
  std::string_view col(int j) { return get(0, j); }
  std::string_view row(int r) { return get(1, r); }
  std::string_view set(int s) { return get(2, s); }
  bool kept(int kind, int i) const { return tables_[kind] && tables_[kind][i]; }
  // Room that put_col needs for column j's name.
  size_t col_room(int j) const { return kept(0, j) ? std::strlen(tables_[0][j]) + 1 : size_t{kvgennamesize}; }
  // Writes column j's name at p, which has col_room(j) bytes; returns its end. The
  // generated name of the column after the previous one is that name plus 1 (rows
  // over an array's last index name one column after another): a digit or two change
  // rather than the whole number being converted again.
  char *put_col(char *p, int j) {
    if (kept(0, j)) {
      const size_t n = std::strlen(tables_[0][j]);
      std::memcpy(p, tables_[0][j], n);
      return p + n;
    }
    if (j != nextcol_ || !colname_.step()) colname_.make(0, j);
    nextcol_ = j + 1;
    return colname_.put(p);
  }

 private:
  std::string_view get(int kind, int i) {
    if (kept(kind, i)) return tables_[kind][i];
    return std::string_view(texts_[kind], size_t(kvgenname(texts_[kind], kind, i)));
  }
  const char *const *tables_[3];
  char texts_[3][kvgennamesize];
  kvgennamewords colname_;  // the generated name put_col wrote last, of column nextcol_ - 1
  int nextcol_ = -1;
};

// What both writers work on: the problem, its rows in row order and the column data.
class Writer {
 protected:
  Writer(kvexecctx *ctx, kvproblem *p, kvlinctr *obj, bool hex, const NameTables &names)
      : ctx_(ctx),
        p_(p),
        obj_(obj),
        out_(ctx),
        num_(ctx, hex),
        cols_(column_data(p)),
        rows_(rows_of(p)),
        names_(names) {}

  kvexecctx *ctx_;
  kvproblem *p_;
  kvlinctr *obj_;
  Out out_;
  Numbers num_;
  Columns cols_;
  std::vector<kvlinctr *> rows_;
  Names names_;
};

// ---- LP ----

// The longest distance between two separators' ends that LpLines notes in one step.
constexpr uint16_t kvbreakstep = 0xffff;

// The separators of an LP term, [2 * first + negative], and their lengths.
constexpr char kvlpseparators[4][4] = {" + ", " - ", " ", " -"};
constexpr size_t kvlpseparatorsize[4] = {3, 3, 1, 2};
inline int separator_kind(double coef, bool first) { return 2 * first + (coef < 0); }

// The term lists of an LP file made into an output: the objective's terms, rows, and
// stretches of a long list. Lines break after the separator that takes them past
// kvlinewidth characters; a stretch formatted apart from the text before it has no
// breaks, and notes where each separator ends instead, so that the thread writing the
// file breaks its lines there (its place on its line is known only then). Each thread
// formatting a part of the file has its own.
class LpLines {
 public:
  LpLines(Numbers &num, const kvpbmatrix &mat, const NameTables &names)
      : num_(num), names_(names), termcols_(mat.termcols), ncoefs_(mat.ncoefs) {}

  void into(Out &out) { out_ = &out; }
  // Notes the ends of the separators in `ends`, breaking no line; null: breaks lines by
  // the rule. Each end is noted as its distance from the one before (from the output's
  // end now, for the first), a distance of kvbreakstep or more as steps of kvbreakstep
  // first: two bytes a term instead of four (the buffers of the pieces in hand count in
  // the export's peak memory).
  void note_breaks(std::vector<uint16_t> *ends) {
    breaks_ = ends;
    lastbreak_ = out_->size();
  }
  size_t count() const { return count_; }
  void start_line(size_t count) { count_ = count; }

  void text(std::string_view s) {
    *out_ << s;
    count_ += s.size();
  }
  // Separator, then a line break when the line is full.
  void separator(std::string_view sep) {
    text(sep);
    if (breaks_) {
      note_break(out_->size());
    } else if (count_ > kvlinewidth) {
      *out_ << "\n";
      count_ = 0;
    }
  }
  // A term of column j: its separator (the line breaks after it when full), the
  // coefficient unless it is 1, and the name, written straight into the output in one go
  // (rows of millions of terms come here): pieces of known most lengths are copied whole,
  // a generated name is made in place. The weights of set members are printed plainly
  // (no zero tolerance).
  void term(double coef, int j, bool first, bool weight = false) {
    const int kind = separator_kind(coef, first);
    const std::string_view number = number_of(coef, weight);
    const size_t numberroom = std::max(number.size(), kvtextroom);  // a number text has kvtextroom readable bytes
    const size_t room = sizeof kvlpseparators[0] + 1 + numberroom + 1 + names_.col_room(j);
    if (room > kMaxTermRoom) return long_term(kvlpseparators[kind], number, j);
    char *const start = out_->reserve(room);
    char *p = start;
    std::memcpy(p, kvlpseparators[kind], sizeof kvlpseparators[0]);
    p += kvlpseparatorsize[kind];
    count_ += kvlpseparatorsize[kind];
    if (breaks_) {
      note_break(out_->size() + size_t(p - start));
    } else if (count_ > kvlinewidth) {
      *p++ = '\n';
      count_ = 0;
    }
    if (!number.empty()) {
      if (number.size() <= kvtextroom)
        std::memcpy(p, number.data(), kvtextroom);  // one fixed copy, inline
      else
        std::memcpy(p, number.data(), number.size());
      p += number.size();
      *p++ = ' ';
    }
    char *const name = p;
    p = names_.put_col(p, j);
    count_ += size_t(p - name) + number.size() + !number.empty();
    out_->advance(size_t(p - start));
  }
  // The column of the term at `at` of the row coefficients in row order, as sizing noted
  // it, or (none noted, or `at` negative: not a row's) its variable's.
  int column_at(int64_t at, const kvtermref &t) const {
    return termcols_ && at >= 0 && at < ncoefs_ ? termcols_[at] : t.var->column;
  }
  // The position of term k of a list whose first is at `at` (negative: not a row's).
  static int64_t position(int64_t at, int64_t k) { return at < 0 ? -1 : at + k; }
  // n terms from `from`, the first at position `at` of the row coefficients (negative:
  // not a row's); the first of them is the list's first when `first`.
  void terms(kvtermiter from, int64_t n, int64_t at, bool first) {
    for (int64_t k = 0; k < n; k++, ++from) {
      const kvtermref t = *from;
      term(t.coef, column_at(position(at, k), t), first && k == 0);
    }
  }
  // The terms of a row whose first coefficient is at position `at`; returns the position
  // after its last.
  int64_t row_terms(const kvlinexp *e, int64_t at) {
    if (!e) return at;  // a row whose terms all cancelled or had coefficient 0
    // A stored row whose variables share one coefficient: the columns alone vary.
    const int64_t nvars = kvlinexpnterms(e) - e->npseudo;
    if (kvlinexppacked(e) && !e->coefstep && nvars > 0 && termcols_ && at + nvars <= ncoefs_) {
      const double coef = e->coefs[e->npseudo];
      for (int64_t k = 0; k < nvars; k++) term(coef, termcols_[at + k], k == 0);
      return at + nvars;
    }
    bool first = true;
    for (const kvtermref t : kvlinexpvars(e)) {
      term(t.coef, column_at(at, t), first);
      first = false;
      at++;
    }
    return at;
  }

  // A row's name, the start of its line.
  void row_start(int r) {
    const std::string_view name = names_.row(r);
    *out_ << name << ":";
    count_ = name.size() + 1;
  }
  // The relation of a row's line and its right-hand side, ending the line.
  void relation(std::string_view op, double value) { *out_ << op << num_.real(value) << "\n"; }
  // The start of the second line of a range row, its lower side.
  void range_start() {
    *out_ << "   ";
    count_ = 3;
  }
  // Row c, whose first coefficient is at position `at`; returns the position after its last.
  int64_t row(kvlinctr *c, int64_t at) {
    row_start(c->row);
    const int64_t end = row_terms(c->expr, at);
    const RowForm form = row_form(c);
    upper_relation(form);
    if (form.type == CT_RNG) {
      range_start();
      row_terms(c->expr, at);
      lower_relation(form);
    }
    return end;
  }
  // The relation of a row's (first) line; a range row's upper side.
  void upper_relation(const RowForm &form) {
    relation(form.type == CT_GEQ ? " >= " : form.type == CT_EQ ? " = " : " <= ", form.rhs);
  }
  void lower_relation(const RowForm &form) { relation(" >= ", form.lower); }

 private:
  static constexpr size_t kMaxTermRoom = 4096;

  std::string_view number_of(double coef, bool weight) {
    const double a = std::fabs(coef);
    return a == 1 ? std::string_view() : weight ? num_.plain(a) : num_.real(a);
  }
  void note_break(size_t end) {
    size_t distance = end - lastbreak_;
    for (; distance >= kvbreakstep; distance -= kvbreakstep) breaks_->push_back(kvbreakstep);
    breaks_->push_back(uint16_t(distance));
    lastbreak_ = end;
  }
  // A term whose column name is too long for the output's room: written piece by piece.
  void long_term(std::string_view sep, std::string_view number, int j) {
    separator(sep);
    if (!number.empty()) {
      text(number);
      text(" ");
    }
    text(names_.col(j));
  }

  Out *out_ = nullptr;
  Numbers &num_;
  Names names_;
  // The column of each row coefficient in row order, as sizing noted it (or null): rows
  // are written without reading the variable records, which the sums of a large model
  // reach far apart (a cache and TLB miss each).
  const int32_t *termcols_;
  int64_t ncoefs_;
  size_t count_ = 0;                         // characters on the current line
  std::vector<uint16_t> *breaks_ = nullptr;  // see note_breaks()
  size_t lastbreak_ = 0;                     // the output's offset of the end noted last
};

// A part of the LP file's term lists formatted on its own: whole rows; a stretch of one
// long list (the objective's, a long row's); or text made beforehand (a long row's name
// and relations).
struct LpPiece {
  enum Kind : uint8_t { ROWS, TERMS, TEXT };
  explicit LpPiece(Kind k) : kind(k) {}
  Kind kind;
  bool first = false;          // TERMS: starts its list
  size_t row = 0, endrow = 0;  // ROWS: the rows in row order
  int64_t at = -1;             // ROWS, TERMS: the first term's position in the row coefficients
  kvtermiter from{nullptr};    // TERMS
  int64_t nterms = 0;
  int64_t count = -1;  // TERMS: characters on the line before its list's first, or -1 past it
  std::string text;    // TEXT
};

// The name forms come first among the bases: made before the writer that uses them.
class LpWriter : LpNameForms, Writer {
 public:
  LpWriter(kvexecctx *ctx, kvproblem *p, kvlinctr *obj)
      : LpNameForms(p), Writer(ctx, p, obj, false, tables()), lines_(num_, p->mat, tables()) {
    lines_.into(out_);
  }

  void write(bool maximise) {
    const kvpbmatrix &mat = p_->mat;
    if (names_from_identifiers(p_)) out_ << "\\ Using Dunvar-MP extensions\n";
    const bool hasobj = obj_ && kvlinexpfirstvar(obj_->expr);
    std::vector<char> unused = unused_columns(hasobj);
    const bool constraints = mat.nrows > 0 || !cols_.sets.empty();
    if (hasobj || !unused.empty()) {
      out_ << (maximise ? "Maximize\n" : "Minimize\n");
      objective(unused, hasobj);
      out_ << (constraints ? "\n\nSubject To\n" : "\n");
    } else {
      out_ << "\\ No objective defined\n";
      if (constraints) out_ << "\nSubject To\n";
    }
    write_pieces(row_pieces());
    sets();
    bounds();
    types();
    out_ << "\nEnd\n";
  }

 private:
  // Terms in a piece: enough that handing it to a worker costs little beside making it,
  // few enough that the pieces in hand hold little memory (about 15 bytes of text a term).
  static constexpr int64_t kPieceTerms = 4096;
  // Rows with at least this many terms are cut into pieces of their own.
  static constexpr int64_t kLongRow = 4 * kPieceTerms;

  LpLines lines_;  // the caller's thread's

  // Per column, whether it is in no row and not in the objective; empty when every
  // column is in one. The rows' columns come from the sizing's counts when it kept them;
  // the objective's are looked at only when the rows leave some out: that walk reads
  // every variable record.
  std::vector<char> unused_columns(bool hasobj) {
    const kvpbmatrix &mat = p_->mat;
    const auto in_no_row = [](int32_t count) { return count <= 0; };
    if (mat.colcounts && std::none_of(mat.colcounts, mat.colcounts + mat.ncols, in_no_row)) return {};
    std::vector<char> unused(size_t(mat.ncols), 1);
    if (mat.colcounts) {
      for (int j = 0; j < mat.ncols; j++) unused[size_t(j)] = mat.colcounts[j] <= 0;
    } else {
      for (kvlinctr *c : rows_)
        for (const kvtermref t : kvlinexpvars(c->expr)) unused[size_t(t.var->column)] = 0;
    }
    if (hasobj)
      for (const kvtermref t : kvlinexpvars(obj_->expr)) unused[size_t(t.var->column)] = 0;
    if (std::find(unused.begin(), unused.end(), 1) == unused.end()) unused.clear();
    return unused;
  }

  // The objective's terms, then every unused column with coefficient 0.
  void objective(const std::vector<char> &unused, bool hasobj) {
    lines_.start_line(0);
    bool first = true;
    if (hasobj) {
      const double k = kvlinexppseudo(obj_->expr, kvunitvarnum);
      if (k != 0) {
        lines_.text(" ");
        lines_.text(num_.real(k));
        first = false;
      }
      std::vector<LpPiece> pieces;
      plan_terms(obj_->expr, -1, lines_.count(), first, pieces);
      lines_.start_line(write_pieces(pieces));
      first = false;
    }
    bool newline = hasobj;
    for (int j = 0; j < int(unused.size()); j++) {
      if (!unused[size_t(j)]) continue;
      if (newline) {
        out_ << "\n";
        lines_.start_line(0);
        newline = false;
      }
      lines_.separator(first ? " " : " + ");
      lines_.text("0 ");
      lines_.text(names_.col(j));
      first = false;
    }
  }

  // Cuts the terms of e (the first at position `at` of the row coefficients, negative
  // when not a row's), starting `count` characters into its line, into TERMS pieces.
  // Where each piece starts on its line is found as the pieces are written: a pass over
  // the terms' lengths beforehand would look at every term twice.
  void plan_terms(const kvlinexp *e, int64_t at, size_t count, bool first, std::vector<LpPiece> &pieces) {
    const kvtermrange terms = kvlinexpvars(e);
    const bool sliced = kvlinexppacked(e);  // a piece's first term is found without a walk
    const int64_t nvars = sliced ? kvlinexpnvars(e) : 0;
    int64_t k = 0;
    for (kvtermiter t = terms.begin(); sliced ? k < nvars : t != terms.end();) {
      LpPiece piece(LpPiece::TERMS);
      piece.first = first && k == 0;
      piece.at = LpLines::position(at, k);
      piece.count = k == 0 ? int64_t(count) : -1;
      if (sliced) {
        piece.nterms = std::min(kPieceTerms, nvars - k);
        piece.from = kvlinexpvarslice(e, int(k), int(piece.nterms)).begin();
      } else {
        piece.from = t;
        for (; piece.nterms < kPieceTerms && t != terms.end(); ++t) piece.nterms++;
      }
      k += piece.nterms;
      pieces.push_back(std::move(piece));
    }
  }

  LpPiece text_piece(std::string text) {
    LpPiece piece(LpPiece::TEXT);
    piece.text = std::move(text);
    return piece;
  }

  // The rows in pieces: runs of short rows, and a long row in pieces of its own.
  std::vector<LpPiece> row_pieces() {
    std::vector<LpPiece> pieces;
    int64_t at = 0;
    for (size_t r = 0; r < rows_.size();) {
      const int64_t n = kvlinexpnvars(rows_[r]->expr);
      if (n >= kLongRow) {
        plan_long_row(rows_[r++], at, pieces);
        at += n;
        continue;
      }
      LpPiece piece(LpPiece::ROWS);
      piece.row = r;
      piece.at = at;
      for (int64_t terms = 0; r < rows_.size() && terms < kPieceTerms; r++) {
        const int64_t m = kvlinexpnvars(rows_[r]->expr);
        if (m >= kLongRow) break;
        terms += (row_type(rows_[r]) == CT_RNG ? 2 : 1) * std::max<int64_t>(m, 1);
        at += m;
      }
      piece.endrow = r;
      pieces.push_back(std::move(piece));
    }
    return pieces;
  }

  // A long row: its name, its terms in pieces, its relation (for a range row, again the
  // terms and the lower side).
  void plan_long_row(kvlinctr *c, int64_t at, std::vector<LpPiece> &pieces) {
    Out text;
    lines_.into(text);
    lines_.row_start(c->row);
    const size_t count = lines_.count();
    pieces.push_back(text_piece(std::string(text.text())));
    plan_terms(c->expr, at, count, true, pieces);
    text.clear();
    const RowForm form = row_form(c);
    lines_.upper_relation(form);
    if (form.type == CT_RNG) lines_.range_start();
    pieces.push_back(text_piece(std::string(text.text())));
    if (form.type == CT_RNG) {
      plan_terms(c->expr, at, 3, true, pieces);
      text.clear();
      lines_.lower_relation(form);
      pieces.push_back(text_piece(std::string(text.text())));
    }
    lines_.into(out_);
  }

  // A worker's formatting: its number texts (the table shared with the caller's and the
  // other workers', and a small cache of its own) and names, on cache lines of its own.
  struct alignas(64) Worker {
    Numbers num;
    LpLines lines;
    Worker(const Numbers &shared, const kvpbmatrix &mat, const NameTables &names)
        : num(shared), lines(num, mat, names) {}
  };

  // A piece formatted on a worker, handed to the thread writing the file: its text and,
  // for a stretch of a list, where its lines may break.
  struct Formatted {
    Out text;
    std::vector<uint16_t> breaks;  // the ends of its separators in text, as LpLines notes them
    void clear() {
      text.clear();
      breaks.clear();
    }
  };

  // Formats a piece into `out`; a stretch of a list with its lines broken by the rule
  // when `breaks` is null, else without breaks, noting the ends of its separators there.
  void format(const LpPiece &piece, LpLines &lines, Out &out, std::vector<uint16_t> *breaks = nullptr) {
    lines.into(out);
    switch (piece.kind) {
      case LpPiece::TEXT:
        out << piece.text;
        break;
      case LpPiece::TERMS:
        if (piece.count >= 0) lines.start_line(size_t(piece.count));
        lines.note_breaks(breaks);
        lines.terms(piece.from, piece.nterms, piece.at, piece.first);
        lines.note_breaks(nullptr);
        break;
      case LpPiece::ROWS: {
        int64_t at = piece.at;
        for (size_t r = piece.row; r < piece.endrow; r++) at = lines.row(rows_[r], at);
        break;
      }
    }
  }

  // Writes the pieces in order after what the output holds: formatted on worker threads
  // when there are enough of them, else straight into the output. Returns the characters
  // on the line after the last stretch of a list.
  size_t write_pieces(const std::vector<LpPiece> &pieces) {
    const size_t nworkers = kvpieceworkers(pieces.size());
    if (nworkers == 0) {
      for (const LpPiece &piece : pieces) format(piece, lines_, out_);
      return lines_.count();
    }
    std::vector<std::unique_ptr<Worker>> workers;
    for (size_t k = 0; k < nworkers; k++) workers.push_back(std::make_unique<Worker>(num_, p_->mat, tables()));
    kvpiecewriter<Formatted> writer(nworkers, [] {
      Formatted f;
      f.breaks.reserve(size_t(kPieceTerms));  // a stretch notes one end per term
      return f;
    });
    size_t count = 0;
    size_t written = 0;  // the writer takes the pieces in order
    writer.run(
        pieces.size(),
        [&](size_t i, Formatted &f, size_t worker) { format(pieces[i], workers[worker]->lines, f.text, &f.breaks); },
        [&](const Formatted &f) {
          const LpPiece &piece = pieces[written++];
          if (piece.kind == LpPiece::TERMS) return put_terms(f, piece.count, count);
          out_ << f.text.text();
        });
    return count;
  }

  // A stretch of a list formatted without line breaks, with them: a line breaks after the
  // separator that takes it past kvlinewidth characters. `count` holds the characters on
  // the line before it (`start` when the piece gives them, -1 when it goes on the line
  // before), and then after it.
  void put_terms(const Formatted &f, int64_t start, size_t &count) {
    if (start >= 0) count = size_t(start);
    const std::string_view text = f.text.text();
    size_t line = 0;  // where the line's part in text starts
    size_t end = 0;
    for (const uint16_t distance : f.breaks) {
      end += distance;
      if (distance == kvbreakstep || count + (end - line) <= size_t(kvlinewidth)) continue;
      out_.append(text.substr(line, end - line), "\n");
      line = end;
      count = 0;
    }
    out_ << text.substr(line);
    count += text.size() - line;
  }

  void sets() {
    if (cols_.sets.empty()) return;
    out_ << "\n\\Special Ordered Sets\n";
    for (kvlinctr *c : cols_.sets) {
      const std::string_view name = names_.set(-c->row - 2);
      out_ << name << ":";
      lines_.start_line(name.size() + 1);
      bool first = true;
      for (const kvtermref t : kvlinexpvars(c->expr)) {
        lines_.term(t.coef, t.var->column, first, true);
        first = false;
      }
      out_ << (kvctrtype(c) == CT_SOS1 ? " = S1\n" : " = S2\n");
    }
  }

  void bounds() {
    out_ << "\nBounds\n";
    if (!cols_.has_tables()) return;  // every column has the default bounds
    for (int j = 0; j < p_->mat.ncols; j++) {
      double lb = cols_.lb(j);
      const double ub = cols_.ub(j);
      const int kind = cols_.base(j);
      // An integer column's upper bound is always written: readers differ on its default
      // (1 in some, none in glpsol and cbc, which would solve another problem).
      const bool integer = kind == KIND_INT;
      const double defub = kind == KIND_BIN ? 1 : DBL_MAX;
      if (!integer && (lb == -DBL_MAX || lb == 0) && ub == defub) continue;  // the default bounds: no line
      const std::string_view name = names_.col(j);
      if (lb == ub) {
        out_ << name << " = " << num_.bound(ub) << "\n";
        continue;
      }
      if (lb == -DBL_MAX) lb = 0;
      if (lb == 0) {
        out_ << name << " <= " << num_.bound(ub) << "\n";
      } else if (lb == kvfreebound && ub == DBL_MAX) {
        out_ << name << " Free\n";
      } else if (ub == defub && !integer) {
        out_ << num_.bound(lb) << " <= " << name << "\n";
      } else {
        out_ << num_.bound(lb) << " <= " << name;
        out_ << " <= " << num_.bound(ub) << "\n";
      }
    }
  }

  void name_list(const char *header, int kind) {
    if (cols_.count[kind] <= 0) return;
    out_ << header;
    lines_.start_line(0);
    for (int j = 0; j < p_->mat.ncols; j++) {
      if (cols_.base(j) != kind) continue;
      if (lines_.count() > kvlinewidth) {
        out_ << "\n";
        lines_.start_line(0);
      }
      lines_.text(names_.col(j));
      lines_.text(" ");
    }
    out_ << "\n";
  }

  void limit_list(const char *header, int kind) {
    if (cols_.count[kind] <= 0) return;
    out_ << header;
    for (int j = 0; j < p_->mat.ncols; j++)
      if (cols_.base(j) == kind) out_ << names_.col(j) << " > " << num_.bound(cols_.limit(j)) << "\n";
  }

  void types() {
    name_list("\nIntegers\n", KIND_INT);
    name_list("\nBinaries\n", KIND_BIN);
    limit_list("\nPartial Integers\n", KIND_PINT);
    limit_list("\nSemi Continuous\n", KIND_SEC);
    limit_list("\nSemi Integers\n", KIND_SINT);
  }
};

// ---- MPS ----

// The objective's term of each column in turn: walked along the sorted expression when
// its columns increase with the variable numbers (no reordering), else through a table.
class ObjectiveByColumn {
 public:
  ObjectiveByColumn(const kvlinexp *e, int ncols) : next_(kvlinexpvars(e).begin()), end_(kvlinexpvars(e).end()) {
    int last = -1;
    for (kvtermiter t = next_; t != end_; ++t) {
      if ((*t).var->column <= last) {
        table_.assign(size_t(ncols), nullptr);
        for (kvtermiter u = next_; u != end_; ++u) table_[size_t((*u).var->column)] = u.coefptr();
        return;
      }
      last = (*t).var->column;
    }
  }
  // The coefficient of column j, or null. REQUIRES: j increases from one call to the next.
  const double *at(int j) {
    if (!table_.empty()) return table_[size_t(j)];
    while (next_ != end_ && (*next_).var->column < j) ++next_;
    return next_ != end_ && (*next_).var->column == j ? next_.coefptr() : nullptr;
  }

 private:
  kvtermiter next_, end_;
  std::vector<const double *> table_;
};

class MpsWriter : Writer {
 public:
  MpsWriter(kvexecctx *ctx, kvproblem *p, kvlinctr *obj, bool hex)
      : Writer(ctx, p, obj && obj->expr ? obj : nullptr, hex, kept_names(p->mat)) {}

  void write(bool maximise) {
    if (names_from_identifiers(p_)) out_ << "* Using Dunvar-MP extensions\n";
    out_ << "NAME          kavriP\n";
    if (maximise) out_ << "OBJSENSE\n MAXIMIZE\n";
    out_ << "ROWS\n";
    if (obj_) out_ << " N  _OBJ_\n";
    for (kvlinctr *c : rows_) {
      const int t = row_type(c);
      out_ << (t == CT_GEQ ? " G  " : t == CT_EQ ? " E  " : " L  ") << rowname(c) << "\n";
    }
    columns();
    sets();
    rhs();
    ranges();
    out_ << "\n\nBOUNDS";
    if (cols_.has_tables())  // else every column has the default bounds: no line
      for (int j = 0; j < p_->mat.ncols; j++) bounds(j);
    out_ << "\n\nENDATA\n";
  }

 private:
  std::string_view rowname(const kvlinctr *c) { return names_.row(c->row); }
  std::string_view colname(int j) { return names_.col(j); }

  // Appends a name padded to 8, then the two blanks before the next field (as entry()
  // writes them).
  static void field(std::string &to, std::string_view name) {
    to.append(name);
    to.append(name.size() < 8 ? 10 - name.size() : 2, ' ');
  }

  // The padded fields of all rows in one text, followed by kvtextroom readable bytes.
  struct RowFields {
    std::string text;
    std::vector<size_t> at;  // row r is text[at[r], at[r + 1])
    std::string_view operator[](int32_t r) const {
      return std::string_view(text.data() + at[size_t(r)], at[size_t(r) + 1] - at[size_t(r)]);
    }
  };
  RowFields row_fields() {
    RowFields f;
    f.at.reserve(size_t(p_->mat.nrows) + 1);
    for (int r = 0; r < p_->mat.nrows; r++) {
      f.at.push_back(f.text.size());
      field(f.text, names_.row(r));
    }
    f.at.push_back(f.text.size());
    f.text.append(kvtextroom, ' ');
    return f;
  }

  // The start of a column's COLUMNS lines ("\n    ", the name padded, two blanks),
  // followed by kvtextroom readable bytes.
  class ColumnHead {
   public:
    std::string_view of(std::string_view name) {
      if (name.size() > kMaxName) {
        long_.assign("\n    ");
        field(long_, name);
        return long_;
      }
      std::memset(text_ + 5, ' ', kMaxName + 2);
      std::memcpy(text_ + 5, name.data(), name.size());
      return std::string_view(text_, 5 + std::max<size_t>(name.size(), 8) + 2);
    }
    // The start for the generated name of column j, made in place.
    std::string_view generated(int j) {
      const size_t n = size_t(kvgenname(text_ + 5, 0, j));
      std::memset(text_ + 5 + n, ' ', kMaxName + 2 - n);
      return std::string_view(text_, 5 + std::max<size_t>(n, 8) + 2);
    }

   private:
    static constexpr size_t kMaxName = 24;
    char text_[5 + kMaxName + 2 + kvtextroom] = "\n    ";
    std::string long_;
  };

  // A COLUMNS line: the column's start, the row field and the value, each source with
  // kvtextroom readable bytes (these are millions of lines).
  void column_line(std::string_view head, std::string_view row, std::string_view value) {
    if (head.size() > kvtextroom || row.size() > kvtextroom || value.size() > kvtextroom) {
      out_.append(head, row, value);
      return;
    }
    char *const start = out_.reserve(3 * kvtextroom);
    char *p = start;
    std::memcpy(p, head.data(), kvtextroom);
    p += head.size();
    std::memcpy(p, row.data(), kvtextroom);
    p += row.size();
    std::memcpy(p, value.data(), kvtextroom);
    out_.advance(size_t(p - start) + value.size());
  }

  void entry(std::string_view first, std::string_view second, double value) {
    out_ << "\n    ";
    out_.pad(first, 8);
    out_ << "  ";
    out_.pad(second, 8);
    out_ << "  " << num_.mps(value);
  }

  // More coefficients than the sizing counted: the chain changed behind the matrix.
  void nzr_overload() { kverror(ctx_, KVMSG_1_INTERNAL_ERROR_FATAL, "showprob_mps", "nzr overload"); }

  void columns() {
    const kvpbmatrix &mat = p_->mat;
    if (mat.termcols && mat.colcounts && mat.ncoefs <= INT32_MAX && rows_share_coefs())
      columns_in_slices();
    else if (mat.ncoefs <= INT32_MAX)
      columns_with<int32_t>();
    else
      columns_with<int64_t>();
  }

  // What the COLUMNS lines of every column share: the objective's terms by column, the
  // rows' padded fields (a column names few rows: each made once) and the column's start.
  struct ColumnsText {
    ObjectiveByColumn objective;
    RowFields rows;
    ColumnHead head;
  };
  ColumnsText begin_columns() {
    ColumnsText text{ObjectiveByColumn(obj_ ? obj_->expr : nullptr, p_->mat.ncols), row_fields(), {}};
    out_ << "\nCOLUMNS";
    return text;
  }

  // Slices of the columns regrouped one after the other, so that beside the sizing's
  // tables only one slice's entries and column starts exist (all of them were as much
  // memory again as the sizing's noted columns). Each row's noted columns ascend (its
  // terms are sorted by variable number, which orders the columns too), so a cursor per
  // row goes through them once over all the slices.
  void columns_in_slices() {
    const kvpbmatrix &mat = p_->mat;
    const int n = mat.ncols;
    const int32_t *counts = mat.colcounts, *termcols = mat.termcols;
    int64_t total = 0;
    for (int j = 0; j < n; j++) total += counts[j];
    if (total > mat.ncoefs) nzr_overload();
    // Row k of rows_ noted its columns from termcols[next[k]] to termcols[end[k]].
    std::vector<int64_t> next(rows_.size()), end(rows_.size());
    int64_t at = 0;
    for (size_t k = 0; k < rows_.size(); k++) {
      next[k] = at;
      const kvlinexp *e = rows_[k]->expr;  // packed or none: rows_share_coefs()
      if (e) at += e->nsorted - e->npseudo;
      end[k] = at;
    }
    if (at != total) nzr_overload();
    // Every slice looks at every row's cursor: a slice holds four entries per row or more.
    const int64_t budget = std::max({total / kSlices + 1, int64_t{kMinSlice}, 4 * int64_t(rows_.size())});
    const int widest = int(std::max<int64_t>(n / kSlices + 1, kMinSlice));
    const auto start = std::make_unique_for_overwrite<int32_t[]>(size_t(std::min(widest, n)) + 1);
    std::unique_ptr<RowEntry[]> entries;
    int64_t room = 0;
    ColumnsText text = begin_columns();
    for (int lo = 0; lo < n;) {
      // Columns lo to hi - 1: at least one, at most `widest`, within `budget` entries.
      int hi = lo + 1;
      int64_t size = counts[lo];
      while (hi < n && hi - lo < widest && size + counts[hi] <= budget) size += counts[hi++];
      if (size > room) {
        entries.reset();
        room = std::max(size, std::min(budget, total));
        entries = std::make_unique_for_overwrite<RowEntry[]>(size_t(room));
      }
      // start[m + 1]: one past the end of column lo + m, moved down as the column fills.
      start[0] = 0;
      for (int m = 0; m < hi - lo; m++) start[size_t(m) + 1] = start[size_t(m)] + counts[lo + m];
      int64_t filled = 0;
      for (size_t k = 0; k < rows_.size(); k++) {
        const int32_t row = rows_[k]->row;
        int64_t i = next[k];
        for (; i < end[k] && termcols[i] < hi; i++) {
          if (termcols[i] < lo || ++filled > size) nzr_overload();
          entries[size_t(--start[size_t(termcols[i] - lo) + 1])] = RowEntry{row};
        }
        next[k] = i;
      }
      if (filled != size) nzr_overload();
      write_columns(text, entries.get(), start.get() + 1, lo, hi, size);
      lo = hi;
    }
  }
  static constexpr int kSlices = 32;
  static constexpr int kMinSlice = 1 << 16;

  // Coefficients regrouped by column, each column from the earliest posted row (filled
  // from its end); the objective's follow.
  template <class Index>
  void columns_with() {
    const int n = p_->mat.ncols;
    const int32_t *counts = p_->mat.colcounts;  // kept by sizing until a load
    // start[j + 1]: one past the end of column j, moved down as the column fills.
    const auto start = std::make_unique_for_overwrite<Index[]>(size_t(n) + 1);
    start[0] = 0;
    if (counts) {
      for (int j = 0; j < n; j++) start[size_t(j) + 1] = start[size_t(j)] + counts[j];
    } else {
      std::fill(start.get(), start.get() + n + 1, Index(0));
      for (kvlinctr *c : rows_)
        for (const kvtermref t : kvlinexpvars(c->expr)) start[size_t(t.var->column) + 1]++;
      for (int j = 0; j < n; j++) start[size_t(j) + 1] += start[size_t(j)];
    }
    const int64_t total = start[size_t(n)];
    if (total > p_->mat.ncoefs) nzr_overload();
    Fill<Index> fill{start.get(), p_->mat.termcols, total};
    // A matrix whose coefficients are all values of floats (ones, small integers, halves)
    // takes narrow entries: two thirds of the memory, each page of it a page fault.
    if (fill.termcols && sizeof(Index) == 4) {
      auto narrow = std::make_unique_for_overwrite<NarrowEntry[]>(size_t(total));
      if (fill.run(*this, narrow.get())) {
        write_all_columns(narrow.get(), start.get(), total);
        return;
      }
      auto wide = widened(narrow.get(), start.get(), n, total);
      narrow.reset();
      fill.run(*this, wide.get());
      write_all_columns(wide.get(), start.get(), total);
      return;
    }
    auto wide = std::make_unique_for_overwrite<WideEntry[]>(size_t(total));
    fill.run(*this, wide.get());
    write_all_columns(wide.get(), start.get(), total);
  }
  // Once filled, start[j + 1] is the first position of column j.
  template <class Entry, class Index>
  void write_all_columns(const Entry *entries, const Index *start, int64_t total) {
    ColumnsText text = begin_columns();
    write_columns(text, entries, start + 1, 0, p_->mat.ncols, total);
  }

  // Every position is written before it is read: no zeroing pass over them. A row's
  // terms land in columns far apart (a whole row of a large matrix per term), so each
  // entry keeps its row and coefficient side by side: one cache miss per term, not two
  // (packed: no more memory than two arrays).
  struct [[gnu::packed]] WideEntry {
    double coef;
    int32_t row;
  };
  struct NarrowEntry {
    float coef;  // holds the coefficient exactly
    int32_t row;
  };
  struct RowEntry {  // the coefficient is the row's (rowcoefs_)
    int32_t row;
  };
  std::vector<double> rowcoefs_;

  // True, with rowcoefs_ filled, when every row is packed with one coefficient for all
  // its variables (or has no terms: a sum whose terms all cancelled or had coefficient 0).
  bool rows_share_coefs() {
    for (const kvlinctr *c : rows_)
      if (c->expr && (!kvlinexppacked(c->expr) || c->expr->coefstep)) return false;
    rowcoefs_.assign(size_t(p_->mat.nrows), 0.0);
    for (const kvlinctr *c : rows_) {
      const kvtermrange vars = kvlinexpvars(c->expr);
      if (!vars.empty()) rowcoefs_[size_t(c->row)] = (*vars.begin()).coef;
    }
    return true;
  }
  template <class Entry>
  double coef_of(const Entry &e) const {
    if constexpr (std::is_same_v<Entry, RowEntry>)
      return rowcoefs_[size_t(e.row)];
    else
      return double(e.coef);
  }
  // Whether a float holds x exactly (NaN: no); values beyond a float's range are not
  // converted at all.
  static bool is_float_value(double x) { return std::fabs(x) <= FLT_MAX && double(float(x)) == x; }

  // The walk over the rows' terms that regroups them; it can stop at a coefficient a
  // narrow entry does not hold and go on from there into wide entries.
  template <class Index>
  struct Fill {
    Index *start;
    const int32_t *termcols;  // noted by sizing: no variable record read
    int64_t total;
    int64_t filled = 0;
    size_t row = 0;
    kvtermiter next{nullptr};  // where a stopped walk goes on in its row
    bool resume = false;

    // True when done; false when stopped at a coefficient that entries cannot hold.
    template <class Entry>
    bool run(MpsWriter &w, Entry *entries) {
      for (; row < w.rows_.size(); row++, resume = false) {
        kvlinctr *c = w.rows_[row];
        const kvtermrange vars = kvlinexpvars(c->expr);
        kvtermiter t = resume ? next : vars.begin();
        if (termcols) {
          for (; t != vars.end(); ++t) {
            const double coef = (*t).coef;
            if constexpr (std::is_same_v<Entry, NarrowEntry>) {
              if (!is_float_value(coef)) {
                next = t;
                resume = true;
                return false;
              }
            }
            if (filled >= total) w.nzr_overload();
            const Index k = --start[size_t(termcols[filled++]) + 1];
            entries[size_t(k)] = Entry{decltype(Entry::coef)(coef), c->row};
          }
        } else {
          kvtermref u;
          for (kvtermwalk walk({t, vars.end()}); walk.next(&u);) {
            if (++filled > total) w.nzr_overload();
            const Index k = --start[size_t(u.var->column) + 1];
            entries[size_t(k)] = Entry{decltype(Entry::coef)(u.coef), c->row};
          }
        }
      }
      return true;
    }
  };

  // The narrow entries filled so far as wide ones: those of column j lie from start[j + 1]
  // to the column's end.
  template <class Index>
  std::unique_ptr<WideEntry[]> widened(const NarrowEntry *narrow, const Index *start, int n, int64_t total) {
    auto wide = std::make_unique_for_overwrite<WideEntry[]>(size_t(total));
    const int32_t *counts = p_->mat.colcounts;
    Index end = 0;
    for (int j = 0; j < n; j++) {
      end += counts[j];
      for (Index k = start[size_t(j) + 1]; k < end; k++)
        wide[size_t(k)] = WideEntry{narrow[size_t(k)].coef, narrow[size_t(k)].row};
    }
    return wide;
  }

  // The COLUMNS lines of columns lo to hi - 1, whose entries begin at entries[first[j - lo]]
  // (the last ends at `total`).
  template <class Entry, class Index>
  void write_columns(ColumnsText &text, const Entry *entries, const Index *first, int lo, int hi, int64_t total) {
    static constexpr char objfield[kvtextroom] = "_OBJ_     ";
    for (int j = lo; j < hi; j++) {
      const Index from = first[size_t(j - lo)], to = j + 1 < hi ? first[size_t(j - lo) + 1] : Index(total);
      const std::string_view h = names_.kept(0, j) ? text.head.of(colname(j)) : text.head.generated(j);
      for (Index k = from; k < to; k++)
        column_line(h, text.rows[entries[size_t(k)].row], num_.mps(coef_of(entries[size_t(k)])));
      const double *coef = text.objective.at(j);
      if (coef || from == to) column_line(h, std::string_view(objfield, 10), num_.mps(coef ? *coef : 0.0));
    }
  }

  void sets() {
    if (cols_.sets.empty()) return;
    out_ << "\n\nSETS";
    for (kvlinctr *c : cols_.sets) {
      const std::string_view name = names_.set(-c->row - 2);
      out_ << (kvctrtype(c) == CT_SOS1 ? "\n S1 " : "\n S2 ") << name;
      for (const kvtermref t : kvlinexpvars(c->expr))
        entry(name, colname(t.var->column), t.coef == kvsosplaceholder ? 0.0 : t.coef);
    }
  }

  void rhs() {
    const double objk = obj_ ? kvlinexppseudo(obj_->expr, kvunitvarnum) : 0.0;
    // The section is written, empty if need be, where RANGES follows: MPS readers refuse
    // RANGES with no RHS before it.
    bool any = objk != 0;
    for (kvlinctr *c : rows_) {
      const RowForm form = row_form(c);
      any = any || form.rhs != 0 || form.type == CT_RNG;
    }
    if (!any) return;
    out_ << "\n\nRHS";
    for (kvlinctr *c : rows_) {
      const double rhs = row_form(c).rhs;
      if (rhs == 0) continue;
      out_ << "\n    _RHS_     ";
      out_.pad(rowname(c), 8);
      out_ << "  " << num_.mps(rhs);
    }
    if (objk != 0) out_ << "\n    _RHS_     _OBJ_     " << num_.mps(-objk);
  }

  void ranges() {
    if (p_->mat.nranges == 0) return;
    bool header = false;  // none when every range has an infinite side
    for (kvlinctr *c : rows_) {
      const RowForm form = row_form(c);
      if (form.type != CT_RNG) continue;
      if (!header) out_ << "\n\nRANGES";
      header = true;
      out_ << "\n    _RNG_     ";
      out_.pad(rowname(c), 8);
      out_ << "  " << num_.mps(form.rhs - form.lower);
    }
  }

  void bound(const char *type, int j, double value) {
    out_ << "\n " << type << " _BND_     ";
    out_.pad(colname(j), 8);
    out_ << "  " << num_.mps(value);
  }
  void flag(const char *type, int j) { out_ << "\n " << type << " _BND_     " << colname(j); }

  void continuous(int j, double lb, double ub) {
    if (lb == 0) {
      if (ub == 0) {
        out_ << "\n FX _BND_     ";
        out_.pad(colname(j), 8);
        out_ << "  0";
      } else if (ub != DBL_MAX) {
        bound("UP", j, ub);
      }
    } else if (lb == ub) {
      bound("FX", j, ub);
    } else if (lb == kvfreebound && ub == DBL_MAX) {
      flag("FR", j);
    } else {
      bound("LO", j, lb);
      if (ub != DBL_MAX) bound("UP", j, ub);
    }
  }

  void bounds(int j) {
    double lb = cols_.lb(j);
    const double ub = cols_.ub(j);
    if (lb == -DBL_MAX) lb = 0;
    switch (cols_.base(j)) {
      case KIND_BIN:
        flag("BV", j);
        if (lb == 0) {
          if (ub != 1) bound("UP", j, ub);
        } else {
          bound(lb == ub ? "FX" : "LO", j, lb);
        }
        break;
      case KIND_INT:
        if (ub == DBL_MAX) {
          bound("LI", j, lb);
        } else {
          bound("UI", j, ub);
          if (lb != 0) bound("LO", j, lb);
        }
        break;
      case KIND_PINT:
        bound("PI", j, cols_.limit(j));
        continuous(j, lb, ub);
        break;
      case KIND_SEC:
        if (lb > 0) {
          bound("LO", j, std::max(cols_.limit(j), lb));
          if (ub != DBL_MAX) bound("UP", j, ub);
        } else {
          bound("SC", j, ub);
          if (cols_.limit(j) != 1) bound("LO", j, cols_.limit(j));
        }
        break;
      case KIND_SINT:
        if (lb > 0) {
          bound("UI", j, ub);
          bound("LO", j, std::max(cols_.limit(j), lb));
        } else {
          bound("SI", j, ub == DBL_MAX ? 2147483647.0 : ub);
          if (cols_.limit(j) != 1) bound("LO", j, cols_.limit(j));
        }
        break;
      default:
        continuous(j, lb, ub);
        break;
    }
  }
};

// Sizes and names the matrix; the problem to write, or null when nothing is written.
kvproblem *prepare(kvexecctx *ctx, kvlinctr **obj, int generated) {
  kvproblem *p = kvcurpb(ctx);
  if (!p) return nullptr;
  *obj = kvresolveobj(p, *obj);
  kvpbmakenames(ctx, p, *obj, nullptr, generated);
  return p->mat.ncols > 0 ? p : nullptr;
}

bool has_current_output(kvexecctx *ctx) {
  int which = F_OUTPUT;
  return kvgetstreaminfo(ctx, &which, nullptr, nullptr, nullptr, nullptr) >= 1;
}

int write_problem(kvexecctx *ctx, int options, kvlinctr *obj) {
  if (options & EP_MPS)
    kvwritemps(ctx, obj, (options & EP_STRIP) ? 1 : 0, options & (EP_MAX | EP_HEX));
  else
    kvwritelp(ctx, obj, (options & EP_STRIP) ? 1 : 0, options & EP_MAX);
  return KV_ST_OK;
}

}  // namespace

void kvwritelp(kvexecctx *ctx, kvlinctr *obj, int generated, int maximise) {
  if (kvproblem *p = prepare(ctx, &obj, generated)) LpWriter(ctx, p, obj).write(maximise != 0);
}

void kvwritemps(kvexecctx *ctx, kvlinctr *obj, int generated, int options) {
  kvproblem *p = prepare(ctx, &obj, generated);
  if (!p || (!(obj && obj->expr) && p->mat.nrows == 0)) return;
  MpsWriter(ctx, p, obj, (options & EP_HEX) != 0).write((options & EP_MAX) != 0);
}

int kvexportprob(kvexecctx *ctx, int options, const char *file, kvlinctr *obj) {
  if ((file == nullptr || file[0] == 0) && has_current_output(ctx)) return write_problem(ctx, options, obj);
  std::string name = file ? file : "";
  if (!name.empty()) {
    name.resize(name.size() + 8);  // room for the default extension
    kvnormfname(name.data(), (options & EP_MPS) ? "mps" : "lp", 0);
    name.resize(std::strlen(name.c_str()));
  }
  if (kvopenfile(ctx, F_OUTPUT, name.c_str()) < 0) {
    ctx->iostatus |= IOERR_OUT;
    return KV_ST_STREAM;
  }
  write_problem(ctx, options, obj);
  return kvclosefile(ctx, F_OUTPUT | KVST_FORCE) != 0 ? KV_ST_STREAM : KV_ST_OK;
}

// ---- Internal functions: the first argument on top ----

namespace {

// Completes the operands of 89 to 92 to those of 88 (options on top, then the file,
// the objective deepest): 4 without room.
int export_with(kvexecctx *ctx, int given, int options, const char *file, kvlinctr *obj) {
  if (ctx->sp + (3 - given) >= ctx->stackend) return KV_ST_NOSTACK;
  ctx->sp -= given;
  return kvexportprob(ctx, options, file, obj);
}

const char *text_at(const kvexecctx *ctx, int offset) { return static_cast<const char *>(ctx->sp[offset].p); }

kvlinctr *own_objective() { return reinterpret_cast<kvlinctr *>(uintptr_t{1}); }

}  // namespace

int kvifexportprob(kvexecctx *ctx) {
  const int options = static_cast<int>(ctx->sp[0].i);
  const char *file = text_at(ctx, -1);
  auto *obj = static_cast<kvlinctr *>(ctx->sp[-2].p);
  ctx->sp -= 3;
  return kvexportprob(ctx, options, file, obj);
}

int kvifexportdef(kvexecctx *ctx) { return export_with(ctx, 0, 0, nullptr, own_objective()); }

int kvifexportfile(kvexecctx *ctx) { return export_with(ctx, 1, 0, text_at(ctx, 0), own_objective()); }

int kvifexportfileobj(kvexecctx *ctx) {
  return export_with(ctx, 2, 0, text_at(ctx, 0), static_cast<kvlinctr *>(ctx->sp[-1].p));
}

int kvifexportopts(kvexecctx *ctx) {
  return export_with(ctx, 2, static_cast<int>(ctx->sp[0].i), text_at(ctx, -1), own_objective());
}

int kvexportoptions(const char *letters) {
  int options = 0;
  for (const char *c = letters ? letters : ""; *c; c++) {
    switch (*c) {
      case 'p':
        options |= EP_MAX;
        break;
      case 'm':
        options |= EP_MPS;
        break;
      case 's':
        options |= EP_STRIP;
        break;
      case 'x':
        options |= EP_HEX;
        break;
      default:
        break;
    }
  }
  return options;
}

int kvniexportprob(kvexecctx *ctx, const char *letters, const char *file, kvlinctr *obj) {
  return kvexportprob(ctx, kvexportoptions(letters), file, obj);
}

KAVRI_EXPORT int KVDAexportprob(kvmodel *model, const char *letters, const char *file, kvlinctr *obj) {
  if (!model || model->runctx) return KV_ST_REPORTED;
  kvexecctx ctx;
  kvinittmpctx(&ctx, model);
  int status = kvloadsavedpb(&ctx) == KV_ST_OK ? kvniexportprob(&ctx, letters, file, obj) : KV_ST_REPORTED;
  kvendctx(&ctx);
  return status;
}
