// The size of a regular expression once the engine has written out its repetitions.
// TRE copies a repeated part once per repetition, so nested bounds multiply: the
// 260,100 positions of "x{255}{255}{4}" make its matching tables overflow the thread's
// stack, and optional parts repeated ("x?{100}{100}") make compilation take time and
// memory growing with a high power of their count. Such patterns are refused before the
// engine sees them, as the engine refuses an over-long pattern: out of space.
#ifndef KVSYSTEM_SYSREGSIZE_H
#define KVSYSTEM_SYSREGSIZE_H

#include <cstddef>
#include <vector>

// The index past the bracket expression opening at `open` ('['), or the pattern's end
// when it is not closed: a ']' first (after an optional '^') is a member, and classes,
// collating elements and equivalence classes ("[:alpha:]") hold their own ']'.
size_t sysregbracketend(const std::vector<wchar_t> &pattern, size_t open);

// True when the pattern (code points; basic or extended syntax) written out would hold
// more than 65,536 positions or more than 2,048 optional ones. Ill-formed parts count
// as literals: the engine reports them itself.
bool sysregtoolarge(const std::vector<wchar_t> &pattern, bool extended);

#endif
