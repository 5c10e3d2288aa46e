// The floor of bench/sheet_compare.sh: the csv file (a header, then i, j, value) read
// whole and parsed with std::from_chars into a hash map keyed by (i, j).
// Usage: sheet_floor FILE; prints the number of entries.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>

namespace {

// The number at p up to the next separator or line end; p moves past the separator.
template <class T>
bool field(const char *&p, const char *end, T *value) {
  const auto [stop, error] = std::from_chars(p, end, *value);
  if (error != std::errc()) return false;
  p = stop;
  if (p < end && (*p == ',' || *p == '\n')) ++p;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return 2;
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const char *p = text.data(), *end = p + text.size();
  while (p < end && *p++ != '\n') {
  }  // the header
  std::unordered_map<uint64_t, double> values;
  while (p < end) {
    int64_t i = 0, j = 0;
    double v = 0;
    if (!field(p, end, &i) || !field(p, end, &j) || !field(p, end, &v)) return 1;
    values[static_cast<uint64_t>(i) << 32 | static_cast<uint32_t>(j)] = v;
  }
  std::printf("%zu\n", values.size());
  return 0;
}
