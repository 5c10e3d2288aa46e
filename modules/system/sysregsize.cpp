// The written-out size of a regular expression, read with an explicit stack of open
// groups (a pattern may nest them deeply). Each part counts its positions and, of these,
// the optional ones: those of a part that may match nothing ('?', '*', a bound from 0, an
// empty alternative) and the copies past a bound's minimum.
#include "sysregsize.h"

#include <algorithm>
#include <cstddef>

namespace {

// Matching takes stack for every position, and for every position again per tag: within
// 2 MB of the thread's 8.
constexpr double kMostPositionWeight = 131072;
constexpr double kMostOptional = 2048;
// With a back-reference the engine matches by backtracking, whose time grows
// exponentially with the optional positions.
constexpr double kMostOptionalWithReferences = 16;
constexpr double kMostRepeats = 255;  // the largest bound the syntax allows
constexpr double kCeiling = 1e18;     // counts stop here: no overflow, no infinity times zero

struct part {
  double positions = 0, optional = 0;
  bool nullable = true;  // may match nothing: the empty part does
  double marks = 0;      // groups and alternatives, which the engine tags
};

double capped(double v) { return std::min(v, kCeiling); }

// A part that may match nothing makes all its positions optional.
part settled(part x) {
  if (x.nullable) x.optional = x.positions;
  return x;
}

// A group as an item: one position of its own beside its contents (the engine copies an
// empty group too).
part grouped(part contents) {
  contents.positions = capped(contents.positions + 1);
  contents.marks = capped(contents.marks + 1);
  return settled(contents);
}

part then(part a, part b) {
  return {capped(a.positions + b.positions), capped(a.optional + b.optional), a.nullable && b.nullable,
          capped(a.marks + b.marks)};
}

part either(part a, part b) {
  return settled({capped(a.positions + b.positions), capped(a.optional + b.optional), a.nullable || b.nullable,
                  capped(a.marks + b.marks + 1)});
}

// A group being read: its finished alternatives, the current branch up to its last item,
// and that item, which a repetition that follows applies to.
struct group {
  part alternatives, before, last;
  bool hasalternatives = false, haslast = false;
};

void additem(group &g, part item) {
  g.before = then(g.before, g.last);
  g.last = item;
  g.haslast = true;
}

part whole(const group &g) {
  const part branch = then(g.before, g.last);
  return g.hasalternatives ? either(g.alternatives, branch) : branch;
}

void newbranch(group &g) {
  g.alternatives = whole(g);
  g.hasalternatives = true;
  g.before = g.last = part{};
  g.haslast = false;
}

// The last item repeated least to most times (most < 0: without end, which the engine
// writes as the minimum's copies and one more under '*'); with no item before it, an
// empty one.
void repeat(group &g, double least, double most) {
  if (!g.haslast) additem(g, settled({1, 0, true, 0}));  // the engine repeats an empty item
  const part x = g.last;
  const double copies = most < 0 ? least + 1 : most;
  const double extra = most < 0 ? 1 : most - least;
  g.last = settled({capped(x.positions * copies), capped(x.optional * least + x.positions * extra),
                    least == 0 || x.nullable, x.marks});  // copies share their tags
}

// Where the text of a bound that opens before `at` closes ("}" or "\\}"), or the
// pattern's end.
size_t boundclose(const std::vector<wchar_t> &p, size_t at, bool extended) {
  for (size_t i = at; i < p.size(); ++i) {
    if (extended && p[i] == L'}') return i;
    if (!extended && p[i] == L'\\' && i + 1 < p.size() && p[i + 1] == L'}') return i;
  }
  return p.size();
}

// A bound "m", "m,", "m,n" or ",n" (the engine reads the missing minimum as 0) from `at`
// up to its closing text; the index past it, or 0 when it is not one (the engine then
// reports it).
size_t readbound(const std::vector<wchar_t> &p, size_t at, bool extended, double *least, double *most) {
  auto number = [&](size_t &i, double *out) {
    const size_t start = i;
    double v = 0;
    while (i < p.size() && p[i] >= L'0' && p[i] <= L'9') v = std::min(v * 10 + (p[i++] - L'0'), kCeiling);
    *out = v;
    return i > start;
  };
  size_t i = at;
  const bool hasleast = number(i, least);
  *most = *least;
  if (i < p.size() && p[i] == L',') {
    ++i;
    if (!number(i, most)) *most = -1;
  } else if (!hasleast) {
    return 0;
  }
  return boundclose(p, at, extended) == i ? i + (extended ? 1 : 2) : 0;
}

// What a character of the pattern does here; escapes are read as their pair.
enum class token { atom, reference, open, close, bar, optional, plus, bound, anchor, bracket };

// The operator a character names where it is one: plain in extended syntax, after a
// backslash in basic syntax.
token operatorof(wchar_t ch) {
  switch (ch) {
    case L'(':
      return token::open;
    case L')':
      return token::close;
    case L'|':
      return token::bar;
    case L'{':
      return token::bound;
    case L'?':
      return token::optional;
    case L'+':
      return token::plus;
    default:
      return token::atom;
  }
}

token classify(const std::vector<wchar_t> &p, size_t i, bool extended) {
  const wchar_t ch = p[i];
  if (ch == L'\\' && i + 1 < p.size()) {
    if (p[i + 1] >= L'0' && p[i + 1] <= L'9') return token::reference;
    return extended ? token::atom : operatorof(p[i + 1]);
  }
  switch (ch) {
    case L'[':
      return token::bracket;
    case L'*':
      return token::optional;
    case L'^':
    case L'$':
      return token::anchor;
    default:
      return extended ? operatorof(ch) : token::atom;
  }
}

}  // namespace

