// Every match of '[0-9]+' in the 10 MB text of kvsystem_regex.kav found with TRE on the
// decoded text (bench/kvsystem_compare.sh): prints the time of the search loop and the
// count with the length the replaced text would have.
#include <tre/tre.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main() {
  std::string text;
  for (int i = 0; i < 1000000; ++i) text += "abcdefgh12";
  const std::vector<wchar_t> wide(text.begin(), text.end());  // ASCII: one code point a byte
  regex_t re;
  const wchar_t pattern[] = L"[0-9]+";
  if (tre_regwncomp(&re, pattern, 6, REG_EXTENDED) != REG_OK) return 1;
  const auto start = std::chrono::steady_clock::now();
  size_t pos = 0, kept = 0;
  long count = 0;
  regmatch_t m[1];
  for (int flags = 0; pos < wide.size(); flags = REG_NOTBOL) {
    if (tre_regwnexec(&re, wide.data() + pos, wide.size() - pos, 1, m, flags) != REG_OK) break;
    ++count;
    kept += static_cast<size_t>(m[0].rm_so);
    pos += static_cast<size_t>(m[0].rm_eo > m[0].rm_so ? m[0].rm_eo : m[0].rm_so + 1);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  tre_regfree(&re);
  std::printf("seconds %g\n", took.count());
  std::printf("%ld %zu\n", count, kept + static_cast<size_t>(count) + (wide.size() - pos));
}
