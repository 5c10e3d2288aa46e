// The load state that builds a document from reader events: the XML reader drives it
// from expat's handlers, the JSON reader from its callbacks (without a parser).
#ifndef KVXML_XMLLOAD_H
#define KVXML_XMLLOAD_H

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "xmlmod.h"

constexpr uint8_t kNoRun = 255;

// Values of at most this many bytes are shared by the attributes of one name that repeat
// them: kinds, units, flags.
constexpr size_t kSharedValueMax = 22;

// What a load knows of one element or attribute name.
struct xmlnameslot {
  uint64_t hash;
  const char *interned;  // null when the name could not be interned
  size_t length;
  bool flag;  // the classifier's answer for the name, when the cache has one
  uint8_t valuelength;
  char value[kSharedValueMax];
  int32_t valuecomp;  // companion of the last attribute of the name holding `value`, or -1
};

// The names met in one load, by a hash of their bytes: documents repeat their names, and
// interning looks each up in the model's whole lexicon. A slot keeps the name's interned
// form, a classifier's note on it and the last short value of an attribute of that name.
class xmlnamecache {
 public:
  using classifier = bool (*)(const char *name);
  xmlnamecache() = default;
  explicit xmlnamecache(classifier classify) : classify_(classify) {}
  // The slot of a name; it stays valid up to the next call.
  xmlnameslot &intern(kvexecctx *ctx, const char *name);

 private:
  static constexpr size_t kSlots = 512;
  classifier classify_ = nullptr;
  std::vector<xmlnameslot> slots_ = std::vector<xmlnameslot>(kSlots);
  xmlnameslot uncached_{};
};

struct xmlloadframe {
  xmlenv env;
  xmldocrec *doc;
  XML_Parser parser;  // null for a JSON load: then no whitespace is trimmed or counted
  uint16_t spaces;
  uint8_t lines;
  uint8_t pending;  // kind of the character run being gathered, kNoRun when none
  bool failed;
  bool interned;  // element and attribute names come interned in the model's lexicon
  bool decodes;   // the input stream decodes: a declared encoding is applied to it
  xmlnamecache names;
  char *buf;
  size_t len, size;
  int32_t *stack;  // open elements, the root at the bottom
  int stackcap, top;
};

// A parser for the current input. A stream that decodes what it reads (a text stream in
// an encoding) hands expat UTF-8, and the declaration's encoding is applied to the stream
// (*decodes true); a stream of raw bytes leaves the decoding to expat, by the
// declaration or the byte-order mark. Either way the characters are decoded once.
XML_Parser xmlnewparser(kvexecctx *ctx, bool *decodes);
// Feeds the current input to a parser: first up to the end of the declaration, so that
// the encoding it names switches the decoding of the input (xmldeclencoding) before the
// rest is read and converted; then blocks, up to the first read that
// gives nothing or the first parse that fails. False when expat gave no buffer;
// *parsed tells whether every parse succeeded. The final parse is the caller's.
bool xmlfeedinput(kvexecctx *ctx, XML_Parser parser, bool *parsed);
// The encoding a declaration names, applied to the current input: 0, or 1 after the
// message. The characters then reach the parser once decoded, as UTF-8.
int xmldeclencoding(kvexecctx *ctx, const char *encoding);

// The innermost open element, or -1.
inline int32_t xmlloadtop(const xmlloadframe &f) { return f.top >= 0 ? f.stack[f.top] : -1; }

// Prepares a frame for d without a parser; `classify` notes each name met (or null).
void xmlloadinit(xmlloadframe &f, const xmlenv &env, xmldocrec *d, xmlnamecache::classifier classify = nullptr);
// Starts an element (attrs: name and value pairs ending in null, or null); the first
// element started is the document's root.
void xmlloadstart(xmlloadframe &f, const char *name, const char **attrs);
// Ends the innermost open element.
void xmlloadend(xmlloadframe &f);
// Adds characters of a kind to the pending run.
void xmlloadchars(xmlloadframe &f, const char *s, size_t n, uint8_t kind);
// Puts an attribute whose value is the given text (the frame takes over that reference)
// first in the innermost open element's list.
void xmlloadattrtext(xmlloadframe &f, const char *name, kvsystext *value);
// Adds a text node holding exactly these characters (no whitespace rule) under the
// innermost open element: one copy, where gathering a run would take two.
void xmlloadtext(xmlloadframe &f, const char *s, size_t n);
// Turns a pending run into a node and frees the frame's buffers.
void xmlloadclose(xmlloadframe &f);

#endif
