// Node creation: the twelve forms of addnode, which all end in one place (addnode below):
// the root made when the document is empty, the reference node and the insertion mode
// checked, then the node made by the tree and linked.
#include <cstring>

#include "xmlroutines.h"

namespace {

xmlenv envof(kvexecctx *ctx, void *modctx) { return xmlenv{ctx, static_cast<xmlcontext *>(modctx)}; }

bool isnamed(int kind) { return kind == XML_ELT || kind == XML_PINST; }

// Makes and links the node (its value text copied): 0 with the new node, or the status
// after the message.
int addnode(const xmlenv &e, xmldocrec *d, int32_t n, int mode, int kind, const char *name, kvsystext *value,
            int32_t *made) {
  if (const int st = xmlcheckdoc(e.ctx, d)) return st;
  if ((!d->nodes || d->inuse == 0) && xmlnewelt(e, d) != 0) return xmlfail(e.ctx, "XML: xmldoc not initialised.\n");
  if (const int st = xmlchecknode(e.ctx, d, n, XML_NOATTR)) return st;
  if (n == 0 && mode != XML_FIRSTCHILD && mode != XML_LASTCHILD)
    return xmlfail(e.ctx, "XML: Invalid insertion mode.\n");
  *made = xmlmknode(e, d, n, mode, kind, name, value, false);
  return *made < 0 ? KV_ST_REPORTED : 0;
}

int pushmade(kvexecctx *ctx, int st, int32_t made) {
  if (st == 0) kvmod_pushint(ctx, made);
  return st;
}

// The string form: the string names an element or a processing instruction and is the
// value of the other kinds.
int addwithstring(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, int mode, int kind, const char *s) {
  const xmlenv e = envof(ctx, modctx);
  kvsystext *value = nullptr;
  if (!isnamed(kind) && s && !(value = xmlnewtextbytes(e, s, std::strlen(s))))
    return xmlfail(ctx, "XML: Out of memory error.\n");
  int32_t made = -1;
  const int st = addnode(e, d, n, mode, kind, isnamed(kind) ? s : nullptr, value, &made);
  xmldeltext(e, value);
  return pushmade(ctx, st, made);
}

// The text form: a non-empty text names an element or a processing instruction and is
// the value of the other kinds.
int addwithtext(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, int mode, int kind, kvsystext *t) {
  const xmlenv e = envof(ctx, modctx);
  const char *name = nullptr;
  if (isnamed(kind) && xmltextlen(e, t) > 0) name = kvmod_ni()->regstring(ctx, xmltextchars(e, t));
  int32_t made = -1;
  const int st = addnode(e, d, n, mode, kind, name, isnamed(kind) ? nullptr : t, &made);
  return pushmade(ctx, st, made);
}

int addnamed(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, int mode, int kind, const char *name,
             kvsystext *t) {
  int32_t made = -1;
  const int st = addnode(envof(ctx, modctx), d, n, mode, kind, name, t, &made);
  return pushmade(ctx, st, made);
}

// An element named name as the last child of n, holding the text of the value argument
// (read by the caller, dropped here).
int addelement(kvexecctx *ctx, void *modctx, const char *text) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  const char *name = static_cast<const char *>(kvmod_popptr(ctx));
  kvmod_top(ctx)--;
  const xmlenv e = envof(ctx, modctx);
  int32_t made = -1;
  int st = addnode(e, d, n, XML_LASTCHILD, XML_ELT, name, nullptr, &made);
  if (st == 0 && xmlseteltext(e, d, made, text) != 0) st = xmlfail(ctx, "XML: Out of memory error.\n");
  return pushmade(ctx, st, made);
}

xmldocrec *popdoc(kvexecctx *ctx) { return static_cast<xmldocrec *>(kvmod_popptr(ctx)); }
const char *popname(kvexecctx *ctx) { return static_cast<const char *>(kvmod_popptr(ctx)); }
kvsystext *poptext(kvexecctx *ctx) { return static_cast<kvsystext *>(kvmod_popptr(ctx)); }

}  // namespace

int xmladdnodestr(kvexecctx *ctx, void *c) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const int mode = kvmod_popint(ctx);
  const int kind = kvmod_popint(ctx);
  return addwithstring(ctx, c, d, n, mode, kind, popname(ctx));
}

int xmladdnodetext(kvexecctx *ctx, void *c) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const int mode = kvmod_popint(ctx);
  const int kind = kvmod_popint(ctx);
  return addwithtext(ctx, c, d, n, mode, kind, poptext(ctx));
}

int xmladdnodenamed(kvexecctx *ctx, void *c) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const int mode = kvmod_popint(ctx);
  const int kind = kvmod_popint(ctx);
  const char *name = popname(ctx);
  return addnamed(ctx, c, d, n, mode, kind, name, poptext(ctx));
}

int xmladdnodelaststr(kvexecctx *ctx, void *c) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const int kind = kvmod_popint(ctx);
  return addwithstring(ctx, c, d, n, XML_LASTCHILD, kind, popname(ctx));
}

int xmladdnodelasttext(kvexecctx *ctx, void *c) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const int kind = kvmod_popint(ctx);
  return addwithtext(ctx, c, d, n, XML_LASTCHILD, kind, poptext(ctx));
}

int xmladdnodelastnamed(kvexecctx *ctx, void *c) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const int kind = kvmod_popint(ctx);
  const char *name = popname(ctx);
  return addnamed(ctx, c, d, n, XML_LASTCHILD, kind, name, poptext(ctx));
}

int xmladdnodekind(kvexecctx *ctx, void *c) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const int kind = kvmod_popint(ctx);
  return addwithstring(ctx, c, d, n, XML_LASTCHILD, kind, nullptr);
}

int xmladdnodemodekind(kvexecctx *ctx, void *c) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const int mode = kvmod_popint(ctx);
  const int kind = kvmod_popint(ctx);
  return addwithstring(ctx, c, d, n, mode, kind, nullptr);
}

int xmladdnodeelttext(kvexecctx *ctx, void *c) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const char *name = popname(ctx);
  return addnamed(ctx, c, d, n, XML_LASTCHILD, XML_ELT, name, poptext(ctx));
}

int xmladdnodeeltbool(kvexecctx *ctx, void *c) {
  const bool v = kvmod_arg(ctx, 3).i != 0;
  return addelement(ctx, c, xmlbooltext(v));
}

int xmladdnodeeltint(kvexecctx *ctx, void *c) {
  const int v = static_cast<int32_t>(kvmod_arg(ctx, 3).i);
  return addelement(ctx, c, xmlinttext(v).text);
}

int xmladdnodeeltreal(kvexecctx *ctx, void *c) {
  const double v = kvmod_arg(ctx, 3).r;
  return addelement(ctx, c, xmlrealtext(ctx, v).text);
}
