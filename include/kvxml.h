/* kvxml's published table (service 5): the streaming JSON reader, for other modules.
 * Bind it with the runtime's finddso("kvxml") and getdsoctx (modules: kvmod_findpeer),
 * then call t->jsonparsestream with the execution context: it reads the run's current
 * input stream and reports every value through the five callbacks of a jsoncallbacks
 * table. Entries keep their positions (the struct below, each member one pointer, is the
 * table's binary layout). */
#ifndef KVXML_H
#define KVXML_H

#include <stddef.h>

#include "kvda_ni.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds of the scalar callback. */
#define JSON_KIND_NULL 0
#define JSON_KIND_STRING 1
#define JSON_KIND_NUMBER 2
#define JSON_KIND_BOOLEAN 3

/* Each callback returns 0 to go on; any other value stops the parse. The key is the
 * member name of a value inside an object (cut to 2048 bytes), null for an array element
 * and for the top-level value. The text of a scalar is "null", "true", "false", the
 * characters of a number, or a string unescaped into UTF-8; it is zero-terminated and
 * length bytes long. Key and text live until the callback returns. */
typedef struct jsoncallbacks {
  int (*scalar)(void *user, const char *key, int kind, const char *text, int length);
  int (*openobj)(void *user, const char *key);
  int (*closeobj)(void *user);
  int (*openarr)(void *user, const char *key);
  int (*closearr)(void *user);
} jsoncallbacks;

#define KVXML_JSONPARSESTREAM 0
#define KVXML_NBENTRIES 1

/* Parses one JSON value and the end of the current input: 0 after a complete parse,
 * nonzero after an error or a stop (the error is reported on the run's error stream). */
typedef int (*kvxml_jsonparsestreamfn)(kvexecctx *ctx, void *user, const jsoncallbacks *callbacks);

typedef struct kvxml_table {
  kvxml_jsonparsestreamfn jsonparsestream;
} kvxml_table;

#ifdef __cplusplus
}
#endif

KVNI_TABLE_AT(kvxml_table, jsonparsestream, KVXML_JSONPARSESTREAM)
KVNI_TABLE_SIZE(kvxml_table, KVXML_NBENTRIES)

#endif
