// The XML writer: `save` of a document or of one node with its subtree, in the three
// layouts (automatic indentation, none, the recorded manual one), to the model's output
// or to a file replaced only after a complete write.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvplat_fd.h"
#include "xmlmod.h"

namespace {

constexpr int kChunk = 2048;

struct writer {
  kvexecctx *ctx;
  xmlenv env;
  xmldocrec *d;
};

void put(const writer &w, const char *s, size_t n) { kvmod_ni()->printf(w.ctx, "%.*s", static_cast<int>(n), s); }
void puts(const writer &w, const char *s) { put(w, s, std::strlen(s)); }

void writeindent(const writer &w, int count) { xmlwrindent(w.ctx, count); }

// A value's characters, copied: the output may be a text of kvsystem (its text: driver),
// and writing to it may move the characters of every text.
std::string valueof(const writer &w, kvsystext *t) { return xmltextchars(w.env, t); }

// Writes the value escaped, chunk by chunk; the number of bytes written.
long writeescaped(const writer &w, kvsystext *t) {
  char buf[kChunk];
  const std::string value = valueof(w, t);
  const char *src = value.c_str();
  long total = 0;
  for (;;) {
    const int n = xmlescape(src, &src, buf, kChunk);
    const int len = n < 0 ? -n : n;
    put(w, buf, static_cast<size_t>(len));
    total += len;
    if (n >= 0) return total;
  }
}

void writecdata(const writer &w, const char *s) {
  puts(w, "<![CDATA[");
  for (;;) {
    const size_t run = xmlcdatarun(s);
    put(w, s, run);
    if (!s[run]) break;
    puts(w, "]]><![CDATA[");
    s += run;
  }
  puts(w, "]]>");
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
      kvmod_ni()->printf(w.ctx, "<!--%s-->", valueof(w, r.pay.value).c_str());
      break;
    case XML_DATA:
      kvmod_ni()->printf(w.ctx, "%s", valueof(w, r.pay.value).c_str());
      break;
    case XML_PINST:
      kvmod_ni()->printf(w.ctx, "<?%s %s?>", companion(w.d, n).pay.name,
                         valueof(w, companion(w.d, n).tail.value).c_str());
      break;
    default:
      kvmod_ni()->printf(w.ctx, "<INVALID type %d>", static_cast<int>(r.kind));
  }
}

void writeprefix(const writer &w, int32_t n, int indent) {
  const xmlnode &r = w.d->nodes[n];
  if (w.d->indentmode == XML_MANUAL) {
    for (int i = 0; i < r.lines; ++i) puts(w, "\n");
    writeindent(w, r.spaces);
  } else if (w.d->indentmode == XML_AUTO && indent > 0) {
    puts(w, "\n");
    writeindent(w, indent);
  }
}

// The start tag with its attributes, wrapped at the line length.
void writestarttag(const writer &w, int32_t n, int indent) {
  xmldocrec *d = w.d;
  const int base = d->indentmode == XML_MANUAL ? d->nodes[n].spaces : indent;
  const char *name = d->nodes[n].pay.name ? d->nodes[n].pay.name : "";
  kvmod_ni()->printf(w.ctx, "<%s", name);
  long column = base + 1 + static_cast<long>(std::strlen(name));
  for (int32_t a = firstattr(d, n); a >= 0; a = d->nodes[a].next) {
    if (column >= d->linelen && d->indentmode != XML_NONE) {
      puts(w, "\n");
      writeindent(w, base);
      column = base;
    }
    const char *aname = companion(d, a).pay.name;
    kvmod_ni()->printf(w.ctx, " %s=\"", aname);
    column += 3 + static_cast<long>(std::strlen(aname));
    column += writeescaped(w, companion(d, a).tail.value) + 1;
    puts(w, "\"");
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
    puts(w, "/>");
    return false;
  }
  puts(w, ">");
  *frame = {n, first, 0, kNoIndent};
  if (d->indentmode == XML_MANUAL) {
    if (d->nodes[first].lines > 0) frame->closeindent = d->nodes[n].spaces;
  } else if (d->indentmode == XML_AUTO && (d->nodes[first].next >= 0 || d->nodes[first].kind == XML_ELT)) {
    // A step set by the model may be as large as an int: the sum stops there.
    frame->childindent = static_cast<int>(std::min<long long>(INT_MAX, static_cast<long long>(indent) + d->indentstep));
    frame->closeindent = indent;
  }
  return true;
}

void closeelement(const writer &w, const openelt &f) {
  if (f.closeindent != kNoIndent) {
    puts(w, "\n");
    writeindent(w, f.closeindent);
  }
  kvmod_ni()->printf(w.ctx, "</%s>", w.d->nodes[f.node].pay.name ? w.d->nodes[f.node].pay.name : "");
}

// One node and its subtree, on an explicit stack of open elements.
void writenode(const writer &w, int32_t n, int indent) {
  std::vector<openelt> open;
  int32_t node = n;
  int at = indent;
  for (;;) {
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
    puts(w, "\n");
    return;
  }
  if (d->version && d->encoding) {
    kvmod_ni()->printf(w.ctx, "<?xml version=\"%s\" encoding=\"%s\"", d->version, d->encoding);
    if (d->standalone >= 0) kvmod_ni()->printf(w.ctx, " standalone=\"%s\"", d->standalone ? "yes" : "no");
    puts(w, "?>");
    if (d->indentmode == XML_AUTO) puts(w, "\n");
  }
  const int32_t first = firstchild(d, 0);
  for (int32_t c = first; c >= 0; c = d->nodes[c].next) {
    if (c != first && d->indentmode == XML_AUTO) puts(w, "\n");
    writenode(w, c, 0);
  }
  if (first >= 0) puts(w, "\n");
}

