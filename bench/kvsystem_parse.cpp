// The plain C++ loop beside bench/kvsystem_parse.kav: the same file's comma-separated
// fields read with strtol and a scan for ',', printing the same sum and word count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char **argv) {
  std::ifstream in(argc > 1 ? argv[1] : "fields.txt", std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const char *p = text.c_str(), *end = p + text.size();
  long sum = 0, words = 0;
  for (long k = 0; p < end; ++k) {
    if (k % 2 == 0) {
      sum += std::strtol(p, nullptr, 10);
    } else {
      ++words;
    }
    const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    if (!comma) break;
    p = comma + 1;
  }
  std::printf("%ld %ld\n", sum, words);
  return 0;
}
