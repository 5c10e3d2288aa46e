// `jsonsave`: writes a subtree as JSON. The kind of each value comes from its "jst"
// attribute or is inferred from the tree; a member's key is its "name" attribute or its
// element name. What is written is always JSON: nodes JSON has no form for are left out
// (a tree of nothing else is null), a text is a bare number or boolean only when JSON
// reads it as one, and a keyed value written on its own is put in an object. The walk
// keeps its open values on an explicit stack, so that deep trees do not deepen the
// native stack.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "jsonwrite.h"
#include "xmlsink.h"

namespace {

constexpr int kChunk = 2048;

struct jsonwriter {
  xmlenv env;
  xmldocrec *d;
  xmlsink &out;
};

void newline(const jsonwriter &w, int indent) {
  w.out.put('\n');
  w.out.spaces(indent);
}

// The value of the element's attribute of that name, copied (writing may move texts).
bool attrvalue(const jsonwriter &w, int32_t elt, const char *name, std::string *value) {
  for (int32_t a = firstattr(w.d, elt); a >= 0; a = w.d->nodes[a].next) {
    const char *aname = companion(w.d, a).pay.name;
    if (aname && std::strcmp(aname, name) == 0) {
      *value = xmltextchars(w.env, companion(w.d, a).tail.value);
      return true;
    }
  }
  return false;
}

int kindofname(const std::string &jst) {
  for (int k = JSON_NUL; k <= JSON_ARR; ++k)
    if (jst == jsonkindnames[k]) return k;
  return JSON_NONE;
}

// JSON has a form for elements (values) and for the characters of text and CDATA nodes
// (a scalar's text); comments, processing instructions and data are left out.
bool istext(const xmlnode &r) { return r.kind == XML_TXT || r.kind == XML_CDATA; }
bool hasform(const xmlnode &r) { return r.kind == XML_ELT || istext(r); }

// From c on, the first sibling that JSON has a form for (with elements only, the first
// element: the members of an object or array), or -1.
int32_t nextwith(const xmldocrec *d, int32_t c, bool elementsonly) {
  while (c >= 0 && !(elementsonly ? d->nodes[c].kind == XML_ELT : hasform(d->nodes[c]))) c = d->nodes[c].next;
  return c;
}

bool named(const jsonwriter &w, int32_t elt) {
  std::string unused;
  return attrvalue(w, elt, "name", &unused);
}

// The kind of an element without a "jst" attribute, from its first child with a form.
int inferkind(const jsonwriter &w, int32_t elt) {
  if (packedtext(w.d, elt)) return JSON_NONE;
  const int32_t first = nextwith(w.d, firstchild(w.d, elt), false);
  if (first < 0) return JSON_NUL;
  if (w.d->nodes[first].kind != XML_ELT) return JSON_NONE;
  const char *name = w.d->nodes[first].pay.name;
  const bool unnamed = name && std::strcmp(name, "jsv") == 0 && !named(w, first);
  return unnamed ? JSON_ARR : JSON_OBJ;
}

// Whether element n, written where no object or array holds it, writes a key: then it
// is written as the one member of an object, so that the text stays JSON.
bool keyedtop(const jsonwriter &w, int32_t n) {
  const xmlnode &r = w.d->nodes[n];
  if (r.kind != XML_ELT || n == 0) return false;
  return named(w, n) || !r.pay.name || std::strcmp(r.pay.name, "jsv") != 0;
}

// An open value: an object or array with members still to write, or a scalar element
// whose value child is written next.
struct jsonframe {
  int32_t next;  // the next child to write, -1 when done
  int indent;    // of the element itself
  int childindent;
  int kind;
  bool container;
  bool inlined;
  bool first;
};

void quote(xmlsink &out, const char *text) {
  char buf[kChunk];
  out.put('"');
  for (const char *src = text;;) {
    const int n = jsonescape(src, &src, buf, kChunk);
    out.put(buf, static_cast<size_t>(n < 0 ? -n : n));
    if (n >= 0) break;
  }
  out.put('"');
}

// Writes node n up to its children: true with *frame set when children follow.
bool enter(const jsonwriter &w, int32_t n, int indent, int parentkind, jsonframe *frame) {
  xmldocrec *d = w.d;
  if (d->indentmode != XML_NONE && indent > 0) newline(w, indent);
  const xmlnode &r = d->nodes[n];
  if (istext(r)) {
    jsonwrscalar(w.out, xmlchars(w.env, w.out, r.pay.value).c_str(), parentkind);
    return false;
  }
  if (r.kind != XML_ELT) return false;
  std::string jst, key;
  const int kind = packedkind(d, n) >= 0          ? packedkind(d, n)
                   : attrvalue(w, n, "jst", &jst) ? kindofname(jst)
                                                  : inferkind(w, n);
  const bool haskey = attrvalue(w, n, "name", &key);
  if (haskey && parentkind == JSON_NONE) parentkind = JSON_OBJ;
  const char *eltname = n == 0 || !r.pay.name ? "" : r.pay.name;
  if (parentkind == JSON_OBJ || (parentkind == JSON_NONE && std::strcmp(eltname, "jsv") != 0)) {
    quote(w.out, haskey ? key.c_str() : eltname);
    w.out.put(':');
  }
  if (kind == JSON_OBJ || kind == JSON_ARR) {
    const int32_t first = nextwith(d, firstchild(d, n), true);
    if (first < 0) {
      w.out.put(kind == JSON_OBJ ? "{}" : "[]");
      return false;
    }
    w.out.put(kind == JSON_OBJ ? '{' : '[');
    const bool inlined = d->indentmode == XML_NONE;
    *frame = {first, indent, inlined ? 0 : xmlchildindent(d, indent), kind, true, inlined, true};
    return true;
  }
  if (packedtext(d, n)) {
    jsonwrscalar(w.out, xmlpackedchars(w.env, w.out, d, n).c_str(), kind);
    return false;
  }
  const int32_t value = nextwith(d, firstchild(d, n), false);
  if (value < 0) {
    w.out.put(kind == JSON_STR ? "\"\"" : "null");
    return false;
  }
  *frame = {value, indent, 0, kind, false, true, true};
  return true;
}

void leave(const jsonwriter &w, const jsonframe &f) {
  if (!f.container) return;
  if (!f.inlined) newline(w, f.indent);
  w.out.put(f.kind == JSON_OBJ ? '}' : ']');
}

// Node n and its subtree; the walk ends early when the output fails or the run is to stop.
void writetree(const jsonwriter &w, int32_t n) {
  std::vector<jsonframe> open;
  jsonframe frame{};
  if (enter(w, n, 0, JSON_NONE, &frame)) open.push_back(frame);
  while (!open.empty() && w.out.good()) {
    jsonframe &top = open.back();
    if (top.next < 0) {
      leave(w, top);
      open.pop_back();
      continue;
    }
    const int32_t child = top.next;
    top.next = top.container ? nextwith(w.d, w.d->nodes[child].next, true) : -1;
    if (top.container && !top.first) w.out.put(',');
    top.first = false;
    const int indent = top.childindent, kind = top.kind;
    if (enter(w, child, indent, kind, &frame)) open.push_back(frame);
  }
}

}  // namespace