size_t sysregbracketend(const std::vector<wchar_t> &p, size_t open) {
  const size_t n = p.size();
  size_t j = open + 1;
  if (j < n && p[j] == L'^') ++j;
  if (j < n && p[j] == L']') ++j;
  while (j < n) {
    if (p[j] == L'[' && j + 1 < n && (p[j + 1] == L':' || p[j + 1] == L'.' || p[j + 1] == L'=')) {
      const wchar_t kind = p[j + 1];
      size_t k = j + 2;
      while (k + 1 < n && !(p[k] == kind && p[k + 1] == L']')) ++k;
      j = k + 1 < n ? k + 2 : n;
      continue;
    }
    if (p[j] == L']') return j + 1;
    // A range takes its end as it stands, even a '[' (the engine reads "+-[=" so).
    j += j + 2 < n && p[j + 1] == L'-' && p[j + 2] != L']' ? 3 : 1;
  }
  return n;
}

bool sysregcommentat(const std::vector<wchar_t> &p, size_t at) {
  return at + 2 < p.size() && p[at] == L'(' && p[at + 1] == L'?' && p[at + 2] == L'#';
}

size_t sysregcommentend(const std::vector<wchar_t> &p, size_t open) {
  for (size_t i = open + 3; i < p.size(); ++i)
    if (p[i] == L')') return i + 1;
  return p.size();
}

sysregverdict sysregcheck(const std::vector<wchar_t> &p, bool extended, bool icase) {
  std::vector<group> open(1);
  const part one{1, 0, false, 0};
  bool references = false;
  for (size_t i = 0; i < p.size();) {
    const bool escaped = p[i] == L'\\' && i + 1 < p.size();
    const size_t next = i + (escaped ? 2 : 1);
    group &g = open.back();
    switch (classify(p, i, extended)) {
      case token::atom:
        additem(g, one);
        break;
      case token::reference:
        references = true;
        additem(g, one);
        break;
      case token::bracket:
        additem(g, one);
        i = sysregbracketend(p, i);
        continue;
      case token::anchor:
        additem(g, settled({1, 0, true, 0}));
        break;
      case token::open:
        if (extended && sysregcommentat(p, i)) {  // nothing to match
          i = sysregcommentend(p, i);
          continue;
        }
        open.emplace_back();
        break;
      case token::close:
        if (open.size() == 1) {
          additem(g, one);
        } else {
          const part inner = grouped(whole(g));
          open.pop_back();
          additem(open.back(), inner);
        }
        break;
      case token::bar:
        newbranch(g);
        break;
      case token::optional:
        if (!g.haslast)
          additem(g, one);  // a leading '*' is a literal
        else
          g.last = settled({g.last.positions, g.last.optional, true, g.last.marks});
        break;
      case token::plus:
        repeat(g, 1, -1);
        break;
      case token::bound: {
        double least = 0, most = 0;
        const size_t end = readbound(p, next, extended, &least, &most);
        if (end == 0 && boundclose(p, next, extended) < p.size()) {
          // Closed but not a bound: the engine reads other text there as settings of
          // approximate matching, which it crashes on in repeated parts, and numbers
          // in other forms with a count that wraps around.
          return sysregverdict::badbound;
        }
        if (end == 0) {  // unclosed: the engine reports it
          additem(g, one);
          break;
        }
        // The engine's own check of these wraps around on long numbers.
        if (least > kMostRepeats || most > kMostRepeats || (most >= 0 && most < least)) return sysregverdict::badbound;
        repeat(g, least, most);
        i = end;
        continue;
      }
    }
    i = next;
  }
  while (open.size() > 1) {  // unclosed groups: the engine refuses them, counted anyway
    const part inner = grouped(whole(open.back()));
    open.pop_back();
    additem(open.back(), inner);
  }
  const part total = whole(open.back());
  const double mostoptional = references ? kMostOptionalWithReferences : kMostOptional;
  // Ignoring case, each letter is a pair of positions.
  const double weight = capped(total.positions * (icase ? 2 : 1) * (3 + total.marks));
  const bool large = weight > kMostPositionWeight || total.optional > mostoptional;
  return large ? sysregverdict::toolarge : sysregverdict::fits;
}
