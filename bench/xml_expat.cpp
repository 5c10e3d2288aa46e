// The floor of bench/xml_compare.sh: expat alone on the same file, 2048-byte reads, with
// handlers that count what kvxml turns into nodes (or with none, the ceiling).
// Usage: xml_expat FILE [null]; prints the count of elements, texts and other markup.
#include <expat.h>

#include <cstdio>
#include <cstring>

namespace {

struct Counts {
  long elements = 0, chars = 0, other = 0;
};

void XMLCALL onstart(void *d, const XML_Char *, const XML_Char **attrs) {
  auto *c = static_cast<Counts *>(d);
  ++c->elements;
  while (*attrs) attrs += 2, ++c->other;
}
void XMLCALL onend(void *, const XML_Char *) {}
void XMLCALL onchars(void *d, const XML_Char *, int n) { static_cast<Counts *>(d)->chars += n; }
void XMLCALL onother(void *d, const XML_Char *, int) { ++static_cast<Counts *>(d)->other; }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  FILE *f = std::fopen(argv[1], "rb");
  if (!f) return 2;
  const bool counting = argc < 3 || std::strcmp(argv[2], "null") != 0;
  Counts counts;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &counts);
  if (counting) {
    XML_SetElementHandler(p, onstart, onend);
    XML_SetCharacterDataHandler(p, onchars);
    XML_SetDefaultHandler(p, onother);
  }
  for (;;) {
    void *buf = XML_GetBuffer(p, 2048);
    const size_t n = std::fread(buf, 1, 2048, f);
    if (XML_ParseBuffer(p, static_cast<int>(n), n == 0) != XML_STATUS_OK) return 1;
    if (n == 0) break;
  }
  std::printf("%ld %ld %ld\n", counts.elements, counts.chars, counts.other);
  XML_ParserFree(p);
  std::fclose(f);
  return 0;
}
