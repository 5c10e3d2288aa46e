// The path-query compiler: a tokenizer and a recursive-descent parser that turn a path
// text into steps (axis, node test, one predicate) and predicate code for the evaluator
// (xmlpathrun.cpp). Errors print one message and leave through an exception caught in
// xpathcompile, so no partial query escapes; the native stack is checked before every
// level of nesting, so deep input ends in a message instead of a crash.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvplat_stack.h"
#include "kvplat_thread.h"
#include "xmlpath.h"

namespace {

constexpr int32_t kMaxPredicateStart = 262139;  // a word index must fit below XP_NOPRED
constexpr int32_t kMaxStepPlace = 262136;       // a step position must fit in 16 bits of words
constexpr int64_t kMaxBuffer = int64_t{1} << 30;
constexpr int kDetailSize = 128;
constexpr size_t kStackMargin = 128 * 1024;  // kept for the message and the unwinding
constexpr size_t kStackNeed = 8 * 1024;      // what one level of nesting may use

// Static types of expressions.
enum : int { XT_BOOL = 0, XT_STRING = 1, XT_NUMBER = 2 };
// Token kinds.
enum : int { TK_END = 0, TK_PUNCT = 1, TK_NAME = 2, TK_STRING = 3, TK_NUMBER = 4 };

struct xpathtok {
  int kind;
  int at;            // where the token starts (its opening quote for a string)
  const char *text;  // its characters (without the quotes of a string)
  int len;
  double num;
};

// Leaves the compiler after the message has been printed.
struct xpathexit {};

struct xpathstate {
  kvexecctx *ctx;
  const char *src;
  int depth, maxdepth;
  char *buf;
  int32_t size, codelen, constlen;
  int temps, maxtemps;
  int nsteps;
  int32_t firststep, laststep;
  int absolute;
  int32_t afterattr;  // code length right after the last attribute-value push
  const char *stacklow;
};

bool isblank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isletter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isdigit(char c) { return c >= '0' && c <= '9'; }
bool namestart(char c) { return isletter(c) || c == '_'; }

int skipblanks(const xpathstate &st, int pos) {
  while (isblank(st.src[pos])) ++pos;
  return pos;
}

template <class... Args>
[[noreturn]] void xpatherror(xpathstate &st, int pos, const char *format, Args... args) {
  char detail[kDetailSize];
  const char *translated = kvmod_gettext(xml_messages, format);
  int n;
  if constexpr (sizeof...(Args) == 0)
    n = std::snprintf(detail, sizeof detail, "%s", translated);
  else
    n = std::snprintf(detail, sizeof detail, translated, args...);
  if (n >= kDetailSize) std::memcpy(detail + kDetailSize - 4, "...", 4);
  kvmod_error(st.ctx, xml_messages, "XML: Parse error at %d: %s.\n", pos + 1, detail);
  throw xpathexit{};
}

[[noreturn]] void fail(xpathstate &st, const char *msgid) {
  xmlfail(st.ctx, msgid);
  throw xpathexit{};
}

[[noreturn]] void unexpected(xpathstate &st, const xpathtok &t) {
  xpatherror(st, t.at, "Unexpected token `%.*s'", t.len, t.text);
}

// Deep nesting would exhaust the native stack: it ends as a path too long.
void checkstack(xpathstate &st) {
  if (!kvplat::stackroom(st.stacklow, kStackNeed)) fail(st, "XML: Path too long.\n");
}

bool isnumberstart(const char *s) {
  if (*s == '+' || *s == '-') ++s;
  return isdigit(*s) || (*s == '.' && isdigit(s[1]));
}

double readnumber(const char *s, int *len) {
  char *end = nullptr;
  const double v = xmlstrtod(s, &end);
  *len = static_cast<int>(end - s);
  return v;
}

}  // namespace

