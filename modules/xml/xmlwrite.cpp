// The XML writer: `save` of a document or of one node with its subtree, in the three
// layouts (automatic indentation, none, the recorded manual one), to the model's output
// or to a file replaced only after a complete write. A tree holding what XML cannot
// hold as written (a name that is not an XML name, a prefix nothing written declares, a
// comment with "--") is refused whole.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xmlmod.h"
#include "xmlsink.h"

namespace {

constexpr int kChunk = 2048;

struct writer {
  xmlenv env;
  xmldocrec *d;
  xmlsink &out;
};

xmlchars valueof(const writer &w, kvsystext *t) { return xmlchars(w.env, w.out, t); }

// Writes the characters escaped, chunk by chunk; the number of bytes written.
long writeescapedchars(const writer &w, const char *src) {
  char buf[kChunk];
  long total = 0;
  for (;;) {
    const int n = xmlescape(src, &src, buf, kChunk);
    const int len = n < 0 ? -n : n;
    w.out.put(buf, static_cast<size_t>(len));
    total += len;
    if (n >= 0) return total;
  }
}

long writeescaped(const writer &w, kvsystext *t) { return writeescapedchars(w, valueof(w, t).c_str()); }

void writecdata(const writer &w, const char *s) {
  w.out.put("<![CDATA[");
  for (;;) {
    const size_t run = xmlcdatarun(s);
    w.out.put(s, run);
    if (!s[run]) break;
    w.out.put("]]><![CDATA[");
    s += run;
  }
  w.out.put("]]>");
}

void writeleaf(const writer &w, int32_t n) {
  const xmlnode &r = w.d->nodes[n];
  switch (r.kind) {
    case XML_TXT:
      writeescaped(w, r.pay.value);
      break;
    case XML_CDATA:
      writecdata(w, valueof(w, r.pay.value).c_str());
      break;
    case XML_COM:
      w.out.put("<!--");
      w.out.put(valueof(w, r.pay.value).c_str());
      w.out.put("-->");
      break;
    case XML_DATA:
      w.out.put(valueof(w, r.pay.value).c_str());
      break;
    case XML_PINST:
      w.out.put("<?");
      w.out.put(companion(w.d, n).pay.name);
      w.out.put(' ');
      w.out.put(valueof(w, companion(w.d, n).tail.value).c_str());
      w.out.put("?>");
      break;
    default:
      w.out.put("<INVALID type ");
      w.out.put(std::to_string(static_cast<int>(r.kind)));
      w.out.put('>');
  }
}

void writeprefix(const writer &w, int32_t n, int indent) {
  const xmlnode &r = w.d->nodes[n];
  if (w.d->indentmode == XML_MANUAL) {
    for (int i = 0; i < r.lines; ++i) w.out.put('\n');
    w.out.spaces(r.spaces);
  } else if (w.d->indentmode == XML_AUTO && indent > 0) {
    w.out.put('\n');
    w.out.spaces(indent);
  }
}

const char *nameof(const xmldocrec *d, int32_t n) { return d->nodes[n].pay.name ? d->nodes[n].pay.name : ""; }

// The start tag with its attributes, wrapped at the line length.
void writestarttag(const writer &w, int32_t n, int indent) {
  xmldocrec *d = w.d;
  const int base = d->indentmode == XML_MANUAL ? d->nodes[n].spaces : indent;
  const char *name = nameof(d, n);
  w.out.put('<');
  w.out.put(name);
  long column = base + 1 + static_cast<long>(std::strlen(name));
  // Before each attribute: a line break when the line is full; then its name.
  auto startattr = [&](const char *aname) {
    if (column >= d->linelen && d->indentmode != XML_NONE) {
      w.out.put('\n');
      w.out.spaces(base);
      column = base;
    }
    w.out.put(' ');
    w.out.put(aname);
    w.out.put("=\"");
    column += 3 + static_cast<long>(std::strlen(aname));
  };
  if (const int kind = packedkind(d, n); kind >= 0) {
    startattr("jst");
    column += writeescapedchars(w, jsonkindnames[kind]) + 1;
    w.out.put('"');
  }
  for (int32_t a = firstattr(d, n); a >= 0; a = d->nodes[a].next) {
    startattr(companion(d, a).pay.name);
    column += writeescaped(w, companion(d, a).tail.value) + 1;
    w.out.put('"');
  }
}

constexpr int kNoIndent = -1;

struct openelt {
  int32_t node;
  int32_t nextchild;
  int childindent;
  int closeindent;
};

void closeelement(const writer &w, const openelt &f) {
  if (f.closeindent != kNoIndent) {
    w.out.put('\n');
    w.out.spaces(f.closeindent);
  }
  w.out.put("</");
  w.out.put(nameof(w.d, f.node));
  w.out.put('>');
}

// Opens element n; false when it has no children (then it is complete).
bool openelement(const writer &w, int32_t n, int indent, openelt *frame) {
  xmldocrec *d = w.d;
  writestarttag(w, n, indent);
  if (packedtext(d, n)) {
    // Its one text child, written as a child without line breaks or spaces before it is.
    w.out.put('>');
    writeescapedchars(w, xmlpackedchars(w.env, w.out, d, n).c_str());
    closeelement(w, openelt{n, -1, 0, kNoIndent});
    return false;
  }
  const int32_t first = firstchild(d, n);
  if (first < 0) {
    w.out.put("/>");
    return false;
  }
  w.out.put('>');
  *frame = {n, first, 0, kNoIndent};
  if (d->indentmode == XML_MANUAL) {
    if (d->nodes[first].lines > 0) frame->closeindent = d->nodes[n].spaces;
  } else if (d->indentmode == XML_AUTO && (d->nodes[first].next >= 0 || d->nodes[first].kind == XML_ELT)) {
    frame->childindent = xmlchildindent(d, indent);
    frame->closeindent = indent;
  }
  return true;
}

// One node and its subtree, on an explicit stack of open elements; the walk ends early
// when the output fails or the run is to stop.
void writenode(const writer &w, int32_t n, int indent) {
  std::vector<openelt> open;
  int32_t node = n;
  int at = indent;
  while (w.out.good()) {
    if (node >= 0) {
      writeprefix(w, node, at);
      openelt frame{};
      if (w.d->nodes[node].kind != XML_ELT)
        writeleaf(w, node);
      else if (openelement(w, node, at, &frame))
        open.push_back(frame);
      if (open.empty()) return;
    }
    openelt &top = open.back();
    if (top.nextchild >= 0) {
      node = top.nextchild;
      at = top.childindent;
      top.nextchild = w.d->nodes[node].next;
      continue;
    }
    closeelement(w, top);
    open.pop_back();
    if (open.empty()) return;
    node = -1;
  }
}

void writedecl(const writer &w, int32_t n) {
  xmldocrec *d = w.d;
  if (n != 0) {
    writenode(w, n, 0);
    w.out.put('\n');
    return;
  }
  if (d->version && d->encoding) {
    w.out.put("<?xml version=\"");
    w.out.put(d->version);
    w.out.put("\" encoding=\"");
    w.out.put(d->encoding);
    w.out.put('"');
    if (d->standalone >= 0) w.out.put(d->standalone ? " standalone=\"yes\"" : " standalone=\"no\"");
    w.out.put("?>");
    if (d->indentmode == XML_AUTO) w.out.put('\n');
  }
  const int32_t first = firstchild(d, 0);
  for (int32_t c = first; c >= 0 && w.out.good(); c = d->nodes[c].next) {
    if (c != first && d->indentmode == XML_AUTO) w.out.put('\n');
    writenode(w, c, 0);
  }
  if (first >= 0) w.out.put('\n');
}

// Names recently found to be XML names in this check, by their interned pointer:
// documents repeat a few names many times.
class namecheck {
 public:
  bool ok(const char *name) {
    if (!name) return true;  // the root's
    const char *&slot = good_[(reinterpret_cast<uintptr_t>(name) >> 3) % kSlots];
    if (slot == name) return true;
    if (!xmlisname(name)) return false;
    slot = name;
    return true;
  }

