// kvsystem's text routines of the editing, formatting, joining, splitting and operator
// sources, as the routine table in sysroutines.cpp names them.
#ifndef KVSYSTEM_TXTROUTINES_H
#define KVSYSTEM_TXTROUTINES_H

#include "sysni.h"

namespace sysedit {
int copyrange(kvexecctx *ctx, void *cv);
int copystrrange(kvexecctx *ctx, void *cv);
int cutrange(kvexecctx *ctx, void *cv);
int delrange(kvexecctx *ctx, void *cv);
int pastetextop(kvexecctx *ctx, void *cv);
int pastestrop(kvexecctx *ctx, void *cv);
int inserttextop(kvexecctx *ctx, void *cv);
int insertstrop(kvexecctx *ctx, void *cv);
int findtextop(kvexecctx *ctx, void *cv);
int findstrop(kvexecctx *ctx, void *cv);
int findinstrop(kvexecctx *ctx, void *cv);
int getchartext(kvexecctx *ctx, void *cv);
int getcharstr(kvexecctx *ctx, void *cv);
int firstchar(kvexecctx *ctx, void *cv);
int startsstr(kvexecctx *ctx, void *cv);
int startsstrat(kvexecctx *ctx, void *cv);
int endsstr(kvexecctx *ctx, void *cv);
int startstext(kvexecctx *ctx, void *cv);
int startstextat(kvexecctx *ctx, void *cv);
int endstext(kvexecctx *ctx, void *cv);
int lowertext(kvexecctx *ctx, void *cv);
int uppertext(kvexecctx *ctx, void *cv);
int lowerstr(kvexecctx *ctx, void *cv);
int upperstr(kvexecctx *ctx, void *cv);
int lowercode(kvexecctx *ctx, void *cv);
int uppercode(kvexecctx *ctx, void *cv);
int trimboth(kvexecctx *ctx, void *cv);
int trimside(kvexecctx *ctx, void *cv);
int erasetext(kvexecctx *ctx, void *cv);
int expandtext(kvexecctx *ctx, void *cv);
int expandstr(kvexecctx *ctx, void *cv);
int pathsplitrest(kvexecctx *ctx, void *cv);
int pathsplitonly(kvexecctx *ctx, void *cv);
int stringrefused(kvexecctx *ctx, void *cv);
int padtext(kvexecctx *ctx, void *cv);
int padstr(kvexecctx *ctx, void *cv);
int fmtint(kvexecctx *ctx, void *cv);
int fmtintbase(kvexecctx *ctx, void *cv);
int fmtreal(kvexecctx *ctx, void *cv);
int fmtrealprec(kvexecctx *ctx, void *cv);
int formattext(kvexecctx *ctx, void *cv);
// A count of 0, or one at least as large as the list in either direction, takes every element;
// otherwise 2 takes the first two and -2 the last two. An empty list gives a null text, a null
// list is an error.
int joinlist(kvexecctx *ctx, void *cv);
int joinlistsep(kvexecctx *ctx, void *cv);
int joinlistcount(kvexecctx *ctx, void *cv);
int joinlistall(kvexecctx *ctx, void *cv);
int joinset(kvexecctx *ctx, void *cv);
int joinsetsep(kvexecctx *ctx, void *cv);
int joinsetcount(kvexecctx *ctx, void *cv);
int joinsetall(kvexecctx *ctx, void *cv);
// With a count of 2, "a,b,c" splits into "a" and "b,c"; with -2, into "a,b" and "c". Counts below
// -500 are refused. The result list replaces the arguments before any piece is added, so a failure
// midway leaves a partly filled list there.
int splitcount(kvexecctx *ctx, void *cv);
int splitall(kvexecctx *ctx, void *cv);
}  // namespace sysedit

// Constructors, assignment, concatenation, suffix removal, repetition and comparisons
// of texts (txtops.cpp); a comparison's operands are each a text (true) or a string.
namespace systxt {
int copytext(kvexecctx *ctx, void *cv);
int fromstr(kvexecctx *ctx, void *cv);
int fromint(kvexecctx *ctx, void *cv);
int fromreal(kvexecctx *ctx, void *cv);
int frombool(kvexecctx *ctx, void *cv);
int fromaddress(kvexecctx *ctx, void *cv);
int nulltext(kvexecctx *ctx, void *cv);
int greatesttext(kvexecctx *ctx, void *cv);
int smallesttext(kvexecctx *ctx, void *cv);
int assigntext(kvexecctx *ctx, void *cv);
int assignstr(kvexecctx *ctx, void *cv);
// The source may be the target itself: its bytes are located again after the target has grown,
// since growing can move them.
int appendtextop(kvexecctx *ctx, void *cv);
int appendstr(kvexecctx *ctx, void *cv);
// If one operand is null or empty, the other is returned with one more reference, not copied, so
// the result can share its text with an operand.
int concatop(kvexecctx *ctx, void *cv);
int swapconcat(kvexecctx *ctx, void *cv);
int concatstr(kvexecctx *ctx, void *cv);
int strconcat(kvexecctx *ctx, void *cv);
// The number becomes a temporary text, which is released once the result holds its own reference.
int concatint(kvexecctx *ctx, void *cv);
int intconcat(kvexecctx *ctx, void *cv);
int concatreal(kvexecctx *ctx, void *cv);
int realconcat(kvexecctx *ctx, void *cv);
int concatbool(kvexecctx *ctx, void *cv);
int boolconcat(kvexecctx *ctx, void *cv);
// At most one occurrence goes: "xabab" minus "ab" leaves "xab". Without a match the result is an
// equal copy.
int minustext(kvexecctx *ctx, void *cv);
int minusstr(kvexecctx *ctx, void *cv);
// Copies double on each pass: 3 bytes repeated 5 times grow from 3 to 6, 12 and 15. A count of 0
// gives a null text, a negative one an error.
int repeattext(kvexecctx *ctx, void *cv);
int repeatstr(kvexecctx *ctx, void *cv);
int compareicstr(kvexecctx *ctx, void *cv);
int compareictext(kvexecctx *ctx, void *cv);
// The bodies are in txtops.cpp, so a new operand combination needs an explicit instantiation there
// or it will not link.
template <bool A, bool B>
int lessop(kvexecctx *ctx, void *cv);
template <bool A, bool B>
int lesseqop(kvexecctx *ctx, void *cv);
template <bool A, bool B>
int equalop(kvexecctx *ctx, void *cv);
}  // namespace systxt

#endif
