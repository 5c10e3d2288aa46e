// Whether a string is an XML name, as the writer needs for element and attribute names
// and processing-instruction targets: a name that is not one would change the markup
// around it, and one that a namespace-aware reader (python's, most others) refuses
// leaves the file unreadable to it, so a name holds at most one colon, between two
// names. ASCII names are checked here; a name with other characters is put to expat,
// whose tables decide what every reader of ours (and python's) accepts.
#include <expat.h>

#include <cstring>
#include <string>

#include "xmlmod.h"

namespace {

// The colon only parts a prefix from a local name.
bool asciinamestart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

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

// A name without a colon: the prefix or the local part of a qualified one.
bool localname(const std::string &name) {
  if (name.empty()) return false;
  const auto first = static_cast<unsigned char>(name[0]);
  if (!asciinamestart(first)) return first >= 0x80 && expatname(name.c_str());
  for (size_t i = 1; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return expatname(name.c_str());
    if (!asciinamechar(c)) return false;
  }
  return true;
}

}  // namespace

bool xmlisname(const char *name) {
  if (!name) return false;
  const char *colon = std::strchr(name, ':');
  if (!colon) return localname(name);
  return localname(std::string(name, colon)) && localname(colon + 1);  // a second colon fails there
}