const char *unwritable(const writer &w, int32_t n) {
  const xmlnode &r = w.d->nodes[n];
  if (r.kind == XML_COM) return xmlunwritable(XML_COM, xmltextchars(w.env, r.pay.value));
  if (r.kind == XML_PINST) return xmlunwritable(XML_PINST, xmltextchars(w.env, companion(w.d, n).tail.value));
  return nullptr;
}

// 0, or 13 after the message naming the first node that cannot be written.
int checkwritable(const writer &w, int32_t n) {
  std::vector<int32_t> stack{n};
  while (!stack.empty()) {
    const int32_t k = stack.back();
    stack.pop_back();
    if (const char *what = unwritable(w, k)) {
      kvmod_error(w.ctx, xml_messages, "XML: node %d cannot be written as XML (%s).\n", k,
                  kvmod_gettext(xml_messages, what));
      return KV_ST_STREAM;
    }
    if (w.d->nodes[k].kind == XML_ELT)
      for (int32_t c = firstchild(w.d, k); c >= 0; c = w.d->nodes[c].next) stack.push_back(c);
  }
  return 0;
}

// Sets the output encoding and writes: 0, or 13 after the message.
int encodeandwrite(const writer &w, int32_t n) {
  const char *enc = w.d->encoding;
  if (enc && *enc) {
    const char *streamenc = strcasecmp(enc, "UTF-8") == 0 ? "raw" : enc;
    if (kvmod_ni()->setenc(w.ctx, 2, streamenc) != 0) {
      kvmod_error(w.ctx, xml_messages, "XML: encoding `%s' not supported.\n", enc);
      return KV_ST_STREAM;
    }
  }
  writedecl(w, n);
  return 0;
}

// Opens the file as the output, writes and closes it: 0 or 13.
int writefile(kvexecctx *ctx, const char *name, const xmloutput &out) {
  if (kvmod_ni()->openfile(ctx, 2, name) < 0) return KV_ST_STREAM;
  const int st = out.write(out.arg);
  return kvmod_ni()->closefile(ctx, 2) != 0 && st == 0 ? KV_ST_STREAM : st;
}

// The absolute path of a plain file name (no driver or encoding prefix), or empty.
std::string plainpath(kvexecctx *ctx, const char *name) {
  char path[1024];
  if (std::strchr(name, ':') && std::strncmp(name, "tmp:", 4) != 0) return {};
  if (kvmod_ni()->pathcheck(ctx, name, path, sizeof path, 6) != 0) return {};
  return path;
}

// Writes into a temporary sibling that replaces the file only after a good close, so
// that a failed save leaves the old file as it was.
int savesafely(kvexecctx *ctx, const std::string &path, const xmloutput &out) {
  static std::atomic<unsigned> counter{0};
  const std::string temp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter++);
  int st = writefile(ctx, temp.c_str(), out);
  struct stat old {};
  if (st == 0 && ::stat(path.c_str(), &old) == 0)
    ::chmod(temp.c_str(), old.st_mode & 07777);  // a replaced file keeps its mode
  if (st == 0 && std::rename(temp.c_str(), path.c_str()) != 0) st = KV_ST_STREAM;
  if (st != 0) ::unlink(temp.c_str());
  return st;
}

// Whether the folder of an absolute path exists: without it no sibling can be made, and
// the open of the file itself reports the failure under the name the model gave.
bool folderexists(const std::string &path) {
  struct stat st {};
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct xmlbody {
  const writer *w;
  int32_t n;
};

int writexmlbody(void *arg) {
  const auto *b = static_cast<const xmlbody *>(arg);
  return encodeandwrite(*b->w, b->n);
}

int save(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, kvsystext *fname) {
  const writer w{ctx, xmlenv{ctx, static_cast<xmlcontext *>(modctx)}, d};
  const std::string name = valueof(w, fname);
  const int st = checkwritable(w, n);
  if (st != 0) return st;
  if (name.empty()) return encodeandwrite(w, n);
  xmlbody body{&w, n};
  return xmlsavetofile(ctx, name.c_str(), xmloutput{writexmlbody, &body});
}

}  // namespace

void xmlwrindent(kvexecctx *ctx, int count) {
  static const char kSpaces[] = "                                        ";  // 40
  if (count <= 0) return;
  while (count > 40) {
    kvmod_ni()->printf(ctx, "%.*s", 40, kSpaces);
    count -= 40;
  }
  kvmod_ni()->printf(ctx, "%.*s", count, kSpaces);
}

int xmlsavetofile(kvexecctx *ctx, const char *name, const xmloutput &out) {
  const std::string path = plainpath(ctx, name);
  if (!path.empty() && folderexists(path) && kvplat::saves_beside(path.c_str())) return savesafely(ctx, path, out);
  return writefile(ctx, name, out);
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
