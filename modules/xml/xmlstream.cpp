// `xmlparse` and `jsonparse`: the current input parsed without building a document, each
// event reported to the model function bound for it; `xmlattr` reads the attributes of
// the element being reported; `jsonparsestream` gives other modules the JSON reader.
#include <expat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "jsonread.h"
#include "xmlload.h"
#include "xmlstream.h"

namespace {

// Lies outside the event indexes 0 to 7, because a pending kind doubles as the index of the
// function that reports it.
constexpr uint8_t kNothing = 255;
constexpr int kOpenElt = 6, kCloseElt = 7;

// Indexed by event: 0 is the declaration, 1 to 4 the gathered runs (kind, text), 5 a processing
// instruction, then kOpenElt and kCloseElt. The order and types must match the argument arrays the
// handlers build.
const char *const kXmlSignatures[XML_NBFCTS] = {
    "|text||text|i", "i|text|", "i|text|", "i|text|", "i|text|", "|text||text|", "|text|i", "",
};
// Same scheme for JSON: object open and close, array open and close, then the scalars at kText to
// kNull. The text function also gets the kind, since it stands in for scalar functions that are
// not bound.
const char *const kJsonSignatures[XML_NBFCTS] = {
    "|text|", "", "|text|", "", "|text|i|text|", "|text|r", "|text|b", "|text|",
};

// A null string, such as an encoding the declaration leaves out, becomes an absent text and not an
// empty one.
xmlarg textarg(const char *s) { return xmlarg{xmlarg::TEXT, 0, 0, s, s ? std::strlen(s) : 0}; }
xmlarg textarg(const char *s, size_t n) { return xmlarg{xmlarg::TEXT, 0, 0, s, n}; }
xmlarg intarg(int i) { return xmlarg{xmlarg::INT, i, 0, nullptr, 0}; }
xmlarg realarg(double r) { return xmlarg{xmlarg::REAL, 0, r, nullptr, 0}; }

// ---- XML ----

struct xmlsaxctx {
  xmlevents ev;
  XML_Parser parser;
  // Gathering goes on across handler calls, so whatever reports an event of its own must flush
  // first to keep document order.
  uint8_t pending;  // kind of the run being gathered, kNothing when none
  char *buf;
  size_t size, len;
  int options;
  // Holds the first stop result: positive when a function or a refused encoding ends the parse,
  // negative when a message is also due.
  int stop;  // 0 while running
  bool nomemory;
  bool decodes;  // the input stream decodes: a declared encoding is applied to it
};

xmlsaxctx &saxof(void *data) { return *static_cast<xmlsaxctx *>(data); }

// A fixed ASCII set independent of the locale; bytes of multibyte UTF-8 characters do not match
// it.
bool isxmlspace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void stopparse(xmlsaxctx &s, int result) {
  // The first reason wins. A failed call arrives with result 0 and is stored as 1, since 0 would
  // mean that the parse is still running.
  if (s.stop == 0) s.stop = result != 0 ? result : 1;
  // XML_FALSE makes the stop final, and Expat then reports XML_ERROR_ABORTED, which runxml tells
  // apart from a real syntax error.
  XML_StopParser(s.parser, XML_FALSE);
}

// Calls an event function; a stop ends the parse.
void call(xmlsaxctx &s, int index, const xmlarg *args, int nargs) {
  // Expat may still deliver a handler or two after being stopped, for instance the end of an empty
  // element; no model function may run by then.
  if (s.stop != 0) return;
  int result = 0;
  if (xmlcallevent(&s.ev, index, args, nargs, &result)) stopparse(s, result);
}

bool append(xmlsaxctx &s, const char *data, size_t n) {
  if (s.len + n > s.size) {
    // Rounds up past the need to a multiple of 4096: 4000 bytes held plus 200 new make 4200, so
    // the buffer becomes 8192. On a failed realloc the old buffer stays in s.buf for runxml to
    // free.
    const size_t size = (s.len + n) / 4096 * 4096 + 4096;
    void *p = std::realloc(s.buf, size);
    if (!p) return false;
    s.buf = static_cast<char *>(p);
    s.size = size;
  }
  // A flush passes a null pointer with length 0, which must not reach memcpy.
  if (n) std::memcpy(s.buf + s.len, data, n);
  s.len += n;
  return true;
}

// Reports the pending run when the kind changes, then gathers data under kind k.
void xmlsaxemit(xmlsaxctx &s, uint8_t k, const char *data, size_t n) {
  // Data of the kind already pending is only appended, so text that Expat delivers in several
  // pieces reaches the model as one run.
  if (k != s.pending && s.pending != kNothing) {
    size_t from = 0, to = s.len;
    // With option 1, text and default data lose their outer white space, and a run of nothing but
    // blanks is left empty and so dropped. Comments and CDATA keep theirs.
    if (s.options == 1 && (s.pending == XML_TXT || s.pending == XML_DATA)) {
      while (from < to && isxmlspace(s.buf[from])) ++from;
      while (to > from && isxmlspace(s.buf[to - 1])) --to;
    }
    if (to > from) {
      // The argument points into s.buf, so the length is reset only after the call, and new data
      // is appended after that.
      const xmlarg args[] = {intarg(s.pending), textarg(s.buf + from, to - from)};
      call(s, s.pending, args, 2);
    }
    s.len = 0;
  }
  s.pending = k;
  if (!append(s, data, n)) {
    s.nomemory = true;
    stopparse(s, -1);
  }
}

// Moving to kNothing counts as a change of kind, so whatever is pending is reported and nothing is
// left gathering.
void flush(xmlsaxctx &s) { xmlsaxemit(s, kNothing, nullptr, 0); }

void XMLCALL onstart(void *data, const XML_Char *name, const XML_Char **attrs) {
  xmlsaxctx &s = saxof(data);
  // The text before the tag has to be reported before the element itself.
  flush(s);
  if (!s.ev.fcts[kOpenElt]) return;
  int count = 0;
  while (attrs && attrs[count * 2]) ++count;
  // The context is shared by nested parses, and Expat's array is valid only during this handler.
  // Putting the outer values back also makes xmlattr fail again once no start function is running.
  xmlcontext *xc = s.ev.env.xc;
  // Kept for xmlattr during the call; a nested parse restores the outer element's.
  void *outer = xc->parseattrs;
  const int outercount = xc->parseattrcount;
  xc->parseattrs = attrs;
  xc->parseattrcount = count;
  const xmlarg args[] = {textarg(name), intarg(count)};
  call(s, kOpenElt, args, 2);
  xc->parseattrs = outer;
  xc->parseattrcount = outercount;
}

void XMLCALL onend(void *data, const XML_Char *) {
  xmlsaxctx &s = saxof(data);
  // Text still pending belongs inside the element, so it goes out before the close event, which
  // carries no arguments.
  flush(s);
  call(s, kCloseElt, nullptr, 0);
}

void XMLCALL onchars(void *data, const XML_Char *text, int n) {
  // Uses the text kind inside CDATA sections too; oncdataend changes the kind afterwards.
  xmlsaxemit(saxof(data), XML_TXT, text, static_cast<size_t>(n));
}

void XMLCALL ondefault(void *data, const XML_Char *text, int n) {
  xmlsaxemit(saxof(data), XML_DATA, text, static_cast<size_t>(n));
}

void XMLCALL oncomment(void *data, const XML_Char *text) { xmlsaxemit(saxof(data), XML_COM, text, std::strlen(text)); }

void XMLCALL onpi(void *data, const XML_Char *target, const XML_Char *text) {
  xmlsaxctx &s = saxof(data);
  flush(s);
  const xmlarg args[] = {textarg(target), textarg(text)};
  call(s, XML_PINST, args, 2);
}

void XMLCALL oncdatastart(void *data) {
  xmlsaxctx &s = saxof(data);
  flush(s);
  // Set by hand so that the section's characters, which arrive as XML_TXT, match the pending kind
  // and are not reported early as text.
  s.pending = XML_TXT;
}

// The section's characters, gathered as text, are reported once as CDATA.
void XMLCALL oncdataend(void *data) {
  xmlsaxctx &s = saxof(data);
  // Relabelling before the flush selects the CDATA function and also avoids the trimming of option
  // 1.
  s.pending = XML_CDATA;
  flush(s);
}

void XMLCALL ondecl(void *data, const XML_Char *version, const XML_Char *encoding, int standalone) {
  xmlsaxctx &s = saxof(data);
  flush(s);
  // Applied before the function is called; if the stream refuses the encoding, the parse stops
  // with 1 and the declaration is not reported.
  if (encoding && s.decodes && xmldeclencoding(s.ev.ctx, encoding) != 0) return stopparse(s, 1);
  const xmlarg args[] = {textarg(version), textarg(encoding), intarg(standalone)};
  call(s, 0, args, 3);
}

void sethandlers(xmlsaxctx &s) {
  XML_Parser p = s.parser;
  XML_SetUserData(p, &s);
  XML_SetElementHandler(p, onstart, onend);
  XML_SetCharacterDataHandler(p, onchars);
  XML_SetProcessingInstructionHandler(p, onpi);
  XML_SetCommentHandler(p, oncomment);
  XML_SetCdataSectionHandler(p, oncdatastart, oncdataend);
  // Set through this call, the default handler also keeps Expat from expanding internal entities:
  // their references arrive in ondefault as written.
  XML_SetDefaultHandler(p, ondefault);
  XML_SetXmlDeclHandler(p, ondecl);
  // External entities are never read.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

// Feeds the current input to the parser and parses its end: false when no buffer could
// be had.
bool feed(xmlsaxctx &s, bool *parsed) {
  if (!xmlfeedinput(s.ev.ctx, s.parser, parsed)) return false;
  // The empty final block lets Expat detect a document that ends too early, such as one with an
  // unclosed element. It is skipped after a failure, so the first error stays the one reported.
  if (*parsed) *parsed = XML_ParseBuffer(s.parser, 0, XML_TRUE) == XML_STATUS_OK;
  return true;
}

// The message prints int values while Expat's positions may be wider: 3000000000 is shown as
// 2147483647.
int saturated(XML_Size v) { return v > static_cast<XML_Size>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

// Parses the current input with the bound functions and frees the parser: the routine's
// result.
int runxml(xmlsaxctx &s) {
  sethandlers(s);
  bool parsed = false;
  const bool buffered = feed(s, &parsed);
  // Data gathered after the last tag has no later event to push it out.
  if (parsed && s.stop == 0) flush(s);
  // An abort comes from stopparse and is no error in the document, so a function that stops with a
  // positive result ends the parse without a message, while a negative one still gets it.
  const bool aborted = !parsed && XML_GetErrorCode(s.parser) == XML_ERROR_ABORTED;
  if (!buffered || s.stop < 0 || (!parsed && !aborted))
    kvmod_error(s.ev.ctx, xml_messages, "XML: Expat error (%d,%d): %s.\n",
                saturated(XML_GetCurrentLineNumber(s.parser)), saturated(XML_GetCurrentColumnNumber(s.parser)),
                XML_ErrorString(XML_GetErrorCode(s.parser)));
  XML_ParserFree(s.parser);
  std::free(s.buf);
  if (buffered && parsed && s.stop == 0) return 0;
  // A stop hands back its own value, such as 5 from a function that returned 5; a syntax error or
  // a missing buffer gives 1.
  return s.stop != 0 ? s.stop : 1;
}

// ---- JSON ----

struct jsonsaxctx {
  xmlevents ev;
  int stop;
};

jsonsaxctx &jsonof(void *user) { return *static_cast<jsonsaxctx *>(user); }

// Calls an event function: nonzero stops the reader, the function's result kept as is.
int jsoncall(jsonsaxctx &j, int index, const xmlarg *args, int nargs) {
  // Result 0 with a stop means that the call itself failed: ev.status then holds the reason, and
  // j.stop stays 0.
  int result = 0;
  if (!xmlcallevent(&j.ev, index, args, nargs, &result)) return 0;
  j.stop = result;
  return 1;
}

int onopenobj(void *user, const char *key) {
  const xmlarg args[] = {textarg(key)};
  return jsoncall(jsonof(user), 0, args, 1);
}
int oncloseobj(void *user) { return jsoncall(jsonof(user), 1, nullptr, 0); }
int onopenarr(void *user, const char *key) {
  const xmlarg args[] = {textarg(key)};
  return jsoncall(jsonof(user), 2, args, 1);
}
int onclosearr(void *user) { return jsoncall(jsonof(user), 3, nullptr, 0); }

constexpr int kText = 4, kNum = 5, kBool = 6, kNull = 7;

// A scalar to its own function when one is bound, else to the text function, else dropped.
int onscalar(void *user, const char *key, int kind, const char *text, int length) {
  jsonsaxctx &j = jsonof(user);
  const kvprocref *const *f = j.ev.fcts;
  if (kind == JSON_KIND_NULL && f[kNull]) {
    const xmlarg args[] = {textarg(key)};
    return jsoncall(j, kNull, args, 1);
  }
  // With a number function bound, 12.5 arrives as a real, read in the C locale; without one it
  // goes to the text function as characters with its kind.
  if (kind == JSON_KIND_NUMBER && f[kNum]) {
    const xmlarg args[] = {textarg(key), realarg(xmlstrtod(text, nullptr))};
    return jsoncall(j, kNum, args, 2);
  }
  if (kind == JSON_KIND_BOOLEAN && f[kBool]) {
    const xmlarg args[] = {textarg(key), intarg(text[0] == 't' ? 1 : 0)};
    return jsoncall(j, kBool, args, 2);
  }
  const xmlarg args[] = {textarg(key), intarg(kind), textarg(text, static_cast<size_t>(length))};
  return jsoncall(j, kText, args, 3);
}

const jsoncallbacks kEventCallbacks = {onscalar, onopenobj, oncloseobj, onopenarr, onclosearr};

// A callback table whose missing entries go on.
int goonscalar(void *, const char *, int, const char *, int) { return 0; }
int goonopen(void *, const char *) { return 0; }
int goonclose(void *) { return 0; }

}  // namespace

int xmlparsert(kvexecctx *ctx, void *modctx) {
  auto *fcts = static_cast<kvarray *>(kvmod_arg(ctx, 0).p);
  const int options = static_cast<int32_t>(kvmod_arg(ctx, 1).i);
  auto *extra = static_cast<kvlist *>(kvmod_arg(ctx, 2).p);
  xmlsaxctx s{};
  s.ev.ctx = ctx;
  s.ev.env = xmlenv{ctx, static_cast<xmlcontext *>(modctx)};
  s.pending = kNothing;
  s.options = options;
  // Binding comes before the parser is made, so a refused function array returns with nothing to
  // free.
  if (const int st = xmlbindevents(&s.ev, "xmlparse", fcts, extra, kXmlSignatures); st != 0) return st;
  s.parser = xmlnewparser(ctx, &s.decodes);
  if (!s.parser) return xmlfail(ctx, "XML: Failed to initialise Expat.\n");
  const int result = runxml(s);
  if (s.ev.status != 0) return s.ev.status;
  return kvmod_intresult(ctx, 3, result);
}

int jsonparsert(kvexecctx *ctx, void *modctx) {
  auto *fcts = static_cast<kvarray *>(kvmod_arg(ctx, 0).p);
  auto *extra = static_cast<kvlist *>(kvmod_arg(ctx, 1).p);
  jsonsaxctx j{};
  j.ev.ctx = ctx;
  j.ev.env = xmlenv{ctx, static_cast<xmlcontext *>(modctx)};
  if (const int st = xmlbindevents(&j.ev, "jsonparse", fcts, extra, kJsonSignatures); st != 0) return st;
  jsonreader r;
  jsonstart(&r, ctx, &j, &kEventCallbacks);
  int result = jsonparsedocument(&r);
  if (result != 0) {
    // The reader's message is for syntax errors and negative results; a positive stop is the
    // function's own choice, and a failed call is passed on through its status.
    if (j.stop <= 0 && j.ev.status == 0) jsonreport(&r);
    result = j.stop != 0 ? j.stop : 1;
  }
  jsonfinish(&r);
  if (j.ev.status != 0) return j.ev.status;
  return kvmod_intresult(ctx, 2, result);
}

namespace {

// Returns a status, not an index: 0 while a start function is running, since only then is
// parseattrs set.
int attrindex(kvexecctx *ctx, const xmlcontext *xc) {
  if (!xc->parseattrs) return xmlfail(ctx, "XML: This routine can only be called from the 'StartElt' function.\n");
  return 0;
}

}  // namespace

int xmlattrindex(kvexecctx *ctx, void *modctx) {
  const auto *xc = static_cast<xmlcontext *>(modctx);
  const xmlenv env{ctx, static_cast<xmlcontext *>(modctx)};
  // Arguments come off in reverse order, and all are popped before any check, so an error return
  // leaves none behind.
  const int index = kvmod_popint(ctx);
  auto *name = static_cast<kvsystext *>(kvmod_popptr(ctx));
  auto *value = static_cast<kvsystext *>(kvmod_popptr(ctx));
  if (const int st = attrindex(ctx, xc); st != 0) return st;
  if (index < 1 || index > xc->parseattrcount) return xmlfail(ctx, "XML: Invalid attribute index.\n");
  const auto *attrs = static_cast<const char *const *>(xc->parseattrs);
  // Names and values alternate and the index starts at 1: index 2 reads entries 2 and 3. A null
  // target text is skipped.
  if (name && xmltextset(env, name, attrs[2 * (index - 1)]) != 0) return KV_ST_REPORTED;
  if (value && xmltextset(env, value, attrs[2 * (index - 1) + 1]) != 0) return KV_ST_REPORTED;
  return 0;
}

int xmlattrname(kvexecctx *ctx, void *modctx) {
  const auto *xc = static_cast<xmlcontext *>(modctx);
  const xmlenv env{ctx, static_cast<xmlcontext *>(modctx)};
  const char *name = kvmod_popstr(ctx);
  auto *value = static_cast<kvsystext *>(kvmod_popptr(ctx));
  if (const int st = attrindex(ctx, xc); st != 0) return st;
  const auto *attrs = static_cast<const char *const *>(xc->parseattrs);
  // An attribute that is not there sets the value to an empty text without an error, so the caller
  // cannot tell it from an empty attribute.
  const char *found = "";
  for (int i = 0; i < xc->parseattrcount; ++i)
    if (std::strcmp(attrs[2 * i], name) == 0) {
      found = attrs[2 * i + 1];
      break;
    }
  if (value && xmltextset(env, value, found) != 0) return KV_ST_REPORTED;
  return 0;
}

int jsonparsestream(kvexecctx *ctx, void *user, const jsoncallbacks *given) {
  // Starting from entries that go on lets a caller give a partial table, or null to have the input
  // only parsed and its errors reported.
  jsoncallbacks callbacks = {goonscalar, goonopen, goonclose, goonopen, goonclose};
  if (given) {
    if (given->scalar) callbacks.scalar = given->scalar;
    if (given->openobj) callbacks.openobj = given->openobj;
    if (given->closeobj) callbacks.closeobj = given->closeobj;
    if (given->openarr) callbacks.openarr = given->openarr;
    if (given->closearr) callbacks.closearr = given->closearr;
  }
  jsonreader r;
  jsonstart(&r, ctx, user, &callbacks);
  const int result = jsonparsedocument(&r);
  // Runs for each nonzero result, including a stop by a callback, unlike jsonparsert, which skips
  // it after a positive stop. It needs the reader's state, so it comes before jsonfinish.
  if (result != 0) jsonreport(&r);
  jsonfinish(&r);
  return result;
}
