// Format rules that several readers of outside text share, each written once and built on
// the C library alone; a reader's own dialect comes in as arguments:
// - csv's quoted field, where a doubled quote stands for one quote and anything else,
//   newlines included, belongs to the field until a lone quote closes it;
// - the one-character backslash escapes (\n, \t, ...), with or without \a and \v;
// - numbers in the C locale, whatever locale the host set.
#ifndef KVMOD_LEX_H
#define KVMOD_LEX_H

// ---- csv's quoted field ----

// The field's state, fed one character at a time after its opening quote, so that
// readers of a stream and of a buffer follow the same rule.
struct kvmod_csvquoted {
  int quote = '"';            // the dialect's quote character
  bool pendingquote = false;  // a quote was seen: it closes the field or doubles
};

enum kvmod_csvstep_result {
  KVMOD_CSV_CHAR,  // the character belongs to the field
  KVMOD_CSV_SKIP,  // taken, nothing yet for the field (a quote that may be doubled)
  KVMOD_CSV_END,   // the field closed before this character, which is not taken
};
// Inline: readers call it for every character of a quoted field.
inline kvmod_csvstep_result kvmod_csvstep(kvmod_csvquoted *field, int c) {
  if (field->pendingquote) {
    field->pendingquote = false;
    if (c == field->quote) return KVMOD_CSV_CHAR;  // doubled: one quote
    field->pendingquote = true;                    // stays closed for kvmod_csvclosed
    return KVMOD_CSV_END;
  }
  if (c != field->quote) return KVMOD_CSV_CHAR;
  field->pendingquote = true;
  return KVMOD_CSV_SKIP;
}
// Whether a field whose input ended now is closed (its last character a lone quote).
inline bool kvmod_csvclosed(const kvmod_csvquoted &field) { return field.pendingquote; }

// ---- Backslash escapes ----

enum { KVMOD_ESC_BELLVTAB = 1 };  // \a and \v are the bell and the vertical tab
// The character that the one-character escape `\c` stands for: a control character for
// b, f, n, r, t (and a, v with KVMOD_ESC_BELLVTAB), else c itself (a quote, a backslash,
// any other character).
int kvmod_escapechar(int c, int flags);

// ---- Numbers in the C locale ----

// strtod and strtol of the C locale (errno set as they set it).
double kvmod_cstrtod(const char *text, char **end);
long kvmod_cstrtol(const char *text, char **end, int base);

#endif
