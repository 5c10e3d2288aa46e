// Annotations of a compilation: the tree of definitions (dotted categories holding
// names with a kind, allowed values, a merge policy and a scope), the checks of each
// annotation against it, the pending, block and model lists, attachment to the
// identifiers being declared, the built-in "mc." names, and the metadata symbols that
// carry every list into the BIM file. Not for: the "doc." outline (mcdocannot.cpp).
#include "compiler/front/mcannot.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcdatablk.h"
#include "compiler/front/mclexer.h"
#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcstate.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctree.h"

namespace {

// Checks each annotation against a tree of definitions and collects the accepted ones in lists
// that end up as metadata symbols. regmcannots(4) must run first: it creates the state that the
// entry points share through st(), and without it they do nothing. parseannotl sends a name
// through process, which runs a handler or adds a node to the model or pending list. flushannots
// then copies block and pending nodes to the declared symbols, regmcannots moves or drops whole
// lists at other events, and bldannots writes out what was gathered.
struct anntable;

// A list of interned values (allowed values, range bounds or alias targets), ascending.
struct annvals {
  int count;
  const char **v;
};

// One name of the tree.
struct anndef {
  const char *name;  // one path component, interned
  // One word holds the kind, domain, merge policy and scope as masked groups, next to single bits
  // such as strict, disabled and publish.
  uint32_t flags;
  anntable *sub;  // categories
  annvals *vals;  // values, range or alias targets
  annothandler handler;
};

// The names of one category, sorted by name in byte order.
struct anntable {
  int cap;
  int count;
  // Entries are stored by value and insert may shift or reallocate them, so an anndef pointer is
  // good only until the next insert into the same table. Subtables are separate blocks and stay
  // where they are.
  anndef *e;
};

struct annstate {
  uint32_t flags;        // bit 0: pending dropped at the next flush; bit 1: a strict annotation failed
  kvlstcell *annotated;  // "!@!@" entries holding identifiers' lists
  kvlstcell *targets;
  // Given to every symbol flushed until another event replaces or drops it; unlike the pending
  // list, a flush does not free it.
  annotnode *blocklist;
  annotnode *pending;
  annotnode *modellist;
  anntable *root;
};

annstate *st() { return static_cast<annstate *>(kvmcs.annotstate); }

// ---- Category tables ----

anntable *newtable() {
  auto *t = mcnew<anntable>();
  // The capacity must start above zero, since insert grows a table by doubling.
  t->cap = 2;
  t->e = static_cast<anndef *>(mcalloc(sizeof(anndef) * 2));
  return t;
}

// Returns the first position whose name is not below the given one, which is also where a missing
// name belongs. With "a" and "c" stored, "b" gives 1; a name above all others gives the count.
int lowerbound(const anntable *t, const char *name) {
  int lo = 0, hi = t->count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (std::strcmp(t->e[mid].name, name) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

anndef *lookup(const anntable *t, const char *name) {
  int i = lowerbound(t, name);
  return i < t->count && std::strcmp(t->e[i].name, name) == 0 ? &t->e[i] : nullptr;
}

// Does not look for an existing entry, so callers do a lookup first; a second insert of one name
// would leave a duplicate. The new entry has no flags until the caller sets them.
anndef *insert(anntable *t, const char *name) {
  int i = lowerbound(t, name);
  if (t->count == t->cap) {
    auto *grown = static_cast<anndef *>(mcalloc(sizeof(anndef) * t->cap * 2));
    std::memcpy(grown, t->e, sizeof(anndef) * t->count);
    mcrelease(t->e, sizeof(anndef) * t->cap);
    t->e = grown;
    t->cap *= 2;
  }
  std::memmove(&t->e[i + 1], &t->e[i], sizeof(anndef) * (t->count - i));
  ++t->count;
  t->e[i] = anndef{mcintern(name), 0, nullptr, nullptr, nullptr};
  return &t->e[i];
}

anndef *newcategory(anntable *t, const char *name) {
  anndef *d = insert(t, name);
  d->flags = ANK_CATEGORY;
  d->sub = newtable();
  return d;
}

// Path components of an annotation name: names without a category, or starting with
// ".", live in the category " "; a trailing "." leaves an empty last component.
std::vector<std::string> components(const char *name) {
  // The result has at least two parts. "author" and ".author" both give " " and "author", "mc.def"
  // gives "mc" and "def", and "cat." gives "cat" and an empty part.
  std::vector<std::string> parts;
  std::string_view s(name);
  if (s.empty() || s[0] == '.' || s.find('.') == std::string_view::npos) {
    parts.emplace_back(" ");
    if (!s.empty() && s[0] == '.') s.remove_prefix(1);
  }
  for (;;) {
    size_t dot = s.find('.');
    parts.emplace_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

// The " " category is written as nothing but its dot stays, so " " and "author" join to ".author".
std::string joinpath(const std::vector<std::string> &parts, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    if (i) text += '.';
    if (parts[i] != " ") text += parts[i];
  }
  return text;
}

// ---- Definition strings ----

struct parseddef {
  uint32_t flags = 0;
  uint32_t given = 0;  // groups given: the kind, domain, policy and scope masks, strict, noimplicit
  annvals *vals = nullptr;
  const char *error = nullptr;    // reason of message 215
  const char *unknown = nullptr;  // rest of the text after an unknown keyword
};

bool isalnumc(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isblankc(char c) { return c == ' ' || c == '\t'; }

// A complete integer or real of base 10.
bool parseint(const char *s, long *out = nullptr) {
  char *end = nullptr;
  // strtol reports an out-of-range number only through errno, so it is cleared first; such numbers
  // are then refused, as are empty text and trailing characters.
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || errno) return false;
  if (out) *out = v;
  return true;
}
bool parsereal(const char *s, double *out = nullptr) {
  char *end = nullptr;
  double v = std::strtod(s, &end);
  if (!*s || *end) return false;
  if (out) *out = v;
  return true;
}
bool validvalue(uint32_t kind, const char *v) {
  switch (kind) {
    case ANK_INTEGER:
      return parseint(v);
    case ANK_REAL:
      return parsereal(v);
    case ANK_BOOLEAN:
      return std::strcmp(v, "true") == 0 || std::strcmp(v, "false") == 0;
    default:
      return true;
  }
}

// The value list that ends a definition.
void parsevalues(parseddef *d, const char *p) {
  while (isblankc(*p)) ++p;
  if (std::strlen(p) > 4095) {
    d->error = "string too long";
    return;
  }
  std::vector<const char *> vals;
  while (*p) {
    const char *start = p;
    while (*p && !isblankc(*p)) ++p;
    // Tested before the value is added, so 127 values pass and the next one is an error.
    if (vals.size() == 127) {
      d->error = "too many values";
      return;
    }
    // Interning lets samevals compare values by pointer.
    vals.push_back(mcinternl(start, static_cast<size_t>(p - start)));
    while (isblankc(*p)) ++p;
  }
  if (vals.empty()) {
    d->error = "missing values for 'range' or 'values'";
    return;
  }
  // The list takes all the remaining text, so the kind must come before it. Without one, 'range'
  // is refused, while 'values' are taken unchecked and parsedef then makes the name a text.
  uint32_t kind = d->flags & ANK_MASK;
  if (d->flags & AND_RANGE) {
    if (kind != ANK_INTEGER && kind != ANK_REAL) {
      d->error = "'range' must be integer or real";
      return;
    }
    if (vals.size() != 2) {
      d->error = "'range' requires 2 values";
      return;
    }
  }
  // The values of an alias are names of other annotations; they are resolved by process when the
  // alias is used.
  if (kind != ANK_ALIAS)
    for (const char *v : vals)
      if (!validvalue(kind, v)) {
        d->error = "invalid value type";
        return;
      }
  // The order is that of bytes even for numbers, so a range "5 10" is stored as "10", "5". Readers
  // of a range must therefore sort its bounds by value. The fixed order also makes two definitions
  // equal however their values were written.
  std::sort(vals.begin(), vals.end(), [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
  d->vals = mcnew<annvals>();
  d->vals->count = static_cast<int>(vals.size());
  d->vals->v = static_cast<const char **>(mcalloc(sizeof(char *) * vals.size()));
  std::copy(vals.begin(), vals.end(), d->vals->v);
}

// Sets one property of its group; false (with the reason) when the group is taken.
bool setprop(parseddef *d, uint32_t group, uint32_t bits) {
  if (d->given & group) {
    d->error = "duplicate property";
    return false;
  }
  // The group is recorded even when bits is 0, so "last, first" is reported as a duplicate
  // although "last" sets no flag.
  d->given |= group;
  d->flags |= bits;
  return true;
}

struct keyword {
  const char *word;
  uint32_t group;
  uint32_t bits;
};
constexpr keyword kKeywords[] = {
    {"text", ANK_MASK, ANK_TEXT},
    {"integer", ANK_MASK, ANK_INTEGER},
    {"real", ANK_MASK, ANK_REAL},
    {"boolean", ANK_MASK, ANK_BOOLEAN},
    {"alias", ANK_MASK, ANK_ALIAS},
    {"values", AND_MASK, AND_VALUES},
    {"range", AND_MASK, AND_RANGE},
    {"last", ANP_MASK, 0},
    {"first", ANP_MASK, ANP_FIRST},
    {"merge", ANP_MASK, ANP_MERGE},
    {"multi", ANP_MASK, ANP_MULTI},
    {"global", ANS_MASK, ANS_GLOBAL},
    {"specific", ANS_MASK, ANS_SPECIFIC},
    {"strict", AN_STRICT, AN_STRICT},
    {"noimplicit", AN_NOIMPLICIT, AN_NOIMPLICIT},
};

void parsekeywords(parseddef *d, const char *p) {
  for (;;) {
    while (isblankc(*p) || *p == ',') ++p;
    if (!*p) return;
    const keyword *k = nullptr;
    for (const keyword &kw : kKeywords) {
      size_t n = std::strlen(kw.word);
      // The character after the word must not be a letter or digit, so "lastly" does not match
      // "last", while a comma, blank or "=" ends the word.
      if (std::strncmp(p, kw.word, n) == 0 && !isalnumc(p[n])) {
        k = &kw;
        break;
      }
    }
    if (!k) {
      d->unknown = p;
      return;
    }
    if (!setprop(d, k->group, k->bits)) return;
    p += std::strlen(k->word);
    if (k->bits == ANK_ALIAS || k->group == AND_MASK) {
      // Exactly one separator is stepped over here and parsevalues skips the blanks after it, so
      // "range 1 5", "range=1 5" and "range: 1 5" are equal.
      if (*p != ' ' && *p != '\t' && *p != '=' && *p != ':') {
        d->error = "missing values for 'range' or 'values'";
        return;
      }
      parsevalues(d, p + 1);
      return;
    }
  }
}

// The compact form written into BIM files ("!*T3P1S2D2 1 5").
void parsecompact(parseddef *d, const char *p) {
  // Digits index these two tables, so their order is part of the stored format and must agree with
  // compactcode. In "!*T3P1S2D2 1 5", P1 selects ANP_FIRST, S2 selects ANS_GLOBAL and D2 a range
  // with the values 1 and 5.
  static constexpr uint32_t policies[] = {0, ANP_FIRST, ANP_MERGE, ANP_MULTI};
  static constexpr uint32_t scopes[] = {0, ANS_SPECIFIC, ANS_GLOBAL};
  for (;;) {
    while (isblankc(*p)) ++p;
    if (!*p) return;
    char c = *p, digit = p[1];
    bool ok = true;
    if (c == '!') {
      ok = setprop(d, AN_STRICT, AN_STRICT);
      ++p;
    } else if (c == '*') {
      ok = setprop(d, AN_NOIMPLICIT, AN_NOIMPLICIT);
      ++p;
    } else if (c == 'D' && digit >= '0' && digit <= '2') {
      ok = setprop(d, AND_MASK, digit == '1' ? uint32_t{AND_VALUES} : digit == '2' ? uint32_t{AND_RANGE} : 0u);
      p += 2;
      // Everything after a nonzero D is values, and they are checked against the kind, so T has to
      // stand before D.
      if (ok && digit != '0') return parsevalues(d, p);
    } else if (c == 'P' && digit >= '0' && digit <= '3') {
      ok = setprop(d, ANP_MASK, policies[digit - '0']);
      p += 2;
    } else if (c == 'S' && digit >= '0' && digit <= '2') {
      ok = setprop(d, ANS_MASK, scopes[digit - '0']);
      p += 2;
    } else if (c == 'T' && digit >= '2' && digit <= '6') {
      ok = setprop(d, ANK_MASK, static_cast<uint32_t>(digit - '0'));
      p += 2;
      if (ok && digit == '6') return parsevalues(d, p);
    } else {
      d->unknown = p;
      return;
    }
    if (!ok) return;
  }
}

parseddef parsedef(const char *definition) {
  parseddef d;
  const char *p = definition ? definition : "";
  while (isblankc(*p)) ++p;
  // A "T" followed by a digit, a "!" or a "*" selects the compact form. No keyword starts that
  // way, so the two forms cannot be confused.
  if ((p[0] == 'T' && p[1] >= '0' && p[1] <= '9') || p[0] == '!' || p[0] == '*')
    parsecompact(&d, p);
  else
    parsekeywords(&d, p);
  // Only flags gets the default kind, not given; this lets defannot see that a category's "cat."
  // line named no kind.
  if (!(d.given & ANK_MASK)) d.flags |= ANK_TEXT;
  if (!d.error && !d.unknown && (d.flags & AND_MASK) && !d.vals) d.error = "missing values for 'range' or 'values'";
  return d;
}

bool samevals(const annvals *a, const annvals *b) {
  int na = a ? a->count : 0, nb = b ? b->count : 0;
  if (na != nb) return false;
  for (int i = 0; i < na; ++i)
    if (a->v[i] != b->v[i]) return false;  // interned texts
  return true;
}

// Sets the bit that annoterror reports; annotsym keeps it when it restores the other state.
void setstrict() { st()->flags |= 2; }

// ---- Lists ----

annotnode *newnode(const char *name, const char *value, uint32_t flags) {
  auto *n = mcnew<annotnode>();
  n->name = name;
  n->value = value ? value : mcintern("");
  n->flags = flags;
  return n;
}

// Only the nodes are released. Names and values are interned texts that other lists may share.
void freelist(annotnode **list) {
  for (annotnode *n = *list, *next; n; n = next) {
    next = n->next;
    mcrelease(n, sizeof(annotnode));
  }
  *list = nullptr;
}

// Adds with the policy of the name's definition.
void addnode(annotnode **list, const char *name, const char *value, uint32_t flags) {
  if (flags & AN_DISABLED) return;
  annotnode **at = list;
  while (*at && std::strcmp((*at)->name, name) < 0) at = &(*at)->next;
  annotnode *same = nullptr;
  // The list is sorted by name. This loop moves to the last node of the same name, so that multi
  // values keep the order in which they were added.
  for (annotnode **p = at; *p && std::strcmp((*p)->name, name) == 0; p = &(*p)->next) {
    same = *p;
    at = &(*p)->next;
  }
  if (same) {
    switch (flags & ANP_MASK) {
      case 0:
        same->value = value;
        return;
      case ANP_FIRST:
        return;
      case ANP_MERGE:
        // Values are joined by a newline, "a" then "b" giving "a\nb"; an empty value adds nothing.
        if (*value) same->value = mcintern((std::string(same->value) + "\n" + value).c_str());
        return;
      default:
        break;  // multi: one more node after the last of that name
    }
  }
  annotnode *n = newnode(name, value, flags);
  n->next = *at;
  *at = n;
}

// The "!@!@" entry of a symbol, created when wanted.
kvhte *holder(kvhte *sym, bool create) {
  std::string key = std::string("!@!@") + nsqualname(sym, 1);
  kvhte *e = kvfindstring(kvmcs.maindict, mcintern(key.c_str()), create ? 1 : KVDICO_FINDONLY);
  if (!e) return nullptr;
  // A type of 0 marks an entry the lookup has just created. It is registered in annotated here,
  // once, which is how bldannots later finds it.
  if (e->type == 0) {
    if (!create) return nullptr;
    e->type = MCK_ANNOTLIST;
    e->value.ptr = nullptr;
    st()->annotated = lstappend(&kvmcs.pool, e, st()->annotated);
  } else if (e->type != MCK_ANNOTLIST) {
    compinterr(MCMSG_2_GENERAL_ERROR, "asgnannrec", "wrong type for annotation symbol");
    return nullptr;
  }
  return e;
}

// ---- Resolving names ----

enum { RES_OK, RES_IGNORED, RES_FAILED };

// Walks the categories of `parts` but the last, creating missing ones where allowed;
// the table of the last component, or null (reported unless disabled). forparse: the
// checks of an annotation (messages 212/213); strict bits accumulate into *strict.
anntable *walk(const std::vector<std::string> &parts, const char *name, bool forparse, bool mayforce, uint32_t *strict,
               int *status) {
  anntable *t = st()->root;
  uint32_t parentflags = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    anndef *d = lookup(t, parts[i].c_str());
    if (!d) {
      // A complete category accepts new subcategories only for alias definitions, and a noimplicit
      // one refuses those that come from mere use. The flags start at 0, so a new top-level
      // category is never refused here.
      bool closed = ((parentflags & AN_COMPLETE) && !mayforce) || (forparse && (parentflags & AN_NOIMPLICIT));
      if (closed) {
        comperror(MCMSG_213_ANNOTATIONS_NAME_NOT_FOUND, name);
        if (*strict) setstrict();
        *status = RES_FAILED;
        return nullptr;
      }
      d = newcategory(t, parts[i].c_str());
      // Only categories created by a definition are published; those that appear through use stay
      // private to the compilation.
      if (!forparse && (kvmcs.compflags & MCF_PACKAGE)) d->flags |= AN_PUBLISH;
    } else if ((d->flags & ANK_MASK) != ANK_CATEGORY) {
      if (forparse) {
        comperror(MCMSG_212_ANNOTATIONS_INVALID_PATH, name);
        if (*strict) setstrict();
      } else {
        comperror(MCMSG_214_ANNOTATIONS_TRYING_REDEFINE_IGNORED, joinpath(parts, i + 1).c_str());
      }
      *status = RES_FAILED;
      return nullptr;
    }
    if (d->flags & AN_DISABLED) {
      *status = RES_IGNORED;
      return nullptr;
    }
    *strict |= d->flags & AN_STRICT;
    parentflags = d->flags;
    t = d->sub;
  }
  *status = RES_OK;
  return t;
}

// Flags of the category holding the last component (the root has none).
uint32_t parentof(const std::vector<std::string> &parts) {
  // Gives the flags of the immediate category only, as each round overwrites those of the one
  // above.
  anntable *t = st()->root;
  uint32_t flags = 0;
  for (size_t i = 0; i + 1 < parts.size() && t; ++i) {
    anndef *d = lookup(t, parts[i].c_str());
    if (!d) return 0;
    flags = d->flags;
    t = d->sub;
  }
  return flags;
}

// The stored name of an annotation: names without a category get a leading ".".
const char *storedname(const std::vector<std::string> &parts) {
  std::string text = parts[0] == " " ? "" : parts[0];
  for (size_t i = 1; i < parts.size(); ++i) text += "." + parts[i];
  return mcintern(text.c_str());
}

std::string expectation(const anndef *d) {
  uint32_t kind = d->flags & ANK_MASK;
  if ((d->flags & AND_RANGE) && d->vals && d->vals->count == 2) {
    // The bounds are stored in byte order, so they are put in numeric order for the message: "10"
    // and "5" become "[5..10]".
    double a = std::strtod(d->vals->v[0], nullptr), b = std::strtod(d->vals->v[1], nullptr);
    const char *lo = a <= b ? d->vals->v[0] : d->vals->v[1];
    const char *hi = a <= b ? d->vals->v[1] : d->vals->v[0];
    return std::string("[") + lo + ".." + hi + "]";
  }
  if ((d->flags & AND_VALUES) && d->vals) {
    std::string text = "[";
    for (int i = 0; i < d->vals->count; ++i) text += (i ? " " : "") + std::string(d->vals->v[i]);
    return text + "]";
  }
  // Without a value list or range only these three kinds can fail the check, since any text is
  // valid for the rest.
  return mctr(kind == ANK_INTEGER ? "integer" : kind == ANK_REAL ? "real" : "boolean");
}

bool checkvalue(const anndef *d, const char *value) {
  uint32_t kind = d->flags & ANK_MASK;
  if (!validvalue(kind, value)) return false;
  if ((d->flags & AND_VALUES) && d->vals) {
    // Allowed values are compared as text even for numbers, so "01" does not match "1".
    for (int i = 0; i < d->vals->count; ++i)
      if (std::strcmp(d->vals->v[i], value) == 0) return true;
    return false;
  }
  if ((d->flags & AND_RANGE) && d->vals && d->vals->count == 2) {
    double v = std::strtod(value, nullptr);
    double a = std::strtod(d->vals->v[0], nullptr), b = std::strtod(d->vals->v[1], nullptr);
    // Both bounds belong to the range, and integers are compared as doubles too.
    return v >= std::min(a, b) && v <= std::max(a, b);
  }
  return true;
}

// One annotation through the tree: checked, then routed to the model or pending list.
// chain: the aliases met on the way (a loop is an invalid path).
void process(const char *name, const char *value, uint32_t strict, std::vector<const anndef *> *chain) {
  std::vector<std::string> parts = components(name);
  int status = RES_OK;
  anntable *t = walk(parts, name, true, false, &strict, &status);
  if (!t) return;
  const std::string &last = parts.back();
  anndef *d = last.empty() ? nullptr : lookup(t, last.c_str());
  if (!d) {
    uint32_t parent = parentof(parts);
    // An unknown name may be introduced by use only in a category that is neither complete nor
    // noimplicit.
    if (last.empty() || (parent & (AN_COMPLETE | AN_NOIMPLICIT))) {
      comperror(last.empty() ? MCMSG_212_ANNOTATIONS_INVALID_PATH : MCMSG_213_ANNOTATIONS_NAME_NOT_FOUND, name);
      if (strict) setstrict();
      return;
    }
    d = insert(t, last.c_str());
  }
  uint32_t kind = d->flags & ANK_MASK;
  if (kind == ANK_CATEGORY) {
    comperror(MCMSG_212_ANNOTATIONS_INVALID_PATH, name);
    if (strict) setstrict();
    return;
  }
  if (d->flags & AN_DISABLED) return;
  strict |= d->flags & AN_STRICT;
  if (kind == ANK_ALIAS) {
    if (std::find(chain->begin(), chain->end(), d) != chain->end()) {
      comperror(MCMSG_212_ANNOTATIONS_INVALID_PATH, name);
      if (strict) setstrict();
      return;
    }
    // The chain holds only the aliases now being expanded. Each is popped when done, so two
    // targets may lead through the same alias without being taken for a loop.
    chain->push_back(d);
    const annvals *targets = d->vals;  // the table may grow below: keep the list, not the entry
    for (int i = 0; targets && i < targets->count; ++i) process(targets->v[i], value, strict, chain);
    chain->pop_back();
    return;
  }
  // A name introduced by use becomes a text annotation here, so a later definition with another
  // kind, policy, scope or value list is refused as a redefinition.
  if (kind == ANK_UNDEF) d->flags = (d->flags & ~ANK_MASK) | ANK_TEXT;
  kind = d->flags & ANK_MASK;
  // A boolean may be written without a value and then counts as true; this must come before the
  // check, which refuses an empty boolean.
  if (kind == ANK_BOOLEAN && !*value) value = "true";
  if (!checkvalue(d, value)) {
    comperror(MCMSG_217_ANNOTATIONS_WRONG_VALUE_EXPECTING, value, name, expectation(d).c_str());
    if (strict) setstrict();
    return;
  }
  const char *stored = storedname(parts);
  const char *interned = mcintern(value);
  // Global names do not wait for a declaration: a handler runs at once with no symbol, and other
  // values go straight to the model.
  if (d->flags & ANS_GLOBAL) {
    if (kind == ANK_HANDLER)
      d->handler(nullptr, stored, interned);
    else
      addnode(&st()->modellist, stored, interned, d->flags);
    return;
  }
  // Names with a specific handler also wait here and run from mergeinto once their symbol is
  // known. Their flags carry no merge policy, so a repeated one keeps only its last value.
  addnode(&st()->pending, stored, interned, d->flags);
}

// The definition the name components lead to from the root, each a category of the
// one before; null when one is missing.
anndef *walkdefs(const std::vector<std::string> &parts) {
  anntable *t = st()->root;
  anndef *d = nullptr;
  for (const std::string &p : parts) {
    if (!t) return nullptr;
    d = lookup(t, p.c_str());
    if (!d) return nullptr;
    t = d->sub;
  }
  return d;
}

// The handler of a stored node's name (nodes of handler names keep their definition's
// flags; the handler is looked up again by name).
annothandler handlerof(const char *name) {
  anndef *d = walkdefs(components(name));
  return d ? d->handler : nullptr;
}

void mergeinto(annotnode **target, const annotnode *list, kvhte *sym) {
  for (const annotnode *n = list; n; n = n->next) {
    if ((n->flags & ANK_MASK) == ANK_HANDLER) {
      if (annothandler h = handlerof(n->name)) h(sym, n->name, n->value);
      continue;
    }
    // Annotations meant for a symbol are dropped when the list goes to the model.
    if (!sym && (n->flags & ANS_SPECIFIC)) continue;
    // addnode creates new nodes, so the source list stays with its owner, can be given to several
    // symbols and can be freed afterwards.
    addnode(target, n->name, n->value, n->flags);
  }
}

// ---- Built-in names ----

// "name definition": the name (letters, digits, "_" and ".") and the rest after blanks.
bool splitnamed(const char *what, const char *value, std::string *name, const char **rest) {
  const char *p = value;
  while (isalnumc(*p) || *p == '_' || *p == '.') ++p;
  // The name must be followed by a blank or the end of the text: "a.b text" splits into "a.b" and
  // "text", while "a-b" is refused.
  if (p == value || (*p && !isblankc(*p))) {
    comperror(MCMSG_215_ANNOTATIONS_INVALID_DEFINITION_STRING, what, *value ? value : mctr("missing value"));
    return false;
  }
  name->assign(value, static_cast<size_t>(p - value));
  while (isblankc(*p)) ++p;
  *rest = p;
  return true;
}

void hdl_def(kvhte *, const char *, const char *value) {
  std::string name;
  const char *rest = nullptr;
  if (splitnamed("mc.def", value, &name, &rest)) defannot(name.c_str(), rest, nullptr);
}

void hdl_set(kvhte *, const char *, const char *value) {
  std::string name;
  const char *rest = nullptr;
  if (splitnamed("mc.set", value, &name, &rest)) setannot(name.c_str(), rest);
}

void hdl_flush(kvhte *, const char *, const char *) { regmcannots(0); }
void hdl_msgdom(kvhte *, const char *, const char *value) { setmsgdomainname(value); }
void hdl_msgid(kvhte *, const char *, const char *value) {
  // Texts are collected for the message template only when that output was requested.
  if (kvmcs.compflags & MCO_MSGTEMPLATE) addpotstr(value);
}
void hdl_dbgmsg(kvhte *, const char *, const char *value) {
  if ((kvmcs.compflags & MCF_LINES) && *value) appendstat_blk(mksta_intcall(189, 1, mkexp_str(value)));
}

void hdl_encoding(kvhte *, const char *, const char *value) {
  int status = kvsetenc(kvmcs.ctx, 0, value);
  if (status == -1) comperror(MCMSG_40_UNSUPPORTED_ENCODING_IGNORED, value);
  if (status == -2) comperror(MCMSG_40_ENCODING_BINARY_STREAM_CANNOT);
}

// A version "a[.b[.c]]", each part below 1000, blanks around: the encoded version, or -1.
int parseversion(const char *text) {
  const char *p = text;
  while (isblankc(*p)) ++p;
  int parts[3] = {0, 0, 0}, n = 0;
  for (;;) {
    // Reached at the start of each part, so "1." fails for want of a digit and a fourth part fails
    // because n is already 3.
    if (*p < '0' || *p > '9' || n == 3) return -1;
    int v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p++ - '0');
      if (v >= 1000) return -1;
    }
    parts[n++] = v;
    if (*p != '.') break;
    ++p;
  }
  while (isblankc(*p)) ++p;
  if (*p) return -1;
  // Parts below 1000 cannot run into each other, so encoded versions compare as plain integers:
  // "1.2.3" becomes 1002003 and "1.2" becomes 1002000.
  return parts[0] * 1000000 + parts[1] * 1000 + parts[2];
}

int compatversion = 0;  // lowest compatible version of the package being compiled

void hdl_version(kvhte *sym, const char *name, const char *value) {
  if (!(kvmcs.compflags & MCF_PACKAGE)) {
    comperror(MCMSG_239_ANNOTATION_ALLOWED_PACKAGES_ONLY, name);
    return;
  }
  int own = kvmcs.modelversion < 0 ? 0 : kvmcs.modelversion;
  int v = parseversion(value);
  bool compatible = std::strcmp(name, "mc.version.compatible") == 0;
  // A version must be above 0 and not above the package's own, which also refuses the -1 of a
  // failed parse. Names other than the compatible one must also reach compatversion or equal the
  // own version. With own 2000000 and compatversion 1005000, "1.4" (1004000) fails and "1.5"
  // passes.
  bool fits = v > 0 && v <= own && (compatible || v == own || v >= compatversion);
  if (!fits) {
    comperror(MCMSG_228_ANNOTATIONS_INVALID_VERSION_SPECIFICATION, name);
    setstrict();
    return;
  }
  if (compatible) {
    // The first compatible version stands and later ones are only reported. Versions accepted
    // before it was set are not checked again.
    if (compatversion != 0)
      comperror(MCMSG_214_ANNOTATIONS_TRYING_REDEFINE_IGNORED, name);
    else
      compatversion = v;
    return;
  }
  if (std::strcmp(name, "mc.version.atleast") == 0) {
    if (regsbrver(nullptr, v) != 0) comperror(MCMSG_214_ANNOTATIONS_TRYING_REDEFINE_IGNORED, name);
    return;
  }
  if (!sym || symstruct(sym) != STRUCT_ROUTINE || !sym->value.ptr) {
    comperror(MCMSG_240_ANNOTATION_ALLOWED_SUBROUTINES_ONLY, name);
    return;
  }
  bool deprecated = std::strcmp(name, "mc.version.deprecated") == 0;
  // A deprecated version is passed as a negative number; v is positive by now, so the sign alone
  // tells it from a "since" version.
  if (regsbrver(procrec(sym), deprecated ? -v : v) != 0) comperror(MCMSG_214_ANNOTATIONS_TRYING_REDEFINE_IGNORED, name);
}

struct builtin {
  const char *name;
  const char *definition;
  annothandler handler;
};
// The scope decides when a handler runs: global ones as soon as the annotation is read, specific
// ones when their symbol is flushed.
constexpr builtin kBuiltins[] = {
    {"mc.def", "global", hdl_def},
    {"mc.set", "global", hdl_set},
    {"mc.flush", "global", hdl_flush},
    {"mc.msgdom", "global", hdl_msgdom},
    {"mc.msgid", "global", hdl_msgid},
    {"mc.dbgmsg", "global", hdl_dbgmsg},
    {"mc.version.compatible", "global", hdl_version},
    {"mc.version.since", "specific", hdl_version},
    {"mc.version.deprecated", "specific", hdl_version},
    {"mc.version.atleast", "global", hdl_version},
    {"encoding", "global", hdl_encoding},
};

// Resolves an existing name without creating anything.
anndef *findexisting(const char *name) {
  // A single component names a category of the root before a name without category.
  if (anndef *top = std::strchr(name, '.') ? nullptr : lookup(st()->root, name)) return top;
  std::vector<std::string> parts = components(name);
  if (parts.back().empty()) parts.pop_back();  // "cat." names the category itself
  return walkdefs(parts);
}

// ---- Published definitions of a package ----

std::string compactcode(const anndef *d) {
  std::string code;
  if (d->flags & AN_STRICT) code += '!';
  if (d->flags & AN_NOIMPLICIT) code += '*';
  code += 'T';
  code += static_cast<char>('0' + (d->flags & ANK_MASK));
  // The shift must bring the policy bits down to the digits 1 to 3 that index the policies table
  // in parsecompact. Policy 0 is the default and is not written.
  if (uint32_t p = (d->flags & ANP_MASK) >> 5) code += "P" + std::to_string(p);
  if (d->flags & ANS_MASK) code += (d->flags & ANS_SPECIFIC) ? "S1" : "S2";
  if (d->flags & AND_MASK) code += (d->flags & AND_VALUES) ? "D1" : "D2";
  // The values come last because the reader takes all the text after D or T6 as values.
  for (int i = 0; d->vals && i < d->vals->count; ++i) code += std::string(" ") + d->vals->v[i];
  return code.substr(0, 4095);
}

void publish(const anntable *t, const std::string &path, annotnode **defs, annotnode **sets) {
  const char *defname = mcintern("mc.def");
  // The multi policy gives each definition its own node, although all of them are stored under one
  // name.
  const uint32_t defflags = ANK_TEXT | ANS_GLOBAL | ANP_MULTI;
  for (int i = 0; i < t->count; ++i) {
    const anndef *d = &t->e[i];
    std::string name = path + (std::strcmp(d->name, " ") == 0 ? "" : d->name);
    bool published = (d->flags & AN_PUBLISH) && !(d->flags & AN_DISABLED);
    if ((d->flags & ANK_MASK) == ANK_CATEGORY) {
      // A category needs its own line only when it is empty or has switches of its own; otherwise
      // reading its members' definitions creates it again.
      if (published && (d->sub->count == 0 || (d->flags & AN_DEFSWITCH))) {
        std::string value = name + ".";
        if (d->flags & AN_STRICT) value += " !";
        if (d->flags & AN_NOIMPLICIT) value += (d->flags & AN_STRICT) ? "*" : " *";
        addnode(defs, defname, mcintern(value.c_str()), defflags);
      }
      // Kept apart from the definitions and stored under "mc.set", which sorts after "mc.def": a
      // category marked complete before its members are defined would refuse them.
      if (published && (d->flags & AN_COMPLETE))
        addnode(sets, mcintern("mc.set"), mcintern((name + " complete").c_str()), defflags);
      // Members are visited even when the category itself is not published, but disabling a
      // category hides everything below it.
      if (!(d->flags & AN_DISABLED)) publish(d->sub, name + ".", defs, sets);
    } else if (published && (d->flags & ANK_MASK) != ANK_HANDLER) {
      addnode(defs, defname, mcintern((name + " " + compactcode(d)).c_str()), defflags);
    }
  }
}

void storelist(const char *symname, const annotnode *list) {
  kvlstcell *texts = nullptr;
  for (const annotnode *n = list; n; n = n->next) {
    texts = lstcons(&kvmcs.pool, mkexp_str(n->name), texts);
    texts = lstcons(&kvmcs.pool, mkexp_str(n->value), texts);
  }
  // Each pair was put at the head as name and then value, so reversing the list yields name,
  // value, name, value in list order. An empty list defines no symbol.
  if (texts) defmetasym(symname, lstrev(texts));
}

}  // namespace

// ---- Interface ----

void parseannot(const char *name, const char *value) { parseannotl(name, value, -1); }

void parseannotl(const char *name, const char *value, int len) {
  if (!st() || !name) return;
  // A negative len means zero-terminated text; otherwise just len bytes are copied, which gives
  // process a terminated string. A null value becomes empty text.
  std::string text = value ? (len < 0 ? std::string(value) : std::string(value, static_cast<size_t>(len))) : "";
  std::vector<const anndef *> chain;
  process(name, text.c_str(), 0, &chain);
}

void annotsym(kvhte *sym, const char *name, const char *value, int len) {
  annstate *s = st();
  if (!s || !sym) return;
  kvlstcell *targets = s->targets;
  annotnode *block = s->blocklist, *pending = s->pending;
  uint32_t flags = s->flags;
  // The waiting lists are set aside so that this flush gives sym nothing but the one annotation.
  // The saved target list must be out of the state, because flushannots frees the one it finds.
  s->targets = lstcons(&kvmcs.pool, sym, nullptr);
  s->blocklist = s->pending = nullptr;
  parseannotl(name, value, len);
  flushannots();
  s->targets = targets;
  s->blocklist = block;
  s->pending = pending;
  // The drop request of bit 0 returns to what it was, but a strict failure raised in between is
  // kept.
  s->flags = (flags & 1) | (s->flags & 2);
}

void setannotsyms(kvlstcell *list) {
  annstate *s = st();
  if (!s) return;
  // The state owns its target list: the previous one is freed here, and the new one by the next
  // flush.
  lstfree(&kvmcs.pool, s->targets, 0);
  s->targets = list;
}

void flushannots() {
  annstate *s = st();
  if (!s) return;
  if (s->targets) {
    for (kvlstcell *c = s->targets; c; c = c->next) {
      auto *sym = lstitem<kvhte>(c);
      if (!sym) continue;
      // The block list goes first, so under the default policy a pending value replaces the
      // block's, and under "first" the block's value stays.
      asgnannrec(sym, s->blocklist);
      asgnannrec(sym, s->pending);
    }
    lstfree(&kvmcs.pool, s->targets, 0);
    s->targets = nullptr;
    freelist(&s->pending);
    s->flags &= ~1u;
  } else if (s->flags & 1) {
    freelist(&s->pending);
    s->flags &= ~1u;
  }
}

void asgnannrec(kvhte *sym, annotnode *list) {
  annstate *s = st();
  if (!s || !list) return;
  if (!sym) {
    mergeinto(&s->modellist, list, nullptr);
    return;
  }
  // Handler names run for the symbol and store nothing: create the holder only when a
  // stored name remains.
  bool stores = false;
  for (annotnode *n = list; n && !stores; n = n->next) stores = (n->flags & ANK_MASK) != ANK_HANDLER;
  kvhte *h = stores ? holder(sym, true) : nullptr;
  if (stores && !h) return;
  annotnode *held = h ? static_cast<annotnode *>(h->value.ptr) : nullptr;
  mergeinto(&held, list, sym);
  // Stored back because addnode may have put a new node at the head of the list.
  if (h) h->value.ptr = held;
}

// The list still belongs to the state. A null symbol gives the model's list, and asking about a
// symbol without annotations creates no entry for it.
annotnode *getannots(kvhte *sym) {
  if (!st()) return nullptr;
  if (!sym) return st()->modellist;
  kvhte *h = holder(sym, false);
  return h ? static_cast<annotnode *>(h->value.ptr) : nullptr;
}

void regmcannots(int event) {
  if (event == 4) {
    auto *s = mcnew<annstate>();
    s->root = newtable();
    // Must be set before the built-in names are defined, as defannot does nothing without a state.
    kvmcs.annotstate = s;
    compatversion = 0;
    for (const builtin &b : kBuiltins) defannot(b.name, b.definition, b.handler);
    // Done after the built-ins are in place, since a complete category refuses new names.
    setannot("mc", "complete");
    setannot("mc.version", "complete");
    return;
  }
  annstate *s = st();
  if (!s) return;
  switch (event) {
    case 0:
    case 5:
      // Events 0 and 5 turn the pending annotations into model annotations; specific ones are lost
      // on the way.
      asgnannrec(nullptr, s->pending);
      freelist(&s->pending);
      break;
    case 1:
      freelist(&s->pending);
      // Also covers what is added after this event: the next flush without targets drops it.
      s->flags |= 1;
      break;
    case 2:
      freelist(&s->blocklist);
      s->blocklist = s->pending;
      // The nodes now belong to the block list; leaving them here as well would free them twice.
      s->pending = nullptr;
      break;
    case 3:
      freelist(&s->blocklist);
      freelist(&s->pending);
      s->flags |= 1;
      break;
    default:
      break;
  }
}

int annoterror() { return st() && (st()->flags & 2) ? 1 : 0; }

int defannot(const char *name, const char *definition, annothandler handler) {
  if (!st() || !name) return 1;
  parseddef d = parsedef(definition);
  if (d.unknown) {
    comperror(MCMSG_215_ANNOTATIONS_UNKNOWN_KEYWORD, name, d.unknown);
    return 1;
  }
  if (d.error) {
    comperror(MCMSG_215_ANNOTATIONS_INVALID_DEFINITION_STRING, name, mctr(d.error));
    return 1;
  }
  std::vector<std::string> parts = components(name);
  int status = RES_OK;
  uint32_t strict = 0;
  anntable *t = walk(parts, name, false, (d.flags & ANK_MASK) == ANK_ALIAS, &strict, &status);
  // A definition inside a disabled category is skipped without a message and counts as success.
  if (!t) return status == RES_IGNORED ? 0 : 1;
  const std::string &last = parts.back();
  bool package = (kvmcs.compflags & MCF_PACKAGE) != 0;
  if (last.empty()) {  // "cat.": the category's own switches
    std::vector<std::string> catparts(parts.begin(), parts.end() - 1);
    anndef *cat = findexisting(name);
    // A category accepts only strict and noimplicit, so "cat." with a kind or a policy is refused.
    if ((d.given & ~(AN_STRICT | AN_NOIMPLICIT)) || !cat || (cat->flags & ANK_MASK) != ANK_CATEGORY) {
      comperror(MCMSG_214_ANNOTATIONS_TRYING_REDEFINE_IGNORED, name);
      return 1;
    }
    cat->flags |=
        (d.flags & (AN_STRICT | AN_NOIMPLICIT)) | AN_DEFSWITCH | (package ? static_cast<uint32_t>(AN_PUBLISH) : 0u);
    return 0;
  }
  anndef *e = lookup(t, last.c_str());
  if (e && (e->flags & ANK_MASK) == ANK_CATEGORY) {
    comperror(MCMSG_214_ANNOTATIONS_TRYING_REDEFINE_IGNORED, name);
    return 1;
  }
  // A handler keeps only its scope from the definition, and noimplicit is removed because it
  // applies to categories alone.
  uint32_t newflags = handler ? uint32_t{ANK_HANDLER} | (d.flags & ANS_MASK) : d.flags & ~uint32_t{AN_NOIMPLICIT};
  if (!handler && package) newflags |= AN_PUBLISH;
  if (e && (e->flags & ANK_MASK) != ANK_UNDEF) {
    // Strict and publish are not compared: repeating a definition with a different strict succeeds
    // but leaves the first one unchanged.
    const uint32_t compared = ANK_MASK | AND_MASK | ANP_MASK | ANS_MASK;
    if ((e->flags & compared) != (newflags & compared) || !samevals(e->vals, handler ? nullptr : d.vals)) {
      comperror(MCMSG_214_ANNOTATIONS_TRYING_REDEFINE_IGNORED, name);
      return 1;
    }
    return 0;
  }
  if (!e) {
    // A complete category still accepts aliases, in line with the permission given to walk above.
    if ((parentof(parts) & AN_COMPLETE) && (d.flags & ANK_MASK) != ANK_ALIAS) {
      comperror(MCMSG_213_ANNOTATIONS_NAME_NOT_FOUND, name);
      return 1;
    }
    e = insert(t, last.c_str());
  }
  // Only a new name or one without a kind gets here; a disabled or complete mark set earlier
  // survives.
  e->flags = (e->flags & (AN_DISABLED | AN_COMPLETE)) | newflags;
  e->vals = handler ? nullptr : d.vals;
  e->handler = handler;
  return 0;
}

void setannot(const char *name, const char *mode) {
  if (!st()) return;
  anndef *d = name && *name ? findexisting(name) : nullptr;
  if (!d) {
    comperror(MCMSG_213_ANNOTATIONS_NAME_NOT_FOUND, name ? name : "");
    return;
  }
  static constexpr struct {
    const char *word;
    uint32_t set, clear;
  } kModes[] = {{"complete", AN_COMPLETE, 0},
                {"enable", 0, AN_DISABLED},
                {"disable", AN_DISABLED, 0},
                {"publish", AN_PUBLISH, 0},
                {"unpublish", 0, AN_PUBLISH}};
  const char *p = mode ? mode : "";
  while (isblankc(*p)) ++p;
  for (const auto &m : kModes) {
    size_t n = std::strlen(m.word);
    // Only the first word counts, so text after it is ignored.
    if (std::strncmp(p, m.word, n) == 0 && !isalnumc(p[n])) {
      d->flags = (d->flags | m.set) & ~m.clear;
      return;
    }
  }
  comperror(MCMSG_217_ANNOTATIONS_WRONG_VALUE_EXPECTING, p, (std::string("mc.set ") + name).c_str(),
            "[complete enable disable publish unpublish]");
}

// Names are compared by pointer, so the caller must pass an interned name. The block list is
// searched first, and its value is returned even when a pending one exists.
int findpending(const char *name, const char **value) {
  if (!st()) return 0;
  for (annotnode *list : {st()->blocklist, st()->pending})
    for (annotnode *n = list; n; n = n->next)
      if (n->name == name) {
        if (value) *value = n->value;
        return 1;
      }
  return 0;
}

void bldannots() {
  annstate *s = st();
  if (!s) return;
  if (kvmcs.compflags & MCF_PACKAGE) {
    // Definitions are gathered only now, when the tree is final, and join the model list so that
    // they are stored like other model annotations.
    annotnode *defs = nullptr, *sets = nullptr;
    publish(s->root, "", &defs, &sets);
    mergeinto(&s->modellist, defs, nullptr);
    mergeinto(&s->modellist, sets, nullptr);
  }
  storelist("!@", s->modellist);
  for (kvlstcell *c = s->annotated; c; c = c->next) {
    auto *h = lstitem<kvhte>(c);
    // Skipping four characters removes the "!@!@" prefix that holder added, so the symbol is named
    // "!@" plus the qualified name; the model's list has "!@" alone.
    storelist((std::string("!@") + (h->name + 4)).c_str(), static_cast<annotnode *>(h->value.ptr));
  }
}
