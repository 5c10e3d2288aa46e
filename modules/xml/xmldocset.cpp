// Document settings: the declaration (version, encoding, standalone), the layout of the
// writer (indentation mode and step, line length, each node's line breaks and spaces
// before it) and the capacity of the node array.
#include <algorithm>

#include "xmlroutines.h"

namespace {

// Implements the script routines that read and change a document's settings, as thin instances of
// four templates over a member pointer. Each routine pops its arguments in declared order,
// document first, then runs the check, and only then touches a field. A failed check returns its
// status with nothing stored and no result pushed. Node spacing and the node capacity take their
// own paths, because the first needs a node check and the second has to go through xmlreserve.
xmldocrec *popdoc(kvexecctx *ctx) { return static_cast<xmldocrec *>(kvmod_popptr(ctx)); }

template <int32_t xmldocrec::*Field>
int getint(kvexecctx *ctx, void *) {
  xmldocrec *d = popdoc(ctx);
  if (const int st = xmlcheckdoc(ctx, d)) return st;
  kvmod_pushint(ctx, d->*Field);
  return 0;
}

template <const char *xmldocrec::*Field>
int getstr(kvexecctx *ctx, void *) {
  xmldocrec *d = popdoc(ctx);
  if (const int st = xmlcheckdoc(ctx, d)) return st;
  // The cast only satisfies the push call; the document's own pointer is handed out, not a copy of
  // the characters.
  kvmod_pushptr(ctx, const_cast<char *>(d->*Field));
  return 0;
}

// Stores the integer argument, mended by `mend`.
template <int32_t xmldocrec::*Field, int (*Mend)(int)>
int setint(kvexecctx *ctx, void *) {
  xmldocrec *d = popdoc(ctx);
  const int v = kvmod_popint(ctx);
  if (const int st = xmlcheckdoc(ctx, d)) return st;
  d->*Field = Mend(v);
  return 0;
}

// Stores the popped pointer itself without copying characters, and takes a null or empty string as
// it comes.
template <const char *xmldocrec::*Field>
int setstr(kvexecctx *ctx, void *) {
  xmldocrec *d = popdoc(ctx);
  const char *v = static_cast<const char *>(kvmod_popptr(ctx));
  if (const int st = xmlcheckdoc(ctx, d)) return st;
  d->*Field = v;
  return 0;
}

int asgiven(int v) { return v; }
// Zero is a valid step and is kept; only a negative one falls back to 2.
int stepordefault(int v) { return v < 0 ? 2 : v; }
// Here zero falls back as well, so the stored length is at least 1.
int lengthordefault(int v) { return v <= 0 ? 70 : v; }
// Only -1, 0 and 1 are kept; 5, for example, is stored as -1.
int standalonevalue(int v) { return v >= -1 && v <= 1 ? v : -1; }

// The line breaks (vertical) or spaces (horizontal) before a node.
int getspace(kvexecctx *ctx, bool vertical) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  // The check has to precede the indexing, since n comes straight from the caller.
  if (const int st = xmlchecknode(ctx, d, n, XML_NOATTR)) return st;
  kvmod_pushint(ctx, vertical ? d->nodes[n].lines : d->nodes[n].spaces);
  return 0;
}

int setspace(kvexecctx *ctx, bool vertical) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const int v = kvmod_popint(ctx);
  if (const int st = xmlchecknode(ctx, d, n, XML_NOATTR)) return st;
  // Clamping comes before the narrowing cast, which would otherwise wrap: 256 line breaks would be
  // stored as 0 instead of 255.
  if (vertical)
    d->nodes[n].lines = static_cast<uint8_t>(std::clamp(v, 0, 255));
  else
    d->nodes[n].spaces = static_cast<uint16_t>(std::clamp(v, 0, 65535));
  return 0;
}

}  // namespace

int xmlgetindentmode(kvexecctx *ctx, void *c) { return getint<&xmldocrec::indentmode>(ctx, c); }
int xmlgetindentskip(kvexecctx *ctx, void *c) { return getint<&xmldocrec::indentstep>(ctx, c); }
int xmlgetlinelen(kvexecctx *ctx, void *c) { return getint<&xmldocrec::linelen>(ctx, c); }
int xmlgetstandalone(kvexecctx *ctx, void *c) { return getint<&xmldocrec::standalone>(ctx, c); }
// Read like any other integer field, but its setter cannot be a setint, since the capacity must
// stay in step with the node array.
int xmlgetmaxnodes(kvexecctx *ctx, void *c) { return getint<&xmldocrec::capacity>(ctx, c); }
int xmlgetxmlversion(kvexecctx *ctx, void *c) { return getstr<&xmldocrec::version>(ctx, c); }
int xmlgetencoding(kvexecctx *ctx, void *c) { return getstr<&xmldocrec::encoding>(ctx, c); }
int xmlgetvspace(kvexecctx *ctx, void *) { return getspace(ctx, true); }
int xmlgethspace(kvexecctx *ctx, void *) { return getspace(ctx, false); }

int xmlsetindentmode(kvexecctx *ctx, void *c) { return setint<&xmldocrec::indentmode, asgiven>(ctx, c); }
int xmlsetindentskip(kvexecctx *ctx, void *c) { return setint<&xmldocrec::indentstep, stepordefault>(ctx, c); }
int xmlsetlinelen(kvexecctx *ctx, void *c) { return setint<&xmldocrec::linelen, lengthordefault>(ctx, c); }
int xmlsetstandalone(kvexecctx *ctx, void *c) { return setint<&xmldocrec::standalone, standalonevalue>(ctx, c); }
int xmlsetxmlversion(kvexecctx *ctx, void *c) { return setstr<&xmldocrec::version>(ctx, c); }
int xmlsetencoding(kvexecctx *ctx, void *c) { return setstr<&xmldocrec::encoding>(ctx, c); }
int xmlsetvspace(kvexecctx *ctx, void *) { return setspace(ctx, true); }
int xmlsethspace(kvexecctx *ctx, void *) { return setspace(ctx, false); }

// The count is passed on as given, and the status of xmlreserve becomes the routine's own.
int xmlsetmaxnodes(kvexecctx *ctx, void *modctx) {
  xmldocrec *d = popdoc(ctx);
  const int count = kvmod_popint(ctx);
  if (const int st = xmlcheckdoc(ctx, d)) return st;
  return xmlreserve(xmlenv{ctx, static_cast<xmlcontext *>(modctx)}, d, count);
}
