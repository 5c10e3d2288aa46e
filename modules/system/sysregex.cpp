// Regular expressions on texts: regmatch and regreplace over TRE, and the per-run cache of
// compiled patterns. TRE works on code points: patterns and subjects are decoded from
// UTF-8 once, matches come back as code-point offsets and are mapped back to bytes (and
// characters for the text areas). TRE folds case and reads character classes with the C
// library's wide functions, so compilation and matching run under a C.UTF-8 locale set
// for the calling thread only.
#include <locale.h>
#include <tre/tre.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kvnls.h"
#include "sysregex.h"
#include "sysregsize.h"
#include "txtargs.h"

namespace {

// A cache entry: free while pattern is null. The key is the pattern's address (model
// strings are interned: one pattern has one address for the run) with the compile flags.
struct sys_regcache {
  int uses;
  int cflags;
  const char *pattern;
  regex_t compiled;
};

constexpr int kFlagsCompileShift = 16;  // REG_EXTENDED 0x10000 .. REG_NEWLINE 0x40000
constexpr int kCompileMask = REG_EXTENDED | REG_ICASE | REG_NEWLINE;
constexpr int kExecMask = REG_NOTBOL | REG_NOTEOL;
constexpr int kRegOnce = 16;
constexpr int kMaxMatchPairs = 32;
constexpr int kMaxReplaceGroups = 10;
constexpr int kMaxReferences = 32;

// Patterns compiled, for the tests of the cache. Not thread_local: a module's own TLS
// block outlives its dlclose in the threads' vectors, where leak checkers trip on it.
std::atomic<long> compiles{0};

// ---- The thread's locale while TRE runs ----

locale_t utf8locale() {
  struct holder {
    locale_t loc = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    ~holder() {
      if (loc) freelocale(loc);
    }
  };
  static holder h;
  return h.loc;
}

// Sets the C.UTF-8 locale for this thread for the scope's life (nothing when the system
// has none): the process's locale and other threads are left alone.
class utf8scope {
 public:
  utf8scope() : loc_(utf8locale()), prev_(loc_ ? uselocale(loc_) : nullptr) {}
  ~utf8scope() {
    if (loc_) uselocale(prev_);
  }
  utf8scope(const utf8scope &) = delete;
  utf8scope &operator=(const utf8scope &) = delete;

 private:
  locale_t loc_;
  locale_t prev_;
};

// ---- Decoding ----

// A subject as code points: an ill-formed byte becomes a code point of its own (0xDC00
// plus the byte, which no valid pattern character equals), so every byte is matched
// once. bytes[k] is the byte offset of code point k (bytes[n] the length); it stays
// empty for a pure ASCII subject, whose offsets are the indices.
struct decoded {
  std::vector<wchar_t> chars;
  std::vector<int> bytes;

