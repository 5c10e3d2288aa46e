// The document tree: one growable array of fixed-size node records per document, with
// free lists of single records and of record pairs, insertion by mode, creation, removal
// and copy of subtrees (on explicit stacks: documents may nest very deeply), attributes,
// names and values, and the reset of a document.
#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvmod_array.h"
#include "xmlmod.h"

namespace {

constexpr int32_t kNone = -1;

void clearrecord(xmlnode &r) { std::memset(&r, 0, sizeof r); }

bool ispair(const xmldocrec *d, int32_t n) {
  const uint8_t k = d->nodes[n].kind;
  return k == XML_ELT || ((k == XML_PINST || k == XML_ATTR) && d->nodes[n].pay.comp == n + 1);
}

// Resizes the array to exactly `count` records; false after the message.
bool resizearray(const xmlenv &e, xmldocrec *d, int32_t count) {
  const size_t from = static_cast<size_t>(d->nodes ? d->capacity : 0) * sizeof(xmlnode);
  void *p = kvmod_resizearray(d->nodes, from, static_cast<size_t>(count) * sizeof(xmlnode));
  if (!p && count > 0) {
    xmlfail(e.ctx, "XML: Out of memory error.\n");
    return false;
  }
  d->nodes = static_cast<xmlnode *>(p);
  d->capacity = count;
  return true;
}

// Faults in the whole pages of records [from, to) in one call: records made one by one
// fill every page of a growth step soon, and one call in place of a fault per page takes
// a share of a large load's time. Only a hint: a kernel without it faults as before.
void prefault(xmlnode *nodes, int32_t from, int32_t to) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = (reinterpret_cast<uintptr_t>(nodes + from) + page - 1) / page * page;
  const uintptr_t end = reinterpret_cast<uintptr_t>(nodes + to) / page * page;
  if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
}

// Makes room for `need` records at the mark; false after the message.
bool growarray(const xmlenv &e, xmldocrec *d, int need) {
  while (d->mark + need > d->capacity) {
    const int step = xmlgrowstep(d->capacity);
    if (step <= 0) {
      xmlfail(e.ctx, "XML: Too many nodes.\n");
      return false;
    }
    const int32_t from = d->capacity;
    if (!resizearray(e, d, from + step)) return false;
    prefault(d->nodes, from, d->capacity);
  }
  return true;
}

// The check every new record makes, kept inline: the array grows once in thousands.
inline bool growfor(const xmlenv &e, xmldocrec *d, int need) {
  return d->mark + need <= d->capacity || growarray(e, d, need);
}

int32_t takesingle(const xmlenv &e, xmldocrec *d) {
  if (d->freesingle >= 0) {
    const int32_t i = d->freesingle;
    d->freesingle = d->nodes[i].next;
    return i;
  }
  if (d->freepair >= 0) {
    const int32_t i = d->freepair;
    d->freepair = d->nodes[i].next;
    d->nodes[i + 1].next = kNone;
    d->freesingle = i + 1;
    return i;
  }
  if (!growfor(e, d, 1)) return kNone;
  return d->mark++;
}

void initrecord(xmldocrec *d, int32_t i, int kind) {
  xmlnode &r = d->nodes[i];
  clearrecord(r);
  r.kind = static_cast<uint8_t>(kind);
  r.next = kNone;
  if (kind <= XML_ATTR) r.tail.parent = kNone;
}

// Lowers the mark over the free records right below it and takes them off the
// free-single list.
void reclaimtop(xmldocrec *d) {
  while (d->mark > 0 && d->nodes[d->mark - 1].kind == XML_FREE) --d->mark;
  int32_t *at = &d->freesingle;
  while (*at >= 0) {
    if (*at >= d->mark)
      *at = d->nodes[*at].next;
    else
      at = &d->nodes[*at].next;
  }
}

// Returns one record, or a pair starting at n.
void freerecords(xmldocrec *d, int32_t n, bool pair) {
  const int32_t width = pair ? 2 : 1;
  for (int32_t i = n; i < n + width; ++i) {
    d->nodes[i].kind = XML_FREE;
    d->nodes[i].pay.name = nullptr;
  }
  if (n + width == d->mark) {
    d->mark = n;
  } else if (pair) {
    d->nodes[n].next = d->freepair;
    d->freepair = n;
  } else {
    d->nodes[n].next = d->freesingle;
    d->freesingle = n;
  }
}