bool jsonisnumber(const char *s) {
  auto digits = [&s] {
    const char *from = s;
    while (*s >= '0' && *s <= '9') ++s;
    return s > from;
  };
  if (*s == '-') ++s;
  if (*s == '0')
    ++s;
  else if (!digits())
    return false;
  if (*s == '.' && (++s, !digits())) return false;
  if (*s == 'e' || *s == 'E') {
    ++s;
    if (*s == '+' || *s == '-') ++s;
    if (!digits()) return false;
  }
  return *s == 0;
}

void jsonwrscalar(xmlsink &out, const char *text, int kind) {
  const bool boolean = std::strcmp(text, "true") == 0 || std::strcmp(text, "false") == 0;
  switch (kind) {
    case JSON_STR:
      return quote(out, text);
    case JSON_NUM:
    case JSON_BOO:
      // A text that is no JSON number or boolean keeps its characters as a string.
      if (kind == JSON_NUM ? jsonisnumber(text) : boolean) return out.put(text);
      return quote(out, text);
    case JSON_NUL:
      return out.put("null");
    case JSON_NONE:
      if (boolean || jsonisnumber(text)) return out.put(text);
      if (std::strcmp(text, "null") == 0) return out.put("null");
      return quote(out, text);
    default:
      return;
  }
}

int jsonescape(const char *src, const char **resume, char *buf, int size) {
  int len = 0;
  for (; *src; ++src) {
    const unsigned char c = static_cast<unsigned char>(*src);
    char seq[8];
    int n = 2;
    seq[0] = '\\';
    switch (c) {
      case '\b':
        seq[1] = 'b';
        break;
      case '\t':
        seq[1] = 't';
        break;
      case '\n':
        seq[1] = 'n';
        break;
      case '\f':
        seq[1] = 'f';
        break;
      case '\r':
        seq[1] = 'r';
        break;
      case '"':
      case '\\':
        seq[1] = static_cast<char>(c);
        break;
      default:
        if (c < 32) {
          static const char kHex[] = "0123456789abcdef";
          std::memcpy(seq + 1, "u00", 3);
          seq[4] = kHex[c >> 4];
          seq[5] = kHex[c & 15];
          n = 6;
        } else {
          seq[0] = static_cast<char>(c);
          n = 1;
        }
    }
    if (len + n > size) {
      *resume = src;
      return -len;
    }
    std::memcpy(buf + len, seq, static_cast<size_t>(n));
    len += n;
  }
  return len;
}

int jsonwrnode(const xmlenv &env, xmldocrec *d, int32_t n, xmlsink &out) {
  const jsonwriter w{env, d, out};
  try {
    const bool wrapped = keyedtop(w, n);
    if (wrapped) out.put('{');
    writetree(w, n);
    if (wrapped) out.put('}');
  } catch (const std::bad_alloc &) {
    return xmlfail(env.ctx, "XML: Out of memory error.\n");
  }
  return 0;
}

namespace {

struct savejob {
  xmlenv env;
  xmldocrec *d;
  int32_t node;  // -1: none that JSON has a form for
};

int writejson(void *arg, xmlsink &out) {
  const auto *job = static_cast<const savejob *>(arg);
  int st = 0;
  // Without a value the file must still be JSON: null, as an element without content.
  if (job->node >= 0 && hasform(job->d->nodes[job->node]))
    st = jsonwrnode(job->env, job->d, job->node, out);
  else
    out.put("null");
  out.put('\n');
  return st;
}

int save(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, kvsystext *fname) {
  const xmlenv env{ctx, static_cast<xmlcontext *>(modctx)};
  const std::string name = xmltextchars(env, fname);
  // The whole document is its first top-level node that JSON has a form for.
  savejob job{env, d, n == 0 ? nextwith(d, firstchild(d, 0), false) : n};
  return xmlsavetofile(ctx, name.c_str(), xmloutput{writejson, &job, nullptr});
}

}  // namespace

int jsonsave(kvexecctx *ctx, void *modctx) { return xmlsaveroutine(ctx, modctx, save, false); }

int jsonsavenode(kvexecctx *ctx, void *modctx) { return xmlsaveroutine(ctx, modctx, save, true); }
