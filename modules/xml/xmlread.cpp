// The XML reader: `load` parses a file with expat and builds the document tree, recording
// before each node the line breaks and spaces that stood there, so that a manual-layout
// save writes the text as it was read. External entities are never read.
#include <expat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvnls.h"
#include "xmlload.h"

namespace {

constexpr int kReadSize = 2048;

xmlloadframe &frameof(void *data) { return *static_cast<xmlloadframe *>(data); }

// Stops the parse after a handler's own message.
void abortparse(xmlloadframe &f) {
  f.failed = true;
  if (f.parser) XML_StopParser(f.parser, XML_FALSE);
}

bool append(xmlloadframe &f, const char *s, size_t n) {
  if (f.len + n > f.size) {
    const size_t size = (f.len + n) / 4096 * 4096 + 4096;
    void *p = std::realloc(f.buf, size);
    if (!p) return false;
    f.buf = static_cast<char *>(p);
    f.size = size;
  }
  if (n) std::memcpy(f.buf + f.len, s, n);
  f.len += n;
  return true;
}

bool isxmlspace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void countspace(xmlloadframe &f, char c) {
  if (c == '\n') {
    ++f.lines;
    f.spaces = 0;
  } else {
    ++f.spaces;
  }
}

void linknew(xmlloadframe &f, int32_t n) {
  const int32_t parent = xmlloadtop(f);
  if (parent >= 0) xmllinknode(f.env, f.doc, parent, XML_LASTCHILD, n);
}

// Gives a new node the whitespace counted before it.
void takecounters(xmlloadframe &f, int32_t n) {
  f.doc->nodes[n].lines = f.lines;
  f.doc->nodes[n].spaces = f.spaces;
  f.lines = 0;
  f.spaces = 0;
}

// Gives the new value node n its text and links it: 0, or 1 after stopping the parse.
int settext(xmlloadframe &f, int32_t n, const char *s, size_t length) {
  kvsystext *t = xmlnewtextbytes(f.env, s, length);
  if (!t) {
    xmlfail(f.env.ctx, "XML: Out of memory error.\n");
    xmldeltree(f.env, f.doc, n);
    abortparse(f);
    return 1;
  }
  f.doc->nodes[n].pay.value = t;
  linknew(f, n);
  return 0;
}

// Turns the pending run into a node: 0, or 1 after stopping the parse.
int xmlflushtext(xmlloadframe &f) {
  if (f.pending == kNoRun) return 0;
  const uint8_t kind = f.pending;
  const int32_t n = xmlnewnode(f.env, f.doc, kind);
  if (n < 0) {
    abortparse(f);
    return 1;
  }
  takecounters(f, n);
  f.pending = kNoRun;
  if ((kind == XML_TXT || kind == XML_DATA) && f.parser) {
    while (f.len && f.buf[f.len - 1] == ' ') {
      ++f.spaces;
      --f.len;
    }
    while (f.len && isxmlspace(f.buf[f.len - 1]))
      if (f.buf[--f.len] == '\n') ++f.lines;
  }
  const size_t length = f.len;
  f.len = 0;
  return settext(f, n, f.buf, length);
}

void xmladdchars(xmlloadframe &f, const char *s, size_t n, uint8_t kind) {
  if (kind != f.pending) {
    if (xmlflushtext(f)) return;
    if (f.parser && kind != XML_COM) {
      while (n && isxmlspace(*s)) {
        countspace(f, *s++);
        --n;
      }
      if (!n) return;
    }
    f.pending = kind;
  }
  if (!append(f, s, n)) {
    xmlfail(f.env.ctx, "XML: Out of memory error.\n");
    abortparse(f);
  }
}

bool push(xmlloadframe &f, int32_t n) {
  if (f.top + 1 >= f.stackcap) {
    // Doubled, so that a deep document costs linear time.
    const int cap = f.stackcap ? f.stackcap * 2 : 64;
    void *p = std::realloc(f.stack, static_cast<size_t>(cap) * sizeof(int32_t));
    if (!p) return false;
    f.stack = static_cast<int32_t *>(p);
    f.stackcap = cap;
  }
  f.stack[++f.top] = n;
  return true;
}

void prependattr(xmlloadframe &f, int32_t elt, int32_t a) {
  f.doc->nodes[a].tail.parent = elt;
  f.doc->nodes[a].next = firstattr(f.doc, elt);
  firstattr(f.doc, elt) = a;
}

// The text of an attribute's value: one more reference to the text of the last attribute
// of that name when the value is the same short one, else a new text.
kvsystext *attrvalue(xmlloadframe &f, const xmlnameslot &slot, const char *value, size_t length) {
  if (slot.valuecomp >= 0 && slot.valuelength == length && std::memcmp(slot.value, value, length) == 0) {
    const xmlnode &comp = f.doc->nodes[slot.valuecomp];
    if (comp.kind == XML_COMPANION && comp.tail.value)
      return static_cast<kvsystext *>(kvmod_ni()->newobj(f.env.ctx, f.env.xc->texttype, comp.tail.value));
  }
  return xmlnewtextbytes(f.env, value, length);
}

// Remembers a short value of the attribute a as the one its name's next attribute may share.
void notevalue(xmlloadframe &f, xmlnameslot &slot, int32_t a, const char *value, size_t length) {
  if (length > kSharedValueMax) return;
  slot.valuecomp = f.doc->nodes[a].pay.comp;
  slot.valuelength = static_cast<uint8_t>(length);
  std::memcpy(slot.value, value, length);
}

// An attribute of the name in the slot: its index, or -1 (without a message when the
// name could not be interned).
int32_t newattr(xmlloadframe &f, xmlnameslot &slot, const char *value) {
  if (!slot.interned) return -1;
  const int32_t a = xmlnewnode(f.env, f.doc, XML_ATTR);
  if (a < 0) return -1;
  const size_t length = std::strlen(value);
  kvsystext *t = attrvalue(f, slot, value, length);
  if (!t) {
    xmlfail(f.env.ctx, "XML: Out of memory error.\n");
    xmldeltree(f.env, f.doc, a);
    return -1;
  }
  companion(f.doc, a).pay.name = slot.interned;
  companion(f.doc, a).tail.value = t;
  notevalue(f, slot, a, value, length);
  return a;
}

// Attributes from the last pair to the first, each put at the head of the list, so that
// the list ends in document order.
bool addattributes(xmlloadframe &f, int32_t elt, const XML_Char **attrs) {
  if (!attrs) return true;
  int count = 0;
  while (attrs[count]) count += 2;
  for (int i = count - 2; i >= 0; i -= 2) {
    const int32_t a = f.interned ? xmlnewattr(f.env, f.doc, attrs[i], attrs[i + 1], std::strlen(attrs[i + 1]))
                                 : newattr(f, f.names.intern(f.env.ctx, attrs[i]), attrs[i + 1]);
    if (a < 0) return false;
    prependattr(f, elt, a);
  }
  return true;
}

void XMLCALL onstart(void *data, const XML_Char *name, const XML_Char **attrs) {
  xmlloadframe &f = frameof(data);
  const int32_t e = xmlnewelt(f.env, f.doc);
  if (e < 0) return abortparse(f);
  if (xmlflushtext(f)) return;
  takecounters(f, e);
  const bool root = f.top < 0;
  f.doc->nodes[e].pay.name = root ? nullptr : f.interned ? name : f.names.intern(f.env.ctx, name).interned;
  linknew(f, e);
  if (!addattributes(f, e, attrs)) return abortparse(f);
  if (!push(f, e)) {
    xmlfail(f.env.ctx, "XML: Out of memory error.\n");
    abortparse(f);
  }
}

void XMLCALL onend(void *data, const XML_Char *) {
  xmlloadframe &f = frameof(data);
  if (xmlflushtext(f)) return;
  f.lines = 0;
  f.spaces = 0;
  if (f.top >= 0) --f.top;
}

void XMLCALL onchars(void *data, const XML_Char *s, int n) {
  xmladdchars(frameof(data), s, static_cast<size_t>(n), XML_TXT);
}

void XMLCALL ondefault(void *data, const XML_Char *s, int n) {
  xmladdchars(frameof(data), s, static_cast<size_t>(n), XML_DATA);
}

void XMLCALL oncomment(void *data, const XML_Char *text) {
  xmlloadframe &f = frameof(data);
  if (f.pending != XML_COM) {
    if (xmlflushtext(f)) return;
    if (!*text) return;
    f.pending = XML_COM;
  }
  if (!append(f, text, std::strlen(text))) {
    xmlfail(f.env.ctx, "XML: Out of memory error.\n");
    abortparse(f);
  }
}

void XMLCALL onpi(void *data, const XML_Char *target, const XML_Char *text) {
  xmlloadframe &f = frameof(data);
  const int32_t n = xmlnewnode(f.env, f.doc, XML_PINST);
  if (n < 0) return abortparse(f);
  if (xmlflushtext(f)) return;
  takecounters(f, n);
  companion(f.doc, n).pay.name = kvmod_ni()->regstring(f.env.ctx, target);
  if (!(companion(f.doc, n).tail.value = xmlnewtextbytes(f.env, text, std::strlen(text)))) {
    xmlfail(f.env.ctx, "XML: Out of memory error.\n");
    xmldeltree(f.env, f.doc, n);
    return abortparse(f);
  }
  linknew(f, n);
}

void XMLCALL oncdatastart(void *data) {
  xmlloadframe &f = frameof(data);
  if (xmlflushtext(f)) return;
  f.pending = XML_TXT;
}

void XMLCALL oncdataend(void *data) {
  xmlloadframe &f = frameof(data);
  f.pending = XML_CDATA;
  xmlflushtext(f);
}

void XMLCALL ondecl(void *data, const XML_Char *version, const XML_Char *encoding, int standalone) {
  xmlloadframe &f = frameof(data);
  if (xmlflushtext(f)) return;
  if (version) f.doc->version = kvmod_ni()->regstring(f.env.ctx, version);
  if (encoding) {
    if (f.decodes && xmldeclencoding(f.env.ctx, encoding) != 0) return abortparse(f);
    f.doc->encoding = kvmod_ni()->regstring(f.env.ctx, encoding);
  }
  f.doc->standalone = standalone;
}

void sethandlers(xmlloadframe &f) {
  XML_Parser p = f.parser;
  XML_SetUserData(p, &f);
  XML_SetElementHandler(p, onstart, onend);
  XML_SetCharacterDataHandler(p, onchars);
  XML_SetProcessingInstructionHandler(p, onpi);
  XML_SetCommentHandler(p, oncomment);
  XML_SetCdataSectionHandler(p, oncdatastart, oncdataend);
  // Markup that no other handler reports reaches kvxml verbatim, and entities are not
  // expanded: external ones are never opened.
  XML_SetDefaultHandler(p, ondefault);
  XML_SetXmlDeclHandler(p, ondecl);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

// The first read: up to the first '>', the end of the declaration when the document
// has one, so that the encoding it names is applied to the stream before any character
// after it is decoded (a declaration shares its line with the text often enough).
int readtodeclend(kvexecctx *ctx, char *buf, int size) {
  int n = 0;
  while (n < size) {
    const int got = kvmod_ni()->read_bytes(ctx, buf + n, 1);
    if (got <= 0) return n > 0 ? n : got;
    if (buf[n++] == '>') break;
  }
  return n;
}

int saturated(XML_Size v) { return v > static_cast<XML_Size>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

}  // namespace

int xmlload(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  auto *fname = static_cast<kvsystext *>(kvmod_popptr(ctx));
  const xmlenv env{ctx, static_cast<xmlcontext *>(modctx)};
  if (!d) return xmlfail(ctx, "XML: xmldoc not initialised.\n");
  const std::string name = xmltextchars(env, fname);  // copied: new texts may move it
  if (name.empty()) return xmlfail(ctx, "XML: Empty file name.\n");
  xmlresetdoc(env, d, false);
  xmlloadframe f;
  xmlloadinit(f, env, d);
  if (kvmod_ni()->openfile(ctx, 0, name.c_str()) < 0) return KV_ST_STREAM;
  f.parser = xmlnewparser(ctx, &f.decodes);
  if (!f.parser) {
    kvmod_ni()->closefile(ctx, 0);
    return xmlfail(ctx, "XML: Failed to initialise Expat.\n");
  }
  sethandlers(f);
  onstart(&f, "", nullptr);
  bool parsed = false;
  const bool buffered = !f.failed && xmlfeedinput(ctx, f.parser, &parsed);
  kvmod_ni()->closefile(ctx, 0);
  if (buffered && parsed) parsed = XML_ParseBuffer(f.parser, 0, XML_TRUE) == XML_STATUS_OK;
  const bool ok = buffered && parsed && !f.failed;
  if (!buffered || (!parsed && XML_GetErrorCode(f.parser) != XML_ERROR_ABORTED))
    kvmod_error(ctx, xml_messages, "XML: Expat error (%d,%d): %s.\n", saturated(XML_GetCurrentLineNumber(f.parser)),
                saturated(XML_GetCurrentColumnNumber(f.parser)), XML_ErrorString(XML_GetErrorCode(f.parser)));
  else if (ok)
    d->indentmode = XML_MANUAL;
  XML_ParserFree(f.parser);
  f.parser = nullptr;
  xmlloadclose(f);
  return ok ? 0 : KV_ST_STREAM;
}

XML_Parser xmlnewparser(kvexecctx *ctx, bool *decodes) {
  const int enc = kvmod_ni()->getenc(ctx, 0);
  *decodes = enc >= 0 && enc != QNLS_RAW;
  return XML_ParserCreate(*decodes ? "UTF-8" : nullptr);
}

bool xmlfeedinput(kvexecctx *ctx, XML_Parser parser, bool *parsed) {
  *parsed = true;
  for (bool first = true;; first = false) {
    void *buf = XML_GetBuffer(parser, kReadSize);
    if (!buf) return false;
    const int n =
        first ? readtodeclend(ctx, static_cast<char *>(buf), kReadSize) : kvmod_ni()->read_bytes(ctx, buf, kReadSize);
    if (n <= 0) return true;
    if (XML_ParseBuffer(parser, n, XML_FALSE) != XML_STATUS_OK) {
      *parsed = false;
      return true;
    }
  }
}

int xmldeclencoding(kvexecctx *ctx, const char *encoding) {
  if (kvmod_ni()->setenc(ctx, 0, encoding) == 0) return 0;
  kvmod_error(ctx, xml_messages, "XML: encoding `%s' not supported.\n", encoding);
  return 1;
}

xmlnameslot &xmlnamecache::intern(kvexecctx *ctx, const char *name) {
  uint64_t hash = 14695981039346656037ull;
  size_t length = 0;
  for (; name[length]; ++length) hash = (hash ^ static_cast<unsigned char>(name[length])) * 1099511628211ull;
  xmlnameslot &slot = slots_[hash % kSlots];
  if (slot.interned && slot.hash == hash && slot.length == length && std::memcmp(slot.interned, name, length) == 0)
    return slot;
  const char *interned = kvmod_ni()->regstring(ctx, name);
  xmlnameslot &target = interned ? slot : uncached_;
  target = xmlnameslot{};
  target.hash = hash;
  target.interned = interned;
  target.length = length;
  target.flag = interned && classify_ && classify_(name);
  target.valuecomp = -1;
  return target;
}

void xmlloadinit(xmlloadframe &f, const xmlenv &env, xmldocrec *d, xmlnamecache::classifier classify) {
  f = xmlloadframe{};
  f.names = xmlnamecache(classify);
  f.env = env;
  f.doc = d;
  f.pending = kNoRun;
  f.top = -1;
}

void xmlloadstart(xmlloadframe &f, const char *name, const char **attrs) { onstart(&f, name, attrs); }
void xmlloadend(xmlloadframe &f) { onend(&f, nullptr); }
void xmlloadchars(xmlloadframe &f, const char *s, size_t n, uint8_t kind) { xmladdchars(f, s, n, kind); }

void xmlloadattrtext(xmlloadframe &f, const char *name, kvsystext *value) {
  const int32_t elt = xmlloadtop(f);
  const int32_t a = elt >= 0 ? xmlnewnode(f.env, f.doc, XML_ATTR) : -1;
  if (a < 0) {
    xmldeltext(f.env, value);
    return abortparse(f);
  }
  companion(f.doc, a).pay.name = name;
  companion(f.doc, a).tail.value = value;
  prependattr(f, elt, a);
}

void xmlloadtext(xmlloadframe &f, const char *s, size_t n) {
  if (xmlflushtext(f)) return;
  const int32_t t = xmlnewnode(f.env, f.doc, XML_TXT);
  if (t < 0) return abortparse(f);
  takecounters(f, t);
  settext(f, t, s, n);
}

void xmlloadclose(xmlloadframe &f) {
  xmlflushtext(f);
  std::free(f.buf);
  std::free(f.stack);
  f.buf = nullptr;
  f.stack = nullptr;
}
