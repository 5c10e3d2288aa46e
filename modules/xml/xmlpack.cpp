// Packed values of a JSON load: the "jst" attribute and the one text child of a value
// held in its element's companion record, how a load puts them there, how the writers
// read them, and their expansion into the attribute and text nodes they stand for.
#include <cassert>
#include <cstring>

#include "xmlmod.h"

const char *const jsonkindnames[XML_JSONKINDS] = {"nul", "str", "num", "boo", "obj", "arr"};

namespace {

// Counts element e among the packed ones when it gets its first packed part.
void notepacked(xmldocrec *d, int32_t e) {
  if (!haspacked(d, e)) ++d->packed;
}

// The new node of a packed part was counted when the part was packed.
void uncount(xmldocrec *d) { --d->inuse; }

// The text of element e's packed text child, which the new text node takes over: the
// one of its own, or a new one of the bytes held in the record; null after the message.
kvsystext *unpackedtext(const xmlenv &e, xmldocrec *d, int32_t elt) {
  char buf[XML_PACKEDINLINE + 1];
  kvsystext *own = nullptr;
  size_t length = 0;
  const char *bytes = xmlpackedbytes(d, elt, buf, &own, &length);
  kvsystext *t = own ? own : xmlnewtextbytes(e, bytes, length);
  if (!t) xmlfail(e.ctx, "XML: Out of memory error.\n");
  return t;
}

int unpacktext(const xmlenv &e, xmldocrec *d, int32_t elt) {
  kvsystext *t = unpackedtext(e, d, elt);
  if (!t) return KV_ST_REPORTED;
  const int32_t n = xmlnewnode(e, d, XML_TXT);
  if (n < 0) {
    if (d->nodes[elt + 1].spaces != XML_PACKEDTEXT) xmldeltext(e, t);
    return KV_ST_REPORTED;
  }
  d->nodes[n].pay.value = t;
  d->nodes[elt + 1].spaces = 0;
  d->nodes[elt + 1].tail.value = nullptr;
  uncount(d);
  return xmllinknode(e, d, elt, XML_LASTCHILD, n) == 0 ? 0 : KV_ST_REPORTED;
}

// A new reference to the document's text of a kind, or null after the message.
kvsystext *kindtext(const xmlenv &e, xmldocrec *d, int kind) {
  kvsystext *&shared = d->kindtexts[kind];
  if (!shared) shared = xmlnewtextbytes(e, jsonkindnames[kind], std::strlen(jsonkindnames[kind]));
  void *ref = shared ? kvmod_ni()->newobj(e.ctx, e.xc->texttype, shared) : nullptr;
  if (!ref) xmlfail(e.ctx, "XML: Out of memory error.\n");
  return static_cast<kvsystext *>(ref);
}

int unpackkind(const xmlenv &e, xmldocrec *d, int32_t elt) {
  const int kind = packedkind(d, elt);
  assert(kind < XML_JSONKINDS);
  kvsystext *t = kindtext(e, d, kind);
  if (!t) return KV_ST_REPORTED;
  const int32_t a = xmlnewnode(e, d, XML_ATTR);
  if (a < 0) {
    xmldeltext(e, t);
    return KV_ST_REPORTED;
  }
  companion(d, a).pay.name = e.xc->jstname;
  companion(d, a).tail.value = t;
  d->nodes[a].tail.parent = elt;
  d->nodes[a].next = firstattr(d, elt);
  firstattr(d, elt) = a;
  d->nodes[elt + 1].lines = 0;
  uncount(d);
  return 0;
}

// Each part is unpacked whole or left packed, so that a failure leaves a tree that reads
// as before.
int unpackelement(const xmlenv &e, xmldocrec *d, int32_t elt) {
  if (packedtext(d, elt))
    if (const int st = unpacktext(e, d, elt)) return st;
  if (packedkind(d, elt) >= 0)
    if (const int st = unpackkind(e, d, elt)) return st;
  --d->packed;
  return 0;
}

}  // namespace

void xmlpackkind(xmldocrec *d, int32_t e, int kind) {
  notepacked(d, e);
  d->nodes[e + 1].lines = static_cast<uint8_t>(kind + 1);
  ++d->inuse;
}

int xmlpacktext(const xmlenv &e, xmldocrec *d, int32_t elt, const char *bytes, size_t length) {
  const bool inrecord = length <= static_cast<size_t>(XML_PACKEDINLINE);
  kvsystext *t = inrecord ? nullptr : xmlnewtextbytes(e, bytes, length);
  if (!inrecord && !t) return xmlfail(e.ctx, "XML: Out of memory error.\n"), 1;
  notepacked(d, elt);
  xmlnode &c = d->nodes[elt + 1];
  if (inrecord) {
    std::memcpy(&c.tail, bytes, length);
    c.spaces = static_cast<uint16_t>(length);
  } else {
    c.tail.value = t;
    c.spaces = XML_PACKEDTEXT;
  }
  ++d->inuse;
  return 0;
}

const char *xmlpackedbytes(const xmldocrec *d, int32_t elt, char (&buf)[XML_PACKEDINLINE + 1], kvsystext **own,
                           size_t *length) {
  const xmlnode &c = d->nodes[elt + 1];
  *own = nullptr;
  if (c.spaces == XML_PACKEDTEXT) {
    *own = c.tail.value;
    if (length) *length = 0;
    return nullptr;
  }
  const size_t n = c.spaces <= XML_PACKEDINLINE ? c.spaces : 0;
  std::memcpy(buf, &c.tail, n);
  buf[n] = 0;
  if (length) *length = n;
  return buf;
}

void xmldroppacked(const xmlenv &e, xmldocrec *d, int32_t n) {
  d->inuse -= (packedkind(d, n) >= 0) + packedtext(d, n);
  if (haspacked(d, n)) --d->packed;
  xmlnode &companion = d->nodes[n + 1];
  if (companion.spaces == XML_PACKEDTEXT) xmldeltext(e, companion.tail.value);
  companion.spaces = 0;
  companion.tail.value = nullptr;
}

int xmlunpacknode(const xmlenv &e, xmldocrec *d, int32_t n) {
  if (d->packed <= 0 || n < 0 || n >= d->mark || d->nodes[n].kind != XML_ELT) return 0;
  if (!haspacked(d, n)) return 0;
  return unpackelement(e, d, n);
}

int xmlcopypacked(const xmlenv &e, xmldocrec *dst, int32_t to, const xmldocrec *src, int32_t from) {
  const xmlnode c = src->nodes[from + 1];
  if (c.lines == 0 && c.spaces == 0) return 0;
  xmlnode &t = dst->nodes[to + 1];
  t.lines = c.lines;
  t.spaces = c.spaces;
  t.tail = c.tail;
  if (c.spaces == XML_PACKEDTEXT && !(t.tail.value = xmlnewtextcopy(e, c.tail.value))) {
    t.spaces = 0;
    t.lines = 0;
    return xmlfail(e.ctx, "XML: Out of memory error.\n");
  }
  ++dst->packed;
  dst->inuse += (c.lines != 0) + (c.spaces != 0);
  return 0;
}

int xmlunpack(const xmlenv &e, xmldocrec *d) {
  if (d->packed <= 0) return 0;
  int st = 0;
  // The nodes made here go after the mark or into free records, never elements.
  const int32_t end = d->mark;
  for (int32_t i = 0; i < end && st == 0 && d->packed > 0; ++i)
    if (d->nodes[i].kind == XML_ELT && haspacked(d, i)) st = unpackelement(e, d, i);
  return st;
}
