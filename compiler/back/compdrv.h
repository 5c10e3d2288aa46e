// The compile driver: option strings, the compile flags they set, the tag text, the
// output names and the steps of one compilation under the runtime's main lock. The
// exported entry points (kvcompmod, KVDAcompmod, KVDAcompmodsec, KVDAexecmod) are
// declared in include/kvda.h.
#ifndef KAVRI_COMPILER_BACK_COMPDRV_H
#define KAVRI_COMPILER_BACK_COMPDRV_H

#include <cstdint>
#include <string>

#include "compiler/front/mcstate.h"
#include "kvda.h"

// Compile flags the driver sets beside the front end's (mcstate.h, mcsource.h).
constexpr uint32_t MCO_LISTING = 0x8;    // print the symbol listing at the end
constexpr uint32_t MCO_OPTIMISE = 0x10;  // front-end optimisation (set by default)
constexpr uint32_t MCO_WARNIMPLICIT = 0x40;
constexpr uint32_t MCO_RAW = 0x100;  // strings and code uncompressed
constexpr uint32_t MCO_SIGN = 0x200;
constexpr uint32_t MCO_ENCRYPT = 0x400;
constexpr uint32_t MCO_VERIFY = 0x800;    // imported packages' signatures verified
constexpr uint32_t MCO_TRUSTED = 0x1000;  // imported packages must be signed
constexpr uint32_t MCO_DOC = 0x2000;

// An option string read: the flags word and the driver's own settings.
struct kvcompopts {
  uint32_t flags = MCO_OPTIMISE;
  bool parseonly = false;  // p or x
  bool pwdfile = false;    // F: the password argument names a file
  bool noassert = false;   // na
  bool listing = false;    // S was given together with p or x
  std::string bimprefix;   // bx=
  bool hasbimprefix = false;
  std::string incprefix;  // ix=
  bool hasincprefix = false;
  std::string tagwords;  // ",debug", ",trace", ",doc" as met
  std::string unknown;   // letters that are no option, in order
};

// Reads an option string (null: none): steps 1 and 2 of a compilation, without the
// warning about unknown letters.
kvcompopts kvreadopts(const char *options);

// The password argument as the writer passes it on: the text as a "mem:&" stream name
// over *block (name receives it), or with isfile the name of the file that holds it.
const char *kvpasswordarg(const char *password, bool isfile, kvmemblkdesc *block, char *name, size_t size);

// Version text of the compiler in tag texts.
inline constexpr const char *KVMC_VERSION = "6.12.0";

#endif
