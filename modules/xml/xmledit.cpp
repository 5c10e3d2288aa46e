// Structure changes and values: delnode, copynode (also between documents), setname,
// setvalue and setattr from a text, a string, an integer, a boolean or a real, and delattr.
#include <string>

#include "xmlroutines.h"

namespace {

xmlenv envof(kvexecctx *ctx, void *modctx) { return xmlenv{ctx, static_cast<xmlcontext *>(modctx)}; }
xmldocrec *popdoc(kvexecctx *ctx) { return static_cast<xmldocrec *>(kvmod_popptr(ctx)); }
const char *popname(kvexecctx *ctx) { return static_cast<const char *>(kvmod_popptr(ctx)); }

// The characters of a text argument, copied: making or growing a text may move the
// characters of every other one.
std::string textof(kvexecctx *ctx, void *modctx) {
  auto *t = static_cast<kvsystext *>(kvmod_popptr(ctx));
  return xmltextchars(envof(ctx, modctx), t);
}

bool emptyname(const char *name) { return !name || !*name; }

// Takes attribute a out of its element's list (the tree leaves that to its callers).
void unlinkattr(xmldocrec *d, int32_t a) {
  for (int32_t *at = &firstattr(d, d->nodes[a].tail.parent); *at >= 0; at = &d->nodes[*at].next)
    if (*at == a) {
      *at = d->nodes[a].next;
      d->nodes[a].next = -1;
      return;
    }
}

// Sets the value of node n from a string (xmlseteltext's rules for each kind).
int setvalue(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, const char *s) {
  if (const int st = xmlchecknode(ctx, d, n, XML_ANYNODE)) return st;
  return xmlseteltext(envof(ctx, modctx), d, n, s) == 0 ? 0 : xmlfail(ctx, "XML: Out of memory error.\n");
}

// Sets (or adds) the attribute of element n named name.
int setattr(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, const char *name, const char *s) {
  if (const int st = xmlchecknode(ctx, d, n, XML_ELTONLY)) return st;
  if (emptyname(name)) return xmlfail(ctx, "XML: invalid name.\n");
  return xmlsetattrval(envof(ctx, modctx), d, n, name, s) == 0 ? 0 : KV_ST_REPORTED;
}

// The three leading arguments of setvalue (document, node) and setattr (document,
// element, name); the value stays on the stack for the caller.
struct target {
  xmldocrec *d;
  int32_t n;
  const char *name;
};
target popvaluetarget(kvexecctx *ctx) {
  target t{popdoc(ctx), 0, nullptr};
  t.n = kvmod_popint(ctx);
  return t;
}
target popattrtarget(kvexecctx *ctx) {
  target t = popvaluetarget(ctx);
  t.name = popname(ctx);
  return t;
}

}  // namespace

int xmldelnode(kvexecctx *ctx, void *modctx) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const xmlenv e = envof(ctx, modctx);
  if (const int st = xmlcheckdoc(ctx, d)) return st;
  if (n == 0) {
    xmlresetdoc(e, d, true);
    return 0;
  }
  if (const int st = xmlchecknode(ctx, d, n, XML_ANYNODE)) return st;
  if (d->nodes[n].kind == XML_ATTR) unlinkattr(d, n);
  xmldeltree(e, d, n);
  return 0;
}

int xmlcopynode(kvexecctx *ctx, void *modctx) {
  xmldocrec *src = popdoc(ctx);
  const int32_t s = kvmod_popint(ctx);
  xmldocrec *dst = popdoc(ctx);
  const int32_t r = kvmod_popint(ctx);
  const int mode = kvmod_popint(ctx);
  const xmlenv e = envof(ctx, modctx);
  if (const int st = xmlchecknode(ctx, src, s, XML_NOATTR)) return st;
  if (s == 0) return xmlfail(ctx, "XML: invalid node number.\n");  // the root is never copied
  if (const int st = xmlcheckdoc(ctx, dst)) return st;
  if ((!dst->nodes || dst->inuse == 0) && xmlnewelt(e, dst) != 0) return xmlfail(ctx, "XML: xmldoc not initialised.\n");
  if (const int st = xmlchecknode(ctx, dst, r, XML_NOATTR)) return st;
  const int32_t copy = xmlcopytree(e, dst, src, s);
  if (copy < 0) return KV_ST_REPORTED;
  if (xmllinknode(e, dst, r, mode, copy) != 0) {
    xmldeltree(e, dst, copy);
    return KV_ST_REPORTED;
  }
  kvmod_pushint(ctx, copy);
  return 0;
}