 private:
  static constexpr size_t kSlots = 64;
  const char *good_[kSlots] = {};
};

// Why node k cannot be written as XML, or null.
const char *unwritable(const xmlenv &env, xmldocrec *d, int32_t k, namecheck &names) {
  const xmlnode &r = d->nodes[k];
  switch (r.kind) {
    case XML_COM:
      return xmlunwritable(XML_COM, xmltextchars(env, r.pay.value));
    case XML_PINST: {
      // A namespace-aware reader takes no colon in a target.
      const char *target = companion(d, k).pay.name;
      if (!names.ok(target) || std::strchr(target, ':') || strncasecmp(target, "xml", 4) == 0)
        return "processing-instruction target";
      return xmlunwritable(XML_PINST, xmltextchars(env, companion(d, k).tail.value));
    }
    case XML_ELT:
      if (k != 0 && !names.ok(r.pay.name)) return "element name";
      for (int32_t a = firstattr(d, k); a >= 0; a = d->nodes[a].next)
        if (!names.ok(companion(d, a).pay.name)) return "attribute name";
      return nullptr;
    default:
      return nullptr;
  }
}

constexpr const char *kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr const char *kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// A namespace declaration's prefix: "" for the default namespace, null for an attribute
// that declares none.
const char *declaredprefix(const char *attribute) {
  if (std::strncmp(attribute, "xmlns", 5) != 0) return nullptr;
  return attribute[5] == '\0' ? attribute + 5 : attribute[5] == ':' ? attribute + 6 : nullptr;
}

// The prefixes that the elements around the one being checked declare, innermost last,
// bound as a namespace-aware reader (python's, most others) binds them: a prefix that
// it cannot bind, or a declaration it refuses, makes the whole file unreadable to it.
class namespacescope {
 public:
  size_t depth() const { return bindings_.size(); }
  void leave(size_t depth) { bindings_.resize(depth); }