namespace {

int xpathtoken(xpathstate &st, int pos, xpathtok &t) {
  pos = skipblanks(st, pos);
  const char *s = st.src + pos;
  t = xpathtok{TK_PUNCT, pos, s, 1, 0};
  if (!*s) {
    t.kind = TK_END;
    t.len = 0;
  } else if (namestart(*s)) {
    int n = 1;
    while (isletter(s[n]) || isdigit(s[n]) || s[n] == '-' || s[n] == '_' || (s[n] == ':' && namestart(s[n + 1]))) ++n;
    t.kind = TK_NAME;
    t.len = n;
  } else if (*s == '"' || *s == '\'') {
    const char *close = std::strchr(s + 1, *s);
    if (!close) xpatherror(st, pos + static_cast<int>(std::strlen(s)), "Unfinished string");
    t.kind = TK_STRING;
    t.text = s + 1;
    t.len = static_cast<int>(close - s - 1);
    return skipblanks(st, pos + t.len + 2);
  } else if (isnumberstart(s)) {
    t.kind = TK_NUMBER;
    t.num = readnumber(s, &t.len);
  }
  return skipblanks(st, pos + t.len);
}

bool ispunct(const xpathtok &t, char c) { return t.kind == TK_PUNCT && *t.text == c; }
bool isword(const xpathtok &t, const char *w) {
  return t.kind == TK_NAME && static_cast<size_t>(t.len) == std::strlen(w) && std::memcmp(t.text, w, t.len) == 0;
}

// ---- the buffer ----

// Makes room for `need` more bytes between the code and the constants.
void reserve(xpathstate &st, int32_t need) {
  const int64_t used = int64_t{st.codelen} + st.constlen + need;
  if (used <= st.size) return;
  if (used > kMaxBuffer) fail(st, "XML: Path too long.\n");
  const int64_t size = st.size + (used - st.size + 1023) / 1024 * 1024;
  char *buf = static_cast<char *>(std::realloc(st.buf, static_cast<size_t>(size)));
  if (!buf) fail(st, "XML: Out of memory error.\n");
  std::memmove(buf + size - st.constlen, buf + st.size - st.constlen, static_cast<size_t>(st.constlen));
  st.buf = buf;
  st.size = static_cast<int32_t>(size);
}

void xpathemit(xpathstate &st, int32_t word) {
  reserve(st, 4);
  std::memcpy(st.buf + st.codelen, &word, 4);
  st.codelen += 4;
}

void patch(xpathstate &st, int32_t at, int32_t word) { std::memcpy(st.buf + at, &word, 4); }

// Places a constant in the constant area: its position as a negative offset.
int32_t addconst(xpathstate &st, const void *bytes, int32_t n, bool aligned) {
  int64_t place = int64_t{st.constlen} + n;
  if (aligned) place = (place + 7) / 8 * 8;
  if (place > kMaxBuffer) fail(st, "XML: Path too long.\n");
  reserve(st, static_cast<int32_t>(place - st.constlen));
  std::memcpy(st.buf + st.size - place, bytes, static_cast<size_t>(n));
  st.constlen = static_cast<int32_t>(place);
  return -st.constlen;
}

// A string constant: its bytes and a terminating zero byte, not aligned.
int32_t addstring(xpathstate &st, const char *bytes, int32_t n) {
  const int64_t place = int64_t{st.constlen} + n + 1;
  if (place > kMaxBuffer) fail(st, "XML: Path too long.\n");
  reserve(st, n + 1);
  char *at = st.buf + st.size - place;
  std::memcpy(at, bytes, static_cast<size_t>(n));
  at[n] = 0;
  st.constlen = static_cast<int32_t>(place);
  return -st.constlen;
}

void push(xpathstate &st) { st.maxdepth = std::max(st.maxdepth, ++st.depth); }
void pop(xpathstate &st) { --st.depth; }

// One operation word (with its operand) that pushes a value.
void emitpush(xpathstate &st, int32_t op, const int32_t *operand = nullptr) {
  xpathemit(st, op);
  if (operand) xpathemit(st, *operand);
  push(st);
}

// A two-operand operation: it leaves one value where there were two.
void emitbinary(xpathstate &st, int32_t op) {
  xpathemit(st, op);
  pop(st);
}

// ---- conversions ----

void tobool(xpathstate &st, int type) {
  if (type == XT_STRING) {
    // An attribute tested for truth is a test of its existence.
    if (st.afterattr == st.codelen && st.codelen >= 8) {
      patch(st, st.codelen - 8, XOP_HASATTR);
      return;
    }
    xpathemit(st, XOP_STRBOOL);
  } else if (type != XT_NUMBER && type != XT_BOOL) {
    xpatherror(st, 0, "Internal error (%s)", "type");
  }
}

void tonumber(xpathstate &st, int type) {
  if (type == XT_STRING)
    xpathemit(st, XOP_STRNUM);
  else if (type != XT_NUMBER && type != XT_BOOL)
    xpatherror(st, 0, "Internal error (%s)", "type");
}

void tostring(xpathstate &st, int type) {
  if (type == XT_BOOL) {
    xpathemit(st, XOP_BOOLSTR);
  } else if (type == XT_NUMBER) {
    xpathemit(st, XOP_NUMSTR);
    xpathemit(st, st.temps++);
    st.maxtemps = std::max(st.maxtemps, st.temps);
  } else if (type != XT_STRING) {
    xpatherror(st, 0, "Internal error (%s)", "type");
  }
}

// ---- expressions ----

int xpathor(xpathstate &st, int pos, int &type);

int expect(xpathstate &st, int pos, char c) {
  xpathtok t;
  const int next = xpathtoken(st, pos, t);
  if (!ispunct(t, c)) xpatherror(st, t.at, "Expecting '%c' but found `%.*s'", c, t.len, t.text);
  return next;
}

enum fnkind { FN_NOT, FN_PUSH, FN_STRLEN, FN_TWOSTRINGS, FN_NUMERIC };
struct xpathfn {
  const char *name;
  fnkind kind;
  int32_t op;
  int type;  // of the result
};
constexpr xpathfn kFunctions[] = {
    {"not", FN_NOT, XOP_NOT, XT_BOOL},
    {"true", FN_PUSH, XOP_TRUE, XT_BOOL},
    {"false", FN_PUSH, XOP_FALSE, XT_BOOL},
    {"boolean", FN_PUSH, XOP_BOOLEAN, XT_BOOL},
    {"name", FN_PUSH, XOP_NAME, XT_STRING},
    {"string", FN_PUSH, XOP_STRING, XT_STRING},
    {"number", FN_PUSH, XOP_NUMBER, XT_NUMBER},
    {"position", FN_PUSH, XOP_POSITION, XT_NUMBER},
    {"string-length", FN_STRLEN, XOP_STRLEN, XT_NUMBER},
    {"getsize", FN_STRLEN, XOP_STRLEN, XT_NUMBER},
    {"starts-with", FN_TWOSTRINGS, XOP_STARTS, XT_BOOL},
    {"contains", FN_TWOSTRINGS, XOP_CONTAINS, XT_BOOL},
    {"round", FN_NUMERIC, XOP_ROUND, XT_NUMBER},
    {"floor", FN_NUMERIC, XOP_FLOOR, XT_NUMBER},
    {"ceil", FN_NUMERIC, XOP_CEIL, XT_NUMBER},
    {"ceiling", FN_NUMERIC, XOP_CEIL, XT_NUMBER},
    {"abs", FN_NUMERIC, XOP_ABS, XT_NUMBER},
};

// One argument of a function, converted by `convert`.
int argument(xpathstate &st, int pos, void (*convert)(xpathstate &, int)) {
  int type;
  pos = xpathor(st, pos, type);
  convert(st, type);
  return pos;
}

// A function call from the position after its "(" to the one after its ")".
int xpathcall(xpathstate &st, int pos, const xpathfn &fn) {
  switch (fn.kind) {
    case FN_NOT:
      pos = argument(st, pos, tobool);
      xpathemit(st, fn.op);
      break;
    case FN_PUSH:
      emitpush(st, fn.op);
      break;
    case FN_STRLEN:
      if (st.src[pos] == ')')
        emitpush(st, XOP_STRING);
      else
        pos = argument(st, pos, tostring);
      xpathemit(st, fn.op);
      break;
    case FN_TWOSTRINGS:
      pos = argument(st, pos, tostring);
      pos = argument(st, expect(st, pos, ','), tostring);
      emitbinary(st, fn.op);
      break;
    case FN_NUMERIC:
      pos = argument(st, pos, tonumber);
      xpathemit(st, fn.op);
      break;
  }
  return expect(st, pos, ')');
}

int xpathprimary(xpathstate &st, int pos, int &type) {
  checkstack(st);
  xpathtok t;
  int next = xpathtoken(st, pos, t);
  if (t.kind == TK_STRING) {
    const int32_t at = addstring(st, t.text, t.len);
    emitpush(st, XOP_PUSHSTR, &at);
    type = XT_STRING;
  } else if (t.kind == TK_NUMBER) {
    const int32_t at = addconst(st, &t.num, sizeof t.num, true);
    emitpush(st, XOP_PUSHNUM, &at);
    type = XT_NUMBER;
  } else if (ispunct(t, '@')) {
    xpathtok name;
    next = xpathtoken(st, next, name);
    if (name.kind != TK_NAME) xpatherror(st, name.at, "Invalid attribute name");
    const char *interned = kvmod_ni()->regstringl(st.ctx, name.text, static_cast<size_t>(name.len));
    const int32_t at = addconst(st, &interned, sizeof interned, true);
    emitpush(st, XOP_ATTR, &at);
    st.afterattr = st.codelen;
    type = XT_STRING;
  } else if (ispunct(t, '(')) {
    next = expect(st, xpathor(st, next, type), ')');
  } else if (ispunct(t, '-')) {
    next = xpathprimary(st, next, type);
    tonumber(st, type);
    xpathemit(st, XOP_NEG);
    type = XT_NUMBER;
  } else if (t.kind == TK_NAME && st.src[next] == '(') {
    for (const xpathfn &fn : kFunctions)
      if (isword(t, fn.name)) {
        type = fn.type;
        return xpathcall(st, skipblanks(st, next + 1), fn);
      }
    xpatherror(st, t.at, "Unknown function `%.*s'", t.len, t.text);
  } else {
    unexpected(st, t);
  }
  return next;
}

int xpathmul(xpathstate &st, int pos, int &type) {
  pos = xpathprimary(st, pos, type);
  xpathtok t;
  const int next = xpathtoken(st, pos, t);
  int32_t op;
  if (ispunct(t, '*'))
    op = XOP_MUL;
  else if (ispunct(t, '/') || isword(t, "div"))
    op = XOP_DIV;
  else if (isword(t, "mod"))
    op = XOP_MOD;
  else
    return pos;
  tonumber(st, type);
  int right;
  pos = xpathmul(st, next, right);
  tonumber(st, right);
  emitbinary(st, op);
  type = XT_NUMBER;
  return pos;
}

int xpathadd(xpathstate &st, int pos, int &type) {
  pos = xpathmul(st, pos, type);
  const char c = st.src[pos];
  if (c != '+' && c != '-') return pos;
  tonumber(st, type);
  int right;
  pos = xpathadd(st, skipblanks(st, pos + 1), right);
  tonumber(st, right);
  emitbinary(st, c == '+' ? XOP_ADD : XOP_SUB);
  type = XT_NUMBER;
  return pos;
}

// The comparison operator at s: its opcode for numbers and for strings (-1 for the
// relations, which compare numbers only) and its length, or length 0.
struct xpathcmpop {
  int32_t numop, strop;
  int len;
};
xpathcmpop comparison(const char *s) {
  if (s[0] == '=') return {XOP_NUMEQ, XOP_STREQ, 1};
  if ((s[0] == '!' && s[1] == '=') || (s[0] == '<' && s[1] == '>')) return {XOP_NUMNE, XOP_STRNE, 2};
  if (s[0] == '<') return s[1] == '=' ? xpathcmpop{XOP_LE, -1, 2} : xpathcmpop{XOP_LT, -1, 1};
  if (s[0] == '>') return s[1] == '=' ? xpathcmpop{XOP_GE, -1, 2} : xpathcmpop{XOP_GT, -1, 1};
  return {0, 0, 0};
}

int xpathcmp(xpathstate &st, int pos, int &type) {
  int left;
  pos = xpathadd(st, pos, left);
  type = left;
  const xpathcmpop op = comparison(st.src + pos);
  if (op.len == 0) return pos;
  pos = skipblanks(st, pos + op.len);
  int right;
  if (op.strop < 0) {
    tonumber(st, left);
    pos = xpathadd(st, pos, right);
    tonumber(st, right);
    emitbinary(st, op.numop);
  } else {
    pos = xpathadd(st, pos, right);
    if (left == XT_STRING) {
      tostring(st, right);
      emitbinary(st, op.strop);
    } else if (right == XT_STRING) {
      xpathemit(st, XOP_SWAP);
      tostring(st, left);
      emitbinary(st, op.strop);
    } else {
      tonumber(st, right);
      emitbinary(st, op.numop);
    }
  }
  type = XT_BOOL;
  return pos;
}

// "and" and "or": the left operand decides alone when it is false (and) or true (or).
int logical(xpathstate &st, int pos, int &type, const char *word, int32_t op, int (*operand)(xpathstate &, int, int &),
            int (*same)(xpathstate &, int, int &)) {
  checkstack(st);
  pos = operand(st, pos, type);
  xpathtok t;
  const int next = xpathtoken(st, pos, t);
  if (!isword(t, word)) return pos;
  tobool(st, type);
  xpathemit(st, op);
  const int32_t placeholder = st.codelen;
  xpathemit(st, 0);
  int right;
  pos = same(st, next, right);
  tobool(st, right);
  patch(st, placeholder, st.codelen - 4);
  pop(st);
  type = XT_BOOL;
  return pos;
}

int xpathand(xpathstate &st, int pos, int &type) { return logical(st, pos, type, "and", XOP_AND, xpathcmp, xpathand); }

int xpathor(xpathstate &st, int pos, int &type) { return logical(st, pos, type, "or", XOP_OR, xpathand, xpathor); }

// ---- steps and paths ----

int32_t predicate(xpathstate &st, int pos, xpathsteprec &s) {
  if (st.codelen > kMaxPredicateStart) fail(st, "XML: Path too long.\n");
  s.pred = static_cast<uint16_t>(st.codelen / 4);
  st.depth = 0;
  int type;
  pos = xpathor(st, pos, type);
  if (type == XT_NUMBER) {
    emitpush(st, XOP_POSITION);  // [n] selects the n-th candidate
    emitbinary(st, XOP_NUMEQ);
  } else {
    tobool(st, type);
  }
  xpathemit(st, XOP_END);
  return expect(st, pos, ']');
}

// A word of the path language and the code it stands for.
struct xpathword {
  const char *name;
  uint8_t code;
};
constexpr xpathword kAxes[] = {
    {"child", XP_AXIS_CHILD},           {"parent", XP_AXIS_PARENT},       {"self", XP_AXIS_SELF},
    {"attribute", XP_AXIS_ATTRIBUTE},   {"following", XP_AXIS_FOLLOWING}, {"descendant-or-self", XP_AXIS_DESCSELF},
    {"descendant", XP_AXIS_DESCENDANT},
};
constexpr xpathword kKindTests[] = {
    {"text", XML_TXT},    {"comment", XML_COM}, {"processing-instruction", XML_PINST},
    {"node", XP_ANYKIND}, {"cdata", XML_CDATA}, {"data", XML_DATA},
};

bool isaxis(const xpathstate &st, const xpathtok &t, int next) {
  return t.kind == TK_NAME && st.src[next] == ':' && st.src[next + 1] == ':';
}

template <size_t N>
const xpathword *findword(const xpathword (&words)[N], const xpathtok &t) {
  for (const xpathword &w : words)
    if (isword(t, w.name)) return &w;
  return nullptr;
}

// The node test of a name followed by "(": a node-kind test.
int kindtest(xpathstate &st, int pos, const xpathtok &t, xpathsteprec &s) {
  const xpathword *found = findword(kKindTests, t);
  if (!found) xpatherror(st, t.at, "Unsupported node type `%.*s'", t.len, t.text);
  s.kindtest = found->code;
  return expect(st, skipblanks(st, pos + 1), ')');
}

int xpathstep(xpathstate &st, int pos, xpathsteprec &s, bool axisgiven) {
  xpathtok t;
  int next = xpathtoken(st, pos, t);
  while (isaxis(st, t, next)) {
    if (axisgiven) xpatherror(st, t.at, "Duplicate axis");
    const xpathword *found = findword(kAxes, t);
    if (!found) xpatherror(st, t.at, "Unsupported axis `%.*s'", t.len, t.text);
    s.axis = found->code;
    if (s.axis == XP_AXIS_ATTRIBUTE) s.kindtest = XML_ATTR;
    axisgiven = true;
    next = xpathtoken(st, next + 2, t);
  }
  if (ispunct(t, '*')) {
    if (s.axis != XP_AXIS_ATTRIBUTE) s.kindtest = XML_ELT;
  } else if (ispunct(t, '.') && !axisgiven) {
    const bool parent = st.src[t.at + 1] == '.';
    s.axis = parent ? XP_AXIS_PARENT : XP_AXIS_SELF;
    if (parent) next = skipblanks(st, t.at + 2);
  } else if (t.kind == TK_NAME && st.src[next] == '(') {
    next = kindtest(st, next, t, s);
  } else if (t.kind == TK_NAME) {
    s.name = kvmod_ni()->regstringl(st.ctx, t.text, static_cast<size_t>(t.len));
    if (s.axis != XP_AXIS_ATTRIBUTE) s.kindtest = XP_ANYKIND;
  } else {
    unexpected(st, t);
  }
  xpathtok open;
  const int inside = xpathtoken(st, next, open);
  if (!ispunct(open, '[')) return next;
  st.temps = 0;
  return predicate(st, inside, s);
}

// Puts the step record in the constant area and chains it after the previous one.
void placestep(xpathstate &st, const xpathsteprec &s) {
  const int64_t place = (int64_t{st.constlen} + sizeof s + 7) / 8 * 8;
  if (place > kMaxStepPlace) fail(st, "XML: Path too long.\n");
  addconst(st, &s, sizeof s, true);
  if (st.nsteps == 0) {
    st.firststep = st.constlen;
  } else {
    auto *prev = reinterpret_cast<xpathsteprec *>(st.buf + st.size - st.laststep);
    prev->next = static_cast<uint16_t>(st.constlen / 4);
  }
  st.laststep = st.constlen;
  ++st.nsteps;
}

// "/" or "//" at pos: how many slashes (0 for none), and the position after them.
int slashes(xpathstate &st, int pos, int &count) {
  xpathtok t;
  const int next = xpathtoken(st, pos, t);
  count = 0;
  if (!ispunct(t, '/')) return pos;
  count = 1;
  if (st.src[t.at + 1] != '/') return next;
  count = 2;
  return skipblanks(st, t.at + 2);
}

void xpathpath(xpathstate &st) {
  int count;
  int pos = slashes(st, 0, count);
  st.absolute = count > 0;
  for (;;) {
    xpathsteprec s{XP_AXIS_DEFAULT, XP_ANYKIND, 0, XP_NOPRED, nullptr};
    if (count == 2) s.axis = XP_AXIS_DESCSELF;
    pos = xpathstep(st, pos, s, count == 2);
    placestep(st, s);
    pos = slashes(st, pos, count);
    if (count == 0) break;
  }
  xpathtok t;
  xpathtoken(st, pos, t);
  if (t.kind != TK_END) unexpected(st, t);
}

// This thread's lowest safe stack address, found once per thread (finding it reads the
// process's memory map). Kept in a thread slot rather than a thread_local: a module's
// own TLS block outlives its dlclose in the threads' vectors, where leak checkers trip.
kvplat::ThreadSlot stacklowslot;

const char *xpathstacklow() {
  if (!stacklowslot.exists()) return kvplat::stacklow(kStackMargin);
  auto *low = static_cast<const char *>(stacklowslot.get());
  if (!low) {
    low = kvplat::stacklow(kStackMargin);
    stacklowslot.set(const_cast<char *>(low));
  }
  return low;
}

}  // namespace

void xpathstack_init() { stacklowslot.create(nullptr); }
void xpathstack_end() { stacklowslot.destroy(); }

int xpathcompile(kvexecctx *ctx, const char *path, xpathquery *q) {
  *q = xpathquery{};
  const char *low = xpathstacklow();
  xpathstate st{};
  st.ctx = ctx;
  st.src = path ? path : "";
  st.afterattr = -1;
  st.stacklow = low;
  try {
    xpathpath(st);
  } catch (const xpathexit &) {
    std::free(st.buf);
    return 1;
  }
  q->buf = st.buf;
  q->size = st.size;
  q->codelen = st.codelen;
  q->constlen = st.constlen;
  q->maxdepth = st.maxdepth;
  q->maxtemps = st.maxtemps;
  q->nsteps = st.nsteps;
  q->firststep = st.firststep;
  q->absolute = st.absolute;
  return 0;
}
