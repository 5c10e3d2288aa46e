// The plain C++ side of bench/kvsystem_compare.sh: 1e6 appends of a fresh 10-byte string.
#include <cstdio>
#include <string>

int main() {
  std::string t;
  for (int i = 0; i < 1000000; ++i) {
    std::string piece("0123456789");
    t += piece;
  }
  std::string expected;
  for (int i = 0; i < 1000000; ++i) expected += "0123456789";
  std::printf("%s\n", t == expected ? "true" : "false");  // the check the model makes too
  return 0;
}
