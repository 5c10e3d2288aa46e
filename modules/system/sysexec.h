// Programs started by kvsystem: the allow-list check, the environment they receive, the
// operating system's error texts, and the runs themselves. The `system` routines, the
// published entries 2, 6 and 14 and the `pipe` driver share them.
#ifndef KVSYSTEM_SYSEXEC_H
#define KVSYSTEM_SYSEXEC_H

#include <cstddef>
#include <string>
#include <vector>

#include "sysmod.h"

// Status of a command that failed before any program was started.
inline constexpr int kExecNotRun = 2147483647;
// Status of a program the restriction refused.
inline constexpr int kExecRefused = -2147483647;
// Status of a program the system could not start.
inline constexpr int kExecFailed = 255;

// True when the host restricts the execution of programs (restriction 0x4).
bool sysexecrestricted();

// True for a variable through which the dynamic loader or the C library of a started
// program would load code or files the caller names (LD_PRELOAD, GCONV_PATH, ...): the
// names the C library itself ignores in programs that run with raised privileges.
bool sysloadervariable(const char *name);

// The command to run: the command itself when programs are not restricted, else a new
// string (malloc) with the program name replaced by the allowed full path; null when the
// program is refused (or, after its message, the encoding prefix is bad). `whole`: the
// command is only a program name; otherwise its first argument is the program, as the
// command-line splitter reads it. The caller frees a result other than the command.
char *sysexeccheck(kvexecctx *ctx, const char *command, int whole);

// Writes one quoted argument into dst (no terminating zero): the number of bytes.
size_t sysquotearg(char *dst, const char *arg);

// The environment of a started program: one free()-able block holding a null-ended
// array of "NAME=VALUE" pointers followed by the strings; null when the run has no private
// variable (the program inherits the process environment) or memory runs out.
char **sysenvblock(kvexecctx *ctx, syscontext *c);

// Prints "PREFIX: system text\n" for the error number through the run's messages.
void sysreportoserr(kvexecctx *ctx, const char *prefix, int err);
// The system's text of an error number without trailing white space and final period, as
// the run's I/O error text; 0 sets nothing.
void sysoserror(kvexecctx *ctx, int err);

// Runs a command line (optional encoding prefix) and waits for it: its exit code, 255
// when it could not be started, kExecNotRun when nothing was tried.
int sysruncmd(kvexecctx *ctx, syscontext *c, const char *command);
// Runs an argument vector (element 0 the program, optional encoding prefix) directly.
int sysrunargv(kvexecctx *ctx, syscontext *c, const char *const *argv);

// The `pipe` driver's operations (syspipe.cpp).
extern kviodrvop kPipeDriverOps[];

namespace sysexec {
// `system` with a command line (Text: given as a text).
template <bool Text>
int systemcmd(kvexecctx *ctx, void *cv);
// `system` with a program and a list of arguments.
template <bool Text>
int systemargs(kvexecctx *ctx, void *cv);
// `openpipe`.
template <bool Text>
int openpipe(kvexecctx *ctx, void *cv);
}  // namespace sysexec

#endif
