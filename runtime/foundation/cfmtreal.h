// A real printed by one printf real directive (e E f g G with flags, width and
// precision) through std::to_chars, byte for byte what the C library's snprintf prints
// for it, at a fraction of its cost: every real of a data file or a message goes here.
// Not for: directives to_chars cannot express ("#", hexadecimal, a locale's decimal
// comma), infinities and NaN, texts around the directive; callers keep the C library
// for those (fmtout.cpp).
#ifndef KV_CFMTREAL_H
#define KV_CFMTREAL_H

#include "runtime/foundation/fmtout.h"

// Finite x by the checked directive d into buf of room bytes, terminated: the length.
// -1 when d is not one this conversion takes, x is not finite or the text and its
// terminator do not fit room (buf is then unspecified); the caller's snprintf then gives
// the same bytes and its own handling of a cut text.
int kvcfmtdirective(char *buf, int room, const kvfmtdirective &d, double x);

// The same for a real format that is exactly one such directive ("%.10g", "%-12.4e");
// -1 for every other format, including one with text around its directive.
int kvcfmtreal(char *buf, int room, const char *fmt, double x);

// A real format kept parsed, so that the reals of a run, all printed in one format, cost
// only their conversion: the format's text (empty while none is kept) and its directive.
struct kvrealfmtcache {
  char text[16];
  kvfmtdirective directive;
  bool single;   // the text is one directive alone
  bool general;  // ... and that is "%.Pg" (P given), the run's usual form: digits and a minus sign
};

// Keeps fmt parsed in cache, as the format is set (a format too long for the cache is
// not kept).
void kvkeeprealfmt(kvrealfmtcache *cache, const char *fmt);

// kvcfmtreal, taking the parse in cache when fmt is the kept text. cache is only read:
// the threads that format with one context (an export's workers) share it.
int kvcfmtrealkept(const kvrealfmtcache *cache, char *buf, int room, const char *fmt, double x);

#endif
