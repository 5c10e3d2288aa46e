// The XML writer: `save` of a document or of one node with its subtree, in the three
// layouts (automatic indentation, none, the recorded manual one), to the model's output
// or to a file replaced only after a complete write. A tree holding what XML cannot
// hold as written (a name that is not an XML name, a comment with "--") is refused whole.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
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

// Writes the value escaped, chunk by chunk; the number of bytes written.
long writeescaped(const writer &w, kvsystext *t) {
  char buf[kChunk];
  const xmlchars value = valueof(w, t);
  const char *src = value.c_str();
  long total = 0;
  for (;;) {
    const int n = xmlescape(src, &src, buf, kChunk);
    const int len = n < 0 ? -n : n;
    w.out.put(buf, static_cast<size_t>(len));
    total += len;
    if (n >= 0) return total;
  }
}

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
  for (int32_t a = firstattr(d, n); a >= 0; a = d->nodes[a].next) {
    if (column >= d->linelen && d->indentmode != XML_NONE) {
      w.out.put('\n');
      w.out.spaces(base);
      column = base;
    }
    const char *aname = companion(d, a).pay.name;
    w.out.put(' ');
    w.out.put(aname);
    w.out.put("=\"");
    column += 3 + static_cast<long>(std::strlen(aname));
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

// Opens element n; false when it has no children (then it is complete).
bool openelement(const writer &w, int32_t n, int indent, openelt *frame) {
  xmldocrec *d = w.d;
  writestarttag(w, n, indent);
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

void closeelement(const writer &w, const openelt &f) {
  if (f.closeindent != kNoIndent) {
    w.out.put('\n');
    w.out.spaces(f.closeindent);
  }
  w.out.put("</");
  w.out.put(nameof(w.d, f.node));
  w.out.put('>');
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
    case XML_PINST:
      if (!names.ok(companion(d, k).pay.name) || strncasecmp(companion(d, k).pay.name, "xml", 4) == 0)
        return "processing-instruction target";
      return xmlunwritable(XML_PINST, xmltextchars(env, companion(d, k).tail.value));
    case XML_ELT:
      if (k != 0 && !names.ok(r.pay.name)) return "element name";
      for (int32_t a = firstattr(d, k); a >= 0; a = d->nodes[a].next)
        if (!names.ok(companion(d, a).pay.name)) return "attribute name";
      return nullptr;
    default:
      return nullptr;
  }
}

// 0, or 13 after the message naming the first node of the subtree of n that cannot be
// written: checked before the save starts, so that a refused tree leaves no file.
int checkwritable(const xmlenv &env, xmldocrec *d, int32_t n) {
  namecheck names;
  std::vector<int32_t> stack{n};
  while (!stack.empty()) {
    const int32_t k = stack.back();
    stack.pop_back();
    if (const char *what = unwritable(env, d, k, names)) {
      kvmod_error(env.ctx, xml_messages, "XML: node %d cannot be written as XML (%s).\n", k,
                  kvmod_gettext(xml_messages, what));
      return KV_ST_STREAM;
    }
    if (d->nodes[k].kind == XML_ELT)
      for (int32_t c = firstchild(d, k); c >= 0; c = d->nodes[c].next) stack.push_back(c);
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