  int byteof(int k) const { return bytes.empty() ? k : bytes[static_cast<size_t>(k)]; }
};

bool allascii(const char *s, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

// Throws std::bad_alloc when memory fails.
void decodesubject(const char *s, int len, decoded &out) {
  out.chars.resize(static_cast<size_t>(len));
  if (allascii(s, static_cast<size_t>(len))) {
    for (int i = 0; i < len; ++i) out.chars[static_cast<size_t>(i)] = static_cast<unsigned char>(s[i]);
    return;
  }
  out.bytes.resize(static_cast<size_t>(len) + 1);
  const char *p = s, *end = s + len;
  size_t n = 0;
  while (p < end) {
    out.bytes[n] = static_cast<int>(p - s);
    const auto b = static_cast<unsigned char>(*p);
    int code = b;
    if (b < 0x80) {
      ++p;
    } else {
      const char *next = p;
      code = QNLSutf8tocode(&next, end);
      if (code < 0) {
        code = 0xDC00 + b;
        next = p + 1;
      }
      p = next;
    }
    out.chars[n++] = static_cast<wchar_t>(code);
  }
  out.bytes[n] = len;
  out.chars.resize(n);
  out.bytes.resize(n + 1);
}

// A pattern as code points; false when it is not valid UTF-8.
bool decodepattern(const char *pattern, std::vector<wchar_t> &out) {
  const char *p = pattern, *end = pattern + std::strlen(pattern);
  out.reserve(static_cast<size_t>(end - p));
  while (p < end) {
    const int code = QNLSutf8tocode(&p, end);
    if (code < 0) return false;
    out.push_back(static_cast<wchar_t>(code));
  }
  return true;
}

// The engine decides whether a parenthesis marks a group by the character before it, so
// after an escaped backslash ("\\)") it takes a literal for a group mark: a basic
// pattern's '(' or ')' (literals there) then fails to compile, and an extended pattern's
// ')' outside every group makes it loop, allocating without end. Such a parenthesis is
// handed over as a bracket ("[)]"): the same literal, numbering no group. A comment
// ("(?#...)", extended) is read to its end as the engine reads it, so that what follows
// is taken at the right depth.
void bracketliteralparens(std::vector<wchar_t> &p, bool extended) {
  std::vector<wchar_t> out;
  out.reserve(p.size() + 4);
  int depth = 0;  // open groups of an extended pattern
  for (size_t i = 0; i < p.size();) {
    const wchar_t ch = p[i];
    if (ch == L'\\' && i + 1 < p.size()) {
      out.insert(out.end(), {ch, p[i + 1]});
      i += 2;
      continue;
    }
    if (extended && sysregcommentat(p, i)) {  // handed over as it is: no group, no literal
      const size_t end = sysregcommentend(p, i);
      out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(i), p.begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
      continue;
    }
    if (ch == L'[') {
      const size_t end = sysregbracketend(p, i);
      out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(i), p.begin() + static_cast<std::ptrdiff_t>(end));
      i = end;
      continue;
    }
    bool literal = false;
    if (extended && ch == L'(') ++depth;
    if (extended && ch == L')' && depth > 0)
      --depth;
    else if (ch == L')' || (!extended && ch == L'('))
      literal = i > 0 && p[i - 1] == L'\\';
    if (literal)
      out.insert(out.end(), {L'[', ch, L']'});
    else
      out.push_back(ch);
    ++i;
  }
  p.swap(out);
}

// ---- Compilation and the cache ----

const char *enginetext(int code) {
  switch (code) {
    case REG_NOMATCH:
      return "No match";
    case REG_ECOLLATE:
      return "Unknown collating element";
    case REG_ECTYPE:
      return "Unknown character class name";
    case REG_EESCAPE:
      return "Trailing backslash";
    case REG_ESUBREG:
      return "Invalid back reference";
    case REG_EBRACK:
      return "\"[]\" imbalance";
    case REG_EPAREN:
      return "\"\\(\\)\" or \"()\" imbalance";
    case REG_EBRACE:
      return "\"\\{\\}\" or \"{}\" imbalance";
    case REG_BADBR:
      return "Invalid content of {}";
    case REG_ERANGE:
      return "Invalid use of range operator";
    case REG_BADRPT:
      return "Invalid use of repetition operator";
    default:
      return "Invalid regular expression";
  }
}

// The engine's failure: the memory message for its out-of-space code, otherwise its
// text, untranslated as the engine gives it, in the module's translated frame.
void compilefailed(kvexecctx *ctx, int code) {
  if (code == REG_ESPACE)
    sysmsg(ctx, "SYSTEM: Out of memory error.\n");
  else
    kvmod_error(ctx, sys_messages, "SYSTEM: RegExp: %s.\n", enginetext(code));
}

int compileinto(regex_t *re, const char *pattern, int cflags) {
  std::vector<wchar_t> wide;
  size_t length = 0;
  try {
    if (!decodepattern(pattern, wide)) return REG_BADPAT;
    bracketliteralparens(wide, (cflags & REG_EXTENDED) != 0);
    switch (sysregcheck(wide, (cflags & REG_EXTENDED) != 0, (cflags & REG_ICASE) != 0)) {
      case sysregverdict::toolarge:
        return REG_ESPACE;
      case sysregverdict::badbound:
        return REG_BADBR;
      case sysregverdict::fits:
        break;
    }
    // The engine reads a code point past the end of some unclosed brackets ("[--"): a
    // zero behind the pattern keeps that read inside it.
    length = wide.size();
    wide.push_back(L'\0');
  } catch (const std::bad_alloc &) {
    return REG_ESPACE;
  }
  ++compiles;
  utf8scope scope;
  return tre_regwncomp(re, wide.data(), length, cflags);
}

// An entry passed over loses one use; the count stops at its floor rather than wrap.
void age(sys_regcache &e) {
  if (e.uses > INT_MIN) --e.uses;
}

sys_regcache *cacheentries(syscontext *c) { return static_cast<sys_regcache *>(c->regcache); }

// Picks the entry a new pattern replaces: the first free one, else the one least used
// lately. Entries passed over age by one.
sys_regcache *lookup(syscontext *c, const char *pattern, int cflags, bool *found) {
  sys_regcache *e = cacheentries(c);
  const int n = c->regcachesize;
  int victim = 0;
  for (int i = 0; i < n; ++i) {
    if (e[i].pattern == pattern && e[i].cflags == cflags) {
      ++e[i].uses;
      for (int j = i + 1; j < n; ++j) age(e[j]);
      *found = true;
      return &e[i];
    }
    age(e[i]);
    if (e[victim].pattern && (!e[i].pattern || e[i].uses < e[victim].uses)) victim = i;
  }
  *found = false;
  return &e[victim];
}

void freeentry(sys_regcache *e) {
  if (e->pattern) tre_regfree(&e->compiled);
  *e = sys_regcache{};
}

// The compiled pattern for flags (their compile bits), through the cache; null after
// the message.
const regex_t *sysregcomp(kvexecctx *ctx, syscontext *c, int flags, const char *pattern) {
  const int cflags = (flags >> kFlagsCompileShift) & kCompileMask;
  if (!pattern) {
    compilefailed(ctx, REG_BADPAT);
    return nullptr;
  }
  if (!c->regcache) {
    c->regcache = std::calloc(static_cast<size_t>(c->regcachesize), sizeof(sys_regcache));
    if (!c->regcache) {
      sysmsg(ctx, "SYSTEM: Out of memory error.\n");
      return nullptr;
    }
  }
  bool found = false;
  sys_regcache *e = lookup(c, pattern, cflags, &found);
  if (found) return &e->compiled;
  freeentry(e);
  const int rc = compileinto(&e->compiled, pattern, cflags);
  if (rc != REG_OK) {
    *e = sys_regcache{};
    compilefailed(ctx, rc);
    return nullptr;
  }
  e->cflags = cflags;
  e->pattern = pattern;
  return &e->compiled;
}

int pairsfor(const regex_t *re, int most) {
  const size_t n = re->re_nsub + 1;
  return n < static_cast<size_t>(most) ? static_cast<int>(n) : most;
}

// ---- regmatch ----

struct matchrequest {
  systext *t;
  const char *pattern;
  int start;
  int flags;
  kvarray *areas;  // null: no areas wanted
};

// Stores pair k as a text area of cell k: positions in characters of t, counted from the
// subject's first character `first`. The positions are taken before the cell is made, so
// that nothing the array does can move the bytes under them.
void storearea(kvexecctx *ctx, kvarray *areas, int k, const char *subject, const decoded &d, const regmatch_t &m,
               int first) {
  int start = first - 1, succ = first - 1;  // a group that took no part
  if (m.rm_so >= 0) {
    const int so = d.byteof(m.rm_so), eo = d.byteof(m.rm_eo);
    start = first + txtcountchars(subject, so);
    succ = start + txtcountchars(subject + so, eo - so);
  }
  kvvalue cell{};
  if (kvmod_ni()->setarrcell(ctx, areas, &k, &cell) != 2 || !cell.p) return;
  auto *area = static_cast<syscell16 *>(cell.p);
  area->first = static_cast<uint32_t>(start);
  area->second = static_cast<uint32_t>(succ);
}

// 1 matched, 0 not, or kSysStop as a negative status (-kSysStop) after a message.
int runmatch(kvexecctx *ctx, syscontext *c, const matchrequest &r) {
  kvset *index = nullptr;
  bool dynamic = false;
  if (r.areas) {
    kvmod_ni()->getarrsets(r.areas, &index);
    dynamic = (kvmod_ni()->getsettype(index) & KV_TYP_DYNAMIC) != 0;
  }
  const int n = txtgetnchars(c, r.t);
  if (r.start > n) return 0;
  const regex_t *re = sysregcomp(ctx, c, r.flags, r.pattern);
  if (!re) return -kSysStop;
  const char *s = txtread(c, r.t);
  const int from = r.start <= 1 ? 0 : static_cast<int>(txtcharpos(c, r.t, r.start) - s);
  const int first = r.start <= 1 ? 1 : r.start;
  const char *subject = s + from;
  decoded d;
  regmatch_t pairs[kMaxMatchPairs];
  const int npairs = pairsfor(re, kMaxMatchPairs);
  try {
    decodesubject(subject, txtlen(r.t) - from, d);
  } catch (const std::bad_alloc &) {
    sysmsg(ctx, "SYSTEM: Out of memory error.\n");
    return -kSysStop;
  }
  int rc;
  {
    utf8scope scope;
    rc = tre_regwnexec(re, d.chars.data(), d.chars.size(), static_cast<size_t>(npairs), pairs, r.flags & kExecMask);
  }
  if (rc == REG_ESPACE) {
    sysmsg(ctx, "SYSTEM: Out of memory error.\n");
    return -kSysStop;
  }
  if (rc != REG_OK) return 0;
  for (int k = 0; r.areas && k < npairs; ++k) {
    kvvalue key{};
    key.i = k;
    if (!dynamic && !kvmod_ni()->chkelset(ctx, index, &key)) continue;
    storearea(ctx, r.areas, k, subject, d, pairs[k], first);
  }
  return 1;
}

int matchresult(kvexecctx *ctx, syscontext *c, const matchrequest &r, int nargs) {
  const int matched = runmatch(ctx, c, r);
  return matched < 0 ? -matched : boolresult(ctx, nargs, matched != 0);
}

// ---- regreplace ----

// The replacement as pieces: literal bytes, or a reference to group `group`.
struct piece {
  int group;  // -1: the literal bytes [from, from + len) of the replacement
  int from;
  int len;
};

// Parses the replacement ("\\" one backslash, "\d" group d below `groups`): the pieces,
// or kSysStop after the message.
int parsereplacement(kvexecctx *ctx, const char *repl, int groups, std::vector<piece> &out) {
  int refs = 0;
  const int len = static_cast<int>(std::strlen(repl));
  int literal = 0;
  auto flush = [&](int end) {
    if (end > literal) out.push_back({-1, literal, end - literal});
  };
  for (int i = 0; i < len; ++i) {
    if (repl[i] != '\\') continue;
    const char next = i + 1 < len ? repl[i + 1] : '\0';
    if (next == '\\') {
      flush(i + 1);  // the first backslash stays, the second goes
      literal = i + 2;
      ++i;
      continue;
    }
    if (next < '0' || next > '9' || next - '0' >= groups)
      return kvmod_error(ctx, sys_messages, "SYSTEM: Invalid replacement string `%s'.\n", repl);
    if (++refs > kMaxReferences) return kvmod_error(ctx, sys_messages, "SYSTEM: Too many references in `%s'.\n", repl);
    flush(i);
    out.push_back({next - '0', 0, 0});
    literal = i + 2;
    ++i;
  }
  flush(len);
  return 0;
}

struct replacerequest {
  systext *t;
  const char *pattern;
  const char *replacement;  // null: replace by nothing
  int start;
  int flags;
};

// Appends the replacement for a match whose pairs are relative to code point `at`.
void appendreplacement(std::string &out, const char *repl, const std::vector<piece> &pieces, const char *s,
                       const decoded &d, int at, const regmatch_t *pairs) {
  for (const piece &p : pieces) {
    if (p.group < 0) {
      out.append(repl + p.from, static_cast<size_t>(p.len));
      continue;
    }
    const regmatch_t &m = pairs[p.group];
    if (m.rm_so < 0) continue;
    const int so = d.byteof(at + m.rm_so), eo = d.byteof(at + m.rm_eo);
    out.append(s + so, static_cast<size_t>(eo - so));
  }
}

// Builds the new text in one pass: the bytes before the first search, then for each
// match the bytes up to it and the replacement. A zero-length match also keeps the
// character after it and the search goes on behind that character, so every match moves
// on. The number of replacements in *count; 0 or kSysStop after a message.
int replaceall(kvexecctx *ctx, const regex_t *re, const replacerequest &r, const char *s, int len, int from,
               const std::vector<piece> &pieces, std::string &out, int *count) {
  decoded d;
  decodesubject(s + from, len - from, d);
  const char *subject = s + from;
  const int n = static_cast<int>(d.chars.size());
  const int npairs = pairsfor(re, kMaxReplaceGroups);
  const char *repl = r.replacement ? r.replacement : "";
  regmatch_t pairs[kMaxReplaceGroups];
  out.reserve(static_cast<size_t>(len));  // the result's size is often near the text's
  out.assign(s, static_cast<size_t>(from));
  int pos = 0;
  utf8scope scope;
  for (int eflags = r.flags & kExecMask;; eflags |= REG_NOTBOL) {
    const int rc = tre_regwnexec(re, d.chars.data() + pos, static_cast<size_t>(n - pos), static_cast<size_t>(npairs),
                                 pairs, eflags);
    if (rc == REG_ESPACE) return sysfail(ctx, "SYSTEM: Out of memory error.\n");
    if (rc != REG_OK) break;
    ++*count;
    const int so = pos + pairs[0].rm_so, eo = pos + pairs[0].rm_eo;
    out.append(subject + d.byteof(pos), static_cast<size_t>(d.byteof(so) - d.byteof(pos)));
    appendreplacement(out, repl, pieces, subject, d, pos, pairs);
    pos = eo;
    if (r.flags & kRegOnce) break;
    if (eo == so && pos < n) {
      out.append(subject + d.byteof(pos), static_cast<size_t>(d.byteof(pos + 1) - d.byteof(pos)));
      ++pos;
    }
    if (pos >= n) break;
  }
  out.append(subject + d.byteof(pos), static_cast<size_t>(d.byteof(n) - d.byteof(pos)));
  return 0;
}

int runreplace(kvexecctx *ctx, syscontext *c, const replacerequest &r, int *count) {
  *count = 0;
  if (txtlen(r.t) == 0) return 0;
  if (txtisconst(r.t)) return sysfail(ctx, "SYSTEM: Trying to modify a constant.\n");
  const int n = txtgetnchars(c, r.t);
  if (r.start > n) return 0;
  const regex_t *re = sysregcomp(ctx, c, r.flags, r.pattern);
  if (!re) return kSysStop;
  std::vector<piece> pieces;
  std::string out;
  try {
    if (r.replacement) {
      const int st = parsereplacement(ctx, r.replacement, pairsfor(re, kMaxReplaceGroups), pieces);
      if (st) return st;
    }
    const char *s = txtread(c, r.t);
    const int from = r.start <= 1 ? 0 : static_cast<int>(txtcharpos(c, r.t, r.start) - s);
    const bool ascii = n == r.t->len && (!r.replacement || allascii(r.replacement, std::strlen(r.replacement)));
    const int st = replaceall(ctx, re, r, s, r.t->len, from, pieces, out, count);
    if (st) return st;
    if (*count == 0) return 0;
    if (out.size() > static_cast<size_t>(kTextMaxLen)) return sysfail(ctx, "SYSTEM: Text string too long.\n");
    return txtset(ctx, c, r.t, out.data(), static_cast<int>(out.size()), ascii ? static_cast<int>(out.size()) : -1);
  } catch (const std::bad_alloc &) {
    *count = 0;
    return sysfail(ctx, "SYSTEM: Out of memory error.\n");
  }
}

int replaceresult(kvexecctx *ctx, syscontext *c, const replacerequest &r, int nargs) {
  int count = 0;
  const int st = runreplace(ctx, c, r, &count);
  return st ? st : intresult(ctx, nargs, count);
}

}  // namespace

