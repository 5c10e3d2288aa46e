// The compiler's text outputs beside BIM files: the message template of a model's
// translatable texts (gettext template format) and the symbol listing between
// "DICO_START" and "DICO_END".
#ifndef KAVRI_COMPILER_BACK_POTOUT_H
#define KAVRI_COMPILER_BACK_POTOUT_H

#include <cstdint>
#include <string>

#include "kvda_rt.h"

// Writes the template of the texts the front end collected: 0 when there is none (no
// file), 3 when the file cannot be opened, else the result of closing it.
int writepot(kvexecctx *ctx, const char *file, const char *source);
// One msgid entry of text s, escaped, to the current output stream.
void writepotstr(kvexecctx *ctx, const char *s);
// The msgid entry of a text as writepotstr writes it.
std::string potentry(const char *s);

// Prints the symbol listing through the error stream of the compilation's context.
void dumpdico();
// Prints the type line of one type symbol under `name`.
void dumptypes(kvhte *sym, const char *name);
// Type name of a kind word in the listing: "" for none, "integer", ..., a user type's
// name, or "%%%03x" of its number for a type without a name.
const char *typename_of(uint32_t kind);

#endif