// Releases the records and texts of one node whose children and attributes are gone.
void releasenode(const xmlenv &e, xmldocrec *d, int32_t n) {
  xmlnode &r = d->nodes[n];
  int32_t comp = kNone;
  if (r.kind >= XML_TXT && r.kind <= XML_DATA) xmldeltext(e, r.pay.value);
  if (r.kind == XML_ELT) xmldroppacked(e, d, n);  // its packed parts go with it
  if (r.kind == XML_PINST || r.kind == XML_ATTR) {
    comp = r.pay.comp;
    if (comp >= 0 && comp < d->capacity) xmldeltext(e, d->nodes[comp].tail.value);
  }
  const bool pair = ispair(d, n);
  freerecords(d, n, pair);
  if (!pair && comp >= 0 && comp < d->capacity) freerecords(d, comp, false);
  --d->inuse;
}

// Takes n out of its parent's child list: 0, or 2 when it is not found there.
int unlinkchild(xmldocrec *d, int32_t n) {
  const int32_t p = d->nodes[n].tail.parent;
  int32_t prev = kNone;
  for (int32_t c = firstchild(d, p); c != n; c = d->nodes[c].next) {
    if (c < 0) return 2;
    prev = c;
  }
  if (prev < 0)
    firstchild(d, p) = d->nodes[n].next;
  else
    d->nodes[prev].next = d->nodes[n].next;
  if (lastchild(d, p) == n) lastchild(d, p) = prev;
  d->nodes[n].next = kNone;
  return 0;
}

void appendchild(xmldocrec *d, int32_t parent, int32_t n) {
  d->nodes[n].tail.parent = parent;
  d->nodes[n].next = kNone;
  if (lastchild(d, parent) < 0)
    firstchild(d, parent) = n;
  else
    d->nodes[lastchild(d, parent)].next = n;
  lastchild(d, parent) = n;
}

void appendattr(xmldocrec *d, int32_t elt, int32_t a) {
  d->nodes[a].tail.parent = elt;
  d->nodes[a].next = kNone;
  int32_t *at = &firstattr(d, elt);
  while (*at >= 0) at = &d->nodes[*at].next;
  *at = a;
}

int invalidmode(const xmlenv &e) {
  xmlfail(e.ctx, "XML: Invalid insertion mode.\n");
  return -1;
}

}  // namespace

int xmlgrowstep(int c) {
  if (c < 1024) return 256;
  if (c < 4096) return 1024;
  if (c < 8192) return 4096;
  if (c < 2147475453) return 8192;
  return 2147483645 - c;
}

int32_t xmlnewnode(const xmlenv &e, xmldocrec *d, int kind) {
  const int32_t i = takesingle(e, d);
  if (i < 0) return kNone;
  initrecord(d, i, kind);
  if (kind != XML_COMPANION) ++d->inuse;
  if (kind == XML_PINST || kind == XML_ATTR) {
    const int32_t c = xmlnewnode(e, d, XML_COMPANION);
    if (c < 0) {
      d->nodes[i].kind = XML_COM;  // left unlinked, without value
      return kNone;
    }
    d->nodes[i].pay.comp = c;
  }
  return i;
}

int32_t xmlnewelt(const xmlenv &e, xmldocrec *d) {
  int32_t i;
  if (d->freepair >= 0) {
    i = d->freepair;
    d->freepair = d->nodes[i].next;
  } else {
    if (d->freesingle >= 0 && d->mark >= 2 && d->nodes[d->mark - 1].kind == XML_FREE &&
        d->nodes[d->mark - 2].kind == XML_FREE)
      reclaimtop(d);
    if (!growfor(e, d, 2)) return kNone;
    i = d->mark;
    d->mark += 2;
  }
  initrecord(d, i, XML_ELT);
  clearrecord(d->nodes[i + 1]);
  d->nodes[i + 1].kind = XML_ELTCOMPANION;
  firstchild(d, i) = lastchild(d, i) = firstattr(d, i) = kNone;
  ++d->inuse;
  return i;
}

