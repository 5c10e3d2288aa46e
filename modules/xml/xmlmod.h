// kvxml's shared declarations: the per-run context, the document and node records, the
// tree operations, the text operations over kvsystem's published table, the reader and
// the writer.
#ifndef KVXML_XMLMOD_H
#define KVXML_XMLMOD_H

#include <cstddef>
#include <cstdint>

#include "kvmod_msg.h"
#include "kvmod_ni.h"
#include "kvmod_systext.h"
#include "kvsystem.h"

// Node kinds as models see them, and the two companion kinds and the free mark.
enum : uint8_t {
  XML_ELT = 0,
  XML_TXT = 1,
  XML_CDATA = 2,
  XML_COM = 3,
  XML_DATA = 4,
  XML_PINST = 5,
  XML_ATTR = 6,
  XML_COMPANION = 7,
  XML_ELTCOMPANION = 8,
  XML_FREE = 255,
};
// Insertion modes.
constexpr int XML_NEXT = -1, XML_FIRST = -2, XML_LAST = -3, XML_FIRSTCHILD = -4, XML_LASTCHILD = -5;
// Indentation modes.
constexpr int XML_AUTO = 0, XML_NONE = 1, XML_MANUAL = 2;

// One fixed-size record of a document's node array. An element's companion (kind 8) keeps
// first child in `next`, last child and first attribute in `pay.kids`; the companion of a
// processing instruction or attribute (kind 7) keeps name in `pay.name` and value in
// `tail.value`.
struct xmlnode {
  uint8_t kind;
  uint8_t lines;    // line breaks written before the node in manual layout
  uint16_t spaces;  // spaces written after them
  int32_t next;
  union {
    const char *name;
    kvsystext *value;
    int32_t comp;
    int32_t kids[2];
  } pay;
  union {
    int32_t parent;
    kvsystext *value;
  } tail;
};
static_assert(sizeof(xmlnode) == 24);

// A value loaded from JSON keeps its "jst" attribute and a scalar's one text child in its
// element's companion record, which an element leaves unused there: a file of small
// values would otherwise spend five records and a text object on each. The companion's
// `lines` is the kind's index in jsonkindnames plus 1 (0: no such attribute), its
// `spaces` the length of a text of at most XML_PACKEDINLINE bytes held in `tail` itself,
// or XML_PACKEDTEXT for one held in `tail.value` (0: no such child). An element with a
// packed text has no other child. The writers, the node count, deletions, copies and the
// path queries that select elements by name alone read them as they stand; a routine that
// reaches a node's attributes, children or value first turns that node's packed parts
// into the nodes they stand for (xmlunpacknode), and any other path query those of the
// whole document (xmlunpack), so no model can tell them apart.
constexpr int XML_PACKEDINLINE = 8;
constexpr uint16_t XML_PACKEDTEXT = 0xffff;
// The kinds a "jst" attribute names: the four scalar kinds at the JSON reader's codes,
// then objects and arrays.
constexpr int XML_JSONKINDS = 6;
extern const char *const jsonkindnames[XML_JSONKINDS];

struct xmlcontext;

struct xmldocrec {
  int32_t refcount;
  int32_t capacity;
  int32_t inuse;
  int32_t mark;
  int32_t freesingle;
  int32_t freepair;
  xmlnode *nodes;
  const char *version;
  const char *encoding;
  int32_t standalone;
  int32_t indentmode;
  int32_t indentstep;
  int32_t linelen;
  int32_t packed;  // elements holding a packed attribute or text
  // The "jst" texts of the unpacked values, one per kind, which their attributes share
  // (values are replaced, never changed in place); made when first needed.
  kvsystext *kindtexts[XML_JSONKINDS];
  xmldocrec *next;
};

struct xmlcontext {
  xmldocrec *docs;
  kvmod_systext sys;  // kvsystem's texts in this run
  int texttype;
  const char *kindnames[5];  // "#text" .. "#data" at their kinds 1 to 4
  const char *defversion;
  const char *defencoding;
  const char *jstname;  // "jst", the kind attribute of JSON values
  void *parseattrs;
  int parseattrcount;
};

