// The floor of the transport comparison: a hand-written program that builds the N x N
// transport LP of bench/transport.kav in plain arrays (rows of columns and coefficients,
// as a modelling tool must hold them) and writes it byte for byte as Kavri exports it
// (LP, or free MPS with the rows regrouped by column). What a modelling system adds on
// top of this is its own cost. Not a test: bench/transport_compare.sh times it.
// Usage: transport_floor lp|mps N FILE
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Output in large writes.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) { buf_.reserve(kSize + 256); }
  ~Out() { flush(); }
  Out &operator<<(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kSize) flush();
    return *this;
  }
  void flush() {
    for (size_t done = 0; done < buf_.size();) {
      const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
      if (n <= 0) {
        std::perror("write");
        std::exit(1);
      }
      done += size_t(n);
    }
    buf_.clear();
  }

 private:
  static constexpr size_t kSize = 1 << 18;
  int fd_;
  std::string buf_;
};

// Number texts in the model's real format, with the recent ones kept (a matrix repeats
// few values).
class Reals {
 public:
  std::string_view operator()(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    Entry &e = cache_[(bits * 0x9e3779b97f4a7c15ull) >> 52];
    if (e.len == 0 || e.bits != bits) {
      e.bits = bits;
      e.len = std::snprintf(e.text, sizeof e.text, "%.10g", x);
    }
    return std::string_view(e.text, size_t(e.len));
  }

 private:
  struct Entry {
    uint64_t bits = 0;
    int len = 0;
    char text[28];
  };
  std::vector<Entry> cache_ = std::vector<Entry>(4096);
};

// A generated name: "_C" or "_R" and the position + 1.
std::string_view name(char *text, char kind, long index) {
  text[0] = '_';
  text[1] = kind;
  return std::string_view(text, size_t(std::to_chars(text + 2, text + 24, index + 1).ptr - text));
}

// The problem as a modelling tool holds it: the objective by column, the rows (in the
// order the model posts them, the last first) as runs of columns and coefficients, and
// each row's sense and right-hand side.
struct Problem {
  long ncols = 0;
  std::vector<double> objective;
  std::vector<long> rowstart{0};
  std::vector<int32_t> cols;
  std::vector<double> coefs;
  std::vector<char> sense;  // 'G' or 'L'
  std::vector<double> rhs;

  void add_row(char s, double value) {
    sense.push_back(s);
    rhs.push_back(value);
    rowstart.push_back(long(cols.size()));
  }
  long nrows() const { return long(sense.size()); }
};

// transport.kav's data and constraints for N = M = n: the demand rows for j = n..1, then
// the supply rows for i = n..1.
Problem transport(int n) {
  Problem p;
  p.ncols = long(n) * n;
  p.objective.resize(size_t(p.ncols));
  auto column = [n](long i, long j) { return int32_t((i - 1) * n + (j - 1)); };
  for (long i = 1; i <= n; i++)
    for (long j = 1; j <= n; j++) p.objective[size_t(column(i, j))] = double((i * 7919 + j * 104729) % 1000) / 10 + 1;
  long total = 0;
  for (int i = 1; i <= n; i++) total += 100 + i % 17;
  p.cols.reserve(2 * size_t(p.ncols));
  p.coefs.reserve(2 * size_t(p.ncols));
  for (long j = n; j >= 1; j--) {
    for (long i = 1; i <= n; i++) p.cols.push_back(column(i, j)), p.coefs.push_back(1);
    p.add_row('G', double(total) / n * 0.99);
  }
  for (long i = n; i >= 1; i--) {
    for (long j = 1; j <= n; j++) p.cols.push_back(column(i, j)), p.coefs.push_back(1);
    p.add_row('L', double(100 + i % 17));
  }
  return p;
}

// The LP writer's rule: a separator, then a line break once the line holds more than 75
// characters.
class LpLine {
 public:
  explicit LpLine(Out &out) : out_(out) {}
  void start(size_t count) { count_ = count; }
  void text(std::string_view s) {
    out_ << s;
    count_ += s.size();
  }
  void separator(std::string_view s) {
    text(s);
    if (count_ > 75) {
      out_ << "\n";
      count_ = 0;
    }
  }
  // A term with a positive coefficient (1 is left out).
  void term(bool first, std::string_view coef, std::string_view name) {
    separator(first ? " " : " + ");
    if (coef != "1") {
      text(coef);
      text(" ");
    }
    text(name);
  }