int xmllinknode(const xmlenv &e, xmldocrec *d, int32_t r, int mode, int32_t n) {
  if (r < 0 || r >= d->mark) return invalidmode(e);
  const bool element = d->nodes[r].kind == XML_ELT;
  if (mode == XML_LASTCHILD || mode == XML_FIRSTCHILD) {
    if (!element) return invalidmode(e);
    if (mode == XML_LASTCHILD || firstchild(d, r) < 0) {
      appendchild(d, r, n);
    } else {
      d->nodes[n].tail.parent = r;
      d->nodes[n].next = firstchild(d, r);
      firstchild(d, r) = n;
    }
    return 0;
  }
  const int32_t p = d->nodes[r].tail.parent;
  if (r == 0 || p < 0 || d->nodes[r].kind > XML_PINST) return invalidmode(e);
  switch (mode) {
    case XML_LAST:
      appendchild(d, p, n);
      return 0;
    case XML_FIRST:
      return xmllinknode(e, d, p, XML_FIRSTCHILD, n);
    case XML_NEXT:
      d->nodes[n].tail.parent = p;
      d->nodes[n].next = d->nodes[r].next;
      d->nodes[r].next = n;
      if (lastchild(d, p) == r) lastchild(d, p) = n;
      return 0;
    default:
      return invalidmode(e);
  }
}

namespace {

bool emptyname(const char *name) { return !name || !*name; }

// A node of kind 1 to 5 with its value; kNone after the message.
int32_t mkvaluenode(const xmlenv &e, xmldocrec *d, int kind, const char *name, kvsystext *value, bool keep) {
  const int32_t n = xmlnewnode(e, d, kind);
  if (n < 0) return kNone;
  kvsystext *v = keep && value ? value : xmlnewtextcopy(e, value);
  if (!v) {
    xmldeltree(e, d, n);
    return kNone;
  }
  if (kind == XML_PINST) {
    companion(d, n).pay.name = name;
    companion(d, n).tail.value = v;
  } else {
    d->nodes[n].pay.value = v;
  }
  return n;
}

}  // namespace

int32_t xmlmknode(const xmlenv &e, xmldocrec *d, int32_t r, int mode, int kind, const char *name, kvsystext *value,
                  bool keep) {
  int32_t n;
  if (kind == XML_ELT) {
    if (emptyname(name)) return xmlfail(e.ctx, "XML: This node type requires a non empty name.\n"), kNone;
    n = xmlnewelt(e, d);
    if (n < 0) return kNone;
    d->nodes[n].pay.name = name;
    if (xmltextlen(e, value) > 0 && xmlmknode(e, d, n, XML_FIRSTCHILD, XML_TXT, nullptr, value, keep) < 0) {
      xmldeltree(e, d, n);
      return kNone;
    }
  } else if (kind >= XML_TXT && kind <= XML_DATA) {
    if (!emptyname(name)) return xmlfail(e.ctx, "XML: This node type has no name.\n"), kNone;
    n = mkvaluenode(e, d, kind, nullptr, value, keep);
  } else if (kind == XML_PINST) {
    if (emptyname(name)) return xmlfail(e.ctx, "XML: This node type requires a non empty name.\n"), kNone;
    n = mkvaluenode(e, d, kind, name, value, keep);
  } else {
    return xmlfail(e.ctx, "XML: Invalid node type.\n"), kNone;
  }
  if (n < 0) return kNone;
  if (xmllinknode(e, d, r, mode, n) != 0) {
    xmldeltree(e, d, n);
    return kNone;
  }
  return n;
}

int xmldeltree(const xmlenv &e, xmldocrec *d, int32_t n) {
  if (n < 0 || n >= d->capacity || d->nodes[n].kind > XML_ATTR) return 1;
  if (d->nodes[n].kind != XML_ATTR && d->nodes[n].tail.parent >= 0 && unlinkchild(d, n) != 0) return 2;
  // Post-order on an explicit stack: an element is released after its attributes and
  // children, which are detached from it as they are pushed.
  struct entry {
    int32_t node;
    bool expanded;
  };
  std::vector<entry> stack{{n, false}};
  while (!stack.empty()) {
    entry top = stack.back();
    if (d->nodes[top.node].kind != XML_ELT || top.expanded) {
      stack.pop_back();
      releasenode(e, d, top.node);
      continue;
    }
    stack.back().expanded = true;
    std::vector<int32_t> members;
    for (int32_t a = firstattr(d, top.node); a >= 0; a = d->nodes[a].next) members.push_back(a);
    for (int32_t c = firstchild(d, top.node); c >= 0; c = d->nodes[c].next) members.push_back(c);
    firstattr(d, top.node) = firstchild(d, top.node) = lastchild(d, top.node) = kNone;
    for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back({*it, false});
  }
  return 0;
}