  // Takes the declarations among the element's attributes: false for one a reader refuses.
  bool declare(const xmlenv &env, xmldocrec *d, int32_t e) {
    for (int32_t a = firstattr(d, e); a >= 0; a = d->nodes[a].next) {
      const char *prefix = declaredprefix(companion(d, a).pay.name);
      if (!prefix) continue;
      const char *uri = xmltextchars(env, companion(d, a).tail.value);
      const bool xmluri = std::strcmp(uri, kXmlNamespace) == 0;
      if (std::strcmp(prefix, "xml") == 0) {
        if (!xmluri) return false;  // bound for good
        continue;
      }
      if (xmluri || std::strcmp(uri, kXmlnsNamespace) == 0 || std::strcmp(prefix, "xmlns") == 0) return false;
      if (!*prefix) continue;   // the default namespace binds no prefix
      if (!*uri) return false;  // a prefix cannot be undeclared in XML 1.0
      bindings_.emplace_back(prefix, uri);
    }
    return true;
  }

  // The namespace of a qualified name's prefix: null without a prefix, "" for a prefix
  // that is not bound.
  const char *uri(const char *name) const {
    const char *colon = std::strchr(name, ':');
    if (!colon) return nullptr;
    const std::string_view prefix(name, static_cast<size_t>(colon - name));
    if (prefix == "xml") return kXmlNamespace;
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
      if (it->first == prefix) return it->second.c_str();
    return "";
  }

