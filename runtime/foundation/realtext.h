// Shortest round-trip text of a double: the digits that read back to the same bits,
// laid out in the general (`j`) or scientific (`y`) form; and reading a real from text
// whatever locale the host has set.
// Not for: printf-style real formats, widths and flags (fmtout.h does those).
#ifndef KV_REALTEXT_H
#define KV_REALTEXT_H

// Longest text kvdbl2shortest writes; callers provide at least this many bytes.
enum { KV_SHORTEST_MAX = 25 };

// Writes x into buf (no terminator) and returns the number of characters.
// general nonzero: "100", "1e+21", "0.001234"; zero: "1e2", "1e21", "1.234e-3".
// REQUIRES: buf holds at least KV_SHORTEST_MAX bytes.
int kvdbl2shortest(double x, char *buf, int general);

// strtod in the "C" locale (the host may have set another one).
double kvcstrtod(const char *text, char **end);

#endif
