// Node information and values: the shared checks of a routine's document and node, the
// kind, name and value of a node read as text, integer, real, boolean or string, and
// the same for an element's attribute found by name.
#include <strings.h>

#include <cstdio>

#include "xmlroutines.h"

int xmlcheckdoc(kvexecctx *ctx, const xmldocrec *d) { return d ? 0 : xmlfail(ctx, "XML: xmldoc not initialised.\n"); }

int xmlchecknode(kvexecctx *ctx, const xmldocrec *d, int32_t n, int maxkind) {
  if (const int st = xmlcheckdoc(ctx, d)) return st;
  if (n < 0 || n >= d->mark || d->nodes[n].kind > maxkind) return xmlfail(ctx, "XML: invalid node number.\n");
  return 0;
}

xmlnumtext xmlinttext(int v) {
  xmlnumtext t;
  std::snprintf(t.text, sizeof t.text, "%d", v);
  return t;
}

xmlnumtext xmlrealtext(kvexecctx *ctx, double v) {
  xmlnumtext t;
  if (kvmod_ni()->fmtreal(ctx, t.text, sizeof t.text, nullptr, v) < 0) t.text[0] = 0;
  t.text[sizeof t.text - 1] = 0;
  return t;
}

namespace {

xmlenv envof(kvexecctx *ctx, void *modctx) { return xmlenv{ctx, static_cast<xmlcontext *>(modctx)}; }

// How a value text is returned: as the text itself (one more reference), or read as a
// number, a boolean or a string. Without a value: absent, 0, false, "".
enum class readas { text, integer, real, boolean, string };

int pushvalue(const xmlenv &e, kvsystext *v, readas how) {
  kvexecctx *ctx = e.ctx;
  const char *s = v ? xmltextchars(e, v) : "";
  switch (how) {
    case readas::text:
      kvmod_pushptr(ctx, v ? kvmod_ni()->newobj(ctx, e.xc->texttype, v) : nullptr);
      break;
    case readas::integer:
      kvmod_pushint(ctx, xmlstrtoint(s));
      break;
    case readas::real:
      kvmod_pushreal(ctx, xmlstrtod(s, nullptr));
      break;
    case readas::boolean:
      kvmod_pushbool(ctx, strcasecmp(s, "true") == 0);
      break;
    case readas::string:
      kvmod_pushstr(ctx, s);
      break;
  }
  return 0;
}

int nodevalue(kvexecctx *ctx, void *modctx, readas how) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  if (const int st = xmlchecknode(ctx, d, n, XML_ANYNODE)) return st;
  return pushvalue(envof(ctx, modctx), xmlnodevalue(d, n), how);
}

// The attribute named by the string argument of an element: its index, 0 when it has none.
int popattr(kvexecctx *ctx, xmldocrec **d, int32_t *attr) {
  *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  const char *name = static_cast<const char *>(kvmod_popptr(ctx));
  if (const int st = xmlchecknode(ctx, *d, n, XML_ELTONLY)) return st;
  const int32_t a = xmlfindattr(*d, n, name);
  *attr = a > 0 ? a : 0;
  return 0;
}

int attrvalue(kvexecctx *ctx, void *modctx, readas how) {
  xmldocrec *d;
  int32_t a;
  if (const int st = popattr(ctx, &d, &a)) return st;
  return pushvalue(envof(ctx, modctx), a ? companion(d, a).tail.value : nullptr, how);
}

}  // namespace

int xmlgettype(kvexecctx *ctx, void *) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  if (const int st = xmlcheckdoc(ctx, d)) return st;
  const bool node = n >= 0 && n < d->mark && d->nodes[n].kind <= XML_ATTR;
  kvmod_pushint(ctx, node ? d->nodes[n].kind : -1);
  return 0;
}

int xmlgetname(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  if (const int st = xmlchecknode(ctx, d, n, XML_ANYNODE)) return st;
  kvmod_pushptr(ctx, const_cast<char *>(xmlnodename(envof(ctx, modctx), d, n)));
  return 0;
}

int xmlgetvalue(kvexecctx *ctx, void *c) { return nodevalue(ctx, c, readas::text); }
int xmlgetintvalue(kvexecctx *ctx, void *c) { return nodevalue(ctx, c, readas::integer); }
int xmlgetrealvalue(kvexecctx *ctx, void *c) { return nodevalue(ctx, c, readas::real); }
int xmlgetboolvalue(kvexecctx *ctx, void *c) { return nodevalue(ctx, c, readas::boolean); }
int xmlgetstrvalue(kvexecctx *ctx, void *c) { return nodevalue(ctx, c, readas::string); }
int xmlgetattr(kvexecctx *ctx, void *c) { return attrvalue(ctx, c, readas::text); }
int xmlgetintattr(kvexecctx *ctx, void *c) { return attrvalue(ctx, c, readas::integer); }
int xmlgetrealattr(kvexecctx *ctx, void *c) { return attrvalue(ctx, c, readas::real); }
int xmlgetboolattr(kvexecctx *ctx, void *c) { return attrvalue(ctx, c, readas::boolean); }
int xmlgetstrattr(kvexecctx *ctx, void *c) { return attrvalue(ctx, c, readas::string); }

int xmltestattr(kvexecctx *ctx, void *) {
  xmldocrec *d;
  int32_t a;
  if (const int st = popattr(ctx, &d, &a)) return st;
  kvmod_pushbool(ctx, a > 0);
  return 0;
}
