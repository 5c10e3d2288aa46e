// Escaping routines: xmlencode turns the five characters that markup reserves into their
// entities, xmldecode turns those entities back (any other reference becomes "?").
#include <cstring>
#include <string>
#include <string_view>

#include "xmlroutines.h"

namespace {

// The references xmldecode knows, the inverse of the writer's escaping.
struct xmlentity {
  char c;
  std::string_view ref;
};
constexpr xmlentity kEntities[] = {
    {'"', "&quot;"}, {'\'', "&apos;"}, {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"},
};

// The writer's escaping, chunk after chunk.
std::string encoded(std::string_view s) {
  const std::string source(s);
  std::string out;
  char buf[2048];
  for (const char *at = source.c_str();;) {
    const int n = xmlescape(at, &at, buf, sizeof buf);
    out.append(buf, static_cast<size_t>(n < 0 ? -n : n));
    if (n >= 0) return out;
  }
}

std::string decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const size_t semi = s.find(';', i);
    const std::string_view ref = s.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i + 1);
    char c = '?';
    for (const xmlentity &x : kEntities)
      if (ref == x.ref) c = x.c;
    out += c;
    i += ref.size();
  }
  return out;
}

// The text argument turned into a new text by `convert`; an absent or empty one gives
// an absent text.
int convertrt(kvexecctx *ctx, void *modctx, std::string (*convert)(std::string_view)) {
  const xmlenv e{ctx, static_cast<xmlcontext *>(modctx)};
  auto *t = static_cast<kvsystext *>(kvmod_popptr(ctx));
  const int len = xmltextlen(e, t);
  kvsystext *made = nullptr;
  if (len > 0) {
    const std::string out = convert(std::string_view(xmltextchars(e, t), static_cast<size_t>(len)));
    made = xmlnewtextbytes(e, out.data(), out.size());
    if (!made) return xmlfail(ctx, "XML: Out of memory error.\n");
  }
  kvmod_pushptr(ctx, made);
  return 0;
}

}  // namespace

int xmlencodert(kvexecctx *ctx, void *modctx) { return convertrt(ctx, modctx, encoded); }
int xmldecodert(kvexecctx *ctx, void *modctx) { return convertrt(ctx, modctx, decoded); }
