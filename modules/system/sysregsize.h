// The size of a regular expression once the engine has written out its repetitions.
// TRE copies a repeated part once per repetition, so nested bounds multiply: the
// 260,100 positions of "x{255}{255}{4}" make its matching tables (on the stack, a
// position's entry growing with the groups and alternatives) overflow the thread's stack, and optional parts repeated
// ("x?{100}{100}") make compilation take time and memory growing with a high power of their count. Such patterns are
// refused before the engine sees them, as the engine refuses an over-long pattern: out of space. So are bounds holding
// the engine's settings of approximate matching ("x{~9}"), which it crashes on in repeated parts and which are no part
// of the pattern syntax. A pattern with a back-reference is matched by backtracking, in time exponential in its
// optional positions ("x?{28}\\0y" takes seconds on twelve characters): it may hold 16 of them.
#ifndef KVSYSTEM_SYSREGSIZE_H
#define KVSYSTEM_SYSREGSIZE_H

#include <cstddef>
#include <vector>

// The index past the bracket expression opening at `open` ('['), or the pattern's end
// when it is not closed: a ']' first (after an optional '^') is a member, and classes,
// collating elements and equivalence classes ("[:alpha:]") hold their own ']'.
size_t sysregbracketend(const std::vector<wchar_t> &pattern, size_t open);

// Whether an extended pattern's comment "(?#" opens at `at`, and the index past it: the
// engine ends a comment at its first ')', whatever comes before (a backslash, a
// bracket), or the pattern's end when there is none.
bool sysregcommentat(const std::vector<wchar_t> &pattern, size_t at);
size_t sysregcommentend(const std::vector<wchar_t> &pattern, size_t open);

enum class sysregverdict {
  fits,
  toolarge,  // written out past 65,536 positions or 2,048 optional ones (16 with a
             // back-reference, which the engine matches by backtracking)
  badbound,  // a bound past 255, below its minimum or with more than digits and
             // commas (approximate matching)
};

// What the pattern (code points; basic or extended syntax) is to the engine. Other
// ill-formed parts count as literals: the engine reports them itself.
sysregverdict sysregcheck(const std::vector<wchar_t> &pattern, bool extended, bool icase);

#endif
