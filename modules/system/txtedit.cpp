// Editing and searching texts by character position: copy, cut, delete, paste, insert,
// find, read one character, prefix and suffix tests, ASCII case, trimming, secure erase,
// path expansion and splitting. Pure-ASCII texts are addressed by arithmetic, others
// through the position cache, so that successive edits near one place do not rescan.
#include <cstring>
#include <string>

#include "kvnls.h"
#include "sysmod.h"
#include "txtargs.h"
#include "txtroutines.h"

namespace sysedit {

// Byte offset of the start of character pos (1 to n + 1) of a text of n characters.
int textbyte(syscontext *c, systext *t, int n, int pos) {
  // Positions outside the text are clamped: anything up to 1 gives byte 0, anything past n gives
  // t->len, the end of the text. That lets a caller pass a model's position unchecked, and insert
  // relies on it to append.
  if (pos <= 1) return 0;
  if (pos > n) return t->len;
  // As many characters as bytes means that each character is one byte, so position 4 is byte 3.
  // Otherwise txtcharpos finds the address, and the text's start is subtracted to get an offset.
  if (n == t->len) return pos - 1;
  const char *at = txtcharpos(c, t, pos);
  return static_cast<int>(at - txtread(c, t));
}
// The counterpart of textbyte for a model string. There is no text here to own a cache entry, so a
// string with multi-byte characters goes through txtutf8pos on each call.
int strbyte(bytesview s, int n, int pos) {
  if (n == s.n) return pos <= 1 ? 0 : pos > n ? s.n : pos - 1;
  return static_cast<int>(txtutf8pos(s.p, s.n, n, pos) - s.p);
}

// Whether [start, end] names characters of a text of n characters.
bool charrange(int n, int start, int end) { return start <= n && start <= end && end >= 1; }

// Replaces bytes [from, to) of t by n bytes (which must not lie in text memory).
bool splice(kvexecctx *ctx, syscontext *c, systext *t, int from, int to, const char *bytes, int n) {
  // The new length is computed in 64 bits because len + n can exceed an int. Replacing bytes [1,
  // 3) of a 5-byte text by 4 bytes gives 5 - 2 + 4 = 7, and the 2-byte tail moves from byte 3 to
  // byte 5.
  const int len = t->len;
  const int64_t newlen = static_cast<int64_t>(len) - (to - from) + n;
  // Growing comes before the move, so that the tail has room, and the address has to be the one
  // txtreserve returns. If growing fails, no byte has been changed.
  char *p = newlen > len ? txtreserve(ctx, c, t, newlen) : txtbytes(c, t);
  if (!p) return false;
  // The tail moves before the new bytes are copied in, which could otherwise overwrite it. Source
  // and target may overlap, hence memmove.
  std::memmove(p + from + n, p + to, static_cast<size_t>(len - to));
  std::memcpy(p + from, bytes, static_cast<size_t>(n));
  // Shrinking has to wait until the tail has moved down, since the tail still lies beyond the new
  // length before that. The character count is not maintained here: each caller sets t->nchars
  // afterwards.
  if (newlen < len && !txtreserve(ctx, c, t, newlen)) return false;
  if (newlen == 0) txterase(c, t);
  return true;
}

// ---- Ranges ----

struct byterange {
  // Byte offsets, with `to` exclusive.
  int from, to;
};
// Turns the inclusive character range start to end into bytes. In an ASCII text of 6 characters, 2
// to 4 becomes [1, 4). An end at or past n is tested first, so end + 1 is never computed for the
// largest int.
byterange textrange(syscontext *c, systext *t, int n, int start, int end) {
  const int from = textbyte(c, t, n, start);
  return {from, end >= n ? t->len : textbyte(c, t, n, end + 1)};
}

int copyrange(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  const int start = argint(ctx, 1), end = argint(ctx, 2);
  if (txtlen(t) == 0) return result(ctx, 3, nullptr);
  const int n = txtgetnchars(c, t);
  // A start below 1 is accepted as long as end reaches the first character: -3 to 2 copies
  // characters 1 and 2, because textbyte clamps the start. A range that misses the text gives a
  // null result, not an error.
  if (!charrange(n, start, end)) return result(ctx, 3, nullptr);
  const byterange r = textrange(c, t, n, start, end);
  // In an ASCII text the bytes taken are also the characters taken, so the count is passed on.
  // Otherwise -1 marks it as unknown.
  return made(ctx, 3, txtslice(ctx, c, t, nullptr, r.from, r.to - r.from, n == t->len ? r.to - r.from : -1));
}

int copystrrange(kvexecctx *ctx, void *cv) {
  const bytesview s = strview(argstr(ctx, 0));
  const int start = argint(ctx, 1), end = argint(ctx, 2);
  const int n = txtcountchars(s.p, s.n);
  if (s.n == 0 || !charrange(n, start, end)) return result(ctx, 3, nullptr);
  const int from = strbyte(s, n, start), to = end >= n ? s.n : strbyte(s, n, end + 1);
  return made(ctx, 3, txtslice(ctx, sysc(cv), nullptr, s.p, from, to - from, n == s.n ? to - from : -1));
}

// Removes bytes [from, to) of t, keeping the count of a pure-ASCII text.
bool removerange(kvexecctx *ctx, syscontext *c, systext *t, byterange r, bool ascii) {
  // Removing everything is left to txterase, so splice only sees removals that leave at least one
  // byte.
  if (r.from == 0 && r.to == t->len) {
    txterase(c, t);
    return true;
  }
  if (!splice(ctx, c, t, r.from, r.to, "", 0)) return false;
  // What remains of an ASCII text is still ASCII, and t->len is already the new length here. For
  // other texts the number of characters removed is not at hand, so the count becomes unknown.
  t->nchars = ascii ? t->len : -1;
  return true;
}

int cutrange(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  const int start = argint(ctx, 1), end = argint(ctx, 2);
  if (!writable(ctx, t)) return kSysStop;
  const int n = txtgetnchars(c, t);
  if (!charrange(n, start, end)) return result(ctx, 3, nullptr);
  // Taken before the removal, which changes t->len and would make the comparison with n
  // meaningless.
  const bool ascii = n == t->len;
  const byterange r = textrange(c, t, n, start, end);
  // The copy is made first, while the bytes are still in place. If it fails the text is untouched;
  // if the removal fails the copy is released, as nobody else would hold it.
  systext *cut = txtslice(ctx, c, t, nullptr, r.from, r.to - r.from, ascii ? r.to - r.from : -1);
  if (!cut || !removerange(ctx, c, t, r, ascii)) {
    txtrelease(c, cut);
    return kSysStop;
  }
  return result(ctx, 3, cut);
}

int delrange(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  const int start = argint(ctx, 1), end = argint(ctx, 2);
  if (!writable(ctx, t)) return kSysStop;
  const int n = txtgetnchars(c, t);
  // A range outside the text is not an error: nothing is removed and the call ends normally.
  if (charrange(n, start, end) && !removerange(ctx, c, t, textrange(c, t, n, start, end), n == t->len)) return kSysStop;
  return done(ctx, 3);
}

// ---- Paste and insert ----

// The second argument of paste and insert, copied out of text memory (it may be t itself).
struct piece {
  std::string bytes;
  // Characters in `bytes`, as opposed to its size, which counts bytes.
  int nchars;
};
piece textpiece(syscontext *c, systext *s) {
  const bytesview v = textview(c, s);
  return {std::string(v.p, static_cast<size_t>(v.n)), txtgetnchars(c, s)};
}
piece strpiece(const char *s) {
  const bytesview v = strview(s);
  return {std::string(v.p, static_cast<size_t>(v.n)), txtcountchars(v.p, v.n)};
}

// Overwrites as many characters as s holds, starting at pos, and extends the text when s reaches
// past its end. The replaced and the new characters may differ in byte length, so both ends of the
// range are found by character position.
int paste(kvexecctx *ctx, syscontext *c, systext *t, const piece &s, int pos) {
  if (!writable(ctx, t)) return kSysStop;
  if (s.bytes.empty()) return done(ctx, 3);
  const int n = txtgetnchars(c, t), m = s.nchars, len = static_cast<int>(s.bytes.size());
  // A position past the end is pulled back to n + 1, so pasting there appends without leaving a
  // gap.
  const int at = pos <= 1 ? 1 : pos > n ? n + 1 : pos;
  const int from = textbyte(c, t, n, at);
  // With n = 5 and m = 3, pasting at 2 replaces characters 2 to 4 and the count stays 5. Pasting
  // at 4 replaces everything from character 4 on and leaves 4 - 1 + 3 = 6 characters. The sum is
  // taken in 64 bits so that it cannot overflow.
  const bool within = static_cast<int64_t>(at) + m <= n;
  const int to = within ? textbyte(c, t, n, at + m) : t->len;
  if (!splice(ctx, c, t, from, to, s.bytes.data(), len)) return kSysStop;
  t->nchars = within ? n : at - 1 + m;
  return done(ctx, 3);
}
int pastetextop(kvexecctx *ctx, void *cv) {
  return paste(ctx, sysc(cv), argtext(ctx, 0), textpiece(sysc(cv), argtext(ctx, 1)), argint(ctx, 2));
}
int pastestrop(kvexecctx *ctx, void *cv) {
  return paste(ctx, sysc(cv), argtext(ctx, 0), strpiece(argstr(ctx, 1)), argint(ctx, 2));
}

// Nothing is overwritten: the byte range given to splice is empty, so the tail moves up by the
// size of s. `counted` tells whether the new character count may be derived from the two old ones.
int insert(kvexecctx *ctx, syscontext *c, systext *t, const piece &s, int pos, bool counted) {
  if (!writable(ctx, t)) return kSysStop;
  if (s.bytes.empty()) return done(ctx, 3);
  const int n = txtgetnchars(c, t);
  const int at = textbyte(c, t, n, pos);
  if (!splice(ctx, c, t, at, at, s.bytes.data(), static_cast<int>(s.bytes.size()))) return kSysStop;
  // Inserting 3 characters into 5 gives 8 without a rescan. When the text was empty, or the caller
  // does not vouch for the count, it is marked unknown.
  t->nchars = counted && n > 0 && s.nchars >= 1 ? n + s.nchars : -1;
  return done(ctx, 3);
}
int inserttextop(kvexecctx *ctx, void *cv) {
  return insert(ctx, sysc(cv), argtext(ctx, 0), textpiece(sysc(cv), argtext(ctx, 1)), argint(ctx, 2), true);
}
int insertstrop(kvexecctx *ctx, void *cv) {
  return insert(ctx, sysc(cv), argtext(ctx, 0), strpiece(argstr(ctx, 1)), argint(ctx, 2), false);
}

// ---- Searching ----

// Position of needle in hay from character start (hay has n characters and begins at
// byte 0 of `from`'s character); 0 when absent. An empty needle is found at the end.
struct hit {
  // A character position from 1, with 0 for no match.
  int pos;
  // The same place as a byte offset from the start of the searched bytes; it means nothing when
  // pos is 0.
  int byte;
};
hit search(bytesview hay, int n, int start, int from, bytesview needle) {
  if (needle.n == 0) return {n + 1, hay.n};
  // Comparing bytes is enough for UTF-8: lead and continuation bytes have distinct ranges, so a
  // well-formed needle can match only where a character starts.
  const void *at =
      needle.n == 1 ? std::memchr(hay.p + from, needle.p[0], static_cast<size_t>(hay.n - from))
                    : memmem(hay.p + from, static_cast<size_t>(hay.n - from), needle.p, static_cast<size_t>(needle.n));
  if (!at) return {0, 0};
  const int byte = static_cast<int>(static_cast<const char *>(at) - hay.p);
  // In ASCII, byte 7 is position 8. Otherwise only the stretch from the start of the search to the
  // match is counted: starting at character 3 with 4 characters in between gives 7.
  return {n == hay.n ? byte + 1 : start + txtcountchars(hay.p + from, byte - from), byte};
}

// Shared by the text and string needles. They differ in `emptyfound`: an empty string needle is
// reported at n + 1, an empty text needle as absent.
int findin(kvexecctx *ctx, syscontext *c, systext *t, bytesview needle, bool emptyfound) {
  int start = argint(ctx, 2);
  if (!t || (needle.n == 0 && !emptyfound)) return intresult(ctx, 3, 0);
  const int n = txtgetnchars(c, t);
  if (start < 1) start = 1;
  // This also covers an empty text, where n is 0 and start at least 1: even an empty needle gives
  // 0 there.
  if (start > n) return intresult(ctx, 3, 0);
  const int from = textbyte(c, t, n, start);
  const hit h = search(textview(c, t), n, start, from, needle);
  // A match is stored as the text's cached position, so that an edit or search that follows at
  // that place need not scan for it. The entry must name an existing character, which excludes the
  // n + 1 of an empty needle, and ci and byte must describe the same place.
  if (h.pos > 0 && h.pos <= n && t->cslot >= 0) {
    sysposentry &e = c->poscache[t->cslot];
    e.ci = h.pos;
    e.byte = h.byte;
  }
  return intresult(ctx, 3, h.pos);
}
int findtextop(kvexecctx *ctx, void *cv) {
  systext *s = argtext(ctx, 1);
  if (!s) return intresult(ctx, 3, 0);
  return findin(ctx, sysc(cv), argtext(ctx, 0), textview(sysc(cv), s), false);
}
// The runtime hands an empty model string as null: a null string needle is the empty one.
int findstrop(kvexecctx *ctx, void *cv) {
  return findin(ctx, sysc(cv), argtext(ctx, 0), strview(argstr(ctx, 1)), true);
}
int findinstrop(kvexecctx *ctx, void *) {
  int start = argint(ctx, 2);
  const bytesview hay = strview(argstr(ctx, 0));
  const int n = txtcountchars(hay.p, hay.n);
  if (start < 1) start = 1;
  // As with texts, a start past the last character gives 0, so nothing is found in an empty
  // string.
  if (start > n) return intresult(ctx, 3, 0);
  return intresult(ctx, 3, search(hay, n, start, strbyte(hay, n, start), strview(argstr(ctx, 1))).pos);
}

// ---- Characters ----

int codeat(const char *p, const char *end) {
  // The end is passed along so that decoding stops at the last byte. The decoder advances p, which
  // is this function's own copy, so the caller's pointer stays put.
  if (p >= end) return -1;
  if (static_cast<unsigned char>(*p) < 0x80) return static_cast<unsigned char>(*p);
  return QNLSutf8tocode(&p, end);
}

int getchartext(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  const int pos = argint(ctx, 1);
  const int n = txtgetnchars(c, t);
  // Positions are not clamped here as they are for copying or inserting: anything outside 1 to n
  // yields -1.
  if (!t || pos < 1 || pos > n) return intresult(ctx, 2, -1);
  const bytesview v = textview(c, t);
  return intresult(ctx, 2, codeat(v.p + textbyte(c, t, n, pos), v.p + v.n));
}
int getcharstr(kvexecctx *ctx, void *) {
  const char *s = argstr(ctx, 0);
  const int pos = argint(ctx, 1);
  if (!s || pos < 1) return intresult(ctx, 2, -1);
  // The first character is read without measuring or counting the whole string. A UTF-8 character
  // takes at most 4 bytes, and strnlen stops earlier at the terminator, so a shorter string is not
  // overrun.
  if (pos == 1) return intresult(ctx, 2, *s ? codeat(s, s + strnlen(s, 4)) : -1);
  const bytesview v = strview(s);
  const int n = txtcountchars(v.p, v.n);
  if (pos > n) return intresult(ctx, 2, -1);
  return intresult(ctx, 2, codeat(v.p + strbyte(v, n, pos), v.p + v.n));
}
int firstchar(kvexecctx *ctx, void *cv) {
  const bytesview v = textview(sysc(cv), argtext(ctx, 0));
  // An empty text gives 0 here, whereas reading a character at a position outside the text gives
  // -1.
  return intresult(ctx, 1, v.n == 0 ? 0 : codeat(v.p, v.p + v.n));
}

// ---- Prefix and suffix tests ----

bool matchesat(bytesview t, int byte, bytesview s) {
  // The length test must come first, as it keeps memcmp inside the text. An empty needle passes
  // both tests and matches.
  return t.n - byte >= s.n && std::memcmp(t.p + byte, s.p, static_cast<size_t>(s.n)) == 0;
}

// The prefix test at character pos; s null when the needle is a null or, for the text
// forms, an empty text (never a match).
bool startsat(syscontext *c, systext *t, const bytesview *s, int pos) {
  if (!t || !s) return false;
  // The start of the text needs no character count, so the common prefix test costs only the
  // comparison.
  if (pos <= 1) return matchesat(textview(c, t), 0, *s);
  const int n = txtgetnchars(c, t);
  // A position past the last character fails even for an empty needle.
  return pos <= n && matchesat(textview(c, t), textbyte(c, t, n, pos), *s);
}
bool ends(syscontext *c, systext *t, const bytesview *s) {
  if (!t || !s) return false;
  const bytesview v = textview(c, t);
  // Comparing the lengths first keeps the offset v.n - s->n from going negative. No character
  // positions are needed, since the suffix is aligned by bytes.
  return v.n >= s->n && matchesat(v, v.n - s->n, *s);
}

// The needle of a text form: null for a null or empty text.
const bytesview *textneedle(syscontext *c, systext *s, bytesview &store) {
  // The view lives in the caller's `store` because the returned pointer refers to it; it has to
  // outlast the test.
  store = textview(c, s);
  return store.n > 0 ? &store : nullptr;
}
const bytesview *strneedle(const char *s, bytesview &store) {
  store = strview(s);  // null is the empty string
  // Never null, so an empty string is a prefix and a suffix of a text that exists, while an empty
  // text as needle is not.
  return &store;
}

int startsstr(kvexecctx *ctx, void *cv) {
  bytesview s;
  return boolresult(ctx, 2, startsat(sysc(cv), argtext(ctx, 0), strneedle(argstr(ctx, 1), s), 1));
}
int startsstrat(kvexecctx *ctx, void *cv) {
  bytesview s;
  return boolresult(ctx, 3, startsat(sysc(cv), argtext(ctx, 0), strneedle(argstr(ctx, 1), s), argint(ctx, 2)));
}
int endsstr(kvexecctx *ctx, void *cv) {
  bytesview s;
  return boolresult(ctx, 2, ends(sysc(cv), argtext(ctx, 0), strneedle(argstr(ctx, 1), s)));
}
int startstext(kvexecctx *ctx, void *cv) {
  bytesview s;
  return boolresult(ctx, 2, startsat(sysc(cv), argtext(ctx, 0), textneedle(sysc(cv), argtext(ctx, 1), s), 1));
}
int startstextat(kvexecctx *ctx, void *cv) {
  bytesview s;
  return boolresult(ctx, 3,
                    startsat(sysc(cv), argtext(ctx, 0), textneedle(sysc(cv), argtext(ctx, 1), s), argint(ctx, 2)));
}
int endstext(kvexecctx *ctx, void *cv) {
  bytesview s;
  return boolresult(ctx, 2, ends(sysc(cv), argtext(ctx, 0), textneedle(sysc(cv), argtext(ctx, 1), s)));
}

// ---- Case ----

// Only ASCII letters change: the bytes of multi-byte characters are all above 0x7f.
int asciicase(int code, bool upper) {
  // Codes outside the 26 letters come back unchanged: 'b' (98) becomes 66, and 233 stays 233 in
  // either direction.
  if (upper) return code >= 'a' && code <= 'z' ? code - 'a' + 'A' : code;
  return code >= 'A' && code <= 'Z' ? code - 'A' + 'a' : code;
}
// Changes t in place and returns it, so it must be given a text made for the result, as casetext
// and casestr do. Each byte is replaced by one byte, so length and character count stay right.
int recased(kvexecctx *ctx, syscontext *c, systext *t, bool upper) {
  if (!t) return result(ctx, 1, nullptr);
  char *p = txtbytes(c, t);
  for (int i = 0; i < t->len; ++i) p[i] = static_cast<char>(asciicase(static_cast<unsigned char>(p[i]), upper));
  return result(ctx, 1, t);
}
int casetext(kvexecctx *ctx, syscontext *c, bool upper) {
  systext *t = argtext(ctx, 0);
  if (!t) return result(ctx, 1, nullptr);
  // The model's own text must keep its case, so the work is done on a clone.
  systext *copy = txtclone(ctx, c, t);
  return copy ? recased(ctx, c, copy, upper) : kSysStop;
}
int casestr(kvexecctx *ctx, syscontext *c, bool upper) {
  const char *s = argstr(ctx, 0);
  if (!s) return result(ctx, 1, nullptr);
  const bytesview v = strview(s);
  systext *t = txtslice(ctx, c, nullptr, v.p, 0, v.n, -1);
  return t ? recased(ctx, c, t, upper) : kSysStop;
}

int lowertext(kvexecctx *ctx, void *cv) { return casetext(ctx, sysc(cv), false); }
int uppertext(kvexecctx *ctx, void *cv) { return casetext(ctx, sysc(cv), true); }
int lowerstr(kvexecctx *ctx, void *cv) { return casestr(ctx, sysc(cv), false); }
int upperstr(kvexecctx *ctx, void *cv) { return casestr(ctx, sysc(cv), true); }
int lowercode(kvexecctx *ctx, void *) { return intresult(ctx, 1, asciicase(argint(ctx, 0), false)); }
int uppercode(kvexecctx *ctx, void *) { return intresult(ctx, 1, asciicase(argint(ctx, 0), true)); }

// ---- Trimming and erasing ----

bool isspacebyte(char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// Trims t in place. `nargs` is the number of arguments of the calling routine, which the forms
// with and without a side do not share.
int trimsides(kvexecctx *ctx, syscontext *c, systext *t, bool left, bool right, int nargs) {
  if (txtlen(t) == 0) return done(ctx, nargs);
  if (txtisconst(t)) return sysfail(ctx, "SYSTEM: Trying to modify a constant.\n");
  char *p = txtbytes(c, t);
  int end = t->len, start = 0;
  // The right side goes first and the left scan stops at `end`, so a text of spaces alone ends
  // with start == end and is erased instead of being cut to length 0.
  if (right)
    while (end > 0 && isspacebyte(p[end - 1])) --end;
  if (left)
    while (start < end && isspacebyte(p[start])) ++start;
  if (start == end) {
    txterase(c, t);
    return done(ctx, nargs);
  }
  const int removed = t->len - (end - start);
  if (removed == 0) return done(ctx, nargs);
  // The spaces removed are one byte each, so bytes and characters drop by the same number, even in
  // a text with multi-byte characters. For "  ab " start is 2 and end is 4, so removed is 3 and a
  // count of 5 becomes 2. An unknown count stays unknown.
  const int nchars = t->nchars;
  // The kept bytes move to the front before the text shrinks, because the shrink cuts at the end.
  std::memmove(p, p + start, static_cast<size_t>(end - start));
  if (!txtreserve(ctx, c, t, end - start)) return kSysStop;
  t->nchars = nchars >= 0 ? nchars - removed : -1;
  return done(ctx, nargs);
}
int trimboth(kvexecctx *ctx, void *cv) { return trimsides(ctx, sysc(cv), argtext(ctx, 0), true, true, 1); }
int trimside(kvexecctx *ctx, void *cv) {
  // A nonzero second argument selects the right side, zero the left.
  const bool right = argint(ctx, 1) != 0;
  return trimsides(ctx, sysc(cv), argtext(ctx, 0), !right, right, 2);
}

// Overwrites the bytes before the chunk goes back to text memory, so that a password
// held in a text does not linger there.
int erasetext(kvexecctx *ctx, void *cv) {
  syscontext *c = sysc(cv);
  systext *t = argtext(ctx, 0);
  if (txtlen(t) == 0) return done(ctx, 1);
  if (txtisconst(t)) return sysfail(ctx, "SYSTEM: Trying to modify a constant.\n");
  std::memset(txtbytes(c, t), 0x14, static_cast<size_t>(t->len));
  txterase(c, t);
  return done(ctx, 1);
}

// ---- Paths ----

int expand(kvexecctx *ctx, syscontext *c, const char *name) {
  if (!name) return result(ctx, 1, nullptr);
  char buf[1024];
  // A path that cannot be expanded gives a null text; the run is not stopped for it.
  if (kvmod_ni()->pathcheck(ctx, name, buf, sizeof buf, KVPATH_EXPAND | KVPATH_PREFIX) != 0)
    return result(ctx, 1, nullptr);
  const int n = static_cast<int>(std::strlen(buf));
  return made(ctx, 1, txtslice(ctx, c, nullptr, buf, 0, n, -1));
}
int expandtext(kvexecctx *ctx, void *cv) {
  systext *t = argtext(ctx, 0);
  return expand(ctx, sysc(cv), t ? txtread(sysc(cv), t) : nullptr);
}
int expandstr(kvexecctx *ctx, void *cv) { return expand(ctx, sysc(cv), argstr(ctx, 0)); }

// One part of a path: bytes [from, from + n) of the path, the literal ".", or nothing.
struct pathpart {
  int from = 0, n = 0;
  // `dot` stands for a "." that does not occur in the path, so `from` is not an offset then.
  // `none` is true by default, so pathpart{} means no part at all, which differs from a part of
  // zero bytes.
  bool dot = false, none = true;
};
pathpart bytesof(int from, int n) { return {from, n, false, false}; }
pathpart dotpart() { return {0, 1, true, false}; }

// The values of `what` that splitpath tells apart: extension, file name, and anything else for the
// directory.
constexpr int kSysExtn = 0x1000;
constexpr int kSysFname = 0x8000;

// The directory before the separator at sep: consecutive separators dropped, the first
// byte when only separators precede it.
pathpart dirbefore(const char *p, int sep) {
  // For "a//b" the last separator is at 2 and the directory is "a". For "//b" the scan reaches 0,
  // and one byte is kept so that the root stays "/".
  int end = sep;
  while (end > 0 && p[end - 1] == '/') --end;
  return bytesof(0, end == 0 ? 1 : end);
}

// Splits at the last slash: "a/b/c" gives directory "a/b" and name "c". `what` only decides which
// half is the part and which the rest.
void splitdir(const char *p, int len, int what, pathpart &part, pathpart &rest) {
  const char *slash = static_cast<const char *>(memrchr(p, '/', static_cast<size_t>(len)));
  // A bare name such as "x.c" has the directory ".", so that joining the two halves with a slash
  // still names the same file.
  if (!slash) {
    part = what == kSysFname ? bytesof(0, len) : dotpart();
    rest = what == kSysFname ? dotpart() : bytesof(0, len);
    return;
  }
  const int sep = static_cast<int>(slash - p);
  // A path that ends in a slash has no file name: asked for as the part it gives a null result,
  // and as the rest it becomes an empty text.
  const pathpart after = sep + 1 < len ? bytesof(sep + 1, len - sep - 1) : pathpart{};
  const pathpart before = dirbefore(p, sep);
  part = what == kSysFname ? after : before;
  rest = what == kSysFname ? before : (after.none ? bytesof(len, 0) : after);
}

// Whether the dot at i ends a name that has no extension: ".", "..", a name that starts
// with the dot, or a final "/.." after at least one byte.
bool noextension(const char *p, int len, int i) {
  if (i == len - 1 && (len == 1 || (len == 2 && p[0] == '.'))) return true;
  if (i > 0 && p[i - 1] == '/') return true;
  return len >= 4 && i == len - 1 && p[len - 2] == '.' && p[len - 3] == '/';
}

void splitextension(const char *p, int len, pathpart &part, pathpart &rest) {
  // The scan stops at a slash, so a dot in a directory name does not count: "a.b/c" has no
  // extension. Only the last dot splits, so "x.tar.gz" gives "gz" and "x.tar".
  int i = len - 1;
  while (i >= 0 && p[i] != '.' && p[i] != '/') --i;
  part = {};
  rest = bytesof(0, len);
  if (i < 0 || p[i] == '/' || noextension(p, len, i)) return;
  // A final dot, as in "name.", yields no extension, yet the rest still loses the dot and becomes
  // "name".
  if (i + 1 < len) part = bytesof(i + 1, len - i - 1);
  rest = bytesof(0, i);
}

systext *partoftext(kvexecctx *ctx, syscontext *c, systext *path, const pathpart &part, bool ascii) {
  if (part.dot) return txtslice(ctx, c, nullptr, ".", 0, 1, 1);
  return txtslice(ctx, c, path, nullptr, part.from, part.n, ascii ? part.n : -1);
}

int splitpath(kvexecctx *ctx, syscontext *c, int what, systext *path, systext *rest, int nargs) {
  // Checked before anything is created or changed, so a refused call leaves both texts as they
  // were.
  if (rest && txtisconst(rest)) return sysfail(ctx, "SYSTEM: Trying to modify a constant.\n");
  if (txtlen(path) == 0) {
    // When rest is the path itself it is already empty, so there is nothing to erase.
    if (rest && rest != path) txterase(c, rest);
    return result(ctx, nargs, nullptr);
  }
  const bytesview v = textview(c, path);
  pathpart part, remainder;
  if (what == kSysExtn)
    splitextension(v.p, v.n, part, remainder);
  else
    splitdir(v.p, v.n, what, part, remainder);
  // Any slice of an ASCII text is ASCII too, so both halves can take their byte length as
  // character count.
  const bool ascii = txtgetnchars(c, path) == path->len;
  // The result has to be made before rest is written: the two may be the same text, and writing
  // would then destroy the path it is cut from.
  systext *r = part.none ? nullptr : partoftext(ctx, c, path, part, ascii);
  if (!part.none && !r) return kSysStop;
  if (rest) {
    // The remainder is copied out of text memory for the same reason: txtset may be about to
    // overwrite the very text it comes from.
    const std::string kept = remainder.dot ? "." : std::string(txtread(c, path) + remainder.from, remainder.n);
    // A nonzero return is a failure; the part already made is then released, since it will not be
    // handed to the model.
    if (txtset(ctx, c, rest, kept.data(), static_cast<int>(kept.size()), ascii ? static_cast<int>(kept.size()) : -1)) {
      txtrelease(c, r);
      return kSysStop;
    }
  }
  return result(ctx, nargs, r);
}
int pathsplitrest(kvexecctx *ctx, void *cv) {
  // The selector comes first, then the path, then the text that receives the remainder.
  return splitpath(ctx, sysc(cv), argint(ctx, 0), argtext(ctx, 1), argtext(ctx, 2), 3);
}
int pathsplitonly(kvexecctx *ctx, void *cv) {
  return splitpath(ctx, sysc(cv), argint(ctx, 0), argtext(ctx, 1), nullptr, 2);
}

// The string forms of routines that change their argument in place.
int stringrefused(kvexecctx *ctx, void *) {
  return sysfail(ctx, "SYSTEM: This operation requires a 'text' (type 'string' not supported).\n");
}

}  // namespace sysedit