void sysregclear(syscontext *c, bool freearray) {
  sys_regcache *e = cacheentries(c);
  if (!e) return;
  for (int i = 0; i < c->regcachesize; ++i) freeentry(&e[i]);
  if (freearray) {
    std::free(e);
    c->regcache = nullptr;
  }
}

long sysregcompilecount() { return compiles; }

namespace sysregex {

int matchplain(kvexecctx *ctx, void *cv) {
  return matchresult(ctx, sysc(cv), {argtext(ctx, 0), argstr(ctx, 1), 0, 0, nullptr}, 2);
}

int matchfrom(kvexecctx *ctx, void *cv) {
  return matchresult(ctx, sysc(cv), {argtext(ctx, 0), argstr(ctx, 1), argint(ctx, 2), argint(ctx, 3), nullptr}, 4);
}

int matchareas(kvexecctx *ctx, void *cv) {
  auto *areas = static_cast<kvarray *>(kvmod_top(ctx)[-4].p);
  if (!areas) return sysfail(ctx, "SYSTEM: Array not initialised (regmatch).\n");
  return matchresult(ctx, sysc(cv), {argtext(ctx, 0), argstr(ctx, 1), argint(ctx, 2), argint(ctx, 3), areas}, 5);
}

int replacefrom(kvexecctx *ctx, void *cv) {
  return replaceresult(ctx, sysc(cv), {argtext(ctx, 0), argstr(ctx, 1), argstr(ctx, 2), argint(ctx, 3), argint(ctx, 4)},
                       5);
}

int replaceplain(kvexecctx *ctx, void *cv) {
  return replaceresult(ctx, sysc(cv), {argtext(ctx, 0), argstr(ctx, 1), argstr(ctx, 2), 0, 0}, 3);
}

}  // namespace sysregex
