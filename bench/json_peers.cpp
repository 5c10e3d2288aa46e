// The peers of bench/json_compare.sh: the same file parsed into a DOM by rapidjson or by
// nlohmann::json, read whole first as a program reading a file must.
// Usage: json_peers rapidjson|nlohmann FILE; prints the number of values of the top array.
#include <rapidjson/document.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) return 2;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (std::strcmp(argv[1], "rapidjson") == 0) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError()) return 1;
    std::printf("%u\n", doc.IsArray() ? doc.Size() : 1u);
    return 0;
  }
  const nlohmann::json doc = nlohmann::json::parse(text);
  std::printf("%zu\n", doc.is_array() ? doc.size() : static_cast<size_t>(1));
  return 0;
}
