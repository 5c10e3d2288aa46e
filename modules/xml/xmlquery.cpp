// Navigation and path queries: a node's first and last child, first attribute, parent
// and next sibling, and getnode/getnodes, which select with a path (xmlselect) from a
// node, from the root, or give the children of a node.
#include <cstdlib>
#include <cstring>

#include "xmlpath.h"
#include "xmlroutines.h"

namespace {

// Size in bytes with the terminating zero counted, so the longest path kept on the stack has 1023
// characters.
constexpr size_t kLocalPath = 1024;

// Pick is a template argument, so each navigation entry point is its own instantiation of this one
// body. The document is popped first, then the node, and the result is pushed as one integer.
template <int32_t (*Pick)(xmldocrec *, int32_t)>
int navigate(kvexecctx *ctx, void *) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  // Must come before Pick: the pick functions index d->nodes[n] with no check of their own. On
  // failure the status is returned and Pick never runs.
  if (const int st = xmlchecknode(ctx, d, n, XML_ANYNODE)) return st;
  kvmod_pushint(ctx, Pick(d, n));
  return 0;
}

// The kind is tested first because only an element has children or attributes to look up; a node
// of another kind answers -1.
int32_t pickfirstchild(xmldocrec *d, int32_t n) { return d->nodes[n].kind == XML_ELT ? firstchild(d, n) : -1; }
int32_t picklastchild(xmldocrec *d, int32_t n) { return d->nodes[n].kind == XML_ELT ? lastchild(d, n) : -1; }
int32_t pickfirstattr(xmldocrec *d, int32_t n) { return d->nodes[n].kind == XML_ELT ? firstattr(d, n) : -1; }
int32_t pickparent(xmldocrec *d, int32_t n) { return d->nodes[n].tail.parent; }
// Attributes are chained through the same field, so from an attribute this gives the next
// attribute of its element.
int32_t picknext(xmldocrec *d, int32_t n) { return d->nodes[n].next; }

xmlenv envof(kvexecctx *ctx, void *modctx) { return xmlenv{ctx, static_cast<xmlcontext *>(modctx)}; }

// Called by xmlselect with a selected node; the stop code ends the query there, so later matches
// are not visited.
int keepfirst(void *data, int32_t node) {
  *static_cast<int32_t *>(data) = node;
  return XML_SELECT_STOP;
}

struct listfill {
  kvexecctx *ctx;
  kvlist *list;
};

// Returns 0 to let the selection go on to the next node, or the failure status when the append
// fails.
int addtolist(void *data, int32_t node) {
  auto *f = static_cast<listfill *>(data);
  kvvalue v{};
  v.i = node;
  if (kvmod_ni()->addlistelt(f->ctx, f->list, 1, &v) != 0)
    return xmlfail(f->ctx, "XML: list cannot be reset or has not been initialised.\n");
  return 0;
}

// getnode: the first node selected, -1 for none.
int getnode(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, const char *path) {
  // Stays -1 when the query ends without calling keepfirst.
  int32_t first = -1;
  if (const int st = xmlselect(envof(ctx, modctx), d, n, path, keepfirst, &first)) return st;
  kvmod_pushint(ctx, first);
  return 0;
}

// getnodes: the list emptied, then every node selected appended.
int getnodes(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, const char *path, kvlist *list) {
  // The list is emptied before the query runs, so a query that fails later does not bring back the
  // old contents.
  if (!list || kvmod_ni()->resetlist(ctx, list) != 0)
    return xmlfail(ctx, "XML: list cannot be reset or has not been initialised.\n");
  listfill fill{ctx, list};
  return xmlselect(envof(ctx, modctx), d, n, path, addtolist, &fill);
}

// The characters of a text path, copied so that they stay put while the query runs:
// on the stack when short, on the heap otherwise.
class pathcopy {
 public:
  pathcopy(const xmlenv &e, kvsystext *t) {
    const char *s = xmltextchars(e, t);
    const size_t n = std::strlen(s);
    // With n = 1023 the copy takes 1024 bytes and fits local_; with n = 1024 it needs 1025 and is
    // allocated. heap_ is assigned only in the second case, and a failed allocation leaves chars_
    // null, which callers must test.
    chars_ = n < kLocalPath ? local_ : heap_ = static_cast<char *>(std::malloc(n + 1));
    if (chars_) std::memcpy(chars_, s, n + 1);
  }
  ~pathcopy() { std::free(heap_); }
  // A copy would free heap_ twice, or keep chars_ pointing into the other object's local_.
  pathcopy(const pathcopy &) = delete;
  pathcopy &operator=(const pathcopy &) = delete;
  const char *chars() const { return chars_; }

 private:
  char local_[kLocalPath];
  char *heap_ = nullptr;
  char *chars_;
};

}  // namespace

int xmlgetfirstchild(kvexecctx *ctx, void *c) { return navigate<pickfirstchild>(ctx, c); }
int xmlgetlastchild(kvexecctx *ctx, void *c) { return navigate<picklastchild>(ctx, c); }
int xmlgetfirstattr(kvexecctx *ctx, void *c) { return navigate<pickfirstattr>(ctx, c); }
int xmlgetparent(kvexecctx *ctx, void *c) { return navigate<pickparent>(ctx, c); }
int xmlgetnext(kvexecctx *ctx, void *c) { return navigate<picknext>(ctx, c); }

int xmlgetnodespath(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  const char *path = static_cast<const char *>(kvmod_popptr(ctx));
  auto *list = static_cast<kvlist *>(kvmod_popptr(ctx));
  return getnodes(ctx, modctx, d, n, path, list);
}

// Takes no node from the stack: the query starts at node 0, the root.
int xmlgetnodesroot(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const char *path = static_cast<const char *>(kvmod_popptr(ctx));
  auto *list = static_cast<kvlist *>(kvmod_popptr(ctx));
  return getnodes(ctx, modctx, d, 0, path, list);
}

// The null path asks for the children of n instead of a path query.
int xmlgetnodeschildren(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  auto *list = static_cast<kvlist *>(kvmod_popptr(ctx));
  return getnodes(ctx, modctx, d, n, nullptr, list);
}

int xmlgetnodepath(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  const char *path = static_cast<const char *>(kvmod_popptr(ctx));
  return getnode(ctx, modctx, d, n, path);
}

int xmlgetnoderoot(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const char *path = static_cast<const char *>(kvmod_popptr(ctx));
  return getnode(ctx, modctx, d, 0, path);
}

int xmlgetnodestext(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  auto *t = static_cast<kvsystext *>(kvmod_popptr(ctx));
  auto *list = static_cast<kvlist *>(kvmod_popptr(ctx));
  const pathcopy path(envof(ctx, modctx), t);
  // Tested before getnodes, so running out of memory here leaves the caller's list as it was.
  if (!path.chars()) return xmlfail(ctx, "XML: Out of memory error.\n");
  return getnodes(ctx, modctx, d, n, path.chars(), list);
}

int xmlgetnodetext(kvexecctx *ctx, void *modctx) {
  auto *d = static_cast<xmldocrec *>(kvmod_popptr(ctx));
  const int32_t n = kvmod_popint(ctx);
  auto *t = static_cast<kvsystext *>(kvmod_popptr(ctx));
  // Must outlive the getnode call, which reads the characters through a plain pointer.
  const pathcopy path(envof(ctx, modctx), t);
  if (!path.chars()) return xmlfail(ctx, "XML: Out of memory error.\n");
  return getnode(ctx, modctx, d, n, path.chars());
}
