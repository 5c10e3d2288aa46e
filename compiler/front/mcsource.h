// The parse driver and the source files of a compilation: opening the source and the
// included files, the line directive, file-name expansion, the completion steps after
// parsing, the message domain and the texts collected for the message template.
#ifndef KAVRI_COMPILER_FRONT_MCSOURCE_H
#define KAVRI_COMPILER_FRONT_MCSOURCE_H

#include <cstddef>
#include <cstdint>

#include "compiler/front/mclist.h"
#include "kvda_rt.h"

// Compile-option flags this driver tests (the back end builds the word).
enum : uint32_t {
  MCO_MSGDOMAIN = 0x4000,    // open the model's message domain at its start
  MCO_MSGTEMPLATE = 0x8000,  // collect the texts of the message template
};

constexpr int MC_MAXINCLUDE = 16;

// Parses one source: 0 success, -1 the source cannot be opened (or an internal
// inconsistency), else the parser's status, or 1 when the completion failed.
int parse(kvexecctx *ctx, uint32_t flags, const char *source, int (*parser)(), const char *bimprefix,
          const char *incprefix);
// Opens an included file as the current input: 0, or 1 after a reported failure.
int openinclude(const char *name);
// Closes the current file; the remaining depth (0 when nothing was open).
int closeinclude();
// Replaces "${NAME}" by the environment variable's value and puts the include prefix in
// front inside included files: 0, or 1 when the result does not fit.
int expandfname(const char *name, char *out, size_t size);
// The line directive: the next line is `line` (when above 0); a file name renames.
void setlinepos(int line, const char *file);
// The current source line as line markers give it: the line before when the reader
// stands at the start of a line; 0 without a source.
int srcline_now();
// A stored copy of a real in its own cell of the compilation pool.
double *keepreal(double value);
// The message domain: fixed from the annotation's name or the model name.
void setmsgdomain();
void setmsgdomainname(const char *name);
const char *getmsgdomain();
// Texts of the message template (most recent first).
void addpotstr(const char *text);
kvlstcell *addpotstrs(kvlstcell *exprs);
kvlstcell *getpotstrings();

#endif
