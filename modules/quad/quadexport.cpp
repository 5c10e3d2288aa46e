// exportprob with a qexp objective: the runtime writes the problem without objective into
// a temporary file, which is copied line by line to the target with the objective
// inserted: in MPS its row, its linear coefficients in COLUMNS, its constant in RHS and a
// QUADOBJ section before ENDATA; in LP the objective with its quadratic part in brackets.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kvda_lpname.h"
#include "quadmod.h"

namespace {

constexpr int kLineSize = 1024;
constexpr int kMaximise = 1, kMps = 2, kStrip = 4, kHex = 8;

// ---- Numbers: the model's real format, or the double's bytes in hexadecimal ----

struct qnumber {
  char text[256];
};

// The 8 bytes of x, the highest first, as "0x" and 16 digits (qfmthex).
qnumber qfmthex(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  qnumber n{};
  static constexpr char digits[] = "0123456789abcdef";
  n.text[0] = '0';
  n.text[1] = 'x';
  for (int i = 0; i < 16; ++i) n.text[2 + i] = digits[(bits >> (60 - 4 * i)) & 0xf];
  return n;
}

// The model's real format (qfmtreal).
qnumber qfmtreal(kvexecctx *ctx, double x) {
  qnumber n{};
  if (kvmod_ni()->fmtreal(ctx, n.text, 255, nullptr, x) < 0) n.text[0] = 0;
  return n;
}

// Texts of reals already formatted: an objective repeats few coefficients, and formatting
// one costs more than the rest of its line. Two slots per hash keep two coefficients
// that meet on one hash, which a run in column order would otherwise format by turns.
class qrealtexts {
 public:
  explicit qrealtexts(kvexecctx *ctx) : ctx_(ctx), slots_(new (std::nothrow) slot[kSlots]()) {}

  std::string_view text(double x) {
    const uint64_t bits = bitsof(x);
    slot *s = slots_ ? &slots_[indexof(bits)] : nullptr;
    if (s) {
      if (s[0].len > 0 && s[0].bits == bits) return {s[0].text, static_cast<size_t>(s[0].len)};
      if (s[1].len > 0 && s[1].bits == bits) return {s[1].text, static_cast<size_t>(s[1].len)};
    }
    last_ = qfmtreal(ctx_, x);
    const size_t n = std::strlen(last_.text);
    if (s && n > 0 && n < sizeof s->text) {
      s[1] = s[0];  // the older of the two goes
      s[0].bits = bits;
      s[0].len = static_cast<int>(n);
      std::memcpy(s[0].text, last_.text, n);
    }
    return {last_.text, n};
  }

  // Asks for x's slots ahead of text(x): the table outgrows the first caches, and a run of
  // coefficients in column order reads it at random.
  void prefetch(double x) const {
    if (!slots_) return;
    const slot *s = &slots_[indexof(bitsof(x))];
    __builtin_prefetch(s);
    __builtin_prefetch(s + 1);
  }