// Everything a tree operation needs to print and to touch texts.
struct xmlenv {
  kvexecctx *ctx;
  xmlcontext *xc;
};

extern kvmod_messages xml_messages;
// Prints a message of the module; gives the status a routine ends with after it.
int xmlfail(kvexecctx *ctx, const char *msgid);

// Element companion fields.
inline int32_t &firstchild(xmldocrec *d, int32_t e) { return d->nodes[e + 1].next; }
inline int32_t &lastchild(xmldocrec *d, int32_t e) { return d->nodes[e + 1].pay.kids[0]; }
inline int32_t &firstattr(xmldocrec *d, int32_t e) { return d->nodes[e + 1].pay.kids[1]; }
inline xmlnode &companion(xmldocrec *d, int32_t n) { return d->nodes[d->nodes[n].pay.comp]; }
// The packed parts of element e: the kind of its "jst" attribute (-1: none), and whether
// it has a packed text child.
inline int packedkind(const xmldocrec *d, int32_t e) { return d->nodes[e + 1].lines - 1; }
inline bool packedtext(const xmldocrec *d, int32_t e) { return d->nodes[e + 1].spaces != 0; }
inline bool haspacked(const xmldocrec *d, int32_t e) { return packedkind(d, e) >= 0 || packedtext(d, e); }

// Texts through kvsystem's published table.
kvsystext *xmlnewtext(const xmlenv &e, int length);
kvsystext *xmlnewtextbytes(const xmlenv &e, const char *bytes, size_t length);
kvsystext *xmlnewtextcopy(const xmlenv &e, kvsystext *t);
int xmltextcopy(const xmlenv &e, kvsystext *target, kvsystext *source);
int xmltextset(const xmlenv &e, kvsystext *target, const char *s);
const char *xmltextchars(const xmlenv &e, kvsystext *t);  // never null
int xmltextlen(const xmlenv &e, kvsystext *t);
void xmldeltext(const xmlenv &e, kvsystext *t);

// Numbers in values and paths, read in the C locale whatever the process's locale: a
// real as strtod reads it, and an integer as a 32-bit strtol does (leading blanks and a
// sign, base 16 after "0x" or "0X", out-of-range values saturated).
double xmlstrtod(const char *s, char **end);
int32_t xmlstrtoint(const char *s);

// Admitted kinds of a routine's node argument: any node, any node but an attribute, elements.
constexpr int XML_ANYNODE = XML_ATTR, XML_NOATTR = XML_PINST, XML_ELTONLY = XML_ELT;
// 0 for a document, else the message and the status a routine ends with.
int xmlcheckdoc(kvexecctx *ctx, const xmldocrec *d);
// 0 for a document and a node of it of kind 0 to maxkind, else the message and the status.
int xmlchecknode(kvexecctx *ctx, const xmldocrec *d, int32_t n, int maxkind);

// The tree.
int xmlgrowstep(int capacity);
int32_t xmlnewnode(const xmlenv &e, xmldocrec *d, int kind);
int32_t xmlnewelt(const xmlenv &e, xmldocrec *d);
int xmllinknode(const xmlenv &e, xmldocrec *d, int32_t ref, int mode, int32_t n);
int32_t xmlmknode(const xmlenv &e, xmldocrec *d, int32_t ref, int mode, int kind, const char *name, kvsystext *value,
                  bool keep);
int xmldeltree(const xmlenv &e, xmldocrec *d, int32_t n);
int32_t xmlcopytree(const xmlenv &e, xmldocrec *dst, xmldocrec *src, int32_t s);
void xmlresetdoc(const xmlenv &e, xmldocrec *d, bool release);
// Releases the node array of a document (a kvmod_array: large ones are mappings).
void xmlfreenodes(xmldocrec *d);
int xmlreserve(const xmlenv &e, xmldocrec *d, int count);
int32_t xmlfindattr(xmldocrec *d, int32_t elt, const char *name);
int xmlsetattrval(const xmlenv &e, xmldocrec *d, int32_t elt, const char *name, const char *value);
int32_t xmlnewattr(const xmlenv &e, xmldocrec *d, const char *name, const char *value, size_t length);
const char *xmlnodename(const xmlenv &e, xmldocrec *d, int32_t n);
kvsystext *xmlnodevalue(xmldocrec *d, int32_t n);
int xmlseteltext(const xmlenv &e, xmldocrec *d, int32_t n, const char *s);

