// `jsonsave`: writes a subtree as JSON. The kind of each value comes from its "jst"
// attribute or is inferred from the tree; a member's key is its "name" attribute or its
// element name. The walk keeps its open values on an explicit stack, so that deep trees
// do not deepen the native stack.
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "jsonwrite.h"
#include "xmlmod.h"

namespace {

constexpr int kChunk = 2048;

struct jsonwriter {
  kvexecctx *ctx;
  xmlenv env;
  xmldocrec *d;
};

void put(const jsonwriter &w, const char *s, size_t n) { kvmod_ni()->printf(w.ctx, "%.*s", static_cast<int>(n), s); }
void puts(const jsonwriter &w, const char *s) { put(w, s, std::strlen(s)); }

void newline(const jsonwriter &w, int indent) {
  puts(w, "\n");
  xmlwrindent(w.ctx, indent);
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
  static const char *const kNames[] = {"nul", "str", "num", "boo", "obj", "arr"};
  for (int k = JSON_NUL; k <= JSON_ARR; ++k)
    if (jst == kNames[k]) return k;
  return JSON_NONE;
}

// The kind of an element without a "jst" attribute, from its first child.
int inferkind(const jsonwriter &w, int32_t elt) {
  const int32_t first = firstchild(w.d, elt);
  if (first < 0) return JSON_NUL;
  if (w.d->nodes[first].kind != XML_ELT) return JSON_NONE;
  const char *name = w.d->nodes[first].pay.name;
  std::string unused;
  const bool unnamed = name && std::strcmp(name, "jsv") == 0 && !attrvalue(w, first, "name", &unused);
  return unnamed ? JSON_ARR : JSON_OBJ;
}

// An open value: an object or array with children still to write, or a scalar element
// whose first child is written next.
struct jsonframe {
  int32_t next;  // the next child to write, -1 when done
  int indent;    // of the element itself
  int childindent;
  int kind;
  bool container;
  bool inlined;
  bool first;
};

// Writes node n up to its children: true with *frame set when children follow.
bool enter(const jsonwriter &w, int32_t n, int indent, int parentkind, jsonframe *frame) {
  xmldocrec *d = w.d;
  if (d->indentmode != XML_NONE && indent > 0) newline(w, indent);
  const xmlnode &r = d->nodes[n];
  if (r.kind == XML_TXT) {
    const std::string text = xmltextchars(w.env, r.pay.value);
    jsonwrscalar(w.ctx, text.c_str(), parentkind);
    return false;
  }
  if (r.kind != XML_ELT) return false;
  std::string jst, key;
  const int kind = attrvalue(w, n, "jst", &jst) ? kindofname(jst) : inferkind(w, n);
  const bool named = attrvalue(w, n, "name", &key);
  if (named && parentkind == JSON_NONE) parentkind = JSON_OBJ;
  const char *eltname = n == 0 || !r.pay.name ? "" : r.pay.name;
  if (parentkind == JSON_OBJ || (parentkind == JSON_NONE && std::strcmp(eltname, "jsv") != 0)) {
    jsonwrscalar(w.ctx, named ? key.c_str() : eltname, JSON_STR);
    puts(w, ":");
  }
  const int32_t first = firstchild(d, n);
  if (kind == JSON_OBJ || kind == JSON_ARR) {
    puts(w, kind == JSON_OBJ ? "{" : "[");
    if (first < 0) {
      puts(w, kind == JSON_OBJ ? "}" : "]");
      return false;
    }
    const bool inlined = d->indentmode == XML_NONE || (d->nodes[first].next < 0 && d->nodes[first].kind != XML_ELT);
    const long long step = static_cast<long long>(indent) + d->indentstep;
    const int childindent = inlined ? 0 : static_cast<int>(step > INT32_MAX ? INT32_MAX : step);
    *frame = {first, indent, childindent, kind, true, inlined, true};
    return true;
  }
  if (first < 0) {
    puts(w, kind == JSON_STR ? "\"\"" : "null");
    return false;
  }
  *frame = {first, indent, 0, kind, false, true, true};
  return true;
}

void leave(const jsonwriter &w, const jsonframe &f) {
  if (!f.container) return;
  if (!f.inlined) newline(w, f.indent);
  puts(w, f.kind == JSON_OBJ ? "}" : "]");
}

// A number as a model gives it in a text: complete for strtod and written in the form a
// JSON reader takes, so that no infinity, NaN, hexadecimal or blank is written bare.
bool plainnumber(const char *s) {
  if (!*s || !(*s == '-' || (*s >= '0' && *s <= '9'))) return false;
  if (std::strspn(s, "0123456789+-.eE") != std::strlen(s)) return false;
  char *end = nullptr;
  xmlstrtod(s, &end);
  return end && !*end;
}

void quote(kvexecctx *ctx, const char *text) {
  char buf[kChunk];
  kvmod_ni()->printf(ctx, "\"");
  for (const char *src = text;;) {
    const int n = jsonescape(src, &src, buf, kChunk);
    kvmod_ni()->printf(ctx, "%.*s", n < 0 ? -n : n, buf);
    if (n >= 0) break;
  }
  kvmod_ni()->printf(ctx, "\"");
}

}  // namespace

