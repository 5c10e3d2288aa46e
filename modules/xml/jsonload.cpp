// `jsonload`: reads a JSON file into a document, one element per value. A member of an
// object is named after its key (or "jsv" with its key in a "name" attribute when the
// options ask for it or the key is no XML name), every other value is named "jsv"; the "jst" attribute keeps the
// kind of the value, a scalar's text is the element's one text child (both packed into
// the element's records, see xmlmod.h).
#include <cstdint>
#include <cstring>
#include <string>

#include "jsonread.h"
#include "jsonwrite.h"
#include "xmlload.h"

namespace {

constexpr int kObject = 4, kArray = 5;

// Names of the elements and attributes, interned once per load.
struct jsonnames {
  const char *jsv, *name, *null;
};

// Whether a member name can name an element: an XML name without a colon, which would
// make it a prefixed name that readers knowing namespaces refuse undeclared, and other
// than "jsv", the name of the values that have no key, which the key would then be taken
// for when the tree is saved again.
bool eltname(const char *key) { return xmlisname(key) && !std::strchr(key, ':') && std::strcmp(key, "jsv") != 0; }

struct jsonbuild {
  xmlloadframe frame;
  int options;
  jsonnames names;
};

jsonbuild &buildof(void *user) { return *static_cast<jsonbuild *>(user); }

jsonnames internnames(kvexecctx *ctx) {
  const kvnitable *ni = kvmod_ni();
  return {ni->regstring(ctx, "jsv"), ni->regstring(ctx, "name"), ni->regstring(ctx, "null")};
}

// The element of a value: its name, and whether the member's key goes into a "name"
// attribute. A key that cannot name an element is kept there whatever the options (an element
// named by it would write markup of its own), and so is the empty key beside the
// element named null, so that saving the tree as JSON gives back every key as it was.
struct valueelt {
  const char *name;
  bool keyattr;
};

valueelt eltof(jsonbuild &b, const char *key) {
  if (!key) return {b.names.jsv, false};
  if (b.options != 0) return {b.names.jsv, true};
  if (!*key) return {b.names.null, true};
  const xmlnameslot &name = b.frame.names.intern(b.frame.env.ctx, key);
  if (!name.flag) return {b.names.jsv, true};
  return {name.interned, false};
}

// The element of a value with its "name" attribute when it has one, and its "jst"
// attribute packed into it (put before the other when unpacked).
void startvalue(jsonbuild &b, const char *key, int kind) {
  const valueelt elt = eltof(b, key);
  const char *attrs[] = {elt.keyattr ? b.names.name : nullptr, key, nullptr};
  xmlloadstart(b.frame, elt.name, attrs);
  if (!b.frame.failed) xmlpackkind(b.frame.doc, xmlloadtop(b.frame), kind);
}

int onscalar(void *user, const char *key, int kind, const char *text, int length) {
  jsonbuild &b = buildof(user);
  startvalue(b, key, kind);
  // An empty string has no text child.
  if (length > 0 && !b.frame.failed &&
      xmlpacktext(b.frame.env, b.frame.doc, xmlloadtop(b.frame), text, static_cast<size_t>(length)) != 0)
    b.frame.failed = true;
  if (!b.frame.failed) xmlloadend(b.frame);
  return b.frame.failed;
}

int onopenobj(void *user, const char *key) {
  startvalue(buildof(user), key, kObject);
  return buildof(user).frame.failed;
}

int onopenarr(void *user, const char *key) {
  startvalue(buildof(user), key, kArray);
  return buildof(user).frame.failed;
}

int onclose(void *user) {
  xmlloadend(buildof(user).frame);
  return buildof(user).frame.failed;
}

const jsoncallbacks kTreeCallbacks = {onscalar, onopenobj, onclose, onopenarr, onclose};

int load(kvexecctx *ctx, void *modctx, xmldocrec *d, kvsystext *fname, int options) {
  const xmlenv env{ctx, static_cast<xmlcontext *>(modctx)};
  if (!d) return xmlfail(ctx, "XML: xmldoc not initialised.\n");
  const std::string name = xmltextchars(env, fname);  // copied: new texts may move it
  if (name.empty()) return xmlfail(ctx, "XML: Empty file name.\n");
  xmlresetdoc(env, d, false);
  if (kvmod_ni()->openfile(ctx, 0, name.c_str()) < 0) return KV_ST_STREAM;
  jsonbuild b;
  xmlloadinit(b.frame, env, d, eltname);
  b.options = options;
  b.names = internnames(ctx);
  xmlloadstart(b.frame, "", nullptr);
  b.frame.interned = true;
  jsonreader r;
  jsonstart(&r, ctx, &b, &kTreeCallbacks);
  const bool ok = !b.frame.failed && jsonparsedocument(&r) == 0;
  if (!ok) jsonreport(&r);
  jsonfinish(&r);
  kvmod_ni()->closefile(ctx, 0);
  xmlloadclose(b.frame);
  return ok ? 0 : KV_ST_STREAM;
}

}  // namespace

int jsonloadopt(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  auto *fname = static_cast<kvsystext *>(kvmod_popptr(ctx));
  const int options = kvmod_popint(ctx);
  return load(ctx, modctx, d, fname, options);
}

int jsonloaddef(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  auto *fname = static_cast<kvsystext *>(kvmod_popptr(ctx));
  return load(ctx, modctx, d, fname, 0);
}
