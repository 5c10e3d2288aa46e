// The BIM writer: the program model of a finished compilation written as a BIM file
// through the runtime's "!bim" driver (header and check word, string area, data blocks,
// code, symbol records, trailer), compressed, signed and encrypted as the compile flags
// ask. The format's numbers are runtime/exec/bimformat.h's.
#ifndef KAVRI_COMPILER_BACK_BIMWRITE_H
#define KAVRI_COMPILER_BACK_BIMWRITE_H

#include <cstdint>

#include "compiler/front/mcprogmodel.h"

// Writes the file `dest`: 0 success; 2 a preparation step failed; 3 the file could not
// be written or a signature or encryption step failed (no file is left then). name null:
// "Anon"; tag and comment null: empty; password, privkey null: none; keys: null or a
// null-terminated list of public keys.
int bimout(const char *dest, const char *name, const char *tag, const char *comment, const char *password,
           const char *privkey, char **keys);

// String area, data blocks and code to the current output stream: 0, -1 write or
// coding failure or pending labels, 1 string-area size mismatch.
int writebinall(const char *name, const char *tag, const char *comment, const uint8_t *mask, int masklen);
// A chain of data blocks: 0, or -1 on the first failing write.
int writedatablocks(const pmblock *first);

#endif
