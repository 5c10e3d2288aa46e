// kvxml's path queries: the compiled form that the compiler (xmlpathc.cpp) writes and the
// evaluator (xmlpathrun.cpp) runs. One buffer holds the code words from its start and the
// constant area (step records, numbers, strings, attribute names) from its end; constants
// and steps are addressed back from the end, so the buffer can grow and move freely.
#ifndef KVXML_XMLPATH_H
#define KVXML_XMLPATH_H

#include <cstdint>

#include "xmlmod.h"

// Axes of a step.
enum : uint8_t {
  XP_AXIS_DEFAULT = 0,  // not given: the children
  XP_AXIS_CHILD = 1,
  XP_AXIS_SELF = 2,
  XP_AXIS_PARENT = 3,
  XP_AXIS_FOLLOWING = 4,  // following siblings
  XP_AXIS_DESCENDANT = 5,
  XP_AXIS_DESCSELF = 6,  // descendant-or-self
  XP_AXIS_ATTRIBUTE = 7,
};
constexpr uint8_t XP_ANYKIND = 255;
constexpr uint16_t XP_NOPRED = 65535;

// A step record of the constant area (8-byte aligned).
struct xpathsteprec {
  uint8_t axis;
  uint8_t kindtest;  // a node kind, or XP_ANYKIND
  uint16_t next;     // the next step, in 4-byte units back from the end of the buffer
  uint16_t pred;     // word index of the predicate's code, or XP_NOPRED
  const char *name;  // interned name test, null for any name
};
static_assert(sizeof(xpathsteprec) == 16);

// Opcodes of the predicate machine; t is the top slot, u the one below. Opcodes marked
// with an operand are followed by one operand word.
enum xpathop : int32_t {
  XOP_END = 0,        // result: t
  XOP_SWAP = 1,       // swap t and u
  XOP_STRBOOL = 2,    // string t is exactly "true"
  XOP_STRNUM = 3,     // string t read as a number
  XOP_NUMSTR = 4,     // number t formatted into temporary <operand>
  XOP_BOOLSTR = 5,    // boolean t as "true" or "false"
  XOP_OR = 6,         // t true: jump past the word at byte <operand>, else pop
  XOP_AND = 7,        // t false: jump past the word at byte <operand>, else pop
  XOP_LT = 8,         // u < t, with the zero tolerance
  XOP_LE = 9,         // u <= t
  XOP_GT = 10,        // u > t
  XOP_GE = 11,        // u >= t
  XOP_NUMEQ = 12,     // u = t as numbers
  XOP_STREQ = 13,     // u = t as strings
  XOP_NUMNE = 14,     // u != t as numbers
  XOP_STRNE = 15,     // u != t as strings
  XOP_ADD = 16,       // u + t
  XOP_SUB = 17,       // u - t
  XOP_NEG = 18,       // -t
  XOP_MUL = 19,       // u * t
  XOP_DIV = 20,       // u / t
  XOP_MOD = 21,       // remainder of u / t
  XOP_PUSHNUM = 22,   // push the number constant <operand>
  XOP_PUSHSTR = 23,   // push the string constant <operand>
  XOP_ATTR = 24,      // push the value of the attribute named by constant <operand>
  XOP_HASATTR = 25,   // push whether that attribute exists
  XOP_NOT = 26,       // not t
  XOP_NAME = 27,      // push the context node's name
  XOP_TRUE = 28,      // push 1
  XOP_FALSE = 29,     // push 0
  XOP_STRING = 30,    // push the context node's value
  XOP_STRLEN = 31,    // length of string t
  XOP_STARTS = 32,    // u starts with t
  XOP_CONTAINS = 33,  // t occurs in u
  XOP_NUMBER = 34,    // push the context node's value as a number
  XOP_BOOLEAN = 35,   // push whether the context node's value is "true"
  XOP_POSITION = 36,  // push the position counter of the current step
  XOP_ROUND = 37,
  XOP_FLOOR = 38,
  XOP_CEIL = 39,
  XOP_ABS = 40,
  XOP_LAST = XOP_ABS,
};

// One slot of the predicate machine: a number (booleans 0 and 1) or a string (null: absent).
union xpathslot {
  double num;
  const char *str;
};

// The iterator's entry of one step.
struct xpathentry {
  const xpathsteprec *step;
  int32_t context;
  int32_t current;   // -1 before the first candidate
  int32_t position;  // candidates of this context that passed the kind and name tests
};

struct xpathquery {
  // Written by the compiler.
  char *buf;
  int32_t size;
  int32_t codelen;   // bytes of code from the start
  int32_t constlen;  // bytes of constants at the end
  int32_t maxdepth;  // evaluation-stack slots any predicate needs
  int32_t maxtemps;  // number-to-string temporaries any predicate uses
  int32_t nsteps;
  int32_t firststep;  // bytes back from the end
  int32_t absolute;   // the path starts at the root
  // Written by the evaluator.
  xmldocrec *doc;
  double zerotol;
  xpathentry *steps;  // nsteps + 1 entries, then the temporaries, then a deep stack
  int32_t cur;        // the step being advanced
  char **temps;
  xpathslot *deepstack;  // the evaluation stack when it is too deep for the machine stack
};

// Evaluation stacks up to this many slots live on the machine stack.
constexpr int32_t XP_LOCALSTACK = 256;

// Compiles the path: 0, or 1 after its message (q then holds nothing).
int xpathcompile(kvexecctx *ctx, const char *path, xpathquery *q);
// The per-thread stack mark the compiler checks its depth against: made when the module
// loads, dropped when it unloads.
void xpathstack_init();
void xpathstack_end();
// Prepares the iteration from the start node: 0, or 1 after the message.
int xpathinit(kvexecctx *ctx, xpathquery *q, xmldocrec *d, int32_t start);
// The next selected node, -1 at the end.
int32_t xpathnext(kvexecctx *ctx, xmlcontext *xc, xpathquery *q);
// Runs the predicate at byte `pos` of the code with node x as context: nonzero accepts.
int32_t xpathrun(kvexecctx *ctx, xmlcontext *xc, xpathquery *q, int32_t pos, int32_t x);
void xpathfree(xpathquery *q);

// What a visitor of xmlselect returns to stop the selection early (0 goes on; any other
// value is a status that ends it).
constexpr int XML_SELECT_STOP = -1;
// The nodes the path selects from node n (its children when the path is absent or blank),
// in order, each given to visit: 0, or the status after the message.
int xmlselect(const xmlenv &e, xmldocrec *d, int32_t n, const char *path, int (*visit)(void *data, int32_t node),
              void *data);

inline const int32_t *xpathcode(const xpathquery *q) { return reinterpret_cast<const int32_t *>(q->buf); }
// The constant at a (negative) operand offset.
inline const char *xpathconst(const xpathquery *q, int32_t offset) { return q->buf + q->size + offset; }
inline const xpathsteprec *xpathstepat(const xpathquery *q, int32_t bytesback) {
  return reinterpret_cast<const xpathsteprec *>(q->buf + q->size - bytesback);
}

#endif
