// Whether a string is an XML name, as the writer needs for element and attribute names
// and processing-instruction targets: a name that is not one would change the markup
// around it. ASCII names are checked here; a name with other characters is put to expat,
// whose tables decide what every reader of ours (and python's) accepts.
#include <expat.h>

#include <cstring>
#include <string>

#include "xmlmod.h"

namespace {

bool asciinamestart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool asciinamechar(unsigned char c) { return asciinamestart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

struct probe {
  const char *name;
  int elements;
  bool same;
};

void XMLCALL onprobe(void *data, const XML_Char *name, const XML_Char **) {
  auto *p = static_cast<probe *>(data);
  ++p->elements;
  p->same = std::strcmp(name, p->name) == 0;
}

// expat's answer: "<name/>" parses as exactly one element of that name.
bool expatname(const char *name) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (!parser) return false;
  probe p{name, 0, false};
  XML_SetUserData(parser, &p);
  XML_SetStartElementHandler(parser, onprobe);
  const std::string doc = std::string("<") + name + "/>";
  const bool parsed = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return parsed && p.elements == 1 && p.same;
}

}  // namespace

bool xmlisname(const char *name) {
  if (!name || !asciinamestart(static_cast<unsigned char>(*name))) {
    if (!name || static_cast<unsigned char>(*name) < 0x80) return false;
    return expatname(name);
  }
  for (const char *p = name + 1; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) return expatname(name);
    if (!asciinamechar(c)) return false;
  }
  return true;
}