void jsonwrscalar(kvexecctx *ctx, const char *text, int kind) {
  switch (kind) {
    case JSON_STR:
      quote(ctx, text);
      return;
    case JSON_NUM:
    case JSON_BOO:
      kvmod_ni()->printf(ctx, "%s", text);
      return;
    case JSON_NUL:
      kvmod_ni()->printf(ctx, "null");
      return;
    case JSON_NONE:
      if (std::strcmp(text, "true") == 0 || std::strcmp(text, "false") == 0 || plainnumber(text))
        kvmod_ni()->printf(ctx, "%s", text);
      else if (std::strcmp(text, "null") == 0)
        kvmod_ni()->printf(ctx, "null");
      else
        quote(ctx, text);
      return;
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

int jsonwrnode(kvexecctx *ctx, const xmlenv &env, xmldocrec *d, int32_t n) {
  const jsonwriter w{ctx, env, d};
  try {
    std::vector<jsonframe> open;
    jsonframe frame{};
    if (enter(w, n, 0, JSON_NONE, &frame)) open.push_back(frame);
    while (!open.empty()) {
      jsonframe &top = open.back();
      if (top.next < 0) {
        leave(w, top);
        open.pop_back();
        continue;
      }
      const int32_t child = top.next;
      top.next = top.container ? d->nodes[child].next : -1;
      if (top.container && !top.first) puts(w, ",");
      top.first = false;
      const int indent = top.childindent, kind = top.kind;
      if (enter(w, child, indent, kind, &frame)) open.push_back(frame);
    }
  } catch (const std::bad_alloc &) {
    return xmlfail(ctx, "XML: Out of memory error.\n");
  }
  return 0;
}

namespace {

struct savejob {
  kvexecctx *ctx;
  xmlenv env;
  xmldocrec *d;
  int32_t node;  // -1: nothing but the line feed
};

int writejson(void *arg) {
  const auto *job = static_cast<const savejob *>(arg);
  int st = 0;
  if (job->node >= 0) st = jsonwrnode(job->ctx, job->env, job->d, job->node);
  kvmod_ni()->printf(job->ctx, "\n");
  return st;
}

int save(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, kvsystext *fname) {
  const xmlenv env{ctx, static_cast<xmlcontext *>(modctx)};
  const std::string name = xmltextchars(env, fname);
  savejob job{ctx, env, d, n == 0 ? firstchild(d, 0) : n};
  if (name.empty()) return writejson(&job);
  return xmlsavetofile(ctx, name.c_str(), xmloutput{writejson, &job});
}

}  // namespace

int jsonsave(kvexecctx *ctx, void *modctx) { return xmlsaveroutine(ctx, modctx, save, false); }

int jsonsavenode(kvexecctx *ctx, void *modctx) { return xmlsaveroutine(ctx, modctx, save, true); }
