// The floor of bench/sheet_write_compare.sh: the cells that sheet_write.kav writes, held
// in a plain vector, written as csv rows (i, j, value) with std::to_chars (integers, and
// reals in general form with precision 10: "%.10g") into a 1 MB buffer written out as it
// fills. Prints the time of the write alone, opening and closing the file included, by
// the clock and in cpu time of the process.
// Usage: sheet_write_floor FILE [N]; N * 1000 rows.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

struct Cell {
  int i, j;
  double value;
};

class Writer {
 public:
  explicit Writer(std::FILE *out) : out_(out), buffer_(1 << 20) {}
  ~Writer() { flush(); }

  template <class... Format>
  void put(const auto &value, Format... format) {
    if (buffer_.size() - pos_ < 64) flush();
    pos_ = static_cast<size_t>(std::to_chars(&buffer_[pos_], &buffer_.back(), value, format...).ptr - buffer_.data());
  }
  void put(char c) {
    if (pos_ == buffer_.size()) flush();
    buffer_[pos_++] = c;
  }
  void flush() {
    std::fwrite(buffer_.data(), 1, pos_, out_);
    pos_ = 0;
  }

 private:
  std::FILE *out_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
};

double cpuseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const int n = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::vector<Cell> cells;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= 1000; ++j) cells.push_back({i, j, static_cast<double>((i * 7919 + j * 104729) % 1000003) / 7});
  const auto start = std::chrono::steady_clock::now();
  const double cpustart = cpuseconds();
  std::FILE *out = std::fopen(argv[1], "wb");
  if (!out) return 2;
  {
    Writer w(out);
    for (const Cell &c : cells) {
      w.put(c.i);
      w.put(',');
      w.put(c.j);
      w.put(',');
      w.put(c.value, std::chars_format::general, 10);
      w.put('\n');
    }
  }
  if (std::fclose(out) != 0) return 1;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("seconds %.6f\ncpu %.6f\n", took.count(), cpuseconds() - cpustart);
  return 0;
}
