/* How a column's, a row's or a set's name is written in an LP file. Most names are
 * written as they are. A name an LP reader would cut in two or take for something else
 * is written in its LP form: each byte that may not stand in a name there (a blank, a
 * control character, a byte of a multibyte character, one of * + - / : < = > [ \ ] ^ |),
 * and '#' itself, becomes '#' and its two hexadecimal digits; so does the first byte of
 * a name that starts with a digit or a period, or that reads as a keyword of the format
 * or as a section keyword's start ("bounds", "free", "e", "in", ...). "x(-1)" is
 * written "x(#2d1)", "y(a b)" "y(a#20b)", "end" "#65nd", "g" "#67". Different names
 * keep different forms, and a form reads back as its name by turning each '#' and its
 * two digits into their byte.
 * The runtime's LP writer and a module that writes names into an LP file of the
 * runtime's use these, so that both name a column alike. */
#ifndef KVDA_LPNAME_H
#define KVDA_LPNAME_H

#include <stddef.h>

/* Whether byte c may stand in a name of an LP file, other than as its first byte: the
 * printable ASCII bytes but # * + - / : < = > [ \ ] ^ |. A table: names are checked
 * as they are written, a few bytes each, and tests in turn cost more than the rest. */
static inline int kvlpname_plainbyte(unsigned char c) {
  /* clang-format off */
  static const unsigned char plain[256] = {
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  /* 0x00 */
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  /* 0x10 */
      0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0,  /* 0x20 */
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 1,  /* 0x30 */
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  /* 0x40 */
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1,  /* 0x50 */
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  /* 0x60 */
      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 0,  /* 0x70 */
      /* 0x80 to 0xff: 0 */
  };
  /* clang-format on */
  return plain[c];
}

/* How many of the n bytes at name match the start of the lower-case word w, in any case. */
static inline size_t kvlpname_matched(const char *w, const char *name, size_t n) {
  size_t i = 0;
  while (i < n && w[i] == (name[i] | 0x20)) i++;
  return i;
}

/* Whether the n bytes at name, letters and periods only, read as a keyword of the LP
 * format, in any case. A section's keyword is taken from its start where a line begins
 * with one ("g" for "General", "e" for "End"), and the writer begins lines with names;
 * the words within a section count whole. */
static inline int kvlpname_keyword(const char *name, size_t n) {
  static const char *const sections[] = {"binaries", "binary",   "bounds",  "end",      "generals", "integers",
                                         "maximise", "maximize", "maximum", "minimise", "minimize", "minimum",
                                         "s.t.",     "st.",      "subject", "such"};
  static const char *const words[] = {"free", "inf", "infinity", "semi", "semis", "sos"};
  size_t k;
  if (n > 8) return 0;
  for (k = 0; k < sizeof sections / sizeof sections[0]; k++)
    if (kvlpname_matched(sections[k], name, n) == n) return 1;
  for (k = 0; k < sizeof words / sizeof words[0]; k++)
    if (kvlpname_matched(words[k], name, n) == n && !words[k][n]) return 1;
  return 0;
}

/* Whether byte c is a letter or a period, of which the keywords are made. */
static inline int kvlpname_wordbyte(unsigned char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '.'; }

/* Whether the first byte of the n bytes at name is written as '#' and two digits. */
static inline int kvlpname_escapefirst(const char *name, size_t n) {
  const unsigned char c = (unsigned char)name[0];
  size_t i;
  if (!kvlpname_plainbyte(c) || (c >= '0' && c <= '9') || c == '.') return 1;
  if (n > 8) return 0;
  for (i = 0; i < n; i++)
    if (!kvlpname_wordbyte((unsigned char)name[i])) return 0;
  return kvlpname_keyword(name, n);
}

/* Whether the n bytes at name are written in an LP file other than as they are. */
static inline int kvlpname_needsform(const char *name, size_t n) {
  size_t i;
  if (n == 0) return 0;
  unsigned plain = 1;
  if (kvlpname_escapefirst(name, n)) return 1;
  for (i = 1; i < n; i++) plain &= kvlpname_plainbyte((unsigned char)name[i]);
  return !plain;
}

/* Writes the LP form of the n bytes at name at out, which has room for 3 * n bytes;
 * returns its length. No zero is added. */
static inline size_t kvlpname_form(const char *name, size_t n, char *out) {
  static const char digits[] = "0123456789abcdef";
  size_t i, len = 0;
  for (i = 0; i < n; i++) {
    const unsigned char c = (unsigned char)name[i];
    if (i == 0 ? kvlpname_escapefirst(name, n) : !kvlpname_plainbyte(c)) {
      out[len++] = '#';
      out[len++] = digits[c >> 4];
      out[len++] = digits[c & 0xf];
    } else {
      out[len++] = (char)c;
    }
  }
  return len;
}

#endif
