// Compilation state: set-up and release of the one compilation of the process, the
// pool helpers every compiler Part allocates through, and the current source position.
#include "compiler/front/mcstate.h"

#include <cstddef>
#include <cstring>

#include "compiler/front/mcmsg.h"
#include "compiler/front/mcnamespace.h"
#include "compiler/front/mcsymbols.h"
#include "platform/kvplat_stack.h"

kvmcstate kvmcs;
void *(*mcnewprogmodel)() = nullptr;
void (*mcclosemodules)() = nullptr;

void *mcalloc(size_t size) { return kvallocmem(&kvmcs.pool, size, KVALLOC_ZERO); }

void mcrelease(void *block, size_t size) {
  if (block) kvrecyclemem(&kvmcs.pool, block, size);
}

const char *mcintern(const char *text) { return kvregstring(kvmcs.lexicon, text); }

const char *mcinternl(const char *text, size_t length) { return kvregstringl(kvmcs.lexicon, text, length); }

bool mcstackroom(const char *op) {
  constexpr size_t kNeed = 4096;         // stack one level may use
  constexpr size_t kMargin = 64 * 1024;  // kept for the message and the way back
  thread_local const char *low = kvplat::stacklow(kMargin);
  if (kvplat::stackroom(low, kNeed)) return true;
  comperror(MCMSG_2_GENERAL_ERROR, op, "Stack overflow");
  return false;
}

void initcompiler(kvexecctx *ctx, uint32_t flags) {
  std::memset(&kvmcs.pool, 0, sizeof kvmcs.pool);
  std::memset(&kvmcs.codemem, 0, sizeof kvmcs.codemem);
  char *from = reinterpret_cast<char *>(&kvmcs) + offsetof(kvmcstate, ctx);
  char *to = reinterpret_cast<char *>(&kvmcs) + offsetof(kvmcstate, includedepth);
  std::memset(from, 0, static_cast<size_t>(to - from));

  kvmcs.ctx = ctx;
  kvinitmeman(&kvmcs.pool, 0, KVMEM_KIND_RECYCLE2);
  kvinitmeman(&kvmcs.codemem, 0, KVMEM_KIND_PLAIN);
  kvmcs.compflags = flags;
  kvmcs.outerlocals = 0;
  kvmcs.curlevel = 1;
  kvmcs.blkflags = 0;
  kvmcs.modelversion = -1;
  kvmcs.lexicon = kvnewlexicon(512, nullptr);
  kvmcs.maindict = kvnewdico(kvmcs.lexicon, 512, 0);
  nsregister(nullptr, 0);
  if (mcnewprogmodel) kvmcs.progmodel = mcnewprogmodel();

  // The root block: frame of the main program, level 1, no enclosing block.
  auto *root = mcnew<kvmcblock>();
  root->kind = 0;
  root->prevlevel = 1;
  root->savedpbopen = kvmcs.nb_pbopen;
  root->level = 1;
  kvmcs.curblock = kvmcs.frameblock = root;
  kvmcs.scratchint = declarename(nullptr, STRUCT_REF | 1, mcnew<kvmcscalar>(), 1);
}

void endcompiler() {
  if (mcclosemodules) mcclosemodules();
  if (kvmcs.lexicon) kvdellexicon(kvmcs.lexicon);  // the dictionaries live in it
  kvmcs.lexicon = nullptr;
  kvmcs.maindict = nullptr;
  kvclearmeman(&kvmcs.codemem);
  kvclearmeman(&kvmcs.pool);
  kvmcs.nstable = nullptr;
  kvmcs.types = nullptr;
  kvmcs.ctx = nullptr;
}

// File name shown for the current input: the line directive's, else the stream's
// without the include prefix inside included files.
static const char *shownfile(const char *streamname) {
  if (kvmcs.lineoverride) return kvmcs.lineoverride;
  if (streamname && kvmcs.includedepth >= 2 && kvmcs.srcprefix && kvmcs.srcprefixlen > 0 &&
      std::strncmp(streamname, kvmcs.srcprefix, kvmcs.srcprefixlen) == 0)
    return streamname + kvmcs.srcprefixlen;
  return streamname;
}

int getsrcloc(int *line, int *column, const char **file) {
  int which = 0;  // the current input stream
  unsigned ln = 0;
  int col = 0;
  const char *name = nullptr;
  int number = kvgetstreaminfo(kvmcs.ctx, &which, &ln, &col, nullptr, &name);
  bool none = number < 0 || (line && column && static_cast<int>(ln) < 1 && col == 0);
  if (none) {
    if (line) *line = 0;
    if (column) *column = 0;
    if (file) *file = nullptr;
    return 1;
  }
  if (line) *line = static_cast<int>(ln) + kvmcs.lineoffset;
  if (column) *column = col;
  if (file) *file = shownfile(name);
  return 0;
}
