// The hand-written floor of bench/diskdata_compare.sh: a file of "i,j,value" lines read
// whole and parsed with std::from_chars into (i, j, value) triples. Plain C++, no Kavri
// library. Prints the number of rows and the sum of the values.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct cell {
  int i, j;
  double value;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: diskdata_floor FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<cell> cells;
  const char *p = text.data(), *end = text.data() + text.size();
  while (p < end) {
    cell c{};
    auto r = std::from_chars(p, end, c.i);
    r = std::from_chars(r.ptr + 1, end, c.j);
    r = std::from_chars(r.ptr + 1, end, c.value);
    if (r.ec != std::errc()) return 1;
    cells.push_back(c);
    p = r.ptr;
    while (p < end && (*p == '\n' || *p == '\r')) ++p;
  }
  double sum = 0;
  for (const cell &c : cells) sum += c.value;
  std::printf("%zu %.6g\n", cells.size(), sum);
  return 0;
}