int xmlsetname(kvexecctx *ctx, void *) {
  xmldocrec *d = popdoc(ctx);
  const int32_t n = kvmod_popint(ctx);
  const char *name = popname(ctx);
  if (const int st = xmlchecknode(ctx, d, n, XML_ANYNODE)) return st;
  if (emptyname(name)) return xmlfail(ctx, "XML: invalid name.\n");
  // The root is the document itself: a name given to it would never be written.
  if (d->nodes[n].kind == XML_ELT && n != 0)
    d->nodes[n].pay.name = name;
  else if (d->nodes[n].kind == XML_PINST)
    companion(d, n).pay.name = name;
  else
    return xmlfail(ctx, "XML: name of this node cannot be changed.\n");
  return 0;
}

int xmlsetvaluetext(kvexecctx *ctx, void *modctx) {
  const target t = popvaluetarget(ctx);
  const std::string v = textof(ctx, modctx);
  return setvalue(ctx, modctx, t.d, t.n, v.c_str());
}

int xmlsetvaluestr(kvexecctx *ctx, void *modctx) {
  const target t = popvaluetarget(ctx);
  return setvalue(ctx, modctx, t.d, t.n, kvmod_popstr(ctx));
}

int xmlsetvalueint(kvexecctx *ctx, void *modctx) {
  const target t = popvaluetarget(ctx);
  return setvalue(ctx, modctx, t.d, t.n, xmlinttext(kvmod_popint(ctx)).text);
}

int xmlsetvaluebool(kvexecctx *ctx, void *modctx) {
  const target t = popvaluetarget(ctx);
  return setvalue(ctx, modctx, t.d, t.n, xmlbooltext(kvmod_popbool(ctx)));
}

int xmlsetvaluereal(kvexecctx *ctx, void *modctx) {
  const target t = popvaluetarget(ctx);
  return setvalue(ctx, modctx, t.d, t.n, xmlrealtext(ctx, kvmod_popreal(ctx)).text);
}

int xmlsetattrtext(kvexecctx *ctx, void *modctx) {
  const target t = popattrtarget(ctx);
  const std::string v = textof(ctx, modctx);
  return setattr(ctx, modctx, t.d, t.n, t.name, v.c_str());
}

int xmlsetattrstr(kvexecctx *ctx, void *modctx) {
  const target t = popattrtarget(ctx);
  return setattr(ctx, modctx, t.d, t.n, t.name, kvmod_popstr(ctx));
}

int xmlsetattrint(kvexecctx *ctx, void *modctx) {
  const target t = popattrtarget(ctx);
  return setattr(ctx, modctx, t.d, t.n, t.name, xmlinttext(kvmod_popint(ctx)).text);
}

int xmlsetattrbool(kvexecctx *ctx, void *modctx) {
  const target t = popattrtarget(ctx);
  return setattr(ctx, modctx, t.d, t.n, t.name, xmlbooltext(kvmod_popbool(ctx)));
}

int xmlsetattrreal(kvexecctx *ctx, void *modctx) {
  const target t = popattrtarget(ctx);
  return setattr(ctx, modctx, t.d, t.n, t.name, xmlrealtext(ctx, kvmod_popreal(ctx)).text);
}

int xmldelattr(kvexecctx *ctx, void *modctx) {
  const target t = popattrtarget(ctx);
  if (const int st = xmlchecknode(ctx, t.d, t.n, XML_ELTONLY)) return st;
  const int32_t a = xmlfindattr(t.d, t.n, t.name);
  if (a > 0) {
    unlinkattr(t.d, a);
    xmldeltree(envof(ctx, modctx), t.d, a);
  }
  return 0;
}
