// kvxml's JSON writer and the routines of its JSON reading and writing.
#ifndef KVXML_JSONWRITE_H
#define KVXML_JSONWRITE_H

#include <cstdint>

#include "xmlmod.h"

// Kinds of JSON values as "jst" attributes name them; none: inferred from the text.
enum : int { JSON_NONE = -1, JSON_NUL = 0, JSON_STR, JSON_NUM, JSON_BOO, JSON_OBJ, JSON_ARR };

class xmlsink;

// Writes node n of d and its subtree to out as JSON: 0, or the status after a message.
int jsonwrnode(const xmlenv &env, xmldocrec *d, int32_t n, xmlsink &out);
// Writes a scalar's text as the kind asks (quoted and escaped for strings and for texts
// that are not what their kind says).
void jsonwrscalar(xmlsink &out, const char *text, int kind);
// Whether the text is a number as JSON writes one: an optional minus, no leading zeros,
// digits after a decimal point and in an exponent.
bool jsonisnumber(const char *s);
// The escaping of JSON strings: bytes written to buf, negated when src is not exhausted
// (then *resume is the next byte to escape).
int jsonescape(const char *src, const char **resume, char *buf, int size);

// jsonload (1505, 1506), jsonsave (1507, 1508).
int jsonloadopt(kvexecctx *ctx, void *modctx);
int jsonloaddef(kvexecctx *ctx, void *modctx);
int jsonsave(kvexecctx *ctx, void *modctx);
int jsonsavenode(kvexecctx *ctx, void *modctx);

#endif
