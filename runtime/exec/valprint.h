// Printed form of values on the current output: the value printer of the model's types
// and the printers of arrays, sets, lists and records that write statements and "%A",
// "%S", "%L" and "%T" use. Not for the text data format of initialisations blocks
// (txtinit.h), whose forms differ.
#ifndef KAVRI_VALPRINT_H
#define KAVRI_VALPRINT_H

#include <cstdint>

#include "runtime/exec/kvexec.h"

struct kvarray;
struct kvset;
struct kvlist;

// A value of the model's type ndx (type code - 10): the characters printed.
int kvprintvalue(kvexecctx *ctx, int ndx, void *value);
// The container printers: "(nil)" for null, else their bracketed forms.
int kvprintarray(kvexecctx *ctx, kvarray *a);
int kvprintset(kvexecctx *ctx, kvset *s);
int kvprintlist(kvexecctx *ctx, kvlist *l);

// Native-interface slot 125: pushes the value and the format and runs the formatted
// output; 4 when fewer than two stack slots are free.
int kvprintval(kvexecctx *ctx, const char *format, uint64_t value);

#endif
