// The floor of bench/xml_compare.sh and bench/xml_save_compare.sh: expat alone on the
// same file, 2048-byte reads, with handlers that count what kvxml turns into nodes (or
// with none, the ceiling), or that write the document out again as a plain C program
// would: escaped attribute values and texts, markup through fwrite, and the file synced
// to the disk before it is closed, as kvxml's save does.
// Usage: xml_expat FILE [null | save OUTPUT]; prints the count of elements, texts and
// other markup.
#include <expat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

struct Counts {
  long elements = 0, chars = 0, other = 0;
  FILE *out = nullptr;
};

void XMLCALL onstart(void *d, const XML_Char *, const XML_Char **attrs) {
  auto *c = static_cast<Counts *>(d);
  ++c->elements;
  while (*attrs) attrs += 2, ++c->other;
}
void XMLCALL onend(void *, const XML_Char *) {}
void XMLCALL onchars(void *d, const XML_Char *, int n) { static_cast<Counts *>(d)->chars += n; }
void XMLCALL onother(void *d, const XML_Char *, int) { ++static_cast<Counts *>(d)->other; }

// The writer's handlers: what the parser reports, written back.
void escaped(FILE *out, const char *s, size_t n) {
  size_t from = 0;
  for (size_t i = 0; i < n; ++i) {
    const char *entity = nullptr;
    switch (s[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&apos;";
        break;
      default:
        continue;
    }
    std::fwrite(s + from, 1, i - from, out);
    std::fputs(entity, out);
    from = i + 1;
  }
  std::fwrite(s + from, 1, n - from, out);
}
void XMLCALL writestart(void *d, const XML_Char *name, const XML_Char **attrs) {
  auto *c = static_cast<Counts *>(d);
  ++c->elements;
  std::fputc('<', c->out);
  std::fputs(name, c->out);
  for (; *attrs; attrs += 2) {
    std::fprintf(c->out, " %s=\"", attrs[0]);
    escaped(c->out, attrs[1], std::strlen(attrs[1]));
    std::fputc('"', c->out);
  }
  std::fputc('>', c->out);
}
void XMLCALL writeend(void *d, const XML_Char *name) { std::fprintf(static_cast<Counts *>(d)->out, "</%s>", name); }
void XMLCALL writechars(void *d, const XML_Char *s, int n) {
  auto *c = static_cast<Counts *>(d);
  c->chars += n;
  escaped(c->out, s, static_cast<size_t>(n));
}
void XMLCALL writecomment(void *d, const XML_Char *s) {
  auto *c = static_cast<Counts *>(d);
  ++c->other;
  std::fprintf(c->out, "<!--%s-->", s);
}
void XMLCALL writeother(void *d, const XML_Char *s, int n) {
  auto *c = static_cast<Counts *>(d);
  ++c->other;
  std::fwrite(s, 1, static_cast<size_t>(n), c->out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  FILE *f = std::fopen(argv[1], "rb");
  if (!f) return 2;
  const bool counting = argc < 3 || std::strcmp(argv[2], "null") != 0;
  const bool saving = argc >= 4 && std::strcmp(argv[2], "save") == 0;
  Counts counts;
  if (saving && !(counts.out = std::fopen(argv[3], "wb"))) return 2;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &counts);
  if (saving) {
    XML_SetElementHandler(p, writestart, writeend);
    XML_SetCharacterDataHandler(p, writechars);
    XML_SetCommentHandler(p, writecomment);
    XML_SetDefaultHandler(p, writeother);
  } else if (counting) {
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
  if (counts.out && (std::fflush(counts.out) != 0 || fsync(fileno(counts.out)) != 0)) return 1;
  if (counts.out && std::fclose(counts.out) != 0) return 1;
  return 0;
}
