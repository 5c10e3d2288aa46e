/* kvnls: the text library's public interface (encodings, conversions, conversion
 * streams, message domains). Plain C; every name here is exported from libkvnls.so.
 * Not for: internal records and coders (nls/nls_internal.h). */
#ifndef KVNLS_H
#define KVNLS_H

#include <stdint.h>

#ifndef KAVRI_EXPORT
#define KAVRI_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Encoding identifiers of the built-in encodings; code pages get 10 and up. */
#define QNLS_UTF8 0
#define QNLS_UTF16LE 1
#define QNLS_UTF16BE 2
#define QNLS_UTF32LE 3
#define QNLS_UTF32BE 4
#define QNLS_RAW 5
#define QNLS_USASCII 6
#define QNLS_ISO8859_1 7
#define QNLS_ISO8859_15 8
#define QNLS_CP1252 9

/* Aliases accepted wherever an encoding id is taken. */
#define QNLS_SYS (-1)   /* the system code page (user's locale codeset) */
#define QNLS_WCHAR (-2) /* UTF-16LE */
#define QNLS_FNAME (-3) /* same as QNLS_SYS */

/* Coder flags and statuses of the buffer conversions. */
#define QNLS_STRICT 1 /* report invalid input instead of replacing it */
#define QNLS_MOREIN 2 /* more input follows: keep a truncated final character */
#define QNLS_OK 0
#define QNLS_INCOMPLETE 1
#define QNLS_OUTFULL 2
#define QNLS_INVALID 3

/* ---- Library state, encoding identifiers and names ---- */

/* 0 on success, 1 when out of memory. Takes one library reference. */
KAVRI_EXPORT int QNLSinit(void);
/* Drops one library reference; the last one releases every encoding and domain. */
KAVRI_EXPORT void QNLSfinish(void);
/* Encoding id of a name (0 or more); -1 unknown or unusable; -2 out of memory.
 * NULL and "" give 0 (UTF-8). */
KAVRI_EXPORT int QNLSgetencid(const char *name);
/* Canonical name of an encoding; "" for an id out of range. Library-owned. */
KAVRI_EXPORT const char *QNLSgetencname(int id);

/* ---- Single characters ---- */

/* UTF-8 form of a code point into buf (4 bytes); bytes written, 0 for surrogates
 * and values above U+10FFFF. */
KAVRI_EXPORT int QNLScodetoutf8(unsigned codepoint, char *buf);
/* Code point at *cursor, cursor moved past it; -1 for an ill-formed or truncated
 * sequence (cursor moved past its maximal invalid prefix) or at the end. */
KAVRI_EXPORT int QNLSutf8tocode(const char **cursor, const char *end);

/* ---- String, buffer and argument conversion ---- */

/* One coder step, bytes of enc to UTF-8 / UTF-8 to bytes of enc. Status
 * QNLS_OK, QNLS_INCOMPLETE, QNLS_OUTFULL or QNLS_INVALID; both cursors advanced. */
KAVRI_EXPORT int QNLSconvbuffrom(int enc, const char **src, const char *srcend, char **dst, char *dstend, int flags);
KAVRI_EXPORT int QNLSconvbufto(int enc, const char **src, const char *srcend, char **dst, char *dstend, int flags);
/* Whole-text conversions into the calling thread's result buffer, valid until the
 * thread's next conversion; never freed by the caller. len < 0: terminated text.
 * NULL on failure. QNLSconvstrto's result ends with four zero bytes. */
KAVRI_EXPORT const char *QNLSconvstrfrom(int enc, const void *text, int len, int *outlen);
KAVRI_EXPORT void *QNLSconvstrto(int enc, const char *utf8, int len, int *outlen);
/* System file name of a UTF-8 name (system paths are UTF-8): the name itself,
 * terminated, in the thread's result buffer; *outlen gets its length in bytes. */
KAVRI_EXPORT const char *QNLSmakefname(const char *utf8name, int len, int *outlen);
/* Caller-owned copy of an argument vector, terminated by NULL; holds one library
 * reference until QNLSfreeargv. NULL on failure. */
KAVRI_EXPORT char **QNLSconvargv(int *argc, char **argv);
KAVRI_EXPORT void QNLSfreeargv(char **argv);
/* Full path of the running program (thread's result buffer); fallback when the
 * system cannot tell; NULL when the conversion fails. */
KAVRI_EXPORT const char *QNLSprogpath(const char *fallback);

/* ---- Conversion streams ---- */

typedef struct nlsconv QNLSconv;
/* Read callback: bytes read (> 0), 0 at end of input, < 0 on error. */
typedef int (*QNLSreadfn)(void *context, void *handle, char *buffer, unsigned length);
/* Write callback: > 0 on success, 0 or < 0 on failure. */
typedef int (*QNLSwritefn)(void *context, void *handle, const char *bytes, unsigned length);

/* Open flags; bits 24-30 give the buffer size in kilobytes (2 to 64). */
#define QNLS_CONV_STRICT 1
#define QNLS_CONV_WRITE 2
#define QNLS_CONV_NOBOM 4
#define QNLS_CONV_UTF8BOM 8

/* callback is a QNLSreadfn (reading) or a QNLSwritefn (flag QNLS_CONV_WRITE). */
KAVRI_EXPORT QNLSconv *QNLSopenconv(int enc, int flags, void *callback, void *handle);
KAVRI_EXPORT int QNLSconvread(void *context, QNLSconv *conv, char *buf, unsigned len);
KAVRI_EXPORT int QNLSconvwrite(void *context, QNLSconv *conv, const char *utf8, unsigned len);
KAVRI_EXPORT int QNLSbackconvread(QNLSconv *conv, int n);
KAVRI_EXPORT int QNLSsetenc(QNLSconv *conv, int enc);
KAVRI_EXPORT int QNLSgetenc(QNLSconv *conv, int *state);
KAVRI_EXPORT void *QNLSgetfd(QNLSconv *conv);
KAVRI_EXPORT uint64_t QNLSgetoffset(QNLSconv *conv);
KAVRI_EXPORT int QNLScloseconv(void *context, QNLSconv *conv);

/* ---- Message domains and catalogs ---- */

typedef struct nlsdomain QNLSdomain;

KAVRI_EXPORT QNLSdomain *QNLSopenmsgdom(const char *name, const char *localedir);
KAVRI_EXPORT void QNLSclosemsgdom(QNLSdomain *domain);
KAVRI_EXPORT QNLSdomain *QNLSfindmsgdom(const char *name);
KAVRI_EXPORT const char *QNLSgettext(QNLSdomain *domain, const char *msgid);
KAVRI_EXPORT const char *QNLSsetlang(const char *lang);
KAVRI_EXPORT const char *QNLSsetlocaledir(QNLSdomain *domain, const char *dir);
KAVRI_EXPORT int QNLScmpprtfmt(const char *keyformat, const char *translatedformat);

#ifdef __cplusplus
}
#endif

#endif /* KVNLS_H */
