// libFuzzer target of kvxml's path queries: the first byte picks the start node of a
// small fixed document (elements, attributes, texts, a comment, a CDATA section, a
// processing instruction), the rest is a path. The path is compiled and, when it has a
// few steps, selected from that node as getnodes does. Both must end in results or a
// message, never a crash, a hang or a sanitizer report. kvxml and kvsystem are linked in;
// the document's texts are kvsystem's.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tests/fuzz/kvsystem_fuzz.h"
#include "xmlpath.h"

extern "C" int kvxml_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

// Paths with more steps may take a time exponential in their length (every step of a
// descendant-or-self walk starts again from each node): they are compiled only.
constexpr int kMaxRunSteps = 4;
constexpr int kMaxResults = 100000;

struct Builder {
  xmlenv env;
  syscontext *sys;
  xmldocrec *d;

  kvsystext *text(const char *s) {
    return reinterpret_cast<kvsystext *>(txtfrom(env.ctx, sys, s, static_cast<int>(std::strlen(s)), -1));
  }
  int32_t element(int32_t parent, const char *name) {
    const int32_t e = xmlnewelt(env, d);
    if (e < 0) abort();
    d->nodes[e].pay.name = kvmod_ni()->regstring(env.ctx, name);
    if (parent >= 0) xmllinknode(env, d, parent, XML_LASTCHILD, e);
    return e;
  }
  int32_t leaf(int32_t parent, int kind, const char *value, const char *name = nullptr) {
    const int32_t n = xmlnewnode(env, d, kind);
    if (n < 0) abort();
    if (kind == XML_PINST || kind == XML_ATTR) {
      companion(d, n).pay.name = kvmod_ni()->regstring(env.ctx, name);
      companion(d, n).tail.value = text(value);
    } else {
      d->nodes[n].pay.value = text(value);
    }
    if (kind == XML_ATTR) {  // appended to the element's attributes
      d->nodes[n].tail.parent = parent;
      int32_t *at = &firstattr(d, parent);
      while (*at >= 0) at = &d->nodes[*at].next;
      *at = n;
    } else {
      xmllinknode(env, d, parent, XML_LASTCHILD, n);
    }
    return n;
  }
};

void build(Builder &b) {
  const int32_t root = b.element(-1, "");
  b.leaf(root, XML_COM, "top");
  const int32_t a = b.element(root, "a");
  b.leaf(a, XML_ATTR, "x", "id");
  b.leaf(a, XML_ATTR, "7", "n");
  const int32_t b1 = b.element(a, "b");
  b.leaf(b1, XML_TXT, "one");
  const int32_t c = b.element(a, "c");
  b.leaf(c, XML_ATTR, "true", "flag");
  b.leaf(c, XML_CDATA, " 2.5 ");
  const int32_t b2 = b.element(a, "b");
  b.leaf(b2, XML_TXT, "true");
  b.element(b2, "d");
  b.leaf(a, XML_DATA, "&ent;");
  b.leaf(root, XML_PINST, "data", "pi");
}

int count(void *data, int32_t) { return ++*static_cast<int *>(data) < kMaxResults ? 0 : XML_SELECT_STOP; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static kvdsointer *table = [] {
    int ifv, v;
    kvdsointer *t = nullptr;
    kvxml_init(kvgetnitable(), &ifv, &v, &t);
    return t;
  }();
  (void)table;
  kvfuzz::ModelRun run;
  kvfuzz::Input in{data, size};
  syscontext *sys = kvfuzz::startkvsystem(run);
  void *syscell = sys;
  xmlcontext xc{};
  xc.sys = kvmod_systext{&kSysPublished, &syscell};
  static const char *const kKindNames[] = {"#text", "#cdata-section", "#comment", "#data"};
  for (int k = 1; k <= 4; ++k) xc.kindnames[k] = run.label(kKindNames[k - 1]);
  xmldocrec d{};
  const xmlenv env{&run.ctx, &xc};
  xmlresetdoc(env, &d, true);
  Builder b{env, sys, &d};
  build(b);
  const int32_t start = static_cast<int32_t>(in.byte()) % (d.mark + 2) - 1;  // -1 and the mark are refused
  const std::string path(reinterpret_cast<const char *>(in.data),
                         strnlen(reinterpret_cast<const char *>(in.data), in.size));
  xpathquery q;
  if (xpathcompile(&run.ctx, path.c_str(), &q) == 0) {
    const bool runs = q.nsteps <= kMaxRunSteps;
    xpathfree(&q);
    int found = 0;
    if (runs) xmlselect(env, &d, start, path.c_str(), count, &found);
  }
  std::free(d.nodes);  // the texts go with kvsystem's context
  sysreset(&run.ctx, sys, 0);
  return 0;
}