namespace {

// A copy of one node of the source without its attributes and children. The source's
// records are read by value: when source and destination are one document, making the
// copy may move the array.
int32_t copyone(const xmlenv &e, xmldocrec *dst, xmldocrec *src, int32_t s) {
  const xmlnode from = src->nodes[s];
  int32_t n;
  if (from.kind == XML_ELT) {
    n = xmlnewelt(e, dst);
    if (n >= 0) dst->nodes[n].pay.name = from.pay.name;
    if (n >= 0 && xmlcopypacked(e, dst, n, src, s) != 0) {
      xmldeltree(e, dst, n);
      n = kNone;
    }
  } else if (from.kind >= XML_TXT && from.kind <= XML_DATA) {
    n = xmlnewnode(e, dst, from.kind);
    if (n >= 0 && !(dst->nodes[n].pay.value = xmlnewtextcopy(e, from.pay.value))) {
      xmldeltree(e, dst, n);
      n = kNone;
    }
  } else if (from.kind == XML_PINST || from.kind == XML_ATTR) {
    n = xmlnewnode(e, dst, from.kind);
    const xmlnode fc = src->nodes[from.pay.comp];
    if (n >= 0) {
      companion(dst, n).pay.name = fc.pay.name;
      if (!(companion(dst, n).tail.value = xmlnewtextcopy(e, fc.tail.value))) {
        xmldeltree(e, dst, n);
        n = kNone;
      }
    }
  } else {
    return kNone;
  }
  if (n >= 0) {
    dst->nodes[n].lines = from.lines;
    dst->nodes[n].spaces = from.spaces;
  }
  return n;
}

}  // namespace

int32_t xmlcopytree(const xmlenv &e, xmldocrec *dst, xmldocrec *src, int32_t s) {
  if (s < 0 || s >= src->mark) return kNone;
  const int32_t top = copyone(e, dst, src, s);
  if (top < 0) return kNone;
  // Pairs (source element, its copy) whose attributes and children are still to copy.
  // Nodes are linked as soon as they are made, so a failure deletes the whole copy.
  std::vector<std::pair<int32_t, int32_t>> pending;
  if (src->nodes[s].kind == XML_ELT) pending.push_back({s, top});
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    for (int32_t a = firstattr(src, from); a >= 0; a = src->nodes[a].next) {
      const int32_t c = copyone(e, dst, src, a);
      if (c < 0) return xmldeltree(e, dst, top), kNone;
      appendattr(dst, to, c);
    }
    for (int32_t k = firstchild(src, from); k >= 0; k = src->nodes[k].next) {
      const int32_t c = copyone(e, dst, src, k);
      if (c < 0) return xmldeltree(e, dst, top), kNone;
      appendchild(dst, to, c);
      if (src->nodes[k].kind == XML_ELT) pending.push_back({k, c});
    }
  }
  return top;
}

void xmlfreenodes(xmldocrec *d) { kvmod_freearray(d->nodes, static_cast<size_t>(d->capacity) * sizeof(xmlnode)); }

void xmlresetdoc(const xmlenv &e, xmldocrec *d, bool release) {
  for (int32_t i = 0; i < d->mark; ++i) {
    const xmlnode &r = d->nodes[i];
    if (r.kind >= XML_TXT && r.kind <= XML_DATA) xmldeltext(e, r.pay.value);
    if (r.kind == XML_COMPANION) xmldeltext(e, r.tail.value);
    if (r.kind == XML_ELTCOMPANION && r.spaces == XML_PACKEDTEXT) xmldeltext(e, r.tail.value);
  }
  for (kvsystext *&t : d->kindtexts) {
    xmldeltext(e, t);
    t = nullptr;
  }
  if (release) {
    xmlfreenodes(d);
    d->nodes = nullptr;
    d->capacity = 0;
  }
  d->inuse = d->mark = d->packed = 0;
  d->freesingle = d->freepair = kNone;
  d->version = e.xc->defversion;
  d->encoding = e.xc->defencoding;
  d->standalone = -1;
  d->indentmode = XML_AUTO;
  d->indentstep = 2;
  d->linelen = 70;
}

int xmlreserve(const xmlenv &e, xmldocrec *d, int count) {
  if (count < d->capacity && d->mark >= count) count = d->mark + 1;
  if (count < 2147483391) count = (count + 255) / 256 * 256;
  if (count == d->capacity) return 0;
  return resizearray(e, d, count) ? 0 : KV_ST_REPORTED;
}