 private:
  Out &out_;
  size_t count_ = 0;
};

void write_lp(const Problem &p, Out &out) {
  char text[32];
  Reals real;
  LpLine line(out);
  out << "Minimize\n";
  line.start(0);
  for (long j = 0; j < p.ncols; j++) line.term(j == 0, real(p.objective[size_t(j)]), name(text, 'C', j));
  out << "\n\nSubject To\n";
  for (long r = 0; r < p.nrows(); r++) {
    const std::string_view rowname = name(text, 'R', r);
    out << rowname << ":";
    line.start(rowname.size() + 1);
    for (long k = p.rowstart[size_t(r)]; k < p.rowstart[size_t(r) + 1]; k++)
      line.term(k == p.rowstart[size_t(r)], real(p.coefs[size_t(k)]), name(text, 'C', p.cols[size_t(k)]));
    out << (p.sense[size_t(r)] == 'G' ? " >= " : " <= ") << real(p.rhs[size_t(r)]) << "\n";
  }
  out << "\nBounds\n\nEnd\n";
}

// A name padded to 8 characters and the two blanks after it.
void field(Out &out, std::string_view s) {
  static constexpr char blanks[] = "          ";
  out << s << std::string_view(blanks, s.size() < 8 ? 10 - s.size() : 2);
}

void write_mps(const Problem &p, Out &out) {
  char text[32];
  Reals real;
  out << "NAME          kavriP\nROWS\n N  _OBJ_\n";
  for (long r = 0; r < p.nrows(); r++)
    out << (p.sense[size_t(r)] == 'G' ? " G  " : " L  ") << name(text, 'R', r) << "\n";
  // The rows regrouped by column, each column's from its last row to its first.
  std::vector<long> start(size_t(p.ncols) + 1, 0);
  for (int32_t c : p.cols) start[size_t(c) + 1]++;
  for (long j = 0; j < p.ncols; j++) start[size_t(j) + 1] += start[size_t(j)];
  std::vector<int32_t> rows(p.cols.size());
  std::vector<double> coefs(p.cols.size());
  for (long r = 0; r < p.nrows(); r++)
    for (long k = p.rowstart[size_t(r)]; k < p.rowstart[size_t(r) + 1]; k++) {
      const long at = --start[size_t(p.cols[size_t(k)]) + 1];
      rows[size_t(at)] = int32_t(r);
      coefs[size_t(at)] = p.coefs[size_t(k)];
    }
  out << "\nCOLUMNS";
  std::string head;
  for (long j = 0; j < p.ncols; j++) {
    const std::string_view c = name(text, 'C', j);
    head.assign("\n    ").append(c).append(c.size() < 8 ? 10 - c.size() : 2, ' ');
    const long end = j + 1 < p.ncols ? start[size_t(j) + 2] : long(rows.size());
    for (long k = start[size_t(j) + 1]; k < end; k++) {
      out << head;
      field(out, name(text, 'R', rows[size_t(k)]));
      out << real(coefs[size_t(k)]);
    }
    out << head << "_OBJ_     " << real(p.objective[size_t(j)]);
  }
  out << "\n\nRHS";
  for (long r = 0; r < p.nrows(); r++) {
    out << "\n    _RHS_     ";
    field(out, name(text, 'R', r));
    out << real(p.rhs[size_t(r)]);
  }
  out << "\n\nBOUNDS\n\nENDATA\n";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4 || (std::strcmp(argv[1], "lp") != 0 && std::strcmp(argv[1], "mps") != 0) || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: transport_floor lp|mps N FILE\n");
    return 64;
  }
  const int fd = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(argv[3]);
    return 1;
  }
  {
    Out out(fd);
    const Problem p = transport(std::atoi(argv[2]));
    if (argv[1][0] == 'l')
      write_lp(p, out);
    else
      write_mps(p, out);
  }
  return ::close(fd) == 0 ? 0 : 1;
}
