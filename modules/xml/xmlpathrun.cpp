// The path-query evaluator: a step iterator that walks the compiled steps depth-first
// over the document, one entry per step, and the stack machine that runs a step's
// predicate for each candidate. Nothing is allocated per candidate; the selection of
// getnode and getnodes (xmlselect) is built on them.
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "xmlpath.h"

namespace {

// Size of the stack buffer in numbertext; a formatted number keeps at most 127 characters and its
// terminator.
constexpr int kNumberText = 128;

// What an opcode takes: the slots it needs on the stack, and whether an operand word follows.
struct xpathopshape {
  // Slots that must already be on the stack; xpathrun tests this before it runs the opcode, so the
  // cases can use t and u unchecked.
  int8_t need;
  bool operand;
};
// Indexed by opcode value, nine to a row, so the third row starts at XOP_NEG (18). A new opcode
// needs its entry at exactly its own index: a wrong operand flag makes both xpathrun and
// readsvalues take an operand for an opcode from there on.
constexpr xpathopshape kShapes[XOP_LAST + 1] = {
    {1, false}, {2, false}, {1, false}, {1, false}, {1, true},  {1, false}, {1, true},  {1, true},  {2, false},
    {2, false}, {2, false}, {2, false}, {2, false}, {2, false}, {2, false}, {2, false}, {2, false}, {2, false},
    {1, false}, {2, false}, {2, false}, {2, false}, {0, true},  {0, true},  {0, true},  {0, true},  {1, false},
    {0, false}, {0, false}, {0, false}, {0, false}, {1, false}, {2, false}, {2, false}, {0, false}, {0, false},
    {0, false}, {1, false}, {1, false}, {1, false}, {1, false},
};

int32_t parentof(const xmldocrec *d, int32_t n) { return d->nodes[n].tail.parent; }
int32_t nextof(const xmldocrec *d, int32_t n) { return d->nodes[n].next; }
bool iselement(const xmldocrec *d, int32_t n) { return d->nodes[n].kind == XML_ELT; }
// Only elements are asked for a first child; any other kind has none, which reads as -1.
int32_t childof(xmldocrec *d, int32_t n) { return iselement(d, n) ? firstchild(d, n) : -1; }

// The node after c in document order inside b's subtree (attributes are not part of it).
int32_t insubtree(xmldocrec *d, int32_t b, int32_t c) {
  // Going down comes first, which gives document order: a node is followed by its own first child
  // before its siblings.
  if (iselement(d, c) && firstchild(d, c) >= 0) return firstchild(d, c);
  // With no child, climb until some ancestor has a next sibling. Testing c against b before
  // looking at its sibling keeps the walk from leaving the subtree. If b is 1 with children 2 and
  // 4, and 2 has child 3, the order is 2, 3, 4: from 3 the climb reaches 2 and takes 4, from 4 it
  // reaches 1 and ends.
  for (; c != b && c >= 0; c = parentof(d, c))
    if (nextof(d, c) >= 0) return nextof(d, c);
  return -1;
}

// The first candidate of an axis seen from context node b, or -1 if there is none. Together with
// afteron it forms a cursor that needs no state beyond the context and the current node.
int32_t firston(xmldocrec *d, uint8_t axis, int32_t b) {
  switch (axis) {
    case XP_AXIS_DEFAULT:
    case XP_AXIS_CHILD:
    case XP_AXIS_DESCENDANT:
      return childof(d, b);
    case XP_AXIS_SELF:
      return b;
    case XP_AXIS_PARENT:
      // Node 0 is the root and has no parent to step to.
      return b == 0 ? -1 : parentof(d, b);
    case XP_AXIS_FOLLOWING:
      return nextof(d, b);
    case XP_AXIS_DESCSELF:
      // From the root the walk starts at its children, so node 0 itself is never a candidate of
      // this axis.
      return b == 0 ? childof(d, 0) : b;
    case XP_AXIS_ATTRIBUTE:
      return iselement(d, b) ? firstattr(d, b) : -1;
    default:
      return -1;
  }
}

// The candidate after c on the same axis. The context b matters only to the two descendant axes,
// where it bounds the walk.
int32_t afteron(xmldocrec *d, uint8_t axis, int32_t b, int32_t c) {
  switch (axis) {
    case XP_AXIS_DEFAULT:
    case XP_AXIS_CHILD:
    case XP_AXIS_FOLLOWING:
    case XP_AXIS_ATTRIBUTE:
      return nextof(d, c);
    case XP_AXIS_DESCENDANT:
      return insubtree(d, b, c);
    case XP_AXIS_DESCSELF:
      if (c == b) {
        const int32_t first = childof(d, b);
        return first >= 0 && !iselement(d, first) ? insubtree(d, b, first) : first;
      }
      return insubtree(d, b, c);
    // Self and parent have a single candidate, which firston has already given.
    default:
      return -1;
  }
}

// Names are compared by address, not by characters; the name test was interned by the compiler,
// and this works only while node names come from the same interning.
bool passestests(const xmlenv &e, xmldocrec *d, const xpathsteprec &s, int32_t c) {
  if (s.kindtest != XP_ANYKIND && s.kindtest != d->nodes[c].kind) return false;
  return !s.name || xmlnodename(e, d, c) == s.name;
}

// The characters of a value text, null when it is absent or empty.
const char *valuechars(const xmlenv &e, kvsystext *t) {
  if (!t || xmltextlen(e, t) == 0) return nullptr;
  return xmltextchars(e, t);
}

const char *nodevalue(const xmlenv &e, xmldocrec *d, int32_t x) {
  return d->nodes[x].kind <= XML_ATTR ? valuechars(e, xmlnodevalue(d, x)) : nullptr;
}

const char *attrvalue(const xmlenv &e, xmldocrec *d, int32_t x, const char *name) {
  // Node 0 is the root and can't be an attribute, so only a positive index counts as found.
  const int32_t a = xmlfindattr(d, x, name);
  return a > 0 ? valuechars(e, companion(d, a).tail.value) : nullptr;
}

const char *orempty(const char *s) { return s ? s : ""; }

bool startswith(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// Halves move away from zero: 2.5 gives floor(3.0) = 3 and -2.5 gives ceil(-3.0) = -3.
double roundhalfaway(double t) { return t > 0 ? std::floor(t + 0.5) : std::ceil(t - 0.5); }

// The number formatted into temporary n, which keeps it until its next use.
const char *numbertext(kvexecctx *ctx, xpathquery *q, int32_t n, double v) {
  // The index comes from an operand word, so it is checked against the array that xpathinit sized
  // from maxtemps.
  if (n < 0 || n >= q->maxtemps) return nullptr;
  char text[kNumberText];
  if (kvmod_ni()->fmtreal(ctx, text, sizeof text, nullptr, v) < 0) text[0] = 0;
  text[sizeof text - 1] = 0;
  // The previous candidate's text is released here, so a slot pointing to it is valid only within
  // one predicate run. Each conversion in a predicate has its own temporary, which lets two
  // formatted numbers be on the stack together.
  std::free(q->temps[n]);
  q->temps[n] = strdup(text);
  return q->temps[n];
}

// Whether a step may select a node that a packed value stands for: an attribute (the
// "jst" one), or on the other axes a text node (the one text child). Parent, self and
// following siblings of the elements that the steps before select are never such nodes.
bool selectspacked(const xmlenv &e, const xpathsteprec &s) {
  switch (s.axis) {
    case XP_AXIS_ATTRIBUTE:
      return true;
    case XP_AXIS_PARENT:
    case XP_AXIS_SELF:
    case XP_AXIS_FOLLOWING:
      return false;
    default:
      if (s.kindtest == XML_TXT) return true;
      // A name test leaves the kind open, so "b" could match a text node only if "b" were the name
      // that text nodes carry. The test "*" asks for XML_ELT and so never needs the packed values
      // as nodes.
      return s.kindtest == XP_ANYKIND && (!s.name || s.name == e.xc->kindnames[XML_TXT]);
  }
}

// Whether a predicate reads the attributes or the value of its context node.
bool readsvalues(const xpathquery *q) {
  const int32_t *code = xpathcode(q);
  // The code of all steps' predicates lies in one run of words, so a single scan covers the whole
  // query.
  for (int32_t i = 0; i < q->codelen / 4; ++i) {
    const int32_t op = code[i];
    if (op == XOP_ATTR || op == XOP_HASATTR || op == XOP_STRING || op == XOP_NUMBER || op == XOP_BOOLEAN) return true;
    // Operands must be skipped, since their values can equal an opcode: a jump to byte 24 would
    // otherwise be read as XOP_ATTR.
    if (op >= 0 && op <= XOP_LAST && kShapes[op].operand) ++i;
  }
  return false;
}

// Whether the query selects from a document with packed values as from their nodes: when
// no step selects what they stand for and no predicate reads values, the nodes a packed
// value stands for would take part in no step, and the packed parts may stay.
bool selectsasunpacked(const xmlenv &e, const xpathquery *q) {
  if (readsvalues(q)) return false;
  int32_t at = q->firststep;
  for (int32_t i = 0; i < q->nsteps; ++i) {
    const xpathsteprec *s = xpathstepat(q, at);
    if (selectspacked(e, *s)) return false;
    // Links count 4-byte units back from the end of the buffer. For "a/b" the first record is at
    // 16 bytes and its link is 8, which leads to the second at 32.
    at = s->next * 4;
  }
  return true;
}

}  // namespace

// Overwrites q->steps without releasing it, so it runs once per compiled query. After a failure
// the caller still has to call xpathfree for the code buffer.
int xpathinit(kvexecctx *ctx, xpathquery *q, xmldocrec *d, int32_t start) {
  const size_t entries = static_cast<size_t>(q->nsteps) + 1;
  // One slot is kept beyond the compiler's count. A maxdepth of 255 gives 256 slots and still fits
  // the local array; 256 gives 257 and moves the stack into the block.
  const size_t deep = q->maxdepth + 1 > XP_LOCALSTACK ? static_cast<size_t>(q->maxdepth) + 1 : 0;
  const size_t bytes =
      entries * sizeof(xpathentry) + static_cast<size_t>(q->maxtemps) * sizeof(char *) + deep * sizeof(xpathslot);
  // Entries, temporaries and deep stack share one block, so one free releases them. The zero fill
  // matters: numbertext and xpathfree pass the temporaries to free before they may ever have been
  // set.
  void *block = std::calloc(1, bytes);
  if (!block) return xmlfail(ctx, "XML: Out of memory error.\n"), 1;
  q->steps = static_cast<xpathentry *>(block);
  q->temps = reinterpret_cast<char **>(q->steps + entries);
  q->deepstack = deep ? reinterpret_cast<xpathslot *>(q->temps + q->maxtemps) : nullptr;
  q->zerotol = 0;
  kvmod_ni()->getctrlpar(ctx, 0, &q->zerotol);
  q->doc = d;
  q->cur = 0;
  int32_t at = q->firststep;
  for (int32_t i = 0; i < q->nsteps; ++i) {
    // These point straight into q->buf, which is fine only because the buffer no longer grows or
    // moves once compilation is over.
    q->steps[i].step = xpathstepat(q, at);
    at = q->steps[i].step->next * 4;
  }
  q->steps[0].context = q->absolute ? 0 : start;
  q->steps[0].current = -1;
  return 0;
}

// Backtracking search: each entry remembers its context and current node, k moves right when a
// candidate passes and left when an axis is exhausted. For "a/b" with two b under one a, the calls
// return the first b, then the second, then -1. Nodes are not made unique: "b/.." returns the same
// parent once for each b.
int32_t xpathnext(kvexecctx *ctx, xmlcontext *xc, xpathquery *q) {
  const xmlenv e{ctx, xc};
  xmldocrec *d = q->doc;
  int32_t k = q->cur;
  int32_t candidate = -1;
  while (k < q->nsteps) {
    if (k < 0) {
      // Storing -1 makes the end permanent: later calls come straight back here.
      q->cur = -1;
      return -1;
    }
    xpathentry &entry = q->steps[k];
    const xpathsteprec &s = *entry.step;
    if (s.axis > XP_AXIS_ATTRIBUTE) return -1;
    candidate =
        entry.current < 0 ? firston(d, s.axis, entry.context) : afteron(d, s.axis, entry.context, entry.current);
    entry.current = candidate;
    if (candidate < 0) {
      --k;
      continue;
    }
    if (!passestests(e, d, s, candidate)) continue;
    // Counted before the predicate runs, because the predicate may read it. With children a, b, b
    // and the step "b[2]", a fails the name test, the first b gets position 1 and is refused, the
    // second gets 2 and is accepted.
    ++entry.position;
    // XOP_POSITION finds its counter through q->cur, so this must be set before xpathrun.
    q->cur = k;
    if (s.pred != XP_NOPRED && xpathrun(ctx, xc, q, s.pred * 4, candidate) == 0) continue;
    ++k;
    // The accepted node becomes the context of the next step, whose cursor and position start
    // afresh. After the last step this writes the extra entry at index nsteps, which is why
    // xpathinit allocates one more than there are steps.
    q->steps[k] = xpathentry{k < q->nsteps ? q->steps[k].step : nullptr, candidate, -1, 0};
  }
  // The next call resumes at the last step, continuing after the node returned now.
  q->cur = q->nsteps - 1;
  return candidate;
}

int32_t xpathrun(kvexecctx *ctx, xmlcontext *xc, xpathquery *q, int32_t pos, int32_t x) {
  const xmlenv e{ctx, xc};
  xmldocrec *d = q->doc;
  const int32_t *code = xpathcode(q);
  const int32_t words = q->codelen / 4;
  const double tol = q->zerotol;
  xpathslot local[XP_LOCALSTACK];
  xpathslot *stack = q->deepstack ? q->deepstack : local;
  const int limit = q->maxdepth + 1;
  int sp = -1;
  // The compiler counts every slot a predicate needs; a word that would break these
  // bounds means a damaged query, which then selects nothing.
  auto pushnum = [&](double v) { return ++sp < limit ? (stack[sp].num = v, true) : false; };
  auto pushstr = [&](const char *v) { return ++sp < limit ? (stack[sp].str = v, true) : false; };
  for (int32_t w = pos / 4; w < words;) {
    const int32_t op = code[w++];
    const xpathopshape shape = op >= 0 && op <= XOP_LAST ? kShapes[op] : xpathopshape{0, false};
    if (shape.operand && w >= words) return 0;
    const int32_t arg = shape.operand ? code[w++] : 0;
    // Too few slots for the opcode ends the run as a refusal instead of reading below the stack.
    if (sp + 1 < shape.need) return 0;
    // With a short stack these refer to slot 0 just to be valid references; opcodes that need
    // fewer slots don't touch them.
    xpathslot &t = stack[sp < 0 ? 0 : sp];
    xpathslot &u = stack[sp < 1 ? 0 : sp - 1];
    bool ok = true;
    switch (op) {
      case XOP_END:
        return t.num != 0 ? 1 : 0;  // NaN counts as true, as everywhere in the machine
      case XOP_SWAP:
        std::swap(t, u);
        break;
      case XOP_STRBOOL:
        t.num = t.str && std::strcmp(t.str, "true") == 0;
        break;
      case XOP_STRNUM:
        t.num = t.str ? xmlstrtod(t.str, nullptr) : 0;
        break;
      case XOP_NUMSTR:
        t.str = numbertext(ctx, q, arg, t.num);
        break;
      case XOP_BOOLSTR:
        t.str = t.num == 0 ? "false" : "true";
        break;
      case XOP_OR:
      case XOP_AND:
        if ((t.num != 0) == (op == XOP_OR)) {
          if (arg < 0 || arg % 4 != 0 || arg >= q->codelen) return 0;
          // The operand is the byte of the last word of the right-hand side, hence the + 1. In "@a
          // or @b" the jump is at word 2, its operand at word 3 holds 20, and execution goes on at
          // word 6, the XOP_END. The deciding value stays on the stack as the result.
          w = arg / 4 + 1;
        } else {
          // The left value did not decide, so it is dropped and the right-hand side's value takes
          // its slot.
          --sp;
        }
        break;
      case XOP_LT:
        // The left operand is u, the right one t, and the result replaces u. With a tolerance of
        // 0.001, 1 and 1.0005 count as equal: < is false while <= and = are true.
        u.num = t.num > u.num && std::fabs(u.num - t.num) > tol;
        --sp;
        break;
      case XOP_LE:
        u.num = t.num > u.num || std::fabs(u.num - t.num) <= tol;
        --sp;
        break;
      case XOP_GT:
        u.num = t.num < u.num && std::fabs(u.num - t.num) > tol;
        --sp;
        break;
      case XOP_GE:
        u.num = t.num < u.num || std::fabs(u.num - t.num) <= tol;
        --sp;
        break;
      case XOP_NUMEQ:
      case XOP_NUMNE:
        u.num = (std::fabs(u.num - t.num) <= tol) == (op == XOP_NUMEQ);
        --sp;
        break;
      case XOP_STREQ:
      case XOP_STRNE:
        // A null slot goes through orempty first, since strcmp requires real strings.
        u.num = (std::strcmp(orempty(u.str), orempty(t.str)) == 0) == (op == XOP_STREQ);
        --sp;
        break;
      case XOP_ADD:
        u.num += t.num;
        --sp;
        break;
      case XOP_SUB:
        u.num -= t.num;
        --sp;
        break;
      case XOP_NEG:
        t.num = -t.num;
        break;
      case XOP_MUL:
        u.num *= t.num;
        --sp;
        break;
      case XOP_DIV:
        // Division by zero yields the largest finite double rather than an infinity or NaN; the
        // remainder below does the same.
        u.num = t.num == 0 ? DBL_MAX : u.num / t.num;
        --sp;
        break;
      case XOP_MOD:
        u.num = t.num == 0 ? DBL_MAX : std::fmod(u.num, t.num);
        --sp;
        break;
      case XOP_PUSHNUM: {
        double v;
        std::memcpy(&v, xpathconst(q, arg), sizeof v);
        ok = pushnum(v);
        break;
      }
      case XOP_PUSHSTR:
        ok = pushstr(xpathconst(q, arg));
        break;
      case XOP_ATTR:
      case XOP_HASATTR: {
        const char *name;
        // The constant is the interned name's address, not its characters, so the pointer itself
        // is copied out.
        std::memcpy(&name, xpathconst(q, arg), sizeof name);
        // The two differ for an attribute whose text has length zero: it exists for XOP_HASATTR,
        // but XOP_ATTR pushes null.
        ok = op == XOP_ATTR ? pushstr(attrvalue(e, d, x, name)) : pushnum(xmlfindattr(d, x, name) > 0);
        break;
      }
      case XOP_NOT:
        t.num = t.num == 0;
        break;
      case XOP_NAME:
        ok = pushstr(d->nodes[x].kind <= XML_ATTR ? orempty(xmlnodename(e, d, x)) : nullptr);
        break;
      case XOP_TRUE:
      case XOP_FALSE:
        ok = pushnum(op == XOP_TRUE);
        break;
      case XOP_STRING:
        ok = pushstr(nodevalue(e, d, x));
        break;
      case XOP_STRLEN:
        t.num = t.str ? static_cast<double>(std::strlen(t.str)) : 0;
        break;
      case XOP_STARTS:
        // A null on either side makes the test false; the same holds for XOP_CONTAINS.
        u.num = u.str && t.str && startswith(u.str, t.str);
        --sp;
        break;
      case XOP_CONTAINS:
        u.num = u.str && t.str && std::strstr(u.str, t.str);
        --sp;
        break;
      case XOP_NUMBER: {
        const char *v = nodevalue(e, d, x);
        ok = pushnum(v ? xmlstrtod(v, nullptr) : 0);
        break;
      }
      case XOP_BOOLEAN: {
        const char *v = nodevalue(e, d, x);
        ok = pushnum(v && std::strcmp(v, "true") == 0);
        break;
      }
      case XOP_POSITION:
        ok = pushnum(q->steps[q->cur].position);
        break;
      case XOP_ROUND:
        t.num = roundhalfaway(t.num);
        break;
      case XOP_FLOOR:
        t.num = std::floor(t.num);
        break;
      case XOP_CEIL:
        t.num = std::ceil(t.num);
        break;
      case XOP_ABS:
        t.num = std::fabs(t.num);
        break;
      default:
        kvmod_error(ctx, xml_messages, "XML: Invalid instruction %d\n", op);
        break;
    }
    if (!ok) return 0;
  }
  return 0;
}

void xpathfree(xpathquery *q) {
  // If xpathinit never allocated the block, q->temps is null too and must not be indexed. The
  // strings go first because the array holding them is part of the block freed next.
  if (q->steps)
    for (int32_t i = 0; i < q->maxtemps; ++i) std::free(q->temps[i]);
  std::free(q->steps);
  std::free(q->buf);
  *q = xpathquery{};
}

int xmlselect(const xmlenv &e, xmldocrec *d, int32_t n, const char *path, int (*visit)(void *, int32_t), void *data) {
  if (!d) return xmlfail(e.ctx, "XML: xmldoc not initialised.\n");
  if (n < 0) return xmlfail(e.ctx, "XML: invalid node number.\n");
  // An empty document selects nothing from its root, and this is not an error.
  if (n == 0 && d->inuse == 0) return 0;
  if (n >= d->mark || d->nodes[n].kind > XML_ATTR) return xmlfail(e.ctx, "XML: invalid node number.\n");
  const char *p = path ? path : "";
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  if (!*p) {
    // Listing children needs only this one node unpacked, not the whole document.
    if (const int st = xmlunpacknode(e, d, n)) return st;
    // The link to the next sibling is read after the visit, so a visitor must leave the node it
    // was given linked in place.
    for (int32_t c = iselement(d, n) ? firstchild(d, n) : -1; c >= 0; c = d->nodes[c].next) {
      const int st = visit(data, c);
      if (st != 0) return st == XML_SELECT_STOP ? 0 : st;
    }
    return 0;
  }
  xpathquery q;
  if (xpathcompile(e.ctx, path, &q) != 0) return KV_ST_REPORTED;
  // Unpacking the whole document is put off until the compiled query shows that it needs the
  // packed values as nodes. It has to happen before the iteration starts walking the links.
  if (d->packed > 0 && !selectsasunpacked(e, &q) && xmlunpack(e, d) != 0) {
    xpathfree(&q);
    return KV_ST_REPORTED;
  }
  if (xpathinit(e.ctx, &q, d, n) != 0) {
    xpathfree(&q);
    return KV_ST_REPORTED;
  }
  int st = 0;
  // The iteration ends on -1 or on the first nonzero status from the visitor; both ways lead to
  // the xpathfree below.
  for (int32_t found; st == 0 && (found = xpathnext(e.ctx, e.xc, &q)) >= 0;) st = visit(data, found);
  xpathfree(&q);
  return st == XML_SELECT_STOP ? 0 : st;
}