int32_t xmlfindattr(xmldocrec *d, int32_t elt, const char *name) {
  if (elt < 0 || elt >= d->mark || d->nodes[elt].kind != XML_ELT || firstattr(d, elt) < 0) return 0;
  int32_t last = 0;
  for (int32_t a = firstattr(d, elt); a >= 0; a = d->nodes[a].next) {
    if (companion(d, a).pay.name == name) return a;
    last = a;
  }
  return -last;
}

int32_t xmlnewattr(const xmlenv &e, xmldocrec *d, const char *name, const char *value, size_t length) {
  if (emptyname(name)) return -1;
  const int32_t a = xmlnewnode(e, d, XML_ATTR);
  if (a < 0) return -1;
  companion(d, a).pay.name = name;
  if (!(companion(d, a).tail.value = xmlnewtextbytes(e, value ? value : "", value ? length : 0))) {
    xmldeltree(e, d, a);
    return -2;
  }
  return a;
}

namespace {

// A node's value gets a new text rather than a change of its own: a text may be shared
// by many nodes (a load gives every "jst" attribute of a kind the same one). 0 or 11;
// a failure leaves the old value.
int replacevalue(const xmlenv &e, kvsystext **slot, const char *s) {
  kvsystext *t = xmlnewtextbytes(e, s ? s : "", s ? std::strlen(s) : 0);
  if (!t) return KV_ST_REPORTED;
  xmldeltext(e, *slot);
  *slot = t;
  return 0;
}

// Where the value text of node n is kept: kinds 1 to 6, and an element's first text
// child; null for other nodes.
kvsystext **valueslot(xmldocrec *d, int32_t n) {
  xmlnode &r = d->nodes[n];
  if (r.kind >= XML_TXT && r.kind <= XML_DATA) return &r.pay.value;
  if (r.kind == XML_PINST || r.kind == XML_ATTR) return &companion(d, n).tail.value;
  if (r.kind != XML_ELT) return nullptr;
  assert(!packedtext(d, n));  // unpacked by the routine
  for (int32_t c = firstchild(d, n); c >= 0; c = d->nodes[c].next)
    if (d->nodes[c].kind == XML_TXT) return &d->nodes[c].pay.value;
  return nullptr;
}

}  // namespace

int xmlsetattrval(const xmlenv &e, xmldocrec *d, int32_t elt, const char *name, const char *value) {
  const char *interned = kvmod_ni()->regstring(e.ctx, name ? name : "");
  const int32_t found = xmlfindattr(d, elt, interned);
  if (found > 0) return replacevalue(e, &companion(d, found).tail.value, value);
  const int32_t a = xmlnewattr(e, d, interned, value, value ? std::strlen(value) : 0);
  if (a < 0) return KV_ST_REPORTED;
  appendattr(d, elt, a);
  return 0;
}

const char *xmlnodename(const xmlenv &e, xmldocrec *d, int32_t n) {
  const xmlnode &r = d->nodes[n];
  if (r.kind == XML_ELT) return n == 0 ? nullptr : r.pay.name;
  if (r.kind >= XML_TXT && r.kind <= XML_DATA) return e.xc->kindnames[r.kind];
  if (r.kind == XML_PINST || r.kind == XML_ATTR) return companion(d, n).pay.name;
  return nullptr;
}

kvsystext *xmlnodevalue(xmldocrec *d, int32_t n) {
  kvsystext **slot = valueslot(d, n);
  return slot ? *slot : nullptr;
}

int xmlseteltext(const xmlenv &e, xmldocrec *d, int32_t n, const char *s) {
  const uint8_t kind = d->nodes[n].kind;
  if (kind > XML_ATTR) return KV_ST_REPORTED;
  if (kvsystext **slot = valueslot(d, n); slot && *slot) return replacevalue(e, slot, s);
  if (kind != XML_ELT || !s || !*s) return 0;
  const int32_t t = xmlnewnode(e, d, XML_TXT);
  if (t < 0) return KV_ST_REPORTED;
  if (!(d->nodes[t].pay.value = xmlnewtextbytes(e, s, std::strlen(s)))) {
    xmldeltree(e, d, t);
    return KV_ST_REPORTED;
  }
  return xmllinknode(e, d, n, XML_FIRSTCHILD, t) == 0 ? 0 : KV_ST_REPORTED;
}