 private:
  static constexpr int kBits = 11;
  static constexpr size_t kSlots = size_t{2} << kBits;
  struct alignas(64) slot {
    uint64_t bits;
    int len;  // 0: empty
    char text[52];
  };
  static uint64_t bitsof(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
  }
  // The first of the two slots of bits.
  static size_t indexof(uint64_t bits) { return ((bits * 0x9e3779b97f4a7c15ull) >> (64 - kBits)) * 2; }
  kvexecctx *ctx_;
  std::unique_ptr<slot[]> slots_;
  qnumber last_;
};

// ---- The copy from the temporary file to the target ----

// Copies n bytes with at most two loads and stores of a word: the texts of an objective's
// lines (names, numbers, signs) are short, and a call to memcpy for each cost more than
// the rest of the line's composing.
inline void copyshort(char *to, const char *from, size_t n) {
  auto pair = [to, from, n]<class Word>(Word) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
  };
  if (n > 16)
    std::memcpy(to, from, n);
  else if (n >= 8)
    pair(uint64_t{});
  else if (n >= 4)
    pair(uint32_t{});
  else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Whether the n bytes at a and b are the same, names being short: two overlapping word
// loads instead of a call.
inline bool samebytes(const char *a, const char *b, size_t n) {
  auto same = [a, b]<class Word>(Word, size_t at) {
    Word x, y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return x == y;
  };
  if (n >= 8 && n <= 16) return same(uint64_t{}, 0) && same(uint64_t{}, n - 8);
  if (n >= 4 && n < 8) return same(uint32_t{}, 0) && same(uint32_t{}, n - 4);
  if (n > 16) return std::memcmp(a, b, n) == 0;
  for (size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}
inline bool sametext(std::string_view a, std::string_view b) {
  return a.size() == b.size() && samebytes(a.data(), b.data(), a.size());
}
// Whether a line is a line end alone (the end of a section).
inline bool isendline(std::string_view line) { return line.size() == 1 && line[0] == '\n'; }

// Reads the temporary file and writes the target, remembering a failed write. Lines are
// cut from large blocks read in one go, and the output gathers in a large block written
// in one go: most of the file is copied unchanged, and a call to the runtime per line, or
// a write of the stream's small buffer at a time, would cost more than its export.
class qcopier {
 public:
  // Without the large blocks the copy goes through small ones.
  explicit qcopier(kvexecctx *ctx)
      : ctx_(ctx),
        ni_(kvmod_ni()),
        blockheap_(new (std::nothrow) char[kBlockSize]),
        outheap_(new (std::nothrow) char[kOutSize]),
        block_(blockheap_ ? blockheap_.get() : blocksmall_),
        blocksize_(blockheap_ ? kBlockSize : sizeof blocksmall_),
        out_(outheap_ ? outheap_.get() : outsmall_),
        outsize_(outheap_ ? kOutSize : sizeof outsmall_) {}

  // The next line (at most kLineSize - 1 bytes, as fgets cuts them), false at the end of
  // the input. A line that lies whole in the block is viewed there, not copied.
  bool read() {
    const size_t avail = std::min(blockend_ - blockpos_, static_cast<size_t>(kLineSize - 1));
    const char *start = block_ + blockpos_;
    if (const auto *end = static_cast<const char *>(std::memchr(start, '\n', avail))) {
      const size_t take = static_cast<size_t>(end - start) + 1;
      blockpos_ += take;
      view_ = {start, take};
      return true;
    }
    int length = 0;
    while (length < kLineSize - 1) {
      if (blockpos_ == blockend_ && !refill()) break;
      const size_t room = static_cast<size_t>(kLineSize - 1 - length);
      const size_t part = std::min(room, blockend_ - blockpos_);
      const char *from = block_ + blockpos_;
      const auto *end = static_cast<const char *>(std::memchr(from, '\n', part));
      const size_t take = end ? static_cast<size_t>(end - from) + 1 : part;
      std::memcpy(line_ + length, from, take);
      length += static_cast<int>(take);
      blockpos_ += take;
      if (end) break;
    }
    line_[length] = 0;
    view_ = {line_, static_cast<size_t>(length)};
    return length > 0;
  }
  std::string_view view() const { return view_; }
  // The line as a C string.
  const char *line() {
    if (view_.data() != line_) {
      std::memcpy(line_, view_.data(), view_.size());
      line_[view_.size()] = 0;
      view_ = {line_, view_.size()};
    }
    return line_;
  }
  bool lineis(std::string_view text) const { return view_ == text; }
  bool lineempty() const { return view_.empty() || isendline(view_); }

  // The whole line that starts `at` bytes into the block read ahead, as read() would cut
  // it; empty when it does not lie whole in the block (read() then joins its pieces).
  std::string_view wholelineahead(size_t at) const {
    const char *start = block_ + blockpos_ + at;
    const size_t avail = std::min(blockend_ - blockpos_ - at, static_cast<size_t>(kLineSize - 1));
    const auto *end = static_cast<const char *>(std::memchr(start, '\n', avail));
    return end ? std::string_view(start, static_cast<size_t>(end - start) + 1) : std::string_view();
  }
  // Makes the line seen with wholelineahead(0) the line read.
  void takeahead(std::string_view line) {
    view_ = line;
    blockpos_ += line.size();
  }
  // Copies the first n bytes read ahead, whole lines seen with wholelineahead(), in one go.
  void copyahead(size_t n) {
    writebytes(block_ + blockpos_, n);
    blockpos_ += n;
  }

  void writebytes(const char *bytes, size_t n) {
    if (n > outsize_ - outlen_) flush();
    if (n >= outsize_) {
      write(bytes, n);
      return;
    }
    std::memcpy(out_ + outlen_, bytes, n);
    outlen_ += n;
  }
  void writeline() { writebytes(view_.data(), view_.size()); }
  // Room for n bytes at the end of the output, to be filled and then taken with
  // commit(n); null when n bytes do not fit in the output block.
  char *reserve(size_t n) {
    if (n > outsize_ - outlen_) flush();
    return n <= outsize_ - outlen_ ? out_ + outlen_ : nullptr;
  }
  void commit(size_t n) { outlen_ += n; }
  // Writes the texts as bytes, composed in the output block in one go when they fit:
  // their total length.
  template <class... Texts>
  int put(Texts... texts) {
    const std::string_view parts[] = {std::string_view(texts)...};
    size_t n = 0;
    for (std::string_view t : parts) n += t.size();
    if (char *out = reserve(n)) {
      for (std::string_view t : parts) {
        copyshort(out, t.data(), t.size());
        out += t.size();
      }
      commit(n);
    } else {
      for (std::string_view t : parts) writebytes(t.data(), t.size());
    }
    return static_cast<int>(n);
  }
  // Copies lines up to and including the first for which stop() holds; false when the
  // input ended first.
  template <class Stop>
  bool copyuntil(Stop stop) {
    while (read()) {
      writeline();
      if (stop()) return true;
    }
    return false;
  }
  // Copies lines up to and including the empty one, whole runs of the block at once: the
  // sections copied unchanged hold most of the file.
  bool copyuntilempty() {
    for (;;) {
      size_t run = 0;
      for (std::string_view line; !(line = wholelineahead(run)).empty(); run += line.size()) {
        if (isendline(line)) {
          copyahead(run + 1);
          view_ = "\n";
          return true;
        }
      }
      copyahead(run);
      if (!read()) return false;
      writeline();
      if (lineempty()) return true;
    }
  }
  // Copies the rest of the input unchanged, block by block.
  void copyrest() {
    do writebytes(block_ + blockpos_, blockend_ - blockpos_);
    while (refill());
  }
  // Hands the gathered output to the runtime.
  void flush() {
    write(out_, outlen_);
    outlen_ = 0;
  }
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kBlockSize = size_t{1} << 16, kOutSize = size_t{1} << 18;

  bool refill() {
    const int n = ni_->read_bytes(ctx_, block_, static_cast<unsigned>(blocksize_));
    blockpos_ = 0;
    blockend_ = n > 0 ? static_cast<size_t>(n) : 0;
    return blockend_ > 0;
  }
  void write(const char *bytes, size_t n) {
    if (n > 0 && ni_->write_bytes(ctx_, bytes, static_cast<int>(n)) != 0) failed_ = true;
  }

  kvexecctx *ctx_;
  const kvnitable *ni_;
  char line_[kLineSize] = {};
  std::string_view view_;
  std::unique_ptr<char[]> blockheap_, outheap_;
  char blocksmall_[8192], outsmall_[8192];
  char *block_;
  size_t blocksize_;
  char *out_;
  size_t outsize_;
  size_t blockpos_ = 0, blockend_ = 0;
  size_t outlen_ = 0;
  bool failed_ = false;
};

// The objective in key order: its constant, then its linear and its quadratic terms.
struct qobjective {
  double constant = 0.0;
  const qterm *linear = nullptr;  // first linear term, or null
  const qterm *quad = nullptr;    // first quadratic term, or null
  int nlinear = 0;
};

qobjective splitobjective(const qexprec *e) {
  qobjective o;
  const qterm *t = e->head;
  if (t && qisconst(t) && !qisquad(t)) {
    o.constant = t->coef;
    t = t->next;
  }
  if (t && !qisquad(t)) o.linear = t;
  for (; t && !qisquad(t); t = t->next) ++o.nlinear;
  o.quad = t;
  return o;
}

const char *colname(kvexecctx *ctx, const kvmpvar *v) {
  const kvnitable *ni = kvmod_ni();
  const char *name = ni->getmatname(ctx, 0, ni->getvarnum(ctx, const_cast<kvmpvar *>(v)));
  return name ? name : "";
}

// Column names as the runtime's LP file writes them: a name from an identifier in its LP
// form where it needs one (kvda_lpname.h). Generated names never do, so they are checked
// only when the runtime's file says that names come from identifiers. Two forms made
// here can be in use at once (a product's two names), each in its own slot.
class qlpnames {
 public:
  qlpnames(kvexecctx *ctx, bool identifiers) : ctx_(ctx), identifiers_(identifiers) {}
  std::string_view of(const kvmpvar *v, int slot = 0) {
    const std::string_view name = colname(ctx_, v);
    if (!identifiers_ || !kvlpname_needsform(name.data(), name.size())) return name;
    std::string &form = forms_[slot];
    form.resize(3 * name.size());
    form.resize(kvlpname_form(name.data(), name.size(), form.data()));
    return form;
  }
  // Whether name is a form made here (valid until the next one in its slot).
  bool made(std::string_view name) const { return name.data() == forms_[0].data() || name.data() == forms_[1].data(); }

 private:
  kvexecctx *ctx_;
  bool identifiers_;
  std::string forms_[2];
};

// ---- MPS ----

struct qobjitem {
  int32_t column;
  double coef;
};

// The objective's linear terms in column order, read once from the first to the last: the
// terms as they stand when they come in that order already (the usual case; only their
// columns are listed), otherwise a sorted copy of them. A copy of every term cost more in
// fresh pages than the sort it serves.
class qobjcolumns {
 public:
  // How many terms ahead a coefficient is shown (aheadcoef).
  static constexpr size_t kAhead = 8;

  // 0, or KV_ST_REPORTED when the terms could not be listed.
  int init(kvexecctx *ctx, const qobjective &o) {
    const kvnitable *ni = kvmod_ni();
    try {
      columns_.reserve(static_cast<size_t>(o.nlinear));
      for (const qterm *t = o.linear; t && !qisquad(t); t = t->next) columns_.push_back(ni->getvarnum(ctx, t->v2));
      if (static_cast<int>(columns_.size()) != o.nlinear) return qfail(ctx, "Qexp: Internal error.\n");
      if (std::is_sorted(columns_.begin(), columns_.end())) {
        term_ = ahead_ = o.linear;
        for (size_t k = 0; k < kAhead && k + 1 < size(); ++k) ahead_ = ahead_->next;
        return KV_ST_OK;
      }
      sorted_.reserve(size());
      const qterm *t = o.linear;
      for (size_t k = 0; k < size(); ++k, t = t->next) sorted_.push_back({columns_[k], t->coef});
    } catch (const std::bad_alloc &) {
      return qoutofmemory(ctx);
    }
    std::sort(sorted_.begin(), sorted_.end(), [](const qobjitem &a, const qobjitem &b) { return a.column < b.column; });
    return KV_ST_OK;
  }
  bool done() const { return next_ == size(); }
  int32_t column() const { return inplace() ? columns_[next_] : sorted_[next_].column; }
  double coef() const { return inplace() ? term_->coef : sorted_[next_].coef; }
  // The coefficient kAhead terms on, or null past the last term.
  const double *aheadcoef() const {
    if (next_ + kAhead >= size()) return nullptr;
    return inplace() ? &ahead_->coef : &sorted_[next_ + kAhead].coef;
  }
  void advance() {
    ++next_;
    if (!inplace()) return;
    term_ = term_->next;
    if (next_ + kAhead < size()) ahead_ = ahead_->next;
  }

 private:
  size_t size() const { return columns_.size(); }
  // Whether the terms are read where they stand (no sorted copy was made).
  bool inplace() const { return sorted_.empty(); }
  std::vector<int32_t> columns_;  // in the terms' order
  std::vector<qobjitem> sorted_;  // when that order is not the columns'
  const qterm *term_ = nullptr, *ahead_ = nullptr;
  size_t next_ = 0;
};

// "_C" and a column's number from 1, as the runtime names a column with no name of its
// own; for the column after the one before, made by adding one to the text before.
class qgeneratedname {
 public:
  std::string_view of(int column) {
    if (column_ >= 0 && column == column_ + 1)
      addone();
    else
      len_ = static_cast<size_t>(
          std::to_chars(text_ + 2, text_ + sizeof text_, static_cast<unsigned>(column) + 1u).ptr - text_);
    column_ = column;
    return {text_, len_};
  }

 private:
  void addone() {
    size_t k = len_;
    for (; k > 2 && text_[k - 1] == '9'; --k) text_[k - 1] = '0';
    if (k > 2) {
      ++text_[k - 1];
    } else {  // all nines: a 1 in front of as many zeros and one more
      text_[2] = '1';
      text_[len_++] = '0';
    }
  }
  char text_[16] = {'_', 'C'};
  size_t len_ = 2;
  int column_ = -1;
};

// The names of the columns read so far in COLUMNS, kept for QUADOBJ: asking the runtime
// would make it build and keep a name for each column. As long as every name reads as the
// runtime's generated name of its column, none is stored: they are made again when asked.
class qcolumnnames {
 public:
  // How many names are to come (most columns are the objective's): the room taken should
  // they be stored.
  void expect(size_t n) { expected_ = n; }
  // The next column's name; false when out of memory (no name is kept then).
  bool keep(std::string_view name) {
    try {
      if (!stored_ && sametext(name, pattern_.of(static_cast<int>(count_)))) {
        ++count_;
        return true;
      }
      if (!stored_) storeall();
      names_.append(name);
      ends_.push_back(static_cast<uint32_t>(names_.size()));
      ++count_;
      return true;
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  // The name of a column read so far, made in `made` when it is a generated one; empty
  // when the column was not read.
  std::string_view name(int column, qgeneratedname &made) const {
    if (column < 0 || static_cast<size_t>(column) >= count_) return {};
    if (!stored_) return made.of(column);
    const size_t k = static_cast<size_t>(column);
    const uint32_t start = k > 0 ? ends_[k - 1] : 0;
    return std::string_view(names_).substr(start, ends_[k] - start);
  }

 private:
  // From now on every name is stored: those read so far are made again first.
  void storeall() {
    ends_.reserve(std::max(expected_, count_ + 1));
    // Room for names of up to 16 bytes: the pages not written are never touched, and
    // growing by copies went over the names already kept again and again.
    names_.reserve(std::max(expected_, count_ + 1) * 16);
    qgeneratedname made;
    for (size_t k = 0; k < count_; ++k) {
      names_.append(made.of(static_cast<int>(k)));
      ends_.push_back(static_cast<uint32_t>(names_.size()));
    }
    stored_ = true;
  }
  qgeneratedname pattern_;
  bool stored_ = false;
  size_t count_ = 0, expected_ = 0;
  std::string names_;
  std::vector<uint32_t> ends_;
};

class qmpswriter {
 public:
  qmpswriter(kvexecctx *ctx, qcopier &io, bool hex) : ctx_(ctx), io_(io), hex_(hex), reals_(ctx) {}

  std::string_view number(double x) {
    if (!hex_) return reals_.text(x);
    hexbuf_ = qfmthex(x);
    return hexbuf_.text;
  }

  // The objective's coefficient of column `column` named `name`.
  void objline(std::string_view name, double coef) { entryline(name, "_OBJ_", number(coef), ""); }

  // COLUMNS with the objective's lines: 0, or KV_ST_REPORTED when the section could not be
  // completed (the output ends there).
  int mergeobjcols(const qobjective &o) {
    qobjcolumns items;
    if (const int st = items.init(ctx_, o)) return st;
    keepnames_ = o.quad != nullptr;
    if (keepnames_) names_.expect(static_cast<size_t>(o.nlinear));
    return copycolumns(items);
  }

  void quadobj(const qterm *t) {
    std::string_view before = "QUADOBJ\n";
    for (; t; t = t->next) {
      const double coef = t->v1 == t->v2 ? 2 * t->coef : t->coef;
      const std::string_view first = columnname(t->v1, firstname_);
      entryline(first, t->v1 == t->v2 ? first : columnname(t->v2, secondname_), number(coef), before);
      before = "";
    }
    io_.put(before, "\n");  // an empty section still has its header
  }

 private:
  void keepname(std::string_view entry) {
    if (keepnames_ && !names_.keep(entry)) keepnames_ = false;
  }
  // A column's name, made in `made` when it is a generated one.
  std::string_view columnname(const kvmpvar *v, qgeneratedname &made) {
    if (keepnames_) {
      const std::string_view kept = names_.name(kvmod_ni()->getvarnum(ctx_, const_cast<kvmpvar *>(v)), made);
      if (!kept.empty()) return kept;
    }
    return colname(ctx_, v);
  }

  // The column name of an entry line: from its fifth character to the next space.
  static std::string_view entryname(std::string_view line) {
    if (line.size() < 5) return {};
    const std::string_view rest = line.substr(4);
    return rest.substr(0, namelength(rest));
  }
  // The bytes before the first space or line end, found 8 bytes at a time: a byte loop
  // over every new column's name was a tenth of the merge.
  static size_t namelength(std::string_view text) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    // The high bit of each zero byte of w, and possibly of bytes above the first one.
    auto zerobytes = [](uint64_t w) { return (w - ones) & ~w & highs; };
    size_t n = 0;
    for (; n + 8 <= text.size(); n += 8) {
      uint64_t w;
      std::memcpy(&w, text.data() + n, sizeof w);
      if (const uint64_t stops = zerobytes(w ^ (ones * ' ')) | zerobytes(w ^ (ones * '\n')))
        return n + static_cast<size_t>(__builtin_ctzll(stops) / 8);
    }
    while (n < text.size() && text[n] != ' ' && text[n] != '\n') ++n;
    return n;
  }
  // Whether entryname(line) is name, without scanning the line: most lines repeat the
  // column of the line before.
  static bool entryis(std::string_view line, std::string_view name) {
    if (line.size() < 5) return name.empty();
    const std::string_view rest = line.substr(4);
    const size_t n = name.size();
    return rest.size() >= n && samebytes(rest.data(), name.data(), n) &&
           (rest.size() == n || rest[n] == ' ' || rest[n] == '\n');
  }
  // Whether an entry line, its column's name namesize bytes long, is the runtime's stand-in
  // for a column in no row: "_OBJ_" 0.
  static bool isplaceholder(std::string_view line, size_t namesize) {
    std::string_view rest = line.substr(std::min(line.size(), 4 + namesize));
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    return rest.size() >= 6 && samebytes(rest.data(), "_OBJ_ ", 6);
  }

  // "    %-8s  %-8s  %s\n" after `before`, composed in the output block: the objective
  // adds one such line per term.
  void entryline(std::string_view first, std::string_view second, std::string_view value, std::string_view before) {
    auto padded = [](size_t n) { return std::max<size_t>(n, 8); };
    const size_t n = before.size() + 4 + padded(first.size()) + 2 + padded(second.size()) + 2 + value.size() + 1;
    // The slack lets each field be padded with one fixed-size store of spaces.
    char *out = io_.reserve(n + kFieldSlack);
    if (!out) {
      static constexpr std::string_view spaces = "        ";
      auto padding = [](std::string_view name) { return spaces.substr(0, name.size() < 8 ? 8 - name.size() : 0); };
      io_.put(before, "    ", first, padding(first), "  ", second, padding(second), "  ", value, "\n");
      return;
    }
    char *p = out;
    auto text = [&p](std::string_view t) {
      copyshort(p, t.data(), t.size());
      p += t.size();
    };
    // The name, then spaces up to its width of at least 8 and two more.
    auto field = [&](std::string_view name) {
      std::memset(p, ' ', kFieldSlack);
      copyshort(p, name.data(), name.size());
      p[name.size()] = ' ';
      p[name.size() + 1] = ' ';
      p += padded(name.size()) + 2;
    };
    text(before);
    std::memcpy(p, "    ", 4);
    p += 4;
    field(first);
    field(second);
    text(value);
    *p++ = '\n';
    io_.commit(static_cast<size_t>(p - out));
  }
  static constexpr size_t kFieldSlack = 16;

  int copycolumns(qobjcolumns &items) {
    int group = -1;
    std::string name;
    bool ended = false;  // the empty line that ends the section was read
    if (!io_.read()) return qfail(ctx_, "Qexp: Internal error.\n");
    while (!items.done()) {
      if (io_.lineempty()) {
        ended = true;
        break;
      }
      if (group < 0 || !entryis(io_.view(), name)) {
        const std::string_view entry = entryname(io_.view());
        ++group;
        name.assign(entry);
        keepname(entry);
        if (items.column() == group) {
          if (const double *ahead = hex_ ? nullptr : items.aheadcoef()) reals_.prefetch(*ahead);
          objline(name, items.coef());
          items.advance();
          // A column in no row has only a placeholder line: the objective line replaces it.
          if (isplaceholder(io_.view(), name.size())) {
            if (!io_.read()) return finishcolumns(items, false);
            continue;
          }
        }
      }
      io_.writeline();
      if (!copysamecolumn(name)) return finishcolumns(items, false);
    }
    return finishcolumns(items, true, ended);
  }

  // Copies the whole lines of the block that follow in column `name` as one span (the
  // objective has nothing to add inside a column), then reads the line after them: false
  // at the end of the input.
  bool copysamecolumn(std::string_view name) {
    size_t run = 0;
    std::string_view line;
    while (!(line = io_.wholelineahead(run)).empty() && !isendline(line) && entryis(line, name)) run += line.size();
    io_.copyahead(run);
    if (line.empty()) return io_.read();
    io_.takeahead(line);
    return true;
  }

  // Writes the items left over, then the line read last.
  int finishcolumns(qobjcolumns &items, bool haveline, bool ended = false) {
    const kvnitable *ni = kvmod_ni();
    for (; !items.done(); items.advance()) {
      const char *name = ni->getmatname(ctx_, 0, items.column());
      objline(name ? name : "", items.coef());
    }
    if (haveline) io_.writeline();
    sectionended_ = ended || (haveline && io_.lineempty());
    return haveline ? KV_ST_OK : qfail(ctx_, "Qexp: Internal error.\n");
  }

 public:
  // Whether the line written last is the empty line that ends COLUMNS.
  bool sectionended() const { return sectionended_; }

 private:
  bool sectionended_ = false;
  bool keepnames_ = false;
  qcolumnnames names_;
  qgeneratedname firstname_, secondname_;  // a QUADOBJ line's names when generated
  kvexecctx *ctx_;
  qcopier &io_;
  bool hex_;
  qrealtexts reals_;
  qnumber hexbuf_;
};

int qwritemps(kvexecctx *ctx, qcopier &io, const qobjective &o, int options) {
  qmpswriter mps(ctx, io, options & kHex);
  if (!io.copyuntil([&] { return !io.view().starts_with('*'); })) return KV_ST_OK;
  if (options & kMaximise) io.put("OBJSENSE\n MAXIMIZE\n");
  if (!io.read()) return KV_ST_OK;
  io.writeline();
  io.put(" N  _OBJ_\n");
  if (!io.copyuntilempty()) return KV_ST_OK;
  if (!io.read()) return KV_ST_OK;
  io.writeline();  // COLUMNS
  if (o.nlinear > 0) {
    if (const int st = mps.mergeobjcols(o)) return st;
    if (!mps.sectionended() && !io.copyuntilempty()) return KV_ST_OK;
  } else if (!io.copyuntilempty()) {
    return KV_ST_OK;
  }
  bool more = io.read();
  if (more && io.lineis("SETS\n")) {
    io.writeline();
    io.copyuntilempty();
    more = io.read();
  }
  const bool hasconstant = o.constant != 0.0 || std::isnan(o.constant);
  if (more && io.lineis("RHS\n")) {
    io.writeline();
    if (hasconstant) io.put("    _RHS_     _OBJ_     ", mps.number(-o.constant), "\n");
    io.copyuntilempty();
    more = io.read();
  } else if (hasconstant) {
    io.put("RHS\n    _RHS_     _OBJ_     ", mps.number(-o.constant), "\n\n");
  }
  // QUADOBJ goes last, before ENDATA: the readers stop at a section after it.
  for (; more; more = io.read()) {
    if (io.lineis("ENDATA\n") || io.lineis("ENDATA")) break;
    io.writeline();
  }
  if (o.quad) mps.quadobj(o.quad);
  if (more) io.writeline();
  io.copyrest();
  return KV_ST_OK;
}

// ---- LP ----

// "Maximize" or "Minimize" and the objective, in place of the runtime's stand-in: its
// linear terms, then the stand-in's columns it does not name (`unnamed`, with a zero
// coefficient), then its quadratic part. Each column's name is asked of the runtime as its
// term comes: a list of them all, made first, cost more in fresh pages than the calls do.
void lpobjective(kvexecctx *ctx, qcopier &io, qlpnames &names, const qobjective &o,
                 const std::vector<std::string_view> &unnamed, bool maximise) {
  qrealtexts reals(ctx);
  io.put(maximise ? "Maximize\n " : "Minimize\n ");
  const qterm *quad = o.quad;
  const size_t nlinear = static_cast<size_t>(o.nlinear), nlin = nlinear + unnamed.size();
  // Whether linear term k, a term of the objective, is negative (the unnamed are zero).
  const qterm *t = o.linear;  // linear term k while term k is written
  auto nextnegative = [&](size_t k) { return k < nlinear && t->coef < 0; };
  int w = 1;
  const bool hasconstant = o.constant != 0.0 || std::isnan(o.constant);
  if (hasconstant) {
    w += io.put(reals.text(o.constant));
    if (nlin == 0 && !quad) {
      io.put("\n");
      return;
    }
    w += io.put(nextnegative(0) ? " - " : " + ");
  } else if (nextnegative(0)) {
    w += io.put("-");
  }
  for (size_t k = 0; k < nlin; ++k) {
    if (w > 75) {
      io.put("\n");
      w = 0;
    }
    double a = 0.0;
    std::string_view name;
    if (k < nlinear) {
      a = std::fabs(t->coef);
      name = names.of(t->v2);
      t = t->next;
    } else {
      name = unnamed[k - nlinear];
    }
    w += a == 1.0 ? io.put(name) : io.put(reals.text(a), " ", name);
    if (k + 1 == nlin && !quad) {
      io.put("\n");
      return;
    }
    w += io.put(nextnegative(k + 1) ? " - " : " + ");
  }
  int before = io.put(quad->coef < 0 ? "[ - " : "[ ");
  for (const qterm *q = quad; q; q = q->next) {
    w += before;
    if (w > 75) {
      io.put("\n");
      w = 0;
    }
    const double d = std::fabs(2 * q->coef);
    const std::string_view n1 = names.of(q->v1, 0);
    const bool square = q->v1 == q->v2;
    const std::string_view n2 = square ? n1 : names.of(q->v2, 1);
    if (d == 1.0)
      w += square ? io.put(n1, "^2") : io.put(n1, " * ", n2);
    else
      w += square ? io.put(reals.text(d), " ", n1, "^2") : io.put(reals.text(d), " ", n1, " * ", n2);
    before = q->next ? io.put(q->next->coef < 0 ? " - " : " + ") : 0;
  }
  io.put(" ] / 2\n");
}

// The names of a stand-in objective's lines, up to the empty line that ends it: the
// runtime declares there, as "0 NAME", the columns that no row uses.
std::vector<std::string> standinnames(qcopier &io) {
  std::vector<std::string> names;
  while (io.read() && !io.lineempty()) {
    const char *p = io.line();
    while (*p) {
      p += std::strspn(p, " \n");
      const size_t n = std::strcspn(p, " \n");
      const std::string_view token(p, n);
      if (n > 0 && token != "+" && token != "0") names.emplace_back(token);
      p += n;
    }
  }
  return names;
}

// The stand-in's names that the objective does not name, in the stand-in's order.
std::vector<std::string_view> unnamedof(qlpnames &names, const qobjective &o, const std::vector<std::string> &standin) {
  std::vector<std::string_view> unnamed;
  if (standin.empty()) return unnamed;
  std::unordered_set<std::string_view> named;
  std::deque<std::string> forms;  // the forms made, which the next name's would overwrite
  auto add = [&](const kvmpvar *v) {
    std::string_view name = names.of(v);
    if (names.made(name)) name = forms.emplace_back(name);
    named.insert(name);
  };
  const qterm *t = o.linear;
  for (int k = 0; k < o.nlinear; ++k, t = t->next) add(t->v2);
  for (const qterm *q = o.quad; q; q = q->next) {
    add(q->v1);
    add(q->v2);
  }
  for (const std::string &name : standin)
    if (named.insert(name).second) unnamed.push_back(name);
  return unnamed;
}

// The runtime's first line when its names come from identifiers.
constexpr std::string_view kIdentifierNames = "\\ Using Dunvar-MP extensions\n";

int qwritelp(kvexecctx *ctx, qcopier &io, const qobjective &o, bool maximise) {
  bool identifiers = false;
  while (io.read()) {
    identifiers = identifiers || io.lineis(kIdentifierNames);
    const bool nothing = std::strncmp(io.line(), "\\ No objective defined", 22) == 0;
    // Columns in no row make the runtime write a zero objective over them instead: those
    // that the quadratic objective does not name stay declared with a zero coefficient.
    const bool standin = io.lineis("Minimize\n");
    if (nothing || standin) {
      qlpnames lpnames(ctx, identifiers);
      bool endline = false;
      std::vector<std::string> names;  // outlives the views of the unnamed
      std::vector<std::string_view> unnamed;
      if (standin) {
        names = standinnames(io);
        unnamed = unnamedof(lpnames, o, names);
        endline = io.lineempty();
      }
      lpobjective(ctx, io, lpnames, o, unnamed, maximise);
      if (endline) io.writeline();
      io.copyrest();
      return KV_ST_OK;
    }
    if (io.lineis("Subject To\n")) break;  // no objective to replace: nothing inserted
    io.writeline();
  }
  if (io.lineis("Subject To\n")) {
    io.writeline();
    io.copyrest();
  }
  return KV_ST_OK;
}

// ---- exportprob ----

// The runtime's option letters: m, s, x in that order.
std::string optionletters(int options) {
  std::string letters;
  if (options & kMps) letters += 'm';
  if (options & kStrip) letters += 's';
  if (options & kHex) letters += 'x';
  return letters;
}

// Sorts the pointers and drops repeats: variables made in order lie in memory in order, so
// the list is often two ascending runs (the linear terms' variables, then the quadratic
// terms'), which one merge sorts.
kvmpvar **sortunique(kvmpvar **begin, kvmpvar **end) {
  kvmpvar **split = std::is_sorted_until(begin, end);
  if (std::is_sorted(split, end))
    std::inplace_merge(begin, split, end);
  else
    std::sort(begin, end);
  return std::unique(begin, end);
}

// The linear terms' variables, to pass over the quadratic terms' variables that repeat
// them: in the usual objective each variable has its linear term and its square, and a
// list without the repeats is one ascending run that needs no merge. A variable before
// the last one met, or any when the linear ones are not in ascending order, counts as
// new, and sortunique drops the repeats left.
class qlinearvars {
 public:
  qlinearvars(kvmpvar *const *begin, kvmpvar *const *end)
      : ascending_(std::is_sorted(begin, end)), first_(begin), second_(begin), end_(end) {}
  // Whether v, a quadratic term's first (or second) variable, is one of them.
  bool repeated(const kvmpvar *v, bool second) {
    if (!ascending_) return false;
    kvmpvar *const *&at = second ? second_ : first_;
    while (at != end_ && std::less<const kvmpvar *>()(*at, v)) ++at;
    return at != end_ && *at == v;
  }

 private:
  bool ascending_;
  kvmpvar *const *first_, *const *second_, *const *end_;
};

// Names the matrix with every objective variable as a column (nvars: at most how many
// variables the terms name): 0, or KV_ST_REPORTED when the variables cannot be listed.
int namecolumns(kvexecctx *ctx, const qexprec *e, size_t nvars, int options) {
  const kvnitable *ni = kvmod_ni();
  auto **vars = static_cast<kvmpvar **>(ni->ctxalloc(ctx, sizeof(kvmpvar *) * (nvars + 1), KVALLOC_QUIET));
  if (!vars) return qoutofmemory(ctx);
  kvmpvar **end = vars;
  const qterm *t = e->head;
  for (; t && !qisquad(t); t = t->next)
    if (t->v2 && (end == vars || end[-1] != t->v2)) *end++ = t->v2;
  qlinearvars linear(vars, end);
  auto addquad = [&](kvmpvar *v, bool second) {
    if (v && (end == vars || end[-1] != v) && !linear.repeated(v, second)) *end++ = v;
  };
  for (; t; t = t->next) {
    addquad(t->v1, false);
    if (t->v2 != t->v1) addquad(t->v2, true);
  }
  end = sortunique(vars, end);
  *end = nullptr;
  ni->mkmatnames(ctx, nullptr, vars, options & kStrip);
  ni->ctxfree(ctx, vars);
  return KV_ST_OK;
}

int exportwith(kvexecctx *ctx, quadcontext *c, int options, const char *fname, qexprec *e) {
  const kvnitable *ni = kvmod_ni();
  const std::string letters = optionletters(options);
  int nquad = 0;
  const int nterms = qcollectvars(ctx, c, e, nullptr, &nquad);
  if (nterms == 0) return ni->exportprob(ctx, letters.c_str(), fname, nullptr);
  char tmpname[64];
  std::snprintf(tmpname, sizeof tmpname, "tmp:kvquad_%p.tmp", static_cast<void *>(e));
  if (const int st = namecolumns(ctx, e, static_cast<size_t>(nterms) + nquad, options)) return st;
  if (const int st = ni->exportprob(ctx, letters.c_str(), tmpname, nullptr)) {
    ni->fremove(ctx, tmpname);
    return st;
  }
  // The runtime's bytes are copied unchanged: read without a text conversion, and in
  // large blocks straight from the file rather than through the stream's small buffer.
  if (ni->openfile(ctx, F_BINARY, tmpname) < 0) return KV_ST_STREAM;
  const bool named = fname && *fname;
  if (named) {
    std::string target(fname);
    target.resize(target.size() + 8);
    ni->normfname(target.data(), (options & kMps) ? "mps" : "lp", 0);
    if (ni->openfile(ctx, 2, target.c_str()) < 0) {
      ni->closefile(ctx, 0);
      ni->fremove(ctx, tmpname);
      return KV_ST_STREAM;
    }
  }
  qcopier io(ctx);
  const qobjective o = splitobjective(e);
  int st = KV_ST_OK;
  try {
    st = (options & kMps) ? qwritemps(ctx, io, o, options) : qwritelp(ctx, io, o, options & kMaximise);
  } catch (const std::bad_alloc &) {
    st = qoutofmemory(ctx);
  }
  io.flush();
  if (io.failed() && st == KV_ST_OK) st = KV_ST_STREAM;
  if (named && ni->closefile(ctx, 2) != 0 && st == KV_ST_OK) st = KV_ST_STREAM;
  ni->closefile(ctx, 0);
  ni->fremove(ctx, tmpname);
  return st;
}

}  // namespace

int qexportprob(kvexecctx *ctx, void *cv) {
  qexprec *e = qarg(ctx, 2);
  const int options = static_cast<int32_t>(kvmod_arg(ctx, 0).i);
  const auto *fname = static_cast<const char *>(kvmod_arg(ctx, 1).p);
  // The objective is read, not taken over: a variable's value stays with its owner.
  return kvmod_done(ctx, 3, exportwith(ctx, qctx(cv), options, fname ? fname : "", e));
}

int qexportprobname(kvexecctx *ctx, void *cv) {
  qexprec *e = qarg(ctx, 1);
  const auto *fname = static_cast<const char *>(kvmod_arg(ctx, 0).p);
  return kvmod_done(ctx, 2, exportwith(ctx, qctx(cv), 0, fname ? fname : "", e));
}