 private:
  std::vector<std::pair<std::string, std::string>> bindings_;
};

// Why element e's names cannot be read back by a namespace-aware reader, or null: an
// unbound prefix, a refused declaration, or two attributes of one name once their
// prefixes are resolved.
const char *unboundname(const xmlenv &env, xmldocrec *d, int32_t e, namespacescope &scope) {
  if (!scope.declare(env, d, e)) return "namespace declaration";
  if (const char *name = d->nodes[e].pay.name; e != 0 && name) {
    const char *uri = scope.uri(name);
    if (uri && !*uri) return "element name";
  }
  for (int32_t a = firstattr(d, e); a >= 0; a = d->nodes[a].next) {
    const char *name = companion(d, a).pay.name;
    const char *uri = declaredprefix(name) ? nullptr : scope.uri(name);
    if (!uri) continue;
    if (!*uri) return "attribute name";
    const char *local = std::strchr(name, ':') + 1;
    for (int32_t b = firstattr(d, e); b != a; b = d->nodes[b].next) {
      const char *other = companion(d, b).pay.name;
      const char *otheruri = declaredprefix(other) ? nullptr : scope.uri(other);
      if (otheruri && std::strcmp(otheruri, uri) == 0 && std::strcmp(std::strchr(other, ':') + 1, local) == 0)
        return "attribute name";
    }
  }
  return nullptr;
}

// 0, or 13 after the message naming the first node of the subtree of n that cannot be
// written: checked before the save starts, so that a refused tree leaves no file. The
// namespaces declared above n are not written, so they bind nothing.
int checkwritable(const xmlenv &env, xmldocrec *d, int32_t n) {
  namecheck names;
  namespacescope scope;
  constexpr int32_t kLeave = -1;  // an element's end: its declarations go out of scope
  struct step {
    int32_t node;
    size_t depth;
  };
  std::vector<step> stack{{n, 0}};
  while (!stack.empty()) {
    const step s = stack.back();
    stack.pop_back();
    if (s.node == kLeave) {
      scope.leave(s.depth);
      continue;
    }
    const int32_t k = s.node;
    const char *what = unwritable(env, d, k, names);
    const size_t outer = scope.depth();
    if (!what && d->nodes[k].kind == XML_ELT) what = unboundname(env, d, k, scope);
    if (what) {
      kvmod_error(env.ctx, xml_messages, "XML: node %d cannot be written as XML (%s).\n", k,
                  kvmod_gettext(xml_messages, what));
      return KV_ST_STREAM;
    }
    if (d->nodes[k].kind == XML_ELT) {
      stack.push_back({kLeave, outer});
      for (int32_t c = firstchild(d, k); c >= 0; c = d->nodes[c].next) stack.push_back({c, 0});
    }
  }
  return 0;
}

struct xmlbody {
  xmlenv env;
  xmldocrec *d;
  int32_t n;
};

int writexmlbody(void *arg, xmlsink &out) {
  const auto *b = static_cast<const xmlbody *>(arg);
  writedecl(writer{b->env, b->d, out}, b->n);
  return 0;
}

int save(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, kvsystext *fname) {
  const xmlenv env{ctx, static_cast<xmlcontext *>(modctx)};
  const std::string name = xmltextchars(env, fname);
  if (const int st = checkwritable(env, d, n); st != 0) return st;
  xmlbody body{env, d, n};
  return xmlsavetofile(ctx, name.c_str(), xmloutput{writexmlbody, &body, d->encoding});
}

}  // namespace

int xmlchildindent(const xmldocrec *d, int indent) {
  const long long step = static_cast<long long>(indent) + std::max(d->indentstep, 0);
  return static_cast<int>(std::min<long long>(step, std::max(d->linelen, 0)));
}

size_t xmlcdatarun(const char *s) {
  const char *end = std::strstr(s, "]]>");
  return end ? static_cast<size_t>(end - s + 2) : std::strlen(s);
}

const char *xmlunwritable(int kind, const char *value) {
  const size_t len = std::strlen(value);
  if (kind == XML_COM && (std::strstr(value, "--") || (len && value[len - 1] == '-'))) return "comment";
  if (kind == XML_PINST && std::strstr(value, "?>")) return "processing instruction";
  return nullptr;
}

int xmlescape(const char *src, const char **resume, char *buf, int size) {
  int len = 0;
  for (; *src; ++src) {
    const char *entity = nullptr;
    switch (*src) {
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        entity = "&apos;";
        break;
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      default:
        break;
    }
    const int n = entity ? static_cast<int>(std::strlen(entity)) : 1;
    if (len + n > size) {
      *resume = src;
      return -len;
    }
    if (entity)
      std::memcpy(buf + len, entity, static_cast<size_t>(n));
    else
      buf[len] = *src;
    len += n;
  }
  return len;
}

int xmlsaveroutine(kvexecctx *ctx, void *modctx, xmldocsaver saver, bool fromnode) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = fromnode ? kvmod_popint(ctx) : 0;
  auto *fname = static_cast<kvsystext *>(kvmod_popptr(ctx));
  if (!d) return xmlfail(ctx, "XML: xmldoc not initialised.\n");
  if (!fromnode) return d->inuse == 0 ? 0 : saver(ctx, modctx, d, 0, fname);
  if (n < 0 || n >= d->mark || d->nodes[n].kind > XML_PINST) return xmlfail(ctx, "XML: invalid node number.\n");
  return saver(ctx, modctx, d, n, fname);
}

int xmlsave(kvexecctx *ctx, void *modctx) { return xmlsaveroutine(ctx, modctx, save, false); }

int xmlsavenode(kvexecctx *ctx, void *modctx) { return xmlsaveroutine(ctx, modctx, save, true); }