// Packed values (xmlpack.cpp). Gives element e, just made by a load, a packed "jst"
// attribute of that kind, or a packed text child of these bytes (at least one): 0, or
// 1 after the message.
void xmlpackkind(xmldocrec *d, int32_t e, int kind);
int xmlpacktext(const xmlenv &e, xmldocrec *d, int32_t elt, const char *bytes, size_t length);
// The characters of element elt's packed text: the bytes held in the record copied into
// buf (zero-terminated; their count in *length when asked, as they may hold a zero byte),
// or the text of its own (then *own is set and null is returned).
const char *xmlpackedbytes(const xmldocrec *d, int32_t elt, char (&buf)[XML_PACKEDINLINE + 1], kvsystext **own,
                           size_t *length = nullptr);
// The packed parts of element n, which goes: out of the counts of the nodes in use and
// of the packed elements, and the text its companion record holds released.
void xmldroppacked(const xmlenv &e, xmldocrec *d, int32_t n);
// Turns every packed attribute and text of d into the nodes they stand for, the attribute
// first of its element's and the text its only child: 0, or the status after a message.
int xmlunpack(const xmlenv &e, xmldocrec *d);
// The same for node n alone, when it is an element holding packed parts.
int xmlunpacknode(const xmlenv &e, xmldocrec *d, int32_t n);
// Gives element `to` of dst, a copy of element `from` of src, the packed parts of that
// one: 0, or the status after a message (then `to` has none).
int xmlcopypacked(const xmlenv &e, xmldocrec *dst, int32_t to, const xmldocrec *src, int32_t from);

// Documents of a run (the type services).
void *xmldoccreate(kvexecctx *ctx, void *modctx, void *obj, int typeinfo);
void xmldocdelete(kvexecctx *ctx, void *modctx, void *obj, int typeinfo);
int xmldoccopy(kvexecctx *ctx, void *modctx, void *dst, void *src, int typeinfo);

// Reader and writer routines: load (1500), save (1501, 1502).
int xmlload(kvexecctx *ctx, void *modctx);
int xmlsave(kvexecctx *ctx, void *modctx);
int xmlsavenode(kvexecctx *ctx, void *modctx);
// A writer of a document from one node (0: the whole document) into a named file or,
// with an empty name, the current output.
using xmldocsaver = int (*)(kvexecctx *ctx, void *modctx, xmldocrec *d, int32_t n, kvsystext *fname);
// The save routines' arguments (document, node when `fromnode`, file name) checked and
// handed to the writer: an empty document writes nothing.
int xmlsaveroutine(kvexecctx *ctx, void *modctx, xmldocsaver saver, bool fromnode);
// The indentation of the children of an element at indentation `indent` in automatic
// layout: one step more, but never beyond the line length, as pretty-printers do, so that
// the text written grows with the number of nodes and not with the square of the depth.
int xmlchildindent(const xmldocrec *d, int indent);

// The escaping of the writer: bytes written to buf, negated when src is not exhausted
// (then *resume is the next byte to escape).
int xmlescape(const char *src, const char **resume, char *buf, int size);
// Bytes of a CDATA value written before the next section break: up to "]]" of the first
// "]]>", so that the output stays well-formed and reads back as the same characters.
size_t xmlcdatarun(const char *s);
// Why a comment or processing-instruction value cannot be written as XML ("comment",
// "processing instruction"), or null.
const char *xmlunwritable(int kind, const char *value);
// Whether the string is an XML name (what an element or attribute name and a
// processing-instruction target must be for the markup around it to stay as written),
// with at most one colon between two names, as a namespace-aware reader needs.
bool xmlisname(const char *name);

#endif
